// The alarm receiver: a stand-alone link to the cloud alarm server that
// turns alarm, village alarm and announcement pushes into 1028-byte push
// records (types 7, 8 and 11) in a queue of its own.
//
// One worker thread runs the states 0 idle, 1 querying the server address
// over UDP (the query host's addresses in turn, one datagram every 2 s), 2
// connecting (20 s at most), 3 waiting for the login answer (30 s at most)
// and 4 logged in (a heartbeat every 20 s; 60 s without received bytes ends
// the link). Every failure returns to state 0 and a new attempt follows 10 s
// later. Only an address answer from the address and port that were asked
// is taken. All intervals run on the library's monotonic clock.
#pragma once

#include <cstddef>

#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_MPI_MON_AS_QUERY_FUNC = 0x140005;
inline constexpr NPC_DWORD NPC_D_MPI_MON_AS_ALARM_LOGIN = 0x30153;
inline constexpr NPC_DWORD NPC_D_MPI_MON_AS_PUSH_DEV_ALARM = 0x30407;
inline constexpr NPC_DWORD NPC_D_MPI_MON_AS_PUSH_DEV_ALARM_VILLAGE = 0x30408;
inline constexpr NPC_DWORD NPC_D_MPI_MON_AS_PUSH_ANNO_MSG = 0x30409;
inline constexpr NPC_DWORD NPC_D_MPI_MON_AS_PUSH_CAMERA_ALARM_MSG = 0x3040A;
inline constexpr NPC_DWORD NPC_D_MPI_MON_AS_PUSH_CAMERA_ALARM_MSG_V2 = 0x3040B;
inline constexpr size_t NPC_D_MPI_MON_AS_QUERY_LEN = 248;
inline constexpr size_t NPC_D_MPI_MON_AS_LOGIN_LEN = 324;
inline constexpr NPC_INT NPC_D_MPI_MON_AS_QUEUE_SIZE = 10000;
inline constexpr NPC_DWORD NPC_D_MPI_MON_AS_MAX_PACKET = 0xFFFFF;

// Work states.
inline constexpr NPC_INT NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_QUERYING = 1;
inline constexpr NPC_INT NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_CONNECTING = 2;
inline constexpr NPC_INT NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_LOGGING_IN = 3;
inline constexpr NPC_INT NPC_D_MPI_MON_CLIENT_ALARM_WORK_STATE_LOGGED_IN = 4;

// host and port: the address-query server. The texts are cut to their
// widths minus one (user 32, text 128, the three others 32; the third goes
// into a 28-byte field of the login). Null on failure.
NPC_HANDLE NPC_F_MPI_MON_AS_StartAlarmRecvServer(const NPC_CHAR* host, NPC_USHORT port,
                                                 const NPC_CHAR* user, NPC_INT value,
                                                 const NPC_CHAR* text, const NPC_CHAR* text1,
                                                 const NPC_CHAR* text2, const NPC_CHAR* text3);
// Stops the worker and frees everything (null accepted).
void NPC_F_MPI_MON_AS_StopAlarmRecvServer(NPC_HANDLE handle);
// The oldest 1028-byte record into buffer, waiting up to waitMs; 1 when one
// was taken.
NPC_BOOL NPC_F_MPI_MON_AS_GetAlarmMsg(NPC_HANDLE handle, NPC_BYTE* buffer, NPC_INT waitMs);
// state: 1 for work states 1-3, 2 logged in, 0 idle.
NPC_BOOL NPC_F_MPI_MON_AS_QuerySrvConnState(NPC_HANDLE handle, NPC_INT* state);
NPC_BOOL NPC_F_MPI_MON_AS_IfShowInfoTraceInfo(NPC_HANDLE handle, NPC_INT flag);

// ---- building blocks the worker uses, open to tests and the fuzz target
// The 248-byte address query.
void NPC_F_MPI_MON_PR_ARWD_BuildQuery(const NPC_CHAR* user, const NPC_CHAR* text, NPC_BYTE* out);
// True for an accepted address answer; the address (16 bytes) and port.
bool NPC_F_MPI_MON_PR_ARWD_ParseQueryAnswer(const NPC_BYTE* data, size_t length, NPC_CHAR* addr,
                                            NPC_USHORT* port);
// Framing of the TCP stream: the size of the whole packet at the front of
// data, 0 when more bytes are needed; *error set (and 0 returned) for a
// broken net head, a size below the 40-byte front or one above 0xFFFFF.
size_t NPC_F_MPI_MON_PR_ARWD_NextPacket(const NPC_BYTE* data, size_t length, bool* error);
// The push record of one pushed message body; false for another function
// id or a body shorter than its fields.
bool NPC_F_MPI_MON_PR_ARWD_MapPush(NPC_DWORD funcId, const NPC_BYTE* body, size_t length,
                                   NPC_BYTE* record);
