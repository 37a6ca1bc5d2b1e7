// The statistics reporter against a Python UDP listener that decodes every
// report by the byte table, on the manual clock: it moves in 100 ms steps,
// each once the reporter waits, and stands still while the listener answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npc/client/NPC_MPI_MON_MnServer.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/ClockSteps.h"
#include "tests/support/LoopbackTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace {

using npc::test::WaitReal;


std::string HexOf(const std::string& s) {
  std::string out;
  char t[3];
  for (unsigned char c : s) {
    std::snprintf(t, sizeof t, "%02x", c);
    out += t;
  }
  return out;
}

// The value after " name=" in a REPORT line.
std::string Field(const std::string& line, const std::string& name) {
  size_t p = line.find(" " + name + "=");
  if (p == std::string::npos) return "?";
  p += name.size() + 2;
  return line.substr(p, line.find(' ', p) - p);
}

std::vector<std::string> Reports(npc::test::PeerProcess& peer) {
  return npc::test::Matching(peer.LinesPrinted(), npc::test::StartsWith("REPORT "));
}

class StatsReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfShowLog(NPC_FALSE);
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    std::snprintf(rec_.szServerName, sizeof rec_.szServerName, "127.0.0.1");
    rec_.dwNumber1 = 0x01020304;
    std::snprintf(rec_.szText1, sizeof rec_.szText1, "macclient");
    std::snprintf(rec_.szText2, sizeof rec_.szText2, "user-7");
    std::snprintf(rec_.szText3, sizeof rec_.szText3, "1.0.0");
    rec_.dwNumber2 = 2;
    rec_.dwNumber3 = 0xFFFFFFFF;
    std::snprintf(rec_.szText4, sizeof rec_.szText4, "device list");
    std::memset(rec_.szText5, 'x', sizeof rec_.szText5);  // no NUL: cut to 127
    rec_.usNumber4 = 8300;
    npc::Clock::UseManual();
  }
  void TearDown() override {
    NPC_F_MPI_MON_MN_StopMnServer(&rec_);
    npc::Clock::UseReal();
  }
  // Moves the clock on in 100 ms steps, each once the reporter waits, until
  // cond holds (false after maxMs of clock time).
  bool Pump(const std::function<bool()>& cond, uint64_t maxMs) {
    return npc::test::StepClockUntil(cond, 100, maxMs, {"stats-report"}) >= 0;
  }
  // ms of clock time in such steps; then the reporter waits again, its
  // passes over the last step done.
  bool Run(uint64_t ms) {
    const uint64_t t0 = npc::Clock::NowMs();
    return Pump([t0, ms] { return npc::Clock::NowMs() - t0 >= ms; }, ms) &&
           npc::Clock::AwaitBlocked("stats-report");
  }
  // The clock stands until the reporter has read what waits on its socket;
  // then it waits again.
  bool Drained() {
    return WaitReal([&] { return npc::test::UdpUnread(rec_.usLocalPort) == 0; }, 10000) &&
           npc::Clock::AwaitBlocked("stats-report");
  }
  _NPC_S_MPI_MON_MN_SERVER_DATA rec_;
};

// On the manual clock, moved in 100 ms steps while the reporter is blocked
// in its receive wait: a report goes out in its first round, then one each
// time more than 3 s have passed since the last, five in all.
TEST_F(StatsReporterTest, AServerThatNeverAnswersGetsExactlyFiveReports) {
  npc::Clock::UseManual();
  npc::test::PeerProcess peer("stats_server.py", {});
  ASSERT_TRUE(peer.started());
  rec_.usServerPort = NPC_USHORT(peer.port());
  ASSERT_EQ(NPC_F_MPI_MON_MN_StartMnServer(&rec_), 1);
  EXPECT_GT(rec_.usLocalPort, 0);
  std::vector<int> sentAtStep;  // the step after which each report had gone
  for (int step = 1; step <= 200; ++step) {
    ASSERT_TRUE(npc::Clock::AwaitBlocked("stats-report")) << step;
    npc::Clock::Advance(100);
    ASSERT_TRUE(npc::Clock::AwaitBlocked("stats-report")) << step;
    while (int(sentAtStep.size()) < rec_.iReportsSent.load()) sentAtStep.push_back(step);
  }
  ASSERT_EQ(sentAtStep.size(), 5u);
  EXPECT_EQ(sentAtStep[0], 1);
  for (size_t i = 1; i < sentAtStep.size(); ++i)
    EXPECT_EQ(sentAtStep[i] - sentAtStep[i - 1], 31) << "report " << i;  // 3.1 s: more than 3
  EXPECT_EQ(rec_.iReportState.load(), 2);
  ASSERT_TRUE(WaitReal([&] { return Reports(peer).size() >= 5; }, 10000));
  auto reports = Reports(peer);
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(rec_.iReportsSent.load(), 5);
  EXPECT_EQ(rec_.dwAckValueA.load(), 1u);
  EXPECT_EQ(rec_.dwAckValueB.load(), 0u);

  const std::string& r = reports[0];
  EXPECT_EQ(Field(r, "size"), "864");
  EXPECT_EQ(Field(r, "flags"), "2");
  EXPECT_EQ(Field(r, "zero"), "0,0");
  EXPECT_EQ(Field(r, "ver"), "0x100");
  EXPECT_EQ(Field(r, "func"), "0x50202");
  EXPECT_EQ(Field(r, "type"), "0");
  EXPECT_EQ(Field(r, "serial"), "0");
  EXPECT_EQ(Field(r, "result"), "0");
  EXPECT_EQ(Field(r, "bodylen"), "4");
  EXPECT_EQ(Field(r, "number1"), std::to_string(0x01020304));
  EXPECT_EQ(Field(r, "text1"), HexOf("macclient"));
  EXPECT_EQ(Field(r, "text2"), HexOf("user-7"));
  EXPECT_EQ(Field(r, "text3"), HexOf("1.0.0"));
  EXPECT_EQ(Field(r, "number2"), "2");
  EXPECT_EQ(Field(r, "number3"), "4294967295");
  EXPECT_EQ(Field(r, "text4"), HexOf("device list"));
  EXPECT_EQ(Field(r, "text5"), HexOf(std::string(127, 'x')));
  EXPECT_EQ(Field(r, "number4"), "8300");
  EXPECT_EQ(Field(r, "tail"), std::string(20, '0'));

}

struct AckCase {
  const char* kind;
  bool accepted;
};

class StatsAckTest : public StatsReporterTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(StatsAckTest, OnlyASoundAcknowledgementEndsTheReports) {
  npc::test::PeerProcess peer("stats_server.py",
                              {"--ack-on", "2", "--ack-a", "77", "--ack-b", "99", "--ack-kind",
                               GetParam().kind});
  ASSERT_TRUE(peer.started());
  rec_.usServerPort = NPC_USHORT(peer.port());
  ASSERT_EQ(NPC_F_MPI_MON_MN_StartMnServer(&rec_), 1);
  ASSERT_TRUE(Pump([&] { return rec_.iReportsSent.load() == 2; }, 10000));
  // The listener answers the second report in real time: the clock moves
  // on once the reporter has read the answer.
  ASSERT_TRUE(peer.WaitForLine(npc::test::StartsWith("ACK sent kind=")));
  ASSERT_TRUE(Drained());
  int want = GetParam().accepted ? 3 : 2;
  ASSERT_TRUE(Pump([&] { return rec_.iReportState.load() == want; }, 30000));
  ASSERT_TRUE(Run(5000));
  EXPECT_EQ(rec_.iReportsSent.load(), GetParam().accepted ? 2 : 5);
  EXPECT_TRUE(WaitReal([&] { return Reports(peer).size() >= size_t(GetParam().accepted ? 2 : 5); },
                       10000));  // the server's lines come through a pipe
  if (GetParam().accepted) {
    EXPECT_EQ(Reports(peer).size(), 2u);
    EXPECT_EQ(rec_.dwAckValueA.load(), 77u);
    EXPECT_EQ(rec_.dwAckValueB.load(), 99u);
  } else {
    EXPECT_EQ(Reports(peer).size(), 5u);
    EXPECT_EQ(rec_.dwAckValueA.load(), 1u);
    EXPECT_EQ(rec_.dwAckValueB.load(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Acks, StatsAckTest,
                         ::testing::Values(AckCase{"good", true}, AckCase{"plain", true},
                                           AckCase{"short", false}, AckCase{"long", false},
                                           AckCase{"result", false}, AckCase{"func", false}),
                         [](const ::testing::TestParamInfo<AckCase>& info) {
                           return std::string(info.param.kind);
                         });

TEST_F(StatsReporterTest, AnAcknowledgementFromAnotherSenderIsIgnored) {
  npc::test::PeerProcess peer("stats_server.py", {});
  ASSERT_TRUE(peer.started());
  rec_.usServerPort = NPC_USHORT(peer.port());
  ASSERT_EQ(NPC_F_MPI_MON_MN_StartMnServer(&rec_), 1);
  ASSERT_TRUE(Pump([&] { return rec_.iReportsSent.load() == 1; }, 10000));
  // A sound acknowledgement, built by the independent Python codec, sent
  // from a socket of our own.
  std::string body(824 * 2, '0');
  body.replace(816 * 2, 16, "4d00000063000000");  // 77 and 99 at offsets 856 and 860
  std::string cmd = "python3 " + npc::test::PeersDir() +
                    "/packet_codec.py build 1 0x50202 0 0 0 " + body + " --coded";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char hex[2000] = {};
  ASSERT_NE(fgets(hex, sizeof hex, p), nullptr);
  pclose(p);
  std::string h(hex);
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  ASSERT_EQ(h.size(), 864u * 2);
  std::vector<uint8_t> ack(864);
  for (size_t i = 0; i < ack.size(); ++i) ack[i] = uint8_t(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(rec_.usLocalPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(s, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            ssize_t(ack.size()));
  close(s);
  ASSERT_TRUE(Drained()) << "the reporter read the acknowledgement before its second report";
  EXPECT_EQ(rec_.iReportsSent.load(), 1);
  ASSERT_TRUE(Pump([&] { return rec_.iReportState.load() == 2; }, 30000));
  EXPECT_EQ(rec_.dwAckValueA.load(), 1u);
  // The server's lines come through a pipe: the count once the last can have come.
  EXPECT_TRUE(WaitReal([&] { return Reports(peer).size() >= 5; }, 10000));
  EXPECT_EQ(Reports(peer).size(), 5u);
}

TEST_F(StatsReporterTest, AnUnresolvableNameIsTriedTenTimes) {
  std::snprintf(rec_.szServerName, sizeof rec_.szServerName, "stats.example.invalid");
  rec_.usServerPort = 9;
  ASSERT_EQ(NPC_F_MPI_MON_MN_StartMnServer(&rec_), 1);
  ASSERT_TRUE(Pump([&] { return rec_.iResolveTries.load() == 10; }, 60000));
  ASSERT_TRUE(Run(5000));
  EXPECT_EQ(rec_.iResolveTries.load(), 10);
  EXPECT_EQ(rec_.iReportState.load(), 0);
  EXPECT_EQ(rec_.iReportsSent.load(), 0);
}

TEST(StatsReporterStop, StoppingARecordThatNeverStartedDoesNothing) {
  _NPC_S_MPI_MON_MN_SERVER_DATA rec;
  NPC_F_MPI_MON_MN_StopMnServer(&rec);
  NPC_F_MPI_MON_MN_StopMnServer(&rec);
  NPC_F_MPI_MON_MN_StopMnServer(nullptr);
  EXPECT_EQ(rec.hThread, nullptr);
}

}  // namespace
