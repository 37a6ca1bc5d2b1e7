// Limits of the bus's direct TCP links, in a private namespace: a peer that
// floods the bus and never reads (or only never reads) has its link closed
// at the send-queue cap while another device's link and orders keep being
// served; links a module gives up before the bus's first answer are closed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/bus/support/ScriptedModule.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

constexpr NPC_DWORD kNoisy = 3101;  // the module of the misbehaving device
constexpr NPC_DWORD kCalm = 3102;   // another device's module
constexpr NPC_WORD kPeerPort = 47101;
constexpr NPC_WORD kEchoPort = 47102;
constexpr NPC_WORD kIdlePort = 47103;

// A TCP listener on loopback; -1 when it cannot be made.
int Listen(NPC_WORD port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A peer on a thread: accepts one connection and then echoes, floods
// (writes without end, never reads) or sinks (never reads, never writes),
// until the connection ends or the peer is stopped.
class Peer {
 public:
  enum Mode { kEcho, kFlood, kSink };
  Peer(NPC_WORD port, Mode mode) : lfd_(Listen(port)) {
    if (lfd_ < 0) return;
    thread_ = std::thread([this, mode] { Run(mode); });
  }
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) close(lfd_);
  }
  bool ok() const { return lfd_ >= 0; }
  bool Ended() const { return ended_; }

 private:
  void Run(Mode mode) {
    pollfd p{lfd_, POLLIN, 0};
    while (!stop_ && poll(&p, 1, 50) <= 0) {
    }
    if (stop_) return;
    int c = accept(lfd_, nullptr, nullptr);
    if (c < 0) return;
    std::vector<char> buf(65536);
    // Small ZVSP-sized messages, many per write.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = char('a' + i % 52);
    while (!stop_) {
      pollfd q{c, short(mode == kFlood ? POLLOUT : POLLIN), 0};
      if (poll(&q, 1, 50) <= 0) continue;
      if (q.revents & (POLLERR | POLLHUP)) break;
      if (mode == kFlood) {
        if (send(c, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
          break;
      } else if (mode == kEcho) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0 || send(c, buf.data(), size_t(n), MSG_NOSIGNAL) != n) break;
      } else {
        char b;
        if (recv(c, &b, 1, MSG_PEEK) == 0) break;  // the bus closed
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    ended_ = true;
    close(c);
  }
  int lfd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
};

class BusLinkLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetns());
    ScriptedModule::ResetScript();
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::Register(kNoisy, "NOISY");
    ScriptedModule::Register(kCalm, "CALM");
    // The noisy device's module answers every message of 52 bytes it gets,
    // as a module echoes heartbeats.
    ScriptedModule::Script s;
    s.onNet = [](ScriptedModule& m, const ScriptedModule::Bytes& msg) {
      _NPC_S_PVM_NET_MSG_SEND_DATA d;
      if (NPC_DWORD(m.VendorId()) != kNoisy ||
          !_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg.data(), msg.size(), &d))
        return;
      const std::string bytes(reinterpret_cast<const char*>(d.pData), d.dwDataLen);
      for (size_t off = 0; off < bytes.size(); off += 52)
        m.SendNet(SendDataRequest(d.dwModuleConnId, d.dwBusConnId, bytes.substr(off, 52)));
    };
    ScriptedModule::SetScript(s);
  }
  void Start() {
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                  nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
    noisy_ = ModuleOf(kNoisy);
    calm_ = ModuleOf(kCalm);
    ASSERT_TRUE(noisy_ && calm_);
  }
  void TearDown() override {
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::ResetScript();
  }
  // An up link of module m to the port on loopback, or 0.
  static NPC_DWORD Up(ScriptedModule& m, NPC_WORD port, NPC_DWORD modId) {
    m.SendNet(ConnectRequest("127.0.0.1", port, modId));
    WaitUntil([&] { return ConnectAnswers(m, modId).size() >= 2; }, 5000);
    auto a = ConnectAnswers(m, modId);
    return a.size() == 2 && a[1].iResult == 0 ? a[1].dwBusConnId : 0;
  }
  NPC_INT Order() {
    std::vector<uint8_t> body(16, 0);
    NPC_INT result = -1;
    NPC_BYTE* buf = nullptr;
    NPC_INT cap = 0, len = 0;
    NPC_INT ret = NPC_F_NXTP_SYN_CallRemoteProcess(syn_, NPC_D_PVM_ORDER_PTZ, kCalm, body.data(),
                                                   NPC_INT(body.size()), &result, &buf, &cap,
                                                   &len, 5000);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    return ret == 0 ? result : ret;
  }

  NPC_HANDLE syn_ = nullptr;
  ScriptedModule* noisy_ = nullptr;
  ScriptedModule* calm_ = nullptr;
};

TEST_F(BusLinkLimits, APeerThatFloodsOrStopsReadingLeavesTheOthersServed) {
  for (Peer::Mode mode : {Peer::kFlood, Peer::kSink}) {
    SCOPED_TRACE(mode == Peer::kFlood ? "flood" : "sink");
    ASSERT_NO_FATAL_FAILURE(Start());
    LogCapture log;
    Peer noisyPeer(kPeerPort, mode);
    Peer echo(kEchoPort, Peer::kEcho);
    ASSERT_TRUE(noisyPeer.ok() && echo.ok());
    NPC_DWORD noisy = Up(*noisy_, kPeerPort, 1);
    NPC_DWORD calm = Up(*calm_, kEchoPort, 2);
    ASSERT_TRUE(noisy && calm);
    std::thread pusher;
    std::atomic<bool> stopPush{false};
    if (mode == Peer::kSink) {
      // The module sends far more than the cap to a peer that reads none of it.
      pusher = std::thread([&] {
        std::string chunk(256 * 1024, 's');
        for (int i = 0; i < 128 && !stopPush; ++i) {
          noisy_->SendNet(SendDataRequest(1, noisy, chunk));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
    // Meanwhile the other device's link and orders are served, every one.
    std::string sent;
    int answered = 0, echoed = 0;
    for (int i = 0; i < 20; ++i) {
      answered += Order() == 0 ? 1 : 0;
      std::string text = "ptz " + std::to_string(i) + ";";
      calm_->SendNet(SendDataRequest(2, calm, text));
      sent += text;
      echoed += WaitUntil([&] { return ReceivedOn(*calm_, calm) == sent; }, 5000) ? 1 : 0;
    }
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(echoed, 20);
    // The noisy link is closed at the cap, and its module is told.
    EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*noisy_, noisy); }, 20000));
    EXPECT_TRUE(log.Has("over the cap"));
    // A flooding peer sees the reset (the bus leaves bytes unread); a sink
    // would see the end only behind the bytes it never reads.
    if (mode == Peer::kFlood) {
      EXPECT_TRUE(WaitUntil([&] { return noisyPeer.Ended(); }, 5000));
    }
    EXPECT_FALSE(GotDisconnect(*calm_, calm));
    stopPush = true;
    if (pusher.joinable()) pusher.join();
    NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
    syn_ = nullptr;
  }
}

TEST_F(BusLinkLimits, LinksGivenUpBeforeTheFirstAnswerAreClosed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  int lfd = Listen(kIdlePort);
  ASSERT_GE(lfd, 0);
  int before = CountFds();
  // Each request and its disconnect (the bus id still unknown: 0) go out
  // together, as a module gives up a connection it has just asked for.
  for (NPC_DWORD modId = 10; modId < 15; ++modId) {
    noisy_->SendNet(ConnectRequest("127.0.0.1", kIdlePort, modId));
    noisy_->SendNet(DisconnectRequest(modId, 0));
  }
  // No socket of those links stays open on the bus's side.
  EXPECT_TRUE(WaitUntil([&] { return CountFds() <= before; }, 5000))
      << CountFds() << " descriptors, " << before << " before";
  // A disconnect naming neither a bus id nor a link of the module is only logged.
  LogCapture log;
  calm_->SendNet(DisconnectRequest(10, 0));
  EXPECT_TRUE(log.WaitFor("no link of module connection 0x0000000A", 2000));
  close(lfd);
}

}  // namespace
}  // namespace npc::test
