// Two optional outlets of the log (NPC_LOG_Log): the log-listen service, a
// small TCP server that hands every log line to each connected client, and
// the log upload client, which connects to a given server, introduces itself
// with a 68-byte hello and then sends every log line there.
//
// The listen service binds 127.0.0.1 only: it gives the whole log to whoever
// connects, so it is never reachable from another host. Both are fed by the
// log calls themselves; nothing either peer sends is interpreted.
#pragma once

#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_LOG_UPC_HELLO_MAGIC = 0xFF01EFFF;
inline constexpr NPC_INT NPC_D_LOG_UPC_HELLO_SIZE = 68;
inline constexpr NPC_INT NPC_D_LOG_SERVICE_QUEUE_SIZE = 10000;
inline constexpr NPC_INT NPC_D_LOG_UPC_QUEUE_SIZE = 200;

// Listen service. Start returns 1 at once when it already runs; 0 on failure.
NPC_BOOL NPC_F_LOG_SR_StartLogService(NPC_USHORT port);
void NPC_F_LOG_SR_StopLogService();
// The port the service listens on (the bound one when 0 was asked); 0 when
// it does not run.
NPC_USHORT NPC_F_LOG_SR_GetLogServicePort();

// Upload client: replaces a running one; 1, or 0 when anything failed.
NPC_BOOL NPC_F_LOG_SR_StartLogUpClient(const NPC_CHAR* identity1, const NPC_CHAR* identity2,
                                       const NPC_CHAR* serverIp, NPC_USHORT port);
void NPC_F_LOG_SR_StopLogUpClient();

// Creates an upload client record and starts its thread; null on failure.
_NPC_S_LOG_UPCLIENT_WORKDATA* NPC_F_LOG_UPC_StartLogUpServer(const NPC_CHAR* identity1,
                                                             const NPC_CHAR* identity2,
                                                             const NPC_CHAR* serverIp,
                                                             NPC_USHORT port);
// Stops the thread and frees the record.
void NPC_F_LOG_UPC_StopLogUpServer(_NPC_S_LOG_UPCLIENT_WORKDATA* client);

// Builds the 68-byte hello into out (68 bytes).
void NPC_F_LOG_UPC_BuildHello(const NPC_CHAR* identity1, const NPC_CHAR* identity2,
                              NPC_BYTE* out);
