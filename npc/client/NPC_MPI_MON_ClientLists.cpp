/*
 * Looks up, replaces, adds and removes entries of the client's device tree and parameter list, and
 * starts the state checks of the listed devices. Lookups by id scan the list under its own lock,
 * take the first match and hand out a copy. Work that goes on to the tree, the bus or the probe
 * queue collects its data under the parameter lock, releases it and only then makes the call.
 * Replacing or removing an entry bumps its list's generation, which makes the lookup indexes
 * stale, and sets the dirty flag for a later save.
 */
#include "npc/client/NPC_MPI_MON_ClientLists.h"

#include <cstring>
#include <string>
#include <unordered_set>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/client/NPC_MPI_MON_Client.h"
#include "npc/client/NPC_MPI_MON_DevTree.h"
#include "npc/client/NPC_MPI_MON_LocalListOps.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

// Clears the parsed fields first, so nothing from an earlier connection text survives a new one.
// The online state and probe time are left alone. The caller holds the parameter lock.
bool ParseConnText(_NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA* e) {
  e->iVendorId = 0;
  e->sDevId[0] = e->sDevIp[0] = e->sDevUser[0] = e->sDevPwd[0] = 0;
  e->usDevPort = 0;
  e->iChNo = e->iStreamNo = 0;
  if (!NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(
          e->tParam.sConnParam, &e->iVendorId, e->sDevId, sizeof(e->sDevId), e->sDevIp,
          sizeof(e->sDevIp), &e->usDevPort, e->sDevUser, sizeof(e->sDevUser), e->sDevPwd,
          sizeof(e->sDevPwd), &e->iChNo, &e->iStreamNo)) {
    // Never log the text: it carries the device's password.
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock "
                 "NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail, device %s.",
              e->tParam.sDevId);
    return false;
  }
  return true;
}

}  // namespace

// Leaves the output untouched when the id is missing. The copy stays valid after the lock is
// released, while a pointer into the vector could dangle after the next insert or erase.
bool NPC_F_MPI_MON_CLT_PR_DevList_GetNodeCopy(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId,
                                              _NPC_S_MPI_MON_DEV_NODE* out) {
  std::lock_guard<std::mutex> lk(client->treeLock);
  for (const auto& e : client->tree) {
    if (e.tNode.dwNodeId == nodeId) {
      *out = e.tNode;
      return true;
    }
  }
  return false;
}

bool NPC_F_MPI_MON_CLT_PR_DevList_PutNode(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                          const _NPC_S_MPI_MON_DEV_NODE& node) {
  {
    std::lock_guard<std::mutex> lk(client->treeLock);
    bool found = false;
    for (auto& e : client->tree) {
      if (e.tNode.dwNodeId == node.dwNodeId) {
        // A node naming itself as parent is refused before anything changes, so neither the
        // generation nor the dirty flag moves.
        if (node.dwParentNodeId == node.dwNodeId) return false;
        e.tNode = node;
        // The new record may carry another device id or parent, so both tree indexes have to be
        // rebuilt before their next use.
        ++client->uTreeGen;
        found = true;
        break;
      }
    }
    if (!found && !NPC_F_MPI_MON_CLT_PR_DevList_NoLockAddNode(client, node)) return false;
  }
  client->bTreeDirty = 1;
  return true;
}

bool NPC_F_MPI_MON_CLT_PR_DevList_DelNode(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(client->treeLock);
    for (auto it = client->tree.begin(); it != client->tree.end(); ++it) {
      if (it->tNode.dwNodeId == nodeId) {
        // Erasing shifts the later positions and invalidates the iterator, hence the generation
        // bump and the immediate break.
        client->tree.erase(it);
        ++client->uTreeGen;
        found = true;
        break;
      }
    }
  }
  if (found) client->bTreeDirty = 1;
  return found;
}

NPC_INT NPC_F_MPI_MON_CLT_PR_DevList_Count(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  std::lock_guard<std::mutex> lk(client->treeLock);
  return NPC_INT(client->tree.size());
}

NPC_INT NPC_F_MPI_MON_CLT_PR_DevList_SetDevOnline(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                  const char* devId, NPC_INT online) {
  return NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(client, devId, online);
}

// False does not always mean that nothing was stored: an existing entry whose new text fails to
// parse keeps the new record. An empty device id or a failed add does leave the list as it was.
bool NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock(
    _NPC_S_MPI_MON_CLIENT_DATA* client, const _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM& param) {
  if (!param.sDevId[0]) return false;
  {
    std::lock_guard<std::mutex> lk(client->devParamLock);
    _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA* entry = nullptr;
    for (auto& e : client->devParams) {
      if (strncmp(e.tParam.sDevId, param.sDevId, 32) == 0) {
        entry = &e;
        break;
      }
    }
    if (!entry) {
      if (!NPC_F_MPI_MON_CLT_PR_DevParamList_AddDevParam(client, param)) {
        npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock "
                     "NPC_F_MPI_MON_CLT_PR_DevParamList_AddDevParam fail.");
        return false;
      }
    } else {
      // Only the received record is replaced here; online state and probe time carry over, so an
      // update does not make the device due for a probe early.
      entry->tParam = param;
      ++client->uDevParamGen;
      // The new record stays even when its text does not parse.
      if (param.dwConnMode == 0 || param.dwConnMode == 2 || param.dwConnMode == 3) {
        if (!ParseConnText(entry)) {
          // The early return would skip the mark at the end of the function, and the stored record
          // would then miss the save.
          client->bDevParamDirty = 1;
          return false;
        }
      }
    }
  }
  client->bDevParamDirty = 1;
  return true;
}

NPC_INT NPC_F_MPI_MON_CLT_PR_DevParamList_Count(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  std::lock_guard<std::mutex> lk(client->devParamLock);
  return NPC_INT(client->devParams.size());
}

// Searches by the record's own device id, not by the id parsed from the connection text.
bool NPC_F_MPI_MON_CLT_PR_DevParamList_Get(_NPC_S_MPI_MON_CLIENT_DATA* client, const char* devId,
                                           _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA* out) {
  std::lock_guard<std::mutex> lk(client->devParamLock);
  for (const auto& e : client->devParams) {
    if (strncmp(e.tParam.sDevId, devId, 32) == 0) {
      *out = e;
      return true;
    }
  }
  return false;
}

void NPC_F_MPI_MON_CLT_PR_DevParamList_SetCloudDevState(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                        const char* devId, NPC_INT state) {
  NPC_F_MPI_MON_DevParamList_SetDevState(client, devId, state);
}

void NPC_F_MPI_MON_CLT_PR_DevParamList_SetDirectDevState(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                         const char* addr, NPC_USHORT port,
                                                         NPC_INT state) {
  // The ids are copied because the tree update takes the tree lock, which must not be held
  // together with the parameter lock, and the entries may change once that is released.
  std::vector<std::string> treeIds;
  {
    std::lock_guard<std::mutex> lk(client->devParamLock);
    for (auto& e : client->devParams) {
      // Several entries can share one address and port, and each of them takes the state.
      // Addresses compare as text, so two spellings of one host do not match.
      if (e.tParam.dwConnMode != 0 || e.usDevPort != port || strncmp(e.sDevIp, addr, 128) != 0)
        continue;
      e.iOnline = state;
      treeIds.emplace_back(e.tParam.sDevId);
    }
  }
  for (const auto& id : treeIds) NPC_F_MPI_MON_CLT_PR_DevList_SetDevOnline(client, id.c_str(), state);
}

bool NPC_F_MPI_MON_DevParamList_SendQueryDevStateMsgData(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  std::vector<NPC_BYTE> msg;
  {
    std::lock_guard<std::mutex> lk(client->devParamLock);
    std::unordered_set<std::string> seen;
    // These pointers lead into the list entries, so the whole message is built before the lock is
    // released.
    std::vector<const char*> ids;
    for (const auto& e : client->devParams) {
      if (e.tParam.dwConnMode != 2 || !e.sDevId[0]) continue;
      // Entries with the same parsed id are asked about once.
      if (seen.insert(e.sDevId).second) ids.push_back(e.sDevId);
    }
    if (ids.empty()) return false;
    const size_t n = ids.size();
    msg.assign(24 + 8 + n * 36, 0);
    NPC_BYTE* p = msg.data();
    npc::WrLe32(p + 0, 0x101);
    // The length counts what follows the 24-byte front: for 3 devices 3 * 36 + 8 = 116, in a
    // message of 140 bytes.
    npc::WrLe32(p + 20, NPC_DWORD(n * 36 + 8));
    npc::WrLe32(p + 24, NPC_DWORD(n));
    // Each record takes 36 bytes, 32 for the id; the last four stay zero from the assign above.
    for (size_t i = 0; i < n; ++i) npc::WrFixedStr(p + 32 + i * 36, 32, ids[i]);
  }
  const _NPC_S_MPI_MON_CLT_BUS_OPS* bus = NPC_F_MPI_MON_CLT_PR_GetBusOps();
  if (!bus || !client->hBus ||
      !bus->SendNoTransRequData(client->hBus, msg.data(), NPC_INT(msg.size()))) {
    npc::LogF(2, "NPC_F_MPI_MON_DevParamList_SendQueryDevStateMsgData "
                 "NPC_F_NXTP_SYN_SendNoTransRequData fail.");
    return false;
  }
  client->uStateQueriesSent++;
  return true;
}

void NPC_F_MPI_MON_CLT_PR_DevParamList_DoDevStateCheckWork(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  const NPC_UINT64 now = npc::Clock::NowSec();
  const NPC_UINT64 interval = NPC_UINT64(client->iProbeIntervalSec.load());
  struct Probe {
    std::string addr;
    NPC_USHORT port;
  };
  std::vector<Probe> probes;
  {
    std::lock_guard<std::mutex> lk(client->devParamLock);
    for (auto& e : client->devParams) {
      if (e.tParam.dwConnMode != 0 || !e.sDevIp[0] || e.usDevPort == 0) continue;
      // With an interval of 30, a device probed at second 100 is skipped at 129 and due at 130.
      // The flag makes the first probe due even while the clock is still below the interval.
      if (e.bProbed && now - e.tLastProbeSec < interval) continue;
      e.bProbed = true;
      // The time is that of choosing the device, not of its answer, so a slow device is not queued
      // again on each pass.
      e.tLastProbeSec = now;
      probes.push_back({e.sDevIp, e.usDevPort});
    }
  }
  // Queued from copies after the lock is released, since a queue put may wait.
  for (const auto& p : probes) NPC_F_MPI_MON_CLT_AddDevStateCheckDataToQueue(client, p.addr.c_str(), p.port);
}
