// The library functions the client bridge calls, as one table of function
// pointers. VXSLibraryFromNpc() fills it from the monitor client, the LAN
// search and the camera factory of this build; an entry the build does not
// have yet stays null, and the bridge then answers that call as a failure
// (code 2 for the client's calls, 9998 for the LAN calls) without calling
// anything. Tests install a table of fakes with VXSSetLibrary().
//
// Signatures are the library's flat ones; the login in-parameter is passed
// as its 844-byte image and the login result as its 72-byte image, so the
// bridge needs no struct beyond the records it reads.
#pragma once

#include "npc/camera/NPC_MPI_MON_Camera.h"
#include "npc/client/NPC_MPI_MON_ClientRecords.h"
#include "npc/net/NPC_MPI_MON_SearchDev.h"
#include "npc/runtime/NPC_TypeDefs.h"

using VXSDevNode = _NPC_S_MPI_MON_DEV_NODE;

struct VXSLibrary {
  // ---- environment and client
  NPC_BOOL (*initClientEnv)() = nullptr;
  void (*uninitClientEnv)() = nullptr;
  NPC_BOOL (*startClient)(const NPC_CHAR* addr, NPC_USHORT port) = nullptr;
  NPC_HANDLE (*createClient)(const NPC_CHAR* addr, NPC_USHORT port, NPC_INT localList) = nullptr;
  void (*destroyClient)(NPC_HANDLE client) = nullptr;
  void (*setMsgLanguage)(NPC_HANDLE client, NPC_INT english) = nullptr;
  NPC_BOOL (*connectServer)(NPC_HANDLE client, NPC_INT timeoutMs) = nullptr;
  void (*disconnectServer)(NPC_HANDLE client) = nullptr;
  // in: the 844-byte login in-parameter image; out: the 72-byte result image.
  NPC_BOOL (*loginEx)(NPC_HANDLE client, const NPC_CHAR* user, const NPC_CHAR* pwd,
                      const NPC_CHAR* clientId, const NPC_BYTE* in, NPC_BYTE* out) = nullptr;
  void (*logout)(NPC_HANDLE client) = nullptr;
  NPC_INT (*getClientState)(NPC_HANDLE client) = nullptr;
  NPC_INT (*getClientDiscause)(NPC_HANDLE client) = nullptr;
  NPC_BOOL (*getDevPromptList)(NPC_HANDLE client, NPC_INT* count, void** list) = nullptr;
  void (*releaseDevPromptList)(NPC_HANDLE client, void* list) = nullptr;
  NPC_INT (*getLastError)(NPC_HANDLE client, NPC_INT size, NPC_CHAR* text) = nullptr;

  // ---- device tree
  NPC_HANDLE (*devListQuery)(NPC_HANDLE client, NPC_DWORD parentNodeId) = nullptr;
  void (*devListMoveFirst)(NPC_HANDLE client, NPC_HANDLE list) = nullptr;
  const VXSDevNode* (*devListGetNextDevNode)(NPC_HANDLE client, NPC_HANDLE list) = nullptr;
  void (*devListRelease)(NPC_HANDLE client, NPC_HANDLE list) = nullptr;
  NPC_BOOL (*getPushMsg)(NPC_HANDLE client, _NPC_S_MPI_MON_PUSH_MSG* out, NPC_INT waitMs) = nullptr;
  NPC_BOOL (*kpsAddCatalogNode)(NPC_HANDLE client, NPC_DWORD parentNodeId, const NPC_CHAR* name,
                                VXSDevNode* out) = nullptr;
  NPC_BOOL (*addDevNode)(NPC_HANDLE client, NPC_INT nodeType, NPC_DWORD* parentNodeId,
                         const NPC_CHAR* name, NPC_INT connMode, NPC_INT flag,
                         const NPC_CHAR* connParam, VXSDevNode* out) = nullptr;
  NPC_BOOL (*delDevNode)(NPC_HANDLE client, const VXSDevNode* node) = nullptr;
  NPC_BOOL (*modifyNodeName)(NPC_HANDLE client, NPC_DWORD* nodeId, const NPC_CHAR* name) = nullptr;
  // nodesOut: bufferSize bytes for the created nodes (268 bytes each).
  NPC_BOOL (*addP2pCloudDev)(NPC_HANDLE client, NPC_DWORD* parent, const NPC_CHAR* name,
                             const NPC_CHAR* devId, const NPC_CHAR* user, const NPC_CHAR* pwd,
                             NPC_INT streamNo, NPC_INT channelCount, NPC_INT bufferSize,
                             NPC_CHAR* nodesOut, NPC_INT* countOut) = nullptr;
  NPC_BOOL (*addP2pCloudCamera)(NPC_HANDLE client, NPC_DWORD* parent, const NPC_CHAR* name,
                                const NPC_CHAR* devId, const NPC_CHAR* user, const NPC_CHAR* pwd,
                                NPC_INT streamNo, NPC_INT channel, VXSDevNode* out) = nullptr;
  NPC_BOOL (*addDirectDev)(NPC_HANDLE client, NPC_DWORD* parent, NPC_INT vendorId,
                           const NPC_CHAR* name, const NPC_CHAR* addr, NPC_INT port,
                           const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_INT streamNo,
                           NPC_INT channelCount, NPC_INT bufferSize, NPC_CHAR* nodesOut,
                           NPC_INT* countOut) = nullptr;
  NPC_BOOL (*addDirectCamera)(NPC_HANDLE client, NPC_DWORD* parent, NPC_INT vendorId,
                              const NPC_CHAR* name, const NPC_CHAR* addr, NPC_INT port,
                              const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_INT streamNo,
                              NPC_INT channel, VXSDevNode* out) = nullptr;
  NPC_BOOL (*modifyP2pCloudDev)(NPC_HANDLE client, const VXSDevNode* node, const NPC_CHAR* devId,
                                const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_INT streamGiven,
                                NPC_INT streamNo) = nullptr;
  NPC_BOOL (*modifyP2pCloudCamera)(NPC_HANDLE client, const VXSDevNode* node,
                                   const NPC_CHAR* devId, const NPC_CHAR* user,
                                   const NPC_CHAR* pwd, NPC_INT channel, NPC_INT streamGiven,
                                   NPC_INT streamNo) = nullptr;
  NPC_BOOL (*modifyDirectDev)(NPC_HANDLE client, const VXSDevNode* node, NPC_INT vendorId,
                              const NPC_CHAR* addr, NPC_INT port, const NPC_CHAR* user,
                              const NPC_CHAR* pwd, NPC_INT streamGiven, NPC_INT streamNo) = nullptr;
  NPC_BOOL (*modifyDirectCamera)(NPC_HANDLE client, const VXSDevNode* node, NPC_INT vendorId,
                                 const NPC_CHAR* addr, NPC_INT port, const NPC_CHAR* user,
                                 const NPC_CHAR* pwd, NPC_INT channel, NPC_INT streamGiven,
                                 NPC_INT streamNo) = nullptr;
  // The node's device information: connection mode, vendor id and the
  // connection-parameter text (connParam: 1024 bytes).
  NPC_BOOL (*queryDevNodeInfo)(NPC_HANDLE client, const VXSDevNode* node, NPC_INT* connMode,
                               NPC_INT* vendorId, NPC_CHAR* connParam) = nullptr;

  // ---- LAN search and LAN device changes
  NPC_HANDLE (*startSearchDev)(NPC_INT refresh, NPC_INT periodSec) = nullptr;
  void (*stopSearchDev)(NPC_HANDLE search) = nullptr;
  // *table stays owned by the search until its next call.
  NPC_BOOL (*getSearchDevTable)(NPC_HANDLE search, NPC_INT* count,
                                _NPC_S_MPI_MON_SEARCH_DEV_DATA** table) = nullptr;
  NPC_BOOL (*modifyDevIpaddr)(NPC_INT vendorId, const NPC_CHAR* devId, const NPC_CHAR* mac,
                              const NPC_CHAR* oldAddr, const NPC_CHAR* newAddr,
                              const NPC_CHAR* netmask, const NPC_CHAR* gateway,
                              NPC_INT flag) = nullptr;
  NPC_BOOL (*modifyDevName)(NPC_INT vendorId, const NPC_CHAR* devId, const NPC_CHAR* mac,
                            const NPC_CHAR* name) = nullptr;
  NPC_BOOL (*modifyDevPwd)(NPC_INT vendorId, const NPC_CHAR* devId, const NPC_CHAR* mac,
                           const NPC_CHAR* oldPwd, const NPC_CHAR* newPwd) = nullptr;

  // ---- cameras and the file service
  NPC_I_MPI_MON_Camera* (*createCamera)(NPC_HANDLE client, const NPC_CHAR* devId) = nullptr;
  void (*destroyCamera)(NPC_HANDLE client, NPC_I_MPI_MON_Camera* camera) = nullptr;
  // Starts the host side of the library's file channel (the file thread).
  bool (*startFileService)() = nullptr;
};

// The table of this build's library.
VXSLibrary VXSLibraryFromNpc();
// The table the bridge calls (VXSLibraryFromNpc() until one is set). Set it
// while no bridge call runs (at start, or between test cases): callers keep
// the reference for the length of a call.
const VXSLibrary& VXSGetLibrary();
void VXSSetLibrary(const VXSLibrary& library);
