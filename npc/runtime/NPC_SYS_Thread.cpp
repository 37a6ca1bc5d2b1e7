/*
 * Puts threads, mutexes, set/reset events, counted semaphores and waits on several events at once
 * behind opaque handles, each pointing to a heap object freed by its destroy call or, for a
 * thread, by the exit wait. Setting an event wakes threads sleeping on it directly and also marks
 * the wait objects registered in its slots. A multi-event wait registers at its events, sleeps on
 * its own condition variable and leaves the slots before it returns. Locks nest in one order,
 * event mutex first and wait object mutex second, so code holding a wait object's mutex must not
 * call into an event. Timed waits go through the library clock, except for the thread exit wait.
 */
#include "npc/runtime/NPC_SYS_Thread.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

// Shared by the creator and the running thread. It must outlive the thread, which writes exitState
// as its last access.
struct ThreadData {
  pthread_t tid{};
  bool started = false;
  NPC_THREAD_FUNC fn = nullptr;
  void* arg = nullptr;
  std::atomic<int> exitState{0};
};

struct EventData {
  std::mutex mu;
  std::condition_variable cv;
  bool state = false;
  bool manualReset = true;
  int sleepers = 0;    // threads blocked in NPC_F_THREAD_Event_Wait
  int registered = 0;  // non-null slots below
  std::array<NPC_HANDLE, NPC_D_THREAD_WAITOBJ_MAX_EVENTS> waiters{};
};

// The count is guarded by mu and capped at maximum by both creation and release.
struct SemData {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  int maximum = 0;
};

// events and fired are parallel arrays: index i in both is the same slot, and it is the number a
// wait for one event returns.
struct WaitObjData {
  int count = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::array<EventData*, NPC_D_THREAD_WAITOBJ_MAX_EVENTS> events{};
  // Latched per wait, so an event that is set and then reset again still counts for the wait in
  // progress.
  std::array<bool, NPC_D_THREAD_WAITOBJ_MAX_EVENTS> fired{};
};

// The platform thread's entry: runs the caller's function, then marks the exit.
void* NPC_F_THREAD_ThreadWork(void* p) {
  auto* t = static_cast<ThreadData*>(p);
  if (t->fn) t->fn(t->arg);
  // The release store pairs with the acquire load in the exit wait, so a waiter that sees the mark
  // also sees what the thread wrote before it.
  t->exitState.store(NPC_D_THREAD_EXIT_STATE_DONE, std::memory_order_release);
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- threads

NPC_HANDLE NPC_F_THREAD_CreateThread(NPC_THREAD_FUNC fn, void* arg) {
  auto* t = new (std::nothrow) ThreadData;
  if (!t) {
    std::printf("NPC_F_THREAD_CreateThread malloc fail.\n");
    return nullptr;
  }
  // Both fields must be filled before pthread_create, as the new thread may read them at once.
  t->fn = fn;
  t->arg = arg;
  int ret = pthread_create(&t->tid, nullptr, NPC_F_THREAD_ThreadWork, t);
  if (ret != 0) {
    std::printf("NPC_F_THREAD_CreateThread pthread_create fail, ret=%d.\n", ret);
    // No thread was started, so nothing else refers to the object.
    delete t;
    return nullptr;
  }
  t->started = true;
  return t;
}

// Polls the exit mark in steps of 10 ms, then joins and frees the handle, which must not be used
// again. With ms = 25 there are at most three sleeps (25, 15, 5). The join itself has no time
// limit, so the call returns only once the thread has ended.
void NPC_F_THREAD_WaitExitThread(NPC_HANDLE thread, NPC_INT ms) {
  auto* t = static_cast<ThreadData*>(thread);
  if (!t) return;
  if (t->started) {
    // The grace time is real time: stopping a thread is no protocol rule, and
    // it must not wait for a test's manual clock to move.
    while (ms > 0 && t->exitState.load(std::memory_order_acquire) != NPC_D_THREAD_EXIT_STATE_DONE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ms -= 10;
    }
    pthread_join(t->tid, nullptr);
  }
  delete t;
}

// ---------------------------------------------------------------- mutexes

NPC_HANDLE NPC_F_THREAD_Mutex_Create() {
  auto* m = new (std::nothrow) std::mutex;
  if (!m) std::printf("NPC_F_THREAD_Mutex_Create malloc fail.\n");
  return m;
}

void NPC_F_THREAD_Mutex_Destroy(NPC_HANDLE mutex) { delete static_cast<std::mutex*>(mutex); }

void NPC_F_THREAD_Mutex_Lock(NPC_HANDLE mutex) {
  if (mutex) static_cast<std::mutex*>(mutex)->lock();
}

void NPC_F_THREAD_Mutex_Unlock(NPC_HANDLE mutex) {
  if (mutex) static_cast<std::mutex*>(mutex)->unlock();
}

// ---------------------------------------------------------------- events

NPC_HANDLE NPC_F_THREAD_Event_Create(NPC_BOOL manualReset, NPC_BOOL initialState) {
  auto* e = new (std::nothrow) EventData;
  if (!e) {
    std::printf("NPC_F_THREAD_Event_Create malloc fail.\n");
    return nullptr;
  }
  e->manualReset = manualReset != 0;
  e->state = initialState != 0;
  return e;
}

void NPC_F_THREAD_Event_Destroy(NPC_HANDLE event) { delete static_cast<EventData*>(event); }

void NPC_F_THREAD_Event_SetEvent(NPC_HANDLE event) {
  auto* e = static_cast<EventData*>(event);
  if (!e) return;
  // The wait objects are notified while the event's mutex is held: a waiter
  // that removes itself from the slots (and then frees its wait object)
  // takes the same mutex, so it can never be freed under this walk.
  std::lock_guard<std::mutex> lk(e->mu);
  // Set under the mutex that waiters hold while testing it, so a wake-up cannot fall between a
  // waiter's test and its sleep.
  e->state = true;
  // A manual-reset event stays set, so every waiter may go; an auto-reset
  // event is consumed by one.
  if (e->sleepers > 0) {
    if (e->manualReset)
      e->cv.notify_all();
    else
      e->cv.notify_one();
  }
  if (e->registered > 0)
    for (NPC_HANDLE w : e->waiters)
      if (w) NPC_F_THREAD_WaitObj_SetEventSig(w, e);
}

void NPC_F_THREAD_Event_ResetEvent(NPC_HANDLE event) {
  auto* e = static_cast<EventData*>(event);
  if (!e) return;
  std::lock_guard<std::mutex> lk(e->mu);
  e->state = false;
}

NPC_BOOL NPC_F_THREAD_Event_Wait(NPC_HANDLE event, NPC_INT ms) {
  auto* e = static_cast<EventData*>(event);
  if (!e) return NPC_FALSE;
  std::unique_lock<std::mutex> lk(e->mu);
  // Counted under the mutex before sleeping, which lets SetEvent skip the notification when nobody
  // sleeps here.
  ++e->sleepers;
  bool got = npc::Clock::WaitFor(lk, e->cv, ms, [e] { return e->state; });
  --e->sleepers;
  if (!got) return NPC_FALSE;
  // Consumed under the same lock that saw it set, so of two threads woken for one auto-reset
  // signal the second finds it cleared and goes on waiting.
  if (!e->manualReset) e->state = false;
  return NPC_TRUE;
}

// Tests the state and registers the wait object in one locked step. A set that comes earlier is
// reported by the return value, and a later one finds the slot filled. NPC_TRUE means already set,
// and then no slot was taken.
NPC_BOOL NPC_F_THREAD_Event_QuerySetWaitObj(NPC_HANDLE event, NPC_HANDLE waitObj) {
  auto* e = static_cast<EventData*>(event);
  if (!e) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(e->mu);
  if (e->state) return NPC_TRUE;
  int freeSlot = -1;
  for (int i = 0; i < NPC_D_THREAD_WAITOBJ_MAX_EVENTS; ++i) {
    // One slot per wait object is enough even if it lists this event twice, because the signal
    // marks each matching entry.
    if (e->waiters[i] == waitObj) return NPC_FALSE;
    if (!e->waiters[i] && freeSlot < 0) freeSlot = i;
  }
  if (freeSlot >= 0) {
    e->waiters[freeSlot] = waitObj;
    ++e->registered;
  }
  return NPC_FALSE;
}

void NPC_F_THREAD_Event_ClearWaitObj(NPC_HANDLE event, NPC_HANDLE waitObj) {
  auto* e = static_cast<EventData*>(event);
  if (!e) return;
  std::lock_guard<std::mutex> lk(e->mu);
  if (e->registered == 0) return;
  for (auto& w : e->waiters) {
    if (w == waitObj) {
      w = nullptr;
      --e->registered;
    }
  }
}

void NPC_F_THREAD_Event_ClearAllWaitObj(NPC_HANDLE event) {
  auto* e = static_cast<EventData*>(event);
  if (!e) return;
  std::lock_guard<std::mutex> lk(e->mu);
  e->waiters.fill(nullptr);
  e->registered = 0;
}

// ---------------------------------------------------------------- semaphores

NPC_HANDLE NPC_F_THREAD_Sem_Create(NPC_INT initialCount, NPC_INT maximumCount) {
  auto* s = new (std::nothrow) SemData;
  if (!s) {
    std::printf("NPC_F_THREAD_Sem_Create malloc fail.\n");
    return nullptr;
  }
  s->maximum = maximumCount;
  // Clamps the start value into range: 5 with a maximum of 3 gives 3, and -1 gives 0.
  s->count = initialCount < maximumCount ? initialCount : maximumCount;
  if (s->count < 0) s->count = 0;
  return s;
}

void NPC_F_THREAD_Sem_Destroy(NPC_HANDLE sem) { delete static_cast<SemData*>(sem); }

void NPC_F_THREAD_Sem_Release(NPC_HANDLE sem, NPC_INT n) {
  auto* s = static_cast<SemData*>(sem);
  if (!s || n <= 0) return;
  std::lock_guard<std::mutex> lk(s->mu);
  // Added in 64 bits so that a large n cannot overflow before the cap. A count of 2 plus 5 with a
  // maximum of 3 ends at 3, and the surplus is dropped.
  int64_t c = int64_t(s->count) + n;
  s->count = c > s->maximum ? s->maximum : int(c);
  // Each released unit may let one waiter go.
  if (n == 1)
    s->cv.notify_one();
  else
    s->cv.notify_all();
}

NPC_BOOL NPC_F_THREAD_Sem_Wait(NPC_HANDLE sem, NPC_INT ms) {
  auto* s = static_cast<SemData*>(sem);
  if (!s) return NPC_FALSE;
  std::unique_lock<std::mutex> lk(s->mu);
  if (!npc::Clock::WaitFor(lk, s->cv, ms, [s] { return s->count > 0; })) return NPC_FALSE;
  // Still under the lock that saw the count above zero, so two waiters cannot take the same unit.
  --s->count;
  return NPC_TRUE;
}

NPC_INT NPC_F_THREAD_Sem_QueryCount(NPC_HANDLE sem) {
  auto* s = static_cast<SemData*>(sem);
  if (!s) return 0;
  std::lock_guard<std::mutex> lk(s->mu);
  return s->count;
}

// ---------------------------------------------------------------- wait objects

NPC_HANDLE NPC_F_THREAD_WaitObj_Create() {
  auto* w = new (std::nothrow) WaitObjData;
  if (!w) std::printf("NPC_F_THREAD_WaitObj_Create malloc fail.\n");
  return w;
}

void NPC_F_THREAD_WaitObj_Destroy(NPC_HANDLE waitObj) { delete static_cast<WaitObjData*>(waitObj); }

NPC_BOOL NPC_F_THREAD_WaitObj_AddEvent(NPC_HANDLE waitObj, NPC_HANDLE event) {
  auto* w = static_cast<WaitObjData*>(waitObj);
  if (!w) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(w->mu);
  if (w->count >= NPC_D_THREAD_WAITOBJ_MAX_EVENTS) return NPC_FALSE;
  w->events[w->count] = static_cast<EventData*>(event);
  w->fired[w->count] = false;
  ++w->count;
  return NPC_TRUE;
}

NPC_BOOL NPC_F_THREAD_WaitObj_DelEvent(NPC_HANDLE waitObj, NPC_HANDLE event) {
  auto* w = static_cast<WaitObjData*>(waitObj);
  if (!w) return NPC_FALSE;
  std::lock_guard<std::mutex> lk(w->mu);
  for (int i = 0; i < w->count; ++i)
    if (w->events[i] == event) w->events[i] = nullptr;
  return NPC_TRUE;
}

void NPC_F_THREAD_WaitObj_ClearAllEvent(NPC_HANDLE waitObj) {
  auto* w = static_cast<WaitObjData*>(waitObj);
  if (!w) return;
  std::lock_guard<std::mutex> lk(w->mu);
  w->events.fill(nullptr);
  w->fired.fill(false);
  w->count = 0;
}

// Called by SetEvent with the event's mutex held, so it must not lock an event itself.
void NPC_F_THREAD_WaitObj_SetEventSig(NPC_HANDLE waitObj, NPC_HANDLE event) {
  auto* w = static_cast<WaitObjData*>(waitObj);
  if (!w) return;
  std::lock_guard<std::mutex> lk(w->mu);
  bool any = false;
  for (int i = 0; i < w->count; ++i) {
    if (w->events[i] == event) {
      w->fired[i] = true;
      any = true;
    }
  }
  if (any) w->cv.notify_all();
}

// Returns the lowest fired index when waiting for one event, the slot count when waiting for all,
// -1 on time-out and -2 for a null handle. The fired flags serve one wait at a time, since a
// second thread entering here would clear them for the first.
NPC_INT NPC_F_THREAD_WaitObj_WaitEvent(NPC_HANDLE waitObj, NPC_BOOL waitAll, NPC_INT ms) {
  auto* w = static_cast<WaitObjData*>(waitObj);
  if (!w) return -2;
  // The slot list is filled by the waiting thread itself before its first
  // wait; take a snapshot so that the registration below runs unlocked.
  std::array<EventData*, NPC_D_THREAD_WAITOBJ_MAX_EVENTS> events;
  int count;
  {
    std::lock_guard<std::mutex> lk(w->mu);
    events = w->events;
    count = w->count;
    // Drops marks left from an earlier wait. An event that is still set is found again by the
    // registration below.
    for (int i = 0; i < count; ++i) w->fired[i] = false;
  }
  auto unregister = [&](int upTo) {
    for (int i = 0; i < upTo; ++i)
      if (events[i]) NPC_F_THREAD_Event_ClearWaitObj(events[i], w);
  };

  // Step 1: register at each event; an event found set ends the wait.
  bool allSet = true;
  for (int i = 0; i < count; ++i) {
    // Empty slots are skipped. When waiting for all, a list with no events therefore succeeds at
    // once.
    if (!events[i]) continue;
    if (NPC_F_THREAD_Event_QuerySetWaitObj(events[i], w)) {
      if (!waitAll) {
        // Event i was found set and took no slot, so only the earlier ones need leaving.
        unregister(i);
        return i;
      }
      // Locked only after the query has returned and released the event's mutex. Holding both the
      // other way round could deadlock with SetEvent.
      std::lock_guard<std::mutex> lk(w->mu);
      w->fired[i] = true;
    } else {
      allSet = false;
    }
  }
  if (waitAll && allSet) {
    unregister(count);
    return count;
  }

  // Steps 2 and 3: wait for a fired flag.
  int result = -1;
  {
    // This lock ends with the block, before the slots are left, because unregistering takes event
    // mutexes.
    std::unique_lock<std::mutex> lk(w->mu);
    // Reads the latched flags, so a signal that arrived between registration and this point is not
    // lost. With slots 1 and 2 fired, a wait for one event gives 1.
    auto scan = [&]() -> bool {
      if (waitAll) {
        for (int i = 0; i < count; ++i)
          if (events[i] && !w->fired[i]) return false;
        result = count;
        return true;
      }
      for (int i = 0; i < count; ++i) {
        if (events[i] && w->fired[i]) {
          result = i;
          return true;
        }
      }
      return false;
    };
    if (!npc::Clock::WaitFor(lk, w->cv, ms, scan)) result = -1;
  }
  // Step 4: leave every event's slots.
  unregister(count);
  return result;
}
