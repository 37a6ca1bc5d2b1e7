/*
 * Builds the bridge's table of function pointers and keeps the one copy in use. Library functions
 * that fit the table are entered directly; other entries point to adapters here, which convert
 * ports, node records and login images or keep state behind an opaque handle, as the LAN search
 * and the child-node list do. Such a handle is a heap object that the caller must give back
 * through the matching stop or release call. The table in use is filled on first request unless
 * one was set before, and a mutex guards both the filling and the replacing.
 */
#include "bridge/VXSLibrary.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/VXSFileService.h"
#include "npc/camera/NPC_MPI_MON_CameraFactory.h"
#include "npc/client/NPC_MPI_MON_AlarmApi.h"
#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientCamera.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_LanTools.h"
#include "npc/client/NPC_MPI_MON_Login.h"
#include "npc/client/NPC_MPI_MON_NodeApi.h"

namespace {

// One LAN search: a search module of its own and the snapshot handed out
// by the last table call.
struct SearchHandle {
  // The library gets this member's address on start, table and stop calls, so the handle stays in
  // one place on the heap for the whole search.
  _NPC_S_MPI_MON_SEARCH_DEV_MODULE module;
  std::vector<_NPC_S_MPI_MON_SEARCH_DEV_DATA> table;
};

// Until the search has started the unique_ptr owns the handle, so a failed start frees it and
// returns null. After release() the caller owns it and ends it with StopSearch().
NPC_HANDLE StartSearch(NPC_INT refresh, NPC_INT periodSec) {
  auto h = std::make_unique<SearchHandle>();
  if (!NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&h->module, periodSec, "",
                                                 static_cast<NPC_DWORD>(refresh)))
    return nullptr;
  return h.release();
}

void StopSearch(NPC_HANDLE search) {
  auto* h = static_cast<SearchHandle*>(search);
  if (h == nullptr) return;
  // The module is stopped before the delete because it lives inside the handle.
  NPC_F_MPI_MON_SEARCH_StopDevSearchServer(&h->module);
  delete h;
}

// The returned pointer refers to the handle's own vector: the caller frees nothing and must not
// use it after the next table call or StopSearch() on this handle.
NPC_BOOL SearchTable(NPC_HANDLE search, NPC_INT* count, _NPC_S_MPI_MON_SEARCH_DEV_DATA** table) {
  auto* h = static_cast<SearchHandle*>(search);
  if (h == nullptr || count == nullptr || table == nullptr) return 0;
  h->table.clear();
  // On failure *count and *table keep their old values, although the previous snapshot is already
  // cleared. A successful call that finds no devices gives 0 and null.
  if (!NPC_F_MPI_MON_SEARCH_GetDevTable(&h->module, &h->table)) return 0;
  *count = static_cast<NPC_INT>(h->table.size());
  *table = h->table.empty() ? nullptr : h->table.data();
  return 1;
}

// The process's one file service, in the application's data folder; it
// lives until the process ends.
bool StartFileService() {
  // The static is initialised once even if first calls overlap, and it is never deleted, so no
  // destructor joins the file thread at process exit. start() runs on each call, which lets a
  // later call retry after a failed start.
  static VXSFileService* service = new VXSFileService();
  return service->start();
}

// The login over the records' images the table passes.
NPC_BOOL LoginEx(NPC_HANDLE client, const NPC_CHAR* user, const NPC_CHAR* pwd,
                 const NPC_CHAR* clientId, const NPC_BYTE* in, NPC_BYTE* out) {
  // Filled only when an input image is given; without one the library gets a null pointer and not
  // this unfilled record.
  _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM param;
  if (in != nullptr) NPC_F_MPI_MON_LoginIn_Decode(in, &param);
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM result;
  const NPC_BOOL ok =
      NPC_F_MPI_MON_CLT_LoginEx(client, user, pwd, clientId, in != nullptr ? &param : nullptr, &result);
  // The caller's result image is written only after a successful login and is otherwise left as it
  // was.
  if (ok && out != nullptr) NPC_F_MPI_MON_LoginOut_Encode(result, out);
  return ok;
}

// A query of the children of one node: a copy of them, in tree order, taken
// from the client's tree at the time of the query.
struct DevListCursor {
  // Not changed after the query, so pointers handed out by DevListGetNext() stay valid until the
  // list is released, whatever happens to the client's tree meanwhile.
  std::vector<_NPC_S_MPI_MON_DEV_NODE> nodes;
  size_t next = 0;
};

// Null means there was no client. A node without children gives a real cursor whose first
// DevListGetNext() returns null, and that cursor must be released as well.
NPC_HANDLE DevListQuery(NPC_HANDLE client, NPC_DWORD parentNodeId) {
  auto* c = static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(client);
  if (c == nullptr) return nullptr;
  auto cur = std::make_unique<DevListCursor>();
  for (const _NPC_S_MPI_MON_DEV_NODE& n : NPC_F_MPI_MON_CLT_PR_DevList_Snapshot(c)) {
    // The second test drops a node that names itself as its parent. A record with id 0 and parent
    // 0 would otherwise be listed under 0 as its own child, and a caller walking down the tree
    // would not come to an end.
    if (n.dwParentNodeId == parentNodeId && n.dwNodeId != parentNodeId) cur->nodes.push_back(n);
  }
  return cur.release();
}

void DevListMoveFirst(NPC_HANDLE, NPC_HANDLE list) {
  if (list != nullptr) static_cast<DevListCursor*>(list)->next = 0;
}

const VXSDevNode* DevListGetNext(NPC_HANDLE, NPC_HANDLE list) {
  auto* cur = static_cast<DevListCursor*>(list);
  // At the end the position does not move, so further calls keep returning null until
  // DevListMoveFirst() rewinds the cursor.
  if (cur == nullptr || cur->next >= cur->nodes.size()) return nullptr;
  return &cur->nodes[cur->next++];
}

void DevListRelease(NPC_HANDLE, NPC_HANDLE list) { delete static_cast<DevListCursor*>(list); }

// The tree edits: the table's signatures over the client's node interface
// (node records by pointer, ports as ints).
NPC_USHORT Port(NPC_INT port) { return port > 0 && port <= 0xFFFF ? NPC_USHORT(port) : 0; }
// A null node becomes id 0, so the modify adapters below pass a valid pointer to 0. DelDevNode()
// differs and passes the null on.
NPC_DWORD NodeId(const VXSDevNode* node) { return node != nullptr ? node->dwNodeId : 0; }

NPC_BOOL AddDevNode(NPC_HANDLE c, NPC_INT type, NPC_DWORD* parent, const NPC_CHAR* name,
                    NPC_INT mode, NPC_INT vendor, const NPC_CHAR* text, VXSDevNode* out) {
  return NPC_F_MPI_MON_CLT_AddDevNode(c, type, parent, name, mode, vendor, text, out);
}
NPC_BOOL DelDevNode(NPC_HANDLE c, const VXSDevNode* node) {
  if (node == nullptr) return NPC_F_MPI_MON_CLT_DelDevNode(c, nullptr);
  // The library takes a pointer to an id and not a record, so it gets the address of a local copy
  // that lives for the length of the call.
  const NPC_DWORD id = node->dwNodeId;
  return NPC_F_MPI_MON_CLT_DelDevNode(c, &id);
}
NPC_BOOL ModifyNodeName(NPC_HANDLE c, NPC_DWORD* id, const NPC_CHAR* name) {
  return NPC_F_MPI_MON_CLT_ModifyNodeName(c, id, name);
}
// size is the capacity of nodes in bytes, not records: at 268 bytes each, four created nodes need
// 1072.
NPC_BOOL AddP2pCloudDev(NPC_HANDLE c, NPC_DWORD* parent, const NPC_CHAR* name, const NPC_CHAR* id,
                        const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_INT stream, NPC_INT channels,
                        NPC_INT size, NPC_CHAR* nodes, NPC_INT* count) {
  return NPC_F_MPI_MON_CLT_RAT_AddP2pCloudDev(c, parent, name, id, user, pwd, stream, channels,
                                              size, nodes, count);
}
NPC_BOOL AddP2pCloudCamera(NPC_HANDLE c, NPC_DWORD* parent, const NPC_CHAR* name,
                           const NPC_CHAR* id, const NPC_CHAR* user, const NPC_CHAR* pwd,
                           NPC_INT stream, NPC_INT channel, VXSDevNode* out) {
  return NPC_F_MPI_MON_CLT_RAT_AddP2pCloudCamera(c, parent, name, id, user, pwd, stream, channel,
                                                 out);
}
NPC_BOOL AddDirectDev(NPC_HANDLE c, NPC_DWORD* parent, NPC_INT vendor, const NPC_CHAR* name,
                      const NPC_CHAR* addr, NPC_INT port, const NPC_CHAR* user, const NPC_CHAR* pwd,
                      NPC_INT stream, NPC_INT channels, NPC_INT size, NPC_CHAR* nodes,
                      NPC_INT* count) {
  // Port() turns anything outside 1 to 65535 into 0. For example, 70000 becomes 0, where a plain
  // cast to 16 bits would give 4464.
  return NPC_F_MPI_MON_CLT_RAT_AddDirectDev(c, parent, vendor, name, addr, Port(port), user, pwd,
                                            stream, channels, size, nodes, count);
}
NPC_BOOL AddDirectCamera(NPC_HANDLE c, NPC_DWORD* parent, NPC_INT vendor, const NPC_CHAR* name,
                         const NPC_CHAR* addr, NPC_INT port, const NPC_CHAR* user,
                         const NPC_CHAR* pwd, NPC_INT stream, NPC_INT channel, VXSDevNode* out) {
  return NPC_F_MPI_MON_CLT_RAT_AddDirectCamera(c, parent, vendor, name, addr, Port(port), user,
                                               pwd, stream, channel, out);
}
NPC_BOOL ModifyP2pCloudDev(NPC_HANDLE c, const VXSDevNode* node, const NPC_CHAR* id,
                           const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_INT given,
                           NPC_INT stream) {
  const NPC_DWORD n = NodeId(node);
  return NPC_F_MPI_MON_CLT_RAT_ModifyP2pCloudDev(c, &n, id, user, pwd, given, stream);
}
NPC_BOOL ModifyP2pCloudCamera(NPC_HANDLE c, const VXSDevNode* node, const NPC_CHAR* id,
                              const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_INT channel,
                              NPC_INT given, NPC_INT stream) {
  const NPC_DWORD n = NodeId(node);
  return NPC_F_MPI_MON_CLT_RAT_ModifyP2pCloudCamera(c, &n, id, user, pwd, channel, given, stream);
}
NPC_BOOL ModifyDirectDev(NPC_HANDLE c, const VXSDevNode* node, NPC_INT vendor,
                         const NPC_CHAR* addr, NPC_INT port, const NPC_CHAR* user,
                         const NPC_CHAR* pwd, NPC_INT given, NPC_INT stream) {
  const NPC_DWORD n = NodeId(node);
  return NPC_F_MPI_MON_CLT_RAT_ModifyDirectDev(c, &n, vendor, addr, Port(port), user, pwd, given,
                                               stream);
}
// channel, given and stream are neighbouring ints, so the compiler would not notice if two were
// swapped. Their order has to match the table's entry and the library call alike.
NPC_BOOL ModifyDirectCamera(NPC_HANDLE c, const VXSDevNode* node, NPC_INT vendor,
                            const NPC_CHAR* addr, NPC_INT port, const NPC_CHAR* user,
                            const NPC_CHAR* pwd, NPC_INT channel, NPC_INT given, NPC_INT stream) {
  const NPC_DWORD n = NodeId(node);
  return NPC_F_MPI_MON_CLT_RAT_ModifyDirectCamera(c, &n, vendor, addr, Port(port), user, pwd,
                                                  channel, given, stream);
}
// Each output is optional and may be null. When the query fails, none of them is written.
NPC_BOOL QueryDevNodeInfo(NPC_HANDLE c, const VXSDevNode* node, NPC_INT* mode, NPC_INT* vendor,
                          NPC_CHAR* text) {
  _NPC_S_MPI_MON_DEV_INFO info;
  if (!NPC_F_MPI_MON_CLT_QueryDevNodeInfo(c, node, &info)) return 0;
  if (mode != nullptr) *mode = NPC_INT(info.dwConnMode);
  if (vendor != nullptr) *vendor = NPC_INT(info.dwVendorId);
  if (text != nullptr) {
    // Copies the whole array however short the text is, so the caller's buffer needs the full size
    // and not just room for the string.
    std::memcpy(text, info.sConnParam, sizeof info.sConnParam);
    // Forces an end on a text that fills the field completely; its last character is lost then.
    text[sizeof info.sConnParam - 1] = 0;
  }
  std::memset(info.sConnParam, 0, sizeof info.sConnParam);
  return 1;
}

// One record of the client's push queue, waiting at most waitMs.
NPC_BOOL GetPushMsg(NPC_HANDLE client, _NPC_S_MPI_MON_PUSH_MSG* out, NPC_INT waitMs) {
  // Returns before the library is called, so no message is taken from the queue without a place to
  // put it.
  if (out == nullptr) return 0;
  return NPC_F_MPI_MON_CLT_GetPushMsg(client, out->bytes, waitMs);
}

// Guards g_set and g_library together, so the flag is not seen as true before the table is
// complete.
std::mutex g_mutex;
bool g_set = false;
VXSLibrary g_library;

}  // namespace

// Returns a fresh table by value and touches no shared state, so a caller can change single
// entries of it before passing it to VXSSetLibrary().
VXSLibrary VXSLibraryFromNpc() {
  VXSLibrary l;
  l.initClientEnv = NPC_F_MPI_MON_CLT_InitClientEnv;
  l.uninitClientEnv = NPC_F_MPI_MON_CLT_UninitClientEnv;
  l.startClient = NPC_F_MPI_MON_CLT_StartClient;
  l.createClient = NPC_F_MPI_MON_CLT_CreateClient;
  l.destroyClient = NPC_F_MPI_MON_CLT_DestroyClient;
  l.setMsgLanguage = NPC_F_MPI_MON_CLT_SetMsgLanguage;
  l.getClientState = NPC_F_MPI_MON_CLT_GetClientState;
  l.getClientDiscause = NPC_F_MPI_MON_CLT_GetClientDiscause;
  l.getLastError = NPC_F_MPI_MON_CLT_GetLastError;
  l.startFileService = StartFileService;
  l.connectServer = NPC_F_MPI_MON_CLT_ConnectServer;
  l.disconnectServer = NPC_F_MPI_MON_CLT_DisconnectServer;
  l.loginEx = LoginEx;
  l.logout = NPC_F_MPI_MON_CLT_Logout;
  // These four entries belong together: the handle is a DevListCursor that only the functions here
  // understand, so a replacement has to cover all four.
  l.devListQuery = DevListQuery;
  l.devListMoveFirst = DevListMoveFirst;
  l.devListGetNextDevNode = DevListGetNext;
  l.devListRelease = DevListRelease;
  l.createCamera = NPC_F_MPI_MON_CreateCamera;
  l.getDevPromptList = NPC_F_MPI_MON_CLT_GetDevPromptList;
  l.releaseDevPromptList = NPC_F_MPI_MON_CLT_ReleaseDevPromptList;
  l.kpsAddCatalogNode = NPC_F_MPI_MON_CLT_KPS_AddCatalogNode;
  l.addDevNode = AddDevNode;
  l.delDevNode = DelDevNode;
  l.modifyNodeName = ModifyNodeName;
  l.addP2pCloudDev = AddP2pCloudDev;
  l.addP2pCloudCamera = AddP2pCloudCamera;
  l.addDirectDev = AddDirectDev;
  l.addDirectCamera = AddDirectCamera;
  l.modifyP2pCloudDev = ModifyP2pCloudDev;
  l.modifyP2pCloudCamera = ModifyP2pCloudCamera;
  l.modifyDirectDev = ModifyDirectDev;
  l.modifyDirectCamera = ModifyDirectCamera;
  l.queryDevNodeInfo = QueryDevNodeInfo;
  l.getPushMsg = GetPushMsg;
  l.modifyDevIpaddr = NPC_F_MPI_MON_CLT_ModifyDevIpaddr;
  l.modifyDevName = NPC_F_MPI_MON_CLT_ModifyDevName;
  l.modifyDevPwd = NPC_F_MPI_MON_CLT_ModifyDevPwd;
  // The same holds for the three search entries, which share SearchHandle.
  l.startSearchDev = StartSearch;
  l.stopSearchDev = StopSearch;
  l.getSearchDevTable = SearchTable;
  l.destroyCamera = NPC_F_MPI_MON_DestroyCamera;
  return l;
}

// The lock covers the check and the filling, not the caller's later use of the returned reference.
const VXSLibrary& VXSGetLibrary() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_set) {
    g_library = VXSLibraryFromNpc();
    g_set = true;
  }
  return g_library;
}

void VXSSetLibrary(const VXSLibrary& library) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The table is copied, so the caller's object may go away, but the functions it points to must
  // stay callable.
  g_library = library;
  // Keeps VXSGetLibrary() from overwriting this table with the default one, even if it was set
  // before the first request.
  g_set = true;
}
