/*
 * Answers a client's server calls from its own local device and node lists, and passes device
 * states on. A call enters through NPC_F_MPI_MON_MNLD_CallProcess, which clears the outputs, takes
 * the client's lock and hands a view of the request to one switch on the function id. A case that
 * needs the lists checks the request's length, loads them where required, reads or changes them in
 * memory, writes the files after a change and returns the answer in the caller's growable buffer.
 * The return value says whether the call was taken, while *result carries its outcome. The device
 * state functions work beside the switch on the same lists, under the same lock.
 */
#include "npc/client/NPC_MPI_MON_LocalListServer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/client/NPC_MPI_MON_ClientPr.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_LOG_Service.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_TOOLS_ComplexRecord.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Dev = _NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA;
using Node = _NPC_S_MPI_MON_MNLD_LOCAL_NODE_DATA;
using Client = _NPC_S_MPI_MON_CLIENT_DATA;

// Return values of a call, not its outcome: a handled call may still have failed, which *result
// tells. DoAddDvr also returns 2 and 3 of its own.
constexpr NPC_INT kHandled = 0;
constexpr NPC_INT kUnhandled = 1;
// Most cameras one DVR may bring (each adds a device and a node).
constexpr NPC_INT kMaxChannels = 1024;

// The request, read only inside its length.
struct Req {
  const NPC_BYTE* p;
  size_t n;
  // The readers below do no checking, so a case must first ask Has for the end of the last field
  // it reads. Offsets here are small constants or derived from n, so the sum does not overflow.
  bool Has(size_t off, size_t width) const { return off + width <= n; }
  NPC_DWORD U32(size_t off) const { return npc::RdLe32(p + off); }
  NPC_USHORT U16(size_t off) const { return npc::RdLe16(p + off); }
  // The text of a fixed field, cut at the field's end.
  std::string Text(size_t off, size_t width) const {
    return npc::RdFixedStr(p + off, width);
  }
  // Characters before the field's NUL (width when it has none).
  size_t TextLen(size_t off, size_t width) const {
    // A result equal to width means that no NUL was found; the length checks use this to refuse a
    // text instead of cutting it.
    return strnlen(reinterpret_cast<const char*>(p + off), width);
  }
};

// The answer: a copy of the request, grown to at least size bytes.
struct Ans {
  std::vector<NPC_BYTE> b;
  // The larger of the two lengths wins: a 100-byte request with size 80 gives 100 bytes, an 8-byte
  // one gives 80 with zeros from byte 8 on. The setters do not check bounds, so size must cover
  // the last field written. An empty request may have a null pointer, hence the test before the
  // copy.
  Ans(const Req& r, size_t size) : b(r.n > size ? r.n : size, 0) {
    if (r.n) std::memcpy(b.data(), r.p, r.n);
  }
  void U32(size_t off, NPC_DWORD v) { npc::WrLe32(b.data() + off, v); }
  void U16(size_t off, NPC_USHORT v) { npc::WrLe16(b.data() + off, v); }
  void Text(size_t off, size_t width, const char* s) {
    // Takes at most width - 1 characters, so a 32-byte field carries 31 and keeps room for its
    // NUL.
    npc::WrFixedStr(b.data() + off, width, std::string_view(s, strnlen(s, width - 1)));
  }
};

// The caller's output pointers, checked for null once in NPC_F_MPI_MON_MNLD_CallProcess. The
// buffer behind answer may be replaced by a larger one.
struct Out {
  NPC_INT* result;
  NPC_BYTE** answer;
  NPC_INT* capacity;
  NPC_INT* length;
};

// Hands the answer to the caller's growable buffer; 1 when it cannot be made.
NPC_INT Give(const Out& o, const std::vector<NPC_BYTE>& b, NPC_INT result) {
  if (!NPC_F_MEM_MG_SetDataToBuf(o.answer, o.capacity, o.length, b.data(), NPC_INT(b.size()))) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_CallProcess NPC_F_MEM_MG_SetDataToBuf fail.");
    *o.length = 0;
    *o.result = 1;
    // Still a handled call: the caller learns of the failure from the result 1 and the zero
    // length.
    return kHandled;
  }
  *o.result = result;
  return kHandled;
}

// A failed call still gives an answer, namely the request's bytes unchanged, with the reason in
// the result.
NPC_INT Fail(const Out& o, const Req& r, NPC_INT result) {
  Ans a(r, 0);
  return Give(o, a.b, result);
}

// Size must be at least 1, as size - 1 would wrap. The rest of the field is zeroed, so a shorter
// text leaves nothing of a longer old one in the record: "abc" in 8 bytes is 3 characters and 5
// zeros.
void Copy(char* dst, size_t size, const std::string& s) {
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(dst, s.data(), n);
  std::memset(dst + n, 0, size - n);
}

// Wall-clock seconds cut to the 32 bits of the stored and sent time fields.
NPC_DWORD Now32() { return NPC_DWORD(npc::Clock::WallSec()); }

// The device of a node: a node other than a folder whose device id names a local device.
Dev* NodeDev(Client* c, const Node& n) {
  // Folders have no device, so their device id is not looked up.
  if (n.dwNodeType == 0) return nullptr;
  return NPC_F_MPI_MON_MNLD_DM_QueryDevByDevId(c, n.sDevId);
}

// The lists, loaded first when they are not yet (a change to lists that
// could not be read would write over the files).
bool Loaded(Client* c) {
  // Needs the client's lock, which NPC_F_MPI_MON_MNLD_CallProcess holds. Cases that change the
  // lists call this before the change.
  if (NPC_F_MPI_MON_MNLD_DM_ReadLocalList(c)) return true;
  NPC_F_LOG_SR_ShowInfo("读取本地列表失败。");
  return false;
}

// One device-list item of the compound bodies.
bool AddItem(Client* c, const Node& n, NPC_BYTE** buf, NPC_INT* cap, NPC_INT* len,
             const char* fn) {
  // Null for a folder and for a node whose device is gone. The device fields are then sent as zero
  // or empty, never left out, because a reader finds the fields by their order alone.
  const Dev* d = NodeDev(c, n);
  auto fail = [fn](const char* field) {
    npc::LogF(2, "%s %s fail.", fn, field);
    return false;
  };
  if (!NPC_F_DS_CPX_AddData_UINT(buf, cap, len, n.dwNodeId)) return fail("dwNodeId");
  if (!NPC_F_DS_CPX_AddData_UINT(buf, cap, len, n.dwParentNodeId)) return fail("dwParentNodeId");
  if (!NPC_F_DS_CPX_AddData_BYTE(buf, cap, len, NPC_BYTE(n.dwNodeType))) return fail("iNodeType");
  // Only the low 16 bits of the vendor id go out, here and in the V3 item.
  if (!NPC_F_DS_CPX_AddData_USHORT(buf, cap, len, d ? NPC_USHORT(d->dwVendorId) : 0))
    return fail("usVendorId");
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(buf, cap, len, n.sName)) return fail("sNodeName");
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(buf, cap, len, n.sDevId)) return fail("sDevId");
  if (!NPC_F_DS_CPX_AddData_INT(buf, cap, len, d ? NPC_INT(d->dwConnMode) : 0))
    return fail("iConnMode");
  if (!NPC_F_DS_CPX_AddData_INT(buf, cap, len, d ? NPC_INT(d->dwDevType) : 0))
    return fail("iDevType");
  if (!NPC_F_DS_CPX_AddData_INT(buf, cap, len, 0)) return fail("iIdType");
  if (!NPC_F_DS_CPX_AddData_STRING_SMALL(buf, cap, len, d ? d->sConnParam : ""))
    return fail("sConnParam");
  // The local records keep no values for these fields, so zeros hold their places; the names serve
  // the log message only.
  static const char* const kFlags[] = {"ucIfPtz", "ucIfVocTalk", "ucIfLongLat", "ucIfArming",
                                       "ucIfRecord"};
  for (const char* f : kFlags)
    if (!NPC_F_DS_CPX_AddData_BYTE(buf, cap, len, 0)) return fail(f);
  static const char* const kInts[] = {"iLongitude", "iLatitude", "iPromptId"};
  for (const char* f : kInts)
    if (!NPC_F_DS_CPX_AddData_INT(buf, cap, len, 0)) return fail(f);
  if (!NPC_F_DS_CPX_AddData_ARRAY(buf, cap, len, nullptr, 0, NPC_D_DS_CPX_ARRAY_BYTE, 0))
    return fail("ucDevPopTable");
  return true;
}

// A growable buffer that frees itself.
struct Grow {
  // The add functions may move the buffer as it grows, so they get the addresses of all three
  // fields. The memory is released with free and belongs to this object, so results must be copied
  // out of it.
  NPC_BYTE* p = nullptr;
  NPC_INT cap = 0;
  NPC_INT len = 0;
  ~Grow() {
    if (p) std::memset(p, 0, size_t(cap));
    free(p);
  }
};

// Appends the nodes in list order and stops at the first failure. The buffer then ends in a
// partial item, so the caller must drop all of it.
bool AddItems(Client* c, Grow* g, const char* fn) {
  auto* l = NPC_F_MPI_MON_MNLD_DM_Lists(c);
  for (const Node& n : l->nodes)
    if (!AddItem(c, n, &g->p, &g->cap, &g->len, fn)) return false;
  return true;
}

NPC_INT DoDevListV1(Client* c, const Req& r, const Out& o) {
  if (!Loaded(c)) return Fail(o, r, 1);
  Grow g;
  if (!AddItems(c, &g, "NPC_F_MPI_MON_MNLD_KHR_GetUdmkDevList")) return Fail(o, r, 1);
  // The items follow the copied request or the 8-byte head, whichever is longer. The node count
  // sits at offset 4 and must match the items appended, which holds because the lock is kept
  // throughout.
  Ans a(r, 8);
  a.U32(4, NPC_DWORD(NPC_F_MPI_MON_MNLD_DM_QueryNodeNum(c)));
  a.b.insert(a.b.end(), g.p, g.p + g.len);
  return Give(o, a.b, 0);
}

// Takes the lists as they stand, without calling Loaded. Unlike most answers, this one does not
// begin with a copy of the request: it is the compound body alone.
NPC_INT DoUserLogin(Client* c, const Req& r, const Out& o) {
  static const char kFn[] = "NPC_F_MPI_MON_MNLD_KHR_UserLogin";
  Grow g;
  auto* l = NPC_F_MPI_MON_MNLD_DM_Lists(c);
  const NPC_INT count = l ? NPC_INT(l->nodes.size()) : 0;
  // The shift and the added 1 keep the number between 1 and 0x80000000, so it is never 0. The
  // order of the fields is the format, and the chain stops at the first one that fails. The count
  // goes in before the items and has to equal the number of nodes that AddItems then appends.
  bool ok = NPC_F_DS_CPX_AddData_UINT(&g.p, &g.cap, &g.len, (npc::Random32() >> 1) + 1) &&
            NPC_F_DS_CPX_AddData_UINT(&g.p, &g.cap, &g.len, Now32()) &&
            NPC_F_DS_CPX_AddData_STRING_SMALL(&g.p, &g.cap, &g.len, "") &&
            NPC_F_DS_CPX_AddData_STRING_SMALL(&g.p, &g.cap, &g.len, "v2.2.2.2") &&
            NPC_F_DS_CPX_AddData_BOOL(&g.p, &g.cap, &g.len, 1) &&
            NPC_F_DS_CPX_AddData_ARRAY(&g.p, &g.cap, &g.len, nullptr, 0,
                                       NPC_D_DS_CPX_ARRAY_BYTE, 0) &&
            NPC_F_DS_CPX_AddData_STRING_SMALL(&g.p, &g.cap, &g.len, "") &&
            NPC_F_DS_CPX_AddData_INT(&g.p, &g.cap, &g.len, count) &&
            NPC_F_DS_CPX_AddData_STRING_SMALL(&g.p, &g.cap, &g.len, "");
  if (!ok) npc::LogF(2, "%s NPC_F_DS_CPX_AddData fail.", kFn);
  if (ok && l) ok = AddItems(c, &g, kFn);
  if (!ok) return Fail(o, r, 1);
  return Give(o, std::vector<NPC_BYTE>(g.p, g.p + g.len), 0);
}

// Writes the lists a change touched; false when a write failed.
bool WriteDevs(Client* c, const char* prompt = nullptr) {
  // A failed write does not take the change back out of memory. Callers that pass a prompt tell
  // the user and still answer 0; callers without one turn the failure into an error.
  if (NPC_F_MPI_MON_MNLD_DM_DevListWriteFile(c)) return true;
  if (prompt) NPC_F_LOG_SR_ShowInfo(prompt);
  return false;
}
bool WriteNodes(Client* c, const char* prompt = nullptr) {
  if (NPC_F_MPI_MON_MNLD_DM_NodeListWriteFile(c)) return true;
  if (prompt) NPC_F_LOG_SR_ShowInfo(prompt);
  return false;
}

constexpr const char* kDevWritePrompt = "将设备列表写入文件失败。";
constexpr const char* kNodeWritePrompt = "将结点列表写入文件失败。";

// Adds one cloud device (with its connection text) and a node for it.
// Returns the node, or null with nothing added.
Node* AddDevNode(Client* c, NPC_DWORD nodeType, NPC_DWORD devType, NPC_DWORD parent,
                 const std::string& name, NPC_DWORD connMode, NPC_INT vendor,
                 const std::string& cloudId, const std::string& addr, NPC_USHORT port,
                 const std::string& user, const std::string& pwd, NPC_INT ch, NPC_INT stream) {
  static const char kFn[] = "NPC_F_MPI_MON_MNLD_PDP_AddP2pDevNode";
  char text[1024] = {};
  // Three steps: build the connection text, add a device holding it, then add a node naming that
  // device. The node comes last because it needs the device id that adding the device produces.
  if (!NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, vendor, cloudId.c_str(), addr.c_str(), port,
                                                 user.c_str(), pwd.c_str(), ch, stream)) {
    npc::LogF(2, "%s NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam fail.", kFn);
    return nullptr;
  }
  Dev* d = NPC_F_MPI_MON_MNLD_DM_AddDev(c, devType, NPC_DWORD(vendor), text, connMode, 0, 0);
  std::memset(text, 0, sizeof(text));
  if (!d) {
    npc::LogF(2, "%s NPC_F_MPI_MON_MNLD_DM_AddDev fail.", kFn);
    return nullptr;
  }
  // Copied out of the record, since DelDev below would otherwise be given a text lying inside the
  // very record it removes.
  const std::string devId = d->sDevId;
  Node* n = NPC_F_MPI_MON_MNLD_DM_AddNode(c, nodeType, parent, name.c_str(), devId.c_str());
  if (!n) {
    npc::LogF(2, "%s NPC_F_MPI_MON_MNLD_DM_AddNode fail.", kFn);
    // Without its node the device would stay in the list with nothing naming it.
    NPC_F_MPI_MON_MNLD_DM_DelDev(c, devId.c_str());
    return nullptr;
  }
  // The pointer leads into the node list, so a caller must take what it needs before the next add
  // or delete.
  return n;
}

// The request of adding a DVR or a camera by cloud device id.
struct DevNodeRequ {
  NPC_DWORD parent, connMode;
  NPC_INT vendor;
  std::string name, cloudId, addr, user, pwd;
  NPC_USHORT port;
  ~DevNodeRequ() {
    std::fill(pwd.begin(), pwd.end(), '\0');
  }
};
// Reads up to byte 372 (340 + 32) without checking. Both callers have asked for 376 bytes and read
// the last four themselves, because a DVR and a camera use them differently.
void ReadDevNodeRequ(const Req& r, DevNodeRequ* q) {
  q->parent = r.U32(4);
  q->name = r.Text(8, 128);
  q->connMode = r.U32(136);
  q->vendor = NPC_INT(r.U32(140));
  q->cloudId = r.Text(144, 32);
  q->addr = r.Text(176, 128);
  q->port = r.U16(304);
  q->user = r.Text(308, 32);
  q->pwd = r.Text(340, 32);
}

NPC_INT DoAddDvr(Client* c, const Req& r, const Out& o) {
  if (!r.Has(0, 376)) return Fail(o, r, 1);
  if (!Loaded(c)) return Fail(o, r, 1);
  DevNodeRequ q;
  ReadDevNodeRequ(r, &q);
  const NPC_INT channels = r.U16(372);
  // The 16-bit field could ask for 65535 cameras, so the limit is tested before the answer is
  // sized and before anything is added.
  if (channels > kMaxChannels) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_PDP_AddP2pDevNode channel count %d refused.", channels);
    *o.result = 1;
    *o.length = 0;
    return 2;
  }
  const NPC_INT stream = r.U16(374);
  // From here on, failures come back as a return value with an empty answer, not as a handled
  // call: 2 when the DVR itself could not be added, 3 when a camera or a file write failed.
  auto refuse = [&o](NPC_INT ret) {
    *o.result = 1;
    *o.length = 0;
    return ret;
  };
  // One 40-byte item for the DVR and one for each camera, after a 380-byte head. With 4 channels
  // the count at 376 is 5 and the answer needs 380 + 200 = 580 bytes.
  Ans a(r, 380 + 40 * size_t(channels + 1));
  a.U32(376, NPC_DWORD(channels + 1));
  // The DVR's connection text gets the number of channels where a camera's gets its own channel
  // index.
  Node* dvr = AddDevNode(c, 1, 0, q.parent, q.name, q.connMode, q.vendor, q.cloudId, q.addr,
                         q.port, q.user, q.pwd, channels, stream);
  if (!dvr) return refuse(2);
  // The id is kept and item 0 is filled before the loop, because adding cameras can move the nodes
  // and leave dvr pointing nowhere.
  const NPC_DWORD dvrId = dvr->dwNodeId;
  auto item = [&a](size_t i, const Node& n) {
    a.U32(380 + 40 * i, n.dwNodeId);
    a.U32(384 + 40 * i, n.dwParentNodeId);
    a.Text(388 + 40 * i, 32, n.sDevId);
  };
  item(0, *dvr);
  for (NPC_INT e = 0; e < channels; ++e) {
    char name[160];
    // Names count from 1 while channels count from 0: the first camera of "Gate" is "Gate 1" on
    // channel 0. A name of 128 characters, a space, four digits and the NUL need 134 bytes, which
    // fit.
    std::snprintf(name, sizeof(name), "%s %d", q.name.c_str(), e + 1);
    Node* cam = AddDevNode(c, 2, 1, dvrId, name, q.connMode, q.vendor, q.cloudId, q.addr, q.port,
                           q.user, q.pwd, e, stream);
    // The files are not written until the loop is done, so the undo concerns the lists in memory.
    if (!cam) {
      // Nothing of a half-made DVR stays behind.
      NPC_F_MPI_MON_MNLD_DM_DelNode(c, dvrId);
      return refuse(3);
    }
    item(size_t(e) + 1, *cam);
  }
  // Devices first: when that write fails the node file is left alone, so it does not come to name
  // devices that the device file lacks.
  if (!WriteDevs(c) || !WriteNodes(c)) return refuse(3);
  return Give(o, a.b, 0);
}

NPC_INT DoAddCamera(Client* c, const Req& r, const Out& o) {
  if (!r.Has(0, 376)) return Fail(o, r, 1);
  if (!Loaded(c)) return Fail(o, r, 1);
  DevNodeRequ q;
  ReadDevNodeRequ(r, &q);
  // The low half is the channel, the high half the stream: 0x00010003 means channel 3, stream 1.
  const NPC_DWORD w = r.U32(372);
  Node* cam = AddDevNode(c, 2, 1, q.parent, q.name, q.connMode, q.vendor, q.cloudId, q.addr,
                         q.port, q.user, q.pwd, NPC_INT(w & 0xFFFF), NPC_INT(w >> 16));
  if (!cam) return Fail(o, r, 1);
  Ans a(r, 412);
  a.U32(376, cam->dwNodeId);
  a.Text(380, 32, cam->sDevId);
  // When a write fails the result is 1, but the answer still carries the new node id and device
  // id, as both exist in memory.
  const bool ok = WriteDevs(c) && WriteNodes(c);
  return Give(o, a.b, ok ? 0 : 1);
}

// The 180-byte node item of the V3 list.
void PutV3Item(Client* c, const Node& n, NPC_BYTE* p) {
  // The caller provides 180 bytes. They are cleared first, so gaps and fields not set below go out
  // as zero.
  std::memset(p, 0, 180);
  const Dev* d = NodeDev(c, n);
  npc::WrLe32(p, n.dwNodeId);
  npc::WrLe32(p + 4, n.dwParentNodeId);
  p[8] = NPC_BYTE(n.dwNodeType);
  npc::WrLe16(p + 10, d ? NPC_USHORT(d->dwVendorId) : 0);
  // The list keeps names in 128 bytes, but this item has room for 31 characters and the NUL, so
  // longer names arrive cut.
  npc::WrFixedStr(p + 12, 32, std::string_view(n.sName, strnlen(n.sName, 31)));
  npc::WrFixedStr(p + 44, 32, std::string_view(n.sDevId, strnlen(n.sDevId, 31)));
  p[76] = 1;
  p[77] = 1;
  p[79] = 1;
}

// Runs under the client's lock with lists that are not null. In the checks, Has stands before
// Loaded, so a request that is too short causes no file reading. The number given to Has is where
// the last field read ends, or one byte into a text of open length.
NPC_INT Dispatch(Client* c, NPC_DWORD id, const Req& r, const Out& o) {
  switch (id) {
    case 0x3010C: {  // MONA_GET_LOGIN_TOKEN
      Ans a(r, 192);
      char t[16];
      // The shift keeps the number from turning negative as NPC_INT; at most 10 digits, so it fits
      // the 16 bytes.
      std::snprintf(t, sizeof(t), "%d", NPC_INT(npc::Random32() >> 1));
      a.Text(128, 64, t);
      return Give(o, a.b, 0);
    }
    case 0x3010D: {  // MONA_LOGIN_EX
      Ans a(r, 1668);
      a.U32(1264, npc::Random32());
      a.U32(1268, 1);
      // Writing zeros is not idle: a request long enough to reach these offsets was copied into
      // the answer, and its bytes would otherwise show here.
      a.U32(1336, 0);
      a.U32(1340, Now32());
      a.U32(1344, 0);
      a.U32(1600, 0);
      a.U32(1604, 0);
      return Give(o, a.b, 0);
    }
    case 0x3011D: {  // MONA_QUERY_USER_AT_AUTHSRV
      Ans a(r, 84);
      a.U32(32, 1);
      std::memset(a.b.data() + 36, 0, 48);
      return Give(o, a.b, 0);
    }
    // Accepted without any effect on the lists; the request itself is the answer.
    case 0x30151:
    case 0x3020B:
      return Give(o, Ans(r, 0).b, 0);
    case 0x30154:
      return DoDevListV1(c, r, o);
    case 0x30160:
      return DoUserLogin(c, r, o);
    case 0x30201: {  // MONA_ADD_NODE
      if (!r.Has(0, 76) || !Loaded(c)) return Fail(o, r, 1);
      Node* n = NPC_F_MPI_MON_MNLD_DM_AddNode(c, r.U32(4), r.U32(8), r.Text(12, 32).c_str(),
                                              r.Text(44, 32).c_str());
      if (!n) return Fail(o, r, 1);
      Ans a(r, 80);
      a.U32(76, n->dwNodeId);
      // The id is filled in even when the write fails, since the node is then in memory all the
      // same.
      return Give(o, a.b, WriteNodes(c) ? 0 : 1);
    }
    case 0x30202: {  // MONA_DEL_NODE
      if (!r.Has(0, 8) || !Loaded(c)) return Fail(o, r, 1);
      // Nothing is asked of the delete, and a failed write only prompts, so the caller gets 0 in
      // either case.
      NPC_F_MPI_MON_MNLD_DM_DelNode(c, r.U32(4));
      WriteNodes(c, "删除目录结点，将结点列表写入文件失败。");
      return Give(o, Ans(r, 0).b, 0);
    }
    case 0x30203: {  // MONA_QUERY_NODE_INFO
      if (!r.Has(0, 4) || !Loaded(c)) return Fail(o, r, 1);
      const Node* n = NPC_F_MPI_MON_MNLD_DM_QueryNodeByNodeId(c, r.U32(0));
      // A node that does not exist has its own result, apart from the 1 for a short request or
      // unreadable lists.
      if (!n) return Fail(o, r, NPC_D_MPI_MON_MNLD_RESULT_NO_NODE_INFO);
      Ans a(r, 80);
      a.U32(8, n->dwNodeType);
      a.U32(12, n->dwParentNodeId);
      a.Text(16, 32, n->sName);
      a.Text(48, 32, n->sDevId);
      return Give(o, a.b, 0);
    }
    case 0x30204: {  // MONA_ADD_DEV
      if (!r.Has(0, 1040) || !Loaded(c)) return Fail(o, r, 1);
      // The request has 1024 bytes for the text but the record only 256 with the NUL: 255
      // characters pass, 256 are refused and not cut.
      if (r.TextLen(12, 1024) >= 256) return Fail(o, r, 1);
      Dev* d = NPC_F_MPI_MON_MNLD_DM_AddDev(c, r.U32(4), r.U32(8), r.Text(12, 1024).c_str(),
                                            r.U32(1036), 0, 0);
      if (!d) return Fail(o, r, 1);
      Ans a(r, 1072);
      a.Text(1040, 32, d->sDevId);
      return Give(o, a.b, WriteDevs(c) ? 0 : 1);
    }
    case 0x30205: {  // MONA_DEL_DEV
      if (!r.Has(0, 36) || !Loaded(c)) return Fail(o, r, 1);
      NPC_F_MPI_MON_MNLD_DM_DelDev(c, r.Text(4, 32).c_str());
      return Give(o, Ans(r, 0).b, WriteDevs(c) ? 0 : 1);
    }
    case 0x30206: {  // MONA_MODIFY_CONN_PARAM
      if (!r.Has(0, 37) || !Loaded(c)) return Fail(o, r, 1);
      Dev* d = NPC_F_MPI_MON_MNLD_DM_QueryDevByDevId(c, r.Text(4, 32).c_str());
      if (!d) return Fail(o, r, 1);
      // The text runs to the end of the request, at most 1024 bytes, so a short request need not
      // fill the field: 137 bytes leave 101 for it. The check for 37 bytes above keeps this from
      // being zero.
      const size_t room = r.n - 36 < 1024 ? r.n - 36 : 1024;
      if (r.TextLen(36, room) >= 256) return Fail(o, r, NPC_D_MPI_MON_MNLD_RESULT_TOO_LONG);
      const std::string text = r.Text(36, room);
      // An unchanged text is a success and spares the file write.
      if (text == d->sConnParam) return Give(o, Ans(r, 0).b, 0);
      Copy(d->sConnParam, sizeof(d->sConnParam), text);
      // Has to follow the copy, as it works on the changed record. State reports and state queries
      // go by the cloud device id, not by the connection text.
      NPC_F_MPI_MON_MNLD_DM_SetCloudDevId(d);
      return Give(o, Ans(r, 0).b, WriteDevs(c) ? 0 : 1);
    }
    case 0x30207:    // MONA_MODIFY_NODE_NAME
    case 0x30236: {  // MONA_MPR_MODIFY_NODE_NAME
      if (!r.Has(0, 9) || !Loaded(c)) return Fail(o, r, 1);
      Node* n = NPC_F_MPI_MON_MNLD_DM_QueryNodeByNodeId(c, r.U32(4));
      if (!n) return Fail(o, r, id == 0x30207 ? NPC_D_MPI_MON_MNLD_RESULT_NOT_FOUND : 1);
      const size_t room = r.n - 8 < 128 ? r.n - 8 : 128;
      // Reached only when all 128 bytes are there and none is a NUL; 127 characters is the longest
      // name accepted.
      if (r.TextLen(8, room) >= 128) return Fail(o, r, NPC_D_MPI_MON_MNLD_RESULT_TOO_LONG);
      const std::string name = r.Text(8, room);
      if (name == n->sName) return Give(o, Ans(r, 0).b, 0);
      Copy(n->sName, sizeof(n->sName), name);
      return Give(o, Ans(r, 0).b, WriteNodes(c) ? 0 : 1);
    }
    case 0x30208: {  // MONA_QUERY_DEV_INFO
      if (!r.Has(0, 36) || !Loaded(c)) return Fail(o, r, 1);
      const Dev* d = NPC_F_MPI_MON_MNLD_DM_QueryDevByDevId(c, r.Text(4, 32).c_str());
      if (!d) return Fail(o, r, NPC_D_MPI_MON_MNLD_RESULT_NOT_FOUND);
      Ans a(r, 1612);
      a.U32(36, d->dwDevType);
      a.U32(40, d->dwConnMode);
      a.U32(44, d->dwVendorId);
      a.Text(48, 1024, d->sConnParam);
      a.U32(1072, 0);
      // Clears what a long request may have left in the tail before the two ones are set.
      std::memset(a.b.data() + 1584, 0, 1612 - 1584);
      a.U32(1584, 1);
      a.U32(1600, 1);
      return Give(o, a.b, 0);
    }
    case 0x30209: {  // MONA_QUERY_DEV_STATE
      if (!r.Has(0, 36) || !Loaded(c)) return Fail(o, r, 1);
      if (!NPC_F_MPI_MON_MNLD_DM_QueryDevByDevId(c, r.Text(4, 32).c_str())) return Fail(o, r, 1);
      Ans a(r, 40);
      // Each device in the list is answered with 1; the state that NPC_F_MPI_MON_MNLD_SetDevState
      // keeps is not consulted here, it goes out as events.
      a.U32(36, 1);
      return Give(o, a.b, 0);
    }
    case 0x3020A: {  // MONA_QUERY_DEV_LIST
      if (!r.Has(0, 8) || !Loaded(c)) return Fail(o, r, 1);
      const NPC_DWORD parent = r.U32(4);
      // Direct children only, not the whole subtree. They are collected first because their number
      // decides the answer's size; the pointers hold since the list does not change meanwhile.
      std::vector<const Node*> kids;
      for (const Node& n : NPC_F_MPI_MON_MNLD_DM_Lists(c)->nodes)
        if (n.dwParentNodeId == parent) kids.push_back(&n);
      const size_t base = r.n > 12 ? r.n : 12;
      Ans a(r, base + 92 * kids.size());
      a.U32(8, NPC_DWORD(kids.size()));
      for (size_t i = 0; i < kids.size(); ++i) {
        // Items start right after the 12-byte head: for two children at 12 and 104. They may lie
        // over bytes copied from a longer request, so each is cleared first; the 16 bytes after
        // its 76 used ones stay zero.
        const size_t at = 12 + 92 * i;
        std::memset(a.b.data() + at, 0, 92);
        a.U32(at, kids[i]->dwNodeId);
        a.U32(at + 4, kids[i]->dwParentNodeId);
        a.U32(at + 8, kids[i]->dwNodeType);
        a.Text(at + 12, 32, kids[i]->sName);
        a.Text(at + 44, 32, kids[i]->sDevId);
      }
      return Give(o, a.b, 0);
    }
    // No list is needed here; the request comes back with one field set to zero. The same goes for
    // the other short cases of this kind below.
    case 0x3020C: {
      Ans a(r, 40);
      a.U32(36, 0);
      return Give(o, a.b, 0);
    }
    case 0x3020D: {  // MONA_QUERY_DEVID_BY_CONNPARAM
      if (!r.Has(0, 5) || !Loaded(c)) return Fail(o, r, 1);
      const size_t room = r.n - 4 < 1024 ? r.n - 4 : 1024;
      const std::string text = r.Text(4, room);
      // The texts must be equal character for character, and the first device in list order wins
      // when several have the same one.
      for (const Dev& d : NPC_F_MPI_MON_MNLD_DM_Lists(c)->devs) {
        if (text != d.sConnParam) continue;
        Ans a(r, 1060);
        a.Text(1028, 32, d.sDevId);
        return Give(o, a.b, 0);
      }
      return Fail(o, r, 1);
    }
    case 0x3020E:
    case 0x3020F: {
      Ans a(r, 12);
      a.U32(8, 0);
      return Give(o, a.b, 0);
    }
    case 0x30211:
    case 0x38210:
    case 0x38301:
    case 0x38302: {
      Ans a(r, 8);
      a.U32(4, 0);
      return Give(o, a.b, 0);
    }
    case 0x30230: {  // MONA_MPR_ADD_DIR_NODE
      if (!r.Has(0, 136) || !Loaded(c)) return Fail(o, r, 1);
      // Type 0 and an empty device id make it a folder.
      Node* n = NPC_F_MPI_MON_MNLD_DM_AddNode(c, 0, r.U32(4), r.Text(8, 128).c_str(), "");
      if (!n) return Fail(o, r, 1);
      Ans a(r, 140);
      a.U32(136, n->dwNodeId);
      return Give(o, a.b, WriteNodes(c) ? 0 : 1);
    }
    case 0x30231:
      return DoAddDvr(c, r, o);
    case 0x30232: {  // MONA_MPR_DEL_DEV_NODE
      if (!r.Has(0, 8) || !Loaded(c)) return Fail(o, r, 1);
      NPC_F_MPI_MON_MNLD_DM_DelNode(c, r.U32(4));
      // Both writes are tried even if the first one fails, and neither failure changes the answer.
      WriteDevs(c, kDevWritePrompt);
      WriteNodes(c, kNodeWritePrompt);
      return Give(o, Ans(r, 0).b, 0);
    }
    case 0x30233: {  // MONA_MPR_MODIFY_P2P_DEV_PARAM
      if (!r.Has(0, 144) || !Loaded(c)) return Fail(o, r, 1);
      std::string pwd = r.Text(104, 32);
      const NPC_BOOL ok = NPC_F_MPI_MON_MNLD_DM_ModifyDvrParam(
          c, r.U32(4), r.Text(40, 32).c_str(), r.Text(72, 32).c_str(), pwd.c_str(),
          NPC_INT(r.U32(136)), NPC_INT(r.U32(140)));
      std::fill(pwd.begin(), pwd.end(), '\0');
      if (!ok) {
        NPC_F_LOG_SR_ShowInfo("修改DVR设备参数失败。");
        return Fail(o, r, 1);
      }
      WriteDevs(c, kDevWritePrompt);
      WriteNodes(c, kNodeWritePrompt);
      return Give(o, Ans(r, 0).b, 0);
    }
    case 0x30234:
      return DoAddCamera(c, r, o);
    case 0x30235: {  // MONA_MPR_MODIFY_DEV_CONN_PARAM
      if (!r.Has(0, 244) || !Loaded(c)) return Fail(o, r, 1);
      // Two 16-bit values in one word, handed on as separate arguments: 0x00020005 gives 5 for the
      // low half and 2 for the high half.
      const NPC_DWORD w = r.U32(236);
      std::string pwd = r.Text(204, 32);
      const NPC_BOOL ok = NPC_F_MPI_MON_MNLD_DM_ModifyCommonDevParam(
          c, r.U32(4), r.Text(8, 32).c_str(), r.Text(40, 128).c_str(), r.U16(168),
          r.Text(172, 32).c_str(), pwd.c_str(), NPC_INT(w & 0xFFFF), NPC_INT(r.U32(240)),
          NPC_INT(w >> 16));
      std::fill(pwd.begin(), pwd.end(), '\0');
      if (!ok) {
        NPC_F_LOG_SR_ShowInfo("修改通用设备参数失败。");
        return Fail(o, r, 1);
      }
      return Give(o, Ans(r, 0).b, 0);
    }
    case 0x30301: {  // MONA_GET_DEV_CONNECT_INFO
      if (!r.Has(0, 36) || !Loaded(c)) return Fail(o, r, 1);
      const Dev* d = NPC_F_MPI_MON_MNLD_DM_QueryDevByDevId(c, r.Text(4, 32).c_str());
      if (!d) return Fail(o, r, 1);
      Ans a(r, 436);
      a.U32(168, d->dwDevType);
      a.U32(172, d->dwConnMode);
      a.U32(176, d->dwVendorId);
      // This field is as wide as the stored one, so the connection text arrives whole.
      a.Text(180, 256, d->sConnParam);
      return Give(o, a.b, 0);
    }
    case 0x30401: {
      Ans a(r, 296);
      a.U32(292, 0);
      return Give(o, a.b, 0);
    }
    case 0x3820F: {  // MONA_QUERY_DEV_LIST_V3
      NPC_F_LOG_SR_ShowInfo("开始读取本地列表。");
      if (!Loaded(c)) return Fail(o, r, 1);
      const auto& nodes = NPC_F_MPI_MON_MNLD_DM_Lists(c)->nodes;
      Ans a(r, 8);
      // Taken before the resize: the items begin behind the copied request, or at 8 when that is
      // shorter. Three nodes after an 8-byte request make 8 + 540 = 548 bytes. The resize can move
      // the bytes, so data() is asked for again afterwards. All nodes are sent flat, folders
      // included, each with its parent's id.
      const size_t base = a.b.size();
      a.U32(4, NPC_DWORD(nodes.size()));
      a.b.resize(base + 180 * nodes.size());
      for (size_t i = 0; i < nodes.size(); ++i) PutV3Item(c, nodes[i], a.b.data() + base + 180 * i);
      return Give(o, a.b, 0);
    }
    default:
      // Result and length are still the zeros set on entry, and the answer buffer has not been
      // touched.
      return kUnhandled;
  }
}

NPC_INT OpsCallProcess(Client* c, NPC_DWORD funcId, const NPC_BYTE* body, NPC_INT bodyLen,
                       NPC_INT* result, NPC_BYTE** answer, NPC_INT* capacity, NPC_INT* length,
                       NPC_INT waitMs, NPC_INT* extra) {
  return NPC_F_MPI_MON_MNLD_CallProcess(c, funcId, body, bodyLen, result, answer, capacity, length,
                                        waitMs, extra);
}

const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS kOps = {
    OpsCallProcess,
    NPC_F_MPI_MON_MNLD_SetDevState,
    NPC_F_MPI_MON_MNLD_SendQueryDevStateMsgData,
};

}  // namespace

NPC_INT NPC_F_MPI_MON_MNLD_CallProcess(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD funcId,
                                       const NPC_BYTE* body, NPC_INT bodyLen, NPC_INT* result,
                                       NPC_BYTE** answer, NPC_INT* capacity, NPC_INT* length,
                                       NPC_INT, NPC_INT* extra) {
  // Cleared before the parameters are checked, so it is set even when the call is refused. The
  // unnamed wait time is not used, as the answer is made in the calling thread.
  if (extra) *extra = 0;
  // An empty body may come with a null pointer; a null pointer with a positive length is refused.
  if (!client || !result || !answer || !capacity || !length || bodyLen < 0 ||
      (bodyLen > 0 && !body)) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_CallProcess in_param error.");
    return kUnhandled;
  }
  *result = 0;
  *length = 0;
  // Held for the whole call, file access included. The mutex is not recursive, so nothing below
  // may call the public functions here that take it again, such as NPC_F_MPI_MON_MNLD_SetDevState.
  std::lock_guard<std::mutex> lk(client->clientLock);
  // Without lists the call is handled with result 1 and an empty answer, unlike Fail, which gives
  // the request back.
  if (!NPC_F_MPI_MON_MNLD_DM_Lists(client)) {
    *result = 1;
    return kHandled;
  }
  const Req r{body, size_t(bodyLen)};
  const Out o{result, answer, capacity, length};
  return Dispatch(client, funcId, r, o);
}

// For the answer buffers filled by the calls above; null is allowed, as free ignores it.
void NPC_F_MPI_MON_MNLD_ReleaseRespDataBuf(NPC_BYTE* buffer) { free(buffer); }

NPC_BOOL NPC_F_MPI_MON_MNLD_SetDevState(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                        const NPC_CHAR* cloudDevId, NPC_INT state) {
  if (!client || !cloudDevId) return 0;
  std::lock_guard<std::mutex> lk(client->clientLock);
  auto* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
  if (!l) return 0;
  // Goes through all devices without stopping at a match: a DVR and its cameras are added with the
  // same cloud device id, so one report for a DVR with 4 channels can concern 5 records, each with
  // its own event.
  for (Dev& d : l->devs) {
    if (d.dwConnMode != 2 || strncmp(d.sCloudDevId, cloudDevId, sizeof(d.sCloudDevId)) != 0)
      continue;
    // A state time of 0 marks a device not yet reported. Its dwOnline starts as 0, so a first
    // report of 0 would look unchanged; the time test lets it through. Later reports of the same
    // state send nothing.
    if (d.dwOnline == NPC_DWORD(state) && d.dwStateTime != 0) continue;
    d.dwOnline = NPC_DWORD(state);
    d.dwStateTime = Now32();
    NPC_F_MPI_MON_MNLD_SendDevStateEvent(client, d.sDevId, state);
  }
  // Also 1 when no device matched or an event could not be queued.
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_MNLD_SendDevStateEvent(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                              const NPC_CHAR* devId, NPC_INT state) {
  if (!client || !devId) return 0;
  // Type at 0, the local device id (not the cloud one) at 4, state at 36: 40 bytes in use. The
  // function takes no lock, so it can be called while the client's lock is held.
  NPC_BYTE rec[NPC_D_MPI_MON_MNLD_STATE_EVENT_SIZE] = {};
  npc::WrLe32(rec, NPC_D_MPI_MON_MNLD_STATE_EVENT_DEV_STATE);
  npc::WrFixedStr(rec + 4, 32, std::string_view(devId, strnlen(devId, 31)));
  npc::WrLe32(rec + 36, NPC_DWORD(state));
  if (!NPC_F_TOOLS_QUEUE_SetData(client->hStateEventQueue, rec, sizeof(rec), 0)) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_SendDevStateEvent NPC_F_TOOLS_QUEUE_SetData fail.");
    return 0;
  }
  return 1;
}

NPC_BOOL NPC_F_MPI_MON_MNLD_SendQueryDevStateMsgData(_NPC_S_MPI_MON_CLIENT_DATA* client) {
  if (!client) return 0;
  NPC_F_LOG_SR_ShowInfo("请求查询设备状态。");
  std::vector<NPC_BYTE> msg;
  {
    // The block ends the lock before the send, so a slow bus does not hold up the lists. The ids
    // are copied into msg inside it, and the device pointers do not outlive it.
    std::lock_guard<std::mutex> lk(client->clientLock);
    auto* l = NPC_F_MPI_MON_MNLD_DM_Lists(client);
    std::vector<const Dev*> devs;
    if (l)
      for (const Dev& d : l->devs)
        if (d.dwConnMode == 2) devs.push_back(&d);
    if (devs.empty()) {
      NPC_F_LOG_SR_ShowInfo("无设备可以查询状态。");
      return 0;
    }
    const size_t n = devs.size();
    // A 24-byte head, 8 bytes with the count, and 36 bytes for each device, of which the last 4
    // stay zero. Two devices make 104 bytes, and the length at offset 20 is 80, as it leaves out
    // the head.
    msg.assign(24 + 8 + 36 * n, 0);
    npc::WrLe32(msg.data(), 0x101);
    npc::WrLe32(msg.data() + 20, NPC_DWORD(8 + 36 * n));
    npc::WrLe32(msg.data() + 24, NPC_DWORD(n));
    for (size_t i = 0; i < n; ++i)
      npc::WrFixedStr(msg.data() + 32 + 36 * i, 32,
                      std::string_view(devs[i]->sCloudDevId, strnlen(devs[i]->sCloudDevId, 31)));
  }
  const _NPC_S_MPI_MON_CLT_BUS_OPS* bus = NPC_F_MPI_MON_CLT_PR_GetBusOps();
  if (!bus || !client->hBus ||
      !bus->SendNoTransRequData(client->hBus, msg.data(), NPC_INT(msg.size()))) {
    npc::LogF(2, "NPC_F_MPI_MON_MNLD_SendQueryDevStateMsgData NPC_F_NXTP_SYN_SendNoTransRequData fail.");
    return 0;
  }
  // Counts only the queries that the bus accepted.
  client->uStateQueriesSent++;
  return 1;
}

std::vector<_NPC_S_MPI_MON_MNLD_LOCAL_DEV_DATA>* NPC_F_MPI_MON_MNLD_CopyLocalDevList(
    _NPC_S_MPI_MON_CLIENT_DATA* client) {
  if (!client) return nullptr;
  // Covers the copying, so the list cannot change halfway through it.
  std::lock_guard<std::mutex> lk(client->clientLock);
  return NPC_F_MPI_MON_MNLD_DM_CopyLocalDevList(client);
}

NPC_BOOL NPC_F_MPI_MON_MNLD_AllowRespBodyDataBuf(const NPC_BYTE* request, NPC_INT length,
                                                 NPC_BYTE** buffer, NPC_INT* capacity,
                                                 NPC_INT* answerLen) {
  return NPC_F_MPI_MON_MNLD_AllowRespBodyDataBufEx(request, length, length, buffer, capacity,
                                                   answerLen);
}

NPC_BOOL NPC_F_MPI_MON_MNLD_AllowRespBodyDataBufEx(const NPC_BYTE* request, NPC_INT length,
                                                   NPC_INT size, NPC_BYTE** buffer,
                                                   NPC_INT* capacity, NPC_INT* answerLen) {
  // The answer may not be smaller than the request, because the request is copied whole.
  if (!buffer || !capacity || !answerLen || length < 0 || size < length ||
      (length > 0 && !request))
    return 0;
  // Built apart from the target buffer, so the request is read before that buffer is changed. With
  // length 8 and size 12, the 8 request bytes are followed by 4 zeros.
  std::vector<NPC_BYTE> b(size_t(size), 0);
  if (length) std::memcpy(b.data(), request, size_t(length));
  *answerLen = 0;
  // An empty answer still asks for a buffer of one byte, with the answer length left at 0.
  if (size == 0) return NPC_F_MEM_MG_AllocDataBuf(buffer, capacity, 1);
  return NPC_F_MEM_MG_SetDataToBuf(buffer, capacity, answerLen, b.data(), size);
}

// The table is constant and lives as long as the program, so callers do not release it.
const _NPC_S_MPI_MON_CLT_LOCAL_LIST_OPS* NPC_F_MPI_MON_MNLD_LocalListOps() { return &kOps; }
