#include "bridge/VXSLibrary.h"

#include <memory>
#include <mutex>
#include <vector>

#include "bridge/VXSFileService.h"
#include "npc/camera/NPC_MPI_MON_CameraFactory.h"
#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_ClientCamera.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_LanTools.h"
#include "npc/client/NPC_MPI_MON_Login.h"

namespace {

// One LAN search: a search module of its own and the snapshot handed out
// by the last table call.
struct SearchHandle {
  _NPC_S_MPI_MON_SEARCH_DEV_MODULE module;
  std::vector<_NPC_S_MPI_MON_SEARCH_DEV_DATA> table;
};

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
  NPC_F_MPI_MON_SEARCH_StopDevSearchServer(&h->module);
  delete h;
}

NPC_BOOL SearchTable(NPC_HANDLE search, NPC_INT* count, _NPC_S_MPI_MON_SEARCH_DEV_DATA** table) {
  auto* h = static_cast<SearchHandle*>(search);
  if (h == nullptr || count == nullptr || table == nullptr) return 0;
  h->table.clear();
  if (!NPC_F_MPI_MON_SEARCH_GetDevTable(&h->module, &h->table)) return 0;
  *count = static_cast<NPC_INT>(h->table.size());
  *table = h->table.empty() ? nullptr : h->table.data();
  return 1;
}

// The process's one file service, in the application's data folder; it
// lives until the process ends.
bool StartFileService() {
  static VXSFileService* service = new VXSFileService();
  return service->start();
}

// The login over the records' images the table passes.
NPC_BOOL LoginEx(NPC_HANDLE client, const NPC_CHAR* user, const NPC_CHAR* pwd,
                 const NPC_CHAR* clientId, const NPC_BYTE* in, NPC_BYTE* out) {
  _NPC_S_MPI_MON_USER_LOGIN_PR_IN_PARAM param;
  if (in != nullptr) NPC_F_MPI_MON_LoginIn_Decode(in, &param);
  _NPC_S_MPI_MON_USER_LOGIN_PR_OUT_PARAM result;
  const NPC_BOOL ok =
      NPC_F_MPI_MON_CLT_LoginEx(client, user, pwd, clientId, in != nullptr ? &param : nullptr, &result);
  if (ok && out != nullptr) NPC_F_MPI_MON_LoginOut_Encode(result, out);
  return ok;
}

// A query of the children of one node: a copy of them, in tree order, taken
// from the client's tree at the time of the query.
struct DevListCursor {
  std::vector<_NPC_S_MPI_MON_DEV_NODE> nodes;
  size_t next = 0;
};

NPC_HANDLE DevListQuery(NPC_HANDLE client, NPC_DWORD parentNodeId) {
  auto* c = static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(client);
  if (c == nullptr) return nullptr;
  auto cur = std::make_unique<DevListCursor>();
  for (const _NPC_S_MPI_MON_DEV_NODE& n : NPC_F_MPI_MON_CLT_PR_DevList_Snapshot(c)) {
    if (n.dwParentNodeId == parentNodeId && n.dwNodeId != parentNodeId) cur->nodes.push_back(n);
  }
  return cur.release();
}

void DevListMoveFirst(NPC_HANDLE, NPC_HANDLE list) {
  if (list != nullptr) static_cast<DevListCursor*>(list)->next = 0;
}

const VXSDevNode* DevListGetNext(NPC_HANDLE, NPC_HANDLE list) {
  auto* cur = static_cast<DevListCursor*>(list);
  if (cur == nullptr || cur->next >= cur->nodes.size()) return nullptr;
  return &cur->nodes[cur->next++];
}

void DevListRelease(NPC_HANDLE, NPC_HANDLE list) { delete static_cast<DevListCursor*>(list); }

std::mutex g_mutex;
bool g_set = false;
VXSLibrary g_library;

}  // namespace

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
  l.devListQuery = DevListQuery;
  l.devListMoveFirst = DevListMoveFirst;
  l.devListGetNextDevNode = DevListGetNext;
  l.devListRelease = DevListRelease;
  l.createCamera = NPC_F_MPI_MON_CreateCamera;
  // The push queue and the tree edits come with the node, device and alarm
  // interfaces of the client; until then their entries stay empty and the
  // bridge answers their calls with its failure code.
  l.modifyDevIpaddr = NPC_F_MPI_MON_CLT_ModifyDevIpaddr;
  l.modifyDevName = NPC_F_MPI_MON_CLT_ModifyDevName;
  l.modifyDevPwd = NPC_F_MPI_MON_CLT_ModifyDevPwd;
  l.startSearchDev = StartSearch;
  l.stopSearchDev = StopSearch;
  l.getSearchDevTable = SearchTable;
  l.destroyCamera = NPC_F_MPI_MON_DestroyCamera;
  return l;
}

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
  g_library = library;
  g_set = true;
}
