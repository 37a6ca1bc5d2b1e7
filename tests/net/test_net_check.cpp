// Server selection and network check against the UDP cloud simulator, in a
// private namespace: names from the namespace's hosts file, further servers
// from the answers, the group and load choice, no answer, and the NAT type
// behind nftables translators in namespaces of their own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "npc/net/NPC_NET_STP_McServer.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/net/RudpTestEnd.h"
#include "tests/support/LoopbackTools.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using npc::test::PeerProcess;

namespace {

// One datagram from a socket of its own to addr:port.
bool SendDatagram(const char* addr, NPC_USHORT port, const std::string& data) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, addr, &to.sin_addr);
  const bool sent = sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == ssize_t(data.size());
  close(fd);
  return sent;
}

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
  static int CountLines(PeerProcess& p, const std::string& prefix, int atLeast = 0) {
    return int(p.CountPrinted(npc::test::StartsWith(prefix), size_t(atLeast)));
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
  ASSERT_TRUE(NPC_F_NET_STP_MC_SynCheckServer("cloud.test", NPC_USHORT(sim.port()), NPC_FALSE, &r));
  EXPECT_EQ(r.iResult, 0);
  EXPECT_STREQ(r.szSrvIpaddr, "127.0.0.4");
  EXPECT_EQ(r.usSrvPort, sim.port());
  EXPECT_EQ(r.iNatType, 0);
  // Without the NAT check the result is there right after the selection: no
  // NAT-check request went to the chosen server. A datagram of the test's own
  // to that server's socket, sent after the result, is read behind any such
  // request, so once the simulator has logged it, a request would have been
  // logged before it.
  ASSERT_TRUE(SendDatagram("127.0.0.4", NPC_USHORT(sim.port()), "MARK"));
  ASSERT_TRUE(sim.WaitForLine("DROP 4 bytes FROM"));
  EXPECT_EQ(CountLines(sim, "NATC"), 0);
  // The simulator's lines come through a pipe and may trail its answers.
  for (const char* a : {"127.0.0.2", "127.0.0.3"})
    for (int i = 0; i < 3; ++i) {
      std::string line = std::string("PROBE ") + a + " " + std::to_string(i) + " 1 FROM";
      EXPECT_EQ(CountLines(sim, line, 1), 1) << a << " probe " << i;
    }
  for (const char* a : {"127.0.0.4", "127.0.0.5"})
    for (int i = 0; i < 3; ++i) {
      std::string line = std::string("PROBE ") + a + " " + std::to_string(i) + " 0 FROM";
      EXPECT_EQ(CountLines(sim, line, 1), 1) << a << " probe " << i;
    }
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
  // On the manual clock, moved 100 ms at a time, each step once the check's
  // thread (the only one waiting on the clock) is blocked: the time the
  // result took is then exact to a step, however busy the machine.
  npc::Clock::UseManual();
  const uint64_t start = npc::Clock::NowMs();
  NPC_HANDLE h = NPC_F_NET_STP_MC_StartCheckServer("127.0.0.2", port, NPC_TRUE, NPC_FALSE);
  ASSERT_NE(h, nullptr);
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(npc::test::kPeerWaitMs);
  while (!NPC_F_NET_STP_MC_QueryCheckState(h, &r) && npc::Clock::NowMs() - start < 15000 &&
         std::chrono::steady_clock::now() < giveUp)
    if (npc::Clock::AwaitBlocked(1, 200) && !NPC_F_NET_STP_MC_QueryCheckState(h, &r))
      npc::Clock::Advance(100);
  const uint64_t took = npc::Clock::NowMs() - start;
  npc::Clock::UseReal();
  EXPECT_EQ(r.iResult, 2);
  EXPECT_GT(took, 7000u);
  EXPECT_LE(took, 7200u);
  EXPECT_EQ(NPC_F_NET_STP_MC_QueryState(h), NPC_D_NET_STP_STATE_DONE);
  NPC_F_NET_STP_MC_StopCheckServer(h);
  if (sim) {
    // The simulator's lines may trail its answers through the pipe.
    EXPECT_GE(CountLines(*sim, "PROBE 127.0.0.2", 3), 3);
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
  EXPECT_GE(CountLines(*sim, "NATC 0x110001 10.77.0.1", 1), 1);  // may trail the answer
}

INSTANTIATE_TEST_SUITE_P(Translators, NatTypeTest,
                         ::testing::Values(NatCase{"none", 1, 0, "10.78.0.2"},
                                           NatCase{"masquerade", 4, 0, "10.77.0.254"},
                                           NatCase{"random", 5, 2, "10.77.0.254"}),
                         [](const auto& info) { return std::string(info.param.mode); });

// ---- the module's own steps on the manual clock

// Every log record while a test runs.
class LogLines {
 public:
  LogLines() {
    NPC_F_TOOLS_QUEUE_InitQueue(&queue_, 5000);
    NPC_F_LOG_SR_SetRecvLogQueue(queue_);
  }
  ~LogLines() {
    NPC_F_LOG_SR_SetRecvLogQueue(nullptr);
    NPC_F_TOOLS_QUEUE_FreeQueue(&queue_);
  }
  int Count(const std::string& text) {
    _NPC_S_LOG_SR_QUEUE_DATA rec;
    NPC_INT len = sizeof rec;
    while (NPC_F_TOOLS_QUEUE_GetData(queue_, &rec, &len, 0)) {
      texts_.emplace_back(rec.szText);
      len = sizeof rec;
    }
    int n = 0;
    for (const std::string& t : texts_) n += t.find(text) != std::string::npos;
    return n;
  }
  std::string Dump() {
    Count("");
    std::string all;
    for (auto& t : texts_) all += t + "\n";
    return all;
  }

 private:
  NPC_HANDLE queue_ = nullptr;
  std::vector<std::string> texts_;
};

// A module without its thread: the test moves the clock and runs the
// module's event pass and state step itself.
class NetCheckClock : public NetCheckTest {
 protected:
  void SetUp() override {
    NetCheckTest::SetUp();
    if (IsSkipped()) return;
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    npc::Clock::UseManual();
    npc::Clock::Advance(1000 - npc::Clock::NowMs() % 1000);  // on a whole second
    t0_ = npc::Clock::NowMs();
  }
  void TearDown() override {
    NPC_F_NET_STP_MC_StopCheckServer(h_);
    NetCheckTest::TearDown();
  }
  uint64_t T() const { return npc::Clock::NowMs() - t0_; }
  int State() const { return NPC_F_NET_STP_MC_QueryState(h_); }
  // Moves the clock, takes the datagrams that arrived and runs one step.
  void Step(uint64_t ms) {
    npc::Clock::Advance(ms);
    NPC_F_NET_STP_MC_DoNetEvent(h_, 0);
    NPC_F_NET_STP_MC_DoStateStep(h_);
  }
  // Takes datagrams, without moving the clock, until done() or 3 s pass.
  bool PumpUntil(const std::function<bool()>& done) {
    return npc::test::WaitReal(
        [&] {
          NPC_F_NET_STP_MC_DoNetEvent(h_, 0);
          return done();
        },
        3000);
  }
  // Steps of ms until the state is want (or until limitMs); the time reached.
  uint64_t StepUntilState(int want, uint64_t ms, uint64_t limitMs) {
    while (State() != want && T() < limitMs) Step(ms);
    return T();
  }
  NPC_HANDLE h_ = nullptr;
  uint64_t t0_ = 0;
};

// No configured server answers: result 2 after 7 s; the done state moves on
// 30 s later (a NAT check that never ran counts as one 3570 s ago), finds no
// server to check and goes back to idle, where the server test starts again
// 60 s after the last one began. With or without the NAT check, the result
// stays 2: no success is reported without a server.
TEST_F(NetCheckClock, NoAnswerIsTriedAgainAMinuteLater) {
  for (NPC_BOOL nat : {NPC_TRUE, NPC_FALSE}) {
    SCOPED_TRACE(nat ? "with NAT check" : "without NAT check");
    LogLines logs;
    NPC_F_NET_STP_MC_StopCheckServer(h_);
    t0_ = npc::Clock::NowMs();
    h_ = NPC_F_NET_STP_MC_CreateCheckServer("127.0.0.2", 39999, nat, NPC_FALSE);
    ASSERT_NE(h_, nullptr);
    Step(0);
    ASSERT_EQ(State(), NPC_D_NET_STP_STATE_PROBING);
    std::vector<std::pair<uint64_t, int>> moves;
    int last = State();
    _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
    while (T() < 130000) {
      Step(100);
      if (State() != last) moves.emplace_back(T(), last = State());
      if (T() == 7000) {
        EXPECT_FALSE(NPC_F_NET_STP_MC_QueryCheckState(h_, &r));
      }
      if (T() >= 7100) {
        ASSERT_TRUE(NPC_F_NET_STP_MC_QueryCheckState(h_, &r)) << T();
        ASSERT_EQ(r.iResult, NPC_D_NET_STP_RESULT_NO_SERVER) << T();
      }
    }
    const std::vector<std::pair<uint64_t, int>> want = {
        {7100, NPC_D_NET_STP_STATE_DONE},    {37000, NPC_D_NET_STP_STATE_DECIDING},
        {37100, NPC_D_NET_STP_STATE_IDLE},   {60000, NPC_D_NET_STP_STATE_PROBING},
        {67100, NPC_D_NET_STP_STATE_DONE},   {97000, NPC_D_NET_STP_STATE_DECIDING},
        {97100, NPC_D_NET_STP_STATE_IDLE},   {120000, NPC_D_NET_STP_STATE_PROBING},
        {127100, NPC_D_NET_STP_STATE_DONE}};
    EXPECT_EQ(moves, want);
    EXPECT_EQ(logs.Count("NPC_F_NET_STP_MC_StartNetCheckFlow sSrvIpaddr or usSrvPort error."), 2);
    EXPECT_EQ(r.szSrvIpaddr[0], 0);
  }
}

// The 60 s rule of the idle state: a name that does not resolve gives
// result 1 and is looked up again 60 s after the last try.
TEST_F(NetCheckClock, UnresolvedNameIsTriedAgainEvery60s) {
  ASSERT_TRUE(Hosts());
  LogLines logs;
  h_ = NPC_F_NET_STP_MC_CreateCheckServer("missing.test", 8300, NPC_TRUE, NPC_FALSE);
  ASSERT_NE(h_, nullptr);
  std::vector<uint64_t> tries;
  Step(0);
  for (int n = 0; T() <= 130000; Step(500)) {
    if (logs.Count("Check net dns fail.") != n) {
      tries.push_back(T());
      n = logs.Count("Check net dns fail.");
    }
    ASSERT_EQ(State(), NPC_D_NET_STP_STATE_IDLE);
  }
  EXPECT_EQ(tries, (std::vector<uint64_t>{0, 60000, 120000}));
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  ASSERT_TRUE(NPC_F_NET_STP_MC_QueryCheckState(h_, &r));
  EXPECT_EQ(r.iResult, NPC_D_NET_STP_RESULT_DNS_FAIL);
}

// With a server chosen: the NAT check runs, is repeated 3600 s after it
// finished, and one that cannot start (no UDP port) waits 600 s.
TEST_F(NetCheckClock, NatCheckHourlyAnd600sRetry) {
  PeerProcess sim("cloud_udp.py", {"--server", "127.0.0.2,group=1,load=1", "--nat-second",
                                   "127.0.0.3"});
  ASSERT_TRUE(sim.started());
  LogLines logs;
  h_ = NPC_F_NET_STP_MC_CreateCheckServer("127.0.0.2", NPC_USHORT(sim.port()), NPC_TRUE,
                                          NPC_TRUE);
  ASSERT_NE(h_, nullptr);
  // Three probes, each answered before the clock moves on.
  Step(0);
  ASSERT_EQ(State(), NPC_D_NET_STP_STATE_PROBING);
  for (int i = 1; i <= 3; ++i) {
    Step(i == 1 ? 0 : 200);
    ASSERT_TRUE(PumpUntil([&] { return logs.Count("Recv resp msg: 127.0.0.2") == i; }))
        << "probe " << i << "; log:\n" << logs.Dump();
  }
  StepUntilState(NPC_D_NET_STP_STATE_NAT_CHECKING, 20, 5000);
  ASSERT_EQ(State(), NPC_D_NET_STP_STATE_NAT_CHECKING);
  auto natRuns = [&] { return CountLines(sim, "NATC 0x110001"); };
  ASSERT_TRUE(PumpUntil([&] { return natRuns() >= 1; }));
  uint64_t doneAt = StepUntilState(NPC_D_NET_STP_STATE_DONE, 100, T() + 20000);
  ASSERT_EQ(State(), NPC_D_NET_STP_STATE_DONE);
  _NPC_S_NET_STP_CHECK_RESULT_DATA r{};
  ASSERT_TRUE(NPC_F_NET_STP_MC_QueryCheckState(h_, &r));
  EXPECT_EQ(r.iResult, NPC_D_NET_STP_RESULT_OK);
  EXPECT_STREQ(r.szSrvIpaddr, "127.0.0.2");
  doneAt -= doneAt % 1000;  // the check's time is kept in whole seconds

  // Hourly: the done state holds until 3600 s after the check.
  int before = natRuns();
  while (T() < doneAt + 3599000) {
    Step(1000);
    ASSERT_EQ(State(), NPC_D_NET_STP_STATE_DONE) << T();
  }
  // The next check cannot open its UDP port: no descriptor is left.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  Step(1000);
  ASSERT_EQ(State(), NPC_D_NET_STP_STATE_DECIDING);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  NPC_F_NET_STP_MC_DoStateStep(h_);  // (an event pass would fail its poll here)
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(logs.Count("NPC_F_NET_STP_MC_StartUdpPort NPC_F_NETCOM_StartUdpListen fail."), 1);
  EXPECT_EQ(State(), NPC_D_NET_STP_STATE_DECIDING);
  // 600 s later it starts.
  const uint64_t failedAt = T();
  while (T() < failedAt + 599000) {
    Step(1000);
    ASSERT_EQ(State(), NPC_D_NET_STP_STATE_DECIDING) << T();
  }
  Step(1000);
  EXPECT_EQ(State(), NPC_D_NET_STP_STATE_NAT_CHECKING);
  EXPECT_TRUE(PumpUntil([&] { return natRuns() > before; }));
  StepUntilState(NPC_D_NET_STP_STATE_DONE, 100, T() + 20000);
  EXPECT_EQ(State(), NPC_D_NET_STP_STATE_DONE);
}

TEST(NetCheckStart, RefusesEmptyName) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  EXPECT_EQ(NPC_F_NET_STP_MC_StartCheckServer("", 8300, 0, 0), nullptr);
  EXPECT_EQ(NPC_F_NET_STP_MC_StartCheckServer("x", 0, 0, 0), nullptr);
  EXPECT_FALSE(NPC_F_NET_STP_MC_QueryCheckState(nullptr, nullptr));
  NPC_F_NET_STP_MC_StopCheckServer(nullptr);
}

}  // namespace
