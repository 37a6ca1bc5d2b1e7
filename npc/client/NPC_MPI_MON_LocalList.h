// The local device and node lists of a client that runs without an account
// server: kept in the client record, loaded once from their files (the
// newest generation, or migrated from an older one) and written back whole
// after every change.
//
// Every function here expects the caller to hold the client lock (the
// local-list server does); pointers into the lists stay valid only until the
// next change.
#pragma once

#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_LocalListFile.h"
#include "npc/runtime/NPC_TypeDefs.h"

struct _NPC_S_MPI_MON_CLIENT_DATA;

struct _NPC_S_MPI_MON_MNLD_LOCAL_LIST_DATA {
  std::vector<_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA> devs;    // in file order
  std::vector<_NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA> nodes;  // in file order
  bool bLoaded = false;
};

// The client's lists, made on first use; freed with the client.
_NPC_S_MPI_MON_MNLD_LOCAL_LIST_DATA* NPC_F_MPI_MON_MNLD_DM_Lists(_NPC_S_MPI_MON_CLIENT_DATA* client);
void NPC_F_MPI_MON_MNLD_DM_FreeLists(_NPC_S_MPI_MON_CLIENT_DATA* client);

// 1 when loaded (now or before). A file operation that got no answer fails
// the load (the lists stay unloaded, so nothing is written over the files).
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ReadLocalList(_NPC_S_MPI_MON_CLIENT_DATA* client);
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_DevListWriteFile(_NPC_S_MPI_MON_CLIENT_DATA* client);
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_NodeListWriteFile(_NPC_S_MPI_MON_CLIENT_DATA* client);

// ---- devices
// The next multiple of 256 strictly above the largest decimal id, plus
// (seconds + a random number) mod 256; empty when no id can be made.
std::string NPC_F_MPI_MON_MNLD_DM_CreateDevId(_NPC_S_MPI_MON_CLIENT_DATA* client);
// Null when the parameters have 256 characters or more.
_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA* NPC_F_MPI_MON_MNLD_DM_AddDev(
    _NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD devType, NPC_DWORD vendorId,
    const NPC_CHAR* connParam, NPC_DWORD connMode, NPC_DWORD word1, NPC_DWORD word2);
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_DelDev(_NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* devId);
_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA* NPC_F_MPI_MON_MNLD_DM_QueryDevByDevId(
    _NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* devId);
// A copy for the caller, released with ReleaseDevList.
std::vector<_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA>* NPC_F_MPI_MON_MNLD_DM_CopyLocalDevList(
    _NPC_S_MPI_MON_CLIENT_DATA* client);
void NPC_F_MPI_MON_MNLD_DM_ReleaseDevList(std::vector<_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA>* list);
void NPC_F_MPI_MON_MNLD_DM_ReleaseAllDev(_NPC_S_MPI_MON_CLIENT_DATA* client);
// The device's cloud id from its connection text (connection mode 2), else empty.
void NPC_F_MPI_MON_MNLD_DM_SetCloudDevId(_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA* dev);

// ---- nodes
// Null when the name has 128 characters or more or the device id 32 or more.
_NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA* NPC_F_MPI_MON_MNLD_DM_AddNode(
    _NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeType, NPC_DWORD parentId,
    const NPC_CHAR* name, const NPC_CHAR* devId);
// Removes the node, its subtree and their devices; 0 when there is no such node.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_DelNode(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId);
_NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA* NPC_F_MPI_MON_MNLD_DM_QueryNodeByNodeId(
    _NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId);
NPC_INT NPC_F_MPI_MON_MNLD_DM_QueryNodeNum(_NPC_S_MPI_MON_CLIENT_DATA* client);
NPC_DWORD NPC_F_MPI_MON_MNLD_DM_QueryMacNodeId(_NPC_S_MPI_MON_CLIENT_DATA* client);
void NPC_F_MPI_MON_MNLD_DM_ReleaseLocalNodeList(_NPC_S_MPI_MON_CLIENT_DATA* client);

// ---- parameter edits (1 when the node exists and the new values fit a
// connection text; a value with "," changes nothing and gives 0)
// The caller writes the files.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ModifyDvrParam(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId,
                                              const NPC_CHAR* devId, const NPC_CHAR* user,
                                              const NPC_CHAR* pwd, NPC_INT streamFlag,
                                              NPC_INT streamNo);
// Writes both lists itself.
NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ModifyCommonDevParam(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                    NPC_DWORD nodeId, const NPC_CHAR* devId,
                                                    const NPC_CHAR* addr, NPC_USHORT port,
                                                    const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                    NPC_INT channel, NPC_INT streamFlag,
                                                    NPC_INT streamNo);
