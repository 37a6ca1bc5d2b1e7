/*
 * Checks the process-wide clock in its manual, scaled and real modes, together with the tick and
 * sleep functions built on it. Most manual tests follow one pattern: a thread starts a clock wait,
 * the test waits until that thread counts as blocked, then advances the time and joins it.
 * Advancing before the thread is blocked would set its deadline after the step, and the join would
 * hang. The mode is shared state, so the fixture returns to the real clock after each test.
 */
#include "npc/runtime/NPC_SYS_Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "tests/support/ClockWatchdog.h"

namespace {

class ClockTest : public ::testing::Test {
 protected:
  // This also runs when an ASSERT ends a test early, so a standing clock cannot leak into the next
  // test.
  void TearDown() override { npc::Clock::UseReal(); }
  npc::test::ClockWatchdog watchdog_;  // a sleeper that misses its step fails, not hangs
};

TEST_F(ClockTest, ManualClockMovesOnlyWhenAdvanced) {
  npc::Clock::UseManual();
  uint64_t t0 = npc::Clock::NowMs();
  // A real sleep, to show that real time passing does not move the manual clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(npc::Clock::NowMs(), t0);
  npc::Clock::Advance(90000);
  EXPECT_EQ(npc::Clock::NowMs(), t0 + 90000);
}

TEST_F(ClockTest, SleepUnderManualClockEndsWhenTimeIsAdvanced) {
  npc::Clock::UseManual();
  std::atomic<bool> done{false};
  std::thread t([&] {
    npc::Clock::SleepMs(600000);  // ten minutes of clock time
    done = true;
  });
  ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
  // 599999 + 1 makes exactly the 600000 ms asked for, so the two steps pin the wake-up to the
  // deadline itself.
  npc::Clock::Advance(599999);
  // One millisecond short: the sleeper stays blocked.
  EXPECT_EQ(npc::Clock::BlockedWaiters(), 1u);
  EXPECT_FALSE(done);
  npc::Clock::Advance(1);
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(npc::Clock::BlockedWaiters(), 0u);
}

// Every kind of clock wait counts as blocked while its deadline lies ahead,
// and stops counting once an advance reaches the deadline, before the
// waiter has even woken.
TEST_F(ClockTest, WaitersCountAsBlockedUntilTheirDeadline) {
  npc::Clock::UseManual();
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  std::atomic<int> finished{0};
  std::thread sleeper([&] {
    npc::Clock::SleepMs(1000);
    ++finished;
  });
  std::thread cvWaiter([&] {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate reads flag with mu held, which is why flag can be a plain bool.
    npc::Clock::WaitFor(lk, cv, 5000, [&] { return flag; });
    ++finished;
  });
  ASSERT_TRUE(npc::Clock::AwaitBlocked(2));
  npc::Clock::Advance(1000);
  // Now at 1000 ms, the sleeper's deadline is reached while the other wait still has 4000 ms to
  // go.
  EXPECT_EQ(npc::Clock::BlockedWaiters(), 1u);  // the sleeper is due
  sleeper.join();
  EXPECT_EQ(finished, 1);
  {
    // Setting flag under the mutex keeps the change from slipping between the waiter's check of it
    // and its going to sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lk(mu);
    flag = true;
  }
  cv.notify_all();
  cvWaiter.join();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(npc::Clock::BlockedWaiters(), 0u);
}

TEST_F(ClockTest, NamedWaiterIsFoundByItsName) {
  npc::Clock::UseManual();
  std::thread t([] {
    npc::Clock::SetWaiterName("sweeper");
    npc::Clock::SleepMs(30000);
  });
  std::thread other([] { npc::Clock::SleepMs(60000); });
  ASSERT_TRUE(npc::Clock::AwaitBlocked("sweeper"));
  // The wait by name says nothing about the other thread. Both must hold their deadlines before
  // the first step, or the second one, which brings the total to 60000 ms, would not release it.
  ASSERT_TRUE(npc::Clock::AwaitBlocked(2));
  EXPECT_EQ(npc::Clock::BlockedWaiters("sweeper"), 1u);
  EXPECT_EQ(npc::Clock::BlockedWaiters("nobody"), 0u);
  npc::Clock::Advance(30000);
  t.join();
  EXPECT_EQ(npc::Clock::BlockedWaiters("sweeper"), 0u);
  npc::Clock::Advance(30000);
  other.join();
}

TEST_F(ClockTest, AwaitingWaitersThatNeverComeTimesOutWithoutAStep) {
  npc::Clock::UseManual();
  uint64_t t0 = npc::Clock::NowMs();
  auto r0 = std::chrono::steady_clock::now();
  // No thread is waiting, so after 50 ms of real time the call gives up and the 5000 ms step is
  // not made. With the next call's 50 ms that makes the 100 ms checked below.
  EXPECT_FALSE(npc::Clock::AdvanceWhenBlocked(1, 5000, 50));
  EXPECT_FALSE(npc::Clock::AwaitBlocked("nobody", 50));
  EXPECT_GE(std::chrono::steady_clock::now() - r0, std::chrono::milliseconds(100));
  EXPECT_EQ(npc::Clock::NowMs(), t0);
}

TEST_F(ClockTest, WaitsUnderTheRealClockAreNotCounted) {
  // The sleep outlasts the 100 ms of waiting, so the thread would be seen if real waits were
  // counted.
  std::thread t([] { npc::Clock::SleepMs(300); });
  EXPECT_FALSE(npc::Clock::AwaitBlocked(1, 100));
  t.join();
}

TEST_F(ClockTest, ScaledClockRunsFaster) {
  npc::Clock::UseScaled(1000.0);
  uint64_t t0 = npc::Clock::NowMs();
  npc::Clock::SleepMs(30000);  // 30 s of clock time: about 30 ms real
  EXPECT_GE(npc::Clock::NowMs() - t0, 30000u);
}

TEST_F(ClockTest, SwitchingBackToRealNeverGoesBackwards) {
  npc::Clock::UseManual();
  npc::Clock::Advance(5000000);
  uint64_t t = npc::Clock::NowMs();
  npc::Clock::UseReal();
  // The manual clock has run 5000 s ahead, and the real mode has to carry on from there or later.
  EXPECT_GE(npc::Clock::NowMs(), t);
}

TEST_F(ClockTest, WallClockFollowsTheSetTime) {
  npc::Clock::UseManual();
  npc::Clock::SetWallTime(1700000000, 250000);
  npc::Clock::Advance(1750);
  int64_t s, us;
  npc::Clock::WallNow(&s, &us);
  // 250000 us plus 1750 ms is 2000000 us: the seconds rise by two and the microseconds carry over
  // to 0.
  EXPECT_EQ(s, 1700000002);
  EXPECT_EQ(us, 0);
}

TEST_F(ClockTest, TickDifferenceHoldsAcrossThe32BitWrap) {
  npc::Clock::UseManual();
  uint64_t now = npc::Clock::NowMs();
  // Move the clock to 700 ms before the next wrap of the 32-bit tick.
  uint64_t target = ((now >> 32) + 1) * 0x100000000ull - 700;
  npc::Clock::Advance(target - now);
  NPC_DWORD a = NPC_F_SYS_GetTickCount();
  npc::Clock::Advance(1500);
  NPC_DWORD b = NPC_F_SYS_GetTickCount();
  EXPECT_LT(b, a);  // wrapped
  // Unsigned subtraction works modulo 2^32, so 800 - (2^32 - 700) still gives 1500. Callers must
  // compare tick differences, not the ticks themselves.
  EXPECT_EQ(NPC_DWORD(b - a), 1500u);
}

TEST_F(ClockTest, RealTicksTakenApartDifferByTheirInterval) {
  NPC_DWORD a = NPC_F_SYS_GetTickCount();
  NPC_F_SYS_Sleep(150);
  NPC_DWORD d = NPC_F_SYS_GetTickCount() - a;
  // The lower bound is exact, while the upper one is wide so that a busy machine does not fail the
  // test.
  EXPECT_GE(d, 150u);
  EXPECT_LT(d, 15000u);  // milliseconds: ticks in microseconds would give 150000
}

}  // namespace
