// The local-list server: answers the client's account-server calls in
// process from the local device and node lists, with the message ids and
// body layouts of the account server, and keeps the local devices' online
// states from the protocol bus. The client's facade hands it every call
// while the client runs on local lists.
#pragma once

#include <vector>

#include "npc/client/NPC_MPI_MON_LocalList.h"
#include "npc/client/NPC_MPI_MON_LocalListOps.h"
#include "npc/runtime/NPC_TypeDefs.h"

// Result codes of the answers.
inline constexpr NPC_INT NPC_D_MPI_MON_MNLD_RESULT_OK = 0;
inline constexpr NPC_INT NPC_D_MPI_MON_MNLD_RESULT_FAIL = 1;
inline constexpr NPC_INT NPC_D_MPI_MON_MNLD_RESULT_NO_NODE_INFO = 6;
inline constexpr NPC_INT NPC_D_MPI_MON_MNLD_RESULT_TOO_LONG = 13;
inline constexpr NPC_INT NPC_D_MPI_MON_MNLD_RESULT_NOT_FOUND = 49;

// Under the client lock. 0 handled (the outcome in *result, the answer in
// the caller's growable buffer), 1 a message id it does not handle (no
// answer), 2 or 3 adding a DVR failed (result 1, no answer). Sets *extra to 0.
NPC_INT NPC_F_MPI_MON_MNLD_CallProcess(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD funcId,
                                       const NPC_BYTE* body, NPC_INT bodyLen, NPC_INT* result,
                                       NPC_BYTE** answer, NPC_INT* capacity, NPC_INT* length,
                                       NPC_INT waitMs, NPC_INT* extra);
void NPC_F_MPI_MON_MNLD_ReleaseRespDataBuf(NPC_BYTE* buffer);

NPC_BOOL NPC_F_MPI_MON_MNLD_SetDevState(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                        const NPC_CHAR* cloudDevId, NPC_INT state);
NPC_BOOL NPC_F_MPI_MON_MNLD_SendDevStateEvent(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                              const NPC_CHAR* devId, NPC_INT state);
NPC_BOOL NPC_F_MPI_MON_MNLD_SendQueryDevStateMsgData(_NPC_S_MPI_MON_CLIENT_DATA* client);
// Under the client lock; release with NPC_F_MPI_MON_MNLD_DM_ReleaseDevList.
std::vector<_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA>* NPC_F_MPI_MON_MNLD_CopyLocalDevList(
    _NPC_S_MPI_MON_CLIENT_DATA* client);

// An answer buffer that starts as a copy of the request; the second one is
// size bytes long, zero-filled beyond the copy (refused when size < length).
NPC_BOOL NPC_F_MPI_MON_MNLD_AllowRespBodyDataBuf(const NPC_BYTE* request, NPC_INT length,
                                                 NPC_BYTE** buffer, NPC_INT* capacity,
                                                 NPC_INT* answerLen);
NPC_BOOL NPC_F_MPI_MON_MNLD_AllowRespBodyDataBufEx(const NPC_BYTE* request, NPC_INT length,
                                                   NPC_INT size, NPC_BYTE** buffer,
                                                   NPC_INT* capacity, NPC_INT* answerLen);

// The functions the client calls on local lists (installed by default).
const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* NPC_F_MPI_MON_MNLD_LocalListOps();
