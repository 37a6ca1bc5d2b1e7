// A guard for tests on the manual clock, where a wait that should have been
// woken by an event would otherwise block until the suite's time-out: after
// realMs of real time it moves the clock far ahead, which ends every clock
// wait, and the test fails with a message instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "npc/runtime/NPC_SYS_Clock.h"

namespace npc::test {

class ClockWatchdog {
 public:
  explicit ClockWatchdog(int realMs = 20000)
      : thread_([this, realMs] {
          std::unique_lock<std::mutex> lk(mu_);
          if (cv_.wait_for(lk, std::chrono::milliseconds(realMs), [this] { return done_; }))
            return;
          fired_ = true;
          npc::Clock::Advance(1000000000);  // about eleven days: every wait ends
        }) {}
  ~ClockWatchdog() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    EXPECT_FALSE(fired_) << "a wait was not woken: the watchdog moved the clock to end it";
  }
  ClockWatchdog(const ClockWatchdog&) = delete;
  ClockWatchdog& operator=(const ClockWatchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace npc::test
