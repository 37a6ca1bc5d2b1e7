#include "npc/runtime/NPC_SYS_Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vector>

#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

struct Note {
  _NPC_S_SYS_TIMER_NOTIFY_DATA n;
  uint64_t atMs;
};

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = NPC_F_SYS_TIMER_StartTimerServer(1);
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(NPC_F_TOOLS_QUEUE_InitQueue(&queue_, 1000));
  }
  void TearDown() override {
    NPC_F_SYS_TIMER_StopTimerServer(server_);
    NPC_F_TOOLS_QUEUE_FreeQueue(&queue_);
    npc::Clock::UseReal();
  }
  // Notifications arriving on q within ms of clock time.
  static std::vector<Note> Collect(NPC_HANDLE q, int ms) {
    std::vector<Note> out;
    uint64_t end = npc::Clock::NowMs() + uint64_t(ms);
    for (;;) {
      uint64_t now = npc::Clock::NowMs();
      if (now >= end) break;
      Note note{};
      NPC_INT len = sizeof note.n;
      if (NPC_F_TOOLS_QUEUE_GetData(q, &note.n, &len, NPC_INT(end - now))) {
        EXPECT_EQ(len, NPC_INT(sizeof note.n));
        note.atMs = npc::Clock::NowMs();
        out.push_back(note);
      }
    }
    return out;
  }
  // Notifications arriving on q within ms of real time (for the manual clock,
  // which does not move while the test waits).
  static std::vector<Note> CollectReal(NPC_HANDLE q, int ms) {
    std::vector<Note> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      Note note{};
      NPC_INT len = sizeof note.n;
      if (NPC_F_TOOLS_QUEUE_GetData(q, &note.n, &len, 0))
        out.push_back(note);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }
  NPC_HANDLE server_ = nullptr;
  NPC_HANDLE queue_ = nullptr;
};

TEST_F(TimerTest, NotificationCarriesIdPeriodAndPointerSizedUser) {
  int owner = 0;
  NPC_DWORD id = NPC_F_SYS_TIMER_SetTimer(server_, 1, 30, queue_, uintptr_t(&owner));
  ASSERT_NE(id, 0u);
  auto notes = Collect(queue_, 300);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0].n.dwTimerId, id);
  EXPECT_EQ(notes[0].n.dwPeriodMs, 30u);
  EXPECT_EQ(notes[0].n.user, uintptr_t(&owner));
}

// On the manual clock the cadence is exact: one notification for every
// period the clock moves, none in between, whatever the machine's load. The
// clock moves only while the tick thread is blocked in its wait.
TEST_F(TimerTest, RepeatTimerKeepsItsCadence) {
  npc::Clock::UseManual();
  NPC_DWORD id = NPC_F_SYS_TIMER_SetTimer(server_, 1, 100, queue_, 0);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(npc::Clock::AwaitBlocked("timer-tick"));
  EXPECT_TRUE(CollectReal(queue_, 30).empty());
  for (int k = 0; k < 5; ++k) {
    npc::Clock::Advance(60);
    EXPECT_TRUE(CollectReal(queue_, 30).empty()) << "fired before its period, step " << k;
    npc::Clock::Advance(40);
    std::vector<Note> notes;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (notes.empty() && std::chrono::steady_clock::now() < deadline)
      notes = CollectReal(queue_, 5);
    ASSERT_EQ(notes.size(), 1u) << "step " << k;
    EXPECT_EQ(notes[0].n.dwTimerId, id);
    ASSERT_TRUE(npc::Clock::AwaitBlocked("timer-tick"));  // waiting for the next period
    ASSERT_TRUE(npc::Clock::AwaitBlocked("timer-distribute"));
    EXPECT_TRUE(CollectReal(queue_, 5).empty()) << "a second notification, step " << k;
  }
  npc::Clock::UseReal();
}

TEST_F(TimerTest, TimersOfOnePeriodShareATickAndExpireTogether) {
  // A long rule run fast: 1000 ms timers registered 300 ms apart, on a clock
  // ten times faster than real time.
  npc::Clock::UseScaled(10);
  NPC_DWORD a = NPC_F_SYS_TIMER_SetTimer(server_, 1, 1000, queue_, 1);
  npc::Clock::SleepMs(300);
  NPC_DWORD b = NPC_F_SYS_TIMER_SetTimer(server_, 1, 1000, queue_, 2);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 1);
  NPC_DWORD c = NPC_F_SYS_TIMER_SetTimer(server_, 1, 700, queue_, 3);
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 2);
  NPC_F_SYS_TIMER_KillTimer(server_, c);
  auto notes = Collect(queue_, 3500);
  std::vector<Note> ab;
  for (const Note& n : notes)
    if (n.n.dwTimerId != c) ab.push_back(n);
  ASSERT_GE(ab.size(), 4u);
  // Every tick notifies both, newest first, in the same distribute pass.
  size_t start = ab[0].n.dwTimerId == b ? 0 : 1;
  for (size_t i = start; i + 1 < ab.size(); i += 2) {
    EXPECT_EQ(ab[i].n.dwTimerId, b);
    EXPECT_EQ(ab[i + 1].n.dwTimerId, a);
    EXPECT_LE(ab[i + 1].atMs - ab[i].atMs, 200u) << "clock ms between the pair";
  }
}

TEST_F(TimerTest, OneShotFiresOnceAndLeaves) {
  NPC_DWORD id = NPC_F_SYS_TIMER_SetTimer(server_, 0, 50, queue_, 9);
  ASSERT_NE(id, 0u);
  auto notes = Collect(queue_, 300);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].n.dwTimerId, id);
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTimerNum(server_), 0);
  // Its period is unused now, so its tick thread went with it.
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 0);
  EXPECT_FALSE(NPC_F_SYS_TIMER_ReSetTimer(server_, id, 60));
}

TEST_F(TimerTest, KillStopsTheTickOnlyWhenThePeriodIsUnused) {
  NPC_DWORD a = NPC_F_SYS_TIMER_SetTimer(server_, 1, 5000, queue_, 0);
  NPC_DWORD b = NPC_F_SYS_TIMER_SetTimer(server_, 1, 5000, queue_, 0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 1);
  NPC_F_SYS_TIMER_KillTimer(server_, a);
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 1);
  // The tick thread sleeps 5 s; the kill wakes it instead of waiting.
  uint64_t t0 = npc::Clock::NowMs();
  NPC_F_SYS_TIMER_KillTimer(server_, b);
  EXPECT_LT(npc::Clock::NowMs() - t0, 4000u);  // a kill that waited would take 5 s
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 0);
  NPC_F_SYS_TIMER_KillTimer(server_, 12345);  // unknown: ignored
}

TEST_F(TimerTest, ReSetMovesToTheNewPeriod) {
  NPC_DWORD id = NPC_F_SYS_TIMER_SetTimer(server_, 1, 4000, queue_, 0);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(NPC_F_SYS_TIMER_ReSetTimer(server_, id, 4000));  // unchanged
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 1);
  uint64_t t0 = npc::Clock::NowMs();
  EXPECT_TRUE(NPC_F_SYS_TIMER_ReSetTimer(server_, id, 40));
  EXPECT_LT(npc::Clock::NowMs() - t0, 3000u);  // a re-set that waited would take 4 s
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 1);
  auto notes = Collect(queue_, 400);
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes.back().n.dwPeriodMs, 40u);
  EXPECT_FALSE(NPC_F_SYS_TIMER_ReSetTimer(server_, id + 1, 40));
}

TEST_F(TimerTest, FullQueueLosesThatNotificationOnly) {
  NPC_HANDLE small = nullptr;
  ASSERT_TRUE(NPC_F_TOOLS_QUEUE_InitQueue(&small, 1));
  NPC_DWORD id = NPC_F_SYS_TIMER_SetTimer(server_, 1, 40, small, 0);
  ASSERT_NE(id, 0u);
  npc::Clock::SleepMs(220);  // about five expiries against room for one
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(small), 1);
  auto drained = Collect(small, 1);
  EXPECT_EQ(drained.size(), 1u);
  // The next period notifies again.
  auto next = Collect(small, 400);
  EXPECT_GE(next.size(), 1u);
  NPC_F_SYS_TIMER_KillTimer(server_, id);
  NPC_F_TOOLS_QUEUE_FreeQueue(&small);
}

TEST_F(TimerTest, IdsAscendAndFailuresReturnZero) {
  NPC_DWORD a = NPC_F_SYS_TIMER_SetTimer(server_, 1, 1000, queue_, 0);
  NPC_DWORD b = NPC_F_SYS_TIMER_SetTimer(server_, 1, 1000, queue_, 0);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(NPC_F_SYS_TIMER_SetTimer(nullptr, 1, 1000, queue_, 0), 0u);
  EXPECT_EQ(NPC_F_SYS_TIMER_SetTimer(server_, 1, 0, queue_, 0), 0u);
  EXPECT_EQ(NPC_F_SYS_TIMER_SetTimer(server_, 1, 1000, nullptr, 0), 0u);
  EXPECT_FALSE(NPC_F_SYS_TIMER_ReSetTimer(nullptr, a, 10));
  NPC_F_SYS_TIMER_KillTimer(nullptr, a);
  NPC_F_SYS_TIMER_StopTimerServer(nullptr);
}

TEST_F(TimerTest, StopLeavesQueuedNotifications) {
  NPC_DWORD id = NPC_F_SYS_TIMER_SetTimer(server_, 1, 20, queue_, 0);
  ASSERT_NE(id, 0u);
  npc::Clock::SleepMs(100);
  NPC_F_SYS_TIMER_StopTimerServer(server_);
  server_ = nullptr;
  NPC_INT left = NPC_F_TOOLS_QUEUE_GetCount(queue_);
  EXPECT_GE(left, 2);
  npc::Clock::SleepMs(60);
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(queue_), left);
}

}  // namespace
