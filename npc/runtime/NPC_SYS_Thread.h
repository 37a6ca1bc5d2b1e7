// Threads and synchronisation objects of the protocol library.
//
// The one place where a platform thread is started, plus mutexes, manual-
// and auto-reset events, counting semaphores with a ceiling, and wait
// objects that block on up to 64 events at once. Handles are opaque; every
// operation accepts a null handle and then does nothing or returns its
// failure value. All waits run on the library clock (npc::Clock).
//
// Exit protocol of every library thread: the owner clears the thread's run
// flag, then calls NPC_F_THREAD_WaitExitThread with a grace time; thread
// loops wait with time-outs of 20 to 1000 ms and look at their run flag
// after every wait.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

using NPC_THREAD_FUNC = void (*)(void* arg);

inline constexpr int NPC_D_THREAD_WAITOBJ_MAX_EVENTS = 64;
inline constexpr int NPC_D_THREAD_EXIT_STATE_DONE = 200;

// Threads
NPC_HANDLE NPC_F_THREAD_CreateThread(NPC_THREAD_FUNC fn, void* arg);
void NPC_F_THREAD_WaitExitThread(NPC_HANDLE thread, NPC_INT ms);

// Mutexes (not recursive)
NPC_HANDLE NPC_F_THREAD_Mutex_Create();
void NPC_F_THREAD_Mutex_Destroy(NPC_HANDLE mutex);
void NPC_F_THREAD_Mutex_Lock(NPC_HANDLE mutex);
void NPC_F_THREAD_Mutex_Unlock(NPC_HANDLE mutex);

// Events
NPC_HANDLE NPC_F_THREAD_Event_Create(NPC_BOOL manualReset, NPC_BOOL initialState);
void NPC_F_THREAD_Event_Destroy(NPC_HANDLE event);
void NPC_F_THREAD_Event_SetEvent(NPC_HANDLE event);
void NPC_F_THREAD_Event_ResetEvent(NPC_HANDLE event);
NPC_BOOL NPC_F_THREAD_Event_Wait(NPC_HANDLE event, NPC_INT ms);
NPC_BOOL NPC_F_THREAD_Event_QuerySetWaitObj(NPC_HANDLE event, NPC_HANDLE waitObj);
void NPC_F_THREAD_Event_ClearWaitObj(NPC_HANDLE event, NPC_HANDLE waitObj);
void NPC_F_THREAD_Event_ClearAllWaitObj(NPC_HANDLE event);

// Counting semaphores
NPC_HANDLE NPC_F_THREAD_Sem_Create(NPC_INT initialCount, NPC_INT maximumCount);
void NPC_F_THREAD_Sem_Destroy(NPC_HANDLE sem);
void NPC_F_THREAD_Sem_Release(NPC_HANDLE sem, NPC_INT n);
NPC_BOOL NPC_F_THREAD_Sem_Wait(NPC_HANDLE sem, NPC_INT ms);
NPC_INT NPC_F_THREAD_Sem_QueryCount(NPC_HANDLE sem);

// Wait objects
NPC_HANDLE NPC_F_THREAD_WaitObj_Create();
void NPC_F_THREAD_WaitObj_Destroy(NPC_HANDLE waitObj);
NPC_BOOL NPC_F_THREAD_WaitObj_AddEvent(NPC_HANDLE waitObj, NPC_HANDLE event);
NPC_BOOL NPC_F_THREAD_WaitObj_DelEvent(NPC_HANDLE waitObj, NPC_HANDLE event);
void NPC_F_THREAD_WaitObj_ClearAllEvent(NPC_HANDLE waitObj);
void NPC_F_THREAD_WaitObj_SetEventSig(NPC_HANDLE waitObj, NPC_HANDLE event);
// Returns the slot index of a set event, -1 on time-out, -2 for a null wait
// object; in wait-all mode the slot count when all events are set.
NPC_INT NPC_F_THREAD_WaitObj_WaitEvent(NPC_HANDLE waitObj, NPC_BOOL waitAll, NPC_INT ms);
