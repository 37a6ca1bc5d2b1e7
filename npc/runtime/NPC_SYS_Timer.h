// Timer service: periodic and one-shot notifications without a thread of
// the owner's own.
//
// The owner registers a timer with a period and one of its message queues
// (NPC_TOOLS_Queue); each time the timer expires the server puts one
// _NPC_S_SYS_TIMER_NOTIFY_DATA on that queue without waiting (a full queue
// loses that notification). Inside, one tick thread runs per distinct period
// and one distribute thread turns ticks into notifications, so all timers of
// one period expire together. A timer's first notification comes at its
// period's next tick (0 to about one period after registration).
//
// Tick threads sleep on the library clock and are woken at once by a kill,
// a period change or the server's stop, so those calls never wait out a
// period. A notification queued before a kill may still arrive; owners
// ignore ids they no longer hold.
#pragma once

#include <cstdint>

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_SYS_TIMER_MAX_TICK_THREADS = 512;
inline constexpr NPC_INT NPC_D_SYS_TIMER_TICK_QUEUE_SIZE = 10000;
inline constexpr NPC_INT NPC_D_SYS_TIMER_ID_ATTEMPTS = 10000;

// The notification put on the owner's queue (native byte order; in-memory
// only). The user value is pointer-sized so that it can carry a pointer.
struct _NPC_S_SYS_TIMER_NOTIFY_DATA {
  NPC_DWORD dwTimerId;
  NPC_DWORD dwPeriodMs;
  uintptr_t user;
};
static_assert(sizeof(_NPC_S_SYS_TIMER_NOTIFY_DATA) == 8 + sizeof(uintptr_t),
              "notification is two words and a pointer-sized user value");

// Creates a server (no thread starts yet); null on failure. The granularity
// is kept but has no effect on timing; callers pass 1.
NPC_HANDLE NPC_F_SYS_TIMER_StartTimerServer(NPC_INT granularityMs);
// Stops every thread and frees the server; notifications already on the
// owners' queues stay there.
void NPC_F_SYS_TIMER_StopTimerServer(NPC_HANDLE server);
// Registers a timer (repeat 0: one-shot) and returns its id (never 0), or 0
// on failure: null server or queue, period 0, no free id, no tick thread.
NPC_DWORD NPC_F_SYS_TIMER_SetTimer(NPC_HANDLE server, NPC_BOOL repeat, NPC_DWORD periodMs,
                                   NPC_HANDLE queue, uintptr_t user);
// Removes the timer; its period's tick thread stops when no other timer uses
// that period. An unknown id is ignored.
void NPC_F_SYS_TIMER_KillTimer(NPC_HANDLE server, NPC_DWORD id);
// Gives the timer a new period. 1, or 0 for an unknown id or when the new
// period's tick thread cannot start (the timer then keeps its old period).
NPC_BOOL NPC_F_SYS_TIMER_ReSetTimer(NPC_HANDLE server, NPC_DWORD id, NPC_DWORD periodMs);

// For tests and diagnostics: how many tick threads run, and how many timers
// are registered.
NPC_INT NPC_F_SYS_TIMER_QueryTickThreadNum(NPC_HANDLE server);
NPC_INT NPC_F_SYS_TIMER_QueryTimerNum(NPC_HANDLE server);
