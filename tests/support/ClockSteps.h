// Driving the manual clock by steps: each step only once the threads it
// drives are blocked on the clock, so that none of them misses a step or
// sees two at once, however slowly the machine runs.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/LoopbackTools.h"

namespace npc::test {

// Moves the manual clock on by stepMs at a time until done() holds, or
// -1 once maxMs of clock time have passed without it. Before each step
// ready() must hold (what a peer sends in real time has come), then every
// named thread (its waiter name) must be blocked on the clock; done() is
// checked first, so a thread that has finished is not waited for. realMs
// bounds each real wait: -1 when one runs out. Returns the clock time that
// passed.
inline int64_t StepClockUntil(const std::function<bool()>& done, uint64_t stepMs, uint64_t maxMs,
                              std::initializer_list<std::string> waiters,
                              const std::function<bool()>& ready = {}, int realMs = 60000) {
  const uint64_t start = Clock::NowMs();
  for (;;) {
    if (ready && !WaitReal([&] { return done() || ready(); }, realMs)) return -1;
    for (const std::string& name : waiters)
      if (!WaitReal([&] { return done() || Clock::BlockedWaiters(name) > 0; }, realMs)) return -1;
    if (done()) return int64_t(Clock::NowMs() - start);
    if (Clock::NowMs() - start >= maxMs) return -1;
    Clock::Advance(stepMs);
  }
}

}  // namespace npc::test
