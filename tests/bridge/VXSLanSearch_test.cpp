// The LAN search bridge against the device simulator on the test LAN of
// tests/net/lannet.sh (this binary in the client namespace, the simulated
// devices in <lan>-d): found devices become search items with their
// adapters, and each window's search is its own, so two searches can be
// opened and closed in either order without one stopping the other.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/VXSClient.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

using npc::test::PeerProcess;

namespace {

// An unset variable reads as empty, which main takes as being outside the test LAN.
std::string Lan() {
  const char* v = std::getenv("NPC_LANNET");
  return v ? v : "";
}

// The simulator belongs to the returned pointer, so the caller must hold it for as long as the
// devices should answer. A failed start is reported with EXPECT, since ASSERT cannot be used in a
// function that returns a value.
std::unique_ptr<PeerProcess> StartSim(std::vector<std::string> args) {
  args.insert(args.begin(), {"--netns", Lan() + "-d"});
  auto p = std::make_unique<PeerProcess>("lan_device.py", args);
  EXPECT_TRUE(p->started()) << "lan_device.py did not start";
  return p;
}

// Polls every 20 ms on the steady clock, which changes of the system time do not move. The
// condition is tried once more after the deadline, so something that came true during the last
// sleep still counts.
bool WaitUntil(const std::function<bool()>& pred, int ms = 8000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Polling through this also checks that every call returns 0, so it is only for a search that is
// running.
std::vector<VXSDeviceSearchItem> Table(VXSLanSearch& s) {
  std::vector<VXSDeviceSearchItem> v;
  EXPECT_EQ(s.getSearchDevTable(&v), 0);
  return v;
}

// The result points into v and is valid only while that vector lives unchanged; null means no item
// has the name.
const VXSDeviceSearchItem* ByName(const std::vector<VXSDeviceSearchItem>& v, const std::string& n) {
  for (const auto& i : v)
    if (i.sDevName == n) return &i;
  return nullptr;
}

// The two devices differ on purpose: Gate has two adapters and DHCP, while Yard has no password
// set and does not allow its address to be changed. That way both values of the flags are seen.
const char* kDevices[] = {
    "--device", "ver=3,name=Gate,id=ZVGATE01,vendor=1009,ch=8,dhcp=1,adapters=2,mac=00-1A-2B-00-00-01",
    "--device", "ver=1,name=Yard,id=ZVYARD02,vendor=2060,model=NVR4,ch=4,pwdset=0,setip=0",
};

std::vector<std::string> Devices() { return {std::begin(kDevices), std::end(kDevices)}; }

}  // namespace

TEST(VXSLanSearch, FoundDevicesBecomeItemsWithTheirAdapters) {
  auto sim = StartSim(Devices());
  VXSLanSearch s;
  ASSERT_EQ(s.startSearchDevice(), 0);
  // The devices answer separately, so the table may hold just one of them for a while.
  ASSERT_TRUE(WaitUntil([&] { return Table(s).size() >= 2; }));
  const auto items = Table(s);
  const VXSDeviceSearchItem* gate = ByName(items, "Gate");
  const VXSDeviceSearchItem* yard = ByName(items, "Yard");
  ASSERT_TRUE(gate && yard);
  EXPECT_EQ(gate->dwVendorId, 1009u);
  EXPECT_EQ(gate->sDevId, "ZVGATE01");
  EXPECT_EQ(gate->usChNum, 8);
  EXPECT_TRUE(gate->bIfEnableDhcp);
  EXPECT_TRUE(gate->bIfSetPwd);
  EXPECT_EQ(gate->sDevUserName, "admin");
  EXPECT_EQ(gate->iAdapterNum, 2);
  ASSERT_EQ(gate->tAdapterTable.size(), 2u);
  EXPECT_EQ(gate->tAdapterTable[0].sIpaddr, "10.251.0.2");
  EXPECT_EQ(gate->tAdapterTable[0].sAdapterMac, "00-1A-2B-00-00-01");
  EXPECT_EQ(gate->tAdapterTable[0].sNetmask, "255.255.255.0");
  EXPECT_EQ(yard->dwVendorId, 2060u);
  EXPECT_EQ(yard->sDevModel, "NVR4");
  EXPECT_FALSE(yard->bIfSetPwd);
  EXPECT_FALSE(yard->bIfAllowSetIpaddr);
  EXPECT_EQ(s.stopSearchDevice(), 0);
  EXPECT_FALSE(s.running());
  std::vector<VXSDeviceSearchItem> after;
  // A stopped search answers 9998 instead of an old or empty table, which is why Table, expecting
  // 0, is not used here.
  EXPECT_EQ(s.getSearchDevTable(&after), 9998);
}

TEST(VXSLanSearch, EmptyNetworkGivesAnEmptyTable) {
  VXSLanSearch s;
  ASSERT_EQ(s.startSearchDevice(), 0);
  // Leaves time for an unexpected answer to arrive before the table is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The vector starts with one item, so an empty result proves that the call clears what the
  // caller passed in.
  std::vector<VXSDeviceSearchItem> v{VXSDeviceSearchItem{}};
  EXPECT_EQ(s.getSearchDevTable(&v), 0);
  EXPECT_TRUE(v.empty());
}

TEST(VXSLanSearch, TwoSearchesCloseInEitherOrder) {
  auto sim = StartSim(Devices());
  for (bool firstClosesFirst : {true, false}) {
    auto a = std::make_unique<VXSLanSearch>();
    auto b = std::make_unique<VXSLanSearch>();
    ASSERT_EQ(a->startSearchDevice(), 0);
    ASSERT_EQ(b->startSearchDevice(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Table(*a).size() >= 2 && Table(*b).size() >= 2; }));
    // These are references to the owning pointers, so resetting one really destroys that search.
    std::unique_ptr<VXSLanSearch>& closed = firstClosesFirst ? a : b;
    std::unique_ptr<VXSLanSearch>& open = firstClosesFirst ? b : a;
    closed.reset();  // the window goes, and its search with it
    // The other window's search still runs and still answers.
    ASSERT_TRUE(open->running());
    // The count is taken after the other search is gone. One more line than this must therefore be
    // printed later, which needs a search that is still asking.
    const auto first = sim->LinesPrinted().size();
    ASSERT_TRUE(sim->WaitForCount([](const std::string&) { return true; }, first + 1))
        << "the remaining search stopped asking";
    EXPECT_EQ(Table(*open).size(), 2u);
    EXPECT_EQ(open->stopSearchDevice(), 0);
    EXPECT_EQ(open->stopSearchDevice(), 0);  // twice is harmless
  }
}

TEST(VXSLanSearch, RenameOfAFoundDeviceReachesIt) {
  auto sim = StartSim(Devices());
  VXSLanSearch s;
  ASSERT_EQ(s.startSearchDevice(), 0);
  std::vector<VXSDeviceSearchItem> v;
  ASSERT_TRUE(WaitUntil([&] {
    // The table is kept outside the lambda because the pointer given to the rename below points
    // into it.
    v = Table(s);
    return ByName(v, "Gate") != nullptr;
  }));
  VXSClient client;
  EXPECT_EQ(client.modifyDevName(ByName(v, "Gate"), "Porch"), 0);
  // Matching at position 0 requires the line to start with the request type. The id and MAC show
  // that the request names Gate, not Yard.
  EXPECT_TRUE(sim->WaitForLine([](const std::string& l) {
    return l.find("TRANS type=15") == 0 && l.find("devid=ZVGATE01") != std::string::npos &&
           l.find("mac=00-1A-2B-00-00-01 name=Porch") != std::string::npos;
  }));
  EXPECT_EQ(s.stopSearchDevice(), 0);
}

// The second run finds the variable set and goes on to the tests. This comes before
// InitGoogleTest, which removes its own flags from argv, so a filter given by the user still
// reaches the inner run.
int main(int argc, char** argv) {
  // Outside the test LAN: run again inside a fresh one.
  if (Lan().empty())
    return npc::test::ReExecThrough(npc::test::SourceDir() + "/tests/net/lannet-run", argc, argv);
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
