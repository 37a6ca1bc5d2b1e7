/*
 * Routes the monitor client's remote calls either to a transport client or to the local-list
 * operations, choosing by the client's flag at the time of the call. A handle is the address of
 * its record, looked up in a locked map that hands out a shared reference, so a running call keeps
 * its record alive without holding the lock. Starting creates the record and, if the flag is
 * clear, its transport. Stopping takes the record out of the map and shuts the link down, and the
 * last reference then frees both.
 */
#include "npc/client/NPC_VP_COM_Server.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_LocalListOps.h"
#include "npc/client/NPC_MPI_MON_LocalListServer.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace {

using Facade = _NPC_S_VP_COM_SERVER_DATA;
using FacadeRef = std::shared_ptr<Facade>;

// Every facade started and not yet stopped. A call holds its facade for as
// long as it runs, so a stop on another thread (a reconnect, a redirected
// sign-in) never frees a link under a call still inside it; a handle that
// was stopped finds nothing here and the call fails.
std::mutex g_facadesLock;
// Callers must hold g_facadesLock. The map is allocated once and not deleted, so it still exists
// for calls that run while static objects are destroyed at exit.
std::unordered_map<NPC_HANDLE, FacadeRef>& Facades() {
  static auto* m = new std::unordered_map<NPC_HANDLE, FacadeRef>;
  return *m;
}

FacadeRef AsFacade(NPC_HANDLE h) {
  if (!h) return nullptr;
  std::lock_guard<std::mutex> lk(g_facadesLock);
  auto it = Facades().find(h);
  return it == Facades().end() ? nullptr : it->second;
}

// The last holder frees the transport.
void FreeFacade(Facade* f) {
  if (f->hTransClient) NPC_F_SMP_COM_TRANS_StopClient(f->hTransClient);
  delete f;
}

bool OnLocalLists(const Facade* f) { return f->pClient->bLocalList.load() != 0; }

std::atomic<const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS*> g_localOps{nullptr};  // null: the local-list server

const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* LocalOps() {
  // Loaded once into a local, so the null test and the returned pointer agree even if another
  // thread changes the table in between.
  const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* ops = g_localOps.load();
  return ops ? ops : NPC_F_MPI_MON_MNLD_LocalListOps();
}

}  // namespace

// Null brings back the built-in local-list server; the next call on local lists uses the new
// table.
void NPC_F_MPI_MON_CLT_SetLocalListOps(const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* ops) {
  g_localOps.store(ops);
}
const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* NPC_F_MPI_MON_CLT_GetLocalListOps() { return LocalOps(); }

NPC_HANDLE NPC_F_VP_COM_StartServer(_NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* addr,
                                    NPC_INT port, NPC_SMP_COM_TRANS_DATA_CALLBACK callback,
                                    NPC_PVOID user, NPC_INT passOn) {
  if (!client) {
    npc::LogF(2, "NPC_F_VP_COM_StartServer in_hClientWorkSrv error.");
    return nullptr;
  }
  auto* f = new (std::nothrow) Facade;
  if (!f) {
    npc::LogF(2, "NPC_F_VP_COM_StartServer malloc fail.");
    return nullptr;
  }
  if (addr) {
    // An address longer than 127 bytes is cut. The array starts zeroed, so the terminator is
    // already in place.
    size_t n = strnlen(addr, sizeof(f->sServerAddr) - 1);
    std::memcpy(f->sServerAddr, addr, n);
  }
  f->iServerPort = port;
  f->pDataCallback = callback;
  f->pUser = user;
  f->pClient = client;
  // A facade started on local lists gets no transport later either: if the flag is cleared
  // afterwards, its calls return the not-connected code.
  if (!OnLocalLists(f)) {
    f->hTransClient = NPC_F_SMP_COM_TRANS_StartClient(f->sServerAddr, NPC_USHORT(port), callback,
                                                      user, passOn);
    if (!f->hTransClient) {
      npc::LogF(2, "NPC_F_VP_COM_StartServer NPC_F_SMP_COM_TRANS_StartClient fail.");
      delete f;
      return nullptr;
    }
  }
  try {
    FacadeRef ref(f, FreeFacade);
    std::lock_guard<std::mutex> lk(g_facadesLock);
    Facades().emplace(NPC_HANDLE(f), std::move(ref));
  } catch (const std::bad_alloc&) {
    // The shared_ptr frees f (and its transport) on a failed allocation.
    npc::LogF(2, "NPC_F_VP_COM_StartServer malloc fail.");
    return nullptr;
  }
  return f;
}

void NPC_F_VP_COM_StopServer(NPC_HANDLE h) {
  FacadeRef f;
  {
    std::lock_guard<std::mutex> lk(g_facadesLock);
    auto it = Facades().find(h);
    if (it == Facades().end()) return;
    // The reference moves to a local declared outside the locked block, so erasing the entry
    // cannot run FreeFacade while the lock is held.
    f = std::move(it->second);
    Facades().erase(it);
  }
  // The link goes now; the record goes with the last call still inside it.
  if (f->hTransClient) NPC_F_SMP_COM_TRANS_ShutdownClient(f->hTransClient);
}

NPC_BOOL NPC_F_VP_COM_SetServerAddr(NPC_HANDLE h, const NPC_CHAR* addr, NPC_INT port) {
  FacadeRef f = AsFacade(h);
  if (!f || !f->pClient) return 0;
  // On local lists there is no link to redirect, so the new address is dropped and success is
  // reported.
  if (OnLocalLists(f.get())) return 1;
  if (!f->hTransClient) return 0;
  return NPC_F_SMP_COM_TRANS_SetServerAddr(f->hTransClient, addr, NPC_USHORT(port));
}

NPC_BOOL NPC_F_VP_COM_CheckAuthConnState(NPC_HANDLE h) {
  FacadeRef f = AsFacade(h);
  if (!f || !f->pClient) return 0;
  if (OnLocalLists(f.get())) return 1;
  return f->hTransClient && NPC_F_SMP_COM_TRANS_CheckConnectState(f->hTransClient) ? 1 : 0;
}

NPC_BOOL NPC_F_VP_COM_SetReConnect(NPC_HANDLE h) {
  FacadeRef f = AsFacade(h);
  if (!f || !f->pClient) return 0;
  if (OnLocalLists(f.get())) return 1;
  // Returns 1 even without a transport; only a missing facade or client makes this fail.
  if (f->hTransClient) NPC_F_SMP_COM_TRANS_SetReConnect(f->hTransClient);
  return 1;
}

NPC_BOOL NPC_F_VP_COM_GetReConnectFlag(NPC_HANDLE h) {
  FacadeRef f = AsFacade(h);
  if (!f || !f->pClient || OnLocalLists(f.get()) || !f->hTransClient) return 0;
  return NPC_F_SMP_COM_TRANS_GetReConnectFlag(f->hTransClient);
}

NPC_INT NPC_F_VP_COM_TRANS_CallRemoteProcess(NPC_HANDLE h, NPC_DWORD funcId, const NPC_BYTE* body,
                                             NPC_INT bodyLen, NPC_INT* result, NPC_BYTE** answer,
                                             NPC_INT* capacity, NPC_INT* length, NPC_INT waitMs) {
  FacadeRef f = AsFacade(h);
  if (!f) return NPC_D_VP_COM_NO_FACADE;
  if (!f->pClient) return NPC_D_VP_COM_NO_CLIENT;
  if (OnLocalLists(f.get())) {
    const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* ops = LocalOps();
    if (!ops || !ops->CallProcess) {
      npc::LogF(2, "NPC_F_VP_COM_TRANS_CallRemoteProcess NPC_F_MPI_MON_MNLD_CallProcess fail.");
      return NPC_D_SMP_COM_TRANS_NO_HANDLE;
    }
    // The operation's signature needs this output, but its value is not used.
    NPC_INT extra = 0;
    const NPC_INT ret = ops->CallProcess(f->pClient, funcId, body, bodyLen, result, answer,
                                         capacity, length, waitMs, &extra);
    // A call the local lists do not answer is one without an answer.
    return ret == 1 ? NPC_D_SMP_COM_TRANS_NOT_CONNECTED : ret;
  }
  // A link that is down is reported at once, without entering the transport's call and its wait.
  if (!f->hTransClient || !NPC_F_SMP_COM_TRANS_CheckConnectState(f->hTransClient))
    return NPC_D_SMP_COM_TRANS_NOT_CONNECTED;
  return NPC_F_SMP_COM_TRANS_CallRemoteProcess(f->hTransClient, funcId, body, bodyLen, result,
                                               answer, capacity, length, waitMs);
}

NPC_INT NPC_F_VP_COM_TRANS_SendRequData(NPC_HANDLE h, NPC_DWORD funcId, const NPC_BYTE* body,
                                        NPC_INT bodyLen, NPC_DWORD* transId, NPC_DWORD* serial,
                                        NPC_INT waitMs) {
  FacadeRef f = AsFacade(h);
  if (!f || !f->pClient) return 0;
  // The local-list flag is not consulted here. A facade started on local lists has no transport,
  // so it gets -2 at this test.
  if (!f->hTransClient || !NPC_F_SMP_COM_TRANS_CheckConnectState(f->hTransClient))
    return NPC_D_SMP_COM_TRANS_NOT_CONNECTED;
  return NPC_F_SMP_COM_TRANS_SendRequData(f->hTransClient, funcId, body, bodyLen, transId, serial,
                                          waitMs);
}

void NPC_F_VP_COM_TRANS_ReleaseDataBuf(NPC_BYTE* buffer) { NPC_F_SMP_COM_TRANS_ReleaseDataBuf(buffer); }
