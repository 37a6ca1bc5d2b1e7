// What the client needs of the local-list server: answering server calls
// from the local lists, setting a device's state there and asking the bus
// for the states of the local cloud devices. The local-list server's
// functions are used unless a test installs others here.
#pragma once

#include "npc/runtime/NPC_TypeDefs.h"

struct _NPC_S_MPI_MON_CLIENT_DATA;

struct _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS {
  // As a server call: 0 with the answer in the growable buffer, or a
  // negative transport-style code. extra: one further out integer (0 on entry).
  NPC_INT (*CallProcess)(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD funcId,
                         const NPC_BYTE* body, NPC_INT bodyLen, NPC_INT* result,
                         NPC_BYTE** answer, NPC_INT* capacity, NPC_INT* length, NPC_INT waitMs,
                         NPC_INT* extra);
  NPC_BOOL (*SetDevState)(_NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* devId,
                          NPC_INT state);
  NPC_BOOL (*SendQueryDevStateMsgData)(_NPC_S_MPI_MON_CLIENT_DATA* client);
};

// Not owned; null restores the local-list server's.
void NPC_F_MPI_MON_CLT_SetLocalListOps(const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* ops);
const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* NPC_F_MPI_MON_CLT_GetLocalListOps();
