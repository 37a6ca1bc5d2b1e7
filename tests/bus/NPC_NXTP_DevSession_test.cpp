// Device sessions of the bus in the NAT test network (tests/net/natnet-run):
// the bus in the client namespace, the peer-to-peer server and the relay
// simulators in the servers' namespace, device agents behind the cone NAT,
// behind the symmetric NAT or beside the client. Timed rules run on the
// manual clock once the bus is logged in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_CloudLogin.h"
#include "npc/bus/NPC_NXTP_DevSession.h"
#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/bus/support/ScriptedModule.h"
#include "tests/support/NeedTool.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PacketCapture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

// Freed blocks wait in a small quarantine under the address sanitizer, so
// resident memory stays a fair bound of what the bus holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace npc::test {
namespace {

constexpr NPC_DWORD kVendor = 3101;
const char* kServerIp = "10.252.0.2";

std::string Net() {
  const char* v = std::getenv("NPC_NATNET");
  return v ? v : "";
}

struct UpLog {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> msgs;
  static void Cb(void* user, const NPC_BYTE* msg, NPC_INT len) {
    auto* self = static_cast<UpLog*>(user);
    std::lock_guard<std::mutex> lk(self->mu);
    self->msgs.emplace_back(msg, msg + len);
  }
  // Device-state notices (0x151) seen for a device: their states.
  std::vector<NPC_INT> States(const std::string& dev) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<NPC_INT> out;
    for (const auto& m : msgs) {
      _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY n;
      if (m.size() >= 24 && RdLe32(m.data()) == NPC_D_PVM_EVENT_SRV_DEV_STATE_NOTIFY &&
          _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY::Decode(m.data(), m.size(), &n) && n.sDevId == dev)
        out.push_back(n.iState);
    }
    return out;
  }
};

int CountLines(PeerProcess& p, const std::string& text, int atLeast = 0) {
  return int(p.CountPrinted(Contains(text), size_t(atLeast)));
}

std::string LineWith(LogCapture& log, const std::string& text) {
  for (const std::string& l : log.Lines())
    if (l.find(text) != std::string::npos) return l;
  return {};
}

// tshark on the client namespace's uplink (wan0) with a capture filter
// that keeps UDP; its end mark goes to the discard port of the servers'
// address.
class Capture : public PacketCapture {
 public:
  explicit Capture(const std::string& filter) : PacketCapture("wan0", filter, kServerIp, 9) {}
};

// Function ids as they lie in a datagram (little-endian).
constexpr const char* kSetupBytes = "01:00:12:00";
constexpr const char* kTestBytes = "02:00:12:00";

class DevSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Net().empty());
    ScriptedModule::ResetScript();
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::Register(kVendor, "TEST");
  }
  void TearDown() override {
    Clock::UseReal();
    if (bus_) NPC_F_NXTP_DestroyProtocolBusServer(bus_);
    bus_ = nullptr;
    devices_.clear();
    server_.reset();
    relay_.reset();
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::ResetScript();
  }

  void StartServers(std::vector<std::string> serverArgs, std::vector<std::string> relayArgs = {}) {
    std::vector<std::string> r = {"--netns", Net() + "-s", "--host", kServerIp};
    r.insert(r.end(), relayArgs.begin(), relayArgs.end());
    relay_ = std::make_unique<PeerProcess>("relay_server.py", r);
    ASSERT_TRUE(relay_->started());
    relayTcp_ = relay_->port(0);
    relayUdp_ = relay_->port(1);
    std::vector<std::string> s = {
        "--netns", Net() + "-s", "--host", kServerIp, "--auth", std::string(kServerIp) + ":8300",
        "--relay", std::string(kServerIp) + ":" + std::to_string(relayTcp_), "--udp-relay",
        std::string(kServerIp) + ":" + std::to_string(relayUdp_)};
    s.insert(s.end(), serverArgs.begin(), serverArgs.end());
    server_ = std::make_unique<PeerProcess>("p2p_server/main.py", s);
    ASSERT_TRUE(server_->started());
    port_ = NPC_USHORT(server_->port(0));
  }
  // The bus, logged in, on the real clock.
  void StartBus() {
    bus_ = NPC_F_NXTP_CreateProtocolBusServer(0, kServerIp, port_, kServerIp, port_, "old-flag", 3,
                                              4, "user-1", 7, "client-1", 0, 0, UpLog::Cb, &up_,
                                              SecondCb, &second_);
    ASSERT_NE(bus_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return NPC_F_NXTP_QueryServerConnState(bus_) == 2; }, 20000));
    m_ = ModuleOf(kVendor);
    ASSERT_NE(m_, nullptr);
  }
  // A device agent; ns: "" (beside the client), "d1" (cone NAT), "d2" (symmetric).
  PeerProcess* Device(const std::string& ns, const std::string& id,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--server", std::string(kServerIp) + ":" + std::to_string(port_),
                                  "--id", id};
    if (!ns.empty()) {
      a.push_back("--netns");
      a.push_back(Net() + "-" + ns);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    devices_.push_back(std::make_unique<PeerProcess>("p2p_device.py", a));
    PeerProcess* d = devices_.back().get();
    EXPECT_TRUE(d->started());
    EXPECT_TRUE(d->WaitForLine("REGISTERED", 10000));
    EXPECT_TRUE(server_->WaitForLine("DEVICE " + id, 10000));
    return d;
  }
  void Connect(const std::string& dev, NPC_DWORD modId) {
    m_->SendNet(ConnectRequest("192.168.1.10", 34567, modId, dev));
  }
  static void SecondCb(void* user) {
    static_cast<std::atomic<uint64_t>*>(user)->store(Clock::NowSec());
  }
  // Moves the manual clock on by whole seconds, each once the worker made
  // its pass for the one before, every step once the worker is blocked in
  // its wait (as the cloud login tests do).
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
  std::vector<_NPC_S_PVM_NET_MSG_TCP_CONNECT> Answers(NPC_DWORD modId) {
    return ConnectAnswers(*m_, modId);
  }
  bool FinalAnswer(NPC_DWORD modId, NPC_INT* result, int timeoutMs) {
    bool ok = WaitUntil([&] {
      for (const auto& a : Answers(modId))
        if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return true;
      return false;
    }, timeoutMs);
    for (const auto& a : Answers(modId))
      if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_FINISHED) *result = a.iResult;
    return ok;
  }

  std::unique_ptr<PeerProcess> server_, relay_;
  std::vector<std::unique_ptr<PeerProcess>> devices_;
  int relayTcp_ = 0, relayUdp_ = 0;
  NPC_USHORT port_ = 0;
  NPC_HANDLE bus_ = nullptr;
  ScriptedModule* m_ = nullptr;
  UpLog up_;
  std::atomic<uint64_t> second_{0};
};

TEST_F(DevSession, BehindTheConeNatThePunchedUdpPathWins) {
  StartServers({"--punch", "30"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  PeerProcess* dev = Device("d1", "cam-cone", {"--local", "192.168.31.2"});
  Connect("cam-cone", 1);
  ASSERT_TRUE(log.WaitFor("session cam-cone up over UDP", 20000));
  std::string up = LineWith(log, "session cam-cone up over UDP");
  // Reached at the router's public side, by the punched other candidate or
  // the public address.
  EXPECT_NE(up.find("at 10.252.0.11:"), std::string::npos) << up;
  EXPECT_TRUE(server_->WaitForLine("SETUP cam-cone", 1000));
  EXPECT_TRUE(server_->WaitForLine("CLOSE_SESSION cam-cone", 5000));
  EXPECT_TRUE(dev->WaitForLine("TEST ", 1000));
  EXPECT_EQ(up_.States("cam-cone"), std::vector<NPC_INT>{1});
  // The module heard the link is being set up; it waits on the session.
  auto a = Answers(1);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a[0].iResult, 0);
  EXPECT_EQ(a[0].dwState, NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP);
  // A second link to the same device shares the session: no second setup.
  Connect("cam-cone", 2);
  ASSERT_TRUE(WaitUntil([&] { return !Answers(2).empty(); }, 3000));
  EXPECT_EQ(CountLines(*server_, "SETUP cam-cone", 1), 1);
  EXPECT_TRUE(log.Has("已与设备建立了P2P连接."));
}

TEST_F(DevSession, LocalAddressBeatsPublicWhereBothAnswer) {
  StartServers({"--punch", "30"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  PeerProcess* dev = Device("", "cam-lan", {"--local", "127.0.0.1"});
  Connect("cam-lan", 1);
  ASSERT_TRUE(log.WaitFor("session cam-lan up over UDP", 20000));
  std::string up = LineWith(log, "session cam-lan up over UDP");
  EXPECT_NE(up.find("reached 2 at 127.0.0.1:" + std::to_string(dev->port(0))), std::string::npos)
      << up;
  // The public test was sent and answered too, and changed nothing.
  EXPECT_TRUE(dev->WaitForLine("TEST 1 10.252.0.1:", 3000));
  EXPECT_EQ(log.Count("分析结果："), 1);
}

TEST_F(DevSession, AnAnswerFromAnotherSourceThanItsTargetMovesNothing) {
  StartServers({"--punch", "2"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  // Every answer names the target it was sent to but leaves from another port.
  PeerProcess* dev = Device("", "cam-forge", {"--local", "127.0.0.1", "--answer-from-other-port"});
  Clock::UseManual();
  Connect("cam-forge", 1);
  ASSERT_TRUE(dev->WaitForLine("TEST 2 127.0.0.1:", 5000));
  ASSERT_TRUE(log.WaitFor("came from", 5000));
  EXPECT_FALSE(log.Has("session cam-forge up over UDP, reached"));
  EXPECT_FALSE(log.Has("分析结果："));
  // The punch duration ends with the relay, as if nothing had answered.
  ASSERT_NO_FATAL_FAILURE(Advance(3));
  ASSERT_TRUE(log.WaitFor("session cam-forge up over UDP", 10000));
  std::string up = LineWith(log, "session cam-forge up over UDP");
  EXPECT_NE(up.find("at 10.252.0.2:" + std::to_string(relayUdp_)), std::string::npos) << up;
}

TEST_F(DevSession, OnTheLanTheLinkGoesStraightToTcpWithoutASetup) {
  NPC_NEED_TOOL(HaveTool("tshark"), "tshark");
  StartServers({});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  Device("d1", "cam-lan");
  // The same device also answers the LAN search, with its agent's TCP port.
  PeerProcess lan("lan_device.py", {"--netns", Net() + "-s", "--device",
                                    "ver=3,id=cam-lan,tcpport=34567,reach=2"});
  ASSERT_TRUE(lan.started());
  // The second search comes 5 s after the first: by then the first answer
  // is in the bus's LAN table.
  ASSERT_TRUE(lan.WaitForCount(Contains("SEARCH"), 2, 20000));
  Capture cap("udp");
  Connect("cam-lan", 1);
  ASSERT_TRUE(log.WaitFor("开始建立直连设备的连接11.", 5000));
  auto a = Answers(1);
  ASSERT_TRUE(WaitUntil([&] { return !(a = Answers(1)).empty(); }, 3000));
  EXPECT_EQ(a[0].dwState, NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP);
  EXPECT_EQ(CountLines(*server_, "SETUP cam-lan"), 0);
  EXPECT_EQ(cap.Count(std::string("udp contains ") + kSetupBytes), 0);
  EXPECT_FALSE(log.Has("启动连接设备流程."));
}

TEST_F(DevSession, OfflineDeviceGives1002) {
  StartServers({});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  std::unique_ptr<Capture> cap;
  if (HaveTool("tshark")) cap = std::make_unique<Capture>("udp");
  Connect("cam-absent", 1);
  NPC_INT result = 0;
  ASSERT_TRUE(FinalAnswer(1, &result, 10000));
  // The setup request is seen on the wire (what the LAN case must not show).
  if (cap) {
    EXPECT_GE(cap->Count(std::string("udp contains ") + kSetupBytes), 1);
  }
  EXPECT_EQ(result, NPC_D_PVM_ERRORCODE_DEV_OFFLINE);
  EXPECT_TRUE(log.Has("建立设备连接失败，原因：设备离线."));
  EXPECT_EQ(up_.States("cam-absent"), std::vector<NPC_INT>{0});
  EXPECT_TRUE(server_->WaitForLine("SETUP cam-absent", 1000));
}

TEST_F(DevSession, UdpBlockedFallsBackToTheUdpRelayAfterThePunchDuration) {
  StartServers({"--punch", "2"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  // Nothing of UDP passes between the client and the symmetric NAT's side.
  ASSERT_TRUE(Nft("table inet udpblock {\n chain out { type filter hook output priority 0;\n"
                  "  ip daddr 10.252.0.12 meta l4proto udp drop\n }\n}\n"));
  PeerProcess* dev = Device("d2", "cam-sym", {"--local", "192.168.32.2"});
  Clock::UseManual();
  Connect("cam-sym", 1);
  ASSERT_TRUE(server_->WaitForLine("SETUP cam-sym", 5000));
  ASSERT_TRUE(log.WaitFor("发送P2P网络测试消息", 5000));
  EXPECT_FALSE(log.Has("session cam-sym up"));
  ASSERT_NO_FATAL_FAILURE(Advance(3));
  ASSERT_TRUE(log.WaitFor("session cam-sym up over UDP", 10000));
  std::string up = LineWith(log, "session cam-sym up over UDP");
  EXPECT_NE(up.find("reached 1 at 10.252.0.2:" + std::to_string(relayUdp_)), std::string::npos)
      << up;
  EXPECT_TRUE(log.Has("P2P网络测试,超时启动连接流程3."));
  EXPECT_TRUE(log.Has("启动设备UDP中转连接流程."));
  EXPECT_TRUE(server_->WaitForLine("SETUP cam-sym", 3000));
  EXPECT_EQ(CountLines(*server_, "relay=1", 1), 1);
  EXPECT_TRUE(relay_->WaitForLine("UDP_TEST 1 FROM", 1000));
  EXPECT_EQ(CountLines(*dev, "TEST "), 0);
  EXPECT_TRUE(Nft("delete table inet udpblock\n"));
}

TEST_F(DevSession, BehindTheSymmetricNatTheTcpRelayTakesOverAfterThePunchDuration) {
  // The device's mode nibble 2 asks for the TCP relay when punching fails.
  StartServers({"--punch", "2", "--dev-mode", "cam-sym=2"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  // The client's side filters like a home router too: nothing new comes in
  // over UDP but from the server, so only flows the bus started get back.
  ASSERT_TRUE(Nft("table inet clientfw {\n chain in { type filter hook input priority 0;\n"
                  "  iifname \"wan0\" meta l4proto udp ct state new ip saddr != 10.252.0.2 drop\n"
                  " }\n}\n"));
  PeerProcess* dev = Device("d2", "cam-sym", {"--local", "192.168.32.2"});
  Clock::UseManual();
  Connect("cam-sym", 1);
  ASSERT_TRUE(dev->WaitForLine("SETUP", 5000));
  ASSERT_TRUE(log.WaitFor("发送P2P网络测试消息", 5000));
  // The device's punches come from a new port of the symmetric NAT: the
  // bus never sees them, and its own tests never reach the device.
  EXPECT_FALSE(log.Has("session cam-sym up"));
  ASSERT_NO_FATAL_FAILURE(Advance(3));
  ASSERT_TRUE(log.WaitFor("session cam-sym up over the TCP relay", 10000));
  EXPECT_TRUE(log.Has("P2P网络测试,超时启动连接流程3."));
  EXPECT_TRUE(server_->WaitForLine("TCP_TRANS cam-sym", 1000));
  EXPECT_TRUE(relay_->WaitForLine("RELAY_SETUP", 1000));
  EXPECT_EQ(CountLines(*dev, "TEST "), 0);
  EXPECT_EQ(CountLines(*dev, "PUNCH_ANSWER"), 0);
  EXPECT_TRUE(Nft("delete table inet clientfw\n"));
}

TEST_F(DevSession, RelayDirectWordGivesTheTcpRelayWithoutTests) {
  StartServers({"--relay-direct", "cam-relay", "--dev-mode", "cam-relay=3"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  PeerProcess* dev = Device("d1", "cam-relay");
  Clock::UseManual();
  Connect("cam-relay", 1);
  ASSERT_TRUE(log.WaitFor("session cam-relay up over the TCP relay 10.252.0.2:" +
                              std::to_string(relayTcp_), 10000));
  EXPECT_TRUE(relay_->WaitForLine("RELAY_SETUP", 1000));
  EXPECT_TRUE(server_->WaitForLine("TCP_TRANS cam-relay", 1000));
  EXPECT_FALSE(log.Has("发送P2P网络测试消息"));
  EXPECT_EQ(CountLines(*dev, "TEST "), 0);
  // Keep-alives on the relay connection every 5 seconds.
  ASSERT_NO_FATAL_FAILURE(Advance(6));
  EXPECT_TRUE(relay_->WaitForLine("RELAY_ACTIVE 1", 5000));
}

TEST_F(DevSession, RelayDirectWordWithoutTcpRelayAsksOnceForTheUdpRelayThenGivesUp) {
  // Nibble 0: the relay-direct word leads to a setup with the relay bit; the
  // same answer to that one ends the session instead of a loop of setups.
  StartServers({"--relay-direct", "cam-loop"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  Device("d1", "cam-loop");
  Connect("cam-loop", 1);
  NPC_INT result = 0;
  ASSERT_TRUE(FinalAnswer(1, &result, 10000));
  EXPECT_EQ(result, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
  // The server logs its second setup before it answers; the line may still
  // be on its way through the pipe when the answer has been handled.
  EXPECT_TRUE(server_->WaitForCount(Contains("SETUP cam-loop"), 2, 10000));
  EXPECT_EQ(CountLines(*server_, "SETUP cam-loop", 2), 2);
  EXPECT_EQ(CountLines(*server_, "relay=1", 1), 1);
  EXPECT_FALSE(log.Has("发送P2P网络测试消息"));
}

TEST_F(DevSession, RelayThatNeverAnswersEndsTheSessionWithinTheLimit) {
  StartServers({"--relay-direct", "cam-mute", "--dev-mode", "cam-mute=3"}, {"--answer", "silent"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  Device("d1", "cam-mute");
  Clock::UseManual();
  Connect("cam-mute", 1);
  ASSERT_TRUE(relay_->WaitForLine("RELAY_SETUP", 10000));
  ASSERT_NO_FATAL_FAILURE(Advance(NPC_D_NXTP_SESS_RELAY_SETUP_SEC - 2));
  EXPECT_FALSE(log.Has("session cam-mute deleted"));
  ASSERT_NO_FATAL_FAILURE(Advance(3));
  ASSERT_TRUE(log.WaitFor("session cam-mute deleted in state 8", 5000));
  NPC_INT result = 0;
  ASSERT_TRUE(FinalAnswer(1, &result, 5000));
  EXPECT_EQ(result, NPC_D_PVM_ERRORCODE_CONNECT_TIMEOUT);
  // The relay connection went with its session.
  EXPECT_TRUE(relay_->WaitForLine("RELAY_CLOSED", 5000));
}

TEST_F(DevSession, PunchingWinsThroughHeavyLoss) {
  StartServers({"--punch", "30"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  // Half of what the cone NAT's side sends to the client is lost.
  ASSERT_TRUE(Nft("table inet lossy {\n chain in { type filter hook input priority 0;\n"
                  "  ip saddr 10.252.0.11 meta l4proto udp numgen random mod 2 == 0 drop\n"
                  " }\n}\n"));
  Device("d1", "cam-lossy");
  Connect("cam-lossy", 1);
  EXPECT_TRUE(log.WaitFor("session cam-lossy up over UDP", 25000));
  EXPECT_TRUE(Nft("delete table inet lossy\n"));
}

TEST_F(DevSession, UdpKeepAliveTimeOutEndsTheSessionAfter120Seconds) {
  StartServers({"--punch", "30"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  PeerProcess* dev = Device("", "cam-gone", {"--local", "127.0.0.1"});
  Connect("cam-gone", 1);
  ASSERT_TRUE(log.WaitFor("session cam-gone up over UDP", 20000));
  // The agent speaks no reliable UDP: the module gives its link up, so the
  // session alone is left to its keep-alives.
  ASSERT_FALSE(Answers(1).empty());
  m_->SendNet(DisconnectRequest(1, Answers(1).front().dwBusConnId));
  Clock::UseManual();
  ASSERT_NO_FATAL_FAILURE(Advance(3));
  ASSERT_TRUE(dev->WaitForCount(Contains("TEST 200"), 1, 5000));
  dev->Stop();  // keep-alives go unanswered from now on
  ASSERT_NO_FATAL_FAILURE(Advance(NPC_D_NXTP_SESS_KEEPALIVE_TIMEOUT_SEC - 4));
  EXPECT_FALSE(log.Has("P2P连接保活测试超时1."));
  ASSERT_NO_FATAL_FAILURE(Advance(5));
  EXPECT_TRUE(log.WaitFor("P2P连接保活测试超时1.", 3000));
  EXPECT_TRUE(log.Has("session cam-gone deleted in state 9, code 1009"));
}

TEST_F(DevSession, RelaySessionWithoutActivityEndsAfter120Seconds) {
  StartServers({"--relay-direct", "cam-quiet", "--dev-mode", "cam-quiet=3"},
               {"--no-active-echo"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  Device("d1", "cam-quiet");
  Clock::UseManual();
  Connect("cam-quiet", 1);
  ASSERT_TRUE(log.WaitFor("session cam-quiet up over the TCP relay", 10000));
  // The relay's answer to the link is the session's last activity: the
  // clock moves once it has come, or a late answer would restart the 120 s.
  NPC_INT result = -1;
  ASSERT_TRUE(FinalAnswer(1, &result, 20000));
  EXPECT_EQ(result, 0);
  ASSERT_NO_FATAL_FAILURE(Advance(NPC_D_NXTP_SESS_KEEPALIVE_TIMEOUT_SEC - 2));
  EXPECT_FALSE(log.Has("P2P连接保活测试超时2."));
  // Every 5 s; the relay's lines for the last ones may still be on their way.
  EXPECT_TRUE(relay_->WaitForCount(Contains("RELAY_ACTIVE"), 20, 10000));
  ASSERT_NO_FATAL_FAILURE(Advance(3));
  EXPECT_TRUE(log.WaitFor("P2P连接保活测试超时2.", 3000));
  EXPECT_TRUE(relay_->WaitForLine("RELAY_CLOSED", 5000));
}

TEST_F(DevSession, RelayKeepAliveEchoesKeepTheSession) {
  StartServers({"--relay-direct", "cam-echo", "--dev-mode", "cam-echo=3"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  Device("d1", "cam-echo");
  Clock::UseManual();
  Connect("cam-echo", 1);
  ASSERT_TRUE(log.WaitFor("session cam-echo up over the TCP relay", 10000));
  // Each keep-alive's echo is activity; wait for it before the clock moves on.
  for (int i = 1; i <= 30; ++i) {
    ASSERT_NO_FATAL_FAILURE(Advance(5));
    ASSERT_TRUE(relay_->WaitForLine("RELAY_ACTIVE " + std::to_string(i), 5000));
  }
  EXPECT_FALSE(log.Has("P2P连接保活测试超时2."));
}

// A relay that floods keep-alive requests and never reads: the echoes stop
// at the relay port's send cap (one log line) instead of piling up.
TEST_F(DevSession, ARelayThatNeverReadsHoldsItsEchoesAtTheCap) {
  StartServers({"--relay-direct", "cam-deaf", "--dev-mode", "cam-deaf=3"},
               {"--flood-active", "5000:65496"});
  LogCapture log;
  StartBus();
  Device("d1", "cam-deaf");
  Clock::UseManual();
  const long before = ResidentKb();
  ASSERT_GT(before, 0);
  Connect("cam-deaf", 1);
  ASSERT_TRUE(log.WaitFor("session cam-deaf up over the TCP relay", 10000));
  // 5000 x 64 KB asked to be echoed: 312 MB.
  ASSERT_TRUE(relay_->WaitForLine("RELAY_FLOOD_DONE 5000", 300000));
  EXPECT_LT(ResidentKb() - before, 64 * 1024);
  EXPECT_TRUE(log.WaitFor("packets dropped until it drains", 20000));
}

TEST_F(DevSession, IdleSessionIsRemovedAfterTheIdleTimeOutNotEarlier) {
  StartServers({"--punch", "30"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  Device("", "cam-idle", {"--local", "127.0.0.1"});
  Connect("cam-idle", 1);
  ASSERT_TRUE(log.WaitFor("session cam-idle up over UDP", 20000));
  ASSERT_FALSE(Answers(1).empty());
  Clock::UseManual();
  m_->SendNet(DisconnectRequest(1, Answers(1)[0].dwBusConnId));
  ASSERT_TRUE(log.WaitFor("删除逻辑TCP连接数据1.", 3000));
  ASSERT_NO_FATAL_FAILURE(Advance(1));  // the pass that sets the idle mark
  ASSERT_NO_FATAL_FAILURE(Advance(598));
  EXPECT_FALSE(log.Has("设备P2P连接超时没有逻辑连接，删除P2P连接."));
  ASSERT_NO_FATAL_FAILURE(Advance(3));
  EXPECT_TRUE(log.WaitFor("设备P2P连接超时没有逻辑连接，删除P2P连接.", 3000));
  EXPECT_TRUE(log.Has("session cam-idle deleted in state 9"));
}

TEST_F(DevSession, WithTheUdpRelayFlagOnlyThePublicAddressIsTested) {
  StartServers({"--punch", "30"});
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  PeerProcess* dev = Device("", "cam-flag", {"--local", "127.0.0.1"});
  ASSERT_EQ(NPC_F_NXTP_SetUdpTransConn(bus_, 1), 1);
  std::unique_ptr<Capture> cap;
  if (HaveTool("tshark")) cap = std::make_unique<Capture>("udp");
  Connect("cam-flag", 1);
  ASSERT_TRUE(log.WaitFor("session cam-flag up over UDP", 20000));
  if (cap) {
    std::string tests = std::string("udp contains ") + kTestBytes + " && udp.srcport == " +
                        std::to_string(static_cast<_NPC_S_NXTP_MCSERVER_DATA*>(bus_)->usLocalUdpPort);
    EXPECT_GE(cap->Count(tests + " && ip.dst == 10.252.0.2 && udp.dstport == " +
                         std::to_string(relayUdp_)), 1);
    EXPECT_EQ(cap->Count(tests + " && !(ip.dst == 10.252.0.2 && udp.dstport == " +
                         std::to_string(relayUdp_) + ")"), 0);
  } else {
    NPC_NEED_TOOL(false, "tshark");
  }
  EXPECT_TRUE(server_->WaitForLine("relay=1", 3000));
  std::string relayAddr = "10.252.0.2:" + std::to_string(relayUdp_);
  for (const std::string& l : log.Lines()) {
    if (l.find("发送P2P网络测试消息") != std::string::npos) {
      EXPECT_NE(l.find(relayAddr), std::string::npos) << l;
    }
  }
  EXPECT_EQ(CountLines(*dev, "TEST "), 0);
}

}  // namespace
}  // namespace npc::test

int main(int argc, char** argv) {
  // Outside the NAT test network: run again inside a fresh one.
  if (npc::test::Net().empty())
    return npc::test::ReExecThrough(npc::test::SourceDir() + "/tests/net/natnet-run", argc, argv);
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
