#include "npc/runtime/NPC_SYS_Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/ClockWatchdog.h"
#include "tests/support/LoopbackTools.h"

namespace {

using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

int64_t ElapsedMs(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<Ms>(SteadyClock::now() - t0).count();
}

// Runs a test body on the manual clock and returns to the real one after it.
// A wait that nothing wakes would block for ever on a standing clock: the
// watchdog ends it after 20 s of real time and fails the test.
class ManualClock {
 public:
  ManualClock() { npc::Clock::UseManual(); }
  ~ManualClock() { npc::Clock::UseReal(); }

 private:
  npc::test::ClockWatchdog watchdog_;
};

struct EventCase {
  bool manual;
  bool setFirst;
  int expectFirst;
  int expectSecond;
};

class EventWaitTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventWaitTest, PollOfAnEvent) {
  const EventCase& c = GetParam();
  ManualClock manual;  // a poll that blocked would never end: the clock stands
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(c.manual, 0);
  ASSERT_NE(e, nullptr);
  if (c.setFirst) NPC_F_THREAD_Event_SetEvent(e);
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(e, 0), c.expectFirst);
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(e, 0), c.expectSecond);
  NPC_F_THREAD_Event_Destroy(e);
}

INSTANTIATE_TEST_SUITE_P(Modes, EventWaitTest,
                         ::testing::Values(EventCase{true, false, 0, 0},   // unset: no block
                                           EventCase{true, true, 1, 1},    // manual stays set
                                           EventCase{false, true, 1, 0},   // auto consumed once
                                           EventCase{false, false, 0, 0}));

// The waits below run on a manual clock that never moves: a waiter that
// returns was woken by the set, not by its time-out.
TEST(Event, WaitReturnsWhenSetByAnotherThread) {
  ManualClock manual;
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(1, 0);
  std::thread t([e] {
    ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
    NPC_F_THREAD_Event_SetEvent(e);
  });
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(e, 5000), 1);
  t.join();
  NPC_F_THREAD_Event_ResetEvent(e);
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(e, 0), 0);
  NPC_F_THREAD_Event_Destroy(e);
}

TEST(Event, ManualResetSetReleasesEveryWaiterAtOnce) {
  ManualClock manual;
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(1, 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      if (NPC_F_THREAD_Event_Wait(e, 10000)) ++woken;
    });
  ASSERT_TRUE(npc::Clock::AwaitBlocked(2));
  NPC_F_THREAD_Event_SetEvent(e);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 2);  // neither waited out its 10 s: the clock stood still
  NPC_F_THREAD_Event_Destroy(e);
}

TEST(Event, AutoResetSetReleasesOneOfTwoWaiters) {
  ManualClock manual;
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(0, 0);
  std::atomic<int> woken{0}, timedOut{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      if (NPC_F_THREAD_Event_Wait(e, 300))
        ++woken;
      else
        ++timedOut;
    });
  ASSERT_TRUE(npc::Clock::AwaitBlocked(2));
  NPC_F_THREAD_Event_SetEvent(e);
  ASSERT_TRUE(npc::test::WaitReal([&] { return woken == 1; }, 10000));
  // The other one stays blocked until its time-out comes.
  EXPECT_EQ(npc::Clock::BlockedWaiters(), 1u);
  EXPECT_EQ(timedOut, 0);
  npc::Clock::Advance(300);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(timedOut, 1);
  NPC_F_THREAD_Event_Destroy(e);
}

TEST(Event, WaitTimesOutOnTheInjectableClock) {
  ManualClock manual;
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(1, 0);
  std::atomic<int> r{-1};
  std::thread t([&] { r = NPC_F_THREAD_Event_Wait(e, 90000); });
  ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
  npc::Clock::Advance(89999);
  EXPECT_EQ(npc::Clock::BlockedWaiters(), 1u);  // 90 s of clock time have not passed
  EXPECT_EQ(r, -1);
  npc::Clock::Advance(1);
  t.join();
  EXPECT_EQ(r, 0);
  NPC_F_THREAD_Event_Destroy(e);
}

TEST(NullHandles, OperationsDoNothingOrFail) {
  EXPECT_EQ(NPC_F_THREAD_Event_Wait(nullptr, 0), 0);
  EXPECT_EQ(NPC_F_THREAD_Sem_Wait(nullptr, 0), 0);
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(nullptr, 0, 0), -2);
  NPC_F_THREAD_Event_SetEvent(nullptr);
  NPC_F_THREAD_Mutex_Lock(nullptr);
  NPC_F_THREAD_Mutex_Unlock(nullptr);
  NPC_F_THREAD_Sem_Release(nullptr, 1);
  NPC_F_THREAD_WaitExitThread(nullptr, 10);
}

TEST(Semaphore, ReleaseIsCappedAtTheMaximum) {
  NPC_HANDLE s = NPC_F_THREAD_Sem_Create(1, 3);
  NPC_F_THREAD_Sem_Release(s, 5);
  EXPECT_EQ(NPC_F_THREAD_Sem_QueryCount(s), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NPC_F_THREAD_Sem_Wait(s, 0), 1);
  EXPECT_EQ(NPC_F_THREAD_Sem_Wait(s, 0), 0);
  NPC_F_THREAD_Sem_Destroy(s);
}

TEST(Semaphore, ReleaseOfTwoLetsTwoWaitersGo) {
  ManualClock manual;
  NPC_HANDLE s = NPC_F_THREAD_Sem_Create(0, 10);
  std::atomic<int> got{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      if (NPC_F_THREAD_Sem_Wait(s, 5000)) ++got;
    });
  ASSERT_TRUE(npc::Clock::AwaitBlocked(2));
  NPC_F_THREAD_Sem_Release(s, 2);
  for (auto& t : ts) t.join();
  EXPECT_EQ(got, 2);  // released, not timed out: the clock stood still
  NPC_F_THREAD_Sem_Destroy(s);
}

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
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 100), 0);
}

TEST_F(WaitObjTest, OnlySecondSetGivesItsSlotAtOnce) {
  ManualClock manual;  // a wait that blocked would never end: the clock stands
  NPC_F_THREAD_Event_SetEvent(b);
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 1000), 1);
}

TEST_F(WaitObjTest, EventSetLaterWakesTheWait) {
  ManualClock manual;
  std::atomic<bool> setDone{false};
  std::thread t([&] {
    ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
    setDone = true;
    NPC_F_THREAD_Event_SetEvent(b);
  });
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 5000), 1);
  EXPECT_TRUE(setDone);  // it blocked first and was woken by the set
  t.join();
}

TEST_F(WaitObjTest, TimeOutLeavesNoRegistrationBehind) {
  {
    ManualClock manual;
    std::atomic<int> r{-2};
    std::thread t([&] { r = NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 100); });
    ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
    npc::Clock::Advance(100);
    t.join();
    ASSERT_EQ(r, -1);
  }
  // Each event holds 64 registrations. Time-outs of 100 more wait objects
  // (all alive, so no address is reused) that each left one behind would
  // fill them, and the last object below could not register: the set would
  // not wake it.
  std::vector<NPC_HANDLE> timedOut;
  for (int i = 0; i < 100; ++i) {
    timedOut.push_back(NPC_F_THREAD_WaitObj_Create());
    NPC_F_THREAD_WaitObj_AddEvent(timedOut.back(), a);
    ASSERT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(timedOut.back(), 0, 1), -1);
  }
  NPC_HANDLE last = NPC_F_THREAD_WaitObj_Create();
  NPC_F_THREAD_WaitObj_AddEvent(last, a);
  std::atomic<int> r{-2};
  {
    ManualClock manual;
    std::thread t([&] { r = NPC_F_THREAD_WaitObj_WaitEvent(last, 0, 1000); });
    EXPECT_TRUE(npc::Clock::AwaitBlocked(1));
    NPC_F_THREAD_Event_SetEvent(a);
    npc::test::WaitReal([&] { return r != -2; }, 10000);
    npc::Clock::Advance(1000);  // ends a wait the set did not reach
    t.join();
  }
  NPC_F_THREAD_WaitObj_Destroy(last);
  ASSERT_EQ(r, 0) << "a set did not reach a fresh wait object: registrations were left behind";
  // Destroy the objects that timed out while the events live on: a set that
  // still found one registered would write into freed memory, which the
  // ASan stage reports.
  for (NPC_HANDLE o : timedOut) NPC_F_THREAD_WaitObj_Destroy(o);
  NPC_F_THREAD_WaitObj_Destroy(w);
  w = NPC_F_THREAD_WaitObj_Create();
  NPC_F_THREAD_Event_SetEvent(a);
  NPC_F_THREAD_Event_SetEvent(b);
}

TEST_F(WaitObjTest, WaitAllNeedsEveryEvent) {
  NPC_F_THREAD_Event_SetEvent(a);
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 1, 50), -1);
  NPC_F_THREAD_Event_SetEvent(b);
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 1, 50), 2);
}

TEST_F(WaitObjTest, DeletedSlotKeepsTheOtherIndexes) {
  NPC_F_THREAD_WaitObj_DelEvent(w, a);
  NPC_F_THREAD_Event_SetEvent(a);
  NPC_F_THREAD_Event_SetEvent(b);
  EXPECT_EQ(NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 50), 1);
}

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
  // unregister and free their wait objects. A stale slot or an unguarded
  // walk shows in the ASan+UBSan stage (use after free) and the TSan stage
  // (data race); here every wait must end with the event or its time-out.
  NPC_HANDLE e = NPC_F_THREAD_Event_Create(1, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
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
        NPC_INT r = NPC_F_THREAD_WaitObj_WaitEvent(w, 0, 1);
        if (r != 0 && r != -1) ++odd;
        NPC_F_THREAD_WaitObj_Destroy(w);
      }
    });
  for (auto& t : waiters) t.join();
  stop = true;
  setter.join();
  EXPECT_EQ(odd, 0);
  NPC_F_THREAD_Event_Destroy(e);
}

struct ThreadArg {
  std::atomic<bool> run{true};
  std::atomic<int> loops{0};
  std::atomic<bool> exited{false};
};

void Loop(void* p) {
  auto* a = static_cast<ThreadArg*>(p);
  while (a->run) {
    ++a->loops;
    std::this_thread::sleep_for(Ms(5));
  }
  a->exited = true;
}

void Quick(void* p) {
  static_cast<ThreadArg*>(p)->loops = 42;
  static_cast<ThreadArg*>(p)->exited = true;
}

TEST(Thread, ExitProtocolJoinsTheThread) {
  ThreadArg arg;
  NPC_HANDLE t = NPC_F_THREAD_CreateThread(Loop, &arg);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(npc::test::WaitReal([&] { return arg.loops > 0; }, 10000));
  arg.run = false;
  auto t0 = SteadyClock::now();
  NPC_F_THREAD_WaitExitThread(t, 20000);
  // Far below the 20 s of grace a wait that ignored the exit would take.
  EXPECT_LT(ElapsedMs(t0), 10000);
  EXPECT_TRUE(arg.exited);
}

TEST(Thread, FinishedThreadJoinsAtOnce) {
  ThreadArg arg;
  NPC_HANDLE t = NPC_F_THREAD_CreateThread(Quick, &arg);
  ASSERT_TRUE(npc::test::WaitReal([&] { return arg.exited.load(); }, 10000));
  auto t0 = SteadyClock::now();
  NPC_F_THREAD_WaitExitThread(t, 20000);
  EXPECT_LT(ElapsedMs(t0), 10000);  // a wait that missed the exit takes 20 s
  EXPECT_EQ(arg.loops, 42);
}

TEST(Thread, JoinOutlastsTheGraceTime) {
  ThreadArg arg;
  NPC_HANDLE t = NPC_F_THREAD_CreateThread(Loop, &arg);
  std::thread stopper([&] {
    std::this_thread::sleep_for(Ms(150));
    arg.run = false;
  });
  NPC_F_THREAD_WaitExitThread(t, 20);  // grace passes, the join still waits
  EXPECT_TRUE(arg.exited);             // returned only once the thread ended
  stopper.join();
}

TEST(Thread, StoppingUnderTheManualClockDoesNotWaitForIt) {
  ManualClock manual;
  ThreadArg arg;
  NPC_HANDLE t = NPC_F_THREAD_CreateThread(Loop, &arg);
  std::thread stopper([&] {
    std::this_thread::sleep_for(Ms(50));
    arg.run = false;
  });
  auto t0 = SteadyClock::now();
  NPC_F_THREAD_WaitExitThread(t, 5000);  // returns although the clock stands still
  EXPECT_LT(ElapsedMs(t0), 60000);       // a wait for the clock would hang
  EXPECT_TRUE(arg.exited);
  stopper.join();
}

TEST(Thread, NullFunctionStillExits) {
  NPC_HANDLE t = NPC_F_THREAD_CreateThread(nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  auto t0 = SteadyClock::now();
  NPC_F_THREAD_WaitExitThread(t, 20000);
  EXPECT_LT(ElapsedMs(t0), 10000);  // the thread ended at once; the grace is 20 s
}

TEST(Mutex, SerialisesCounters) {
  NPC_HANDLE m = NPC_F_THREAD_Mutex_Create();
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
