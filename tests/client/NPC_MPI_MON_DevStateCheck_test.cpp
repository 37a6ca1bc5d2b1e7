// The device-state checker in a private namespace: a listening port, a
// refusing port and a port whose SYNs nftables drops, on the manual clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/support/LoopbackTools.h"
#include "tests/support/NetnsTools.h"
#include "tests/support/TestPaths.h"

using npc::test::WaitReal;

namespace {

class DevStateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(npc::test::InPrivateNetns()) << "run through tests/netns-run";
    listenSock_ = npc::test::BindLoopbackPort(&listenPort_, true);
    fcntl(listenSock_, F_SETFL, O_NONBLOCK);
    closedSock_ = npc::test::BindLoopbackPort(&closedPort_, false);
    droppedSock_ = npc::test::BindLoopbackPort(&droppedPort_, true);
    ASSERT_TRUE(npc::test::Nft("table inet dsct {\n chain out { type filter hook output priority 0;\n"
                               "  tcp dport " + std::to_string(droppedPort_) + " drop\n }\n}\n"));
    npc::Clock::UseManual();
    ASSERT_EQ(NPC_F_MPI_MON_CLT_DSCT_StartDevStateCheckWorkThread(&ck_), 1);
  }
  void TearDown() override {
    NPC_F_MPI_MON_CLT_DSCT_StopDevStateCheckWorkThread(&ck_);
    npc::Clock::UseReal();
    for (int s : {listenSock_, closedSock_, droppedSock_})
      if (s >= 0) close(s);
  }
  void Request(int port) {
    NPC_BYTE rec[NPC_D_MPI_MON_DSCT_RECORD_SIZE];
    NPC_F_MPI_MON_DSCT_EncodeRecord("127.0.0.1", NPC_USHORT(port), 0, rec);
    ASSERT_EQ(NPC_F_TOOLS_QUEUE_SetData(ck_.hRequQueue, rec, sizeof rec, 0), 1);
  }
  // Takes every posted result: port -> state.
  void Drain() {
    NPC_BYTE rec[NPC_D_MPI_MON_DSCT_RECORD_SIZE];
    NPC_INT len = sizeof rec;
    while (NPC_F_TOOLS_QUEUE_GetData(ck_.hResultQueue, rec, &len, 0)) {
      char addr[128];
      NPC_USHORT port = 0, state = 0;
      ASSERT_EQ(len, NPC_INT(sizeof rec));
      NPC_F_MPI_MON_DSCT_DecodeRecord(rec, addr, &port, &state);
      EXPECT_STREQ(addr, "127.0.0.1");
      results_.push_back({port, state, advanced_});
      len = sizeof rec;
    }
  }
  // Waits until the checker is blocked in its wait (the only thread that
  // waits on the clock here), moves the clock, and returns once the checker
  // has made its pass and is blocked again.
  void Step(uint64_t ms) {
    ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
    uint64_t loops = ck_.uLoops.load();
    npc::Clock::Advance(ms);
    advanced_ += ms;
    while (!WaitReal([&] { return ck_.uLoops.load() > loops; }, 10000)) {
      // Not seen to wake: move it once more (counted apart).
      npc::Clock::Advance(100);
      advanced_ += 100;
      extra_ += 100;
    }
    ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
  }
  int Accepted() {
    int n = 0;
    for (;;) {
      int a = accept(listenSock_, nullptr, nullptr);
      if (a < 0) return n;
      close(a);
      ++n;
    }
  }
  struct Result {
    int port;
    int state;
    uint64_t at;  // clock ms advanced when it was seen
  };
  const Result* Find(int port, size_t from = 0) {
    for (size_t i = from; i < results_.size(); ++i)
      if (results_[i].port == port) return &results_[i];
    return nullptr;
  }

  _NPC_S_MPI_MON_CLIENT_DEV_STATE_CHECK_THREAD_DATA ck_;
  int listenSock_ = -1, closedSock_ = -1, droppedSock_ = -1;
  int listenPort_ = 0, closedPort_ = 0, droppedPort_ = 0;
  uint64_t advanced_ = 0;
  uint64_t extra_ = 0;  // clock moved beyond the planned steps
  std::vector<Result> results_;
};

}  // namespace

TEST_F(DevStateCheckTest, ListeningRefusingAndDroppedPorts) {
  ASSERT_NO_FATAL_FAILURE(Request(listenPort_));
  ASSERT_NO_FATAL_FAILURE(Request(closedPort_));
  ASSERT_NO_FATAL_FAILURE(Request(droppedPort_));
  ASSERT_TRUE(WaitReal([&] { return ck_.uConnectsStarted.load() == 3; }, 5000));
  // The listening device's handshake is through before the first look (the
  // manual clock's second passes at once, loopback may lag on a loaded machine).
  ASSERT_TRUE(WaitReal([&] { return Accepted() == 1; }, 20000));
  for (int i = 0; i < 10 && !Find(droppedPort_); ++i) {
    ASSERT_NO_FATAL_FAILURE(Step(1000));
    ASSERT_NO_FATAL_FAILURE(Drain());
  }
  const Result* up = Find(listenPort_);
  const Result* refused = Find(closedPort_);
  const Result* dropped = Find(droppedPort_);
  ASSERT_TRUE(up && refused && dropped);
  // The answered ones finish at the first look, the dropped one at 8 s.
  EXPECT_EQ(up->state, 1);
  EXPECT_LE(up->at, 1000u + extra_);
  EXPECT_EQ(refused->state, 0);
  EXPECT_LE(refused->at, 1000u + extra_);
  EXPECT_EQ(dropped->state, 0);
  EXPECT_GE(dropped->at, 8000u);
  EXPECT_LE(dropped->at, 9000u + extra_);
  EXPECT_EQ(ck_.uConnectsStarted.load(), 3u);
}

TEST_F(DevStateCheckTest, ResultReusedForTwoSecondsThenProbedAgain) {
  ASSERT_NO_FATAL_FAILURE(Request(listenPort_));
  ASSERT_TRUE(WaitReal([&] { return ck_.uConnectsStarted.load() == 1; }, 5000));
  while (!Find(listenPort_) && advanced_ < 3000) {
    ASSERT_NO_FATAL_FAILURE(Step(1000));
    ASSERT_NO_FATAL_FAILURE(Drain());
  }
  ASSERT_NE(Find(listenPort_), nullptr);
  ASSERT_TRUE(WaitReal([&] { return Accepted() == 1; }, 2000));
  // A second request within 2 s is answered from the record: no new SYN.
  size_t seen = results_.size();
  ASSERT_NO_FATAL_FAILURE(Request(listenPort_));
  ASSERT_TRUE(WaitReal([&] {
    Drain();
    return Find(listenPort_, seen) != nullptr;
  }, 2000));
  EXPECT_EQ(Find(listenPort_, seen)->state, 1);
  EXPECT_EQ(ck_.uConnectsStarted.load(), 1u);
  EXPECT_EQ(Accepted(), 0);
  // Once the result is older than 2 s the record goes and a request probes again.
  ASSERT_NO_FATAL_FAILURE(Step(1000));
  ASSERT_NO_FATAL_FAILURE(Step(1000));
  ASSERT_NO_FATAL_FAILURE(Step(1000));
  ASSERT_NO_FATAL_FAILURE(Request(listenPort_));
  ASSERT_TRUE(WaitReal([&] { return ck_.uConnectsStarted.load() == 2; }, 5000));
  ASSERT_TRUE(WaitReal([&] { return Accepted() == 1; }, 2000));
}

// 200 unreachable devices hold no more than 64 connects at a time; the rest
// wait their turn, and a listening device asked for last is still found.
TEST_F(DevStateCheckTest, ConnectsInFlightAreBoundedAndTheRestWait) {
  constexpr int kFirst = 41000, kCount = 200;
  ASSERT_TRUE(npc::test::Nft("table inet dsct_many {\n chain out { type filter hook output "
                             "priority 0;\n  tcp dport " + std::to_string(kFirst) + "-" +
                             std::to_string(kFirst + kCount - 1) + " drop\n }\n}\n"));
  for (int i = 0; i < kCount; ++i) Request(kFirst + i);
  Request(listenPort_);
  ASSERT_TRUE(WaitReal([&] { return ck_.uRequestsTaken.load() == kCount + 1u; }, 20000));
  ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
  EXPECT_EQ(ck_.uConnectsStarted.load(), uint64_t(NPC_D_MPI_MON_DSCT_MAX_CONNECTS));
  EXPECT_EQ(ck_.iPending.load(), NPC_D_MPI_MON_DSCT_MAX_CONNECTS);
  // Every 8 s a batch of dropped connects ends and the next batch starts.
  // Once the listening device's connect is under way (it was asked for
  // last, so it starts last), its handshake is let through before the clock
  // moves on: seconds of the manual clock pass in microseconds, quicker than
  // loopback on a loaded machine.
  const uint64_t allStarted = 3u * NPC_D_MPI_MON_DSCT_MAX_CONNECTS + 8 + 1;
  bool handshaken = false;
  while (!Find(listenPort_) && advanced_ < 60000) {
    if (!handshaken && ck_.uConnectsStarted.load() == allStarted) {
      ASSERT_TRUE(WaitReal([&] { return Accepted() == 1; }, 20000));
      handshaken = true;
    }
    Step(1000);
    EXPECT_LE(ck_.iPending.load(), NPC_D_MPI_MON_DSCT_MAX_CONNECTS);
    Drain();
  }
  const Result* up = Find(listenPort_);
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->state, 1);
  EXPECT_GE(up->at, 3 * 8000u);  // behind three full batches of unreachable ones
  int unreachable = 0;
  for (const Result& r : results_) unreachable += r.port != listenPort_ && r.state == 0;
  EXPECT_EQ(unreachable, 3 * NPC_D_MPI_MON_DSCT_MAX_CONNECTS);
  EXPECT_EQ(ck_.uConnectsStarted.load(), allStarted);
}
