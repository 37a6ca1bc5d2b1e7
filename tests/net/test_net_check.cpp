// Server selection and network check against the UDP cloud simulator, in a
// private namespace: names from the namespace's hosts file, further servers
// from the answers, the group and load choice, no answer, and the NAT type
// behind nftables translators in namespaces of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "npc/net/NPC_NET_STP_McServer.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/net/RudpTestEnd.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using npc::test::PeerProcess;

namespace {

class NetCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!npc::test::PrepareNetnsTest()) GTEST_SKIP() << "needs the private namespace of netns-run";
  }
  void TearDown() override { npc::Clock::UseReal(); }
  // The namespace's hosts file, written once for the whole run.
  static bool Hosts() {
    static const bool ok = npc::test::UseHostsFile("127.0.0.2 cloud.test\n127.0.0.3 cloud.test\n");
    return ok;
  }
  static int CountLines(PeerProcess& p, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : p.Lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST_F(NetCheckTest, NameWithTwoAddressesFurtherServersAndLoadChoice) {
  ASSERT_TRUE(Hosts());
  // .2 and .3 answer at once; .2 lists .4 and .5. .4 shares their group and
  // is the least loaded though slower; .5 is in another group.
  PeerProcess sim("cloud_udp.py",
                  {"--server", "127.0.0.2,group=1,load=5,list=127.0.0.4+127.0.0.5", "--server",
                   "127.0.0.3,group=1,load=7", "--server", "127.0.0.4,group=1,load=3,delay=40",
                   "--server", "127.0.0.5,group=2,load=1,delay=60"});
  ASSERT_TRUE(sim.started());
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  uint64_t start = npc::Clock::NowMs();
  ASSERT_TRUE(NPC_F_NET_STP_MC_SynCheckServer("cloud.test", NPC_USHORT(sim.port()), NPC_FALSE, &r));
  uint64_t took = npc::Clock::NowMs() - start;
  EXPECT_EQ(r.iResult, 0);
  EXPECT_STREQ(r.szSrvIpaddr, "127.0.0.4");
  EXPECT_EQ(r.usSrvPort, sim.port());
  EXPECT_EQ(r.iNatType, 0);
  // Without the NAT check the result is there right after the selection.
  EXPECT_LT(took, 4000u);
  for (const char* a : {"127.0.0.2", "127.0.0.3"})
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(CountLines(sim, std::string("PROBE ") + a + " " + std::to_string(i) + " 1 FROM"), 1)
          << a << " probe " << i;
  for (const char* a : {"127.0.0.4", "127.0.0.5"})
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(CountLines(sim, std::string("PROBE ") + a + " " + std::to_string(i) + " 0 FROM"), 1)
          << a << " probe " << i;
}

TEST_F(NetCheckTest, AnswerOfWrongLengthAddsNoServer) {
  PeerProcess sim("cloud_udp.py", {"--server", "127.0.0.2,group=1,load=5,list=127.0.0.4,badlen",
                                   "--server", "127.0.0.4,group=1,load=1"});
  ASSERT_TRUE(sim.started());
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  ASSERT_TRUE(NPC_F_NET_STP_MC_SynCheckServer("127.0.0.2", NPC_USHORT(sim.port()), NPC_FALSE, &r));
  EXPECT_STREQ(r.szSrvIpaddr, "127.0.0.2");
  EXPECT_EQ(CountLines(sim, "PROBE 127.0.0.4"), 0);
}

struct SilentCase {
  const char* name;
  std::vector<std::string> simArgs;  // empty: no simulator at all
};

class NetCheckSilent : public NetCheckTest, public ::testing::WithParamInterface<SilentCase> {};

// No usable answer: result 2 a little after 7 s, state 5. Answers from a
// port other than the probed one do not count.
TEST_P(NetCheckSilent, GivesResult2After7s) {
  std::unique_ptr<PeerProcess> sim;
  NPC_USHORT port = 39999;
  if (!GetParam().simArgs.empty()) {
    sim = std::make_unique<PeerProcess>("cloud_udp.py", GetParam().simArgs);
    ASSERT_TRUE(sim->started());
    port = NPC_USHORT(sim->port());
  }
  npc::Clock::UseScaled(5.0);
  uint64_t start = npc::Clock::NowMs();
  NPC_HANDLE h = NPC_F_NET_STP_MC_StartCheckServer("127.0.0.2", port, NPC_TRUE, NPC_FALSE);
  ASSERT_NE(h, nullptr);
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  while (!NPC_F_NET_STP_MC_QueryCheckState(h, &r) && npc::Clock::NowMs() - start < 15000)
    npc::Clock::SleepMs(20);
  uint64_t took = npc::Clock::NowMs() - start;
  EXPECT_EQ(r.iResult, 2);
  EXPECT_GT(took, 7000u);
  EXPECT_LT(took, 9000u);
  EXPECT_EQ(NPC_F_NET_STP_MC_QueryState(h), NPC_D_NET_STP_STATE_DONE);
  NPC_F_NET_STP_MC_StopCheckServer(h);
  if (sim) {
    EXPECT_GE(CountLines(*sim, "PROBE 127.0.0.2"), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetCheckSilent,
    ::testing::Values(SilentCase{"nobody", {}},
                      SilentCase{"wrongport", {"--server", "127.0.0.2,group=1,load=1,fromalt"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetCheckTest, UnresolvableNameGivesResult1) {
  ASSERT_TRUE(Hosts());
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  EXPECT_FALSE(NPC_F_NET_STP_MC_SynCheckServer("missing.test", 8300, NPC_FALSE, &r));
  EXPECT_EQ(r.iResult, 1);
}

// NAT type through a router namespace; the device namespace runs the check
// against the simulator's two addresses in the cloud namespace.
struct NatCase {
  const char* mode;
  int type, subType;
  const char* mapped;
};

class NatTypeTest : public NetCheckTest, public ::testing::WithParamInterface<NatCase> {};

TEST_P(NatTypeTest, ReportsTheTranslatorConfigured) {
  const NatCase& c = GetParam();
  const std::string tag = "nc" + std::to_string(getpid() % 10000) + c.mode[0];
  const std::string script = npc::test::SourceDir() + "/tests/net/rudp_netns.sh";
  ASSERT_EQ(npc::test::Sh(script + " nat-up " + tag + " " + c.mode), 0);
  struct Down {
    std::string cmd;
    ~Down() { npc::test::Sh(cmd); }
  } down{script + " down " + tag};
  std::unique_ptr<PeerProcess> sim;
  {
    npc::test::NetnsScope cloud(tag + "-cloud");
    ASSERT_TRUE(cloud.ok());
    sim = std::make_unique<PeerProcess>(
        "cloud_udp.py", std::vector<std::string>{"--server", "10.77.0.1,group=1,load=1",
                                                 "--nat-second", "10.77.0.2"});
  }
  ASSERT_TRUE(sim->started());
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  {
    npc::test::NetnsScope dev(tag + "-dev");
    ASSERT_TRUE(dev.ok());
    ASSERT_TRUE(
        NPC_F_NET_STP_MC_SynCheckServer("10.77.0.1", NPC_USHORT(sim->port()), NPC_TRUE, &r));
  }
  EXPECT_EQ(r.iResult, 0);
  EXPECT_STREQ(r.szSrvIpaddr, "10.77.0.1");
  EXPECT_EQ(r.iNatType, c.type);
  EXPECT_EQ(r.iNatSubType, c.subType);
  EXPECT_STREQ(r.szMappedIpaddr, c.mapped);
  EXPECT_NE(r.usMappedPort, 0);
  EXPECT_GE(CountLines(*sim, "NATC 0x110001 10.77.0.1"), 1);
}

INSTANTIATE_TEST_SUITE_P(Translators, NatTypeTest,
                         ::testing::Values(NatCase{"none", 1, 0, "10.78.0.2"},
                                           NatCase{"masquerade", 4, 0, "10.77.0.254"},
                                           NatCase{"random", 5, 2, "10.77.0.254"}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST(NetCheckStart, RefusesEmptyName) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  EXPECT_EQ(NPC_F_NET_STP_MC_StartCheckServer("", 8300, 0, 0), nullptr);
  EXPECT_EQ(NPC_F_NET_STP_MC_StartCheckServer("x", 0, 0, 0), nullptr);
  EXPECT_FALSE(NPC_F_NET_STP_MC_QueryCheckState(nullptr, nullptr));
  NPC_F_NET_STP_MC_StopCheckServer(nullptr);
}

}  // namespace
