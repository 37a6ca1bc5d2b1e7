// The operations on the client's device tree and device-parameter list that
// the work thread and the push handlers use. Each takes its list's lock for
// itself and releases it before it returns; none holds both locks. Changes
// mark the list dirty; the save pass writes the files.
#pragma once

#include "npc/client/NPC_MPI_MON_ClientPr.h"

// A copy of the node with that id; false when the tree has none.
bool NPC_F_MPI_MON_CLT_PR_DevList_GetNodeCopy(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId,
                                              _NPC_S_MPI_MON_DEV_NODE* out);
// Replaces the node with that id or appends it.
bool NPC_F_MPI_MON_CLT_PR_DevList_PutNode(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                          const _NPC_S_MPI_MON_DEV_NODE& node);
// Removes that node alone (its children stay); false when missing.
bool NPC_F_MPI_MON_CLT_PR_DevList_DelNode(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId);
NPC_INT NPC_F_MPI_MON_CLT_PR_DevList_Count(_NPC_S_MPI_MON_CLIENT_DATA* client);
// Sets the online flag of the device's nodes; every node that changes gives a
// push of type 4 with update kind 1 (put after the lock is released).
NPC_INT NPC_F_MPI_MON_CLT_PR_DevList_SetDevOnline(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                  const char* devId, NPC_INT online);

// Updates the entry of the device or adds one; the connection text is parsed.
bool NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock(
    _NPC_S_MPI_MON_CLIENT_DATA* client, const _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM& param);
NPC_INT NPC_F_MPI_MON_CLT_PR_DevParamList_Count(_NPC_S_MPI_MON_CLIENT_DATA* client);
bool NPC_F_MPI_MON_CLT_PR_DevParamList_Get(_NPC_S_MPI_MON_CLIENT_DATA* client, const char* devId,
                                           _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA* out);
// State of a cloud device (mode 2, by parsed device id), in both lists.
void NPC_F_MPI_MON_CLT_PR_DevParamList_SetCloudDevState(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                        const char* devId, NPC_INT state);
// State of the directly reached devices (mode 0) with that address and port.
void NPC_F_MPI_MON_CLT_PR_DevParamList_SetDirectDevState(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                         const char* addr, NPC_USHORT port,
                                                         NPC_INT state);
// Sends the cloud device-state query to the bus; false when there was nothing
// to ask or the send failed.
bool NPC_F_MPI_MON_DevParamList_SendQueryDevStateMsgData(_NPC_S_MPI_MON_CLIENT_DATA* client);
// Queues probes of the direct devices whose last probe is an interval old.
void NPC_F_MPI_MON_CLT_PR_DevParamList_DoDevStateCheckWork(_NPC_S_MPI_MON_CLIENT_DATA* client);
