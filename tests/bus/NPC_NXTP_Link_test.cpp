// Direct TCP links of the bus against a socat echo in a private namespace:
// both answers, bytes both ways, closes from either side, refused and
// pending connects (nftables), host names, per-target failure counting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/bus/support/ScriptedModule.h"
#include "tests/support/LoopbackTools.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"
#include "tests/support/NeedTool.h"

namespace npc::test {
namespace {

constexpr NPC_DWORD kVendor = 3001;
constexpr NPC_DWORD kOther = 3002;
constexpr NPC_WORD kEchoPort = 47001;
constexpr NPC_WORD kRejectPort = 47003;  // socat listens, nftables resets
constexpr NPC_WORD kDropPort = 47004;    // nftables drops the SYN
constexpr NPC_WORD kClosePort = 47010;   // the test's own listener
constexpr NPC_WORD kFlakyPort = 47030;   // socat; new connects reset once a rule is added

// A socat echo server for the length of a test.
class Socat {
 public:
  // Returns once it listens (seen in the socket table, so also on a port
  // whose connects nftables rejects).
  explicit Socat(NPC_WORD port) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,fork";
      execlp("socat", "socat", listen.c_str(), "EXEC:cat", static_cast<char*>(nullptr));
      _exit(127);
    }
    listening_ = WaitReal([port] { return ListensOn(port); }, kPeerWaitMs);
  }
  bool listening() const { return listening_; }
  ~Socat() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

// A listening TCP socket of the test's own on loopback, or -1.
int Listen(NPC_WORD port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class BusLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(InPrivateNetns());
    ASSERT_TRUE(Nft("table inet bus_link {\n"
                    " chain out { type filter hook output priority 0;\n"
                    "  tcp dport " + std::to_string(kRejectPort) + " reject with tcp reset\n"
                    "  tcp dport " + std::to_string(kDropPort) + " drop\n"
                    // Tracks connections from the start, so that a later
                    // "ct state new" rule tells new from established ones.
                    "  tcp dport 1 ct state new drop\n"
                    " }\n"
                    "}\n"));
  }
  void SetUp() override {
    NPC_NEED_TOOL(HaveTool("socat"), "socat");
    ScriptedModule::ResetScript();
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::Register(kVendor, "TEST");
    ScriptedModule::Register(kOther, "OTHER");
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                  nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
    m_ = ModuleOf(kVendor);
    other_ = ModuleOf(kOther);
    ASSERT_TRUE(m_ && other_);
    ASSERT_TRUE(WaitUntil([&] { return m_->TimerCalls() > 0; }, 2000));
  }
  void TearDown() override {
    Clock::UseReal();
    NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::ResetScript();
  }

  // Sends a link request and waits for n answers.
  std::vector<_NPC_S_PVM_NET_MSG_TCP_CONNECT> Connect(const std::string& addr, NPC_WORD port,
                                                      NPC_DWORD modId, size_t n = 2,
                                                      int timeoutMs = 3000,
                                                      ScriptedModule* m = nullptr) {
    m = m ? m : m_;
    m->SendNet(ConnectRequest(addr, port, modId));
    WaitUntil([&] { return ConnectAnswers(*m, modId).size() >= n; }, timeoutMs);
    return ConnectAnswers(*m, modId);
  }
  // An up link's bus connection id, or 0.
  NPC_DWORD Up(const std::string& addr, NPC_WORD port, NPC_DWORD modId) {
    auto a = Connect(addr, port, modId);
    if (a.size() != 2 || a[1].iResult != 0 || a[1].dwState != 2) return 0;
    return a[1].dwBusConnId;
  }
  bool Echoes(NPC_DWORD busConnId, NPC_DWORD modId, const std::string& text) {
    std::string before = ReceivedOn(*m_, busConnId);
    m_->SendNet(SendDataRequest(modId, busConnId, text));
    return WaitUntil([&] { return ReceivedOn(*m_, busConnId) == before + text; }, 3000);
  }

  NPC_HANDLE syn_ = nullptr;
  ScriptedModule* m_ = nullptr;
  ScriptedModule* other_ = nullptr;
};

TEST_F(BusLink, BothAnswersBytesBothWaysAndTheModulesClose) {
  Socat echo(kEchoPort);
  auto a = Connect("127.0.0.1", kEchoPort, 11);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].dwMsgKind, NPC_D_PVM_NET_MSG_TYPE_RESPONSE);
  EXPECT_EQ(a[0].iResult, 0);
  EXPECT_EQ(a[0].dwState, NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP);
  EXPECT_NE(a[0].dwBusConnId, 0u);
  EXPECT_EQ(a[0].dwBusConnId & 0x80000000u, 0u);
  EXPECT_EQ(a[1].iResult, 0);
  EXPECT_EQ(a[1].dwState, NPC_D_PVM_NET_CONNECT_STATE_FINISHED);
  EXPECT_EQ(a[1].dwDetail, NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT);
  EXPECT_EQ(a[1].dwBusConnId, a[0].dwBusConnId);
  EXPECT_EQ(a[1].sAddress, "127.0.0.1");
  NPC_DWORD id = a[1].dwBusConnId;
  EXPECT_TRUE(Echoes(id, 11, "hello bus"));
  std::string big(200000, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  EXPECT_TRUE(Echoes(id, 11, big));

  m_->SendNet(DisconnectRequest(11, id));
  ASSERT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, id); }, 2000));
  // The next link in the freed slot has another id; the old one is dead.
  NPC_DWORD id2 = Up("127.0.0.1", kEchoPort, 12);
  ASSERT_NE(id2, 0u);
  EXPECT_NE(id2, id);
  LogCapture log;
  m_->SendNet(SendDataRequest(11, id, "stale"));
  EXPECT_TRUE(log.WaitFor("NPC_F_NXTP_MC_WPVM_DoProtEvent_NET_SEND_DATA "
                          "NPC_F_NXTP_MC_LOGIC_QueryLogicTcpConnData fail",
                          2000));
  EXPECT_TRUE(Echoes(id2, 12, "still here"));
}

TEST_F(BusLink, ThePeersCloseReachesTheModule) {
  int lfd = Listen(kClosePort);
  ASSERT_GE(lfd, 0);
  std::atomic<int> peer{-1};
  std::thread acceptor([&] { peer = accept(lfd, nullptr, nullptr); });
  NPC_DWORD id = Up("127.0.0.1", kClosePort, 21);
  acceptor.join();
  ASSERT_NE(id, 0u);
  ASSERT_GE(peer.load(), 0);
  ASSERT_EQ(write(peer, "from peer", 9), 9);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, id) == "from peer"; }, 2000));
  close(peer);
  EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, id); }, 2000));
  close(lfd);
}

TEST_F(BusLink, BytesQueuedBeforeTheModulesCloseStillLeave) {
  int lfd = Listen(NPC_WORD(kClosePort + 1));
  ASSERT_GE(lfd, 0);
  std::string got;
  std::thread reader([&] {
    int c = accept(lfd, nullptr, nullptr);
    char buf[256];
    ssize_t n;
    while (c >= 0 && (n = read(c, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    if (c >= 0) close(c);
  });
  NPC_DWORD id = Up("127.0.0.1", NPC_WORD(kClosePort + 1), 25);
  ASSERT_NE(id, 0u);
  m_->SendNet(SendDataRequest(25, id, "logout"));
  m_->SendNet(DisconnectRequest(25, id));
  reader.join();
  EXPECT_EQ(got, "logout");
  EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, id); }, 2000));
  close(lfd);
}

TEST_F(BusLink, ARefusedConnectIsAnswered1003) {
  Socat listening(kRejectPort);  // nftables resets it all the same
  ASSERT_TRUE(listening.listening());
  LogCapture log;
  auto a = Connect("127.0.0.1", kRejectPort, 31);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].dwState, 1u);
  EXPECT_EQ(a[1].iResult, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
  EXPECT_EQ(a[1].dwState, 2u);
  EXPECT_EQ(a[1].dwDetail, 3u);
  EXPECT_TRUE(log.WaitFor("直连设备失败.", 2000));  // logged after the answer
}

TEST_F(BusLink, APendingConnectFailsAfter15Seconds) {
  LogCapture log;
  Clock::UseManual();
  auto a = Connect("127.0.0.1", kDropPort, 41, 1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].dwState, 1u);
  // Each step moves the clock while the worker is blocked, and ends once the
  // worker has made its pass and is blocked again.
  ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
  Clock::Advance(14000);
  ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
  EXPECT_EQ(ConnectAnswers(*m_, 41).size(), 1u);  // 14 s: still pending
  Clock::Advance(1000);
  ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
  ASSERT_TRUE(WaitUntil([&] { return ConnectAnswers(*m_, 41).size() == 2; }, 10000));
  a = ConnectAnswers(*m_, 41);
  EXPECT_EQ(a[1].iResult, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
  EXPECT_EQ(a[1].dwState, 2u);
  EXPECT_TRUE(log.Has("TCP连接超时."));
}

TEST_F(BusLink, AnUnreachableDeviceLeavesAnotherDevicesLinkUp) {
  Socat echo(kEchoPort);
  LogCapture log;
  NPC_DWORD up = Up("127.0.0.1", kEchoPort, 51);
  ASSERT_NE(up, 0u);
  for (NPC_DWORD i = 0; i < 6; ++i) {
    auto a = Connect("127.0.0.1", kRejectPort, 60 + i);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].iResult, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
  }
  EXPECT_EQ(log.Count("直连设备失败次数太多，重新连接设备."), 1);
  EXPECT_FALSE(GotDisconnect(*m_, up));
  EXPECT_TRUE(Echoes(up, 51, "alive"));
  // A success resets the count of its own target.
  NPC_DWORD again = Up("127.0.0.1", kEchoPort, 70);
  EXPECT_NE(again, 0u);
}

TEST_F(BusLink, TheFourthFailureInARowResetsTheOtherLinksToThatTargetOnly) {
  Socat flaky(kFlakyPort);
  Socat echo(kEchoPort);
  LogCapture log;
  NPC_DWORD same = Up("127.0.0.1", kFlakyPort, 101);
  NPC_DWORD other = Up("127.0.0.1", kEchoPort, 102);
  ASSERT_TRUE(same && other);
  // From now on new connects to the flaky target are reset; the link up stays.
  ASSERT_TRUE(Nft("table inet bus_flaky {\n chain out { type filter hook output priority 0;\n"
                  "  tcp dport " + std::to_string(kFlakyPort) + " ct state new reject with tcp reset\n"
                  " }\n}\n"));
  for (NPC_DWORD i = 0; i < 3; ++i) {
    auto a = Connect("127.0.0.1", kFlakyPort, 110 + i);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].iResult, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
  }
  EXPECT_FALSE(GotDisconnect(*m_, same));
  EXPECT_TRUE(Echoes(same, 101, "before"));
  auto a = Connect("127.0.0.1", kFlakyPort, 113);  // the fourth
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, same); }, 2000));
  EXPECT_TRUE(log.Has("直连设备失败次数太多，重新连接设备."));
  EXPECT_FALSE(GotDisconnect(*m_, other));
  EXPECT_TRUE(Echoes(other, 102, "untouched"));
  Sh("nft delete table inet bus_flaky");
}

TEST_F(BusLink, HostNamesAreResolvedOffTheWorker) {
  ASSERT_TRUE(UseHostsFile("127.0.0.1 localhost\n127.0.0.1 echo.bus.test\n"));
  Socat echo(kEchoPort);
  auto a = Connect("echo.bus.test", kEchoPort, 81);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].iResult, 0);
  EXPECT_TRUE(Echoes(a[1].dwBusConnId, 81, "by name"));
  a = Connect("nosuch.bus.test", kEchoPort, 82, 1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].iResult, NPC_D_PVM_NET_RESULT_BUS_CANNOT_BEGIN);
  EXPECT_EQ(a[0].dwState, 2u);
}

TEST_F(BusLink, RequestsTheBusCannotBeginGetOneAnswer8) {
  struct Case {
    std::string addr;
    NPC_WORD port;
    std::string devId;
  } cases[] = {
      {"", kEchoPort, ""},
      {"127.0.0.1", 0, ""},
      {"192.0.2.1", 9000, "ZV00000001"},  // a cloud device id: no device sessions here
  };
  NPC_DWORD modId = 90;
  for (const Case& c : cases) {
    m_->SendNet(ConnectRequest(c.addr, c.port, modId, c.devId));
    ASSERT_TRUE(WaitUntil([&] { return ConnectAnswers(*m_, modId).size() == 1; }, 2000)) << modId;
    auto a = ConnectAnswers(*m_, modId);
    EXPECT_EQ(a[0].iResult, 8) << modId;
    EXPECT_EQ(a[0].dwState, 2u) << modId;
    ++modId;
  }
  // Each is answered once: the answer to a later request comes after any
  // second answer the bus would have given them.
  const NPC_DWORD last = modId;
  m_->SendNet(ConnectRequest("", kEchoPort, last, ""));
  ASSERT_TRUE(WaitUntil([&] { return !ConnectAnswers(*m_, last).empty(); }, 2000));
  for (NPC_DWORD id = 90; id < last; ++id) EXPECT_EQ(ConnectAnswers(*m_, id).size(), 1u) << id;
}

TEST_F(BusLink, AModuleCannotUseAnotherModulesLink) {
  Socat echo(kEchoPort);
  LogCapture log;
  NPC_DWORD id = Up("127.0.0.1", kEchoPort, 95);
  ASSERT_NE(id, 0u);
  other_->SendNet(SendDataRequest(95, id, "intruder"));
  other_->SendNet(DisconnectRequest(95, id));
  EXPECT_TRUE(log.WaitFor("belongs to vendor 3001, not 3002", 2000));
  // The owner's bytes go out behind the intruder's requests: their echo is
  // all that comes back, and the link stays.
  m_->SendNet(SendDataRequest(95, id, "mine"));
  EXPECT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, id).size() >= 4; }, kPeerWaitMs));
  EXPECT_EQ(ReceivedOn(*m_, id), "mine");
}

}  // namespace
}  // namespace npc::test
