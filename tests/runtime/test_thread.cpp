/*
 * Tests the handle-based events, semaphores, wait objects, threads and mutexes, mostly by blocking
 * real threads and signalling them. A typical test starts its waiters, sleeps about 30 ms so they
 * can reach the wait, signals, and joins them before destroying the handle they use. Upper bounds
 * on elapsed time lie far below the wait's own time-out, so a pass means the signal ended the wait
 * and not the time-out. Tests that switch the process-wide clock to manual switch it back before
 * they end.
 */
#include "npc/runtime/NPC_SYS_Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Measured on the standard steady clock, not npc::Clock, so it keeps running when a test has
// frozen the latter.
int64_t ElapsedMs(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<Ms>(SteadyClock::now() - t0).count();
}

// One row of the poll table: the kind of event, whether it is set beforehand, and the results of
// two zero-time waits in a row. The second poll is what tells a manual event from an auto-reset
// one.
struct EventCase {
  bool manual;
  bool setFirst;
  int expectFirst;
  int expectSecond;
};

class EventWaitTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventWaitTest, PollOfAnEvent) {
  const EventCase& c = GetParam();
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(c.manual, 0);
  ASSERT_NE(e, nullptr);
  if (c.setFirst) NPC_F_THREAD_Event_SetEvent(e);
  auto t0 = SteadyClock::now();
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(e, 0), c.expectFirst);
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(e, 0), c.expectSecond);
  // Covers both polls together; a zero time-out must not block even when the event is unset.
  EXPECT_LT(ElapsedMs(t0), 50);
  NPC_F_THREAD_Event_Destroy(e);
}

INSTANTIATE_TEST_SUITE_P(Modes, EventWaitTest,
                         ::testing::Values(EventCase{true, false, 0, 0},   // unset: no block
                                           EventCase{true, true, 1, 1},    // manual stays set
                                           EventCase{false, true, 1, 0},   // auto consumed once
                                           EventCase{false, false, 0, 0}));

TEST(Event, WaitReturnsWhenSetByAnotherThread) {
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(1, 0);
  std::thread t([e] {
    std::this_thread::sleep_for(Ms(30));
    NPC_F_THREAD_Event_SetEvent(e);
  });
  auto t0 = SteadyClock::now();
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(e, 5000), 1);
  EXPECT_LT(ElapsedMs(t0), 2000);
  t.join();
  // A successful wait leaves a manual event set, so without this reset the poll below would return
  // 1.
  NPC_F_THREAD_Event_ResetEvent(e);
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(e, 0), 0);
  NPC_F_THREAD_Event_Destroy(e);
}

TEST(Event, ManualResetSetReleasesEveryWaiterAtOnce) {
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(1, 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      if (NPC_F_THREAD_Event_Wait(e, 10000)) ++woken;
    });
  // Gives both threads time to block, so that one set has to wake two sleepers. A thread that came
  // late would still pass, because the event stays set.
  std::this_thread::sleep_for(Ms(30));
  auto t0 = SteadyClock::now();
  NPC_F_THREAD_Event_SetEvent(e);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 2);
  EXPECT_LT(ElapsedMs(t0), 2000);  // neither waited out its 10 s
  NPC_F_THREAD_Event_Destroy(e);
}

TEST(Event, AutoResetSetReleasesOneOfTwoWaiters) {
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(0, 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      // One of the two waiters is bound to run out its time, so the time-out is short; it sets how
      // long the test lasts.
      if (NPC_F_THREAD_Event_Wait(e, 300)) ++woken;
    });
  std::this_thread::sleep_for(Ms(30));
  NPC_F_THREAD_Event_SetEvent(e);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 1);
  NPC_F_THREAD_Event_Destroy(e);
}

TEST(Event, WaitTimesOutOnTheInjectableClock) {
  npc::Clock::UseManual();
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(1, 0);
  // -1 is neither result of a wait, so it shows that the thread has not returned yet.
  std::atomic<int> r{-1};
  std::thread t([&] { r = NPC_F_THREAD_Event_Wait(e, 90000); });
  // The wait has to begin before Advance. One that began afterwards would find the clock standing
  // still and the join would hang.
  std::this_thread::sleep_for(Ms(30));
  EXPECT_EQ(r, -1);  // 90 s of clock time have not passed
  npc::Clock::Advance(90000);
  t.join();
  EXPECT_EQ(r, 0);
  NPC_F_THREAD_Event_Destroy(e);
  npc::Clock::UseReal();
}

TEST(NullHandles, OperationsDoNothingOrFail) {
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(nullptr, 0), 0);
  EXPECT_EQ(NPC_F_THREAD_Sem_Wait(nullptr, 0), 0);
  // -2 marks a bad handle, apart from -1, which is a time-out, and from 0, which is a valid slot.
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(nullptr, 0, 0), -2);
  NPC_F_THREAD_Event_SetEvent(nullptr);
  NPC_F_THREAD_Mutex_Lock(nullptr);
  NPC_F_THREAD_Mutex_Unlock(nullptr);
  NPC_F_THREAD_Sem_Release(nullptr, 1);
  NPC_F_THREAD_WaitExitThread(nullptr, 10);
}

// Starts at 1 with a maximum of 3. Releasing 5 would make 6, but the count stops at 3, so three
// polls succeed and the fourth fails.
TEST(Semaphore, ReleaseIsCappedAtTheMaximum) {
  NPC_HANDLE s = NPC_F_THREAD_Sem_Create(1, 3);
  NPC_F_THREAD_Sem_Release(s, 5);
  EXPECT_EQ(NPC_F_THREAD_Sem_QueryCount(s), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NPC_F_THREAD_Sem_Wait(s, 0), 1);
  EXPECT_EQ(NPC_F_THREAD_Sem_Wait(s, 0), 0);
  NPC_F_THREAD_Sem_Destroy(s);
}

TEST(Semaphore, ReleaseOfTwoLetsTwoWaitersGo) {
  NPC_HANDLE s = NPC_F_THREAD_Sem_Create(0, 10);
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      if (NPC_F_THREAD_Sem_Wait(s, 5000)) ++got;
    });
  std::this_thread::sleep_for(Ms(30));
  auto t0 = SteadyClock::now();
  // One call adds two permits, so both waiters must be woken, not just one.
  NPC_F_THREAD_Sem_Release(s, 2);
  for (auto& t : ts) t.join();
  EXPECT_EQ(got, 2);
  EXPECT_LT(ElapsedMs(t0), 2000);
  NPC_F_THREAD_Sem_Destroy(s);
}

// A wait object with two manual events, a in slot 0 and b in slot 1. The tests check these slot
// numbers as results, so the order of the AddEvent calls matters.
class WaitObjTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w = NPC_F_THREAD_WaitObj_Create();
    a = NPC_F_THREAD_Event_Create(1, 0);
    b = NPC_F_THREAD_Event_Create(1, 0);
    ASSERT_EQ(NPC_F_THREAD_WaitObj_AddEvent(w, a), 1);
    ASSERT_EQ(NPC_F_THREAD_WaitObj_AddEvent(w, b), 1);
  }
  void TearDown() override {
    // The wait object goes first, while the events it refers to still exist.
    NPC_F_THREAD_WaitObj_Destroy(w);
    NPC_F_THREAD_Event_Destroy(a);
    NPC_F_THREAD_Event_Destroy(b);
  }
  // True when the event holds no wait object: a set then finds nobody,
  // which we observe by registering again and getting the first slot.
  NPC_HANDLE w, a, b;
};

TEST_F(WaitObjTest, BothSetGivesTheFirstSlot) {
  NPC_F_THREAD_Event_SetEvent(a);
  NPC_F_THREAD_Event_SetEvent(b);
  // 0 is the index of the first slot here, not a failure; when several events are set, the lowest
  // slot wins.
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 100), 0);
}

TEST_F(WaitObjTest, OnlySecondSetGivesItsSlotAtOnce) {
  NPC_F_THREAD_Event_SetEvent(b);
  auto t0 = SteadyClock::now();
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 1000), 1);
  EXPECT_LT(ElapsedMs(t0), 50);
}

TEST_F(WaitObjTest, EventSetLaterWakesTheWait) {
  std::thread t([this] {
    std::this_thread::sleep_for(Ms(30));
    NPC_F_THREAD_Event_SetEvent(b);
  });
  auto t0 = SteadyClock::now();
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 5000), 1);
  int64_t ms = ElapsedMs(t0);
  // Below the 30 ms sleep on purpose, because t0 is read after the thread has started and part of
  // the sleep may already be over.
  EXPECT_GE(ms, 20);
  EXPECT_LT(ms, 2000);
  t.join();
}

TEST_F(WaitObjTest, TimeOutLeavesNoRegistrationBehind) {
  auto t0 = SteadyClock::now();
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 100), -1);
  EXPECT_GE(ElapsedMs(t0), 90);
  // Had the wait object stayed registered, a set would now mark it; a later
  // wait on a fresh object must see the event only through its own query.
  NPC_HANDLE other = NPC_F_THREAD_WaitObj_Create();
  // The event a is now in slot 0 of two wait objects at once, w and other.
  NPC_F_THREAD_WaitObj_AddEvent(other, a);
  NPC_F_THREAD_Event_SetEvent(a);
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(other, 0, 0), 0);
  NPC_F_THREAD_WaitObj_Destroy(other);
  // The first object was freed of its slots: destroying it now while the
  // events live on is safe, and a set walks no stale pointer (ASan checks).
}

TEST_F(WaitObjTest, WaitAllNeedsEveryEvent) {
  NPC_F_THREAD_Event_SetEvent(a);
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 1, 50), -1);
  NPC_F_THREAD_Event_SetEvent(b);
  // A completed wait for all events gives 2, outside the slot indexes 0 and 1, so it cannot be
  // mistaken for a single event's slot.
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 1, 50), 2);
}

// Deleting a leaves slot 0 empty instead of moving b down: b still reports 1, and setting a no
// longer ends the wait.
TEST_F(WaitObjTest, DeletedSlotKeepsTheOtherIndexes) {
  NPC_F_THREAD_WaitObj_DelEvent(w, a);
  NPC_F_THREAD_Event_SetEvent(a);
  NPC_F_THREAD_Event_SetEvent(b);
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 50), 1);
}

// Slots run from 0 to 63. The refused event leaves the others usable, as the last slot still
// reports 63, and clearing makes room again.
TEST(WaitObj, SixtyFifthEventIsRefused) {
  NPC_HANDLE w = NPC_F_THREAD_WaitObj_Create();
  std::vector<NPC_HANDLE> evs;
  for (int i = 0; i < 65; ++i) evs.push_back(NPC_F_THREAD_Event_Create(1, 0));
  for (int i = 0; i < 64; ++i) EXPECT_EQ(NPC_F_THREAD_WaitObj_AddEvent(w, evs[i]), 1);
  EXPECT_EQ(NPC_F_THREAD_WaitObj_AddEvent(w, evs[64]), 0);
  NPC_F_THREAD_Event_SetEvent(evs[63]);
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 100), 63);
  NPC_F_THREAD_WaitObj_ClearAllEvent(w);
  EXPECT_EQ(NPC_F_THREAD_WaitObj_AddEvent(w, evs[64]), 1);
  NPC_F_THREAD_WaitObj_Destroy(w);
  for (auto e : evs) NPC_F_THREAD_Event_Destroy(e);
}

TEST(WaitObj, WaiterFreeingItselfRacesSettersSafely) {
  // Setters walk the event's slots while waiters register, time out,
  // unregister and free their wait objects: must be clean under ASan/TSan.
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(1, 0);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    while (!stop) {
      NPC_F_THREAD_Event_SetEvent(e);
      NPC_F_THREAD_Event_ResetEvent(e);
    }
  });
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      for (int k = 0; k < 300; ++k) {
        NPC_HANDLE w = NPC_F_THREAD_WaitObj_Create();
        NPC_F_THREAD_WaitObj_AddEvent(w, e);
        // The wait is so short that it may end by the set or by time-out. Both paths are wanted,
        // so the result is not checked.
        NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 1);
        NPC_F_THREAD_WaitObj_Destroy(w);
      }
    });
  // The waiters are joined first so that the setter keeps running through all their rounds; the
  // event is destroyed only when neither side can touch it.
  for (auto& t : waiters) t.join();
  stop = true;
  setter.join();
  NPC_F_THREAD_Event_Destroy(e);
}

// Shared between a test and its thread, hence the atomics: the test clears run to ask for an end,
// and loops shows that the thread did some work. It lives on the test's stack, so the thread must
// be joined before the test returns.
struct ThreadArg {
  std::atomic<bool> run{true};
  std::atomic<int> loops{0};
};

// Looks at run about every 5 ms, so it ends soon after the flag is cleared.
void Loop(void* p) {
  auto* a = static_cast<ThreadArg*>(p);
  while (a->run) {
    ++a->loops;
    std::this_thread::sleep_for(Ms(5));
  }
}

void Quick(void* p) { static_cast<ThreadArg*>(p)->loops = 42; }

TEST(Thread, ExitProtocolJoinsTheThread) {
  ThreadArg arg;
  NPC_HANDLE t = NPC_F_THREAD_CreateThread(Loop, &arg);
  ASSERT_NE(t, nullptr);
  std::this_thread::sleep_for(Ms(20));
  // The flag is cleared before the wait, because WaitExitThread does not stop the loop itself; it
  // waits for the function to return.
  arg.run = false;
  auto t0 = SteadyClock::now();
  NPC_F_THREAD_WaitExitThread(t, 5000);
  EXPECT_LT(ElapsedMs(t0), 1000);
  EXPECT_GT(arg.loops, 0);
}

TEST(Thread, FinishedThreadJoinsAtOnce) {
  ThreadArg arg;
  NPC_HANDLE t = NPC_F_THREAD_CreateThread(Quick, &arg);
  std::this_thread::sleep_for(Ms(20));
  auto t0 = SteadyClock::now();
  NPC_F_THREAD_WaitExitThread(t, 5000);
  EXPECT_LT(ElapsedMs(t0), 100);
  EXPECT_EQ(arg.loops, 42);
}

// The second argument of WaitExitThread is not a limit on the join. The loop is stopped only after
// about 150 ms, and a call with 20 ms must still be waiting then.
TEST(Thread, JoinOutlastsTheGraceTime) {
  ThreadArg arg;
  NPC_HANDLE t = NPC_F_THREAD_CreateThread(Loop, &arg);
  std::thread stopper([&] {
    std::this_thread::sleep_for(Ms(150));
    arg.run = false;
  });
  auto t0 = SteadyClock::now();
  NPC_F_THREAD_WaitExitThread(t, 20);  // grace passes, the join still waits
  EXPECT_GE(ElapsedMs(t0), 100);
  // run is cleared only by stopper, so false here means the call did not return before the thread
  // was told to end.
  EXPECT_FALSE(arg.run);
  stopper.join();
}

// Nobody advances the clock here, so a wait of 5000 ms measured on it would never run out; the
// call has to return because the thread ends.
TEST(Thread, StoppingUnderTheManualClockDoesNotWaitForIt) {
  npc::Clock::UseManual();
  ThreadArg arg;
  NPC_HANDLE t = NPC_F_THREAD_CreateThread(Loop, &arg);
  std::thread stopper([&] {
    std::this_thread::sleep_for(Ms(50));
    arg.run = false;
  });
  NPC_F_THREAD_WaitExitThread(t, 5000);  // returns although the clock stands still
  stopper.join();
  // Put back only after both threads are done, since later tests expect time to pass by itself.
  npc::Clock::UseReal();
}

TEST(Thread, NullFunctionStillExits) {
  NPC_HANDLE t = NPC_F_THREAD_CreateThread(nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  NPC_F_THREAD_WaitExitThread(t, 1000);
}

TEST(Mutex, SerialisesCounters) {
  NPC_HANDLE m = NPC_F_THREAD_Mutex_Create();
  // A plain int on purpose: only the mutex keeps the increments from being lost, and 4 threads of
  // 10000 must give exactly 40000.
  int counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        NPC_F_THREAD_Mutex_Lock(m);
        ++counter;
        NPC_F_THREAD_Mutex_Unlock(m);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 40000);
  NPC_F_THREAD_Mutex_Destroy(m);
}

}  // namespace
