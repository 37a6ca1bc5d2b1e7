// Logic links over device sessions in the NAT test network
// (tests/net/natnet-run): the bus in the client namespace, the cloud and
// relay simulators in the servers' namespace, the device agent behind the
// cone NAT. Over the TCP relay the relay simulator plays the device's end
// of the links (tests/peers/relay_server.py), echoing or bridging them to
// a socat echo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

constexpr NPC_DWORD kVendor = 3102;
const char* kServerIp = "10.252.0.2";
constexpr int kEchoPort = 7707;

std::string Net() {
  const char* v = std::getenv("NPC_NATNET");
  return v ? v : "";
}

int CountLines(PeerProcess& p, const std::string& text) {
  int n = 0;
  for (const std::string& l : p.Lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed)) % 253);
  return s;
}

std::string PushPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

class DevLink : public ::testing::Test {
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
    if (!echoPidFile_.empty()) Sh("kill $(cat " + echoPidFile_ + ") 2>/dev/null");
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::ResetScript();
  }

  // The cloud simulator sends every link of devId to the TCP relay at once.
  void StartRelayed(const std::string& devId, std::vector<std::string> relayArgs) {
    std::vector<std::string> r = {"--netns", Net() + "-s", "--host", kServerIp};
    r.insert(r.end(), relayArgs.begin(), relayArgs.end());
    relay_ = std::make_unique<PeerProcess>("relay_server.py", r);
    ASSERT_TRUE(relay_->started());
    std::vector<std::string> s = {
        "--netns", Net() + "-s", "--host", kServerIp, "--auth", std::string(kServerIp) + ":8300",
        "--relay", std::string(kServerIp) + ":" + std::to_string(relay_->port(0)), "--udp-relay",
        std::string(kServerIp) + ":" + std::to_string(relay_->port(1)), "--relay-direct", devId,
        "--dev-mode", devId + "=3"};
    server_ = std::make_unique<PeerProcess>("p2p_server/main.py", s);
    ASSERT_TRUE(server_->started());
    StartBus();
    Device("d1", devId);
  }
  void StartBus() {
    NPC_USHORT port = NPC_USHORT(server_->port(0));
    bus_ = NPC_F_NXTP_CreateProtocolBusServer(0, kServerIp, port, kServerIp, port, "old-flag", 3, 4,
                                              "user-1", 7, "client-1", 0, 0, nullptr, nullptr,
                                              nullptr, nullptr);
    ASSERT_NE(bus_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return NPC_F_NXTP_QueryServerConnState(bus_) == 2; }, 20000));
    m_ = ModuleOf(kVendor);
    ASSERT_NE(m_, nullptr);
  }
  PeerProcess* Device(const std::string& ns, const std::string& id,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {
        "--server", std::string(kServerIp) + ":" + std::to_string(server_->port(0)), "--id", id};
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
  // A socat echo (one connection) in the servers' namespace.
  bool StartEcho() {
    std::string dir = MakeScratchDir("devlink-echo-" + std::to_string(getpid()));
    echoPidFile_ = dir + "/socat.pid";
    Sh("ip netns exec " + Net() + "-s socat TCP-LISTEN:" + std::to_string(kEchoPort) + ",bind=" +
       kServerIp + ",reuseaddr PIPE >/dev/null 2>&1 & echo $! > " + echoPidFile_);
    return WaitUntil([&] {
      return Sh("ip netns exec " + Net() + "-s ss -ltn | grep -q ':" + std::to_string(kEchoPort) +
                " '") == 0;
    }, 5000);
  }
  // Asks for a link to the device; the final answer's result, the bus id.
  bool Open(const std::string& dev, NPC_DWORD modId, NPC_INT* result, NPC_DWORD* busId,
            NPC_DWORD* detail = nullptr) {
    m_->SendNet(ConnectRequest("192.168.1.10", 34567, modId, dev));
    bool ok = WaitUntil([&] {
      for (const auto& a : ConnectAnswers(*m_, modId))
        if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return true;
      return false;
    }, 20000);
    for (const auto& a : ConnectAnswers(*m_, modId))
      if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_FINISHED) {
        *result = a.iResult;
        *busId = a.dwBusConnId;
        if (detail) *detail = a.dwDetail;
      }
    return ok;
  }
  int Redirects(NPC_DWORD busId) {
    int n = 0;
    for (const auto& b : m_->NetMessages()) {
      _NPC_S_PVM_NET_MSG_CONN_IDS ids;
      if (_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(b.data(), b.size(), &ids) &&
          ids.dwMsgType == NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA && ids.dwBusConnId == busId)
        ++n;
    }
    return n;
  }
  void ClearCache(NPC_DWORD modId, NPC_DWORD busId) {
    _NPC_S_PVM_NET_MSG_CONN_IDS m;
    m.dwMsgType = NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE;
    m.dwModuleConnId = modId;
    m.dwBusConnId = busId;
    m_->SendNet(m.Encode());
  }

  std::unique_ptr<PeerProcess> server_, relay_;
  std::vector<std::unique_ptr<PeerProcess>> devices_;
  NPC_HANDLE bus_ = nullptr;
  ScriptedModule* m_ = nullptr;
  std::string echoPidFile_;
};

TEST_F(DevLink, RelayLinkCarriesBytesBothWaysAndAcknowledgesThem) {
  StartRelayed("cam-r1", {});
  NPC_INT result = -1;
  NPC_DWORD busId = 0, detail = 0;
  ASSERT_TRUE(Open("cam-r1", 1, &result, &busId, &detail));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(detail, NPC_D_PVM_NET_CONNECT_DETAIL_SESSION);
  // The request names the module's address and port; media mode 0 gives bit 0.
  ASSERT_TRUE(relay_->WaitForLine("LINK_CONNECT " + std::to_string(busId) +
                                      " 192.168.1.10:34567 0 FLAGS 0x01", 2000));
  std::string sent = Pattern(70000, 3);  // more than one part of the bus's sends
  m_->SendNet(SendDataRequest(1, busId, sent));
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, busId).size() >= sent.size(); }, 10000));
  EXPECT_EQ(ReceivedOn(*m_, busId), sent);
  // The bytes that came back are acknowledged but for less than 5120 of them.
  auto acked = [&] {
    long sum = 0;
    std::string key = "LINK_ACK " + std::to_string(busId) + " ";
    for (const std::string& l : relay_->Lines())
      if (l.rfind(key, 0) == 0) sum += std::atol(l.c_str() + key.size());
    return sum;
  };
  EXPECT_TRUE(WaitUntil([&] { return acked() > long(sent.size()) - 5120; }, 3000));
  EXPECT_LE(acked(), long(sent.size()));
}

TEST_F(DevLink, AcknowledgementComesOnceMoreThan5119BytesCameIn) {
  // 3000 + 3000 give one acknowledgement of 6000; the next 3000 start over.
  StartRelayed("cam-ack", {"--push", "3000,3000,3000"});
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-ack", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, busId).size() >= 9000; }, 5000));
  EXPECT_EQ(ReceivedOn(*m_, busId), PushPattern(3000) + PushPattern(3000) + PushPattern(3000));
  ASSERT_TRUE(relay_->WaitForLine("LINK_ACK " + std::to_string(busId) + " 6000", 3000));
  usleep(300 * 1000);
  EXPECT_EQ(CountLines(*relay_, "LINK_ACK"), 1);
}

TEST_F(DevLink, BareHeadPacketDeliversNothingButCountsItsLength) {
  StartRelayed("cam-head", {"--push", "h3000,3000"});
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-head", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(relay_->WaitForLine("LINK_ACK " + std::to_string(busId) + " 6000", 5000));
  EXPECT_EQ(ReceivedOn(*m_, busId), PushPattern(3000));
}

TEST_F(DevLink, ClearCacheGivesRedirectOnceTheDeviceAnswers) {
  StartRelayed("cam-cc", {});
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-cc", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  ClearCache(1, busId);
  ClearCache(1, busId);  // while one is pending: nothing more
  ASSERT_TRUE(WaitUntil([&] { return Redirects(busId) == 1; }, 5000));
  ASSERT_TRUE(relay_->WaitForLine("STEP 2", 2000));
  EXPECT_EQ(CountLines(*relay_, "STEP 0"), 1);
  // Once answered, a new request goes out again.
  ClearCache(1, busId);
  ASSERT_TRUE(WaitUntil([&] { return Redirects(busId) == 2; }, 5000));
  EXPECT_EQ(CountLines(*relay_, "STEP 0"), 2);
}

TEST_F(DevLink, ModuleCloseReachesTheDeviceAndEndsWithDisconnect) {
  StartRelayed("cam-close", {});
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-close", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  m_->SendNet(DisconnectRequest(1, busId));
  ASSERT_TRUE(relay_->WaitForLine("LINK_DISCONNECT", 3000));
  EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, busId); }, 3000));
  // Bytes for the closed link go nowhere.
  m_->SendNet(SendDataRequest(1, busId, "late"));
  usleep(300 * 1000);
  EXPECT_EQ(CountLines(*relay_, "LINK_DATA"), 0);
}

TEST_F(DevLink, DeviceRefusalGives1003) {
  StartRelayed("cam-no", {"--link-result", "7"});
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-no", 1, &result, &busId));
  EXPECT_EQ(result, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
}

TEST_F(DevLink, KeepAliveRequestIsAnsweredOnce) {
  StartRelayed("cam-ka", {"--active-request"});
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-ka", 1, &result, &busId));
  ASSERT_TRUE(relay_->WaitForLine("RELAY_ACTIVE_ANSWER", 3000));
  usleep(300 * 1000);
  EXPECT_EQ(CountLines(*relay_, "RELAY_ACTIVE_ANSWER"), 1);
}

TEST_F(DevLink, RelayLinkBridgedToSocatEcho) {
  NPC_NEED_TOOL(Sh("command -v socat >/dev/null") == 0, "socat");
  ASSERT_TRUE(StartEcho());
  StartRelayed("cam-echo", {"--bridge", std::string(kServerIp) + ":" + std::to_string(kEchoPort)});
  NPC_INT result = -1;
  NPC_DWORD busId = 0;
  ASSERT_TRUE(Open("cam-echo", 1, &result, &busId));
  ASSERT_EQ(result, 0);
  std::string sent;
  for (int i = 0; i < 5; ++i) {
    std::string part = Pattern(20000 + size_t(i) * 777, i);
    m_->SendNet(SendDataRequest(1, busId, part));
    sent += part;
  }
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, busId).size() >= sent.size(); }, 10000));
  EXPECT_EQ(ReceivedOn(*m_, busId), sent);
  // The echo ends: the device closes the link, the module hears of it.
  Sh("kill $(cat " + echoPidFile_ + ") 2>/dev/null");
  ASSERT_TRUE(relay_->WaitForLine("LINK_BRIDGE_CLOSED", 5000));
  EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, busId); }, 3000));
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
