// Messages the account server sends unasked, and the compound list parsers.
//
// Every handler checks the body's length against its layout before it reads
// a field; a short or overlong body is logged and dropped. List updates take
// and release their own locks; the push record is put after that.
#include <cstdlib>
#include <cstring>

#include "npc/client/NPC_MPI_MON_ClientLists.h"
#include "npc/client/NPC_MPI_MON_ServerCall.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_TOOLS_ComplexRecord.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

using npc::RdLe32;

namespace {

// A fixed text field of the body: at most min(width, maxLen + 1) - 1 characters.
void ReadText(const NPC_BYTE* field, size_t width, size_t maxLen, char* out) {
  // The output needs room for the smaller of width and maxLen, plus one. Width 32 with maxLen 31
  // keeps up to 31 characters; width 32 with maxLen 127 keeps up to 32 and puts the NUL at index
  // 32. A field without a NUL is read only up to the limit, and output bytes after the new NUL
  // keep their old content.
  size_t lim = width < maxLen ? width : maxLen;
  size_t n = strnlen(reinterpret_cast<const char*>(field), lim);
  std::memcpy(out, field, n);
  out[n] = 0;
}

// The match must be exact, because the handlers then read at fixed offsets with no further check.
bool CheckLen(const char* handler, size_t len, size_t want) {
  if (len == want) return true;
  npc::LogF(2, "%s body length %zu error, %zu expected.", handler, len, want);
  return false;
}

// The count comes from the message, so it is forced into the range of the popedom array;
// 0xFFFFFFFF arrives as -1 and gives 0.
NPC_INT CutPopedomCount(NPC_INT n) {
  return n < 0 ? 0 : (n > NPC_D_MPI_MON_POPEDOM_MAX ? NPC_D_MPI_MON_POPEDOM_MAX : n);
}

// Record layout: the type first, the update kind at 4, the encoded node from 8. The result of the
// put is not passed on: if the queue stays full, the record is lost and logged while the tree
// keeps its change.
void PushNode(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD kind,
              const _NPC_S_MPI_MON_DEV_NODE& node, const char* handler) {
  _NPC_S_MPI_MON_PUSH_MSG m;
  m.SetType(NPC_D_MPI_MON_PUSH_TYPE_NODE_UPDATE);
  m.SetU32(4, kind);
  NPC_F_MPI_MON_DevNode_Encode(node, m.bytes + 8);
  NPC_F_MPI_MON_CLT_PR_PutPushMsg(client, m, handler);
}

// Step 1 of a node update: the tree's copy, or a new online node.
_NPC_S_MPI_MON_DEV_NODE StartNode(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD nodeId) {
  // Starting from the stored node keeps the values that the update messages do not carry, such as
  // the online flag. A node the tree does not know starts zeroed and online.
  _NPC_S_MPI_MON_DEV_NODE node;
  if (!NPC_F_MPI_MON_CLT_PR_DevList_GetNodeCopy(client, nodeId, &node)) {
    node = {};
    node.dwNodeId = nodeId;
    node.ucOnline = 1;
  }
  return node;
}

bool DoOrder(_NPC_S_MPI_MON_CLIENT_DATA* c, const NPC_BYTE* b, size_t len) {
  const char* h = "NPC_F_MPI_MON_CLT_PR_DoNoTransData_MONA_PUSH_ORDER";
  if (!CheckLen(h, len, NPC_D_MONA_PUSH_ORDER_BODY)) return false;
  char t1[32], t2[32];
  // Both texts are cut to 31 characters, so each still ends in a NUL within its 32-byte field of
  // the record.
  ReadText(b, 32, 31, t1);
  ReadText(b + 32, 32, 31, t2);
  _NPC_S_MPI_MON_PUSH_MSG m;
  m.SetType(NPC_D_MPI_MON_PUSH_TYPE_ORDER);
  m.SetText(4, 32, t1, 31);
  m.SetText(36, 32, t2, 31);
  NPC_F_MPI_MON_CLT_PR_PutPushMsg(c, m, h);
  return true;
}

bool DoPrompt(_NPC_S_MPI_MON_CLIENT_DATA* c, const NPC_BYTE* b, size_t len) {
  const char* h = "NPC_F_MPI_MON_CLT_PR_DoNoTransData_MONA_PUSH_PROMPT";
  // A longer text is cut to 511 characters, not dropped.
  if (len < NPC_D_MONA_PUSH_PROMPT_MIN_BODY) {
    npc::LogF(2, "%s body length %zu error.", h, len);
    return false;
  }
  // A longer text is cut to what the record holds.
  char text[512];
  // The text has no length field of its own: it is whatever follows the first eight bytes, up to a
  // NUL. A body of 600 bytes offers 592, of which 511 are kept, and the NUL fills the last place
  // of the buffer.
  ReadText(b + 8, len - 8, 511, text);
  _NPC_S_MPI_MON_PUSH_MSG m;
  m.SetType(NPC_D_MPI_MON_PUSH_TYPE_PROMPT);
  m.SetU32(4, RdLe32(b));
  m.SetU32(8, RdLe32(b + 4));
  m.SetText(12, 512, text, 511);
  NPC_F_MPI_MON_CLT_PR_PutPushMsg(c, m, h);
  return true;
}

// Takes the tree's copy of the node, overwrites it with the message's fields, stores it and then
// queues the push, so that an application reading the record finds the tree already changed. This
// message carries no connection data, so the parameter list is not touched.
bool DoDevnUpdate(_NPC_S_MPI_MON_CLIENT_DATA* c, const NPC_BYTE* b, size_t len) {
  const char* h = "NPC_F_MPI_MON_CLT_PR_DoNoTransData_MONA_PUSH_DEVN_UPDATE_NODE";
  if (!CheckLen(h, len, NPC_D_MONA_PUSH_DEVN_UPDATE_BODY)) return false;
  const NPC_DWORD kind = RdLe32(b);
  _NPC_S_MPI_MON_DEV_NODE n = StartNode(c, RdLe32(b + 4));
  n.dwParentNodeId = RdLe32(b + 8);
  // One word holds three values: 0x00070201 gives node type 1, node kind 2 and vendor 7.
  const NPC_DWORD packed = RdLe32(b + 12);
  n.dwNodeType = packed & 0xFF;
  n.ucNodeKind = NPC_BYTE(packed >> 8);
  n.usVendorId = NPC_USHORT(packed >> 16);
  // The name field is only 32 bytes wide in this message, so the width sets the limit and not the
  // 127.
  ReadText(b + 16, 32, 127, n.sNodeName);
  ReadText(b + 48, 32, 31, n.sDevId);
  // The three low bytes are separate flags and the top byte is ignored: 0x00010001 sets the first
  // and the third.
  const NPC_DWORD flags = RdLe32(b + 80);
  n.ucIfPtz = NPC_BYTE(flags);
  n.ucIfVocTalk = NPC_BYTE(flags >> 8);
  n.ucIfLongLat = NPC_BYTE(flags >> 16);
  n.ucRecording = b[84];
  n.ucArming = b[85];
  n.ucIdType = b[86];
  // The cast keeps the sign, so 0xFFFFFFFF becomes -1.
  n.iLongitude = NPC_INT(RdLe32(b + 88));
  n.iLatitude = NPC_INT(RdLe32(b + 92));
  // The whole array is copied whatever the count says; the count tells how many of its values
  // apply.
  std::memcpy(n.ucPopedom, b + 96, NPC_D_MPI_MON_POPEDOM_MAX);
  n.iPopedomNum = CutPopedomCount(NPC_INT(RdLe32(b + 160)));
  n.dwPromptId = RdLe32(b + 164);
  // A refused node, for instance one that names itself as parent, is logged, but the application
  // still gets the push and the message counts as handled.
  if (!NPC_F_MPI_MON_CLT_PR_DevList_PutNode(c, n))
    npc::LogF(2, "%s NPC_F_MPI_MON_CLT_PR_DevList_UpdateNode_Lock fail.", h);
  PushNode(c, kind, n, h);
  return true;
}

// The longer form of the node update. It works like DoDevnUpdate on the tree, and for device nodes
// also passes the connection data on to the parameter list. The two layouts agree only in the
// first 16 bytes, so offsets cannot be carried over from one handler to the other.
bool DoNkmUpdate(_NPC_S_MPI_MON_CLIENT_DATA* c, const NPC_BYTE* b, size_t len) {
  const char* h = "NPC_F_MPI_MON_CLT_PR_DoNoTransData_MONA_PUSH_NKM_UPDATE_NODE";
  if (!CheckLen(h, len, NPC_D_MONA_PUSH_NKM_UPDATE_BODY)) return false;
  const NPC_DWORD kind = RdLe32(b);
  _NPC_S_MPI_MON_DEV_NODE n = StartNode(c, RdLe32(b + 4));
  n.dwParentNodeId = RdLe32(b + 8);
  const NPC_DWORD packed = RdLe32(b + 12);
  n.dwNodeType = packed & 0xFF;
  // Bits 8 to 15 of the packed word are not used here, and a kind the stored node had is reset.
  n.ucNodeKind = 0;
  n.usVendorId = NPC_USHORT(packed >> 16);
  ReadText(b + 16, 128, 127, n.sNodeName);
  ReadText(b + 144, 32, 31, n.sDevId);
  // The connection mode and device type have no place in the tree node; they are held for the
  // parameter record below.
  const NPC_DWORD connMode = RdLe32(b + 176);
  const NPC_DWORD devType = RdLe32(b + 180);
  n.ucIdType = b[184];
  // The connection text takes bytes 188 to 443, so the flags follow it at 444.
  const NPC_DWORD flags = RdLe32(b + 444);
  n.ucIfPtz = NPC_BYTE(flags);
  n.ucIfVocTalk = NPC_BYTE(flags >> 8);
  n.ucIfLongLat = NPC_BYTE(flags >> 16);
  n.ucRecording = b[448];
  n.ucArming = b[449];
  n.iLongitude = NPC_INT(RdLe32(b + 452));
  n.iLatitude = NPC_INT(RdLe32(b + 456));
  std::memcpy(n.ucPopedom, b + 460, NPC_D_MPI_MON_POPEDOM_MAX);
  n.iPopedomNum = CutPopedomCount(NPC_INT(RdLe32(b + 524)));
  n.dwPromptId = RdLe32(b + 528);
  if (!NPC_F_MPI_MON_CLT_PR_DevList_PutNode(c, n))
    npc::LogF(2, "%s NPC_F_MPI_MON_CLT_PR_DevList_UpdateNode_Lock fail.", h);
  // A node of type 0 changes the tree alone and gets no parameter entry.
  if (n.dwNodeType != 0) {
    _NPC_S_SMP_COM_BODY_MONA_DEV_PARAM p;
    std::memcpy(p.sDevId, n.sDevId, sizeof(p.sDevId));
    p.dwConnMode = connMode;
    p.dwDevType = devType;
    p.dwVendorId = n.usVendorId;
    ReadText(b + 188, 256, 255, p.sConnParam);
    p.ucIfPtz = n.ucIfPtz;
    p.ucIfVocTalk = n.ucIfVocTalk;
    p.ucIfLongLat = n.ucIfLongLat;
    p.iLongitude = n.iLongitude;
    p.iLatitude = n.iLatitude;
    p.dwPromptId = n.dwPromptId;
    // The tree lock was released inside PutNode, so the two locks are never held together. A false
    // result can also mean that the record was stored but its text did not parse.
    if (!NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock(c, p))
      npc::LogF(2, "NPC_F_MPI_MON_CLT_PR_DoNoTransData_MONA_PUSH_DEVN_UPDATE_NODE "
                   "NPC_F_MPI_MON_CLT_PR_DevParamList_UpdateDevParam_Lock fail.");
    std::memset(p.sConnParam, 0, sizeof(p.sConnParam));
  }
  // Queued after both lists are updated, and even when one of the updates failed.
  PushNode(c, kind, n, h);
  return true;
}

bool DoDelNode(_NPC_S_MPI_MON_CLIENT_DATA* c, const NPC_BYTE* b, size_t len) {
  const char* h = "NPC_F_MPI_MON_CLT_PR_DoNoTransData_MONA_PUSH_DEVN_DEL_NODE";
  if (!CheckLen(h, len, NPC_D_MONA_PUSH_DEL_NODE_BODY)) return false;
  const NPC_DWORD nodeId = RdLe32(b);
  _NPC_S_MPI_MON_PUSH_MSG m;
  m.SetType(NPC_D_MPI_MON_PUSH_TYPE_NODE_DELETE);
  m.SetU32(4, nodeId);
  NPC_F_MPI_MON_CLT_PR_PutPushMsg(c, m, h);
  // The result is not used: an id the tree does not have still gives the application a delete
  // record.
  NPC_F_MPI_MON_CLT_PR_DevList_DelNode(c, nodeId);
  return true;
}

// The body is a word for the all flag, a count and that many 32-bit values. The values go to the
// push record and to the login result, each with its own upper limit, so a long list may be cut
// differently in the two.
bool DoGpop(_NPC_S_MPI_MON_CLIENT_DATA* c, const NPC_BYTE* b, size_t len) {
  const char* h = "NPC_F_MPI_MON_CLT_PR_DoNoTransData_MONA_PUSH_UPDATE_GPOP";
  if (len < 8) {
    npc::LogF(2, "%s body length %zu error.", h, len);
    return false;
  }
  const NPC_DWORD all = RdLe32(b);
  const NPC_DWORD count = RdLe32(b + 4);
  // The division comes first so that count * 4 cannot overflow where size_t has 32 bits. A body of
  // 20 bytes allows (20 - 8) / 4 = 3 values; 21 bytes with a count of 3 passes that test and fails
  // the exact one.
  if (count > (len - 8) / 4 || len != 8 + size_t(count) * 4) {
    npc::LogF(2, "%s value count %u does not match the body of %zu bytes.", h, count, len);
    return false;
  }
  const NPC_DWORD kept =
      count < NPC_DWORD(NPC_D_MPI_MON_PUSH_GPOP_MAX_VALUES) ? count : NPC_D_MPI_MON_PUSH_GPOP_MAX_VALUES;
  _NPC_S_MPI_MON_PUSH_MSG m;
  m.SetType(NPC_D_MPI_MON_PUSH_TYPE_GPOP);
  m.SetU32(4, all);
  m.SetU32(8, kept);
  for (NPC_DWORD i = 0; i < kept; ++i) m.SetU32(12 + i * 4, RdLe32(b + 8 + i * 4));
  // The login result changes before the record is queued, so that the
  // application reading the record finds the new popedoms.
  {
    // The lock covers only the login result and is released before the put, which may wait 100 ms.
    std::lock_guard<std::mutex> lk(c->clientLock);
    c->tLoginOut.dwAllPopedom = all;
    // Cleared first, so a list shorter than the last one leaves no old values behind its end.
    std::memset(c->tLoginOut.ucPopedom, 0, sizeof(c->tLoginOut.ucPopedom));
    const NPC_DWORD n = count < NPC_DWORD(NPC_D_MPI_MON_POPEDOM_MAX) ? count : NPC_D_MPI_MON_POPEDOM_MAX;
    // Only the low byte of each little-endian value is kept here: 0x00000105 becomes 5, while the
    // push record holds the whole word.
    for (NPC_DWORD i = 0; i < n; ++i) c->tLoginOut.ucPopedom[i] = b[8 + i * 4];
    c->tLoginOut.iPopedomNum = NPC_INT(n);
  }
  NPC_F_MPI_MON_CLT_PR_PutPushMsg(c, m, h);
  return true;
}

}  // namespace

// Call it with no lock of the client held, since a full queue blocks the caller for up to 100 ms.
// After that the record is dropped and only the log tells of it. The whole fixed-size record is
// queued, whatever its type uses.
bool NPC_F_MPI_MON_CLT_PR_PutPushMsg(_NPC_S_MPI_MON_CLIENT_DATA* client,
                                     const _NPC_S_MPI_MON_PUSH_MSG& msg, const char* handler) {
  if (!NPC_F_TOOLS_QUEUE_SetData(client->hPushQueue, msg.bytes, NPC_INT(sizeof(msg.bytes)),
                                 NPC_D_MPI_MON_CLT_PUSH_PUT_WAIT_MS)) {
    npc::LogF(2, "%s NPC_F_TOOLS_QUEUE_SetData fail.", handler);
    return false;
  }
  return true;
}

// False means an unknown function or a body its handler rejected. True says only that the message
// was accepted; a failed list update or push is logged and not reported here.
bool NPC_F_MPI_MON_CLT_PR_DoNoTransData(_NPC_S_MPI_MON_CLIENT_DATA* client, NPC_DWORD funcId,
                                        const NPC_BYTE* body, size_t len) {
  switch (funcId) {
    case NPC_D_MONA_PUSH_ORDER: return DoOrder(client, body, len);
    case NPC_D_MONA_PUSH_PROMPT: return DoPrompt(client, body, len);
    case NPC_D_MONA_PUSH_DEVN_UPDATE_NODE: return DoDevnUpdate(client, body, len);
    case NPC_D_MONA_PUSH_DEVN_DEL_NODE: return DoDelNode(client, body, len);
    case NPC_D_MONA_PUSH_UPDATE_GPOP: return DoGpop(client, body, len);
    case NPC_D_MONA_PUSH_NKM_UPDATE_NODE: return DoNkmUpdate(client, body, len);
    default: return false;
  }
}

// Entry point for a received packet; user is the client record. The body is handed on as a pointer
// into the caller's buffer, and the handlers copy out what they keep before they return.
NPC_BOOL NPC_F_MPI_MON_TRANS_CALLBACK_RecvData(NPC_PVOID user, NPC_BYTE* data, NPC_INT length) {
  auto* client = static_cast<_NPC_S_MPI_MON_CLIENT_DATA*>(user);
  if (!client || !data || length < NPC_D_SMP_COM_PACKET_HEAD_SIZE) return 0;
  _NPC_S_SMP_COM_PACKET_HEAD head;
  if (!NPC_F_COM_PACKET_ReadPacketHead(data, size_t(length), &head)) return 0;
  const size_t bodyLen = size_t(length) - NPC_D_SMP_COM_PACKET_HEAD_SIZE;
  // The length stated in the head must equal the bytes received, so a cut packet or one with extra
  // bytes never reaches a handler.
  if (head.dwBodyLen != bodyLen) {
    npc::LogF(2, "NPC_F_MPI_MON_TRANS_CALLBACK_RecvData function 0x%x body length %u, %zu received.",
              head.dwFuncId, head.dwBodyLen, bodyLen);
    return 0;
  }
  return NPC_F_MPI_MON_CLT_PR_DoNoTransData(client, head.dwFuncId,
                                            data + NPC_D_SMP_COM_PACKET_HEAD_SIZE, bodyLen)
             ? 1
             : 0;
}

// ---------------------------------------------------------------- list parsers

namespace {

// Describes one field of a list item. The order of a table is both the order in the message and
// the order in the record; the width applies to the record alone, as texts vary in length in the
// message. The name is used for logging.
struct Field {
  enum Kind { kInt, kText } kind;
  const char* name;
  size_t width;  // text width in the record (4 for an integer)
};

// Smallest encoding of one item: tag, u16 length and the NUL of a text; tag
// and four bytes of an integer.
size_t MinItemSize(const Field* fields, size_t n) {
  // A recipe item, with one integer and five texts, takes at least 5 + 5 * 4 = 25 bytes.
  size_t s = 0;
  for (size_t i = 0; i < n; ++i) s += fields[i].kind == Field::kInt ? 5 : 4;
  return s;
}

// Turns count packed items into an array of fixed-size records, driven by the field table. On
// success the caller owns the array and releases it with free; on failure, and for a count of 0,
// the pointer is null, so the return value has to tell the two apart. Bytes left after the last
// item are not looked at.
NPC_BOOL ParseList(const char* parser, const Field* fields, size_t nFields, size_t recordSize,
                   const NPC_BYTE* data, NPC_INT length, NPC_INT count, NPC_BYTE** records) {
  if (!records) return 0;
  *records = nullptr;
  if (count < 0 || length < 0 || (length > 0 && !data)) {
    npc::LogF(2, "%s argument error.", parser);
    return 0;
  }
  // Bounds the count by what the body could hold before any memory is taken: 100 bytes of recipes
  // allow at most 4 items. Without it a tiny message could ask for a huge array.
  if (size_t(count) > size_t(length) / MinItemSize(fields, nFields)) {
    npc::LogF(2, "%s item count %d exceeds the body of %d bytes.", parser, count, length);
    return 0;
  }
  if (count == 0) return 1;
  // Zeroed memory leaves no stray heap bytes in places a field does not fill.
  auto* out = static_cast<NPC_BYTE*>(calloc(size_t(count), recordSize));
  if (!out) {
    npc::LogF(2, "%s malloc fail.", parser);
    return 0;
  }
  // One cursor runs through all items, as nothing marks where an item begins; a field read wrongly
  // would shift everything after it.
  NPC_INT cursor = 0;
  for (NPC_INT i = 0; i < count; ++i) {
    NPC_BYTE* rec = out + size_t(i) * recordSize;
    size_t off = 0;
    for (size_t f = 0; f < nFields; ++f) {
      const Field& fd = fields[f];
      bool ok;
      if (fd.kind == Field::kInt) {
        NPC_INT v = 0;
        ok = NPC_F_DS_CPX_GetNextData_INT(data, length, &cursor, &v);
        // Stored little-endian byte by byte, so the record layout does not depend on the host.
        if (ok) npc::WrLe32(rec + off, NPC_DWORD(v));
      } else {
        ok = NPC_F_DS_CPX_GetNextData_PB_STRING(data, length, &cursor, NPC_INT(fd.width),
                                                reinterpret_cast<NPC_CHAR*>(rec + off));
      }
      // One bad field discards the whole list, including the items already read; the caller's
      // pointer is still null at this point.
      if (!ok) {
        npc::LogF(2, "%s %s fail.", parser, fd.name);
        free(out);
        return 0;
      }
      // Moves by the width in the record, not by the bytes read: the announcement fields lie at 0,
      // 32, 52 and 180, however short their texts are.
      off += fd.width;
    }
  }
  *records = out;
  return 1;
}

constexpr Field kAnnoFields[] = {{Field::kText, "sMsgId", 32},
                             {Field::kText, "sMsgTime", 20},
                             {Field::kText, "sMsgTitle", 128},
                             {Field::kText, "sMsgContent", 1024}};
constexpr Field kRecipeFields[] = {{Field::kInt, "iWeek", 4},          {Field::kText, "sRtName", 12},
                               {Field::kText, "sMenuName", 64},    {Field::kText, "sBigPicUrl", 128},
                               {Field::kText, "sSmallPicUrl", 128}, {Field::kText, "sMenuIntrUrl", 128}};
constexpr Field kCurriculumFields[] = {{Field::kInt, "iWeek", 4},
                                   {Field::kText, "sCtName", 12},
                                   {Field::kText, "sCurriName", 128},
                                   {Field::kText, "sCurriContent", 512}};

constexpr size_t SumWidths(const Field* f, size_t n) {
  size_t s = 0;
  for (size_t i = 0; i < n; ++i) s += f[i].width;
  return s;
}
// The record size is the stride between items, so a table wider than it would write into the next
// record and past the end of the last. The widths add up to 1204, 464 and 656 bytes; changing a
// width without its constant stops the build.
static_assert(SumWidths(kAnnoFields, 4) == NPC_D_MPI_MON_ANNO_RECORD_SIZE);
static_assert(SumWidths(kRecipeFields, 6) == NPC_D_MPI_MON_KDG_RECIPE_RECORD_SIZE);
static_assert(SumWidths(kCurriculumFields, 4) == NPC_D_MPI_MON_KDG_CURRICULUM_RECORD_SIZE);

}  // namespace

// The three parsers differ only in field table and record size. The field count is written out, so
// it has to change along with the table, here and in the assertion above.
NPC_BOOL NPC_F_MPI_MON_PR_ParserAnnoRespBody(const NPC_BYTE* data, NPC_INT length, NPC_INT count,
                                             NPC_BYTE** records) {
  return ParseList("NPC_F_MPI_MON_PR_ParserAnnoRespBody", kAnnoFields, 4,
                   NPC_D_MPI_MON_ANNO_RECORD_SIZE, data, length, count, records);
}

NPC_BOOL NPC_F_MPI_MON_PR_KDG_ParserRecipesRespBody(const NPC_BYTE* data, NPC_INT length,
                                                    NPC_INT count, NPC_BYTE** records) {
  return ParseList("NPC_F_MPI_MON_PR_KDG_ParserRecipesRespBody", kRecipeFields, 6,
                   NPC_D_MPI_MON_KDG_RECIPE_RECORD_SIZE, data, length, count, records);
}

NPC_BOOL NPC_F_MPI_MON_PR_KDG_ParserCurriculumRespBody(const NPC_BYTE* data, NPC_INT length,
                                                       NPC_INT count, NPC_BYTE** records) {
  return ParseList("NPC_F_MPI_MON_PR_KDG_ParserCurriculumRespBody", kCurriculumFields, 4,
                   NPC_D_MPI_MON_KDG_CURRICULUM_RECORD_SIZE, data, length, count, records);
}
