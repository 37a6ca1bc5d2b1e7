/*
 * Keeps a client's devices and its tree of nodes as two vectors in memory and moves them to and
 * from files. ReadLocalList fills both once, trying the newest files first, breaks cycles of
 * parents and rewrites older generations in the newest format. Nodes name their device by id text
 * and their parent by number, so deleting or editing a node reaches other nodes and devices
 * through these ids. Adding and deleting change memory only, and the two write functions must
 * follow; ModifyCommonDevParam calls them itself. Connection texts hold a password, which is why
 * buffers and lists are zeroed before release.
 */
#include "npc/client/NPC_MPI_MON_LocalList.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <unordered_map>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/client/NPC_MPI_MON_FileOp.h"
#include "npc/client/NPC_MPI_MON_LocalFileOp.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_LOG_Service.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"

namespace {

using Lists = _NPC_S_MPI_MON_MNLD_LOCAL_LIST_DATA;
using Dev = _NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA;
using Node = _NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA;

// Takes at most size - 1 characters (31 for a 32-byte field) and zeroes the rest, so the result is
// ended and no tail of a longer older text stays behind. A null src gives an empty text; size must
// not be 0.
void CopyText(char* dst, size_t size, const char* src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  std::memset(dst + n, 0, size - n);
}

NPC_DWORD NowSec32() { return NPC_DWORD(npc::Clock::WallSec()); }

// The parts of a connection text.
struct ConnParts {
  NPC_INT vendorId = 0;
  char devId[32] = {};
  char ip[128] = {};
  NPC_USHORT port = 0;
  char user[32] = {};
  char pwd[32] = {};
  NPC_INT ch = 0;
  NPC_INT stream = 0;
  ~ConnParts() { std::memset(pwd, 0, sizeof(pwd)); }
};

bool ReadConn(const char* text, ConnParts* p) {
  return NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(text, &p->vendorId, p->devId, sizeof(p->devId),
                                                   p->ip, sizeof(p->ip), &p->port, p->user,
                                                   sizeof(p->user), p->pwd, sizeof(p->pwd),
                                                   &p->ch, &p->stream) != 0;
}

bool WriteConn(Dev* d, const ConnParts& p) {
  char text[1024] = {};
  // A text too long for the device field is refused, not cut, since a cut one would no longer hold
  // all its parts. On either failure the device keeps its old text.
  if (!NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, p.vendorId, p.devId, p.ip, p.port, p.user,
                                                 p.pwd, p.ch, p.stream) ||
      strnlen(text, sizeof(text)) >= sizeof(d->sConnParam)) {
    std::memset(text, 0, sizeof(text));
    return false;
  }
  CopyText(d->sConnParam, sizeof(d->sConnParam), text);
  std::memset(text, 0, sizeof(text));
  // The cloud id is derived from the connection text, so it has to follow a change of that text.
  NPC_F_MPI_MON_MNLD_DM_SetCloudDevId(d);
  return true;
}

// Accepts digits only; an empty text, a sign or a space is refused, and *v is then left untouched.
bool ParseDecimal(const char* s, uint64_t* v) {
  if (!s[0]) return false;
  uint64_t x = 0;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    // x * 10 + 9 has to fit in 64 bits whatever digit comes next; the largest x let through is
    // 1844674407370955160.
    if (x > (UINT64_MAX - 9) / 10) return false;
    x = x * 10 + uint64_t(*p - '0');
  }
  *v = x;
  return true;
}

// Loads the device list; the generation found (4, 3, 1) in *gen.
bool LoadDevs(_NPC_S_MPI_MON_CLIENT_DATA* client, Lists* l, int* gen) {
  l->devs.clear();
  std::vector<uint8_t> data;
  NPC_DWORD version = 0, count = 0;
  size_t recSize = 0;
  // The result is dropped here; the calls after each failed read decide whether the failure ends
  // the load or lets the next older file be tried.
  NPC_F_MPI_MON_MNLD_DM_PR_TakeUnanswered();
  if (NPC_F_MPI_MON_CLT_PR_FileOp_ReadEx(NPC_D_MPI_MON_MNLD_V4_DEV_FILE, &data, &version, &count)) {
    *gen = 4;
    recSize = NPC_F_MPI_MON_MNLD_V4DevRecSize(version, count, data.size());
  } else if (NPC_F_MPI_MON_MNLD_DM_PR_TakeUnanswered()) {
    // Going on to an older file would risk data: ReadLocalList writes the newest files after
    // loading an older generation, and would put old lists over a newest file that merely gave no
    // answer.
    return false;
  } else if (NPC_F_MPI_MON_CLT_PR_FileOp_ReadOld(NPC_D_MPI_MON_MNLD_V3_DEV_FILE, 3, &data) &&
             !data.empty() && data.size() % NPC_D_MPI_MON_MNLD_DEV_REC_V3 == 0) {
    *gen = 3;
    // An older file is accepted only when it holds a whole number of records; otherwise the search
    // moves on.
    recSize = NPC_D_MPI_MON_MNLD_DEV_REC_V3;
  } else if (NPC_F_MPI_MON_MNLD_DM_PR_TakeUnanswered()) {
    return false;
  } else if (NPC_F_MPI_MON_CLT_PR_FileOp_ReadOld(NPC_D_MPI_MON_MNLD_V1_DEV_FILE, 1, &data) &&
             !data.empty() && data.size() % NPC_D_MPI_MON_MNLD_DEV_REC_V1 == 0) {
    *gen = 1;
    recSize = NPC_D_MPI_MON_MNLD_DEV_REC_V1;
  } else if (NPC_F_MPI_MON_MNLD_DM_PR_TakeUnanswered()) {
    return false;
  } else {
    *gen = 4;  // no file at all: an empty list of the newest generation
    return true;
  }
  const size_t n = recSize ? data.size() / recSize : 0;
  for (size_t i = 0; i < n; ++i) {
    Dev d;
    NPC_F_MPI_MON_MNLD_DevRec_Decode(data.data() + i * recSize, recSize, &d);
    if (*gen == 1) {
      // Generation 1 records have neither of these two fields, so they get starting values here.
      d.dwOnline = 1;
      d.dwStateTime = NowSec32();
    }
    // Replaces the cloud id read from the record, so that it agrees with the connection text
    // whatever the file held.
    NPC_F_MPI_MON_MNLD_DM_SetCloudDevId(&d);
    l->devs.push_back(d);
  }
  if (!data.empty()) std::memset(data.data(), 0, data.size());
  (void)client;
  return true;
}

// gen comes from LoadDevs, so both lists are taken from the same generation. For generations 1 and
// 3 a node file that cannot be used gives an empty list and still succeeds, which keeps the
// devices; an unanswered read fails the load instead.
bool LoadNodes(Lists* l, int gen) {
  l->nodes.clear();
  std::vector<uint8_t> data;
  size_t recSize = 0;
  NPC_F_MPI_MON_MNLD_DM_PR_TakeUnanswered();
  if (gen == 1 || gen == 3) {
    const char* name = gen == 1 ? NPC_D_MPI_MON_MNLD_V1_NODE_FILE : NPC_D_MPI_MON_MNLD_V3_NODE_FILE;
    if (!NPC_F_MPI_MON_CLT_PR_FileOp_ReadOld(name, gen, &data) || data.empty() ||
        data.size() % NPC_D_MPI_MON_MNLD_NODE_REC_V3 != 0) {
      if (NPC_F_MPI_MON_MNLD_DM_PR_TakeUnanswered()) return false;
      NPC_F_LOG_SR_ShowInfo(gen == 1 ? "读取第一版本地结点列表失败。" : "读取第三版本地结点列表失败。");
      return true;
    }
    // Both older generations share one node record layout, unlike their device records.
    recSize = NPC_D_MPI_MON_MNLD_NODE_REC_V3;
  } else {
    NPC_DWORD version = 0, count = 0;
    if (!NPC_F_MPI_MON_CLT_PR_FileOp_ReadEx(NPC_D_MPI_MON_MNLD_V4_NODE_FILE, &data, &version,
                                            &count))
      return !NPC_F_MPI_MON_MNLD_DM_PR_TakeUnanswered();
    // The record layout of a higher version is not known here, so the load fails and the lists
    // stay unloaded.
    if (version > NPC_D_MPI_MON_MNLD_LIST_FILE_VERSION) {
      npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_ReadNodeListFromFile ver no error.");
      return false;
    }
    recSize = NPC_F_MPI_MON_MNLD_V4NodeRecSize(version, count, data.size());
  }
  const size_t n = recSize ? data.size() / recSize : 0;
  for (size_t i = 0; i < n; ++i) {
    Node nd;
    NPC_F_MPI_MON_MNLD_NodeRec_Decode(data.data() + i * recSize, recSize, &nd);
    l->nodes.push_back(nd);
  }
  return true;
}

// A node that is its own parent or sits in a cycle of parents cannot be
// placed in a tree: the parent link that closes the cycle is refused and
// that node goes to the top. One walk up from every node, each node visited
// once.
void RefuseParentCycles(Lists* l) {
  // With nodes 1, 2 and 3 whose parents are 2, 3 and 1, the walk from node 1 goes 1, 2, 3 and
  // meets 1 again; node 3 gets parent 0, and the chain now ends at the top.
  const size_t n = l->nodes.size();
  std::unordered_map<NPC_DWORD, size_t> index;
  // emplace keeps the first entry, so when two nodes have the same id the walk follows the earlier
  // one.
  for (size_t i = 0; i < n; ++i) index.emplace(l->nodes[i].dwNodeId, i);
  std::vector<uint8_t> state(n, 0);  // 0 not seen, 1 on the current walk, 2 done
  std::vector<size_t> path;
  for (size_t i = 0; i < n; ++i) {
    path.clear();
    for (size_t j = i;;) {
      // An earlier walk has already dealt with the rest of this chain.
      if (state[j] == 2) break;
      if (state[j] == 1) {
        // path.back() is the node whose parent link led back to j; for a node that is its own
        // parent it is that node itself.
        Node& last = l->nodes[path.back()];
        npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_ReadLocalList node %u: parent %u makes a cycle, "
                     "placed at the top.", last.dwNodeId, last.dwParentNodeId);
        last.dwParentNodeId = 0;
        break;
      }
      state[j] = 1;
      path.push_back(j);
      const NPC_DWORD p = l->nodes[j].dwParentNodeId;
      // Parent 0 means the top. A parent id that no node has also ends the walk and is left as it
      // is.
      auto it = p ? index.find(p) : index.end();
      if (it == index.end()) break;
      j = it->second;
    }
    // Nodes become done only after the walk ends; while it runs, state 1 is what tells a cycle
    // from a chain met earlier.
    for (size_t k : path) state[k] = 2;
  }
}

}  // namespace

// The list functions come through here, so a new client record starts with empty, unloaded lists.
// Gives null for a null client or when memory runs out, and callers have to check for that.
_NPC_S_MPI_MON_MNLD_LOCAL_LIST_DATA* NPC_F_MPI_MON_MNLD_DM_Lists(_NPC_S_MPI_MON_CLIENT_DATA* c) {
  if (!c) return nullptr;
  if (!c->pLocalListData) c->pLocalListData = new (std::nothrow) Lists;
  return static_cast<Lists*>(c->pLocalListData);
}

// Resetting the pointer lets a second call return at once and makes the next call for the lists
// start with new, unloaded ones.
void NPC_F_MPI_MON_MNLD_DM_FreeLists(_NPC_S_MPI_MON_CLIENT_DATA* c) {
  if (!c || !c->pLocalListData) return;
  auto* l = static_cast<Lists*>(c->pLocalListData);
  for (Dev& d : l->devs) std::memset(d.sConnParam, 0, sizeof(d.sConnParam));
  delete l;
  c->pLocalListData = nullptr;
}

NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ReadLocalList(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  if (!l) return 0;
  // Loading again would throw away changes made in memory since the first load.
  if (l->bLoaded) return 1;
  int gen = 4;
  if (!LoadDevs(client, l, &gen)) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_ReadLocalList NPC_F_MPI_MON_MNLD_DM_ReadDevListFromFile fail.");
    l->devs.clear();
    return 0;
  }
  if (!LoadNodes(l, gen)) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_ReadLocalList NPC_F_MPI_MON_MNLD_DM_ReadNodeListFromFile fail.");
    // A half-filled pair of lists is emptied and bLoaded stays false, so a later call starts the
    // load afresh.
    l->devs.clear();
    l->nodes.clear();
    return 0;
  }
  // Done before the migration below, so that the newest node file is written with the corrected
  // parents.
  RefuseParentCycles(l);
  l->bLoaded = true;
  if (gen != 4) {
    // Older files are migrated on first use; they stay as they were.
    NPC_F_MPI_MON_MNLD_DM_DevListWriteFile(client);
    NPC_F_MPI_MON_MNLD_DM_NodeListWriteFile(client);
  }
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_MNLD_DM_DevListWriteFile(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  if (!l) return 0;
  std::vector<uint8_t> data(l->devs.size() * NPC_D_MPI_MON_MNLD_DEV_REC_V4);
  for (size_t i = 0; i < l->devs.size(); ++i)
    NPC_F_MPI_MON_MNLD_DevRec_EncodeV4(l->devs[i], data.data() + i * NPC_D_MPI_MON_MNLD_DEV_REC_V4);
  // The count passed here comes back from ReadEx on loading, where it is checked against the data
  // length.
  const bool ok = NPC_F_MPI_MON_CLT_PR_FileOp_WriteEx(
      NPC_D_MPI_MON_MNLD_V4_DEV_FILE, data.data(), data.size(),
      NPC_D_MPI_MON_MNLD_LIST_FILE_VERSION, NPC_DWORD(l->devs.size()));
  // The encoded records hold passwords too, so they are zeroed whether or not the write succeeded.
  if (!data.empty()) std::memset(data.data(), 0, data.size());
  if (!ok) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_DevListWriteFile NPC_F_MPI_MON_MNLD_DM_WriteFileData fail.");
    return 0;
  }
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_MNLD_DM_NodeListWriteFile(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  if (!l) return 0;
  std::vector<uint8_t> data(l->nodes.size() * NPC_D_MPI_MON_MNLD_NODE_REC_V4);
  for (size_t i = 0; i < l->nodes.size(); ++i)
    NPC_F_MPI_MON_MNLD_NodeRec_EncodeV4(l->nodes[i],
                                        data.data() + i * NPC_D_MPI_MON_MNLD_NODE_REC_V4);
  if (!NPC_F_MPI_MON_CLT_PR_FileOp_WriteEx(NPC_D_MPI_MON_MNLD_V4_NODE_FILE, data.data(), data.size(),
                                           NPC_D_MPI_MON_MNLD_LIST_FILE_VERSION,
                                           NPC_DWORD(l->nodes.size()))) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_NodeListWriteFile NPC_F_MPI_MON_MNLD_DM_WriteFileData fail.");
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- devices

std::string NPC_F_MPI_MON_MNLD_DM_CreateDevId(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  if (!l) return {};
  uint64_t largest = 0;
  for (const Dev& d : l->devs) {
    uint64_t v = 0;
    // Ids that do not parse are passed over; a new id is a plain decimal number that fits in 64
    // bits, so it cannot equal one of them.
    if (ParseDecimal(d.sDevId, &v) && v > largest) largest = v;
  }
  // The limit leaves room to round up and add 255 without overflowing 64 bits.
  if (largest >= (uint64_t(1) << 62)) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_CreateDevId no id left.");
    return {};
  }
  // With a largest id of 1000, 1000 / 256 is 3, so base is 1024 and the new id lies between 1024
  // and 1279. With no devices base is 256.
  const uint64_t base = (largest / 256 + 1) * 256;
  const uint64_t id = base + (uint64_t(NowSec32()) + npc::Random32()) % 256;
  return std::to_string(id);
}

void NPC_F_MPI_MON_MNLD_DM_SetCloudDevId(_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA* d) {
  // Cleared first, so that another mode or an unreadable text leaves an empty id and not an
  // outdated one.
  std::memset(d->sCloudDevId, 0, sizeof(d->sCloudDevId));
  if (d->dwConnMode != 2) return;
  ConnParts p;
  if (ReadConn(d->sConnParam, &p)) CopyText(d->sCloudDevId, sizeof(d->sCloudDevId), p.devId);
}

_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA* NPC_F_MPI_MON_MNLD_DM_AddDev(
    _NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD devType, NPC_DWORD vendorId,
    const NPC_CHAR* connParam, NPC_DWORD connMode, NPC_DWORD word1, NPC_DWORD word2) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  if (!l || !connParam || strnlen(connParam, 256) >= 256) return nullptr;
  const std::string id = NPC_F_MPI_MON_MNLD_DM_CreateDevId(client);
  if (id.empty() || id.size() >= 32) return nullptr;
  Dev d;
  CopyText(d.sDevId, sizeof(d.sDevId), id.c_str());
  d.dwDevType = devType;
  d.dwVendorId = vendorId;
  CopyText(d.sConnParam, sizeof(d.sConnParam), connParam);
  d.dwConnMode = connMode;
  d.dwWord1 = word1;
  d.dwWord2 = word2;
  NPC_F_MPI_MON_MNLD_DM_SetCloudDevId(&d);
  // Only memory changes here; the device reaches the file with the next
  // NPC_F_MPI_MON_MNLD_DM_DevListWriteFile.
  l->devs.push_back(d);
  return &l->devs.back();
}

NPC_BOOL NPC_F_MPI_MON_MNLD_DM_DelDev(_NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* devId) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  if (!l || !devId) return 0;
  for (auto it = l->devs.begin(); it != l->devs.end(); ++it) {
    if (strncmp(it->sDevId, devId, sizeof(it->sDevId)) == 0) {
      std::memset(it->sConnParam, 0, sizeof(it->sConnParam));
      // erase makes the iterator invalid, so the loop has to end here; only the first device with
      // this id is removed.
      l->devs.erase(it);
      return 1;
    }
  }
  return 0;
}

_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA* NPC_F_MPI_MON_MNLD_DM_QueryDevByDevId(
    _NPC_S_MPI_MON_CLIENT_DATA* client, const NPC_CHAR* devId) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  // AddNode stores an empty id for a node without a device, so an empty id must find nothing.
  if (!l || !devId || !devId[0]) return nullptr;
  for (Dev& d : l->devs)
    if (strncmp(d.sDevId, devId, sizeof(d.sDevId)) == 0) return &d;
  return nullptr;
}

std::vector<_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA>* NPC_F_MPI_MON_MNLD_DM_CopyLocalDevList(
    _NPC_S_MPI_MON_CLIENT_DATA* client) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  if (!l) return nullptr;
  return new (std::nothrow) std::vector<Dev>(l->devs);
}

// Accepts null, which NPC_F_MPI_MON_MNLD_DM_CopyLocalDevList can return. The copy holds passwords
// like the list itself, so it should be released here and not by a plain delete.
void NPC_F_MPI_MON_MNLD_DM_ReleaseDevList(std::vector<_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA>* list) {
  if (!list) return;
  for (Dev& d : *list) std::memset(d.sConnParam, 0, sizeof(d.sConnParam));
  delete list;
}

// bLoaded is left alone, so after a load ReadLocalList does not bring the devices back from the
// file.
void NPC_F_MPI_MON_MNLD_DM_ReleaseAllDev(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  if (Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client)) {
    for (Dev& d : l->devs) std::memset(d.sConnParam, 0, sizeof(d.sConnParam));
    l->devs.clear();
  }
}

// ---------------------------------------------------------------- nodes

_NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA* NPC_F_MPI_MON_MNLD_DM_AddNode(
    _NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeType, NPC_DWORD parentId,
    const NPC_CHAR* name, const NPC_CHAR* devId) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  if (!l || !name || strnlen(name, 128) >= 128 || (devId && strnlen(devId, 32) >= 32))
    return nullptr;
  const NPC_DWORD largest = NPC_F_MPI_MON_MNLD_DM_QueryMacNodeId(client);
  NPC_DWORD high = 0;
  if (largest < 0xFFFF0000u) {
    // The upper 16 bits go one step above the largest id: 0x00030012 gives high 4 and a new id
    // from 0x00040000 to 0x0004FFFF. An empty list gives high 1.
    high = (largest >> 16) + 1;
  } else {
    // No step above the largest id is left, so the lowest upper half that no node uses is taken.
    std::set<NPC_DWORD> used;
    for (const Node& n : l->nodes) used.insert(n.dwNodeId >> 16);
    for (NPC_DWORD h = 1; h <= 0xFFFF; ++h)
      if (!used.count(h)) {
        high = h;
        break;
      }
    if (!high) {
      npc::LogF(2, "NPC_F_MPI_MON_MNLD_DM_AddNode no node id left.");
      return nullptr;
    }
  }
  Node n;
  // No other node uses this upper half, so the id is new whatever the lower half turns out to be.
  // It is also never 0, which as a parent id means the top.
  n.dwNodeId = (high << 16) | ((NowSec32() + npc::Random32()) % 65536u);
  n.dwNodeType = nodeType;
  n.dwParentNodeId = parentId;
  CopyText(n.sName, sizeof(n.sName), name);
  CopyText(n.sDevId, sizeof(n.sDevId), devId ? devId : "");
  l->nodes.push_back(n);
  return &l->nodes.back();
}

NPC_BOOL NPC_F_MPI_MON_MNLD_DM_DelNode(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  if (!l) return 0;
  bool found = false;
  for (Node& n : l->nodes) {
    // Written on every node, so marks left from an earlier call do not count.
    n.iDelMark = n.dwNodeId == nodeId ? 1 : 0;
    found = found || n.iDelMark;
  }
  if (!found) return 0;
  // Mark the subtree: every node whose parent is marked.
  std::unordered_multimap<NPC_DWORD, size_t> children;
  for (size_t i = 0; i < l->nodes.size(); ++i) children.emplace(l->nodes[i].dwParentNodeId, i);
  std::vector<NPC_DWORD> todo = {nodeId};
  while (!todo.empty()) {
    const NPC_DWORD id = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(id);
    for (auto it = b; it != e; ++it) {
      Node& child = l->nodes[it->second];
      // A marked node is not queued again, which also ends the walk if parents form a cycle.
      if (child.iDelMark) continue;
      child.iDelMark = 1;
      todo.push_back(child.dwNodeId);
    }
  }
  std::vector<Node> kept;
  // Kept nodes stay in their order. DelDev touches only the device list, so this loop over the
  // nodes is not disturbed.
  for (const Node& n : l->nodes) {
    if (!n.iDelMark) {
      kept.push_back(n);
      continue;
    }
    if (n.sDevId[0]) NPC_F_MPI_MON_MNLD_DM_DelDev(client, n.sDevId);
  }
  // Pointers to nodes taken earlier are void from here on, those to kept nodes included.
  l->nodes.swap(kept);
  return 1;
}

_NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA* NPC_F_MPI_MON_MNLD_DM_QueryNodeByNodeId(
    _NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  if (!l) return nullptr;
  for (Node& n : l->nodes)
    if (n.dwNodeId == nodeId) return &n;
  return nullptr;
}

NPC_INT NPC_F_MPI_MON_MNLD_DM_QueryNodeNum(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  return l ? NPC_INT(l->nodes.size()) : 0;
}

// Gives 0 for an empty list, from which AddNode makes its first upper half.
NPC_DWORD NPC_F_MPI_MON_MNLD_DM_QueryMacNodeId(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  NPC_DWORD m = 0;
  if (l)
    for (const Node& n : l->nodes)
      if (n.dwNodeId > m) m = n.dwNodeId;
  return m;
}

void NPC_F_MPI_MON_MNLD_DM_ReleaseLocalNodeList(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  if (Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client)) l->nodes.clear();
}

// ---------------------------------------------------------------- edits

namespace {

// Reads the connection text into parts, replaces some and writes it back. The vendor id stays;
// channel and stream change only when setChannel and streamFlag say so. When the new text cannot
// be made, the result is false and the device keeps its old one.
bool ModifyOne(Dev* d, const char* devId, const char* addr, NPC_USHORT port, const char* user,
               const char* pwd, bool setChannel, NPC_INT channel, NPC_INT streamFlag,
               NPC_INT streamNo, const char* fn) {
  ConnParts p;
  if (!ReadConn(d->sConnParam, &p)) {
    npc::LogF(2, "%s NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail, device %s.", fn, d->sDevId);
    return true;  // a text it cannot read stays as it is
  }
  // A null argument gives an empty value; it does not mean that the old one is kept.
  CopyText(p.devId, sizeof(p.devId), devId ? devId : "");
  CopyText(p.ip, sizeof(p.ip), addr ? addr : "");
  p.port = port;
  CopyText(p.user, sizeof(p.user), user ? user : "");
  CopyText(p.pwd, sizeof(p.pwd), pwd ? pwd : "");
  if (setChannel) p.ch = channel;
  if (streamFlag) p.stream = streamNo;
  if (WriteConn(d, p)) return true;
  npc::LogF(2, "%s NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam fail, device %s.", fn, d->sDevId);
  return false;
}

}  // namespace

NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ModifyDvrParam(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId,
                                              const NPC_CHAR* devId, const NPC_CHAR* user,
                                              const NPC_CHAR* pwd, NPC_INT streamFlag,
                                              NPC_INT streamNo) {
  static const char kFn[] = "NPC_F_MPI_MON_MNLD_DM_ModifyDvrParam";
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  Node* n = NPC_F_MPI_MON_MNLD_DM_QueryNodeByNodeId(client, nodeId);
  if (!l || !n) return 0;
  // Values the connection text cannot carry (a ",") change nothing and fail.
  if (Dev* d = NPC_F_MPI_MON_MNLD_DM_QueryDevByDevId(client, n->sDevId))
    if (!ModifyOne(d, devId, "", 0, user, pwd, false, 0, streamFlag, streamNo, kFn)) return 0;
  // A type 1 node passes the values on to the devices of its direct children of type 2; deeper
  // nodes are not visited. Those devices keep their own channel, since setChannel is false.
  if (n->dwNodeType == 1) {
    for (const Node& c : l->nodes) {
      if (c.dwParentNodeId != nodeId || c.dwNodeType != 2) continue;
      if (Dev* d = NPC_F_MPI_MON_MNLD_DM_QueryDevByDevId(client, c.sDevId))
        if (!ModifyOne(d, devId, "", 0, user, pwd, false, 0, streamFlag, streamNo, kFn)) return 0;
    }
  }
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_MNLD_DM_ModifyCommonDevParam(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                                    NPC_DWORD nodeId, const NPC_CHAR* devId,
                                                    const NPC_CHAR* addr, NPC_USHORT port,
                                                    const NPC_CHAR* user, const NPC_CHAR* pwd,
                                                    NPC_INT channel, NPC_INT streamFlag,
                                                    NPC_INT streamNo) {
  static const char kFn[] = "NPC_F_MPI_MON_MNLD_DM_ModifyCommonDevParam";
  Lists* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  Node* n = NPC_F_MPI_MON_MNLD_DM_QueryNodeByNodeId(client, nodeId);
  if (!l || !n) return 0;
  bool ok = true;
  // Only a device of type 1 takes the new channel. A node without a device is no failure, and its
  // children are still edited.
  if (Dev* d = NPC_F_MPI_MON_MNLD_DM_QueryDevByDevId(client, n->sDevId))
    ok = ModifyOne(d, devId, addr, port, user, pwd, d->dwDevType == 1, channel, streamFlag,
                   streamNo, kFn);
  if (ok && n->dwNodeType == 1) {
    for (const Node& c : l->nodes) {
      if (c.dwParentNodeId != nodeId || c.dwNodeType != 2) continue;
      if (Dev* d = NPC_F_MPI_MON_MNLD_DM_QueryDevByDevId(client, c.sDevId))
        if (!(ok = ModifyOne(d, devId, addr, port, user, pwd, false, 0, streamFlag, streamNo, kFn)))
          break;
    }
  }
  if (!ok) return 0;
  // Reached only when every edit has succeeded, so a refused value is not written to the files.
  NPC_F_MPI_MON_MNLD_DM_DevListWriteFile(client);
  NPC_F_MPI_MON_MNLD_DM_NodeListWriteFile(client);
  return 1;
}
