// The signed-in user's device tree and device-parameter list: the list
// operations the client's modules use, the compound device-list items of
// the login answer and of the list download, the per-user local files, the
// vendor of a cloud device id, the vendor mapping and the connection changes
// of a DVR and its cameras.
//
// Tree operations take the tree lock, parameter operations the parameter
// lock (those marked "caller holds" run under the lock their caller took);
// none holds both. Files are written after the lock is released.
#pragma once

#include <string>
#include <vector>

#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_DWORD NPC_D_MPI_MON_LIST_FILE_VERSION = 257;
inline constexpr const char* NPC_D_MPI_MON_NODE_FILE_PREFIX = "npc_mpi_mon_v5_user_node";
inline constexpr const char* NPC_D_MPI_MON_DEV_PARAM_FILE_PREFIX = "npc_mpi_mon_v5_dev_param";
inline constexpr size_t NPC_D_MPI_MON_VENDOR_MAP_ENTRY_SIZE = 104;

// One device-list item of the compound bodies, every field kept.
struct _NPC_S_MPI_MON_UDMK_DEV_ITEM {
  NPC_DWORD dwNodeId = 0;
  NPC_DWORD dwParentNodeId = 0;
  NPC_BYTE ucNodeType = 0;
  NPC_USHORT usVendorId = 0;
  NPC_CHAR sNodeName[128] = {};
  NPC_CHAR sDevId[32] = {};
  NPC_INT iConnMode = 0;
  NPC_INT iDevType = 0;
  NPC_INT iIdType = 0;
  NPC_CHAR sConnParam[256] = {};
  NPC_BYTE ucIfPtz = 0;
  NPC_BYTE ucIfVocTalk = 0;
  NPC_BYTE ucIfLongLat = 0;
  NPC_BYTE ucIfArming = 0;
  NPC_BYTE ucIfRecord = 0;
  NPC_INT iLongitude = 0;
  NPC_INT iLatitude = 0;
  NPC_INT iPromptId = 0;
  NPC_BYTE ucPopedom[NPC_D_MPI_MON_POPEDOM_MAX] = {};
  NPC_INT iPopedomNum = 0;
};

// ---- device tree
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_AddNode(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                              const _NPC_S_MPI_MON_DEV_NODE& node);
// As AddNode for a caller that holds the tree lock. A node that is its own
// parent, or whose parent chain leads back to it, is refused.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_NoLockAddNode(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                    const _NPC_S_MPI_MON_DEV_NODE& node);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_QueryDevNodeDataByNodeId_Lock(
    _NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId, _NPC_S_MPI_MON_DEV_NODE* out);
// Replaces the node with the same id or appends it, then saves the node file.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                           const _NPC_S_MPI_MON_DEV_NODE& node);
// Removes that node alone (its children stay).
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_DelNodeByNodeId(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                      NPC_DWORD nodeId);
// Removes the node and all its descendants (an iterative walk).
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_DeleteNodeAndSubNode_Lock(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                                NPC_DWORD nodeId);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevName(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                    NPC_DWORD nodeId, const NPC_CHAR* name);
// Online state of the device's DVR, camera and IPC nodes; each node that
// changes gives one push of type 4 (update kind 1). The number changed.
NPC_INT NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                    const NPC_CHAR* devId, NPC_INT state);
// Copies of the children of parentId, in tree order, appended to out.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_GetDevList(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                 NPC_DWORD parentId,
                                                 std::vector<_NPC_S_MPI_MON_DEV_NODE>* out);
void NPC_F_MPI_MON_CLT_PR_DevList_ReleaseDevList(_NPC_S_MPI_MON_CLIENT_DATA* client);
// 1 when the node's popedom table holds a byte above 100 equal to value + 100.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_CheckDevDisablePop(const _NPC_S_MPI_MON_DEV_NODE& node,
                                                 NPC_INT value);
// A copy of the whole tree in tree order.
std::vector<_NPC_S_MPI_MON_DEV_NODE> NPC_F_MPI_MON_CLT_PR_DevList_Snapshot(
    _NPC_S_MPI_MON_CLIENT_DATA* client);

// ---- device-parameter list
// Caller holds the parameter lock. Modes 0 and 2 must parse, else refused.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevParamList_AddDevParam(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                       const _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM& p);
// Caller holds the parameter lock.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevParamList_DelDevParam(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                       const NPC_CHAR* devId);
// Caller holds the parameter lock (or the client is being torn down).
void NPC_F_MPI_MON_CLT_PR_DevParamList_ReleaseDevParamList(_NPC_S_MPI_MON_CLIENT_DATA* client);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_UserDevList_QueryDevParamByDevId(
    _NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* devId,
    _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM* out);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevParamList_QueryDevConnParam_Lock(
    _NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* devId,
    _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA* out);
// Connection mode and text (256 bytes) of the device.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevParamList_QueryDevConnParamByDevId_Lock(
    _NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* devId, NPC_INT* connMode,
    NPC_CHAR* connText);
// New connection text (cut to 255); the parsed fields stay. Saves the file
// after the lock when saveFile is set.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_ModifyLocalDevData_ModifyConnParam(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                                 const NPC_CHAR* devId,
                                                                 const NPC_CHAR* connText,
                                                                 NPC_BOOL saveFile);
// Replaces the list from count 316-byte records; stops at the first refused one.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_UserDevList_SetUserDevList(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                         const NPC_BYTE* records, NPC_INT count);
// State of the cloud entries (mode 2) whose parsed device id is devId, then
// of the tree's nodes; indexed, so a state answer for many devices is linear.
void NPC_F_MPI_MON_DevParamList_SetDevState(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                            const NPC_CHAR* devId, NPC_INT state);

// ---- vendor ids
// Always 1: the vendor that a cloud device id's length and first two
// characters give.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_ParserVendorIdByZvid(const NPC_CHAR* devId, NPC_INT* vendorId);
// 1 when the mapping has an entry for *vendorId (replaced by a non-zero target).
NPC_BOOL NPC_F_MPI_MON_CLT_PR_TransVendorId(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                            NPC_DWORD* vendorId);
// Sets the mapping list: count entries of 104 bytes (u32 id, u32 target at 36).
void NPC_F_MPI_MON_CLT_PR_SetVendorMapList(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                           const NPC_BYTE* entries, NPC_INT count);

// ---- compound device-list items
// Parses count items from data at *cursor. 0 on the first bad item.
NPC_BOOL NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(const NPC_BYTE* data, NPC_INT length,
                                                     NPC_INT* cursor, NPC_INT count,
                                                     std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM>* out);
// Appends one item (the 19 fields) to a growable buffer; used by tools and tests.
NPC_BOOL NPC_F_MPI_MON_PR_UDMK_AddDevListItem(NPC_BYTE** buf, NPC_INT* capacity, NPC_INT* length,
                                              const _NPC_S_MPI_MON_UDMK_DEV_ITEM& item);
NPC_BOOL NPC_F_MPI_MON_PR_UDMK_SaveDevNodeList(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                               const std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM>& items);
NPC_BOOL NPC_F_MPI_MON_PR_UDMK_SaveDevParamList(
    _NPC_S_MPI_MON_CLIENT_DATA* client, const std::vector<_NPC_S_MPI_MON_UDMK_DEV_ITEM>& items);
// Downloads the user's device list (0x30154) into both lists.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_AuthAcc_MONA_UDMK_GET_DEV_LIST_V1(_NPC_S_MPI_MON_CLIENT_DATA* client);

// ---- local files
// "<prefix>_<user>.dat"; a user id of other characters than letters, digits,
// '_', '-', '@' and inner '.' is written as "x" + its bytes in hex. False
// without a user id.
bool NPC_F_MPI_MON_CLT_PR_LocalData_FileName(const char* prefix, const char* userId,
                                             std::string* name);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile(_NPC_S_MPI_MON_CLIENT_DATA* client);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile(
    _NPC_S_MPI_MON_CLIENT_DATA* client);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevList(_NPC_S_MPI_MON_CLIENT_DATA* client);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevParamList(_NPC_S_MPI_MON_CLIENT_DATA* client);

// ---- connection changes of a node and its cameras
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_ModifySingleP2pDevNodeConnParam_Local(
    _NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* entryDevId, bool isCamera,
    const NPC_CHAR* devId, const NPC_CHAR* addr, NPC_USHORT port, const NPC_CHAR* user,
    const NPC_CHAR* pwd, NPC_INT channel, NPC_BOOL streamChange, NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_ModifyNodeAndSubNodeConnParam(
    _NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId, const NPC_CHAR* devId,
    const NPC_CHAR* addr, NPC_USHORT port, const NPC_CHAR* user, const NPC_CHAR* pwd,
    NPC_INT channel, NPC_BOOL streamChange, NPC_INT streamNo);
