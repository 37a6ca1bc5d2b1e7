/*
 * Keeps a client's device tree (under treeLock) and its list of connection parameters (under
 * devParamLock), filling both from the server's device list or from files named after the user.
 * Generation counters tell the lookup indexes when they must be rebuilt. A cloud device's online
 * change is looked up in the parameter list, carried to the matching tree nodes and sent out as
 * push messages. The save functions take the list locks themselves, so callers must have released
 * them. A failed file write sets a dirty flag that marks the list as unsaved.
 */
#include "npc/client/NPC_MPI_MON_DevTree.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/client/NPC_MPI_MON_ClientLists.h"
#include "npc/client/NPC_MPI_MON_FileOp.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_TOOLS_ComplexRecord.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Client = _NPC_S_MPI_MON_CLIENT_DATA;
using Node = _NPC_S_MPI_MON_DEV_NODE;
using Param = _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM;
using Entry = _NPC_S_MPI_MON_CLIENT_USER_DEV_PARAM_DATA;
using Item = _NPC_S_MPI_MON_UDMK_DEV_ITEM;

// Fills the whole field: the text is cut to size - 1 characters and the rest is zeroed. Copying
// "ab" into 32 bytes writes 30 zeros, so no tail of an older, longer text stays behind. The size
// must be at least 1.
void CopyText(char* dst, size_t size, const char* src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  std::memset(dst + n, 0, size - n);
}

bool SameId(const char* a, const char* b) { return strncmp(a, b, 32) == 0; }

// Index keys hold at most 31 characters, the longest id that fits a 32-byte field with its NUL.
// Stored ids and ids passed by callers are cut alike and so meet under one key.
std::string Key(const char* devId) { return std::string(devId, strnlen(devId, 31)); }

// Refills the parsed fields from the entry's connection text. They are cleared first, so values
// from an earlier text do not survive in fields the parser leaves alone.
bool ParseEntry(Entry* e) {
  e->iVendorId = 0;
  e->sDevId[0] = e->sDevIp[0] = e->sDevUser[0] = e->sDevPwd[0] = 0;
  e->usDevPort = 0;
  e->iChNo = e->iStreamNo = 0;
  return NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(
             e->tParam.sConnParam, &e->iVendorId, e->sDevId, sizeof(e->sDevId), e->sDevIp,
             sizeof(e->sDevIp), &e->usDevPort, e->sDevUser, sizeof(e->sDevUser), e->sDevPwd,
             sizeof(e->sDevPwd), &e->iChNo, &e->iStreamNo) != 0;
}

// Tree lock held: the device-id index, rebuilt when the tree changed.
const std::unordered_map<std::string, std::vector<size_t>>& TreeIndex(Client* c) {
  // The index stores positions in the tree vector, so it is valid only for the generation it was
  // built from. Code that moves, removes or replaces nodes must raise uTreeGen.
  if (c->uTreeIndexGen != c->uTreeGen) {
    c->treeDevIndex.clear();
    for (size_t i = 0; i < c->tree.size(); ++i) {
      const Node& n = c->tree[i].tNode;
      if (n.dwNodeType == 0 || !n.sDevId[0]) continue;
      // Several nodes may carry the same device id, hence a list of positions per key.
      c->treeDevIndex[Key(n.sDevId)].push_back(i);
    }
    c->uTreeIndexGen = c->uTreeGen;
  }
  return c->treeDevIndex;
}

// Parameter lock held: cloud entries by parsed device id.
const std::unordered_map<std::string, std::vector<size_t>>& CloudIndex(Client* c) {
  if (c->uDevParamIndexGen != c->uDevParamGen) {
    c->cloudDevIndex.clear();
    for (size_t i = 0; i < c->devParams.size(); ++i) {
      const Entry& e = c->devParams[i];
      // The key is the id parsed from the connection text, not the entry's own tParam.sDevId. Only
      // entries of mode 2 with a parsed id are included.
      if (e.tParam.dwConnMode != 2 || !e.sDevId[0]) continue;
      c->cloudDevIndex[Key(e.sDevId)].push_back(i);
    }
    c->uDevParamIndexGen = c->uDevParamGen;
  }
  return c->cloudDevIndex;
}

// Tree lock held: parents by node id, rebuilt when the tree changed.
const std::unordered_map<NPC_DWORD, NPC_DWORD>& ParentIndex(Client* c) {
  if (c->uTreeParentGen != c->uTreeGen) {
    c->treeParentIndex.clear();
    c->treeParentIndex.reserve(c->tree.size());
    // emplace keeps the first parent seen for an id, so a later node with the same id does not
    // change the walk in ClosesCycle.
    for (const auto& e : c->tree) c->treeParentIndex.emplace(e.tNode.dwNodeId, e.tNode.dwParentNodeId);
    c->uTreeParentGen = c->uTreeGen;
  }
  return c->treeParentIndex;
}

// Tree lock held: would a node with this id under parent close a cycle?
bool ClosesCycle(Client* c, NPC_DWORD id, NPC_DWORD parent) {
  // Walks up from the new parent and looks for the id on the way. With 2 under 1 and 3 under 2,
  // putting 1 under 3 visits 3, 2, 1 and is refused. Parent 0 is the top and ends the walk.
  if (parent == 0) return false;
  if (parent == id) return true;
  const auto& parentOf = ParentIndex(c);
  NPC_DWORD cur = parent;
  // The step limit ends the walk even if the stored parents already form a loop that does not
  // contain the id.
  for (size_t steps = 0; cur != 0 && steps <= c->tree.size() + 1; ++steps) {
    if (cur == id) return true;
    auto it = parentOf.find(cur);
    // A parent not in the tree ends the walk without a cycle, so a child may be added before its
    // parent.
    if (it == parentOf.end()) return false;
    cur = it->second;
  }
  // Still on a node after all steps means the chain above loops, which is refused as well.
  return cur != 0;
}

// Returns a copy made under clientLock, so callers can use the id after the lock is gone. The
// length is bounded by the field in case it holds no NUL.
std::string CurrentUser(Client* c) {
  std::lock_guard<std::mutex> lk(c->clientLock);
  return std::string(c->sUserId, strnlen(c->sUserId, sizeof(c->sUserId)));
}

const char* Lang(Client* c, const char* en, const char* zh) {
  return NPC_F_MPI_MON_CLT_PR_Text(c, en, zh);
}

}  // namespace

// ================================================================ tree

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_NoLockAddNode(Client* c, const Node& node) {
  // The caller holds treeLock. Ids are not checked for duplicates here; AddUpdateDevNodeData is
  // the call that replaces an existing node.
  if (!c) return 0;
  if (ClosesCycle(c, node.dwNodeId, node.dwParentNodeId)) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DevList_NoLockAddNode node %u under %u would form a cycle.",
              node.dwNodeId, node.dwParentNodeId);
    return 0;
  }
  _NPC_S_MPI_MON_DEV_LIST_NODE e;
  e.tNode = node;
  try {
    c->tree.push_back(e);
  } catch (...) {
    return 0;
  }
  // An append keeps the positions: the indexes grow in place when current.
  const bool devCurrent = c->uTreeIndexGen == c->uTreeGen;
  const bool parentCurrent = c->uTreeParentGen == c->uTreeGen;
  ++c->uTreeGen;
  // Updating in place keeps bulk loads cheap: ClosesCycle needs the parent index for each node
  // that has a parent, and a rebuild per append would make loading n nodes take about n * n steps.
  // A stale index is left for its next rebuild.
  if (devCurrent) {
    if (node.dwNodeType != 0 && node.sDevId[0])
      c->treeDevIndex[Key(node.sDevId)].push_back(c->tree.size() - 1);
    c->uTreeIndexGen = c->uTreeGen;
  }
  if (parentCurrent) {
    c->treeParentIndex.emplace(node.dwNodeId, node.dwParentNodeId);
    c->uTreeParentGen = c->uTreeGen;
  }
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_AddNode(Client* c, const Node& node) {
  if (!c) return 0;
  NPC_BOOL ok;
  {
    std::lock_guard<std::mutex> lk(c->treeLock);
    ok = NPC_F_MPI_MON_CLT_PR_DevList_NoLockAddNode(c, node);
  }
  // This call does not write the file. It marks the tree as unsaved.
  if (ok) c->bTreeDirty = 1;
  return ok;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_QueryDevNodeDataByNodeId_Lock(Client* c, NPC_DWORD nodeId,
                                                                    Node* out) {
  if (!c || !out) return 0;
  return NPC_F_MPI_MON_CLT_PR_DevList_GetNodeCopy(c, nodeId, out) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData(Client* c, const Node& node) {
  if (!c) return 0;
  {
    std::lock_guard<std::mutex> lk(c->treeLock);
    // An existing node is about to move under the new parent. Its old parent link does no harm
    // here, since the walk stops on reaching the node itself.
    if (ClosesCycle(c, node.dwNodeId, node.dwParentNodeId)) {
      npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DevList_AddUpdateDevNodeData node %u under %u would "
                   "form a cycle.", node.dwNodeId, node.dwParentNodeId);
      return 0;
    }
    bool found = false;
    for (auto& e : c->tree) {
      if (e.tNode.dwNodeId == node.dwNodeId) {
        e.tNode = node;
        found = true;
        break;
      }
    }
    if (found) {
      // The replacement may change parent, type or device id, which the indexes depend on, so they
      // have to be rebuilt.
      ++c->uTreeGen;
    } else if (!NPC_F_MPI_MON_CLT_PR_DevList_NoLockAddNode(c, node)) {
      return 0;
    }
  }
  // The save comes after the lock's block because it takes treeLock again, and std::mutex cannot
  // be locked twice by one thread. With bLocalList set nothing is saved. The flag is set here too
  // because a refused file name returns before the save function sets it.
  if (!c->bLocalList.load() && !NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile(c))
    c->bTreeDirty = 1;
  return 1;
}

// Removes the first node with this id and nothing below it: children stay, with a parent id that
// no longer exists. To remove a whole branch use DeleteNodeAndSubNode_Lock.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_DelNodeByNodeId(Client* c, NPC_DWORD nodeId) {
  if (!c) return 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(c->treeLock);
    for (auto it = c->tree.begin(); it != c->tree.end(); ++it) {
      if (it->tNode.dwNodeId == nodeId) {
        c->tree.erase(it);
        ++c->uTreeGen;
        found = true;
        break;
      }
    }
  }
  if (!found) return 0;
  if (!c->bLocalList.load() && !NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile(c))
    c->bTreeDirty = 1;
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_DeleteNodeAndSubNode_Lock(Client* c, NPC_DWORD nodeId) {
  if (!c) return 0;
  {
    std::lock_guard<std::mutex> lk(c->treeLock);
    // Maps each parent id to the positions of its children, so the walk need not scan the whole
    // tree for every marked node. The positions hold because nothing is moved until the marking is
    // done.
    std::unordered_multimap<NPC_DWORD, size_t> children;
    bool found = false;
    for (size_t i = 0; i < c->tree.size(); ++i) {
      // Marks are reset first, so leftovers from an earlier call cannot delete nodes outside this
      // branch.
      c->tree[i].iDelMark = 0;
      children.emplace(c->tree[i].tNode.dwParentNodeId, i);
      if (c->tree[i].tNode.dwNodeId == nodeId) found = true;
    }
    if (!found) return 0;
    // Mark the node and, level by level, every node under a marked one.
    std::vector<NPC_DWORD> todo{nodeId};
    std::unordered_set<NPC_DWORD> seen{nodeId};
    for (auto& e : c->tree)
      if (e.tNode.dwNodeId == nodeId) e.iDelMark = 1;
    while (!todo.empty()) {
      NPC_DWORD id = todo.back();
      todo.pop_back();
      auto range = children.equal_range(id);
      for (auto it = range.first; it != range.second; ++it) {
        auto& e = c->tree[it->second];
        e.iDelMark = 1;
        // An id is expanded once, which ends the walk even with duplicate ids or a loop. The mark
        // above is set regardless, so duplicates are removed too.
        if (seen.insert(e.tNode.dwNodeId).second) todo.push_back(e.tNode.dwNodeId);
      }
    }
    // Moves the kept nodes forward in their old order and cuts the tail. With marks 0, 1, 0 the
    // third node moves to place 1 and the size becomes 2.
    size_t w = 0;
    for (size_t r = 0; r < c->tree.size(); ++r)
      if (!c->tree[r].iDelMark) c->tree[w++] = c->tree[r];
    c->tree.resize(w);
    ++c->uTreeGen;
  }
  if (!c->bLocalList.load() && !NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile(c))
    c->bTreeDirty = 1;
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevName(Client* c, NPC_DWORD nodeId,
                                                    const NPC_CHAR* name) {
  if (!c || !name) return 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(c->treeLock);
    for (auto& e : c->tree) {
      if (e.tNode.dwNodeId == nodeId) {
        // The generation is left alone, since neither index uses names.
        CopyText(e.tNode.sNodeName, sizeof(e.tNode.sNodeName), name);
        found = true;
        break;
      }
    }
  }
  if (!found) return 0;
  if (!c->bLocalList.load() && !NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile(c))
    c->bTreeDirty = 1;
  return 1;
}

NPC_INT NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(Client* c, const NPC_CHAR* devId,
                                                    NPC_INT state) {
  if (!c || !devId || !*devId) return 0;
  std::vector<_NPC_S_MPI_MON_PUSH_MSG> pushes;
  // Any nonzero state is stored as 1, so two different nonzero states count as no change.
  const NPC_BYTE flag = state ? 1 : 0;
  {
    std::lock_guard<std::mutex> lk(c->treeLock);
    const auto& index = TreeIndex(c);
    auto it = index.find(Key(devId));
    if (it != index.end()) {
      for (size_t pos : it->second) {
        Node& n = c->tree[pos].tNode;
        // Nodes already in this state produce no message, and the return value counts just the
        // nodes that changed.
        if (n.ucOnline == flag) continue;
        n.ucOnline = flag;
        // The message is built under the lock from the updated node: the value 1 at byte 4 and the
        // encoded node from byte 8.
        _NPC_S_MPI_MON_PUSH_MSG m;
        m.SetType(NPC_D_MPI_MON_PUSH_TYPE_NODE_UPDATE);
        m.SetU32(4, 1);
        NPC_F_MPI_MON_DevNode_Encode(n, m.bytes + 8);
        pushes.push_back(m);
      }
    }
  }
  if (!pushes.empty()) {
    NPC_UINT64 none = 0;
    // The note holds seconds + 1 so that 0 stays "nothing unsaved".
    c->tFirstUnsavedStateSec.compare_exchange_strong(none, npc::Clock::NowSec() + 1);
  }
  // Messages go out after treeLock is released, so a slow queue does not hold up users of the
  // tree.
  for (const auto& m : pushes)
    NPC_F_MPI_MON_CLT_PR_PutPushMsg(c, m, "NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState");
  return NPC_INT(pushes.size());
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_GetDevList(Client* c, NPC_DWORD parentId,
                                                 std::vector<Node>* out) {
  if (!c || !out) return 0;
  std::lock_guard<std::mutex> lk(c->treeLock);
  // Collects direct children only and appends them to *out without clearing it. A parent with no
  // children still returns 1.
  for (const auto& e : c->tree)
    if (e.tNode.dwParentNodeId == parentId) out->push_back(e.tNode);
  return 1;
}

void NPC_F_MPI_MON_CLT_PR_DevList_ReleaseDevList(Client* c) {
  if (!c) return;
  std::lock_guard<std::mutex> lk(c->treeLock);
  c->tree.clear();
  // clear() alone keeps the capacity, so this asks for the memory to be given back as well.
  c->tree.shrink_to_fit();
  ++c->uTreeGen;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_CheckDevDisablePop(const Node& node, NPC_INT value) {
  // The count is held between 0 and the array's size, so a bad number in the node cannot lead the
  // loop outside ucPopedom.
  const NPC_INT n = node.iPopedomNum < 0 ? 0
                    : node.iPopedomNum > NPC_D_MPI_MON_POPEDOM_MAX ? NPC_D_MPI_MON_POPEDOM_MAX
                                                                   : node.iPopedomNum;
  for (NPC_INT i = 0; i < n; ++i)
    if (node.ucPopedom[i] > 100 && NPC_INT(node.ucPopedom[i]) == value + 100) return 1;
  return 0;
}

// Copies all nodes under the lock, so the caller can go through them without holding it. Later
// changes to the tree do not show in the copy.
std::vector<Node> NPC_F_MPI_MON_CLT_PR_DevList_Snapshot(Client* c) {
  std::vector<Node> out;
  if (!c) return out;
  std::lock_guard<std::mutex> lk(c->treeLock);
  out.reserve(c->tree.size());
  for (const auto& e : c->tree) out.push_back(e.tNode);
  return out;
}

// ================================================================ parameters

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevParamList_AddDevParam(Client* c, const Param& p) {
  // Takes no lock: the caller holds devParamLock, as the list loaders here do. Entries with the
  // same device id are not merged, and lookups find the first.
  if (!c) return 0;
  Entry e;
  e.tParam = p;
  // Only modes 0 and 2 must have a connection text that parses. Entries of other modes are stored
  // without parsed fields.
  if ((p.dwConnMode == 0 || p.dwConnMode == 2) && !ParseEntry(&e)) {
    // Never log the text: it carries the device's password.
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DevParamList_AddDevParam "
                 "NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail, device %s.",
              Key(p.sDevId).c_str());
    return 0;
  }
  try {
    c->devParams.push_back(e);
  } catch (...) {
    return 0;
  }
  // Raised after the entry is in the list, so CloudIndex picks it up on its next use.
  ++c->uDevParamGen;
  return 1;
}

// The caller holds devParamLock. The first entry whose own id matches is removed, not one whose
// connection text names that id.
NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevParamList_DelDevParam(Client* c, const NPC_CHAR* devId) {
  if (!c || !devId) return 0;
  for (auto it = c->devParams.begin(); it != c->devParams.end(); ++it) {
    if (SameId(it->tParam.sDevId, devId)) {
      c->devParams.erase(it);
      ++c->uDevParamGen;
      return 1;
    }
  }
  return 0;
}

void NPC_F_MPI_MON_CLT_PR_DevParamList_ReleaseDevParamList(Client* c) {
  if (!c) return;
  // Clearing the vector does not overwrite its memory, so the parsed passwords are zeroed
  // beforehand. Like the other calls without a lock, this needs devParamLock held.
  for (auto& e : c->devParams) std::memset(e.sDevPwd, 0, sizeof(e.sDevPwd));
  c->devParams.clear();
  ++c->uDevParamGen;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_UserDevList_QueryDevParamByDevId(Client* c, const NPC_CHAR* devId,
                                                               Param* out) {
  if (!c || !devId || !out) return 0;
  std::lock_guard<std::mutex> lk(c->devParamLock);
  for (const auto& e : c->devParams) {
    if (SameId(e.tParam.sDevId, devId)) {
      *out = e.tParam;
      return 1;
    }
  }
  return 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevParamList_QueryDevConnParam_Lock(Client* c, const NPC_CHAR* devId,
                                                                  Entry* out) {
  if (!c || !devId || !out) return 0;
  return NPC_F_MPI_MON_CLT_PR_DevParamList_Get(c, devId, out) ? 1 : 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevParamList_QueryDevConnParamByDevId_Lock(Client* c,
                                                                         const NPC_CHAR* devId,
                                                                         NPC_INT* connMode,
                                                                         NPC_CHAR* connText) {
  if (!c || !devId) return 0;
  std::lock_guard<std::mutex> lk(c->devParamLock);
  for (const auto& e : c->devParams) {
    if (!SameId(e.tParam.sDevId, devId)) continue;
    if (connMode) *connMode = NPC_INT(e.tParam.dwConnMode);
    // CopyText pads with zeros to the full size, so connText must have room for the whole
    // sConnParam field even when the text is short. Either output may be null.
    if (connText) CopyText(connText, sizeof(e.tParam.sConnParam), e.tParam.sConnParam);
    return 1;
  }
  return 0;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_ModifyLocalDevData_ModifyConnParam(Client* c, const NPC_CHAR* devId,
                                                                 const NPC_CHAR* connText,
                                                                 NPC_BOOL saveFile) {
  if (!c || !devId || !connText) return 0;
  bool found = false;
  {
    std::lock_guard<std::mutex> lk(c->devParamLock);
    for (auto& e : c->devParams) {
      if (SameId(e.tParam.sDevId, devId)) {
        CopyText(e.tParam.sConnParam, sizeof(e.tParam.sConnParam), connText);
        found = true;
        break;
      }
    }
  }
  if (!found) return 0;
  // Runs after the block above has released devParamLock, which the save takes itself.
  if (saveFile && !NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile(c))
    c->bDevParamDirty = 1;
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_UserDevList_SetUserDevList(Client* c, const NPC_BYTE* records,
                                                         NPC_INT count) {
  if (!c || count < 0 || (count > 0 && !records)) return 0;
  std::lock_guard<std::mutex> lk(c->devParamLock);
  // The old list goes first. If a record is refused later on, the list holds just the records
  // accepted before it and the call returns 0.
  NPC_F_MPI_MON_CLT_PR_DevParamList_ReleaseDevParamList(c);
  for (NPC_INT i = 0; i < count; ++i) {
    Param p;
    // Records lie back to back at a fixed size, so the caller must supply count times that size in
    // bytes.
    NPC_F_MPI_MON_DevParam_Decode(records + size_t(i) * NPC_D_MPI_MON_DEV_PARAM_SIZE, &p);
    if (!NPC_F_MPI_MON_CLT_PR_DevParamList_AddDevParam(c, p)) return 0;
  }
  return 1;
}

// Takes the id a device has in the cloud, which can differ from its id in the tree. The entry
// links the two: its connection text gave the index key, and tParam.sDevId names the tree nodes.
void NPC_F_MPI_MON_DevParamList_SetDevState(Client* c, const NPC_CHAR* devId, NPC_INT state) {
  if (!c || !devId || !*devId) return;
  std::vector<std::string> treeIds;
  {
    std::lock_guard<std::mutex> lk(c->devParamLock);
    const auto& index = CloudIndex(c);
    auto it = index.find(Key(devId));
    if (it == index.end()) return;
    for (size_t pos : it->second) {
      Entry& e = c->devParams[pos];
      e.iOnline = state;
      treeIds.push_back(Key(e.tParam.sDevId));
    }
  }
  // The ids were collected so that devParamLock is released before treeLock is taken. The two
  // locks are not held together here, which leaves no lock order to keep.
  for (const auto& id : treeIds) NPC_F_MPI_MON_CLT_PR_DevList_UpdateDevState(c, id.c_str(), state);
}

// ================================================================ vendors

NPC_BOOL NPC_F_MPI_MON_CLT_PR_ParserVendorIdByZvid(const NPC_CHAR* devId, NPC_INT* vendorId) {
  // Picks the vendor from the id's length and first two letters, which must be lower case. Any
  // 16-character id gives 2060, a 12-character id starting with "dh" gives 2020, and ids that fit
  // no rule keep 1009.
  NPC_INT v = 1009;
  const size_t n = devId ? strnlen(devId, 64) : 0;
  auto starts = [&](const char* two) { return n >= 2 && devId[0] == two[0] && devId[1] == two[1]; };
  if (n == 16) {
    v = 2060;
  } else if (n == 12) {
    if (starts("xm")) v = 2060;
    else if (starts("dh")) v = 2020;
    else if (starts("zn")) v = 2190;
  } else if (n == 10) {
    if (starts("zn")) v = 2190;
  }
  if (vendorId) *vendorId = v;
  // There is no failure result: even a null id yields the default vendor.
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_TransVendorId(Client* c, NPC_DWORD* vendorId) {
  if (!c || !vendorId) return 0;
  std::lock_guard<std::mutex> lk(c->clientLock);
  const size_t n = c->vendorMap.size() / NPC_D_MPI_MON_VENDOR_MAP_ENTRY_SIZE;
  for (size_t i = 0; i < n; ++i) {
    // An entry holds the vendor to replace at byte 0 and its replacement at byte 36, both
    // little-endian.
    const NPC_BYTE* e = c->vendorMap.data() + i * NPC_D_MPI_MON_VENDOR_MAP_ENTRY_SIZE;
    if (npc::RdLe32(e) != *vendorId) continue;
    const NPC_DWORD target = npc::RdLe32(e + 36);
    // A replacement of 0 leaves the vendor as it is, yet the call still returns 1 because an entry
    // was found. 0 means the vendor is not in the map.
    if (target != 0) *vendorId = target;
    return 1;
  }
  return 0;
}

void NPC_F_MPI_MON_CLT_PR_SetVendorMapList(Client* c, const NPC_BYTE* entries, NPC_INT count) {
  if (!c) return;
  std::lock_guard<std::mutex> lk(c->clientLock);
  // The old map is dropped in any case, so null entries or a count of 0 leave an empty map and
  // vendors stay untranslated.
  c->vendorMap.clear();
  if (entries && count > 0)
    c->vendorMap.assign(entries, entries + size_t(count) * NPC_D_MPI_MON_VENDOR_MAP_ENTRY_SIZE);
}

// ================================================================ compound items

NPC_BOOL NPC_F_MPI_MON_PR_UDMK_AddDevListItem(NPC_BYTE** buf, NPC_INT* cap, NPC_INT* len,
                                              const Item& it) {
  // The order of these calls is the order of the fields in the record, so they must not be
  // rearranged. && stops at the first failure, which leaves the earlier fields in the buffer; the
  // caller must then discard the item.
  return NPC_F_DS_CPX_AddData_UINT(buf, cap, len, it.dwNodeId) &&
         NPC_F_DS_CPX_AddData_UINT(buf, cap, len, it.dwParentNodeId) &&
         NPC_F_DS_CPX_AddData_BYTE(buf, cap, len, it.ucNodeType) &&
         NPC_F_DS_CPX_AddData_USHORT(buf, cap, len, it.usVendorId) &&
         NPC_F_DS_CPX_AddData_STRING_SMALL(buf, cap, len, it.sNodeName) &&
         NPC_F_DS_CPX_AddData_STRING_SMALL(buf, cap, len, it.sDevId) &&
         NPC_F_DS_CPX_AddData_INT(buf, cap, len, it.iConnMode) &&
         NPC_F_DS_CPX_AddData_INT(buf, cap, len, it.iDevType) &&
         NPC_F_DS_CPX_AddData_INT(buf, cap, len, it.iIdType) &&
         NPC_F_DS_CPX_AddData_STRING_SMALL(buf, cap, len, it.sConnParam) &&
         NPC_F_DS_CPX_AddData_BYTE(buf, cap, len, it.ucIfPtz) &&
         NPC_F_DS_CPX_AddData_BYTE(buf, cap, len, it.ucIfVocTalk) &&
         NPC_F_DS_CPX_AddData_BYTE(buf, cap, len, it.ucIfLongLat) &&
         NPC_F_DS_CPX_AddData_BYTE(buf, cap, len, it.ucIfArming) &&
         NPC_F_DS_CPX_AddData_BYTE(buf, cap, len, it.ucIfRecord) &&
         NPC_F_DS_CPX_AddData_INT(buf, cap, len, it.iLongitude) &&
         NPC_F_DS_CPX_AddData_INT(buf, cap, len, it.iLatitude) &&
         NPC_F_DS_CPX_AddData_INT(buf, cap, len, it.iPromptId) &&
         NPC_F_DS_CPX_AddData_ARRAY(buf, cap, len, it.ucPopedom, it.iPopedomNum,
                                    NPC_D_DS_CPX_ARRAY_BYTE, it.iPopedomNum);
}

NPC_BOOL NPC_F_MPI_MON_PR_UDMK_SaveDevNodeList(Client* c, const std::vector<Item>& items) {
  if (!c) return 0;
  // The lock is held for the whole load, so readers see the old tree or the result, not a tree
  // half filled.
  std::lock_guard<std::mutex> lk(c->treeLock);
  c->tree.clear();
  ++c->uTreeGen;
  try {
    c->tree.reserve(items.size());
  } catch (...) {
    return 0;
  }
  for (const Item& it : items) {
    Node n;
    n.dwNodeId = it.dwNodeId;
    n.dwParentNodeId = it.dwParentNodeId;
    n.dwNodeType = it.ucNodeType;
    n.ucNodeKind = 0;
    n.usVendorId = it.usVendorId;
    n.ucIdType = NPC_BYTE(it.iIdType);
    CopyText(n.sNodeName, sizeof(n.sNodeName), it.sNodeName);
    CopyText(n.sDevId, sizeof(n.sDevId), it.sDevId);
    n.ucIfPtz = it.ucIfPtz;
    n.ucIfVocTalk = it.ucIfVocTalk;
    n.ucIfLongLat = it.ucIfLongLat;
    // Loaded nodes start as online. A later UpdateDevState with 0 is then a change and is pushed.
    n.ucOnline = 1;
    n.ucRecording = 0;
    n.ucArming = it.ucIfArming;
    n.iLongitude = it.iLongitude;
    n.iLatitude = it.iLatitude;
    // The item's rights are not carried into the node, so CheckDevDisablePop returns 0 for nodes
    // loaded this way.
    n.iPopedomNum = 0;
    n.dwPromptId = NPC_DWORD(it.iPromptId);
    // One refused node, for example one that closes a cycle, fails the whole load. The caller then
    // empties the tree.
    if (!NPC_F_MPI_MON_CLT_PR_DevList_NoLockAddNode(c, n)) {
      npc::LogF(2, "NPC_F_MPI_MON_PR_UDMK_SaveDevNodeList NPC_F_MPI_MON_CLT_PR_DevList_NoLockAddNode "
                   "fail.");
      return 0;
    }
  }
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_PR_UDMK_SaveDevParamList(Client* c, const std::vector<Item>& items) {
  if (!c) return 0;
  std::lock_guard<std::mutex> lk(c->devParamLock);
  NPC_F_MPI_MON_CLT_PR_DevParamList_ReleaseDevParamList(c);
  for (const Item& it : items) {
    // Nodes of type 0 get no parameter entry; they appear in the tree alone.
    if (it.ucNodeType == 0) continue;
    Param p;
    CopyText(p.sDevId, sizeof(p.sDevId), it.sDevId);
    p.dwConnMode = NPC_DWORD(it.iConnMode);
    p.dwDevType = NPC_DWORD(it.iDevType);
    p.dwVendorId = it.usVendorId;
    CopyText(p.sConnParam, sizeof(p.sConnParam), it.sConnParam);
    p.ucIfPtz = it.ucIfPtz;
    p.ucIfVocTalk = it.ucIfVocTalk;
    p.ucIfLongLat = it.ucIfLongLat;
    p.iLongitude = it.iLongitude;
    p.iLatitude = it.iLatitude;
    p.dwPromptId = NPC_DWORD(it.iPromptId);
    // A connection text that does not parse stops the load, with the entries before it still in
    // the list.
    if (!NPC_F_MPI_MON_CLT_PR_DevParamList_AddDevParam(c, p)) return 0;
  }
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_AuthAcc_MONA_UDMK_GET_DEV_LIST_V1(Client* c) {
  if (!NPC_F_MPI_MON_CLT_PR_CheckClient(c, "in_hMonClient")) return 0;
  NPC_BYTE body[8];
  npc::WrLe32(body, c->dwLoginId.load());
  npc::WrLe32(body + 4, 0);
  NPC_C_MPI_MON_ServerAnswer ans;
  // Shared way out for each failure after the request is built: the tree is emptied, so an old or
  // partial one is not shown as the current list.
  auto emptyTree = [c]() {
    NPC_F_MPI_MON_CLT_PR_DevList_ReleaseDevList(c);
    return NPC_BOOL(0);
  };
  if (!NPC_F_MPI_MON_CLT_PR_CallServer(c, NPC_D_MONA_UDMK_GET_DEV_LIST_V1, body, 8,
                                       Lang(c, "Get user dev list", "获取用户设备列表"), nullptr,
                                       &ans))
    return emptyTree();
  const NPC_INT len = ans.pBuf ? ans.iLength : 0;
  // The answer starts with 8 bytes, the item count being at byte 4, and the items follow from byte
  // 8.
  if (len < 8) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "解析设备列表复合体失败。");
    return emptyTree();
  }
  const NPC_DWORD count = npc::RdLe32(ans.pBuf + 4);
  std::vector<Item> items;
  NPC_INT cursor = 8;
  // The count is checked before it is turned into a signed number, where a larger value would
  // become negative. A count of 0 skips the parser and is a valid, empty list.
  if (count > 0x7FFFFFFFu ||
      (count > 0 && !NPC_F_MPI_MON_PR_UDMK_ParserDevListRespBody(ans.pBuf, len, &cursor,
                                                                 NPC_INT(count), &items))) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "解析设备列表复合体失败。");
    return emptyTree();
  }
  if (!NPC_F_MPI_MON_PR_UDMK_SaveDevNodeList(c, items) ||
      !NPC_F_MPI_MON_PR_UDMK_SaveDevParamList(c, items)) {
    NPC_F_MPI_MON_CLT_PR_SetLastErrorInfo(1, "获取用户设备列表失败。");
    return emptyTree();
  }
  c->bListsLoaded = 1;
  // The results of both saves are ignored on purpose of the return value: the lists in memory are
  // complete, so the load counts as a success even if a file cannot be written.
  NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile(c);
  NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile(c);
  NPC_F_LOG_SR_ShowInfo("Get user dev list success!");
  return 1;
}

// ================================================================ local files

bool NPC_F_MPI_MON_CLT_PR_LocalData_FileName(const char* prefix, const char* userId,
                                             std::string* name) {
  if (!prefix || !userId || !*userId || !name) return false;
  // The user id becomes part of a file name: an id of anything but letters,
  // digits, '_', '-', '@' and inner '.' is written as "x" and its bytes in
  // hex, so no id can leave the application's folder.
  const std::string id(userId, strnlen(userId, 64));
  // A leading dot forces the hex form, which keeps names such as ".." from being used as they are.
  // id[0] exists because empty ids were refused above.
  bool plain = id[0] != '.';
  for (unsigned char ch : id)
    plain = plain && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '@' || ch == '.');
  std::string encoded;
  if (plain) {
    encoded = id;
  } else {
    static const char kHex[] = "0123456789abcdef";
    encoded.push_back('x');  // (assigning the literal trips a false -Wrestrict of GCC 12)
    for (unsigned char ch : id) {
      // Each byte becomes two digits: the id "a/b" is written as x612f62, so the file name ends in
      // "_x612f62.dat".
      encoded += kHex[ch >> 4];
      encoded += kHex[ch & 15];
    }
  }
  *name = std::string(prefix) + "_" + encoded + ".dat";
  return true;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevListToLocalFile(Client* c) {
  if (!c) return 0;
  std::string name;
  if (!NPC_F_MPI_MON_CLT_PR_LocalData_FileName(NPC_D_MPI_MON_NODE_FILE_PREFIX,
                                               CurrentUser(c).c_str(), &name)) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_DevListWriteFile user id refused as a file name.");
    return 0;
  }
  std::vector<NPC_BYTE> buf;
  {
    std::lock_guard<std::mutex> lk(c->treeLock);
    buf.resize(c->tree.size() * NPC_D_MPI_MON_DEV_NODE_SIZE);
    for (size_t i = 0; i < c->tree.size(); ++i)
      NPC_F_MPI_MON_DevNode_Encode(c->tree[i].tNode, buf.data() + i * NPC_D_MPI_MON_DEV_NODE_SIZE);
    // Cleared while the lock is held, right after the copy. A change made during the write below
    // sets the flag again and is not lost.
    c->bTreeDirty = 0;
  }
  // The write uses the encoded copy, so the tree stays usable while the disk is busy.
  if (!NPC_F_MPI_MON_CLT_PR_FileOp_Write(name, buf.data(), buf.size(),
                                         NPC_D_MPI_MON_LIST_FILE_VERSION)) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_DevListWriteFile NPC_F_MPI_MON_MNLD_DM_WriteFileData fail.");
    c->bTreeDirty = 1;
    return 0;
  }
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile(Client* c) {
  if (!c) return 0;
  std::string name;
  if (!NPC_F_MPI_MON_CLT_PR_LocalData_FileName(NPC_D_MPI_MON_DEV_PARAM_FILE_PREFIX,
                                               CurrentUser(c).c_str(), &name)) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile user id refused as "
                 "a file name.");
    return 0;
  }
  std::vector<NPC_BYTE> buf;
  {
    std::lock_guard<std::mutex> lk(c->devParamLock);
    buf.resize(c->devParams.size() * NPC_D_MPI_MON_DEV_PARAM_SIZE);
    for (size_t i = 0; i < c->devParams.size(); ++i)
      NPC_F_MPI_MON_DevParam_Encode(c->devParams[i].tParam,
                                    buf.data() + i * NPC_D_MPI_MON_DEV_PARAM_SIZE);
    c->bDevParamDirty = 0;
  }
  const bool ok = NPC_F_MPI_MON_CLT_PR_FileOp_Write(name, buf.data(), buf.size(),
                                                    NPC_D_MPI_MON_LIST_FILE_VERSION);
  // The buffer held connection texts, which carry passwords, so it is zeroed after the write
  // whether that worked or not.
  if (!buf.empty()) std::memset(buf.data(), 0, buf.size());
  if (!ok) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile "
                 "NPC_F_MPI_MON_MNLD_DM_WriteFileData fail.");
    c->bDevParamDirty = 1;
    return 0;
  }
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevList(Client* c) {
  if (!c) return 0;
  std::string name;
  if (!NPC_F_MPI_MON_CLT_PR_LocalData_FileName(NPC_D_MPI_MON_NODE_FILE_PREFIX,
                                               CurrentUser(c).c_str(), &name))
    return 0;
  std::vector<uint8_t> data;
  NPC_DWORD version = 0;
  // If the file cannot be read, the call ends before the tree is touched and the current nodes
  // stay.
  if (!NPC_F_MPI_MON_CLT_PR_FileOp_Read(name, &data, &version)) return 0;
  std::lock_guard<std::mutex> lk(c->treeLock);
  c->tree.clear();
  ++c->uTreeGen;
  // Counts whole records; leftover bytes at the end are ignored.
  const size_t n = data.size() / NPC_D_MPI_MON_DEV_NODE_SIZE;
  for (size_t i = 0; i < n; ++i) {
    Node node;
    NPC_F_MPI_MON_DevNode_Decode(data.data() + i * NPC_D_MPI_MON_DEV_NODE_SIZE, &node);
    // Nodes pass the same cycle check as those from the server. A refused node ends the load with
    // the earlier nodes in the tree.
    if (!NPC_F_MPI_MON_CLT_PR_DevList_NoLockAddNode(c, node)) return 0;
  }
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_LocalData_DownLocalDevParamList(Client* c) {
  if (!c) return 0;
  std::string name;
  if (!NPC_F_MPI_MON_CLT_PR_LocalData_FileName(NPC_D_MPI_MON_DEV_PARAM_FILE_PREFIX,
                                               CurrentUser(c).c_str(), &name))
    return 0;
  std::vector<uint8_t> data;
  NPC_DWORD version = 0;
  if (!NPC_F_MPI_MON_CLT_PR_FileOp_Read(name, &data, &version)) return 0;
  // Replaces the list through the same path as other record sets, so each text is parsed again.
  // The file's bytes are zeroed afterwards because they hold passwords.
  const NPC_BOOL ok = NPC_F_MPI_MON_CLT_PR_UserDevList_SetUserDevList(
      c, data.data(), NPC_INT(data.size() / NPC_D_MPI_MON_DEV_PARAM_SIZE));
  if (!data.empty()) std::memset(data.data(), 0, data.size());
  return ok;
}

// ================================================================ connection changes

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_ModifySingleP2pDevNodeConnParam_Local(
    Client* c, const NPC_CHAR* entryDevId, bool isCamera, const NPC_CHAR* devId,
    const NPC_CHAR* addr, NPC_USHORT port, const NPC_CHAR* user, const NPC_CHAR* pwd,
    NPC_INT channel, NPC_BOOL streamChange, NPC_INT streamNo) {
  const char* fn = "NPC_F_MPI_MON_CLT_PR_DevList_ModifySingleP2pDevNodeConnParam_Local";
  // Takes devParamLock for the whole change, so the caller must not hold it. The client is not
  // tested for null here.
  std::lock_guard<std::mutex> lk(c->devParamLock);
  Entry* entry = nullptr;
  for (auto& e : c->devParams) {
    if (SameId(e.tParam.sDevId, entryDevId)) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    npc::LogF(2, "%s NPC_F_MPI_MON_CLT_PR_DevParamList_QueryDevConnParamByDevId_Lock fail.", fn);
    return 0;
  }
  NPC_INT vendor = 0, ch = 0, stream = 0;
  char pDevId[32] = {}, pIp[128] = {}, pUser[32] = {}, pPwd[32] = {};
  NPC_USHORT pPort = 0;
  // The old text is read for its vendor, channel and stream, which carry over unless changed
  // below. Device id, address, port, user and password come from the arguments, so the old
  // password is wiped at once.
  if (!NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(entry->tParam.sConnParam, &vendor, pDevId,
                                                 sizeof pDevId, pIp, sizeof pIp, &pPort, pUser,
                                                 sizeof pUser, pPwd, sizeof pPwd, &ch, &stream)) {
    npc::LogF(2, "%s NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail.", fn);
    return 0;
  }
  std::memset(pPwd, 0, sizeof pPwd);
  if (streamChange) stream = streamNo;
  // A negative channel means keep the old one: with channel 3 stored and -1 passed, 3 stays. A
  // node that is not a camera keeps its channel whatever is passed.
  if (isCamera && channel >= 0) ch = channel;
  char text[1024] = {};
  if (!NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, vendor, devId, addr, port, user, pwd, ch,
                                                 stream) ||
      strlen(text) > 255) {
    std::memset(text, 0, sizeof text);
    npc::LogF(2, "%s NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam fail.", fn);
    return 0;
  }
  CopyText(entry->tParam.sConnParam, sizeof(entry->tParam.sConnParam), text);
  std::memset(text, 0, sizeof text);
  // The parsed fields (and the cloud index built from them) follow the new text.
  ParseEntry(entry);
  ++c->uDevParamGen;
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_CLT_PR_DevList_ModifyNodeAndSubNodeConnParam(
    Client* c, NPC_DWORD nodeId, const NPC_CHAR* devId, const NPC_CHAR* addr, NPC_USHORT port,
    const NPC_CHAR* user, const NPC_CHAR* pwd, NPC_INT channel, NPC_BOOL streamChange,
    NPC_INT streamNo) {
  if (!c) return 0;
  Node node;
  // A node of type 0 is treated like a missing one, as it has no parameter entry to change.
  if (!NPC_F_MPI_MON_CLT_PR_DevList_GetNodeCopy(c, nodeId, &node) || node.dwNodeType == 0) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DevList_ModifyNodeAndSubNodeConnParam node %u not found.",
              nodeId);
    return 0;
  }
  // Type 1 is the one type changed together with its children. For that node itself the channel
  // argument is ignored.
  NPC_BOOL ok = NPC_F_MPI_MON_CLT_PR_DevList_ModifySingleP2pDevNodeConnParam_Local(
      c, node.sDevId, node.dwNodeType != 1, devId, addr, port, user, pwd, channel, streamChange,
      streamNo);
  if (!ok) {
    npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DevList_ModifyNodeAndSubNodeConnParam "
                 "NPC_F_MPI_MON_CLT_PR_DevList_ModifySingleP2pDevNodeConnParam_Local fail.");
  } else if (node.dwNodeType == 1) {
    std::vector<Node> children;
    NPC_F_MPI_MON_CLT_PR_DevList_GetDevList(c, nodeId, &children);
    // Goes one level down and gives each child the same new connection. Pass a negative channel to
    // let the children keep their own, since any other value is written to all cameras among them.
    for (const Node& ch : children) {
      if (ch.dwNodeType == 0) continue;
      if (!NPC_F_MPI_MON_CLT_PR_DevList_ModifySingleP2pDevNodeConnParam_Local(
              c, ch.sDevId, ch.dwNodeType != 1, devId, addr, port, user, pwd, channel,
              streamChange, streamNo)) {
        // The first failure stops the loop, but children already changed keep their new text.
        ok = 0;
        break;
      }
    }
  }
  // Saves even after a failure, because entries changed before it remain changed in memory.
  if (!NPC_F_MPI_MON_CLT_PR_LocalData_SaveDevParamListToLocalFile(c)) c->bDevParamDirty = 1;
  return ok;
}
