// LAN broadcast (VDC) links of the bus in a test LAN of namespaces
// (tests/net/lannet-run): the bus in the client namespace, the simulated
// device (tests/peers/lan_device.py --vdc) in the device namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_NXTP_McServer.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/net/NPC_MPI_MON_SearchDev.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/bus/support/BusTestKit.h"
#include "tests/bus/support/ScriptedModule.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PacketCapture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"
#include "tests/support/NeedTool.h"

namespace npc::test {
namespace {

constexpr NPC_DWORD kVendor = 3001;
constexpr const char* kDevId = "ZVVDC0000001";
constexpr const char* kDeviceIp = "10.251.0.2";
constexpr NPC_WORD kDeviceTcpPort = 47020;

std::string Lan() {
  const char* v = std::getenv("NPC_LANNET");
  return v ? v : "";
}

std::unique_ptr<PeerProcess> StartDevice(std::vector<std::string> args) {
  args.insert(args.begin(), {"--netns", Lan() + "-d"});
  auto p = std::make_unique<PeerProcess>("lan_device.py", args);
  EXPECT_TRUE(p->started()) << "lan_device.py did not start";
  return p;
}

// tshark on the client's interface, counting VDC_CONNECT datagrams. Its
// end mark passes the filter (type byte 2) and goes to the attacker's
// address, where nothing listens in these tests.
class Capture : public PacketCapture {
 public:
  Capture()
      : PacketCapture("eth0", "udp dst port 28450 and udp[14] = 2", "10.251.0.3", 28450,
                      std::string("npcmk\0\x02", 7)) {}
};

class BusVdc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Lan().empty());
    ScriptedModule::ResetScript();
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::Register(kVendor, "TEST");
  }
  void StartBus() {
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                  nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
    m_ = ModuleOf(kVendor);
    ASSERT_NE(m_, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return m_->TimerCalls() > 0; }, 2000));
  }
  void TearDown() override {
    Clock::UseReal();
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
    NPC_F_PVM_TEST_ResetVendorModules();
    ScriptedModule::ResetScript();
  }
  _NPC_S_NXTP_MCSERVER_DATA* Bus() {
    return static_cast<_NPC_S_NXTP_MCSERVER_DATA*>(
        static_cast<_NPC_S_NXTP_SYN_MODULE_DATA*>(syn_)->hBus);
  }
  std::vector<_NPC_S_PVM_NET_MSG_TCP_CONNECT> Connect(NPC_DWORD modId, size_t n,
                                                      int timeoutMs = 6000) {
    m_->SendNet(ConnectRequest("255.255.255.255", 28450, modId, kDevId));
    WaitUntil([&] { return ConnectAnswers(*m_, modId).size() >= n; }, timeoutMs);
    return ConnectAnswers(*m_, modId);
  }

  NPC_HANDLE syn_ = nullptr;
  ScriptedModule* m_ = nullptr;
};

TEST_F(BusVdc, LinkCarriesBytesBothWaysAndTheDeviceCloses) {
  auto dev = StartDevice({"--mute-search", "--vdc", "--vdc-close-after", "2", "--device",
                          std::string("ver=2,id=") + kDevId});
  NPC_NEED_TOOL(HaveTool("tshark"), "tshark");
  Capture cap;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  auto a = Connect(1, 2);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].iResult, 0);
  EXPECT_EQ(a[0].dwState, 1u);
  EXPECT_EQ(a[1].iResult, 0);
  EXPECT_EQ(a[1].dwState, 2u);
  EXPECT_EQ(a[1].dwDetail, 3u);
  NPC_DWORD id = a[1].dwBusConnId;
  EXPECT_TRUE(dev->WaitForLine(std::string("VDCCONNECT ") + kDevId, 1000));
  EXPECT_TRUE(dev->WaitForLine("len=180", 3000));
  m_->SendNet(SendDataRequest(1, id, "abc"));
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, id) == "abc"; }, 3000));
  EXPECT_TRUE(dev->WaitForLine("n=3 ok=1", 1000));
  m_->SendNet(SendDataRequest(1, id, "defg"));
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, id) == "abcdefg"; }, 3000));
  EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, id); }, 3000));
  EXPECT_GE(cap.Count(), 1);  // the broadcast went out, and the filter sees it
}

// Data longer than one datagram goes in VDC_SEND_DATA parts that are each
// one whole datagram the device can read: every part has its head and its
// length, and the echoed parts join up to the data sent.
TEST_F(BusVdc, LongDataGoesInPartsOfOneDatagramEach) {
  auto dev = StartDevice({"--mute-search", "--vdc", "--device", std::string("id=") + kDevId});
  ASSERT_NO_FATAL_FAILURE(StartBus());
  auto a = Connect(5, 2);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(a[1].iResult, 0);
  NPC_DWORD id = a[1].dwBusConnId;
  std::string data(5000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('A' + i % 23);
  m_->SendNet(SendDataRequest(5, id, data));
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, id) == data; }, 5000));
  const int part = NPC_D_NXTP_VDC_MAX_DATA;
  EXPECT_LE(part + NPC_D_NXTP_VDC_DATA_HEAD_LEN, 65507);
  for (int off = 0; off < 5000; off += part)
    EXPECT_TRUE(dev->WaitForLine("n=" + std::to_string(std::min(part, 5000 - off)) + " ok=1", 1000))
        << "part at " << off;
  EXPECT_FALSE(GotDisconnect(*m_, id));
}

TEST_F(BusVdc, ARefusingDeviceIsAnswered1003) {
  auto dev = StartDevice({"--mute-search", "--vdc", "--vdc-result", "5", "--device",
                          std::string("id=") + kDevId});
  ASSERT_NO_FATAL_FAILURE(StartBus());
  LogCapture log;
  auto a = Connect(2, 2);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].iResult, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
  EXPECT_EQ(a[1].dwState, 2u);
  EXPECT_TRUE(log.WaitFor("VDC直连设备失败.", 2000));  // logged after the answer
}

TEST_F(BusVdc, StrayMessagesAreIgnoredAndTheModuleCloses) {
  auto dev = StartDevice({"--mute-search", "--vdc", "--vdc-extra", "--device",
                          std::string("id=") + kDevId});
  ASSERT_NO_FATAL_FAILURE(StartBus());
  auto a = Connect(3, 2);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(a[1].iResult, 0);
  NPC_DWORD id = a[1].dwBusConnId;
  m_->SendNet(SendDataRequest(3, id, "x"));
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, id).size() >= 1; }, 3000));
  // The device sent its stray messages before the echoes: once a second
  // echo is in, they have all been handled.
  m_->SendNet(SendDataRequest(3, id, "y"));
  ASSERT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, id).size() >= 2; }, 10000));
  EXPECT_EQ(ReceivedOn(*m_, id), "xy");  // no empty, foreign or second-link data
  EXPECT_EQ(ConnectAnswers(*m_, 3).size(), 2u);
  m_->SendNet(DisconnectRequest(3, id));
  EXPECT_TRUE(dev->WaitForLine(std::string("VDCDISCONNECT ") + kDevId + " link=20481", 3000))
      << Joined(dev->LinesPrinted());
  EXPECT_TRUE(WaitUntil([&] { return GotDisconnect(*m_, id); }, 2000));
}

TEST_F(BusVdc, NoAnswerFailsTheLinkAfter30Seconds) {
  ASSERT_NO_FATAL_FAILURE(StartBus());
  LogCapture log;
  Clock::UseManual();
  auto a = Connect(4, 1, 2000);
  ASSERT_EQ(a.size(), 1u);
  // Each step moves the clock while the worker is blocked, and ends once the
  // worker has made its pass and is blocked again.
  ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
  Clock::Advance(2000);  // the LAN table step ends: the broadcast goes out
  ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
  Clock::Advance(29000);
  ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
  EXPECT_EQ(ConnectAnswers(*m_, 4).size(), 1u);
  Clock::Advance(1000);
  ASSERT_TRUE(Clock::AwaitBlocked("bus-worker"));
  ASSERT_TRUE(WaitUntil([&] { return ConnectAnswers(*m_, 4).size() == 2; }, 10000));
  EXPECT_EQ(ConnectAnswers(*m_, 4)[1].iResult, NPC_D_PVM_ERRORCODE_OTHER_FAIL);
  EXPECT_TRUE(log.Has("NPC_D_NXTP_LOGIC_CONN_STATE_WAIT_LOGIC_CONN_RESULT timeout."));
}

TEST_F(BusVdc, ADeviceReachableOnTheLanIsConnectedByTcpWithoutBroadcast) {
  NPC_NEED_TOOL(HaveTool("socat"), "socat");
  std::string ns = Lan() + "-d";
  ASSERT_EQ(Sh("ip netns exec " + ns + " socat TCP-LISTEN:" + std::to_string(kDeviceTcpPort) +
               ",reuseaddr,fork EXEC:cat > /dev/null 2>&1 & echo $! > /tmp/vdc-socat-" +
               std::to_string(getpid())),
            0);
  auto dev = StartDevice({"--vdc", "--device",
                          std::string("ver=2,reach=2,tcpport=") + std::to_string(kDeviceTcpPort) +
                              ",id=" + kDevId});
  NPC_NEED_TOOL(HaveTool("tshark"), "tshark");
  Capture cap;
  ASSERT_NO_FATAL_FAILURE(StartBus());
  // Wait until the bus's own LAN search holds the device as reachable.
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<_NPC_S_MPI_MON_SEARCH_DEV_DATA> t;
    NPC_F_MPI_MON_SEARCH_GetDevTable(Bus()->pSearch.get(), &t);
    for (const auto& d : t)
      if (std::string(d.sDevId) == kDevId && d.iAdapterNum > 0 && d.adapters[0].iConnState == 2)
        return true;
    return false;
  }, 8000));
  auto a = Connect(5, 2, 3000);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].iResult, 0);
  EXPECT_EQ(a[1].dwDetail, 3u);
  NPC_DWORD id = a[1].dwBusConnId;
  m_->SendNet(SendDataRequest(5, id, "over tcp"));
  EXPECT_TRUE(WaitUntil([&] { return ReceivedOn(*m_, id) == "over tcp"; }, 3000));
  EXPECT_EQ(cap.Count(), 0);
  EXPECT_EQ(dev->CountPrinted(Contains("VDCCONNECT")), 0u);
  Sh("kill $(cat /tmp/vdc-socat-" + std::to_string(getpid()) + ") 2>/dev/null");
}

}  // namespace
}  // namespace npc::test

int main(int argc, char** argv) {
  // Outside the test LAN: run again inside a fresh one.
  if (npc::test::Lan().empty())
    return npc::test::ReExecThrough(npc::test::SourceDir() + "/tests/net/lannet-run", argc, argv);
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
