#include "npc/runtime/NPC_SYS_Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <vector>

#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"
#include "tests/support/ClockWatchdog.h"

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
    npc::Clock::UseReal();  // first: the stop joins threads that wait on the clock
    NPC_F_SYS_TIMER_StopTimerServer(server_);
    NPC_F_TOOLS_QUEUE_FreeQueue(&queue_);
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
  // Moves the manual clock once a tick thread is blocked in its wait.
  static void Step(uint64_t ms) {
    ASSERT_TRUE(npc::Clock::AwaitBlocked("timer-tick"));
    npc::Clock::Advance(ms);
  }
  // Waits (real time) until q holds n notifications.
  static bool AwaitCount(NPC_HANDLE q, NPC_INT n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (NPC_F_TOOLS_QUEUE_GetCount(q) < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  NPC_HANDLE server_ = nullptr;
  NPC_HANDLE queue_ = nullptr;
};

TEST_F(TimerTest, NotificationCarriesIdPeriodAndPointerSizedUser) {
  npc::Clock::UseManual();
  int owner = 0;
  NPC_DWORD id = NPC_F_SYS_TIMER_SetTimer(server_, 1, 30, queue_, uintptr_t(&owner));
  ASSERT_NE(id, 0u);
  ASSERT_NO_FATAL_FAILURE(Step(30));
  ASSERT_TRUE(AwaitCount(queue_, 1));
  auto notes = CollectReal(queue_, 5);
  ASSERT_EQ(notes.size(), 1u);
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
  // 1000 ms timers registered 300 ms apart, on the manual clock.
  npc::Clock::UseManual();
  NPC_DWORD a = NPC_F_SYS_TIMER_SetTimer(server_, 1, 1000, queue_, 1);
  ASSERT_NO_FATAL_FAILURE(Step(300));
  NPC_DWORD b = NPC_F_SYS_TIMER_SetTimer(server_, 1, 1000, queue_, 2);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 1);
  NPC_DWORD c = NPC_F_SYS_TIMER_SetTimer(server_, 1, 700, queue_, 3);
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 2);
  NPC_F_SYS_TIMER_KillTimer(server_, c);
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 1);
  // Every tick notifies both, newest first, in the same distribute pass: the
  // 300 ms between their registrations are gone.
  ASSERT_NO_FATAL_FAILURE(Step(700));  // the shared tick's first second
  for (int tick = 0; tick < 3; ++tick) {
    if (tick > 0) {
      ASSERT_NO_FATAL_FAILURE(Step(1000));
    }
    ASSERT_TRUE(AwaitCount(queue_, 2)) << "tick " << tick;
    auto notes = CollectReal(queue_, 5);
    ASSERT_EQ(notes.size(), 2u) << "tick " << tick;
    EXPECT_EQ(notes[0].n.dwTimerId, b);
    EXPECT_EQ(notes[1].n.dwTimerId, a);
  }
}

TEST_F(TimerTest, OneShotFiresOnceAndLeaves) {
  npc::Clock::UseManual();
  NPC_DWORD id = NPC_F_SYS_TIMER_SetTimer(server_, 0, 50, queue_, 9);
  ASSERT_NE(id, 0u);
  ASSERT_NO_FATAL_FAILURE(Step(50));
  ASSERT_TRUE(AwaitCount(queue_, 1));
  auto notes = CollectReal(queue_, 5);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].n.dwTimerId, id);
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTimerNum(server_), 0);
  // Its period is unused now, so its tick thread went with it.
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 0);
  EXPECT_FALSE(NPC_F_SYS_TIMER_ReSetTimer(server_, id, 60));
}

TEST_F(TimerTest, KillStopsTheTickOnlyWhenThePeriodIsUnused) {
  npc::Clock::UseManual();  // the tick thread's sleep ends only when woken
  NPC_DWORD a = NPC_F_SYS_TIMER_SetTimer(server_, 1, 5000, queue_, 0);
  NPC_DWORD b = NPC_F_SYS_TIMER_SetTimer(server_, 1, 5000, queue_, 0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 1);
  NPC_F_SYS_TIMER_KillTimer(server_, a);
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 1);
  // The tick thread sleeps 5 s; the kill wakes it instead of waiting (on
  // the clock that stands still a kill that waited would not return: the
  // watchdog ends it, and fails the test).
  ASSERT_TRUE(npc::Clock::AwaitBlocked("timer-tick"));
  {
    npc::test::ClockWatchdog watchdog;
    NPC_F_SYS_TIMER_KillTimer(server_, b);
  }
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 0);
  NPC_F_SYS_TIMER_KillTimer(server_, 12345);  // unknown: ignored
}

TEST_F(TimerTest, ReSetMovesToTheNewPeriod) {
  npc::Clock::UseManual();  // the tick thread's sleep ends only when woken
  NPC_DWORD id = NPC_F_SYS_TIMER_SetTimer(server_, 1, 4000, queue_, 0);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(NPC_F_SYS_TIMER_ReSetTimer(server_, id, 4000));  // unchanged
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 1);
  // The old tick thread sleeps 4 s; the re-set wakes it instead of waiting
  // (one that waited would not return: the watchdog ends it, and fails).
  ASSERT_TRUE(npc::Clock::AwaitBlocked("timer-tick"));
  {
    npc::test::ClockWatchdog watchdog;
    EXPECT_TRUE(NPC_F_SYS_TIMER_ReSetTimer(server_, id, 40));
  }
  EXPECT_EQ(NPC_F_SYS_TIMER_QueryTickThreadNum(server_), 1);
  ASSERT_NO_FATAL_FAILURE(Step(40));
  ASSERT_TRUE(AwaitCount(queue_, 1));
  auto notes = CollectReal(queue_, 5);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes.back().n.dwPeriodMs, 40u);
  EXPECT_FALSE(NPC_F_SYS_TIMER_ReSetTimer(server_, id + 1, 40));
}

TEST_F(TimerTest, FullQueueLosesThatNotificationOnly) {
  // On the real clock: expiries must meet a full queue while the test
  // waits, which a stepped clock cannot order against the distributing thread.
  NPC_HANDLE small = nullptr;
  ASSERT_TRUE(NPC_F_TOOLS_QUEUE_InitQueue(&small, 1));
  NPC_DWORD id = NPC_F_SYS_TIMER_SetTimer(server_, 1, 40, small, 0);
  ASSERT_NE(id, 0u);
  npc::Clock::SleepMs(220);  // about five expiries against room for one
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(small), 1);
  auto drained = CollectReal(small, 1);
  EXPECT_EQ(drained.size(), 1u);
  // The next period notifies again.
  auto next = CollectReal(small, 400);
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
  npc::Clock::UseManual();
  NPC_DWORD id = NPC_F_SYS_TIMER_SetTimer(server_, 1, 20, queue_, 0);
  ASSERT_NE(id, 0u);
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(Step(20));
  ASSERT_TRUE(AwaitCount(queue_, 5));
  npc::Clock::UseReal();  // the stop joins threads that wait on the clock
  NPC_F_SYS_TIMER_StopTimerServer(server_);
  server_ = nullptr;
  NPC_INT left = NPC_F_TOOLS_QUEUE_GetCount(queue_);
  EXPECT_GE(left, 5);  // one more may come in the real time before the stop
  npc::Clock::SleepMs(60);  // about three periods: nothing more comes
  EXPECT_EQ(NPC_F_TOOLS_QUEUE_GetCount(queue_), left);
}

}  // namespace
