/*
 * Supplies the millisecond clock, which can follow real time, stand still until advanced, or run
 * at a multiple of real time, and a wall time that can be tied to it. A mode switch stores its
 * base values from the current reading first and the mode last, so the new mode carries on from
 * there. Sleepers recompute the remaining time after each real slice. Outside real mode they also
 * enter a shared list, which lets another thread wait until they are blocked before it advances
 * the clock.
 */
#include "npc/runtime/NPC_SYS_Clock.h"

#include <pthread.h>

#include <atomic>
#include <list>
#include <thread>

namespace npc {
namespace {

enum Mode : int { kReal = 0, kManual = 1, kScaled = 2 };

using Steady = std::chrono::steady_clock;

// Zero point of the real clock, taken during static initialization, so readings are roughly
// milliseconds since program start.
const Steady::time_point kOrigin = Steady::now();

struct State {
  std::atomic<int> mode{kReal};
  std::atomic<uint64_t> manualMs{0};
  // Scaled mode: clock = scaledBaseMs + (real elapsed since scaledBaseReal) * factor.
  std::atomic<uint64_t> scaledBaseMs{0};
  std::atomic<int64_t> scaledBaseRealNs{0};
  std::atomic<double> factor{1.0};
  // Wall override: wall = wallBaseUs + (NowMs() - wallBaseMono) * 1000.
  std::atomic<bool> wallSet{false};
  std::atomic<int64_t> wallBaseUs{0};
  std::atomic<uint64_t> wallBaseMono{0};
  // Serializes mode switches and wall settings only; readers use the atomics without it.
  std::mutex controlMutex;
};

State& S() {
  static State s;
  return s;
}

// Threads blocked on the clock: one entry per wait in progress.
struct WaitEntry {
  uint64_t deadlineMs;
  std::string name;
};

struct Waiters {
  std::mutex mu;
  // A list because Blocked keeps a pointer to its entry, which must stay valid while other threads
  // add and remove theirs.
  std::list<WaitEntry> list;
};

Waiters& W() {
  static Waiters* w = new Waiters;  // outlives every thread that waits
  return *w;
}

thread_local std::string t_waiterName;

std::string ThisWaiterName() {
  if (!t_waiterName.empty()) return t_waiterName;
  // Zeroed, so the name is an empty string if the call fails.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Polls against real time whatever the clock mode, since a timeout on a halted manual clock would
// never expire. The final pred() catches a condition that became true during the last sleep.
template <class Pred>
bool AwaitReal(int realMs, Pred pred) {
  auto deadline = Steady::now() + std::chrono::milliseconds(realMs);
  while (!pred()) {
    if (Steady::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

int64_t RealElapsedNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - kOrigin).count();
}

// Real-mode value with a starting offset so that switching back and forth
// never moves the clock backwards.
std::atomic<int64_t> g_realOffsetMs{0};

}  // namespace

uint64_t Clock::NowMs() {
  State& s = S();
  switch (s.mode.load(std::memory_order_acquire)) {
    case kManual:
      return s.manualMs.load(std::memory_order_acquire);
    case kScaled: {
      // With a base of 5000, a factor of 10 and 200 ms of real time since the switch, the result
      // is 5000 + 2000 = 7000.
      double elapsedNs = double(RealElapsedNs() - s.scaledBaseRealNs.load());
      return s.scaledBaseMs.load() + uint64_t(elapsedNs * s.factor.load() / 1e6);
    }
    default:
      return uint64_t(RealElapsedNs() / 1000000 + g_realOffsetMs.load());
  }
}

void Clock::WallNow(int64_t* sec, int64_t* usec) {
  State& s = S();
  int64_t us;
  if (s.wallSet.load(std::memory_order_acquire)) {
    // Advancing the clock by 1500 ms moves the wall time by 1500000 us; on a halted manual clock
    // it stands still.
    us = s.wallBaseUs.load() + int64_t(NowMs() - s.wallBaseMono.load()) * 1000;
  } else {
    us = std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  }
  if (sec) *sec = us / 1000000;
  if (usec) *usec = us % 1000000;
}

time_t Clock::WallSec() {
  int64_t s;
  WallNow(&s, nullptr);
  return time_t(s);
}

std::chrono::nanoseconds Clock::RealSlice(uint64_t remainingMs) {
  State& s = S();
  switch (s.mode.load(std::memory_order_acquire)) {
    case kManual:
      // Advance does not wake sleepers, so they look at the clock again at least about every 2 ms.
      return std::chrono::milliseconds(remainingMs < 2 ? remainingMs : 2);
    case kScaled: {
      // Clock time turned into real time: at factor 10, 30 ms remaining take 3 ms, while 1000 ms
      // would take 100 ms and are cut to 5 ms. The added nanosecond keeps the slice above zero.
      double ns = double(remainingMs) * 1e6 / s.factor.load();
      if (ns > 5e6) ns = 5e6;  // re-check often: the factor may change
      return std::chrono::nanoseconds(int64_t(ns) + 1);
    }
    default:
      return std::chrono::milliseconds(remainingMs);
  }
}

void Clock::SleepMs(uint64_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  // The deadline is in clock time and is compared afresh on each pass, so a mode change or an
  // advance during the sleep is taken into account.
  uint64_t deadline = NowMs() + ms;
  Blocked blocked;
  for (;;) {
    uint64_t now = NowMs();
    if (now >= deadline) return;
    blocked.Enter(deadline);
    std::this_thread::sleep_for(RealSlice(deadline - now));
  }
}

void Clock::Blocked::Enter(uint64_t deadlineMs) {
  if (entry_) {
    // Only this thread writes its entry, so it may read it unlocked.
    if (static_cast<WaitEntry*>(entry_)->deadlineMs == deadlineMs) return;
    std::lock_guard<std::mutex> lk(W().mu);
    static_cast<WaitEntry*>(entry_)->deadlineMs = deadlineMs;
    return;
  }
  // Waits in real mode are not listed. A sleeper that began in real mode is entered on its next
  // pass after a switch.
  if (S().mode.load(std::memory_order_acquire) == kReal) return;
  std::string name = ThisWaiterName();
  std::lock_guard<std::mutex> lk(W().mu);
  W().list.push_back(WaitEntry{deadlineMs, std::move(name)});
  entry_ = &W().list.back();
}

Clock::Blocked::~Blocked() {
  if (!entry_) return;
  std::lock_guard<std::mutex> lk(W().mu);
  for (auto it = W().list.begin(); it != W().list.end(); ++it) {
    // Matched by address, since two waits may have the same deadline and name.
    if (&*it == entry_) {
      W().list.erase(it);
      break;
    }
  }
}

void Clock::SetWaiterName(const std::string& name) { t_waiterName = name; }

size_t Clock::BlockedWaiters() {
  uint64_t now = NowMs();
  std::lock_guard<std::mutex> lk(W().mu);
  size_t n = 0;
  // An entry whose deadline has passed belongs to a thread about to wake. Leaving it out keeps a
  // caller from taking it for blocked right after an advance.
  for (const WaitEntry& e : W().list) n += e.deadlineMs > now;
  return n;
}

size_t Clock::BlockedWaiters(const std::string& name) {
  uint64_t now = NowMs();
  std::lock_guard<std::mutex> lk(W().mu);
  size_t n = 0;
  for (const WaitEntry& e : W().list) n += e.deadlineMs > now && e.name == name;
  return n;
}

bool Clock::AwaitBlocked(size_t n, int realMs) {
  return AwaitReal(realMs, [n] { return BlockedWaiters() >= n; });
}

bool Clock::AwaitBlocked(const std::string& name, int realMs) {
  return AwaitReal(realMs, [&name] { return BlockedWaiters(name) > 0; });
}

bool Clock::AdvanceWhenBlocked(size_t n, uint64_t ms, int realMs) {
  // On a timeout the clock is not moved.
  if (!AwaitBlocked(n, realMs)) return false;
  Advance(ms);
  return true;
}

void Clock::UseReal() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.controlMutex);
  // Read while the old mode still applies. With the old clock at 90000 and real time at 20000 the
  // offset becomes 70000; if real time is already ahead, the offset is 0 and the clock jumps
  // forward.
  uint64_t now = NowMs();
  int64_t realNow = RealElapsedNs() / 1000000;
  // Keep the clock monotonic across the switch.
  g_realOffsetMs.store(int64_t(now) > realNow ? int64_t(now) - realNow : 0);
  // Returning to real mode also drops a wall time that was set.
  s.wallSet.store(false);
  s.mode.store(kReal, std::memory_order_release);
}

void Clock::UseManual() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.controlMutex);
  // The manual clock starts at the current reading and then moves only through Advance.
  s.manualMs.store(NowMs());
  s.mode.store(kManual, std::memory_order_release);
}

void Clock::Advance(uint64_t ms) {
  State& s = S();
  // Has no effect in the other modes.
  if (s.mode.load() == kManual) s.manualMs.fetch_add(ms, std::memory_order_acq_rel);
}

void Clock::UseScaled(double factor) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.controlMutex);
  // RealSlice divides by the factor, and a negative one would run the clock backwards.
  if (factor <= 0) factor = 1;
  // Taken before the new factor is stored, so time already elapsed keeps its old rate.
  s.scaledBaseMs.store(NowMs());
  s.scaledBaseRealNs.store(RealElapsedNs());
  s.factor.store(factor);
  s.mode.store(kScaled, std::memory_order_release);
}

void Clock::SetWallTime(int64_t sec, int64_t usec) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.controlMutex);
  // Ties the given wall time to this clock reading; WallNow adds what has passed since. The flag
  // is stored last, so a reader that sees it also sees both bases.
  s.wallBaseMono.store(NowMs());
  s.wallBaseUs.store(sec * 1000000 + usec);
  s.wallSet.store(true, std::memory_order_release);
}

bool Clock::IsReal() { return S().mode.load() == kReal; }

}  // namespace npc
