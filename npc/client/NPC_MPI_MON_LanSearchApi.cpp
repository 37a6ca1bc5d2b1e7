// The client's LAN search handle: a search module allocated here, with the
// snapshots handed to the caller kept until the handle's next call.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_LanTools.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

// What the opaque search handle points to. The table functions return pointers into these vectors,
// so refilling a vector or stopping the search invalidates them. The two tables are separate, so
// fetching one leaves the other's records in place, but two threads must not fetch the same table
// from one handle at once.
struct SearchHandle {
  _NPC_S_MPI_MON_SEARCH_DEV_MODULE module;
  std::vector<_NPC_S_MPI_MON_SEARCH_DEV_DATA> table;
  std::vector<_NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA> sdkTable;
};

// The cast is unchecked: anything but null or a live handle from one of the start functions is
// undefined behaviour.
SearchHandle* H(NPC_HANDLE h) { return static_cast<SearchHandle*>(h); }

// Takes one line from a log queue without waiting; at most size - 1 bytes
// and a NUL.
NPC_BOOL TakeLine(SearchHandle* h, bool sdk, NPC_CHAR* text, NPC_INT size) {
  // A size of 1 is accepted: it yields an empty string, yet still uses up a line.
  if (!h || !text || size <= 0) return NPC_FALSE;
  NPC_BYTE* buf = nullptr;
  NPC_INT len = 0, cap = 0;
  bool got;
  {
    // The lock covers picking the queue and reading from it, and is released before the text is
    // copied. The zero wait keeps an empty queue from holding up other users of the mutex. A queue
    // that does not exist counts as empty.
    std::lock_guard<std::mutex> lk(h->module.mutex);
    NPC_HANDLE q = sdk ? h->module.hSdkLogQueue : h->module.hLogQueue;
    got = q && NPC_F_TOOLS_QUEUE_GetDataEx(q, &buf, &len, &cap, 0);
  }
  if (!got) {
    // Freed on this path too, in case the call set a buffer before failing; free accepts null.
    std::free(buf);
    return NPC_FALSE;
  }
  // Stops at the line's end, its first NUL or the space available. "abcdef" with size 4 gives
  // "abc", and the rest is discarded with the buffer.
  NPC_INT n = 0;
  while (n < len && n < size - 1 && buf[n] != 0) ++n;
  if (n > 0) std::memcpy(text, buf, size_t(n));
  text[n] = 0;
  std::free(buf);
  return NPC_TRUE;
}

// Allocates and starts a search module with no filter; fn names the caller
// in the log.
NPC_HANDLE StartSearch(const char* fn, NPC_DWORD refreshFlag, NPC_INT periodSec) {
  auto* h = new (std::nothrow) SearchHandle;
  if (!h) {
    npc::LogF(2, "%s malloc fail.", fn);
    return nullptr;
  }
  // The module takes the period before the refresh flag, the reverse of this function's order.
  // Both are integers, so swapping them would still compile.
  if (!NPC_F_MPI_MON_SEARCH_StartDevSearchServer(&h->module, periodSec, "", refreshFlag)) {
    npc::LogF(2, "%s NPC_F_MPI_MON_SEARCH_StartDevSearchServer fail.", fn);
    // The module is stopped even though its start failed, and before the memory it lives in is
    // freed.
    NPC_F_MPI_MON_SEARCH_StopDevSearchServer(&h->module);
    delete h;
    return nullptr;
  }
  return h;
}

}  // namespace

// The handle must be released with NPC_F_MPI_MON_CLT_StopSearchDev.
NPC_HANDLE NPC_F_MPI_MON_CLT_StartSearchDev(NPC_DWORD refreshFlag, NPC_INT periodSec) {
  return StartSearch("NPC_F_MPI_MON_CLT_StartSearchDev", refreshFlag, periodSec);
}

// The client only decides whether the search may start; nothing of it is stored in the handle,
// which then works like one from StartSearchDev.
NPC_HANDLE NPC_F_MPI_MON_CLT_StartSearchDevEx(NPC_HANDLE client, NPC_DWORD refreshFlag,
                                             NPC_INT periodSec) {
  // Must come before the cast below, whose result is dereferenced at once.
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(client, "in_hMonClient")) return nullptr;
  auto* c = static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(client);
  // The search only needs a bus that has logged in once; the flag itself
  // is not used.
  NPC_CHAR flag[64] = {};
  // The bus is tested for null first, so the flag is asked for only on an existing bus.
  if (!c->hBus || !NPC_F_MPI_MON_CLT_PR_GetBusOps()->GetServerFlag(c->hBus, flag)) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_StartSearchDevEx NPC_F_NXTP_SYN_GetServerFlag fail.");
    return nullptr;
  }
  return StartSearch("NPC_F_MPI_MON_CLT_StartSearchDevEx", refreshFlag, periodSec);
}

// The module is stopped before delete because it is part of the handle. Record pointers from
// either table function die here too; null does nothing.
void NPC_F_MPI_MON_CLT_StopSearchDev(NPC_HANDLE search) {
  SearchHandle* h = H(search);
  if (!h) return;
  NPC_F_MPI_MON_SEARCH_StopDevSearchServer(&h->module);
  delete h;
}

// As in the other forwarding functions here, a null handle gives NPC_FALSE and otherwise the
// module's own result is returned unchanged.
NPC_BOOL NPC_F_MPI_MON_CLT_SetRefreshMode(NPC_HANDLE search, NPC_DWORD refreshFlag,
                                          NPC_INT periodSec) {
  return search ? NPC_F_MPI_MON_SEARCH_SetRefreshMode(&H(search)->module, refreshFlag, periodSec)
                : NPC_FALSE;
}

NPC_BOOL NPC_F_MPI_MON_CLT_RequRefresh(NPC_HANDLE search) {
  return search ? NPC_F_MPI_MON_SEARCH_RequRefresh(&H(search)->module) : NPC_FALSE;
}

NPC_BOOL NPC_F_MPI_MON_CLT_GetSearchDevTable(NPC_HANDLE search, NPC_INT* count,
                                             _NPC_S_MPI_MON_SEARCH_DEV_DATA** records) {
  SearchHandle* h = H(search);
  if (!h || !count || !records) return NPC_FALSE;
  // On failure *count and *records keep their old values. An empty table is a success with count 0
  // and null records, so callers must not take null for an error.
  if (!NPC_F_MPI_MON_SEARCH_GetDevTable(&h->module, &h->table)) return NPC_FALSE;
  *count = NPC_INT(h->table.size());
  *records = h->table.empty() ? nullptr : h->table.data();
  return NPC_TRUE;
}

// Neither id is checked here; both go to the module as given. The same holds for the texts of the
// name and trace calls below.
NPC_BOOL NPC_F_MPI_MON_CLT_ModifySearchDevId(NPC_HANDLE search, const NPC_CHAR* oldId,
                                             const NPC_CHAR* newId) {
  return search ? NPC_F_MPI_MON_SEARCH_ModifySearchDevId(&H(search)->module, oldId, newId)
                : NPC_FALSE;
}

NPC_BOOL NPC_F_MPI_MON_CLT_ModifySearchDevName(NPC_HANDLE search, const NPC_CHAR* devId,
                                               const NPC_CHAR* newName) {
  return search ? NPC_F_MPI_MON_SEARCH_ModifySearchDevName(&H(search)->module, devId, newName)
                : NPC_FALSE;
}

NPC_BOOL NPC_F_MPI_MON_CLT_TraceDevLogInfo(NPC_HANDLE search, const NPC_CHAR* macText,
                                           NPC_BOOL on) {
  return search ? NPC_F_MPI_MON_SEARCH_TraceDevLogInfo(&H(search)->module, macText, on)
                : NPC_FALSE;
}

// Gives one line per call and NPC_FALSE at once when none is queued, so a caller can drain the log
// by looping until then.
NPC_BOOL NPC_F_MPI_MON_CLT_GetDevLogInfo(NPC_HANDLE search, NPC_CHAR* text, NPC_INT size) {
  return TakeLine(H(search), false, text, size);
}

NPC_BOOL NPC_F_MPI_MON_CLT_RequSearchSdkDev(NPC_HANDLE search) {
  return search ? NPC_F_MPI_MON_SEARCH_RequSearchSdkDev(&H(search)->module) : NPC_FALSE;
}

// Same contract as GetSearchDevTable, but filled into its own vector, so records from that call
// stay valid.
NPC_BOOL NPC_F_MPI_MON_CLT_GetSearchSdkDevTable(NPC_HANDLE search, NPC_INT* count,
                                                _NPC_S_MPI_MON_SEARCH_SDK_DEV_DATA** records) {
  SearchHandle* h = H(search);
  if (!h || !count || !records) return NPC_FALSE;
  if (!NPC_F_MPI_MON_SEARCH_GetSdkDevTable(&h->module, &h->sdkTable)) return NPC_FALSE;
  *count = NPC_INT(h->sdkTable.size());
  *records = h->sdkTable.empty() ? nullptr : h->sdkTable.data();
  return NPC_TRUE;
}

// SDK devices are addressed by a numeric key here, not by MAC text as in TraceDevLogInfo.
NPC_BOOL NPC_F_MPI_MON_CLT_TraceSdkDevLogInfo(NPC_HANDLE search, NPC_DWORD devKey, NPC_BOOL on) {
  return search ? NPC_F_MPI_MON_SEARCH_TraceSdkDevLogInfo(&H(search)->module, devKey, on)
                : NPC_FALSE;
}

NPC_BOOL NPC_F_MPI_MON_CLT_SetSdkDevParam(NPC_HANDLE search, NPC_DWORD devKey, NPC_DWORD value) {
  return search ? NPC_F_MPI_MON_SEARCH_SetSdkDevParam(&H(search)->module, devKey, value)
                : NPC_FALSE;
}

// Reads the SDK log queue, which is separate from the one GetDevLogInfo drains, so each must be
// polled on its own.
NPC_BOOL NPC_F_MPI_MON_CLT_GetSdkDevLogInfo(NPC_HANDLE search, NPC_CHAR* text, NPC_INT size) {
  return TakeLine(H(search), true, text, size);
}
