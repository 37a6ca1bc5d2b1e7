// The bus's cloud login against the peer-to-peer server simulator in a
// private namespace: the walk to the logged-in state, heartbeats and
// keep-alives on the manual clock, pushes and order 0x101, the drop and the
// re-probe, the framing of the reliable link and the refusal of forged
// answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_CloudLogin.h"
#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/net/NPC_NET_STP_McServer.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

using Bus = _NPC_S_NXTP_MCSERVER_DATA;

// Everything the bus sent up.
struct UpLog {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> msgs;
  static void Cb(void* user, const NPC_BYTE* msg, NPC_INT len) {
    auto* self = static_cast<UpLog*>(user);
    std::lock_guard<std::mutex> lk(self->mu);
    self->msgs.emplace_back(msg, msg + len);
  }
  std::vector<std::vector<uint8_t>> Of(NPC_DWORD id) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : msgs)
      if (m.size() >= 24 && RdLe32(m.data()) == id) out.push_back(m);
    return out;
  }
};

// One line-based command on the simulator's control port; its reply.
std::string Ctl(int port, const std::string& line) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string out = line + "\n";
    if (write(fd, out.data(), out.size()) == ssize_t(out.size())) {
      char c;
      while (read(fd, &c, 1) == 1 && c != '\n') reply += c;
    }
  }
  close(fd);
  return reply;
}

int CountLines(PeerProcess& p, const std::string& text, int atLeast = 0) {
  return int(p.CountPrinted(Contains(text), size_t(atLeast)));
}

bool WaitLines(PeerProcess& p, const std::string& text, int n, int timeoutMs = 20000) {
  return p.WaitForCount(Contains(text), n, timeoutMs);
}

class CloudLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetns());
    NPC_F_PVM_TEST_ResetVendorModules();
  }
  void TearDown() override {
    Clock::UseReal();
    if (bus_) NPC_F_NXTP_DestroyProtocolBusServer(bus_);
    bus_ = nullptr;
    peer_.reset();
    NPC_F_PVM_TEST_ResetVendorModules();
  }

  void StartPeer(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"--auth", "127.0.0.9:8300", "--storage", "127.0.0.7:9001",
                                    "--storage", "127.0.0.8:9002", "--flag", "sim-flag",
                                    "--punch", "7", "--state", "dev-1=1", "--state", "dev-2=0"};
    all.insert(all.end(), args.begin(), args.end());
    peer_ = std::make_unique<PeerProcess>("p2p_server/main.py", all);
    ASSERT_TRUE(peer_->started());
    port_ = NPC_USHORT(peer_->port(0));
    ctl_ = peer_->port(1);
  }
  // The bus with the simulator as its configured and last-known server. It
  // starts on the real clock (its first wait would never end on a clock
  // that stands); the tests of timed rules switch to the manual clock once
  // it runs.
  void StartBus() {
    bus_ = NPC_F_NXTP_CreateProtocolBusServer(0, "127.0.0.1", port_, "127.0.0.1", port_,
                                              "old-flag", 3, 4, "user-1", 7, "client-1", 0, 0,
                                              UpLog::Cb, &up_, SecondCb, &second_);
    ASSERT_NE(bus_, nullptr);
  }
  Bus* B() { return static_cast<Bus*>(bus_); }
  NPC_INT State() { return B()->iLoginState.load(); }
  bool WaitState(NPC_INT s, int timeoutMs = 20000) {
    return WaitUntil([&] { return State() == s; }, timeoutMs);
  }
  // The second callback runs in the worker's timer pass right after the
  // login machine: the second it saw tells that the machine ran then.
  static void SecondCb(void* user) {
    static_cast<std::atomic<uint64_t>*>(user)->store(Clock::NowSec());
  }
  // Moves the manual clock to the next whole second, seconds times, each
  // once the worker has made its pass for the one before. Every step waits
  // until the worker is blocked in its wait, so that a pass never straddles
  // a step (the second callback would then report a second the login
  // machine did not see). A worker that began its wait just before a step
  // waits for 100 ms more of the clock: it gets them in steps that stay
  // within the second.
  void Advance(int seconds) {
    auto step = [](uint64_t ms) {
      ASSERT_TRUE(Clock::AwaitBlocked("bus-worker", 20000));
      Clock::Advance(ms);
    };
    for (int i = 0; i < seconds; ++i) {
      uint64_t target = (Clock::NowMs() / 1000 + 1) * 1000;
      ASSERT_NO_FATAL_FAILURE(step(target - Clock::NowMs()));
      uint64_t now = target / 1000;
      auto passed = [&] { return second_.load() >= now; };
      for (int k = 0; k < 9 && !WaitUntil(passed, 200); ++k) ASSERT_NO_FATAL_FAILURE(step(100));
      ASSERT_TRUE(WaitUntil(passed, 20000));
    }
  }
  // From a drop or the start to the logged-in state.
  // On the manual clock the bus's timers move a second at a time while the
  // state has not come; how many seconds that takes depends on how fast the
  // peer answers, so the bound is on real time, not on a count of steps.
  void LogIn() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerWaitMs);
    while (State() != NPC_D_NXTP_LOGIN_STATE_LOGGED_IN && std::chrono::steady_clock::now() < deadline) {
      if (WaitState(NPC_D_NXTP_LOGIN_STATE_LOGGED_IN, 1500)) break;
      if (!Clock::IsReal()) {
        ASSERT_NO_FATAL_FAILURE(Advance(1));
      }
    }
    ASSERT_EQ(State(), NPC_D_NXTP_LOGIN_STATE_LOGGED_IN);
  }
  std::string Mapped() {
    std::lock_guard<std::mutex> lk(B()->textMutex);
    return B()->cloud.sMappedAddr + ":" + std::to_string(B()->cloud.usMappedPort);
  }
  std::vector<uint8_t> QueryOrder(NPC_DWORD trans, const std::vector<std::string>& ids) {
    _NPC_S_PVM_ORDER_QUERY_DEV_STATE q;
    q.dwTransId = trans;
    for (const auto& i : ids) q.vDevices.push_back({i, 0});
    return q.Encode();
  }

  std::unique_ptr<PeerProcess> peer_;
  NPC_USHORT port_ = 0;
  int ctl_ = 0;
  NPC_HANDLE bus_ = nullptr;
  UpLog up_;
  std::atomic<uint64_t> second_{0};
};

TEST_F(CloudLogin, WalksEveryStateToLoggedInAndReportsTheServers) {
  StartPeer();
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_TRUE(peer_->WaitForLine("CHECK", 20000));
  ASSERT_NO_FATAL_FAILURE(LogIn());
  EXPECT_TRUE(peer_->WaitForLine("REGISTER user-1 client-1 7", 20000));
  EXPECT_TRUE(peer_->WaitForLine("QUERY_AUTH user-1 client-1", 20000));
  EXPECT_TRUE(peer_->WaitForLine("QUERY_STORAGE", 20000));
  for (const char* l : {"启动UST服务器检测流程.", "UST服务器检测应答消息.", "开始连接UST服务器.",
                        "连接UST服务器成功.", "客户注册到服务器成功."})
    EXPECT_TRUE(log.Has(l)) << l;
  EXPECT_EQ(NPC_F_NXTP_QueryServerConnState(bus_), 2);
  EXPECT_EQ(NPC_F_NXTP_CheckIfLoginServerOver(bus_), 1);
  EXPECT_EQ(B()->iPunchDurationSec.load(), 7);

  auto notices = up_.Of(NPC_D_PVM_EVENT_CONN_SRV_INFO_NOTIFY);
  ASSERT_EQ(notices.size(), 1u);
  _NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY n;
  ASSERT_TRUE(_NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY::Decode(notices[0].data(), notices[0].size(), &n));
  EXPECT_EQ(n.sUstServerAddr, "127.0.0.1");
  EXPECT_EQ(n.usUstServerPort, port_);
  EXPECT_EQ(n.sAuthServerAddr, "127.0.0.9");
  EXPECT_EQ(n.usAuthServerPort, 8300);
  EXPECT_EQ(n.sServerFlag, "sim-flag");
  EXPECT_EQ(n.iNatValue1, 3);
  EXPECT_EQ(n.iNatValue2, 4);

  NPC_CHAR ip[16] = {};
  NPC_USHORT aport = 0;
  ASSERT_EQ(NPC_F_NXTP_GetServerIpaddr(bus_, ip), 1);
  EXPECT_STREQ(ip, "127.0.0.1");
  ASSERT_EQ(NPC_F_NXTP_GetAuthSrvAddr(bus_, ip, &aport), 1);
  EXPECT_STREQ(ip, "127.0.0.9");
  EXPECT_EQ(aport, 8300);
  NPC_BYTE storage[644];
  ASSERT_TRUE(WaitUntil([&] { return NPC_F_NXTP_GetStorageSrvAddr(bus_, storage) == 1; }, 2000));
  EXPECT_EQ(RdLe32(storage), 2u);
  EXPECT_EQ(RdFixedStr(storage + 4, 16), "127.0.0.7");
  EXPECT_EQ(RdLe16(storage + 20), 9001);
  EXPECT_EQ(RdFixedStr(storage + 24, 16), "127.0.0.8");
  EXPECT_EQ(RdLe16(storage + 40), 9002);
  NPC_CHAR flag[34] = {};
  NPC_F_NXTP_GetServerFlag(bus_, flag);
  EXPECT_STREQ(flag, "sim-flag");
}

TEST_F(CloudLogin, HeartbeatsEvery30SecondsAndKeepAlivesEvery10) {
  StartPeer();
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  Clock::UseManual();
  ASSERT_TRUE(WaitLines(*peer_, "HEARTBEAT 0", 1));
  ASSERT_TRUE(WaitLines(*peer_, "KEEPALIVE ", 1));
  // The answer sets the address the server sees and the round trip.
  ASSERT_TRUE(WaitUntil([&] { return B()->cloud.bKeepAliveOutstanding.load() == 0; }, 3000));
  EXPECT_EQ(Mapped(), "127.0.0.1:" + std::to_string(B()->usLocalUdpPort));
  EXPECT_EQ(B()->cloud.iKeepAliveRttMs.load(), 50);
  ASSERT_NO_FATAL_FAILURE(Advance(10));
  // The second keep-alive went 10 s after the first on the bus's clock (its
  // tick, in ms), not at 9 s: the first went within its second, the second at
  // the start of the tenth after.
  const auto keepAlives = peer_->WaitForLines(StartsWith("KEEPALIVE "), 2);
  ASSERT_EQ(keepAlives.size(), 2u);
  const uint32_t gap = uint32_t(std::strtoul(keepAlives[1].c_str() + 10, nullptr, 10)) -
                       uint32_t(std::strtoul(keepAlives[0].c_str() + 10, nullptr, 10));
  EXPECT_GT(gap, 9000u) << keepAlives[0] << " / " << keepAlives[1];
  EXPECT_LE(gap, 10000u) << keepAlives[0] << " / " << keepAlives[1];
  ASSERT_NO_FATAL_FAILURE(Advance(10));
  EXPECT_TRUE(WaitLines(*peer_, "KEEPALIVE ", 3));
  ASSERT_NO_FATAL_FAILURE(Advance(10));
  EXPECT_TRUE(WaitLines(*peer_, "KEEPALIVE ", 4));
  EXPECT_TRUE(WaitLines(*peer_, "HEARTBEAT 0", 2));
  EXPECT_EQ(CountLines(*peer_, "HEARTBEAT 0", 2), 2);
  EXPECT_EQ(State(), NPC_D_NXTP_LOGIN_STATE_LOGGED_IN);
  // A heartbeat request of the server is answered on the link.
  EXPECT_EQ(Ctl(ctl_, "heartbeat"), "OK 1");
  EXPECT_TRUE(peer_->WaitForLine("HEARTBEAT 1", 20000));
}

TEST_F(CloudLogin, PushedDeviceStateBecomesNotice151) {
  StartPeer();
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  Clock::UseManual();
  ASSERT_EQ(Ctl(ctl_, "push dev-9 1"), "OK 1");
  ASSERT_TRUE(WaitUntil([&] { return up_.Of(NPC_D_PVM_EVENT_SRV_DEV_STATE_NOTIFY).size() == 1; },
                        3000));
  auto m = up_.Of(NPC_D_PVM_EVENT_SRV_DEV_STATE_NOTIFY)[0];
  _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY n;
  ASSERT_TRUE(_NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY::Decode(m.data(), m.size(), &n));
  EXPECT_EQ(n.sDevId, "dev-9");
  EXPECT_EQ(n.iState, 1);
  EXPECT_EQ(RdLe32(m.data() + 4), NPC_D_PVM_ORDER_MSG_TYPE_NOTICE);
}

TEST_F(CloudLogin, Order101IsAnsweredThroughTheServerAndAWrongLengthIsDropped) {
  StartPeer();
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  auto order = QueryOrder(0x80000123u, {"dev-1", "dev-2"});
  ASSERT_EQ(NPC_F_NXTP_SendMsgData(bus_, order.data(), NPC_INT(order.size()), 0), 1);
  ASSERT_TRUE(peer_->WaitForLine("QUERY_DEV_STATE 2147483939 2 dev-1,dev-2", 20000));
  ASSERT_TRUE(WaitUntil([&] { return up_.Of(0x101).size() == 1; }, 3000));
  auto a = up_.Of(0x101)[0];
  _NPC_S_PVM_ORDER_QUERY_DEV_STATE q;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_QUERY_DEV_STATE::Decode(a.data(), a.size(), &q));
  EXPECT_EQ(q.dwMsgKind, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
  EXPECT_EQ(q.dwTransId, 0x80000123u);
  EXPECT_EQ(q.iWord2, 30);
  ASSERT_EQ(q.vDevices.size(), 2u);
  EXPECT_EQ(q.vDevices[0].sDevId, "dev-1");
  EXPECT_EQ(q.vDevices[0].dwState, 1u);
  EXPECT_EQ(q.vDevices[1].dwState, 0u);

  ASSERT_EQ(Ctl(ctl_, "fault badlen:0x140004"), "OK");
  order = QueryOrder(0x80000124u, {"dev-1"});
  ASSERT_EQ(NPC_F_NXTP_SendMsgData(bus_, order.data(), NPC_INT(order.size()), 0), 1);
  EXPECT_TRUE(log.WaitFor("接收到服务器查询设备状态应答消息：数据包错误.", 20000));
  EXPECT_EQ(up_.Of(0x101).size(), 1u);

  // A count of 0 is refused by the bus itself with result 1.
  order = QueryOrder(0x80000125u, {});
  ASSERT_EQ(NPC_F_NXTP_SendMsgData(bus_, order.data(), NPC_INT(order.size()), 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return up_.Of(0x101).size() == 2; }, 3000));
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_MSG_HEAD::Read(up_.Of(0x101)[1].data(), up_.Of(0x101)[1].size(), &h));
  EXPECT_EQ(h.iResult, 1);
}

TEST_F(CloudLogin, ServerGoneDropsThenReprobesAfter4SecondsThenChecksTheNetwork) {
  StartPeer();
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  Clock::UseManual();
  ASSERT_TRUE(WaitUntil([&] { return B()->cloud.lastKeepAliveAnswerSec != NPC_D_NXTP_NEVER; },
                        3000));
  peer_->Stop();
  // No keep-alive answer for 61 s: the link goes.
  for (int i = 0; i < 70 && State() == NPC_D_NXTP_LOGIN_STATE_LOGGED_IN; ++i)
    ASSERT_NO_FATAL_FAILURE(Advance(1));
  ASSERT_TRUE(WaitState(NPC_D_NXTP_LOGIN_STATE_PROBING, 20000));
  EXPECT_TRUE(log.Has("断开UST服务器连接......."));
  EXPECT_EQ(NPC_F_NXTP_QueryServerConnState(bus_), 0);
  // Advance returns once the worker's pass of each second has run.
  ASSERT_NO_FATAL_FAILURE(Advance(3));
  EXPECT_EQ(State(), NPC_D_NXTP_LOGIN_STATE_PROBING);  // the probe waits 4 s
  ASSERT_NO_FATAL_FAILURE(Advance(1));
  ASSERT_TRUE(WaitState(NPC_D_NXTP_LOGIN_STATE_WAIT_CHECK, 20000));
  ASSERT_NO_FATAL_FAILURE(Advance(6));
  EXPECT_TRUE(log.WaitFor("检测UST服务器超时，启动网络检测流程.", 20000));
  // Whatever the network check does, the worker stays responsive: 0x101 is
  // refused at once without a cloud link.
  auto order = QueryOrder(0x80000200u, {"dev-1"});
  ASSERT_EQ(NPC_F_NXTP_SendMsgData(bus_, order.data(), NPC_INT(order.size()), 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return up_.Of(0x101).size() == 1; }, 3000));
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_MSG_HEAD::Read(up_.Of(0x101)[0].data(), up_.Of(0x101)[0].size(), &h));
  EXPECT_EQ(h.iResult, 3);
}

// The network check of the bus's start has finished long ago when the
// server goes: the fall-back to the network check runs a fresh one (which
// probes the servers again) instead of reusing its old choice.
TEST_F(CloudLogin, FallBackToTheNetworkCheckRunsAFreshCheck) {
  StartPeer();
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  ASSERT_TRUE(peer_->WaitForLine("PROBE FROM", 20000));  // the check of the start
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  ASSERT_TRUE(WaitUntil([&] { return NPC_F_NET_STP_MC_QueryCheckState(B()->hNetCheck, &r); },
                        20000));
  Clock::UseManual();
  peer_->Stop();
  for (int i = 0; i < 70 && State() == NPC_D_NXTP_LOGIN_STATE_LOGGED_IN; ++i)
    ASSERT_NO_FATAL_FAILURE(Advance(1));
  ASSERT_TRUE(WaitState(NPC_D_NXTP_LOGIN_STATE_PROBING, 20000));
  ASSERT_NO_FATAL_FAILURE(Advance(4));
  ASSERT_TRUE(WaitState(NPC_D_NXTP_LOGIN_STATE_WAIT_CHECK, 20000));
  ASSERT_NO_FATAL_FAILURE(Advance(6));
  ASSERT_TRUE(log.WaitFor("检测UST服务器超时，启动网络检测流程.", 20000));
  // The server is back on its port: only a fresh check probes it.
  StartPeer({"--port", std::to_string(port_)});
  ASSERT_NO_FATAL_FAILURE(Advance(10));
  EXPECT_TRUE(log.WaitFor("重新启动网络检测流程.", 20000));
  EXPECT_TRUE(peer_->WaitForLine("PROBE FROM", 20000));
  ASSERT_NO_FATAL_FAILURE(LogIn());
}

TEST_F(CloudLogin, LinkClosedByTheServerDropsAndLogsInAgain) {
  StartPeer();
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  Clock::UseManual();
  ASSERT_EQ(Ctl(ctl_, "close"), "OK 1");
  ASSERT_TRUE(WaitState(NPC_D_NXTP_LOGIN_STATE_PROBING, 20000));
  ASSERT_NO_FATAL_FAILURE(Advance(4));
  ASSERT_NO_FATAL_FAILURE(LogIn());
  // The server logs the register before it answers: its line may still be
  // on its way when the bus is logged in.
  EXPECT_TRUE(WaitLines(*peer_, "REGISTER user-1", 2));
  EXPECT_EQ(CountLines(*peer_, "REGISTER user-1", 2), 2);
}

TEST_F(CloudLogin, FramingFindsPacketsBehindGarbageAndAcrossSegments) {
  StartPeer();
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  Clock::UseManual();
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& m : up_.Of(NPC_D_PVM_EVENT_SRV_DEV_STATE_NOTIFY)) out.push_back(RdFixedStr(m.data() + 24, 32));
    return out;
  };
  ASSERT_EQ(Ctl(ctl_, "garbage 3 dev-g 1"), "OK 1");
  ASSERT_TRUE(WaitUntil([&] { return ids().size() == 1; }, 3000));
  ASSERT_EQ(Ctl(ctl_, "split dev-s 0"), "OK 1");
  ASSERT_TRUE(WaitUntil([&] { return ids().size() == 2; }, 3000));
  ASSERT_EQ(Ctl(ctl_, "coalesce dev-a 1 dev-b 0"), "OK 1");
  ASSERT_TRUE(WaitUntil([&] { return ids().size() == 4; }, 3000));
  EXPECT_EQ(ids(), (std::vector<std::string>{"dev-g", "dev-s", "dev-a", "dev-b"}));
  EXPECT_EQ(State(), NPC_D_NXTP_LOGIN_STATE_LOGGED_IN);
}

TEST_F(CloudLogin, FramingEndsTheLinkOnABadPacketSize) {
  struct Case {
    const char* size;
    const char* line;
  };
  const Case cases[] = {
      {"0", "NPC_F_NXTP_MC_RbUdp_DoRecvData dwPacketSize error."},
      {"39", "NPC_F_NXTP_MC_RbUdp_DoRecvData dwPacketSize below the 40-byte front."},
      {"1", "NPC_F_NXTP_MC_RbUdp_DoRecvData dwPacketSize below the 40-byte front."},
      {"20971520", "NPC_F_NXTP_MC_RbUdp_DoRecvData iPacketDataLen >= 1024*1024*20."},
  };
  StartPeer();
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  int logins = 0;
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(LogIn());
  Clock::UseManual();
    ++logins;
    int before = log.Count(c.line);
    ASSERT_EQ(Ctl(ctl_, std::string("front ") + c.size), "OK 1") << c.size;
    ASSERT_TRUE(WaitState(NPC_D_NXTP_LOGIN_STATE_PROBING, 20000)) << c.size;
    EXPECT_EQ(log.Count(c.line), before + 1) << c.size;
    ASSERT_NO_FATAL_FAILURE(Advance(4));
  }
  // A front just under the cap only waits for its bytes.
  ASSERT_NO_FATAL_FAILURE(LogIn());
  ASSERT_EQ(Ctl(ctl_, "front 20971519"), "OK 1");
  // Once the bus has acknowledged the front it holds it; the worker frames
  // what it holds at the start of its pass, so the pass of the next second
  // has read the front.
  EXPECT_TRUE(WaitUntil([&] { return Ctl(ctl_, "stats").find(" unacked=0") != std::string::npos; },
                        kPeerWaitMs));
  ASSERT_NO_FATAL_FAILURE(Advance(1));
  EXPECT_EQ(State(), NPC_D_NXTP_LOGIN_STATE_LOGGED_IN);
  EXPECT_TRUE(WaitLines(*peer_, "REGISTER user-1", logins + 1));
  EXPECT_EQ(CountLines(*peer_, "REGISTER user-1", logins + 1), logins + 1);
}

TEST_F(CloudLogin, ForgedCheckAndKeepAliveAnswersChangeNothing) {
  StartPeer({"--fault", "silent:0x140006"});
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_TRUE(peer_->WaitForLine("CHECK", 20000));
  ASSERT_TRUE(WaitState(NPC_D_NXTP_LOGIN_STATE_WAIT_CHECK));
  Clock::UseManual();  // no resend, no time-out
  // From another port, with the right transaction.
  ASSERT_EQ(Ctl(ctl_, "forge-check 6.6.6.6 1234"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return B()->cloud.iRefusedAnswers.load() == 1; }, 3000));
  EXPECT_EQ(State(), NPC_D_NXTP_LOGIN_STATE_WAIT_CHECK);
  EXPECT_EQ(Mapped(), ":0");
  // The real answer still counts.
  ASSERT_EQ(Ctl(ctl_, "clearfaults"), "OK");
  ASSERT_NO_FATAL_FAILURE(Advance(1));
  ASSERT_NO_FATAL_FAILURE(LogIn());
  std::string mapped = "127.0.0.1:" + std::to_string(B()->usLocalUdpPort);
  ASSERT_TRUE(WaitLines(*peer_, "KEEPALIVE ", 1));
  ASSERT_TRUE(WaitUntil([&] { return B()->cloud.bKeepAliveOutstanding.load() == 0; }, 3000));
  EXPECT_EQ(Mapped(), mapped);
  ASSERT_EQ(Ctl(ctl_, "forge-keepalive 6.6.6.6 1"), "OK");  // wrong source
  ASSERT_TRUE(WaitUntil([&] { return B()->cloud.iRefusedAnswers.load() == 2; }, 3000));
  ASSERT_EQ(Ctl(ctl_, "stale-keepalive 6.6.6.6 1"), "OK");  // right source, wrong tick
  ASSERT_TRUE(WaitUntil([&] { return B()->cloud.iRefusedAnswers.load() == 3; }, 3000));
  EXPECT_EQ(Mapped(), mapped);
  EXPECT_EQ(State(), NPC_D_NXTP_LOGIN_STATE_LOGGED_IN);
}

TEST_F(CloudLogin, RegistrationFailureDropsAndRetries) {
  StartPeer({"--fault", "result:0x140003:5"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_TRUE(peer_->WaitForLine("REGISTER", 20000));
  ASSERT_TRUE(log.WaitFor("登录UST服务器失败.", 20000));
  ASSERT_TRUE(WaitState(NPC_D_NXTP_LOGIN_STATE_PROBING));
  ASSERT_EQ(Ctl(ctl_, "clearfaults"), "OK");
  ASSERT_NO_FATAL_FAILURE(LogIn());  // the next probe, 4 s later
}

TEST_F(CloudLogin, AllAuthServersAnswerIsKept) {
  StartPeer({"--all-auth", "1"});
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  std::lock_guard<std::mutex> lk(B()->textMutex);
  EXPECT_EQ(B()->sAuthSrvAddr, "127.0.0.9");
  EXPECT_EQ(B()->cloud.dwAllAuthMode, 1u);
  ASSERT_EQ(B()->cloud.iAllAuthNum, 3);
  EXPECT_EQ(B()->cloud.allAuthAddrs[2], "10.0.0.3");
}

TEST_F(CloudLogin, LogUploadFollowsTheServerAndCanBeTurnedOff) {
  StartPeer();
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  NPC_F_NXTP_SetAllowLogUpload(bus_, 0);
  ASSERT_EQ(Ctl(ctl_, "uplog 127.0.0.1 9"), "OK 1");
  EXPECT_TRUE(log.WaitFor("log upload is turned off.", 20000));
  EXPECT_FALSE(B()->cloud.bLogUploadStarted.load());
  NPC_F_NXTP_SetAllowLogUpload(bus_, 1);
  ASSERT_EQ(Ctl(ctl_, "uplog 127.0.0.1 9"), "OK 1");
  ASSERT_TRUE(WaitUntil([&] { return B()->cloud.bLogUploadStarted.load(); }, 3000));
  ASSERT_EQ(Ctl(ctl_, "stoplog"), "OK 1");
  EXPECT_TRUE(WaitUntil([&] { return !B()->cloud.bLogUploadStarted; }, 3000));
}

// Answered once, then silent: dropped 120 s after the answer. Never
// answered: never dropped for heartbeats (keep-alives keep flowing).
TEST_F(CloudLogin, HeartbeatSilenceDrops120SecondsAfterTheLastAnswer) {
  StartPeer();
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  Clock::UseManual();
  ASSERT_TRUE(WaitUntil([&] { return B()->cloud.lastHeartbeatAnswerSec != NPC_D_NXTP_NEVER; },
                        3000));
  ASSERT_EQ(Ctl(ctl_, "fault silent:0x1"), "OK");
  ASSERT_NO_FATAL_FAILURE(Advance(118));  // the answer came within the second before the clock stopped
  EXPECT_EQ(State(), NPC_D_NXTP_LOGIN_STATE_LOGGED_IN);
  ASSERT_NO_FATAL_FAILURE(Advance(2));
  ASSERT_TRUE(WaitUntil([&] { return log.Has("UST服务器连接心跳超时."); }, 3000));
  EXPECT_NE(State(), NPC_D_NXTP_LOGIN_STATE_LOGGED_IN);
}

TEST_F(CloudLogin, HeartbeatsNeverAnsweredNeverDrop) {
  StartPeer({"--fault", "silent:0x1"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  Clock::UseManual();
  ASSERT_NO_FATAL_FAILURE(Advance(150));
  EXPECT_FALSE(log.Has("UST服务器连接心跳超时."));
  EXPECT_EQ(State(), NPC_D_NXTP_LOGIN_STATE_LOGGED_IN);
  EXPECT_TRUE(WaitLines(*peer_, "HEARTBEAT 0", 5));  // the last line may still be on its way
}

TEST_F(CloudLogin, NetworkInterfaceDownFor2SecondsDrops) {
  StartPeer();
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  Clock::UseManual();
  NPC_F_NXTP_SetNicState(bus_, 0);
  ASSERT_NO_FATAL_FAILURE(Advance(1));
  EXPECT_EQ(State(), NPC_D_NXTP_LOGIN_STATE_LOGGED_IN);
  ASSERT_NO_FATAL_FAILURE(Advance(1));
  ASSERT_TRUE(WaitState(NPC_D_NXTP_LOGIN_STATE_PROBING, 20000));
  EXPECT_TRUE(log.Has("NXTP网卡断开连接."));
  // While it is down the probe goes on only after a network test (a name
  // lookup off the worker) passes.
  ASSERT_NO_FATAL_FAILURE(Advance(4));
  EXPECT_TRUE(peer_->WaitForCount(Contains("CHECK"), 2, 3000));
}

TEST_F(CloudLogin, ReRegistersOnRequest) {
  StartPeer();
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  ASSERT_EQ(NPC_F_NXTP_SetUserClientInfo(bus_, "user-2", 9, "client-2"), 1);
  ASSERT_TRUE(peer_->WaitForLine("REGISTER user-2 client-2 9", 20000));
  // Its answer changes nothing: a heartbeat request the server sends behind
  // the answer is answered once the bus has handled the answer.
  EXPECT_EQ(Ctl(ctl_, "heartbeat"), "OK 1");
  EXPECT_TRUE(peer_->WaitForLine("HEARTBEAT 1", 20000));
  EXPECT_EQ(State(), NPC_D_NXTP_LOGIN_STATE_LOGGED_IN);
}

TEST_F(CloudLogin, NetworkCheckFindsTheServerWhenNoneIsKnown) {
  StartPeer();
  LogCapture log;
  bus_ = NPC_F_NXTP_CreateProtocolBusServer(0, "127.0.0.1", port_, "", 0, "old-flag", 3, 4,
                                            "user-1", 7, "client-1", 0, 0, UpLog::Cb, &up_,
                                            SecondCb, &second_);
  ASSERT_NE(bus_, nullptr);
  ASSERT_TRUE(log.WaitFor("启动网络检测流程.", 20000));
  ASSERT_TRUE(WaitState(NPC_D_NXTP_LOGIN_STATE_LOGGED_IN, 20000));
  EXPECT_TRUE(log.Has("网络检测成功."));
  EXPECT_EQ(CountLines(*peer_, "CHECK"), 0);  // no check without a last-known server
  std::lock_guard<std::mutex> lk(B()->textMutex);
  EXPECT_EQ(B()->sCurSrvAddr, "127.0.0.1");
  EXPECT_EQ(B()->usLastSrvPort, port_);
}

// A keep-alive request of another peer, built by hand: the 28-byte plain
// head, the 40-byte front and the 88-byte body (all 0 but the ids).
std::vector<uint8_t> KeepAliveRequest() {
  std::vector<uint8_t> d(28 + 40 + 88, 0);
  WrLe32(d.data(), 0xFFABEFC1u);
  WrLe16(d.data() + 26, uint16_t(d.size()));
  uint8_t* f = d.data() + 28;
  WrLe32(f, 0xFFFFFFFFu);
  WrLe32(f + 4, 128);
  WrLe16(f + 16, 0x0100);
  WrLe32(f + 20, 0x110004);
  WrLe32(f + 36, 88);
  return d;
}

TEST_F(CloudLogin, KeepAliveEchoesToOnePeerAreRateLimited) {
  StartPeer();
  ASSERT_NO_FATAL_FAILURE(StartBus());
  ASSERT_NO_FATAL_FAILURE(LogIn());
  Clock::UseManual();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  socklen_t meLen = sizeof me;
  getsockname(fd, reinterpret_cast<sockaddr*>(&me), &meLen);
  timeval tv{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(B()->usLocalUdpPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto burst = [&](int n) {
    std::vector<uint8_t> req = KeepAliveRequest();
    for (int i = 0; i < n; ++i)
      sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    int echoes = 0;
    uint8_t buf[2048];
    for (;;) {
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      ++echoes;
      // The echo: an answer carrying this socket's address and port.
      EXPECT_EQ(got, 156);
      EXPECT_EQ(RdLe16(buf + 28 + 18), 1);
      EXPECT_EQ(RdLe16(buf + 68 + 36), ntohs(me.sin_port));
      EXPECT_EQ(RdFixedStr(buf + 68 + 38, 16), "127.0.0.1");
    }
    return echoes;
  };
  EXPECT_EQ(burst(20), NPC_D_NXTP_ECHO_PER_SOURCE_PER_SEC);  // the clock stands: one second
  ASSERT_NO_FATAL_FAILURE(Advance(1));
  EXPECT_EQ(burst(1), 1);  // a new second
  close(fd);
}

TEST(CloudLoginRules, KeepAliveRoundTripSmoothing) {
  struct Case {
    NPC_INT old, sample, expected;
  };
  const Case cases[] = {{0, 10, 50}, {100, 400, 250}, {0, 49, 50}, {0, 50, 50},
                        {0, 200, 100}, {1000, 0, 525}, {60, 60, 60}};
  for (const Case& c : cases)
    EXPECT_EQ(NPC_F_NXTP_MC_SmoothKeepAliveRtt(c.old, c.sample), c.expected)
        << c.old << " " << c.sample;
}

TEST(CloudLoginRules, HolePunchDurationFloor) {
  const NPC_INT cases[][2] = {{0, 2}, {1, 2}, {2, 2}, {7, 7}, {65535, 65535}};
  for (const auto& c : cases) EXPECT_EQ(NPC_F_NXTP_MC_PunchDuration(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace npc::test
