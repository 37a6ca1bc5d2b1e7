/*
 * Turns the rounds of sleeping tick threads into timer notifications on the owners' queues.
 * Setting or changing a timer makes sure a tick thread exists for its period; that thread posts an
 * eight-byte tick to one internal queue each round, and the distribute thread takes ticks off it
 * and notifies the timers of that period. The server mutex guards the timer list and the tick
 * slots. TickLoop never takes that mutex, which is why a tick thread can be stopped and waited for
 * while it is held. A stop goes from consumer to producers: the distribute thread first, then the
 * tick threads, then their queue.
 */
#include "npc/runtime/NPC_SYS_Timer.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Thread.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

constexpr NPC_INT kGraceMs = 5000;
constexpr NPC_INT kDistributeWaitMs = 100;
constexpr NPC_INT kTickMessageLen = 8;

struct TimerObject {  // _NPC_S_SYS_TIMER_OBJECT_DATA
  NPC_DWORD id = 0;
  uintptr_t user = 0;
  NPC_DWORD periodMs = 0;
  NPC_BOOL repeat = 0;
  NPC_HANDLE queue = nullptr;
};

// State of one tick thread, owned by a slot of the server's ticks array. The id and period are set
// before the thread starts and stay fixed, so TickLoop reads them without a lock.
struct TickThread {  // _NPC_S_SYS_TIMER_TEW_WORK_THREAD
  NPC_DWORD id = 0;  // slot index in the low 16 bits, random high half
  NPC_DWORD periodMs = 0;
  NPC_HANDLE tickQueue = nullptr;
  NPC_HANDLE thread = nullptr;
  std::atomic<NPC_BOOL> run{0};
  std::mutex mu;  // guards the sleep, so a stop wakes it at once
  std::condition_variable cv;
};

void TickLoop(void* arg) {
  auto* t = static_cast<TickThread*>(arg);
  npc::Clock::SetWaiterName("timer-tick");
  // The tick comes one millisecond early to make up for the distribute pass;
  // a 1 ms period still sleeps 1 ms rather than spinning.
  const int64_t sleepMs = t->periodMs > 1 ? int64_t(t->periodMs) - 1 : 1;
  NPC_BYTE msg[kTickMessageLen];
  // Id and period hold for the thread's whole life, so the message is built once: the id in bytes
  // 0 to 3, the period in bytes 4 to 7.
  std::memcpy(msg, &t->id, 4);
  std::memcpy(msg + 4, &t->periodMs, 4);
  while (t->run.load(std::memory_order_acquire)) {
    {
      std::unique_lock<std::mutex> lk(t->mu);
      npc::Clock::WaitFor(lk, t->cv, sleepMs,
                          [t] { return !t->run.load(std::memory_order_acquire); });
    }
    // A stop during the sleep leaves here, without one last tick.
    if (!t->run.load(std::memory_order_acquire)) break;
    NPC_F_TOOLS_QUEUE_SetData(t->tickQueue, msg, kTickMessageLen, 0);  // full: tick dropped
  }
}

void StopTick(TickThread* t) {
  {
    // Clearing the flag under the lock keeps it from falling between the sleeper's check of run
    // and its sleep, where the notify would be lost and the thread would sleep out its period.
    std::lock_guard<std::mutex> lk(t->mu);
    t->run.store(0, std::memory_order_release);
  }
  t->cv.notify_all();
  NPC_F_THREAD_WaitExitThread(t->thread, kGraceMs);
  delete t;
}

}  // namespace

// State shared by the callers and the distribute thread. However many timers share a period, it
// has one tick thread: EnsureTick looks for a running one before it starts another, and
// ReleaseTick stops it when the last user is gone.
struct _NPC_S_SYS_TIMER_WORK_DATA {
  NPC_INT granularityMs = 1;
  std::mutex mu;                  // the server mutex
  std::list<TimerObject> timers;  // newest first
  NPC_DWORD lastId = 0;
  TickThread* ticks[NPC_D_SYS_TIMER_MAX_TICK_THREADS] = {};
  NPC_HANDLE distThread = nullptr;
  std::atomic<NPC_BOOL> distRun{0};
  NPC_HANDLE tickQueue = nullptr;

  // The following run under mu.
  TickThread* TickOf(NPC_DWORD periodMs) {
    for (TickThread* t : ticks)
      if (t && t->periodMs == periodMs) return t;
    return nullptr;
  }

  bool PeriodUsed(NPC_DWORD periodMs) const {
    for (const TimerObject& o : timers)
      if (o.periodMs == periodMs) return true;
    return false;
  }

  bool IdUsed(NPC_DWORD id) const {
    for (const TimerObject& o : timers)
      if (o.id == id) return true;
    return false;
  }

  std::list<TimerObject>::iterator Find(NPC_DWORD id) {
    for (auto it = timers.begin(); it != timers.end(); ++it)
      if (it->id == id) return it;
    return timers.end();
  }

  // Makes sure a tick thread serves periodMs; false when none can start.
  bool EnsureTick(NPC_DWORD periodMs) {
    if (TickOf(periodMs)) return true;
    for (NPC_INT slot = 0; slot < NPC_D_SYS_TIMER_MAX_TICK_THREADS; ++slot) {
      if (ticks[slot]) continue;
      auto* t = new (std::nothrow) TickThread;
      if (!t) return false;
      // The random half tells a new thread's ticks from those its slot's former thread left in the
      // queue. Slot 3 with random 0xABCD1234 gives 0xABCD0003.
      t->id = (npc::Random32() & 0xFFFF0000u) | NPC_DWORD(slot);
      t->periodMs = periodMs;
      t->tickQueue = tickQueue;
      // Set before the thread starts, as TickLoop would leave at once on a run flag of 0.
      t->run.store(1);
      t->thread = NPC_F_THREAD_CreateThread(TickLoop, t);
      if (!t->thread) {
        delete t;
        return false;
      }
      ticks[slot] = t;
      return true;
    }
    return false;
  }

  // Stops the tick thread of periodMs when no timer uses that period.
  void ReleaseTick(NPC_DWORD periodMs) {
    // Callers erase their timer or change its period first; otherwise it would count as a user
    // here and keep the thread alive.
    if (PeriodUsed(periodMs)) return;
    for (TickThread*& t : ticks) {
      if (t && t->periodMs == periodMs) {
        StopTick(t);
        t = nullptr;
      }
    }
  }

  // A tick from a thread that has been stopped (or replaced) is stale.
  bool TickAlive(NPC_DWORD tickId, NPC_DWORD periodMs) {
    // Id 0xABCD0003 leads to slot 3, where the whole id and the period must match.
    NPC_DWORD slot = tickId & 0xFFFFu;
    if (slot >= NPC_DWORD(NPC_D_SYS_TIMER_MAX_TICK_THREADS)) return false;
    TickThread* t = ticks[slot];
    return t && t->id == tickId && t->periodMs == periodMs;
  }
};

namespace {

void DistributeLoop(void* arg) {
  auto* s = static_cast<_NPC_S_SYS_TIMER_WORK_DATA*>(arg);
  npc::Clock::SetWaiterName("timer-distribute");
  NPC_BYTE msg[16];
  while (s->distRun.load(std::memory_order_acquire)) {
    // The call reports the received size in len, so the capacity is set again each round.
    NPC_INT len = sizeof msg;
    // The time-out bounds how long an idle loop takes to see distRun cleared.
    if (!NPC_F_TOOLS_QUEUE_GetData(s->tickQueue, msg, &len, kDistributeWaitMs)) continue;
    if (len != kTickMessageLen) continue;
    NPC_DWORD tickId, periodMs;
    std::memcpy(&tickId, msg, 4);
    std::memcpy(&periodMs, msg + 4, 4);
    std::lock_guard<std::mutex> lk(s->mu);
    if (!s->TickAlive(tickId, periodMs)) continue;
    bool oneShotGone = false;
    // With timers of 50, 100 and 50 ms in the list, a 50 ms tick notifies the first and the third,
    // the newer one first.
    for (auto it = s->timers.begin(); it != s->timers.end();) {
      if (it->periodMs != periodMs) {
        ++it;
        continue;
      }
      _NPC_S_SYS_TIMER_NOTIFY_DATA n{it->id, it->periodMs, it->user};
      NPC_F_TOOLS_QUEUE_SetData(it->queue, &n, sizeof n, 0);  // full: this one is lost
      if (it->repeat) {
        ++it;
      } else {
        it = s->timers.erase(it);
        oneShotGone = true;
      }
    }
    // The last one-shot timer of a period takes its tick thread with it.
    if (oneShotGone) s->ReleaseTick(periodMs);
  }
}

}  // namespace

NPC_HANDLE NPC_F_SYS_TIMER_StartTimerServer(NPC_INT granularityMs) {
  auto* s = new (std::nothrow) _NPC_S_SYS_TIMER_WORK_DATA;
  if (!s) return nullptr;
  s->granularityMs = granularityMs;
  // The queue must exist before the first timer is set, as EnsureTick copies its handle into each
  // tick thread.
  if (!NPC_F_TOOLS_QUEUE_InitQueue(&s->tickQueue, NPC_D_SYS_TIMER_TICK_QUEUE_SIZE)) {
    delete s;
    return nullptr;
  }
  return s;
}

void NPC_F_SYS_TIMER_StopTimerServer(NPC_HANDLE server) {
  auto* s = static_cast<_NPC_S_SYS_TIMER_WORK_DATA*>(server);
  if (!s) return;
  // This wait comes before mu is taken, because the distribute thread needs mu to finish a pass.
  if (s->distThread) {
    s->distRun.store(0, std::memory_order_release);
    NPC_F_THREAD_WaitExitThread(s->distThread, kGraceMs);
    s->distThread = nullptr;
  }
  {
    std::lock_guard<std::mutex> lk(s->mu);
    for (TickThread*& t : s->ticks) {
      if (t) StopTick(t);
      t = nullptr;
    }
    s->timers.clear();
  }
  NPC_F_TOOLS_QUEUE_FreeQueue(&s->tickQueue);
  delete s;
}

NPC_DWORD NPC_F_SYS_TIMER_SetTimer(NPC_HANDLE server, NPC_BOOL repeat, NPC_DWORD periodMs,
                                   NPC_HANDLE queue, uintptr_t user) {
  auto* s = static_cast<_NPC_S_SYS_TIMER_WORK_DATA*>(server);
  if (!s || !queue || periodMs == 0) return 0;
  std::lock_guard<std::mutex> lk(s->mu);
  NPC_DWORD id = 0;
  // The search goes on from the last id given out: after 0xFFFFFFFF comes 1, and if a live timer
  // holds 1, then 2.
  NPC_DWORD candidate = s->lastId;
  for (NPC_INT i = 0; i < NPC_D_SYS_TIMER_ID_ATTEMPTS; ++i) {
    if (++candidate == 0) ++candidate;  // ids wrap and skip 0
    if (!s->IdUsed(candidate)) {
      id = candidate;
      break;
    }
  }
  if (id == 0) return 0;
  try {
    // Placed at the front so that the failure paths below can undo it with pop_front, mu being
    // held throughout.
    s->timers.push_front(TimerObject{id, user, periodMs, repeat ? 1 : 0, queue});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  s->lastId = id;
  if (!s->EnsureTick(periodMs)) {
    s->timers.pop_front();
    return 0;
  }
  // The distribute thread starts with the first timer and then runs until the server stops, even
  // when no timer is left.
  if (!s->distThread) {
    s->distRun.store(1, std::memory_order_release);
    s->distThread = NPC_F_THREAD_CreateThread(DistributeLoop, s);
    if (!s->distThread) {
      s->distRun.store(0);
      // The timer goes first, so that ReleaseTick no longer counts it as a user of the period.
      s->timers.pop_front();
      s->ReleaseTick(periodMs);
      return 0;
    }
  }
  return id;
}

void NPC_F_SYS_TIMER_KillTimer(NPC_HANDLE server, NPC_DWORD id) {
  auto* s = static_cast<_NPC_S_SYS_TIMER_WORK_DATA*>(server);
  if (!s) return;
  std::lock_guard<std::mutex> lk(s->mu);
  auto it = s->Find(id);
  if (it == s->timers.end()) return;
  NPC_DWORD periodMs = it->periodMs;
  s->timers.erase(it);
  s->ReleaseTick(periodMs);
}

NPC_BOOL NPC_F_SYS_TIMER_ReSetTimer(NPC_HANDLE server, NPC_DWORD id, NPC_DWORD periodMs) {
  auto* s = static_cast<_NPC_S_SYS_TIMER_WORK_DATA*>(server);
  if (!s || periodMs == 0) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(s->mu);
  auto it = s->Find(id);
  if (it == s->timers.end()) return NPC_FALSE;
  NPC_DWORD old = it->periodMs;
  // An unchanged period keeps its running tick thread and phase.
  if (old == periodMs) return NPC_TRUE;
  // The new thread is secured before the timer changes, and the timer changes before the old
  // period is released, so ReleaseTick sees only the old period's other users.
  if (!s->EnsureTick(periodMs)) return NPC_FALSE;
  it->periodMs = periodMs;
  s->ReleaseTick(old);
  return NPC_TRUE;
}

NPC_INT NPC_F_SYS_TIMER_QueryTickThreadNum(NPC_HANDLE server) {
  auto* s = static_cast<_NPC_S_SYS_TIMER_WORK_DATA*>(server);
  if (!s) return 0;
  std::lock_guard<std::mutex> lk(s->mu);
  NPC_INT n = 0;
  for (TickThread* t : s->ticks) n += t ? 1 : 0;
  return n;
}

NPC_INT NPC_F_SYS_TIMER_QueryTimerNum(NPC_HANDLE server) {
  auto* s = static_cast<_NPC_S_SYS_TIMER_WORK_DATA*>(server);
  if (!s) return 0;
  std::lock_guard<std::mutex> lk(s->mu);
  return NPC_INT(s->timers.size());
}
