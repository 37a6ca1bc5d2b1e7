// The EPMY port relay on the fake bus in loopback mode: the bus's direct
// links reach an echo device on loopback, local clients (sockets of the
// test, and socat) connect to the module's listener. Runs in a private
// network namespace, where a second address on the loopback device stands
// for another host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/epmy/NPC_PVM_DP_EPMY_Protocol.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/support/NeedTool.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;
using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kCam = 0x4E01;
constexpr NPC_INT kVendor = 1010;

int Listen(const char* ip, uint16_t port, uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t n = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
  if (bound) *bound = ntohs(sa.sin_port);
  return fd;
}

// A device that sends back what it gets, on every connection.
class EchoDevice {
 public:
  EchoDevice() {
    fd_ = Listen("127.0.0.1", 0, &port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoDevice() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns_.push_back(c);
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t r = ::recv(fds[i].fd, buf, sizeof(buf), 0);
        if (r > 0) {
          (void)::send(fds[i].fd, buf, size_t(r), MSG_NOSIGNAL);
        } else {
          ::close(fds[i].fd);
          conns_.erase(std::find(conns_.begin(), conns_.end(), fds[i].fd));
        }
      }
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

int Dial(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Log lines go to the console only.
const bool kNoLogFiles = [] {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  return true;
}();

uint16_t FreePort() {
  uint16_t p = 0;
  int fd = Listen("127.0.0.1", 0, &p);
  ::close(fd);
  return p;
}

class EpmyRelay : public ::testing::Test {
 protected:
  EpmyRelay() : bus(new NPC_C_PVM_DP_EPMY_Protocol, [](NPC_I_PVM_DevProtocol* m) {
                      delete static_cast<NPC_C_PVM_DP_EPMY_Protocol*>(m);
                    }, kVendor, true) {}
  NPC_C_PVM_DP_EPMY_Protocol& Mod() { return static_cast<NPC_C_PVM_DP_EPMY_Protocol&>(bus.Module()); }

  Bytes ConnectOrder(uint16_t devPort, uint16_t listenPort, NPC_DWORD cam = kCam, int ext2 = 0) {
    Bytes m = MakeOrder(NPC_D_PVM_ORDER_CAMERA_CONNECT, kVendor, cam, 588);
    char text[1024] = {};
    // An empty device id: the bus reaches the device by its address.
    NPC_F_MPI_MON_VCP_EPMY_SetConnParam(text, "", 1, "127.0.0.1", devPort, ext2, listenPort);
    PutText(m, 28, 512, text);
    return m;
  }
  NPC_INT OrderAndWait(const Bytes& order) {
    NPC_DWORD id = GetLe32(order, 0), cam = GetLe32(order, 24);
    size_t before = bus.Up(id, cam).size();
    bus.Order(order);
    if (!bus.RunUntil([&] { return bus.Up(id, cam).size() > before; }, 10000)) return -1;
    return NPC_INT(GetLe32(bus.Up(id, cam).back(), 16));
  }
  // Reads from a local client while the bus runs, until want bytes came.
  std::string Read(int fd, size_t want) {
    std::string got;
    bus.RunUntil([&] {
      char buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r > 0) got.append(buf, size_t(r));
      return got.size() >= want;
    }, 10000);
    return got;
  }
  // True when the peer closed the client (end of file) while the bus runs.
  bool Closed(int fd) {
    return bus.RunUntil([&] {
      char c;
      ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT);
      return r == 0 || (r < 0 && errno != EAGAIN);
    }, 10000);
  }

  DpFakeBus bus;
};

TEST_F(EpmyRelay, BytesBothWaysEarlyBytesInOrderAndSocat) {
  EchoDevice dev;
  const uint16_t local = FreePort();
  ASSERT_EQ(OrderAndWait(ConnectOrder(dev.port(), local)), 0);
  // The device link only proved the device reachable; it is closed again.
  EXPECT_EQ(Mod().PortCount(), 1u) << "the listener only";
  // A client that speaks at once: its bytes wait for its own link, in order.
  int c = Dial("127.0.0.1", local);
  ASSERT_GE(c, 0);
  ASSERT_EQ(::send(c, "early-", 6, 0), 6);
  ASSERT_EQ(::send(c, "bytes", 5, 0), 5);
  EXPECT_EQ(Read(c, 11), "early-bytes");
  ASSERT_EQ(::send(c, "+later", 6, 0), 6);
  EXPECT_EQ(Read(c, 6), "+later");
  // A second client has a link of its own.
  int c2 = Dial("127.0.0.1", local);
  ASSERT_GE(c2, 0);
  ASSERT_EQ(::send(c2, "two", 3, 0), 3);
  EXPECT_EQ(Read(c2, 3), "two");
  EXPECT_GE(dev.accepted(), 3);
  // socat as a client: a larger stream comes back unchanged. It keeps its
  // side open after its input ends (the relay carries no half-close) until
  // the disconnect below closes the client.
  NPC_NEED_TOOL(Sh("command -v socat >/dev/null") == 0, "socat");
  const std::string out = MakeScratchDir("epmy_relay") + "/socat.out";
  auto done = std::async(std::launch::async, [local, out] {
    return Sh("head -c 100000 /dev/zero | tr '\\0' 'x' | socat -t 60 - TCP:127.0.0.1:" + std::to_string(local) +
              ",shut-none > " + out);
  });
  EXPECT_TRUE(bus.RunUntil([&] { return ReadFile(out).size() >= 100000; }, 30000));
  // Disconnect closes the listener and every client.
  Bytes off = MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kVendor, kCam, 4);
  EXPECT_EQ(OrderAndWait(off), 0);
  EXPECT_TRUE(bus.RunUntil([&] { return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
                           30000));
  Bytes echoed = ReadFile(out);
  EXPECT_EQ(echoed, Bytes(100000, 'x'));
  EXPECT_TRUE(Closed(c));
  EXPECT_TRUE(Closed(c2));
  EXPECT_LT(Dial("127.0.0.1", local), 0) << "nothing listens any more";
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  EXPECT_EQ(Mod().PortCount(), 0u);
  ::close(c);
  ::close(c2);
}

// A local client that sends but never reads: the device's echo piles up in
// the relay only up to its bound, then that client is closed with its link;
// a second client that reads keeps its bytes flowing.
TEST_F(EpmyRelay, AClientThatNeverReadsIsClosedAtTheBacklogBound) {
  EchoDevice dev;
  const uint16_t local = FreePort();
  ASSERT_EQ(OrderAndWait(ConnectOrder(dev.port(), local)), 0);
  int idle = Dial("127.0.0.1", local);
  int good = Dial("127.0.0.1", local);
  ASSERT_GE(idle, 0);
  ASSERT_GE(good, 0);
  ASSERT_EQ(::send(good, "ping", 4, 0), 4);
  ASSERT_EQ(Read(good, 4), "ping");
  ASSERT_EQ(Mod().PortCount(), 3u) << "the listener and two clients";
  // Far more than the kernel's buffers on both sides and the relay's bound.
  const size_t total = 64u << 20;
  std::vector<char> chunk(64 * 1024, 'z');
  size_t sent = 0;
  const bool closed = bus.RunUntil([&] {
    while (sent < total) {
      ssize_t w = ::send(idle, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w <= 0) break;
      sent += size_t(w);
    }
    return Mod().PortCount() == 2u;
  }, 60000);
  ASSERT_TRUE(closed) << sent << " bytes sent, the idle client still held";
  EXPECT_LT(sent, total) << "closed before the whole stream went through";
  // The reading client is untouched.
  ASSERT_EQ(::send(good, "pong", 4, 0), 4);
  EXPECT_EQ(Read(good, 4), "pong");
  ::close(idle);
  ::close(good);
}

TEST_F(EpmyRelay, ListenerServesLoopbackOnlyAndAPortInUseIs21) {
  EchoDevice dev;
  const uint16_t local = FreePort();
  ASSERT_EQ(OrderAndWait(ConnectOrder(dev.port(), local)), 0);
  // A second address of this namespace stands for another host.
  ASSERT_EQ(Sh("ip addr add 10.77.0.1/32 dev lo"), 0) << "needs the private namespace";
  EXPECT_LT(Dial("10.77.0.1", local), 0) << "the listener is bound to 127.0.0.1";
  int c = Dial("127.0.0.1", local);
  EXPECT_GE(c, 0);
  if (c >= 0) ::close(c);
  // The same device and ExtParam2 again: one record, answered at once.
  EXPECT_EQ(OrderAndWait(ConnectOrder(dev.port(), local)), 0);
  EXPECT_EQ(Mod().DeviceCount(), 1u);
  // Another device on a port that is taken.
  uint16_t taken = 0;
  int busy = Listen("127.0.0.1", 0, &taken);
  ASSERT_GE(busy, 0);
  EXPECT_EQ(OrderAndWait(ConnectOrder(dev.port(), taken, kCam + 1, 3)), 21);
  ::close(busy);
  // That device stays in state 1 until its time limit deletes it, unanswered.
  EXPECT_EQ(Mod().DeviceCount(), 2u);
  ASSERT_NE(Mod().TestDevice(kCam + 1), nullptr);
  EXPECT_EQ(Mod().TestDevice(kCam + 1)->iState, NPC_D_PVM_DP_EPMY_DEV_STATE_LINKING);
  size_t answers = bus.Up(NPC_D_PVM_ORDER_CAMERA_CONNECT, kCam + 1).size();
  npc::Clock::UseManual();
  npc::Clock::Advance(119000);
  bus.Timer();
  EXPECT_EQ(Mod().DeviceCount(), 2u);
  npc::Clock::Advance(1000);
  bus.Timer();
  npc::Clock::UseReal();
  EXPECT_EQ(Mod().DeviceCount(), 1u);
  EXPECT_EQ(bus.Up(NPC_D_PVM_ORDER_CAMERA_CONNECT, kCam + 1).size(), answers);
}

// The bus played by the test: the device link is answered by hand and the
// clients' links never are, so what they send waits.
TEST(EpmyRelayBounds, ClientsAndTheirEarlyBytesAreCapped) {
  DpFakeBus bus(new NPC_C_PVM_DP_EPMY_Protocol, [](NPC_I_PVM_DevProtocol* m) {
    delete static_cast<NPC_C_PVM_DP_EPMY_Protocol*>(m);
  }, kVendor, false);
  auto& mod = static_cast<NPC_C_PVM_DP_EPMY_Protocol&>(bus.Module());
  const uint16_t local = FreePort();
  Bytes m = MakeOrder(NPC_D_PVM_ORDER_CAMERA_CONNECT, kVendor, kCam, 588);
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_EPMY_SetConnParam(text, "CLOUD-2", 0, "", 0, 0, local);
  PutText(m, 28, 512, text);
  bus.Order(m);
  bus.AnswerConnect(bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).back(), 0, 0x900);
  ASSERT_EQ(GetLe32(bus.Up(NPC_D_PVM_ORDER_CAMERA_CONNECT).back(), 16), 0u);
  auto pump = [&](const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) {
      bus.Timer();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  };
  // 64 clients get a link request each; the 65th is closed.
  std::vector<int> clients;
  for (size_t i = 0; i < NPC_D_PVM_DP_EPMY_MAX_CLIENTS + 1; ++i) {
    int c = Dial("127.0.0.1", local);
    ASSERT_GE(c, 0);
    clients.push_back(c);
    const size_t want = std::min(i + 1, NPC_D_PVM_DP_EPMY_MAX_CLIENTS);
    ASSERT_TRUE(pump([&] { return bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size() == 1 + want; })) << i;
  }
  auto closed = [&](int fd) {
    return pump([&] {
      char ch;
      ssize_t r = ::recv(fd, &ch, 1, MSG_DONTWAIT);
      return r == 0 || (r < 0 && errno != EAGAIN);
    });
  };
  EXPECT_TRUE(closed(clients.back()));
  EXPECT_EQ(mod.PortCount(), 1 + NPC_D_PVM_DP_EPMY_MAX_CLIENTS);
  // A client that sends more than 1 MiB before its link is up is closed.
  std::vector<char> chunk(64 * 1024, 'y');
  size_t sent = 0;
  while (sent <= NPC_D_PVM_DP_EPMY_MAX_PENDING) {
    ssize_t w = ::send(clients[0], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) sent += size_t(w);
    bus.Timer();
    if (w < 0 && errno != EAGAIN) break;
  }
  EXPECT_TRUE(closed(clients[0]));
  EXPECT_EQ(mod.PortCount(), NPC_D_PVM_DP_EPMY_MAX_CLIENTS);
  for (int c : clients) ::close(c);
}

TEST_F(EpmyRelay, PortDataWithoutLocalPortAndAFailedLinkIsAFailure) {
  EchoDevice dev;
  ASSERT_EQ(OrderAndWait(ConnectOrder(dev.port(), 0)), 0);
  Bytes down = MakeOrder(NPC_D_PVM_ORDER_P2PPort_DATA, kVendor, kCam, 8 + 5);
  PutLe32(down, 28, 5);
  std::memcpy(down.data() + 32, "hello", 5);
  bus.Order(down);
  ASSERT_TRUE(bus.RunUntil([&] { return !bus.Up(NPC_D_PVM_ORDER_P2PPort_DATA, kCam).empty(); }, 10000));
  Bytes up = bus.Up(NPC_D_PVM_ORDER_P2PPort_DATA, kCam)[0];
  ASSERT_EQ(up.size(), 37u);
  EXPECT_EQ(GetLe32(up, 20), 13u);
  EXPECT_EQ(GetLe32(up, 12), NPC_DWORD(kVendor));
  EXPECT_EQ(std::string(up.begin() + 32, up.end()), "hello");
  // A stated length beyond the order is dropped.
  PutLe32(down, 28, 50);
  bus.Order(down);
  bus.Pump(20);
  EXPECT_EQ(bus.Up(NPC_D_PVM_ORDER_P2PPort_DATA, kCam).size(), 1u);
  OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kVendor, kCam, 4));
  // A device nobody listens for: the bus's failure, and a later connect tries again.
  const uint16_t dead = FreePort();
  EXPECT_EQ(OrderAndWait(ConnectOrder(dead, 0)), 1003);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  size_t connects = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size();
  EXPECT_EQ(OrderAndWait(ConnectOrder(dead, 0)), 1003);
  EXPECT_EQ(bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), connects + 1);
  // Unreadable parameters are 1.
  Bytes bad = MakeOrder(NPC_D_PVM_ORDER_CAMERA_CONNECT, kVendor, kCam, 588);
  PutText(bad, 28, 512, "VendorId=1010,DevId=x");
  EXPECT_EQ(OrderAndWait(bad), 1);
}

TEST_F(EpmyRelay, LinkRequestCarriesTheOptions) {
  bus.forceConnectResult = 1003;
  Bytes m = MakeOrder(NPC_D_PVM_ORDER_CAMERA_CONNECT, kVendor, kCam, 588);
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_EPMY_SetConnParam(text, "CLOUD-1", 1, "10.1.2.3", 554, 0x25, 0);
  PutText(m, 28, 512, text);
  EXPECT_EQ(OrderAndWait(m), 1003);
  auto req = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&req[0][20])), "CLOUD-1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&req[0][52])), "10.1.2.3");
  EXPECT_EQ(GetLe16(req[0], 180), 554);
  EXPECT_EQ(req[0][188], 1 | 1 << 3 | 5 << 4);
  EXPECT_EQ(GetLe32(req[0], 208), 1u);
}

}  // namespace
