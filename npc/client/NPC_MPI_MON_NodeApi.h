// The directory and device calls of the monitor client: the first
// generation of node and device edits and queries, the cache-backed
// composites the application uses (adding a node with its undo, deleting,
// renaming, device information, the children of a node, the connection
// parameters of a cached device), and the second generation of directory
// messages (the general KPS functions and the RAT wrappers, one per
// connection mode), with the fixed list of protocol vendors.
//
// Every server call follows the client's call pattern: a null client records
// code 12, a client without login id code 124, a transport failure code 6,
// a server result its text. Functions return 1 for success and 0 for failure
// unless stated. Node buffers hold consecutive 268-byte device-node records
// (the stored form of _NPC_S_MPI_MON_DEV_NODE).
#pragma once

#include <cstddef>

#include "npc/client/NPC_MPI_MON_ClientRecords.h"
#include "npc/runtime/NPC_TypeDefs.h"

enum : NPC_DWORD {
  NPC_D_MONA_ADD_NODE = 0x30201,
  NPC_D_MONA_ADD_DEV = 0x30204,
  NPC_D_MONA_DEL_DEV = 0x30205,
  NPC_D_MONA_MODIFY_CONN_PARAM = 0x30206,
  NPC_D_MONA_MODIFY_NODE_NAME = 0x30207,
  NPC_D_MONA_QUERY_DEV_INFO = 0x30208,
  NPC_D_MONA_MPR_ADD_DIR_NODE = 0x30230,
  NPC_D_MONA_MPR_ADD_DEV_NODE = 0x30231,
  NPC_D_MONA_MPR_DEL_DEV_NODE = 0x30232,
  NPC_D_MONA_MPR_MODIFY_P2P_DEV_PARAM = 0x30233,
  NPC_D_MONA_MPR_ADD_CAMERA_NODE = 0x30234,
  NPC_D_MONA_MPR_MODIFY_DEV_CONN_PARAM = 0x30235,
  NPC_D_MONA_MPR_MODIFY_NODE_NAME = 0x30236,
};

// Request and answer sizes of the directory messages.
inline constexpr size_t NPC_D_MONA_ADD_NODE_BODY = 80;
inline constexpr size_t NPC_D_MONA_ADD_DEV_BODY = 1072;
inline constexpr size_t NPC_D_MONA_DEL_DEV_BODY = 36;
inline constexpr size_t NPC_D_MONA_MODIFY_CONN_PARAM_BODY = 1060;
inline constexpr size_t NPC_D_MONA_MODIFY_NODE_NAME_BODY = 40;
inline constexpr size_t NPC_D_MONA_QUERY_DEV_INFO_BODY = 1612;
inline constexpr size_t NPC_D_MONA_MPR_ADD_DIR_NODE_BODY = 140;
inline constexpr size_t NPC_D_MONA_MPR_ADD_DEV_NODE_BODY = 380;
inline constexpr size_t NPC_D_MONA_MPR_ADD_DEV_NODE_ITEM = 40;
inline constexpr size_t NPC_D_MONA_MPR_DEL_DEV_NODE_BODY = 8;
inline constexpr size_t NPC_D_MONA_MPR_MODIFY_P2P_BODY = 144;
inline constexpr size_t NPC_D_MONA_MPR_ADD_CAMERA_NODE_BODY = 412;
inline constexpr size_t NPC_D_MONA_MPR_MODIFY_CONN_BODY = 244;
inline constexpr size_t NPC_D_MONA_MPR_MODIFY_NODE_NAME_BODY = 136;

// Device information filled for the caller (1,604 bytes in its stored form).
inline constexpr size_t NPC_D_MPI_MON_DEV_INFO_SIZE = 1604;
struct _NPC_S_MPI_MON_DEV_INFO {
  NPC_CHAR sDevId[32] = {};
  NPC_DWORD dwConnMode = 0;
  NPC_DWORD dwVendorId = 0;
  NPC_CHAR sConnParam[1024] = {};
  NPC_CHAR sText2[512] = {};
  NPC_DWORD dwIfPtz = 0;
  NPC_DWORD dwIfLongLat = 0;
  NPC_INT iLongitude = 0;
  NPC_INT iLatitude = 0;
  NPC_INT iOnline = 0;
  NPC_DWORD dwValue1 = 0;
  NPC_DWORD dwValue2 = 0;
};

// Protocol vendor record (36 bytes): vendor id and name (UTF-8 here; the
// GBK form for a peer that wants it comes from NPC_F_MPI_MON_CLT_PR_VendorNameGbk).
inline constexpr NPC_INT NPC_D_MPI_MON_PRO_VENDOR_COUNT = 8;
struct _NPC_S_MPI_MON_PRO_VENDOR {
  NPC_DWORD dwVendorId = 0;
  NPC_CHAR sName[32] = {};
};

// ---- first generation
NPC_DWORD NPC_F_MPI_MON_CLT_AddNode(NPC_HANDLE client, NPC_INT nodeType, NPC_DWORD parentId,
                                    const NPC_CHAR* name, const NPC_CHAR* devId);
// outDevId: 32 bytes.
NPC_BOOL NPC_F_MPI_MON_CLT_AddDev(NPC_HANDLE client, NPC_INT devType, NPC_INT vendorId,
                                  NPC_INT connMode, const NPC_CHAR* connText, NPC_CHAR* outDevId);
NPC_BOOL NPC_F_MPI_MON_CLT_DelDev(NPC_HANDLE client, const NPC_CHAR* devId);
NPC_BOOL NPC_F_MPI_MON_CLT_KPS_DeleteCommonDev(NPC_HANDLE client, NPC_DWORD nodeId);
NPC_BOOL NPC_F_MPI_MON_CLT_ModifyDevConnParam(NPC_HANDLE client, const _NPC_S_MPI_MON_DEV_NODE* node,
                                              const NPC_CHAR* connText);
NPC_BOOL NPC_F_MPI_MON_CLT_ModifyNodeName(NPC_HANDLE client, const NPC_DWORD* nodeId,
                                          const NPC_CHAR* name);
NPC_BOOL NPC_F_MPI_MON_CLT_AtSrvQueryDevInfo(NPC_HANDLE client, const NPC_CHAR* devId,
                                             _NPC_S_MPI_MON_DEV_INFO* out);
// Reads an answer of MONA_QUERY_DEV_INFO into out (its device id untouched);
// false when the answer is shorter than its fields.
bool NPC_F_MPI_MON_CLT_PR_ParseDevInfoAnswer(const NPC_BYTE* data, size_t len,
                                             _NPC_S_MPI_MON_DEV_INFO* out);

// ---- composites over the cached lists
NPC_BOOL NPC_F_MPI_MON_CLT_AddDevNodeEx(NPC_HANDLE client, NPC_INT nodeType, NPC_DWORD parentId,
                                        const NPC_CHAR* name, NPC_INT connMode, NPC_INT vendorId,
                                        const NPC_CHAR* connText, _NPC_S_MPI_MON_DEV_NODE* out);
NPC_BOOL NPC_F_MPI_MON_CLT_AddDevNode(NPC_HANDLE client, NPC_INT nodeType,
                                      const NPC_DWORD* parentId, const NPC_CHAR* name,
                                      NPC_INT connMode, NPC_INT vendorId, const NPC_CHAR* connText,
                                      _NPC_S_MPI_MON_DEV_NODE* out);
NPC_BOOL NPC_F_MPI_MON_CLT_DelDevNode(NPC_HANDLE client, const NPC_DWORD* nodeId);
NPC_BOOL NPC_F_MPI_MON_CLT_QueryDevNodeInfo(NPC_HANDLE client, const _NPC_S_MPI_MON_DEV_NODE* node,
                                            _NPC_S_MPI_MON_DEV_INFO* out);
// A list of copies of the children of parentId (tree order) at its first
// entry; entries are _NPC_S_MPI_MON_DEV_NODE. Null on failure.
NPC_HANDLE NPC_F_MPI_MON_CLT_DevList_Query(NPC_HANDLE client, NPC_DWORD parentId);
void NPC_F_MPI_MON_CLT_DevList_Release(NPC_HANDLE client, NPC_HANDLE list);
void NPC_F_MPI_MON_CLT_DevList_MoveFirst(NPC_HANDLE client, NPC_HANDLE list);
const _NPC_S_MPI_MON_DEV_NODE* NPC_F_MPI_MON_CLT_DevList_GetNextDevNode(NPC_HANDLE client,
                                                                         NPC_HANDLE list);
// devIdOut 32, userOut 64, pwdOut 64 bytes.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryP2pCloudDevConnParam(NPC_HANDLE client, const NPC_CHAR* devId,
                                                     NPC_INT* vendorId, NPC_CHAR* devIdOut,
                                                     NPC_CHAR* userOut, NPC_CHAR* pwdOut,
                                                     NPC_INT* channel, NPC_INT* streamNo);
// addrOut 128, userOut 64, pwdOut 64 bytes.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryDirectDevConnParam(NPC_HANDLE client, const NPC_CHAR* devId,
                                                   NPC_INT* vendorId, NPC_CHAR* addrOut,
                                                   NPC_USHORT* port, NPC_CHAR* userOut,
                                                   NPC_CHAR* pwdOut, NPC_INT* channel,
                                                   NPC_INT* streamNo);
NPC_BOOL NPC_F_MPI_MON_CLT_GetDevPromptList(NPC_HANDLE client, NPC_INT* count, void** list);
void NPC_F_MPI_MON_CLT_ReleaseDevPromptList(NPC_HANDLE client, void* list);

// ---- second generation
NPC_BOOL NPC_F_MPI_MON_CLT_KPS_AddCommonDev(NPC_HANDLE client, NPC_DWORD parentId, NPC_INT connMode,
                                            NPC_INT vendorId, const NPC_CHAR* name,
                                            const NPC_CHAR* zvid, const NPC_CHAR* addr,
                                            NPC_USHORT port, const NPC_CHAR* user,
                                            const NPC_CHAR* pwd, NPC_INT streamNo,
                                            NPC_INT channelCount, NPC_INT bufferSize,
                                            NPC_CHAR* nodes, NPC_INT* itemCount);
NPC_BOOL NPC_F_MPI_MON_CLT_KPS_AddCommonCamera(NPC_HANDLE client, NPC_DWORD parentId,
                                               NPC_INT connMode, NPC_INT vendorId,
                                               const NPC_CHAR* name, const NPC_CHAR* zvid,
                                               const NPC_CHAR* addr, NPC_USHORT port,
                                               const NPC_CHAR* user, const NPC_CHAR* pwd,
                                               NPC_INT streamNo, NPC_INT channel,
                                               _NPC_S_MPI_MON_DEV_NODE* out);
NPC_BOOL NPC_F_MPI_MON_CLT_KPS_AddCatalogNode(NPC_HANDLE client, NPC_DWORD parentId,
                                              const NPC_CHAR* name, _NPC_S_MPI_MON_DEV_NODE* out);
NPC_BOOL NPC_F_MPI_MON_CLT_KPS_ModifyNodeName(NPC_HANDLE client, NPC_DWORD nodeId,
                                              const NPC_CHAR* name);
NPC_BOOL NPC_F_MPI_MON_CLT_KPS_ModifyP2pDevConnParam(NPC_HANDLE client, NPC_DWORD nodeId,
                                                     const NPC_CHAR* text, const NPC_CHAR* zvid,
                                                     const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                     NPC_INT streamChange, NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_CLT_KPS_ModifyCommonDevAndCamera(NPC_HANDLE client, NPC_DWORD nodeId,
                                                        const NPC_CHAR* zvid, const NPC_CHAR* addr,
                                                        NPC_USHORT port, const NPC_CHAR* user,
                                                        const NPC_CHAR* pwd, NPC_INT channel,
                                                        NPC_INT streamNo, NPC_INT streamChange);

NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddP2pCloudDev(NPC_HANDLE client, const NPC_DWORD* parentId,
                                              const NPC_CHAR* name, const NPC_CHAR* zvid,
                                              const NPC_CHAR* user, const NPC_CHAR* pwd,
                                              NPC_INT streamNo, NPC_INT channelCount,
                                              NPC_INT bufferSize, NPC_CHAR* nodes,
                                              NPC_INT* itemCount);
NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddCloudStreamDev(NPC_HANDLE client, const NPC_DWORD* parentId,
                                                 const NPC_CHAR* name, const NPC_CHAR* zvid,
                                                 const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                 NPC_INT streamNo, NPC_INT channelCount,
                                                 NPC_INT bufferSize, NPC_CHAR* nodes,
                                                 NPC_INT* itemCount);
NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddP2pCloudCamera(NPC_HANDLE client, const NPC_DWORD* parentId,
                                                 const NPC_CHAR* name, const NPC_CHAR* zvid,
                                                 const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                 NPC_INT streamNo, NPC_INT channel,
                                                 _NPC_S_MPI_MON_DEV_NODE* out);
NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddCloudStreamCamera(NPC_HANDLE client, const NPC_DWORD* parentId,
                                                    const NPC_CHAR* name, const NPC_CHAR* zvid,
                                                    const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                    NPC_INT streamNo, NPC_INT channel,
                                                    _NPC_S_MPI_MON_DEV_NODE* out);
NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddDirectDev(NPC_HANDLE client, const NPC_DWORD* parentId,
                                            NPC_INT vendorId, const NPC_CHAR* name,
                                            const NPC_CHAR* addr, NPC_USHORT port,
                                            const NPC_CHAR* user, const NPC_CHAR* pwd,
                                            NPC_INT streamNo, NPC_INT channelCount,
                                            NPC_INT bufferSize, NPC_CHAR* nodes,
                                            NPC_INT* itemCount);
NPC_BOOL NPC_F_MPI_MON_CLT_RAT_AddDirectCamera(NPC_HANDLE client, const NPC_DWORD* parentId,
                                               NPC_INT vendorId, const NPC_CHAR* name,
                                               const NPC_CHAR* addr, NPC_USHORT port,
                                               const NPC_CHAR* user, const NPC_CHAR* pwd,
                                               NPC_INT streamNo, NPC_INT channel,
                                               _NPC_S_MPI_MON_DEV_NODE* out);
NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyP2pCloudDev(NPC_HANDLE client, const NPC_DWORD* nodeId,
                                                 const NPC_CHAR* zvid, const NPC_CHAR* user,
                                                 const NPC_CHAR* pwd, NPC_INT streamChange,
                                                 NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyCloudStreamDev(NPC_HANDLE client, const NPC_DWORD* nodeId,
                                                    const NPC_CHAR* zvid, const NPC_CHAR* user,
                                                    const NPC_CHAR* pwd, NPC_INT streamChange,
                                                    NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyP2pCloudCamera(NPC_HANDLE client, const NPC_DWORD* nodeId,
                                                    const NPC_CHAR* zvid, const NPC_CHAR* user,
                                                    const NPC_CHAR* pwd, NPC_INT channel,
                                                    NPC_INT streamChange, NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyCloudStreamCamera(NPC_HANDLE client, const NPC_DWORD* nodeId,
                                                       const NPC_CHAR* zvid, const NPC_CHAR* user,
                                                       const NPC_CHAR* pwd, NPC_INT channel,
                                                       NPC_INT streamChange, NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyDirectDev(NPC_HANDLE client, const NPC_DWORD* nodeId,
                                               NPC_INT vendorId, const NPC_CHAR* addr,
                                               NPC_USHORT port, const NPC_CHAR* user,
                                               const NPC_CHAR* pwd, NPC_INT streamChange,
                                               NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_CLT_RAT_ModifyDirectCamera(NPC_HANDLE client, const NPC_DWORD* nodeId,
                                                  NPC_INT vendorId, const NPC_CHAR* addr,
                                                  NPC_USHORT port, const NPC_CHAR* user,
                                                  const NPC_CHAR* pwd, NPC_INT channel,
                                                  NPC_INT streamChange, NPC_INT streamNo);

// Writes the 8 protocol vendors into records (room for 8), sets *count to 8
// and returns 8 (0 for a null argument).
NPC_INT NPC_F_MPI_MON_CLT_GetProVendorList(NPC_INT* count, _NPC_S_MPI_MON_PRO_VENDOR* records);
// The GBK form of a UTF-8 vendor name into out (outSize bytes, NUL-terminated).
bool NPC_F_MPI_MON_CLT_PR_VendorNameGbk(const char* utf8, char* out, size_t outSize);

// Reads the items of a MONA_MPR_ADD_DEV_NODE answer: at most maxItems, and
// never more than the answer holds. The number read, or -1 when the answer
// is shorter than its fixed part.
struct _NPC_S_MPI_MON_MPR_DEV_ITEM {
  NPC_DWORD dwNodeId = 0;
  NPC_DWORD dwParentNodeId = 0;
  NPC_CHAR sDevId[32] = {};
};
NPC_INT NPC_F_MPI_MON_CLT_PR_ParseAddDevNodeAnswer(const NPC_BYTE* data, size_t len,
                                                   NPC_INT maxItems,
                                                   _NPC_S_MPI_MON_MPR_DEV_ITEM* items,
                                                   NPC_DWORD* declaredCount);

// ---- first-generation queries, PTZ names, coordinates and the vendor table
// PTZ name entry (40 bytes as the server sends it).
struct _NPC_S_MPI_MON_PTZ_NAME {
  NPC_DWORD dwValue1 = 0;
  NPC_DWORD dwValue2 = 0;
  NPC_CHAR sName[32] = {};
};
// Device list entry (36 bytes as the server sends it).
inline constexpr size_t NPC_D_MPI_MON_DEV_LIST_ENTRY_SIZE = 36;
// Vendor connection-parameter definitions.
inline constexpr size_t NPC_D_MPI_MON_VENDOR_WIRE_SIZE = 76;
inline constexpr size_t NPC_D_MPI_MON_VENDOR_PARAM_SIZE = 160;
struct _NPC_S_MPI_MON_VENDOR_PARAM_DEF {
  NPC_DWORD dwParamId = 0;
  NPC_CHAR sText1[32] = {};
  NPC_CHAR sText2[32] = {};
  NPC_BYTE ucValue[16] = {};
  NPC_CHAR sText3[64] = {};
  NPC_DWORD dwValue[3] = {};
};
struct _NPC_S_MPI_MON_VENDOR_DEF {
  NPC_DWORD dwVendorId = 0;
  NPC_CHAR sName[64] = {};
  NPC_DWORD dwValue = 0;
  NPC_DWORD dwParamNum = 0;
  _NPC_S_MPI_MON_VENDOR_PARAM_DEF* pParams = nullptr;  // dwParamNum records (the caller's)
};

// texts: 32 bytes each.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryNodeInfo(NPC_HANDLE client, NPC_DWORD nodeId, NPC_INT* v1,
                                         NPC_DWORD* v2, NPC_CHAR* text1, NPC_CHAR* text2);
NPC_BOOL NPC_F_MPI_MON_CLT_QueryNodeData(NPC_HANDLE client, NPC_DWORD nodeId, NPC_INT* v1,
                                         NPC_DWORD* v2, NPC_CHAR* text1, NPC_CHAR* text2,
                                         NPC_INT* v3, NPC_CHAR* text3);
NPC_BOOL NPC_F_MPI_MON_CLT_QueryDevState(NPC_HANDLE client, const _NPC_S_MPI_MON_DEV_NODE* node,
                                         NPC_INT* state);
// outDevId: 32 bytes.
NPC_BOOL NPC_F_MPI_MON_CLT_QueryDevIdByConnParam(NPC_HANDLE client, const NPC_CHAR* connText,
                                                 NPC_CHAR* outDevId);
// *entries: count x 36 bytes, freed with NPC_F_MPI_MON_CLT_ReleaseDevListBuf (null for none).
NPC_BOOL NPC_F_MPI_MON_CLT_QueryDevList(NPC_HANDLE client, NPC_INT value, NPC_INT* count,
                                        NPC_BYTE** entries);
void NPC_F_MPI_MON_CLT_ReleaseDevListBuf(NPC_BYTE* entries);
NPC_BOOL NPC_F_MPI_MON_CLT_SetPtzName(NPC_HANDLE client, const NPC_CHAR* devId, NPC_INT v1,
                                      NPC_INT v2, NPC_INT v3, const NPC_CHAR* name);
// A list of _NPC_S_MPI_MON_PTZ_NAME at its first entry, or null.
NPC_HANDLE NPC_F_MPI_MON_CLT_PtzNameList_Query(NPC_HANDLE client, const NPC_CHAR* devId);
void NPC_F_MPI_MON_CLT_PtzNameList_Release(NPC_HANDLE client, NPC_HANDLE list);
void NPC_F_MPI_MON_CLT_PtzNameList_MoveFirst(NPC_HANDLE client, NPC_HANDLE list);
const _NPC_S_MPI_MON_PTZ_NAME* NPC_F_MPI_MON_CLT_PtzNameList_GetNextDevNode(NPC_HANDLE client,
                                                                            NPC_HANDLE list);
NPC_BOOL NPC_F_MPI_MON_CLT_Coordinate_SetDevCoor(NPC_HANDLE client, const NPC_CHAR* devId,
                                                 NPC_INT v1, NPC_INT v2);
NPC_BOOL NPC_F_MPI_MON_CLT_Coordinate_DelDevCoor(NPC_HANDLE client, const NPC_CHAR* devId);
NPC_BOOL NPC_F_MPI_MON_CLT_Vendor_QueryConnParamTable(NPC_HANDLE client,
                                                      _NPC_S_MPI_MON_VENDOR_DEF** table,
                                                      NPC_INT* count);
void NPC_F_MPI_MON_CLT_Vendor_ReleaseConnParamTable(_NPC_S_MPI_MON_VENDOR_DEF* table,
                                                    NPC_INT count);
// Reads a vendor table answer into new arrays (every count bounded by the
// body); false on a short or inconsistent answer, with nothing kept.
bool NPC_F_MPI_MON_CLT_PR_ParseVendorTable(const NPC_BYTE* data, size_t len,
                                           _NPC_S_MPI_MON_VENDOR_DEF** table, NPC_INT* count);

// ---- connection changes of one camera or DVR (private: no operation of the
// library calls them). cameraFlag: the node must be a camera (type 2), else
// a DVR (type 1). The channel and the stream number change when their flags
// are set; the new text goes to the server with MONA_MODIFY_CONN_PARAM.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_ModifyP2pCloudCamera(NPC_HANDLE client,
                                                   const _NPC_S_MPI_MON_DEV_NODE* node,
                                                   NPC_BOOL cameraFlag, const NPC_CHAR* devId,
                                                   const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                   NPC_BOOL channelChange, NPC_INT channel,
                                                   NPC_BOOL streamChange, NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_ModifyDirectCamera(NPC_HANDLE client,
                                                 const _NPC_S_MPI_MON_DEV_NODE* node,
                                                 NPC_BOOL cameraFlag, const NPC_CHAR* addr,
                                                 NPC_USHORT port, const NPC_CHAR* user,
                                                 const NPC_CHAR* pwd, NPC_BOOL channelChange,
                                                 NPC_INT channel, NPC_BOOL streamChange,
                                                 NPC_INT streamNo);
NPC_BOOL NPC_F_MPI_MON_CLT_PR_ModifyCloudStreamCamera(NPC_HANDLE client,
                                                      const _NPC_S_MPI_MON_DEV_NODE* node,
                                                      NPC_BOOL cameraFlag, const NPC_CHAR* devId,
                                                      const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                      NPC_BOOL channelChange, NPC_INT channel,
                                                      NPC_BOOL streamChange, NPC_INT streamNo);
