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
// clock a waiter re-checks its deadline every few real milliseconds, and
// counts as blocked on the clock, so that a test can see that a worker has
// reached its wait before it moves the clock (AwaitBlocked).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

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
    Blocked blocked;
    while (!pred()) {
      uint64_t now = NowMs();
      if (now >= deadlineMs) return pred();
      blocked.Enter(deadlineMs);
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

  // --- handing the manual clock over without real sleeps ---
  // A thread is blocked on the clock while it waits in WaitUntil, WaitFor,
  // SleepMs or a socket wait of NPC_SYS_SocketWait for a deadline that lies
  // ahead of the clock (waits begun under the real clock are not counted). A
  // test moves a manual clock once the threads it drives are blocked: then
  // no waiter can miss the step or see half of it.
  //
  // Names the calling thread's waits (empty: the thread's system name, as
  // pthread_setname_np set it).
  static void SetWaiterName(const std::string& name);
  // Threads blocked on the clock now, all or those of one name.
  static size_t BlockedWaiters();
  static size_t BlockedWaiters(const std::string& name);
  // Waits, in real time up to realMs, until at least n threads (or one
  // thread of that name) are blocked on the clock; false on time-out.
  static bool AwaitBlocked(size_t n, int realMs = 10000);
  static bool AwaitBlocked(const std::string& name, int realMs = 10000);
  // AwaitBlocked(n), then Advance(ms); on time-out false and no step.
  static bool AdvanceWhenBlocked(size_t n, uint64_t ms, int realMs = 10000);

  // Marks the calling thread blocked on the clock from Enter() until the
  // object goes away (the waits above use it).
  class Blocked {
   public:
    Blocked() = default;
    ~Blocked();
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;
    // Blocked until deadlineMs of clock time; a later call moves the deadline.
    void Enter(uint64_t deadlineMs);

   private:
    void* entry_ = nullptr;
  };
};

}  // namespace npc
