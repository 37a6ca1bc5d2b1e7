// Request/response transport to one server over one TCP connection.
//
// Packets carry the common 40-byte front (NPC_SMP_COM_Packet.h). A client
// offers synchronous calls (send a request, block until the matching answer
// or a time-out), requests without an answer, raw packets, delivery of every
// other packet to a data callback, heartbeats both ways (every 30 s; 90 s of
// silence drops the link), reconnection at most every 4 s, and 256
// once-a-second timers run on its thread. Each client has one thread; its
// clock waits carry the waiter name "trans-client".
//
// Two locks: lock A guards the socket, buffers, wait slots, counters and
// timers and is never held while waiting; lock B lets callers' sends queue
// one behind the other. The data, state and timer callbacks run on the
// client's thread with no lock held.
//
// Call results: 0 success; -1 no handle, -2 not connected (also when the
// link drops while the caller waits), -3 no free wait slot, -4 sending
// failed, -5 no answer in time, -6 copying the answer failed.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

// The packet from offset 16 on (packet head and body) and its length.
using NPC_SMP_COM_TRANS_DATA_CALLBACK = NPC_BOOL (*)(NPC_PVOID user, NPC_BYTE* data,
                                                     NPC_INT length);
// state: 1 connected, 0 disconnected.
using NPC_SMP_COM_TRANS_STATE_CALLBACK = void (*)(NPC_PVOID user, NPC_INT state);
using NPC_SMP_COM_TRANS_TIMER_CALLBACK = void (*)(NPC_DWORD timerId, NPC_PVOID user);

inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_WAIT_SLOTS = 512;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_TIMER_SLOTS = 256;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_HEARTBEAT_SEC = 30;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_FIRST_CONNECT_MS = 15000;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_THREAD_CONNECT_MS = 20000;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_RECONNECT_GAP_MS = 4000;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_MAX_BUFFERED = 0x1400000;  // 20 MiB
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_MAX_PENDING = 0x3FFFFF;    // 4 MiB - 1

inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_OK = 0;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_NO_HANDLE = -1;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_NOT_CONNECTED = -2;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_NO_SLOT = -3;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_SEND_FAIL = -4;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_TIMEOUT = -5;
inline constexpr NPC_INT NPC_D_SMP_COM_TRANS_COPY_FAIL = -6;

// Connects at once (tries of 4, 6 and 8 s within a 15 s budget), then starts
// the thread. The heartbeat and silence rules start only after the thread's
// own first reconnect. Null on failure (an address of 128 characters or more
// is refused).
NPC_HANDLE NPC_F_SMP_COM_TRANS_StartClient(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                           NPC_SMP_COM_TRANS_DATA_CALLBACK dataCallback,
                                           NPC_PVOID user, NPC_INT unused);
// Starts the thread without connecting; the thread connects at once and
// reports the outcome through the state callback.
NPC_HANDLE NPC_F_SMP_COM_TRANS_StartClientEx(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                             NPC_SMP_COM_TRANS_DATA_CALLBACK dataCallback,
                                             NPC_PVOID user,
                                             NPC_SMP_COM_TRANS_STATE_CALLBACK stateCallback,
                                             NPC_PVOID stateUser, NPC_BOOL autoReconnect);
// Stops the thread, drops the link and frees everything. No call of the
// client may be in progress.
void NPC_F_SMP_COM_TRANS_StopClient(NPC_HANDLE client);
// Stops the thread and drops the link for good but keeps the record: calls
// still in progress return (not connected), later calls fail. StopClient
// frees it once no call is in progress.
void NPC_F_SMP_COM_TRANS_ShutdownClient(NPC_HANDLE client);

NPC_BOOL NPC_F_SMP_COM_TRANS_SetServerAddr(NPC_HANDLE client, const NPC_CHAR* serverAddr,
                                           NPC_USHORT port);
void NPC_F_SMP_COM_TRANS_SetStateNotifyCallback(NPC_HANDLE client,
                                                NPC_SMP_COM_TRANS_STATE_CALLBACK callback,
                                                NPC_PVOID user);
void NPC_F_SMP_COM_TRANS_SetAutoReconnect(NPC_HANDLE client, NPC_BOOL on);
void NPC_F_SMP_COM_TRANS_SetReConnect(NPC_HANDLE client);
NPC_BOOL NPC_F_SMP_COM_TRANS_GetReConnectFlag(NPC_HANDLE client);
// 1 while a socket is held.
NPC_BOOL NPC_F_SMP_COM_TRANS_CheckConnectState(NPC_HANDLE client);

// Sends a request and waits up to waitMs for its answer (and as long again
// for the request to be written). On 0: *result is the server's result and
// the answer body is copied into the caller's growable buffer
// (*answer, *capacity, *length; free it with NPC_F_SMP_COM_TRANS_ReleaseDataBuf).
NPC_INT NPC_F_SMP_COM_TRANS_CallRemoteProcess(NPC_HANDLE client, NPC_DWORD funcId,
                                              const NPC_BYTE* body, NPC_INT bodyLen,
                                              NPC_INT* result, NPC_BYTE** answer,
                                              NPC_INT* capacity, NPC_INT* length,
                                              NPC_INT waitMs);
// A request without an answer slot; its answer, if any, reaches the data
// callback. 1, or 0 when not connected or the send fails.
NPC_BOOL NPC_F_SMP_COM_TRANS_SendRequData(NPC_HANDLE client, NPC_DWORD funcId,
                                          const NPC_BYTE* body, NPC_INT bodyLen,
                                          NPC_DWORD* transId, NPC_DWORD* transSerial,
                                          NPC_INT waitMs);
// Sends the bytes behind a 16-byte net head. Always 1 (nothing is sent for a
// null handle, empty data or no connection; a failed send is logged).
NPC_BOOL NPC_F_SMP_COM_TRANS_SendPacketData(NPC_HANDLE client, const NPC_BYTE* data,
                                            NPC_INT length, NPC_INT waitMs);
void NPC_F_SMP_COM_TRANS_ReleaseDataBuf(NPC_BYTE* buffer);

// Takes the first free of 256 timer slots; 0 when all are taken. A timer
// runs at most once a second, when its period (seconds) has passed.
// Callbacks run on the client's thread with no lock held.
NPC_BOOL NPC_F_SMP_COM_TRANS_StartTimer(NPC_HANDLE client, NPC_INT periodSec, NPC_DWORD timerId,
                                        NPC_SMP_COM_TRANS_TIMER_CALLBACK callback,
                                        NPC_PVOID user);
// Frees the first timer with that id. Once it returns the callback does not
// run again: a call in progress on the client's thread is waited for, so
// the caller must not hold anything that callback waits on. A callback may
// stop its own or another timer (that call does not wait).
void NPC_F_SMP_COM_TRANS_StopTimer(NPC_HANDLE client, NPC_DWORD timerId);

// For tests and diagnostics: the bytes the send backlog holds in memory and
// how many of them are not yet written (the same number: written bytes are
// dropped at once). 0 for a null handle.
NPC_BOOL NPC_F_SMP_COM_TRANS_GetSendBacklog(NPC_HANDLE client, NPC_INT* heldBytes,
                                            NPC_INT* unsentBytes);

// One call on a connection of its own. 0 success; 1 no socket; 2 non-blocking
// mode failed; 3 no connection within the budget; 4 sending failed; 5 no
// matching answer in time (or a broken stream); 9 the socket library did
// not start.
NPC_INT NPC_F_SMP_COM_TRANS_DirectCallRemoteProcess(const NPC_CHAR* serverIp, NPC_USHORT port,
                                                    NPC_DWORD funcId, const NPC_BYTE* body,
                                                    NPC_INT bodyLen, NPC_INT* result,
                                                    NPC_BYTE** answer, NPC_INT* capacity,
                                                    NPC_INT* length, NPC_INT ms);
