// ZVSP record search: the three search orders turned into the device's file
// queries, and the device's file lists turned into the records the orders
// expect.
#include <algorithm>
#include <cstring>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"

using npc::RdLe32;
using npc::WrLe32;

namespace {

// The length word at offset 20 of an order counts the bytes after this head, so AnswerFileList
// subtracts it from the full size of its answer.
constexpr size_t kOrderHead = _NPC_S_PVM_ORDER_MSG_HEAD::kSize;
// Order 0x220: 60 bytes, the count of the answer at 56.
constexpr size_t kRecFileOrderLen = 60;
// The count fills the last four bytes of the order (56 to 59), so the records of the answer start
// at 60, right behind it.
constexpr size_t kRecFileCountOff = 56;
// Orders 0x221 and 0x303: 92 bytes, the count at 88.
constexpr size_t kNspOrderLen = 92;
constexpr size_t kNspCountOff = 88;

}  // namespace

// Reads the camera connection id at offset 24, so the caller checks the order's length first. On
// success *dev is the camera's device. On nullptr the order has been answered already, and the
// caller must return without answering again.
NPC_C_PVM_DP_ZVSP_Protocol::Camera* NPC_C_PVM_DP_ZVSP_Protocol::SearchCamera(Bytes& order,
                                                                            Dev** dev) {
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), dev);
  if (cam == nullptr || QueryConnById((*dev)->dwOrderProTcpConnId) == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return nullptr;
  }
  return cam;
}

// On success the transaction stays open and holds the order until the device's answer arrives. On
// a failed send no answer can come, so the transaction is freed and the order is answered here;
// callers add no answer of their own.
bool NPC_C_PVM_DP_ZVSP_Protocol::SendSearch(Dev& dev, Camera& /*cam*/, Bytes& order,
                                            const NPC_PVM_ZVSP_BYTES& req, NPC_DWORD transId) {
  if (NPC_F_PVM_ZVSP_PRO_SendProDataToDev(dev.dwOrderProTcpConnId, req)) return true;
  npc::LogF(2, "ZVSP search order %#x NPC_F_PVM_ZVSP_PRO_SendProDataToDev fail.", RdLe32(order.data()));
  if (Trans* t = QueryTrans(transId)) FreeTrans(*t);
  AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
  return false;
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_QUERY_RECFILE(Bytes& order) {
  // The exact length makes every fixed offset below valid, and AnswerFileList later recognises
  // this kind of order by the same 60 bytes.
  if (order.size() != kRecFileOrderLen) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_QUERY_RECFILE order length %zu error.", order.size());
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  Dev* dev = nullptr;
  Camera* cam = SearchCamera(order, &dev);
  if (cam == nullptr) return;
  const uint8_t* o = order.data();
  _NPC_S_PVM_DP_ZVSP_QUERY_SELECT sel = NPC_F_PVM_ZVSP_MapRecFileMask(RdLe32(o + 52));
  NPC_DWORD transId = 0;
  // The transaction comes before the request because its id travels in the request and is what
  // leads the device's answer back to this order.
  if (!CreateTrans(o, order.size(), cam->dwCameraConnId, &transId)) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  // The order names no channel or stream here: the channel is the camera's own. The period's start
  // is at offset 28 and its end at 40.
  NPC_PVM_ZVSP_BYTES req = NPC_F_PVM_ZVSP_BuildQueryFile(transId, dev->dwLoginHandle,
                                                         NPC_DWORD(cam->iChNo), sel, o + 28, o + 40);
  SendSearch(*dev, *cam, order, req, transId);
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_NSP_QUERY_FILE(Bytes& order) {
  const NPC_DWORD id = RdLe32(order.data());
  const bool range = id == NPC_D_PVM_ORDER_NSP_QUERY_FILE_RANGE;
  if (order.size() != kNspOrderLen) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData order %#x length %zu error.", id, order.size());
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  Dev* dev = nullptr;
  Camera* cam = SearchCamera(order, &dev);
  if (cam == nullptr) return;
  const uint8_t* o = order.data();
  NPC_DWORD channel = RdLe32(o + 28);
  NPC_INT stream = NPC_INT(RdLe32(o + 32));
  NPC_DWORD fileKind = RdLe32(o + 36);
  NPC_DWORD recordKind = RdLe32(o + 40);
  // Kinds outside the known range become 0 instead of failing the order. For 0x221, a file kind of
  // 5 and a record kind of 4 both turn into 0.
  if (range) {
    if (recordKind >= 4) recordKind = 0;
  } else {
    if (fileKind >= 3) fileKind = 0;
    if (recordKind < 1 || recordKind > 3) recordKind = 0;
  }
  // The type bytes lie at 44 to 59, just before their count at 60, so a count of 40 is cut to 16
  // to stay inside them and the array.
  NPC_DWORD typeCount = std::min<NPC_DWORD>(RdLe32(o + 60), 16);
  uint8_t types[16] = {};
  // An unknown type becomes 0 in its place, so positions and count hold: 3, 20, 7 is passed on as
  // 3, 0, 7.
  for (NPC_DWORD i = 0; i < typeCount; ++i) types[i] = o[44 + i] >= 1 && o[44 + i] <= 15 ? o[44 + i] : 0;
  const uint8_t* start = o + 64;
  const uint8_t* end = o + 76;

  // Which query: 1 P3_QUERY_FILE, 2 P3_NSP_QUERY_FILE, 3 the range query.
  int kind = 0;
  const NPC_WORD ver = dev->usProVersion;
  if (range && dev->bySupportFileRange != 0) {
    kind = 3;
  } else {
    if (range)
      npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_NSP_QUERY_FILE_RANGE error code %d: the "
                   "device has no file range query, file query used.", NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
    // For devices without the range query the protocol version decides. From 0x0206 on, query 2
    // serves any stream. At 0x0205 it serves any stream for 0x303, but for 0x221 just streams
    // below 2. Older devices get query 1, which carries no stream number, so a stream above 0
    // leaves kind at 0. For example, stream 1 is accepted at 0x0205 and refused at 0x0204.
    if (ver >= 0x0206 || (range && ver >= 0x0205)) {
      kind = 2;
    } else if (ver == 0x0205) {
      kind = stream < 2 ? 2 : 0;
    } else if (stream <= 0) {
      kind = 1;
    } else {
      npc::LogF(2, stream == 1 ? "NPC_F_PVM_ZVSP_DoOrderData_ORDER_NSP_QUERY_FILE msg id error.not support sub stream"
                               : "NPC_F_PVM_ZVSP_DoOrderData_ORDER_NSP_QUERY_FILE msg id error.not support 3 stream");
    }
  }
  // Refused before a transaction exists, so there is nothing to free.
  if (kind == 0) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SUB_STREAM_NO_ERROR);
    return;
  }
  NPC_DWORD transId = 0;
  if (!CreateTrans(o, order.size(), cam->dwCameraConnId, &transId)) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  NPC_PVM_ZVSP_BYTES req;
  if (kind == 3) {
    req = NPC_F_PVM_ZVSP_BuildNspQueryFileRange(transId, dev->dwLoginHandle, channel, NPC_DWORD(stream),
                                                recordKind, types, typeCount, start, end);
  } else if (kind == 2) {
    req = NPC_F_PVM_ZVSP_BuildNspQueryFile(transId, dev->dwLoginHandle, channel, NPC_DWORD(stream),
                                           fileKind, recordKind, types, typeCount, start, end);
  } else {
    _NPC_S_PVM_DP_ZVSP_QUERY_SELECT sel;
    sel.dwFileKind = fileKind;
    sel.dwRecordKind = recordKind;
    // This query takes a single type, so types 5 and 6 search for 5 alone; with no types given,
    // the zeroed array supplies 0.
    sel.dwFileType = types[0];
    req = NPC_F_PVM_ZVSP_BuildQueryFile(transId, dev->dwLoginHandle, channel, sel, start, end);
  }
  SendSearch(*dev, *cam, order, req, transId);
}

// Finds the order through the transaction id in the answer, then either feeds a waiting time-based
// playback, passes the device's error up, or has AnswerFileList build the records.
void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_P3_QUERY_FILE_RESP(Dev& dev, const uint8_t* msg, size_t len) {
  const NPC_WORD msgId = npc::RdLe16(msg + 8);
  const _NPC_S_PVM_DP_ZVSP_MSG_INFO* info = NPC_F_PVM_ZVSP_FindMsgInfo(msgId);
  Trans* t = QueryTransOfDev(RdLe32(msg + 12), dev.iDevPos);
  if (t == nullptr || info == nullptr) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro %04x NPC_F_PVM_ZVSP_Trans_QueryTransData fail.", msgId);
    return;
  }
  Camera* cam = QueryCameraByConnId(t->dwCameraConnId);
  if (cam == nullptr) {
    FreeTrans(*t);
    return;
  }
  // The file list of a time-based playback on an older device.
  if (msgId == NPC_D_PVM_DP_ZVSP_P3_QUERY_FILE && t->vOrder.size() >= 4 &&
      RdLe32(t->vOrder.data()) == NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT) {
    FreeTrans(*t);
    // The playback may have left this state while the device searched; its list is then ignored
    // and the present flow is not disturbed.
    if (cam->iBackplayFlowState != NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_QUERY_FILE) {
      npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P3_QUERY_FILE playback state %d error.", cam->iBackplayFlowState);
      return;
    }
    if (!BuildTimeFileList(dev, *cam, msg, len)) StopBackplay(dev, *cam);
    return;
  }
  const char* text = nullptr;
  NPC_INT code = NPC_F_PVM_ZVSP_TransProErrorCode(msg[11], &text);
  npc::InfoF("ZVSP answer to %s: %d (%s)", info->pName, code, text);
  if (code != 0) {
    // The answer is built in the transaction's own order buffer, so it must go out before the
    // transaction is freed.
    AnswerOrderNow(t->vOrder, code);
    FreeTrans(*t);
    return;
  }
  // AnswerFileList walks the items by their count without a bounds check of its own and relies on
  // this test.
  if (!NPC_F_PVM_ZVSP_CheckListLength(*info, msg, len)) {
    // Left to expire: a list whose length does not match its count is not read.
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro %s list length %zu does not match its count %u, dropped.",
              info->pName, len, RdLe32(msg + info->dwListCountOffset));
    return;
  }
  AnswerFileList(*t, *cam, msg, len, msgId);
}

// Builds the answer as the held order followed by one converted record per item. The caller has
// checked the message id and the list length.
void NPC_C_PVM_DP_ZVSP_Protocol::AnswerFileList(Trans& t, Camera& cam, const uint8_t* msg,
                                                size_t len, NPC_WORD msgId) {
  const _NPC_S_PVM_DP_ZVSP_MSG_INFO* info = NPC_F_PVM_ZVSP_FindMsgInfo(msgId);
  const NPC_DWORD count = RdLe32(msg + info->dwListCountOffset);
  const uint8_t* items = msg + info->dwMinRecvLen;
  const size_t orderLen = t.vOrder.size();
  size_t recLen = 0, countOff = 0;
  // The order's length, not the device's message, picks the record layout: a 92-byte order
  // answered by P3_QUERY_FILE still gets the longer order's records.
  if (msgId == NPC_D_PVM_DP_ZVSP_P3_QUERY_FILE && orderLen == kRecFileOrderLen) {
    recLen = NPC_D_PVM_DP_ZVSP_REC_FILE_LEN;
    countOff = kRecFileCountOff;
  } else if (orderLen == kNspOrderLen) {
    recLen = NPC_D_PVM_DP_ZVSP_NSP_REC_FILE_LEN;
    countOff = kNspCountOff;
  } else {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro %s held order length %zu error, dropped.", info->pName, orderLen);
    return;
  }
  (void)len;
  // Zero-filled, so bytes a converter leaves alone go up as 0. An empty list gives just the order
  // with a count of 0.
  Bytes out(orderLen + recLen * size_t(count), 0);
  std::memcpy(out.data(), t.vOrder.data(), orderLen);
  // Just the 60-byte order has a mask at 52; in the 92-byte one that offset lies among the type
  // bytes.
  const NPC_DWORD mask = orderLen == kRecFileOrderLen ? RdLe32(t.vOrder.data() + 52) : 0;
  for (NPC_DWORD i = 0; i < count; ++i) {
    uint8_t* rec = out.data() + orderLen + recLen * i;
    if (msgId == NPC_D_PVM_DP_ZVSP_P3_QUERY_FILE) {
      const uint8_t* item = items + NPC_D_PVM_DP_ZVSP_FILE_ITEM_LEN * i;
      if (recLen == NPC_D_PVM_DP_ZVSP_REC_FILE_LEN)
        NPC_F_PVM_ZVSP_FileItemToRecFile(item, mask, rec);
      else
        NPC_F_PVM_ZVSP_FileItemToNspRecord(item, NPC_DWORD(cam.iChNo), rec);
    } else if (msgId == NPC_D_PVM_DP_ZVSP_P3_NSP_QUERY_FILE) {
      NPC_F_PVM_ZVSP_NspItemToNspRecord(items + NPC_D_PVM_DP_ZVSP_NSP_FILE_ITEM_LEN * i, rec);
    } else {
      NPC_F_PVM_ZVSP_RangeItemToNspRecord(items + NPC_D_PVM_DP_ZVSP_RANGE_ITEM_LEN * i, rec);
    }
  }
  if (msgId == NPC_D_PVM_DP_ZVSP_P3_NSP_QUERY_FILE_RANGE)
    npc::InfoF("ZVSP file range query succeeded: %u items", count);
  WrLe32(out.data() + 20, NPC_DWORD(out.size() - kOrderHead));
  WrLe32(out.data() + countOff, count);
  // Unlike the error path, the answer has its own copy of the order, so the transaction can be
  // freed before sending.
  FreeTrans(t);
  AnswerOrderNow(out, NPC_D_PVM_ERRORCODE_SUCCESS);
}
