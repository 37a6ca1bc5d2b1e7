// Driving the manual clock by steps: each step only once the threads it
// drives are blocked on the clock, so that none of them misses a step or
// sees two at once, however slowly the machine runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include "npc/runtime/NPC_SYS_Clock.h"

namespace npc::test {

// Moves the manual clock on by stepMs at a time until done() holds, or
// -1 once maxMs of clock time have passed without it. Before each step every
// named thread (its waiter name) must be blocked on the clock; done() is
// checked first, so a thread that has finished is not waited for. realMs
// bounds the real wait for one of them; -1 when it never waits. Returns the
// clock time that passed.
inline int64_t StepClockUntil(const std::function<bool()>& done, uint64_t stepMs, uint64_t maxMs,
                              std::initializer_list<std::string> waiters, int realMs = 60000) {
  const uint64_t start = Clock::NowMs();
  for (;;) {
    for (const std::string& name : waiters) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
      while (!done() && Clock::BlockedWaiters(name) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    if (done()) return int64_t(Clock::NowMs() - start);
    if (Clock::NowMs() - start >= maxMs) return -1;
    Clock::Advance(stepMs);
  }
}

}  // namespace npc::test
