// The library's one clock.
//
// Every interval and time-out of the library reads this clock: a monotonic
// millisecond count, and a wall clock for dates and file names. Tests can
// replace real time by a manual clock that only moves when told to, or by a
// clock that runs a fixed factor faster than real time, so that rules of
// tens or hundreds of seconds are exercised in milliseconds.
//
// Waits on condition variables go through WaitUntil, which converts the
// remaining clock time into a real wait slice; under a manual or scaled
// clock a waiter re-checks its deadline every few real milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace npc {

class Clock {
 public:
  // Monotonic milliseconds since the process started (clock time).
  static uint64_t NowMs();
  static uint64_t NowSec() { return NowMs() / 1000; }

  // Wall clock: seconds and microseconds since the epoch. Follows the real
  // wall clock unless a test set it; then it advances with NowMs().
  static void WallNow(int64_t* sec, int64_t* usec);
  static time_t WallSec();

  // Suspends the calling thread for ms of clock time.
  static void SleepMs(uint64_t ms);

  // The real time to wait now for a clock-time interval of remainingMs.
  static std::chrono::nanoseconds RealSlice(uint64_t remainingMs);

  // Waits on cv until pred() holds or the clock reaches deadlineMs.
  // Returns pred()'s final value. lk must hold cv's mutex.
  template <class Pred>
  static bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                        uint64_t deadlineMs, Pred pred) {
    while (!pred()) {
      uint64_t now = NowMs();
      if (now >= deadlineMs) return pred();
      cv.wait_for(lk, RealSlice(deadlineMs - now));
    }
    return true;
  }

  // Waits up to ms of clock time (ms <= 0: a poll).
  template <class Pred>
  static bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int64_t ms,
                      Pred pred) {
    if (ms <= 0) return pred();
    return WaitUntil(lk, cv, NowMs() + uint64_t(ms), pred);
  }

  // --- test controls ---
  // Real time (the default).
  static void UseReal();
  // A clock that stands still at its current value until Advance().
  static void UseManual();
  // Moves a manual clock forward (ignored in the other modes).
  static void Advance(uint64_t ms);
  // A clock that runs factor times faster than real time.
  static void UseScaled(double factor);
  // Sets the wall clock to the given time; it then advances with NowMs().
  static void SetWallTime(int64_t sec, int64_t usec = 0);
  static bool IsReal();
};

}  // namespace npc
