// The alarm receiver against tests/peers/alarm_server.py in a private
// network namespace, on the manual clock: the address query's rotation over
// three addresses, invalid and foreign answers ignored, the login results
// (redirect, a user error that asks the address again), heartbeats, the 60 s
// silence rule, the 20 s connect limit behind an nftables blackhole, and the
// push records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "npc/client/NPC_MPI_MON_AlarmRecv.h"
#include "npc/client/NPC_MPI_MON_ClientRecords.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Socket.h"
#include "tests/support/ClockWatchdog.h"
#include "tests/support/LoopbackTools.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

class AlarmRecv : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    ASSERT_TRUE(InPrivateNetns());
    Clock::UseManual();
    Clock::SetWallTime(1000000002);  // a multiple of 3: the rotation starts at index 0
  }
  void TearDown() override {
    if (h_) NPC_F_MPI_MON_AS_StopAlarmRecvServer(h_);
    h_ = nullptr;
    Clock::UseReal();
  }
  // udpHosts: the addresses the simulator's UDP port is bound on.
  void Start(PeerProcess& srv, const std::string& host = "127.0.0.1",
             std::vector<std::string> udpHosts = {"127.0.0.1"}) {
    srv_ = &srv;
    udpHosts_ = std::move(udpHosts);
    h_ = NPC_F_MPI_MON_AS_StartAlarmRecvServer(host.c_str(), NPC_USHORT(srv.port(0)), "alice", 7,
                                               "the text", "t1", "t2",
                                               "a third text longer than 27 chars");
    ASSERT_NE(h_, nullptr);
    NPC_F_MPI_MON_AS_IfShowInfoTraceInfo(h_, 1);
  }
  NPC_INT ConnState() {
    NPC_INT s = -1;
    EXPECT_EQ(NPC_F_MPI_MON_AS_QuerySrvConnState(h_, &s), 1);
    return s;
  }
  // Moves the clock on in steps while the worker waits, until cond holds
  // or maxMs of clock time passed; the clock time it took, or -1.
  int64_t Pump(const std::function<bool()>& cond, uint64_t maxMs, uint64_t stepMs = 100) {
    const uint64_t start = Clock::NowMs();
    while (Clock::NowMs() - start <= maxMs) {
      if (cond()) return int64_t(Clock::NowMs() - start);
      if (!Clock::AwaitBlocked("alarmrecv", kPeerWaitMs)) return -1;
      // The simulator runs in real time: the clock moves on only once it has
      // answered what the worker sent and the worker, having read it, waits
      // again.
      if (!Settle() || !Clock::AwaitBlocked("alarmrecv", kPeerWaitMs)) return -1;
      if (cond()) return int64_t(Clock::NowMs() - start);
      Clock::Advance(stepMs);
    }
    return cond() ? int64_t(Clock::NowMs() - start) : -1;
  }
  static int Count(PeerProcess& p, const std::string& prefix) {
    return int(p.CountPrinted(StartsWith(prefix)));
  }
  std::function<bool()> Line(PeerProcess& p, const std::string& prefix, int n = 1) {
    return [&p, prefix, n] { return Count(p, prefix) >= n; };
  }
  // The simulator handles the datagrams of each of its UDP sockets in turn:
  // once it has logged a mark sent to every one of them, it has answered the
  // worker's queries before it. The answers are read once no UDP socket of
  // the namespace holds data.
  bool Settle() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    for (const std::string& h : udpHosts_) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(srv_->port(0)));
      inet_pton(AF_INET, h.c_str(), &to.sin_addr);
      if (sendto(fd, "MARK", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 4) ++marks_;
    }
    close(fd);
    return srv_->WaitForCount(StartsWith("MARK "), marks_) &&
           WaitReal([] { return !UdpQueued(); }, kPeerWaitMs);
  }
  // Whether a UDP socket of the namespace holds unread data.
  static bool UdpQueued() {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues;
      f >> sl >> local >> remote >> st >> queues;  // queues: tx:rx in hex
      const size_t colon = queues.find(':');
      if (colon != std::string::npos && std::strtoul(queues.c_str() + colon + 1, nullptr, 16) != 0)
        return true;
    }
    return false;
  }
  NPC_HANDLE h_ = nullptr;
  PeerProcess* srv_ = nullptr;
  std::vector<std::string> udpHosts_;
  size_t marks_ = 0;
  ClockWatchdog guard_{60000};
};

TEST_F(AlarmRecv, RotationLoginHeartbeatEchoAndPushRecords) {
  ASSERT_TRUE(UseHostsFile("127.0.0.2 alarm.test\n127.0.0.3 alarm.test\n127.0.0.4 alarm.test\n"));
  _NPC_S_SYS_IPADDR* table = nullptr;
  NPC_INT n = 0;
  ASSERT_EQ(NPC_F_SYS_SOCKET_GetDomainIpAddrTable("alarm.test", &table, &n), 0);
  ASSERT_EQ(n, 3);
  std::vector<std::string> order;
  for (int i = 0; i < n; ++i) order.push_back(table[i].szIpaddr);
  std::free(table);
  PeerProcess srv("alarm_server.py",
                  {"--udp-hosts", "127.0.0.2,127.0.0.3,127.0.0.4", "--answer-from", "4",
                   "--hb-request", "--push", "anno", "--push", "dev", "--push", "village"});
  ASSERT_TRUE(srv.started());
  ASSERT_NO_FATAL_FAILURE(Start(srv, "alarm.test", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  ASSERT_GE(Pump(Line(srv, "LOGIN "), 20000), 0);
  // One datagram every 2 s, in table order from index (time % 3) = 0.
  // Every query came before the login.
  std::vector<std::string> to;
  for (const auto& l : Matching(srv.LinesThrough(StartsWith("LOGIN ")), StartsWith("QUERY ")))
    to.push_back(l.substr(l.find("to=") + 3, l.find(" user") - l.find("to=") - 3));
  ASSERT_EQ(to.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(to[i], order[i % 3]) << i;
  EXPECT_TRUE(srv.WaitForLine("QUERY n=1 to=" + order[0] + " user=alice", 3000));
  EXPECT_TRUE(srv.WaitForLine("LOGIN listener=main", 3000));
  EXPECT_TRUE(srv.WaitForLine("value=7 text3=a third text longer than 27", 3000));
  ASSERT_GE(Pump([&] { return ConnState() == 2; }, 5000), 0);
  ASSERT_GE(Pump(Line(srv, "HB_ECHO type=1"), 5000), 0) << "a heartbeat request is echoed";

  NPC_BYTE rec[NPC_D_MPI_MON_PUSH_MSG_SIZE];
  ASSERT_GE(Pump([&] { return NPC_F_MPI_MON_AS_GetAlarmMsg(h_, rec, 0) == 1; }, 5000), 0);
  EXPECT_EQ(RdLe32(rec), 11u);
  std::string text(reinterpret_cast<const char*>(rec + 4));
  EXPECT_EQ(text, std::string(1023, 'A')) << "2000 characters cut to 1023";
  ASSERT_GE(Pump([&] { return NPC_F_MPI_MON_AS_GetAlarmMsg(h_, rec, 0) == 1; }, 5000), 0);
  EXPECT_EQ(RdLe32(rec), 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rec + 72), "DEV1");
  EXPECT_STREQ(reinterpret_cast<const char*>(rec + 104), "Front door");
  EXPECT_EQ(RdLe32(rec + 232), 3u);
  EXPECT_EQ(RdLe16(rec + 236), 2026);
  EXPECT_EQ(RdLe32(rec + 248), 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rec + 252), "motion");
  EXPECT_EQ(RdLe32(rec + 384), 6u);
  ASSERT_GE(Pump([&] { return NPC_F_MPI_MON_AS_GetAlarmMsg(h_, rec, 0) == 1; }, 5000), 0);
  EXPECT_EQ(RdLe32(rec), 8u);
  EXPECT_STREQ(reinterpret_cast<const char*>(rec + 352), "v5");
  EXPECT_STREQ(reinterpret_cast<const char*>(rec + 436), "tail text");
  for (const auto& l : srv.LinesPrinted()) EXPECT_EQ(l.rfind("BAD", 0), std::string::npos) << l;
}

TEST_F(AlarmRecv, InvalidAndForeignAnswersAreIgnored) {
  PeerProcess srv("alarm_server.py", {"--bad-answers", "--answer-from", "2"});
  ASSERT_TRUE(srv.started());
  ASSERT_NO_FATAL_FAILURE(Start(srv));
  ASSERT_GE(Pump(Line(srv, "LOGIN "), 20000), 0);
  EXPECT_EQ(Count(srv, "QUERY "), 2) << "the first query's answers were all refused";
  EXPECT_EQ(Count(srv, "CONN decoy"), 0) << "an answer from another port is not taken";
  EXPECT_EQ(Count(srv, "LOGIN listener=main"), 1);
}

TEST_F(AlarmRecv, RedirectGoesToTheNewServerWithoutAQuery) {
  PeerProcess srv("alarm_server.py", {"--login-results", "11,0"});
  ASSERT_TRUE(srv.started());
  ASSERT_NO_FATAL_FAILURE(Start(srv));
  ASSERT_GE(Pump(Line(srv, "LOGIN listener=main"), 20000), 0);
  ASSERT_GE(Pump([&] { return ConnState() == 0; }, 5000), 0);
  int64_t t = Pump(Line(srv, "LOGIN listener=redirect"), 20000);
  ASSERT_GE(t, 0);
  EXPECT_GE(t, 9000) << "the next attempt waits 10 s";
  EXPECT_EQ(Count(srv, "QUERY "), 1);
  ASSERT_GE(Pump([&] { return ConnState() == 2; }, 5000), 0);
}

TEST_F(AlarmRecv, UserErrorAsksTheAddressAgain) {
  PeerProcess srv("alarm_server.py", {"--login-results", "3,0"});
  ASSERT_TRUE(srv.started());
  ASSERT_NO_FATAL_FAILURE(Start(srv));
  ASSERT_GE(Pump(Line(srv, "LOGIN ", 2), 40000), 0);
  EXPECT_EQ(Count(srv, "QUERY "), 2);
  ASSERT_GE(Pump([&] { return ConnState() == 2; }, 5000), 0);
}

TEST_F(AlarmRecv, SixtySecondsOfSilenceEndTheLink) {
  PeerProcess srv("alarm_server.py", {"--no-hb-answer"});
  ASSERT_TRUE(srv.started());
  ASSERT_NO_FATAL_FAILURE(Start(srv));
  ASSERT_GE(Pump([&] { return ConnState() == 2; }, 20000), 0);
  const uint64_t loggedIn = Clock::NowMs();
  int64_t t = Pump([&] { return ConnState() == 0; }, 70000, 500);
  ASSERT_GE(t, 0);
  EXPECT_GE(Clock::NowMs() - loggedIn, 59000u);
  EXPECT_LE(Clock::NowMs() - loggedIn, 62000u);
  EXPECT_GE(Count(srv, "HB_REQ"), 2) << "heartbeats every 20 s went out meanwhile";
  ASSERT_TRUE(srv.WaitForLine("CLOSED main", 3000));
}

TEST_F(AlarmRecv, BlackholedConnectGivesUpAfter20s) {
  PeerProcess srv("alarm_server.py", {});
  ASSERT_TRUE(srv.started());
  ASSERT_TRUE(Nft("table inet alarmrecv {\n chain out { type filter hook output priority 0;\n"
                  "  tcp dport " + std::to_string(srv.port(1)) + " drop\n }\n}\n"));
  ASSERT_NO_FATAL_FAILURE(Start(srv));
  ASSERT_GE(Pump(Line(srv, "ANSWER "), 5000), 0);
  ASSERT_GE(Pump([&] { return ConnState() == 1; }, 1000), 0);
  const uint64_t start = Clock::NowMs();
  ASSERT_GE(Pump([&] { return ConnState() == 0; }, 25000), 0);
  EXPECT_GE(Clock::NowMs() - start, 19000u);
  EXPECT_LE(Clock::NowMs() - start, 21500u);
  EXPECT_EQ(Count(srv, "CONN "), 0);
  // The address stays known: the next attempt connects without a query.
  ASSERT_GE(Pump([&] { return ConnState() == 1; }, 12000), 0);
  EXPECT_EQ(Count(srv, "QUERY "), 1);
  Sh("nft delete table inet alarmrecv");
}

TEST(AlarmRecvParts, QueryBytesAndAnswerChecks) {
  NPC_BYTE q[NPC_D_MPI_MON_AS_QUERY_LEN];
  NPC_F_MPI_MON_PR_ARWD_BuildQuery("bob", "txt", q);
  EXPECT_EQ(RdLe32(q), 0xFFABEFC1u);
  EXPECT_EQ(RdLe16(q + 26), 248);
  EXPECT_EQ(RdLe32(q + 28), 0xFFFFFFFFu);
  EXPECT_EQ(RdLe32(q + 32), 220u);
  EXPECT_EQ(RdLe16(q + 44), 0x0100);
  EXPECT_EQ(RdLe32(q + 48), 0x140005u);
  EXPECT_EQ(RdLe32(q + 64), 180u);
  EXPECT_STREQ(reinterpret_cast<const char*>(q + 68), "bob");
  EXPECT_STREQ(reinterpret_cast<const char*>(q + 100), "txt");
  // An answer: fields checked one by one.
  NPC_BYTE a[248] = {};
  WrLe32(a, 0xFFABEFC1u);
  WrLe16(a + 26, 248);
  WrLe32(a + 28, 0xFFFFFFFFu);
  WrLe32(a + 48, 0x140005u);
  std::memcpy(a + 228, "10.1.2.3", 8);
  WrLe16(a + 244, 9100);
  NPC_CHAR addr[16] = {};
  NPC_USHORT port = 0;
  EXPECT_TRUE(NPC_F_MPI_MON_PR_ARWD_ParseQueryAnswer(a, sizeof a, addr, &port));
  EXPECT_STREQ(addr, "10.1.2.3");
  EXPECT_EQ(port, 9100);
  EXPECT_FALSE(NPC_F_MPI_MON_PR_ARWD_ParseQueryAnswer(a, 247, addr, &port)) << "size field";
  WrLe32(a + 60, 1);
  EXPECT_FALSE(NPC_F_MPI_MON_PR_ARWD_ParseQueryAnswer(a, sizeof a, addr, &port)) << "result";
  // Framing: a size below the front or above 0xFFFFF is an error, never a loop.
  NPC_BYTE f[40] = {};
  WrLe32(f, 0xFFFFFFFFu);
  bool error = false;
  for (uint32_t size : {0u, 39u, 0x100000u}) {
    WrLe32(f + 4, size);
    EXPECT_EQ(NPC_F_MPI_MON_PR_ARWD_NextPacket(f, sizeof f, &error), 0u);
    EXPECT_TRUE(error) << size;
  }
  WrLe32(f + 4, 40);
  EXPECT_EQ(NPC_F_MPI_MON_PR_ARWD_NextPacket(f, sizeof f, &error), 40u);
  EXPECT_EQ(NPC_F_MPI_MON_PR_ARWD_NextPacket(f, 39, &error), 0u);
  EXPECT_FALSE(error);
  NPC_BYTE rec[NPC_D_MPI_MON_PUSH_MSG_SIZE];
  EXPECT_FALSE(NPC_F_MPI_MON_PR_ARWD_MapPush(0x30407, f, 40, rec)) << "shorter than its fields";
  EXPECT_EQ(NPC_F_MPI_MON_AS_GetAlarmMsg(nullptr, rec, 0), 0);
  NPC_INT s = 0;
  EXPECT_EQ(NPC_F_MPI_MON_AS_QuerySrvConnState(nullptr, &s), 0);
  NPC_F_MPI_MON_AS_StopAlarmRecvServer(nullptr);
}

}  // namespace
}  // namespace npc::test
