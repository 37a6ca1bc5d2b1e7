#include "bridge/VXSLibrary.h"

#include <memory>
#include <mutex>
#include <vector>

#include "bridge/VXSFileService.h"
#include "npc/camera/NPC_MPI_MON_CameraFactory.h"
#include "npc/client/NPC_MPI_MON_Client.h"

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
  // The server link, login, device tree, push queue, tree edits, LAN device
  // changes and the camera factory come with the client's login and tree
  // modules; their entries are filled here when those are part of the build.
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
