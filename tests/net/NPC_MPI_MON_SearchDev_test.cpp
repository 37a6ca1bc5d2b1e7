// LAN device search against the Python device simulator on the test LAN of
// tests/net/lannet.sh: this binary runs in the client namespace, the
// simulated devices in <lan>-d, a forging host in <lan>-a. Started by hand
// or by CTest it first re-runs itself through tests/net/lannet-run.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "npc/net/NPC_MPI_MON_SearchDev.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"
#include "tests/support/NeedTool.h"

using npc::test::PeerProcess;
using npc::test::Contains;
using npc::test::StartsWith;
using Module = _NPC_S_MPI_MON_SEARCH_DEV_MODULE;
using DevData = _NPC_S_MPI_MON_SEARCH_DEV_DATA;

namespace {

// The simulated devices answer from the first address, the forging host from the second.
const char* kDeviceIp = "10.251.0.2";
const char* kAttackerIp = "10.251.0.3";

// The prefix of the namespace names. It is empty outside the test LAN, which is how main knows
// that it has to run the program again.
std::string Lan() {
  const char* v = std::getenv("NPC_LANNET");
  return v ? v : "";
}

// role picks the namespace: "-d" for the devices, "-a" for the forging host. The simulator belongs
// to the returned pointer; tests reset it to make the devices fall silent. A failed start is
// recorded as a failure, but the pointer still comes back.
std::unique_ptr<PeerProcess> StartSim(std::vector<std::string> args, const char* role = "-d") {
  args.insert(args.begin(), {"--netns", Lan() + role});
  auto p = std::make_unique<PeerProcess>("lan_device.py", args);
  EXPECT_TRUE(p->started()) << "lan_device.py did not start";
  return p;
}

// The deadline is on the real steady clock, so this also works while a test holds the library
// clock still. The predicate gets one last try after the deadline, in case it came true during the
// final sleep.
bool WaitUntil(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::vector<DevData> Table(Module* m) {
  std::vector<DevData> v;
  EXPECT_TRUE(NPC_F_MPI_MON_SEARCH_GetDevTable(m, &v));
  return v;
}

// Finds a record by its exact device name in a fresh copy of the table. *out is written only on a
// hit, so a reused variable keeps the previous device's data after a miss.
bool Has(Module* m, const std::string& name, DevData* out = nullptr) {
  for (const DevData& d : Table(m))
    if (name == d.sDevName) {
      if (out) *out = d;
      return true;
    }
  return false;
}

int CountLines(PeerProcess& p, const std::string& text, int atLeast = 0) {
  return int(p.CountPrinted(Contains(text), size_t(atLeast)));
}

// Collects the library's log lines for one test.
class LogCapture {
 public:
  // The queue has to exist before the library is pointed at it, and the destructor goes the other
  // way round: it detaches the library first, so that no log line is written to a freed queue.
  LogCapture() {
    NPC_F_TOOLS_QUEUE_InitQueue(&q_, 100000);
    NPC_F_LOG_SR_SetRecvLogQueue(q_);
  }
  ~LogCapture() {
    NPC_F_LOG_SR_SetRecvLogQueue(nullptr);
    NPC_F_TOOLS_QUEUE_FreeQueue(&q_);
  }
  // Moves what has arrived into lines_ and then counts over all lines kept, so a result is the
  // total since construction and not what is new since the last call. len is set again for each
  // read because the call takes it by pointer and can change it.
  int Count(const std::string& text) {
    _NPC_S_LOG_SR_QUEUE_DATA rec;
    NPC_INT len = sizeof rec;
    while (NPC_F_TOOLS_QUEUE_GetData(q_, &rec, &len, 0)) {
      lines_.push_back(rec.szText);
      len = sizeof rec;
    }
    int n = 0;
    for (const std::string& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  NPC_HANDLE q_ = nullptr;
  std::vector<std::string> lines_;
};

// The manual clock for one test. Stopping a module waits for its thread on
// the library clock, so declare this after the modules: it goes back to real
// time before they are destroyed.
struct ManualClockScope {
  ManualClockScope() { npc::Clock::UseManual(); }
  ~ManualClockScope() { npc::Clock::UseReal(); }
};

// The search thread's first round: it waits for datagrams (100 ms of clock
// time), then makes the first search.
void FirstRound() {
  // The thread must already be waiting when the clock moves, so that the 100 ms end its wait. A
  // failed ASSERT in here only leaves this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(npc::Clock::AwaitBlocked("lan-search"));
  npc::Clock::Advance(100);
  ASSERT_TRUE(npc::Clock::AwaitBlocked("lan-search"));
}

class LanSearch : public ::testing::Test {};

// ---------------------------------------------------------------- search and table

TEST_F(LanSearch, FindsDevicesOfAllThreeVersionsAndAppliesTheFilter) {
  auto sim = StartSim({"--device", "ver=1,name=v1,id=ID1,model=M1,vendor=2060,ch=8", "--device",
                       "ver=2,name=v2,id=ID2,ext1=e1,ext2=e2,ext3=e3,extval=9,tcpport=7001,"
                       "udpport=7002,reach=3",
                       "--device", "ver=3,name=v3,id=ID3,filter=shop,agentver=0x0103,state=0x0302",
                       "--device", "ver=3,name=other,filter=mall", "--ping-every-search"});
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 1, "shop", 1));
  // The echo of the request sent behind the answers: the module has taken them.
  ASSERT_TRUE(sim->WaitForLine("ECHOBACK"));
  EXPECT_EQ(Table(&m).size(), 3u);
  EXPECT_FALSE(Has(&m, "other"));

  DevData d{};
  ASSERT_TRUE(Has(&m, "v1", &d));
  EXPECT_EQ(d.iReplyVersion, 1);
  EXPECT_EQ(d.dwVendorId, 2060u);
  EXPECT_STREQ(d.sDevModel, "M1");
  EXPECT_STREQ(d.sZVDevModel, "SIM-ZV");
  EXPECT_STREQ(d.sDevId, "ID1");
  EXPECT_STREQ(d.sDevUserName, "admin");
  EXPECT_STREQ(d.sCloudServerAddr, "cloud.example.invalid");
  EXPECT_EQ(d.usCloudServerPort, 8300);
  EXPECT_EQ(d.usChNum, 8);
  EXPECT_EQ(d.bIfSetPwd, 1u);
  EXPECT_EQ(d.usNetAgentTcpPort, 0);
  EXPECT_STREQ(d.sExtText1, "");
  ASSERT_EQ(d.iAdapterNum, 1);
  EXPECT_STREQ(d.adapters[0].sAdapterName, "eth0");
  EXPECT_STREQ(d.adapters[0].sIpaddr, kDeviceIp);
  EXPECT_STREQ(d.adapters[0].sNetmask, "255.255.255.0");
  EXPECT_STREQ(d.adapters[0].sGateway, "10.0.0.254");
  EXPECT_STREQ(d.adapters[0].sAdapterMac, "00-1A-2B-00-00-00");

  ASSERT_TRUE(Has(&m, "v2", &d));
  EXPECT_EQ(d.iReplyVersion, 2);
  EXPECT_STREQ(d.sDevId, "ID2");
  EXPECT_STREQ(d.sExtText1, "e1");
  EXPECT_STREQ(d.sExtText2, "e2");
  EXPECT_STREQ(d.sExtText3, "e3");
  EXPECT_EQ(d.dwExtValue, 9u);
  EXPECT_EQ(d.usNetAgentTcpPort, 7001);
  EXPECT_EQ(d.usNetAgentUdpPort, 7002);
  EXPECT_EQ(d.usChNum, 4);
  EXPECT_EQ(d.adapters[0].iConnState, 3);  // its reachability byte; the echo only raises to 2

  ASSERT_TRUE(Has(&m, "v3", &d));
  EXPECT_EQ(d.iReplyVersion, 3);
  // 0x0103 is 259. AnswerFieldEdgeCases shows that the state word is ignored at agent version 257
  // and used at 258, so here 0x0302 is split into low byte 2 and high byte 3.
  EXPECT_EQ(d.usAgentVersion, 0x0103);
  EXPECT_EQ(d.bExtStateValid, 1);
  EXPECT_EQ(d.iExtStateLow, 2);
  EXPECT_EQ(d.iExtStateHigh, 3);
  NPC_F_MPI_MON_SEARCH_StopDevSearchServer(&m);
}

// A null filter text lets both answers in, the one that names a filter and the one that doesn't.
TEST_F(LanSearch, EmptyFilterTakesEveryAnswer) {
  auto sim = StartSim({"--device", "ver=3,name=a,filter=shop", "--device", "ver=3,name=b"});
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 1, nullptr, 1));
  EXPECT_TRUE(WaitUntil([&] { return Has(&m, "a") && Has(&m, "b"); }, 3000));
}

TEST_F(LanSearch, AnswerFieldEdgeCases) {
  const std::vector<std::string> devices = {
      "ver=1,name=seven,adapters=7",  // 7 carried: 5 filled
      "ver=2,name=negative,adapters=-1",  // none
      "ver=3,name=old-agent,agentver=257,state=0x0502",
      "ver=3,name=new-agent,agentver=258,state=0x0502",
      "ver=3,name=low-out,agentver=258,state=0x0404",
      "ver=1,name=cut-adapters,adapters=3,carry=1",  // shorter than its count
      "ver=2,name=cut-head,adapters=0,short=1",
      "ver=1,name=long-text,id=0123456789012345678901234567890123456789",
      "ver=3,name=unterminated,noterm=1",  // every text fills its field
  };
  std::vector<std::string> args;
  for (const std::string& d : devices) args.insert(args.end(), {"--device", d});
  args.push_back("--ping-every-search");
  auto sim = StartSim(args);
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 1, nullptr, 1));
  // The echo of the request sent behind the answers: the module has taken them.
  ASSERT_TRUE(sim->WaitForLine("ECHOBACK"));
  // Nine devices answer. The two cut datagrams are refused whole instead of being stored in part,
  // which leaves seven records.
  EXPECT_EQ(Table(&m).size(), 7u);
  DevData d{};
  ASSERT_TRUE(Has(&m, "seven", &d));
  // The count is what was stored, not what the answer claimed, so a reader can loop up to
  // iAdapterNum without leaving the five-entry array.
  EXPECT_EQ(d.iAdapterNum, 5);
  EXPECT_STREQ(d.adapters[4].sAdapterName, "eth4");
  EXPECT_STREQ(d.adapters[4].sIpaddr, "10.200.4.5");
  ASSERT_TRUE(Has(&m, "negative", &d));
  // A claimed count of -1 must end as 0, or a loop or size computed from it would go wrong.
  EXPECT_EQ(d.iAdapterNum, 0);
  ASSERT_TRUE(Has(&m, "old-agent", &d));
  // old-agent and new-agent send the same state 0x0502 and differ only in agent version, 257
  // against 258: below 258 the three state fields stay zero.
  EXPECT_EQ(d.bExtStateValid, 0);
  EXPECT_EQ(d.iExtStateLow, 0);
  EXPECT_EQ(d.iExtStateHigh, 0);
  ASSERT_TRUE(Has(&m, "new-agent", &d));
  EXPECT_EQ(d.bExtStateValid, 1);
  EXPECT_EQ(d.iExtStateLow, 2);
  // The high byte 5 is out of range and is reported as 99, while the high byte 4 of low-out
  // passes. A low byte out of range becomes 0 instead: 4 gives 0, 2 passes.
  EXPECT_EQ(d.iExtStateHigh, 99);
  ASSERT_TRUE(Has(&m, "low-out", &d));
  EXPECT_EQ(d.iExtStateLow, 0);
  EXPECT_EQ(d.iExtStateHigh, 4);
  EXPECT_FALSE(Has(&m, "cut-adapters"));
  EXPECT_FALSE(Has(&m, "cut-head"));
  ASSERT_TRUE(Has(&m, "long-text", &d));
  EXPECT_EQ(std::strlen(d.sDevId), 31u);  // the sender cut it to its field; NUL kept
  bool found = false;
  for (const DevData& u : Table(&m)) {
    // The name fills its whole field and so is longer than "unterminated"; Has, which wants an
    // exact match, wouldn't find it.
    if (std::strncmp(u.sDevName, "unterminated", 12) != 0) continue;
    found = true;
    // With no NUL from the sender, the last byte of each field has to be given up for one: 32-byte
    // fields hold 31 characters, 16-byte fields 15 and 64-byte fields 63. Without it strlen would
    // run into the next field.
    EXPECT_EQ(std::strlen(u.sDevName), 31u);
    EXPECT_EQ(std::strlen(u.sDevModel), 31u);
    EXPECT_EQ(std::strlen(u.sExtText1), 15u);
    EXPECT_EQ(std::strlen(u.sExtText2), 15u);
    EXPECT_EQ(std::strlen(u.sCloudServerAddr), 63u);
    EXPECT_EQ(std::strlen(u.sExtText3), 63u);
    EXPECT_EQ(std::strlen(u.adapters[0].sAdapterName), 31u);
  }
  EXPECT_TRUE(found);
}

// Records are told apart by the device key, not by name or answer version. The first simulator is
// gone before the second starts with the same key, so the later answer has to overwrite the record
// in place.
TEST_F(LanSearch, VersionOneThenTwoFromOneKeyKeepsOneRecord) {
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 1, nullptr, 1));
  {
    auto sim = StartSim({"--device", "key=AABBCCDDEEFF,ver=1,name=first,ch=2"});
    ASSERT_TRUE(WaitUntil([&] { return Has(&m, "first"); }, 3000));
  }
  auto sim = StartSim({"--device", "key=AABBCCDDEEFF,ver=2,name=second,ext1=now,ch=16"});
  // Asks for a search right away, since the second device would otherwise be noticed only with the
  // next periodic one.
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_RequRefresh(&m));
  ASSERT_TRUE(WaitUntil([&] { return Has(&m, "second"); }, 3000));
  auto t = Table(&m);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].iReplyVersion, 2);
  EXPECT_STREQ(t[0].sExtText1, "now");
  EXPECT_EQ(t[0].usChNum, 16);
}

// The table holds 4000 records and 4001 devices answer, so exactly one key finds no room. Which
// one it is depends on the order of arrival, so the test looks only at the count and at the log
// line.
TEST_F(LanSearch, FullTableRefusesNewKeysAndLogsTheCreateFailureOnce) {
  LogCapture log;
  auto sim = StartSim({"--devices", "4001", "--spec", "ver=2,reach=1", "--pace", "40",
                       "--ping-every-search"});
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 60, nullptr, 0));
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_RequRefresh(&m));
  const char* line =
      "NPC_F_MPI_MON_SEARCH_DoUdpMsg_NM_DEV_SEARCH_RSP_V2 NPC_F_MPI_MON_SEARCH_CreateDevData fail.";
  ASSERT_TRUE(WaitUntil([&] { return log.Count(line) > 0; }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return Table(&m).size() == 4000u; }, 5000));
  // The answers to a second search come again, the echo behind them once
  // the module has taken them.
  const size_t before = sim->CountPrinted(StartsWith("SEARCH "));
  // The second search brings all 4001 answers again: the known keys refresh their records and the
  // one left over is refused once more, this time without another log line.
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_RequRefresh(&m));
  ASSERT_TRUE(sim->WaitForCount(StartsWith("SEARCH "), before + 1));
  // Waits until there are as many echoes as searches. The echo is sent behind a search's answers,
  // so by then the module has handled the second batch and the two checks below can't run too
  // early.
  ASSERT_TRUE(sim->WaitForCount(StartsWith("ECHOBACK"), sim->CountPrinted(StartsWith("SEARCH "))));
  EXPECT_EQ(Table(&m).size(), 4000u);
  EXPECT_EQ(log.Count(line), 1);
}

// The clock stands still while the answer comes in, so the record's age is exactly the sum of the
// later steps: 5 + 4 = 9 s, when it must still be there, and 1 s more, when it must be gone.
TEST_F(LanSearch, SilentDeviceAgesOutBetweenNineAndTenSeconds) {
  auto sim = StartSim({"--device", "ver=2,name=quiet,reach=1"});
  Module m;
  ManualClockScope manual;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 2, nullptr, 1));
  ASSERT_NO_FATAL_FAILURE(FirstRound());
  ASSERT_TRUE(WaitUntil([&] { return Has(&m, "quiet"); }, 10000));
  sim.reset();  // the device goes silent
  // Each step moves the clock while the search thread is blocked, and ends
  // once it has made its pass and is blocked again.
  ASSERT_TRUE(npc::Clock::AwaitBlocked("lan-search"));
  npc::Clock::Advance(5000);
  ASSERT_TRUE(npc::Clock::AwaitBlocked("lan-search"));
  npc::Clock::Advance(4000);  // 9 s
  ASSERT_TRUE(npc::Clock::AwaitBlocked("lan-search"));
  EXPECT_TRUE(Has(&m, "quiet"));
  npc::Clock::Advance(1000);  // 10 s
  ASSERT_TRUE(npc::Clock::AwaitBlocked("lan-search"));
  EXPECT_FALSE(Has(&m, "quiet"));
}

TEST_F(LanSearch, AnswersKeepARecordAliveWhileTheClockRuns) {
  auto sim = StartSim({"--device", "ver=2,name=talkative,reach=1"});
  Module m;
  ManualClockScope manual;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 2, nullptr, 1));
  ASSERT_NO_FATAL_FAILURE(FirstRound());
  ASSERT_TRUE(WaitUntil([&] { return Has(&m, "talkative"); }, 10000));
  // Ten steps of 2 s make 20 s, twice the age at which a silent record is dropped, so the record
  // survives only if answers renew it.
  for (int i = 0; i < 10; ++i) {
    // Counted before the clock moves. Counted afterwards, the search that the step sets off could
    // already be in the number, and the wait below would want one that never comes.
    int searches = CountLines(*sim, "SEARCH ");
    ASSERT_TRUE(npc::Clock::AwaitBlocked("lan-search"));
    npc::Clock::Advance(2000);
    ASSERT_TRUE(sim->WaitForCount(Contains("SEARCH "), size_t(searches) + 1, 10000));
  }
  ASSERT_TRUE(npc::Clock::AwaitBlocked("lan-search"));
  EXPECT_TRUE(Has(&m, "talkative"));  // 20 s of clock time
}

// ---------------------------------------------------------------- reachability echo

TEST_F(LanSearch, EchoAnswerMarksTheAdapterReachable) {
  // The record first appears without a confirmed adapter and is raised to state 2 when the echo
  // answer arrives, so the name and the state are awaited together.
  auto sim = StartSim({"--device", "ver=1,name=echo"});
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 1, nullptr, 1));
  DevData d{};
  EXPECT_TRUE(
      WaitUntil([&] { return Has(&m, "echo", &d) && d.adapters[0].iConnState == 2; }, 3000));
  EXPECT_TRUE(sim->WaitForLine("ECHO 10.251.0.1", 3000));
}

// The nft expression @th,120,8 reads the 8 bits at bit 120 of the transport header. That is byte
// 15: 8 bytes of UDP header and then byte 7 of the module's head, the flag. UDP length 24 is 8 +
// 16, a bare head.
TEST_F(LanSearch, DroppedEchoAnswerLeavesTheAdapterUnconfirmed) {
  NPC_NEED_TOOL(npc::test::HaveTool("nft"), "nftables");
  // ECHO answers are bare 16-byte heads (24 bytes of UDP) with flag 1 (the
  // head's byte 7); the device's own ECHO requests, flag 0, pass.
  ASSERT_TRUE(npc::test::Nft(
      "table inet lantest {\n chain in {\n type filter hook input priority 0;\n"
      " udp sport 28450 udp length 24 @th,120,8 1 drop\n }\n}\n"));
  // Removes the table even when an ASSERT leaves the test early. If the rule stayed, echo answers
  // would be dropped in later tests too and adapters would not reach state 2.
  struct Cleanup {
    ~Cleanup() { npc::test::Sh("nft delete table inet lantest"); }
  } cleanup;
  auto sim = StartSim({"--device", "ver=1,name=unconfirmed", "--ping-after", "echo"});
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 1, nullptr, 1));
  ASSERT_TRUE(WaitUntil([&] { return Has(&m, "unconfirmed"); }, 3000));
  ASSERT_TRUE(sim->WaitForLine("ECHO 10.251.0.1", 2000));
  // The device sends an ECHO request of its own behind its answer: once the
  // module has echoed it, it has taken all that came before it.
  ASSERT_TRUE(sim->WaitForLine("ECHOBACK 10.251.0.1 flag=1 same=1"));
  DevData d{};
  ASSERT_TRUE(Has(&m, "unconfirmed", &d));
  EXPECT_EQ(d.adapters[0].iConnState, 0);
}

TEST_F(LanSearch, EchoRequestFromADeviceIsEchoedBackUnchangedButTheFlag) {
  auto sim = StartSim({"--device", "ver=2,name=pinger,reach=1", "--ping-echo"});
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 1, nullptr, 1));
  EXPECT_TRUE(sim->WaitForLine("ECHOBACK 10.251.0.1 flag=1 same=1", 3000));
}

// ---------------------------------------------------------------- wire

// Lines of a capture tool's output, read with a real-time bound.
class PipeLines {
 public:
  // Lines that begin with prefix are the tool's records.
  PipeLines(const std::string& cmd, std::string prefix)
      : f_(popen(cmd.c_str(), "r")), prefix_(std::move(prefix)) {}
  // pclose waits for the command to end, so the capture tool has to be stopped before this object
  // goes away, or the destructor hangs.
  ~PipeLines() {
    if (f_) pclose(f_);
  }
  bool ok() const { return f_ != nullptr; }
  // Reads until a line containing text has come, or ms pass; false then.
  bool WaitFor(const std::string& text, int ms) {
    return ReadUntil([&] { return Find(text); }, ms);
  }
  // Reads until n records have come, or ms pass.
  bool WaitForLines(size_t n, int ms) {
    return ReadUntil([&] { return lines_.size() >= n; }, ms);
  }
  // Reads to the end of the output (the tool has been told to stop).
  void ReadToEnd(int ms) { ReadUntil([] { return false; }, ms); }
  // Only the lines that begin with the prefix. All() also has the tool's messages and lines of
  // other kinds, which is what a failed check prints.
  const std::vector<std::string>& lines() const { return lines_; }
  std::string All() const {
    std::string a;
    for (const auto& l : all_) a += l + "\n";
    return a;
  }

 private:
  // Searches everything read so far, so a line that came during an earlier wait satisfies a later
  // WaitFor at once.
  bool Find(const std::string& text) {
    for (const auto& l : all_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The condition is tested before anything is read, so lines already held count without a wait.
  // At the deadline or the end of output it gets one last test. Reading goes straight to the
  // descriptor and not through stdio, whose buffer poll can't see.
  bool ReadUntil(const std::function<bool()>& done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || eof_) return done();
      pollfd p{fileno(f_), POLLIN, 0};
      // A timeout or an interrupted poll only goes back to the top, where the time left is worked
      // out again.
      if (poll(&p, 1, int(left)) <= 0) continue;
      char buf[512];
      ssize_t n = read(fileno(f_), buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      // One read can end in the middle of a line. "284" followed by "50" and a newline must become
      // one record "28450", so the rest is kept until its newline comes; a last line without one
      // is never recorded.
      partial_.append(buf, size_t(n));
      size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        std::string line = partial_.substr(0, nl);
        partial_.erase(0, nl + 1);
        all_.push_back(line);
        if (line.rfind(prefix_, 0) == 0) lines_.push_back(line);
      }
    }
    return true;
  }
  FILE* f_;
  std::string prefix_;
  bool eof_ = false;
  std::string partial_;
  std::vector<std::string> all_;
  std::vector<std::string> lines_;
};

// On the manual clock, moved while the search thread is blocked: a pass in
// its first round and the next pass in the round after, then one pass per
// period (the clock moves in half periods), each broadcasting the 36-byte
// search twice.
TEST_F(LanSearch, EachPeriodBroadcastsTheSearchTwice) {
  // In the command below the shell writes tshark's process id to a file so that the test can stop
  // it later, and then waits so that the pipe stays open. The option -l makes tshark flush after
  // each packet; without it records would sit in its buffer.
  NPC_NEED_TOOL(npc::test::HaveTool("tshark"), "tshark");
  // Broadcasts to port 28450 are the records; a probe to 28451 shows when
  // the capture really runs.
  PipeLines cap("ip netns exec " + Lan() +
                    "-sw tshark -l -n -i br0 -f '(udp dst port 28450 or udp dst port 28451) and "
                    "dst host 255.255.255.255' -T fields -e udp.dstport -e udp.length 2>&1 & "
                    "echo $! > /tmp/lansearch-tshark-" +
                    std::to_string(getpid()) + "; wait",
                "28450");
  ASSERT_TRUE(cap.ok());
  ASSERT_TRUE(cap.WaitFor("Capturing on", 20000));
  {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Without this option the system refuses to send to the broadcast address.
    setsockopt(probe, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(28451);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    bool seen = false;
    // Up to 200 tries, each waiting at most 100 ms, give the capture about 20 s to come alive.
    // Probe lines begin with 28451 and so don't count as records.
    for (int i = 0; i < 200 && !seen; ++i) {
      sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      seen = cap.WaitFor("28451", 100);
    }
    // Closed before the check below, which may leave the test.
    close(probe);
    ASSERT_TRUE(seen) << cap.All();
  }
  Module m;
  ManualClockScope manual;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 1, nullptr, 1));
  ASSERT_NO_FATAL_FAILURE(FirstRound());
  ASSERT_TRUE(cap.WaitForLines(2, 10000)) << cap.All();  // the first pass
  npc::Clock::Advance(100);                 // the thread's next round
  ASSERT_TRUE(npc::Clock::AwaitBlocked("lan-search"));
  ASSERT_TRUE(cap.WaitForLines(4, 10000));
  // The wait is satisfied by four or more lines; this makes sure that there aren't more.
  EXPECT_EQ(cap.lines().size(), 4u);
  size_t expected = 4;
  // Eight steps of 500 ms are four periods, so the count grows from 4 to 12. After an odd step
  // nothing may have been added, which would show a pass that comes too early.
  for (int half = 1; half <= 8; ++half) {
    npc::Clock::Advance(500);
    ASSERT_TRUE(npc::Clock::AwaitBlocked("lan-search"));
    if (half % 2 == 0) expected += 2;  // a full period since the last pass
    ASSERT_TRUE(cap.WaitForLines(expected, 10000)) << "half period " << half;
    EXPECT_EQ(cap.lines().size(), expected) << "half period " << half;
  }
  NPC_F_MPI_MON_SEARCH_StopDevSearchServer(&m);
  // Stopping tshark closes its end of the pipe. ReadToEnd needs that to finish before its time
  // limit, and so does the pclose in the destructor of cap.
  npc::test::Sh("kill $(cat /tmp/lansearch-tshark-" + std::to_string(getpid()) +
                ") 2>/dev/null; rm -f /tmp/lansearch-tshark-" + std::to_string(getpid()));
  cap.ReadToEnd(10000);
  EXPECT_EQ(cap.lines().size(), expected);  // no late extra broadcast
  // The UDP length includes the 8-byte header, so a request of 28 bytes shows as 36.
  for (const std::string& l : cap.lines()) EXPECT_EQ(l, "28450\t" + std::to_string(8 + 28));
}

TEST_F(LanSearch, FindsDevicesWithoutADefaultRoute) {
  ASSERT_EQ(npc::test::Sh("ip route del default"), 0);
  // Puts the route back on every way out of the test, so the tests that follow have the normal
  // network again.
  struct Restore {
    ~Restore() { npc::test::Sh("ip route add default dev eth0"); }
  } restore;
  auto sim = StartSim({"--device", "ver=2,name=routeless,reach=1"});
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 1, nullptr, 1));
  EXPECT_TRUE(WaitUntil([&] { return Has(&m, "routeless"); }, 3000));
}

// Two modules in one process must not share a port: each puts its own into its requests, so that
// answers come back to the module that asked. One device therefore ends up in both tables.
TEST_F(LanSearch, TwoModulesSearchAtOnce) {
  auto sim = StartSim({"--device", "ver=2,name=shared,reach=1"});
  Module bus, window;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&bus, 5, nullptr, 1));
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&window, 2, nullptr, 1));
  EXPECT_NE(bus.usLocalPort, window.usLocalPort);
  EXPECT_TRUE(WaitUntil([&] { return Has(&bus, "shared") && Has(&window, "shared"); }, 3000));
  // Each request names its module's own port and ends with the fixed 3.
  for (const Module* mod : {&bus, &window})
    EXPECT_TRUE(sim->WaitForLine("port=" + std::to_string(mod->usLocalPort) + " tail=3", 3000));
}

// ---------------------------------------------------------------- trace

std::vector<std::string> DrainQueue(NPC_HANDLE q) {
  std::vector<std::string> out;
  char line[2048];
  NPC_INT len = sizeof line;
  while (NPC_F_TOOLS_QUEUE_GetData(q, line, &len, 0)) {
    // len now holds the length of the record that was read. It bounds the search for the NUL, so a
    // line without one doesn't pull in bytes left over from an earlier, longer line.
    out.emplace_back(line, strnlen(line, size_t(len)));
    len = sizeof line;
  }
  return out;
}

// Adds the queue's lines to *lines until it holds at least n.
bool WaitForQueueLines(NPC_HANDLE q, std::vector<std::string>* lines, size_t n, int ms) {
  // Each try empties the queue into *lines, so nothing taken off is lost between tries, and the
  // list can end up with more than n lines.
  return WaitUntil(
      [&] {
        for (auto& l : DrainQueue(q)) lines->push_back(l);
        return lines->size() >= n;
      },
      ms);
}

TEST_F(LanSearch, TracedDeviceLogLinesReachTheQueue) {
  auto sim = StartSim({"--device", "ver=2,name=traced,reach=1,mac=00-11-22-33-44-55",
                       "--trace-lines", "3", "--trace-wrong-tag", "--ping-after", "trace-off"});
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 1, nullptr, 1));
  // Text that is not a MAC address is refused with false, and the trace for the real address can
  // still be started afterwards.
  EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_TraceDevLogInfo(&m, "not a mac", 1));
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_TraceDevLogInfo(&m, "00-11-22-33-44-55", 1));
  ASSERT_TRUE(sim->WaitForLine("TRACE on=1 mac=00-11-22-33-44-55", 2000));
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitForQueueLines(m.hLogQueue, &lines, 3, 2000));
  // The number is padded to six columns and followed by two spaces, so 100 is followed by five
  // spaces in all.
  EXPECT_EQ(lines[0], "100     line 0");
  EXPECT_EQ(lines[2], "102     line 2");
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_TraceDevLogInfo(&m, nullptr, 0));
  // The device pings behind the trace off: once the echo is back, the
  // module has taken every line it sent.
  const auto through = sim->LinesThrough(StartsWith("ECHOBACK"));
  ASSERT_FALSE(through.empty());
  // WaitForQueueLines may have left lines behind, and more can come until the trace is off, so the
  // rest is added before the whole list is checked.
  for (auto& l : DrainQueue(m.hLogQueue)) lines.push_back(l);
  // Only lines carrying the module's tag were taken: 3 per trace request, in
  // order (the off may cut the last request's lines short).
  for (size_t i = 0; i < lines.size(); ++i) {
    char want[32];
    std::snprintf(want, sizeof want, "%-6d  line %zu", int(100 + i % 3), i % 3);
    EXPECT_EQ(lines[i], want) << i;
  }
  // The module repeats the request each second while the trace is on; the
  // off goes once, and once more only for lines that came after it.
  size_t requests = 0;
  // Counts the requests sent up to the first trace off; those are the ones that the lines in the
  // list must belong to.
  for (const std::string& l : through) {
    if (l.rfind("TRACE on=0", 0) == 0) break;
    requests += l.rfind("TRACE on=1", 0) == 0;
  }
  const size_t offs = npc::test::Matching(through, StartsWith("TRACE on=0")).size();
  // For example, with two requests and all six lines taken, a single off must have gone out. With
  // fewer lines the off fell into a running answer, and a second one is allowed.
  if (lines.size() == 3 * requests)
    EXPECT_EQ(offs, 1u) << npc::test::Joined(through);
  else
    EXPECT_LE(offs, 2u) << npc::test::Joined(through);
  EXPECT_GE(offs, 1u);
}

// ---------------------------------------------------------------- second family

TEST_F(LanSearch, SecondFamilySearchTraceAndParameter) {
  // The first text has 14 characters and its field has room for 11 and the NUL, so the test also
  // shows that a text that is too long is cut and stays terminated.
  auto sim =
      StartSim({"--sdk-device", "key=4660,t1=ABCDEFGHIJKLMN,t2=model,t3=ver", "--mute-search"});
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 1, nullptr, 1));
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_RequSearchSdkDev(&m));
  std::vector<_NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA> t;
  ASSERT_TRUE(WaitUntil(
      [&] {
        NPC_F_MPI_MON_SEARCH_GetSdkDevTable(&m, &t);
        return !t.empty();
      },
      2000));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].dwDevKey, 4660u);
  EXPECT_STREQ(t[0].sIpaddr, kDeviceIp);
  EXPECT_STREQ(t[0].sText1, "ABCDEFGHIJK");  // 11 characters and the NUL
  EXPECT_STREQ(t[0].sText2, "model");
  EXPECT_STREQ(t[0].sText3, "ver");
  // The expected values run on from the end of the first array (15) into the start of the second
  // (16), so a field read one byte off would show.
  EXPECT_EQ(t[0].ucData1[15], 15);
  EXPECT_EQ(t[0].ucData2[0], 16);
  EXPECT_EQ(t[0].dwValue1, 11u);
  EXPECT_EQ(t[0].dwValue2, 22u);
  EXPECT_TRUE(sim->WaitForLine("SDKSEARCH 10.251.0.1 one=1", 3000));

  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_TraceSdkDevLogInfo(&m, 4660, 1));
  std::vector<std::string> lines;
  ASSERT_TRUE(WaitForQueueLines(m.hSdkLogQueue, &lines, 3, 2000));
  EXPECT_EQ(lines[0], "200     sdk line 0");
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_SetSdkDevParam(&m, 4660, 42));
  EXPECT_TRUE(sim->WaitForLine("SDKPARAM key=4660", 2000));
  // Only the first of three parameters is marked as set and carries the value; the other two must
  // go out with flag 0 so that the device can tell them from a real 0.
  EXPECT_TRUE(sim->WaitForLine("flags=1,0,0 values=42,0,0", 3000));
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_TraceSdkDevLogInfo(&m, 4660, 0));
  EXPECT_TRUE(sim->WaitForLine("SDKTRACE on=0 key=4660", 2000));
}

// ---------------------------------------------------------------- transactions

struct TransCase {
  int type;
  std::vector<NPC_BYTE> body;
  std::string seen;  // what the device must have read from the body
};

// One case per request type: the body its builder makes, and the text that the simulator must
// print after decoding that body by itself. This checks the wire layout from the other side. The
// text may be just a part, as "front" for the name "front door".
std::vector<TransCase> TransCases() {
  const NPC_BYTE mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  using namespace npc::lansearch;
  return {
      {7, BodyQueryNtsParam("ZV0001"), "devid=ZV0001"},
      {8, BodySetRegServer("ZV0001", "reg.example.invalid", 9100),
       "devid=ZV0001 server=reg.example.invalid port=9100"},
      {9, BodySetTraceParam("ZV0001", 1, 2, 3, 4, "tracetext", 5),
       "devid=ZV0001 v=1,2,3,4 text=tracetext v5=5"},
      {12,
       BodyModifyIpaddr(1009, "ZV0001", mac, NPC_F_SYS_IpaddrStrToHostIpaddr("10.251.0.2"),
                        NPC_F_SYS_IpaddrStrToHostIpaddr("10.251.0.9"),
                        NPC_F_SYS_IpaddrStrToHostIpaddr("255.255.255.0"),
                        NPC_F_SYS_IpaddrStrToHostIpaddr("10.251.0.254")),
       "vendor=1009 devid=ZV0001 mac=00-1A-2B-3C-4D-5E old=10.251.0.2 new=10.251.0.9 "
       "mask=255.255.255.0 gw=10.251.0.254"},
      {13, BodyModifyDhcp(1009, "ZV0001", mac, "eth0", 1),
       "mac=00-1A-2B-3C-4D-5E adapter=eth0 enable=1"},
      {14, BodyModifyPassword(1009, "ZV0001", mac, "old-secret", "new-secret"),
       "oldpwd=old-secret newpwd=new-secret"},
      {15, BodyModifyName(1009, "ZV0001", mac, "front door"), "name=front"},
      {16, BodyModifyDevId(mac, "ZV0002"), "mac=00-1A-2B-3C-4D-5E devid=ZV0002"},
  };
}

// A 200-byte answer whose offsets mirror the fields that ParseNtsParamAnswer reads back in the
// test below. The bytes not written here, such as 162 and 163 behind the first port-sized value,
// stay zero.
std::string NtsAnswerHex() {
  std::vector<NPC_BYTE> b(200, 0);
  npc::WrFixedStr(b.data() + 32, 128, "nts.example.invalid");
  npc::WrLe16(b.data() + 160, 9200);
  // Four different bytes, so a wrong byte order can't go unnoticed: on the wire they are 04 03 02
  // 01.
  npc::WrLe32(b.data() + 164, 0x01020304);
  npc::WrLe32(b.data() + 168, 7);
  npc::WrLe16(b.data() + 172, 8);
  npc::WrLe32(b.data() + 176, 9);
  npc::WrFixedStr(b.data() + 180, 16, "abc");
  npc::WrLe16(b.data() + 196, 10);
  std::string hex;
  char h[3];
  // The comma joins both steps into one loop body. Each byte becomes two digits, so 200 bytes give
  // 400 characters; h has room for two digits and the NUL.
  for (NPC_BYTE c : b) std::snprintf(h, sizeof h, "%02x", c), hex += h;
  return hex;
}

TEST_F(LanSearch, TransactionRequestsGetTheDevicesResults) {
  std::vector<std::string> args;
  for (auto& c : TransCases()) {
    args.push_back("--trans-result");
    // Each type gets a result of its own, 107 for type 7 and 116 for type 16, so an answer that is
    // matched with the wrong request is noticed.
    args.push_back(std::to_string(c.type) + "=" + std::to_string(100 + c.type));
  }
  args.push_back("--trans-body");
  args.push_back("7=" + NtsAnswerHex());
  auto sim = StartSim(args);
  LogCapture log;
  // One buffer serves all the calls. The function allocates or enlarges it and keeps its size in
  // cap, and the caller releases it with free at the end.
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0;
  for (auto& c : TransCases()) {
    SCOPED_TRACE(c.type);
    // Both start at -1, a value that no case expects, so an output that the call didn't set fails
    // the checks below.
    NPC_INT len = -1, result = -1;
    ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_ExecuteTransRequestEx(
        c.type, c.body.data(), NPC_INT(c.body.size()), &buf, &cap, &len, &result, 2000, kDeviceIp));
    EXPECT_EQ(result, 100 + c.type);
    EXPECT_TRUE(sim->WaitForLine(
        "TRANS type=" + std::to_string(c.type) + " len=" + std::to_string(c.body.size()) + " ok=1",
        3000));
    EXPECT_TRUE(sim->WaitForLine(c.seen, 3000));
    if (c.type == 7) {
      ASSERT_EQ(len, 200);
      _NPC_S_MPI_MON_SEARCH_NTS_PARAM nts{};
      ASSERT_TRUE(npc::lansearch::ParseNtsParamAnswer(buf, len, &nts));
      EXPECT_STREQ(nts.sText1, "nts.example.invalid");
      EXPECT_EQ(nts.usValue1, 9200);
      EXPECT_EQ(nts.dwValue2, 0x01020304u);
      EXPECT_EQ(nts.dwValue3, 7u);
      EXPECT_EQ(nts.usValue4, 8);
      EXPECT_EQ(nts.dwValue5, 9u);
      EXPECT_STREQ(nts.sText2, "abc");
      EXPECT_EQ(nts.usValue6, 10);
    } else {
      EXPECT_EQ(len, 0);  // a bare head
    }
  }
  std::free(buf);
  // Both passwords of the type 14 request contain this word, so one hit would mean that a password
  // was written to the log.
  EXPECT_EQ(log.Count("secret"), 0);
}

TEST_F(LanSearch, TransactionTimesOutWhenTheDeviceIsMuteOrLate) {
  auto sim = StartSim({"--mute-trans"});
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0, result = 0;
  auto body = npc::lansearch::BodyQueryNtsParam("ZV0001");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_ExecuteTransRequest(7, body.data(), NPC_INT(body.size()), &buf,
                                                        &cap, &len, &result, 300));
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_GE(ms, 290);    // the tick counts whole milliseconds
  EXPECT_LT(ms, 10000);  // a wait that ignored its 300 ms would run far longer
  EXPECT_TRUE(sim->WaitForLine("TRANS type=7", 3000));
  sim.reset();

  // The answer takes 400 ms and the first call gives up after 150. The second call waits up to
  // 2000 ms, long enough for an answer of its own.
  sim = StartSim({"--trans-delay", "400", "--trans-result", "15=3"});
  const NPC_BYTE mac[6] = {1, 2, 3, 4, 5, 6};
  auto name = npc::lansearch::BodyModifyName(1, "ZV0001", mac, "n");
  EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_ExecuteTransRequest(15, name.data(), NPC_INT(name.size()), &buf,
                                                        &cap, &len, &result, 150));
  // The late answer goes nowhere: it is sent before the next request.
  ASSERT_TRUE(sim->WaitForLine("DELAYED"));
  EXPECT_TRUE(NPC_F_MPI_MON_SEARCH_ExecuteTransRequest(15, name.data(), NPC_INT(name.size()), &buf,
                                                       &cap, &len, &result, 2000));
  EXPECT_EQ(result, 3);
  std::free(buf);
}

// The forging host sends result 0 while the real device holds back its 7 for 200 ms. The expected
// sender's address is passed to the call, and an answer from elsewhere must be skipped without
// ending the wait.
TEST_F(LanSearch, ForgedTransactionAnswerFromAnotherHostIsRefused) {
  auto device = StartSim({"--trans-delay", "200", "--trans-result", "14=7"});
  auto attacker = StartSim({"--attacker", "--forge-result", "0"}, "-a");
  LogCapture log;
  const NPC_BYTE mac[6] = {1, 2, 3, 4, 5, 6};
  auto body = npc::lansearch::BodyModifyPassword(1009, "ZV0001", mac, "a", "b");
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0, len = 0, result = -1;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_ExecuteTransRequestEx(
      14, body.data(), NPC_INT(body.size()), &buf, &cap, &len, &result, 2000, kDeviceIp));
  EXPECT_TRUE(attacker->WaitForLine(std::string("FORGED 14"), 3000));
  EXPECT_EQ(result, 7);  // the device's answer, not the forged success
  // Exactly one log line names the refused sender.
  EXPECT_EQ(log.Count(std::string("from ") + kAttackerIp), 1);
  std::free(buf);
}

// ---------------------------------------------------------------- datagrams fed directly

std::vector<NPC_BYTE> Head(NPC_DWORD magic, NPC_USHORT len, NPC_BYTE type, NPC_BYTE flag) {
  // A zero-filled datagram of len bytes that begins with the 8-byte head: magic, length, type and
  // flag, numbers in little-endian order. len must be at least 8, and the length field agrees with
  // the size until a test changes it.
  std::vector<NPC_BYTE> b(len, 0);
  npc::WrLe32(b.data(), magic);
  npc::WrLe16(b.data() + 4, len);
  b[6] = type;
  b[7] = flag;
  return b;
}

TEST_F(LanSearch, MalformedDatagramsAreDropped) {
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 60, nullptr, 0));
  struct Case {
    const char* what;
    std::vector<NPC_BYTE> data;
  };
  // The pattern for the cases: a version 1 answer with no adapters. It is fed unchanged at the end
  // and accepted, which shows that the altered copies were refused for their one difference and
  // not for something they share.
  auto good = Head(NPC_D_NSCOMMN_MAGIC, 284, NM_DEV_SEARCH_RSP, 1);
  std::vector<Case> cases;
  cases.push_back({"wrong magic", Head(0x12345678, 284, NM_DEV_SEARCH_RSP, 1)});
  auto lenField = good;
  // The field says 283 while 284 bytes arrive; the two must be equal.
  npc::WrLe16(lenField.data() + 4, 283);
  cases.push_back({"length field differs", lenField});
  cases.push_back(
      {"v1 shorter than its fields", Head(NPC_D_NSCOMMN_MAGIC, 200, NM_DEV_SEARCH_RSP, 1)});
  cases.push_back(
      {"v2 shorter than its fields", Head(NPC_D_NSCOMMN_MAGIC, 419, NM_DEV_SEARCH_RSP_V2, 1)});
  cases.push_back(
      {"v3 shorter than its fields", Head(NPC_D_NSCOMMN_MAGIC, 491, NM_DEV_SEARCH_RSP_V3, 1)});
  auto adapters = good;
  // The adapter count is at byte 280 and the datagram ends at 284, so the one adapter it announces
  // would have to be read from behind the end.
  npc::WrLe32(adapters.data() + 280, 1);
  cases.push_back({"adapter missing", adapters});
  cases.push_back({"unknown type", Head(NPC_D_NSCOMMN_MAGIC, 284, 99, 1)});
  cases.push_back({"second family short", Head(NPC_D_DPS_NPD_MAGIC, 139, SEARCH_DEV_RSP_V1, 1)});
  cases.push_back({"bare head", Head(NPC_D_NSCOMMN_MAGIC, 8, NM_DEV_SEARCH_RSP, 1)});
  cases.push_back({"log line short", Head(NPC_D_NSCOMMN_MAGIC, 32, NM_BROAD_LOG_INFO, 0)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The handler is called directly on the test's thread, so its effect on the table can be
    // checked right after the loop without waiting.
    NPC_F_MPI_MON_SEARCH_DoUdpMsg(&m, c.data.data(), NPC_INT(c.data.size()), "127.0.0.1", 1);
  }
  EXPECT_TRUE(Table(&m).empty());
  std::vector<_NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA> sdk;
  EXPECT_TRUE(NPC_F_MPI_MON_SEARCH_GetSdkDevTable(&m, &sdk));
  EXPECT_TRUE(sdk.empty());
  // The well-formed bare answer is taken.
  NPC_F_MPI_MON_SEARCH_DoUdpMsg(&m, good.data(), NPC_INT(good.size()), "127.0.0.1", 1);
  EXPECT_EQ(Table(&m).size(), 1u);
}

// A host that keeps sending malformed datagrams gets ten log lines a
// minute, then one line that counts the rest.
TEST_F(LanSearch, MalformedDatagramLinesAreRateLimited) {
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 60, nullptr, 0));
  ManualClockScope clock;
  auto shortV1 = Head(NPC_D_NSCOMMN_MAGIC, 200, NM_DEV_SEARCH_RSP, 1);
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i)
      NPC_F_MPI_MON_SEARCH_DoUdpMsg(&m, shortV1.data(), NPC_INT(shortV1.size()), "127.0.0.9", 1);
  };
  npc::Clock::Advance(60000);  // a window of its own, whatever ran before
  LogCapture log;
  // Ten of the 1000 are logged and 990 held back. The one sent at 59999 ms is still in the same
  // minute and makes it 991. At 60000 ms a new minute begins: the next datagram brings the summary
  // of 991 and its own line, the eleventh.
  send(1000);
  EXPECT_EQ(log.Count("too short, dropped."), 10);
  npc::Clock::Advance(59999);
  send(1);
  EXPECT_EQ(log.Count("too short, dropped."), 10);
  npc::Clock::Advance(1);
  send(1);
  EXPECT_EQ(log.Count("991 more malformed datagrams were not logged."), 1);
  EXPECT_EQ(log.Count("too short, dropped."), 11);
}

TEST_F(LanSearch, SnapshotsAndModifications) {
  Module m;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 60, nullptr, 0));
  // count starts at -1 to prove that the call sets it. With an empty table nothing is allocated
  // and recs stays null.
  NPC_INT count = -1, cap = 0;
  DevData* recs = nullptr;
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_GetDevTable(&m, &count, &recs, &cap));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(recs, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto b = Head(NPC_D_NSCOMMN_MAGIC, 284, NM_DEV_SEARCH_RSP, 1);
    // This byte is the only difference in the key part of the head, and it is enough to make three
    // records instead of one that is overwritten twice.
    b[20] = NPC_BYTE(i + 1);
    npc::WrFixedStr(b.data() + 96, 32, "name" + std::to_string(i));
    npc::WrFixedStr(b.data() + 128, 32, "id" + std::to_string(i));
    NPC_F_MPI_MON_SEARCH_DoUdpMsg(&m, b.data(), NPC_INT(b.size()), "127.0.0.1", 1);
  }
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_GetDevTable(&m, &count, &recs, &cap));
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(recs[2].sDevId, "id2");
  EXPECT_TRUE(NPC_F_MPI_MON_SEARCH_ModifySearchDevId(&m, "id1", "renamed-id"));
  // Looks the record up by its new id, so this works only if the call before has really changed
  // the table.
  EXPECT_TRUE(NPC_F_MPI_MON_SEARCH_ModifySearchDevName(&m, "renamed-id", "renamed"));
  // An id that isn't in the table still gives true; the result says only that the module could be
  // asked.
  EXPECT_TRUE(NPC_F_MPI_MON_SEARCH_ModifySearchDevName(&m, "no-such-id", "x"));
  ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_GetDevTable(&m, &count, &recs, &cap));
  EXPECT_STREQ(recs[1].sDevId, "renamed-id");
  EXPECT_STREQ(recs[1].sDevName, "renamed");
  // The neighbouring record must not be touched by the rename.
  EXPECT_STREQ(recs[0].sDevName, "name0");
  // The copy is the caller's: it outlives the module's table.
  NPC_F_MPI_MON_SEARCH_StopDevSearchServer(&m);
  EXPECT_STREQ(recs[2].sDevName, "name2");
  std::free(recs);
}

TEST_F(LanSearch, LifecycleAndNullHandles) {
  Module m;
  NPC_F_MPI_MON_SEARCH_StopDevSearchServer(&m);  // idle: nothing to do
  EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_RequRefresh(&m));
  EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_RequSearchSdkDev(&m));
  // The second round shows that a stopped module can be started again. Within a round, a second
  // start on the running module is refused and the module keeps working, as the call after it
  // shows.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 2, nullptr, 1));
    EXPECT_NE(m.usLocalPort, 0);
    EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&m, 2, nullptr, 1));
    EXPECT_TRUE(NPC_F_MPI_MON_SEARCH_SetRefreshMode(&m, 0, 5));
    NPC_F_MPI_MON_SEARCH_StopDevSearchServer(&m);
    // The handle goes back to 0, so a stopped module looks like one that was never started.
    EXPECT_EQ(m.hUdpSock, 0);
  }
  EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_StartDevSearchServer(nullptr, 2, nullptr, 1));
  NPC_F_MPI_MON_SEARCH_StopDevSearchServer(nullptr);
  EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_RequRefresh(nullptr));
  std::vector<DevData> v;
  EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_GetDevTable(nullptr, &v));
  EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_TraceDevLogInfo(nullptr, "00-11-22-33-44-55", 1));
  EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_SetSdkDevParam(nullptr, 1, 1));
  NPC_INT len = 0, result = 0, cap = 0;
  NPC_BYTE* buf = nullptr;
  // A null body with a length of 10 must be refused before anything is copied from it.
  EXPECT_FALSE(
      NPC_F_MPI_MON_SEARCH_ExecuteTransRequest(7, nullptr, 10, &buf, &cap, &len, &result, 100));
  // The length field of the head has 16 bits and ends at 65535, so a body of 70000 bytes can't be
  // described and is refused.
  std::vector<NPC_BYTE> huge(70000, 0);
  EXPECT_FALSE(NPC_F_MPI_MON_SEARCH_ExecuteTransRequest(7, huge.data(), NPC_INT(huge.size()), &buf,
                                                        &cap, &len, &result, 100));
}

}  // namespace

int main(int argc, char** argv) {
  // Outside the test LAN: run again inside a fresh one.
  if (Lan().empty()) {
    // The runner sets up the LAN and starts this program again with the same arguments; that run
    // finds the LAN's name set and goes on to the tests. Its exit status becomes this one's.
    return npc::test::ReExecThrough(npc::test::SourceDir() + "/tests/net/lannet-run", argc, argv);
  }
  // Turns off the log file and the screen output. LogCapture still gets the lines, since it reads
  // them from its own queue.
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
