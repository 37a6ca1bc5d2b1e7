/*
 * Turns the records of network and order messages into little-endian byte buffers and back.
 * Encoding begins with a zero-filled buffer of the full message length and its head, then places
 * the fields at fixed offsets and copies in variable data last. Decoding checks pointer, length
 * and message type first, then reads the body strictly in sequence, so an Encode and its Decode
 * have to change together. No state is kept between calls; decoded data and payload pointers lead
 * into the caller's message, while strings and device lists are held by the record.
 */
#include "npc/bus/NPC_PVM_Msg.h"

#include <cstring>

#include "npc/runtime/NPC_ByteOrder.h"

using npc::WrFixedStr;
using npc::WrLe16;
using npc::WrLe32;

namespace {

constexpr size_t kNetHead = _NPC_S_PVM_NET_MSG_HEAD::kSize;
constexpr size_t kOrderHead = _NPC_S_PVM_ORDER_MSG_HEAD::kSize;
// The media frame head travels in two lengths: 64 bytes in order messages and 60 bytes, without
// its last word, in the network media frame message.
constexpr size_t kFrameHead = _NPC_S_MON_MEDIA_FRAME_HEAD::kSize;
constexpr size_t kShortFrameHead = _NPC_S_MON_MEDIA_FRAME_HEAD::kShortSize;

// Layout checks: the last field of each fixed record ends at its size.
static_assert(kNetHead == 16 + 4);
static_assert(kOrderHead == 20 + 4);
static_assert(_NPC_S_PVM_NET_MSG_TCP_CONNECT::kSize == 208 + 4);
// 192 is the body length that NewNetMsg writes into the head of a link request: 212 - 20.
static_assert(_NPC_S_PVM_NET_MSG_TCP_CONNECT::kSize - kNetHead == 192);
// The address field has to end exactly where the first port is written, at +180.
static_assert(52 + _NPC_S_PVM_NET_MSG_TCP_CONNECT::kAddressLen == 180);
static_assert(_NPC_S_PVM_NET_MSG_CONN_IDS::kSize == 24 + 4);
static_assert(_NPC_S_PVM_NET_MSG_SEND_DATA::kFixedSize == 32 + 4);
static_assert(_NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE::kSize == 28 + 4);
static_assert(_NPC_S_PVM_NET_MSG_OOB_RECV::kFixedSize == 28 + 4);
static_assert(_NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::kFixedSize == 92);
static_assert(_NPC_S_PVM_ORDER_MEDIA_DATA::kFixedSize == 28 + kFrameHead);
static_assert(_NPC_S_PVM_ORDER_ALARM_DATA::kSize == 596 + 4);
// The alarm text at +80 ends where the two closing words begin.
static_assert(80 + 512 == 592);
static_assert(_NPC_S_PVM_ORDER_NOTIFY_DISCONNECT::kSize == 32 + 64);
static_assert(_NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA::kFixedSize == 32 + kFrameHead);
static_assert(_NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE::kSize == 36 + 4);
static_assert(_NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY::kSize == 56 + 4);
static_assert(_NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY::kSize == 96 + 4);
static_assert(_NPC_S_PVM_ORDER_QUERY_DEV_STATE::kRecordSize == 32 + 4);

// Creates the zeroed buffer for a whole network message and fills in its head. total counts the
// head too and must be at least 20, because the head is written unconditionally and the body
// length is total - 20. Bytes a caller doesn't set afterwards stay zero, which the encoders rely
// on for gaps.
NPC_PVM_BYTES NewNetMsg(NPC_DWORD type, NPC_DWORD kind, NPC_INT result, size_t total) {
  NPC_PVM_BYTES m(total, 0);
  _NPC_S_PVM_NET_MSG_HEAD h;
  h.dwMsgType = type;
  h.dwMsgKind = kind;
  h.iResult = result;
  h.dwBodyLen = NPC_DWORD(total - kNetHead);
  h.Write(m.data());
  return m;
}

// Reads the head of a network message of the given type and at least `need` bytes.
bool ReadNetMsg(const uint8_t* msg, size_t len, NPC_DWORD type, size_t need,
                _NPC_S_PVM_NET_MSG_HEAD* h) {
  // The length test comes before any field is read, so a caller that passes its full fixed size as
  // need can read all fixed fields without running short. Longer messages are accepted, and the
  // body length in the head isn't compared with len.
  return msg && len >= need && _NPC_S_PVM_NET_MSG_HEAD::Read(msg, len, h) && h->dwMsgType == type;
}

// Order counterpart of NewNetMsg, with a 24-byte head; total must be at least 24.
NPC_PVM_BYTES NewOrderMsg(NPC_DWORD orderId, NPC_DWORD kind, NPC_DWORD transId,
                          NPC_DWORD vendorId, NPC_INT result, size_t total) {
  NPC_PVM_BYTES m(total, 0);
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  h.dwOrderId = orderId;
  h.dwMsgKind = kind;
  h.dwTransId = transId;
  h.dwVendorId = vendorId;
  h.iResult = result;
  h.dwBodyLen = NPC_DWORD(total - kOrderHead);
  h.Write(m.data());
  return m;
}

// Builds an order message whose first body word is the camera connection id, so total must be at
// least 28. The event encoders pass *this as f, which hands over just the common front of their
// record.
NPC_PVM_BYTES NewEvent(NPC_DWORD orderId, const _NPC_S_PVM_ORDER_EVENT_FRONT& f, size_t total) {
  NPC_PVM_BYTES m = NewOrderMsg(orderId, f.dwMsgKind, f.dwTransId, f.dwVendorId, f.iResult, total);
  WrLe32(m.data() + 24, f.dwCameraConnId);
  return m;
}

bool ReadOrderMsg(const uint8_t* msg, size_t len, NPC_DWORD orderId, size_t need,
                  _NPC_S_PVM_ORDER_MSG_HEAD* h) {
  return msg && len >= need && _NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, len, h) &&
         h->dwOrderId == orderId;
}

// A reader over the whole message, past its head of `head` bytes.
npc::ByteReader Body(const uint8_t* msg, size_t len, size_t head) {
  // The reader starts at the beginning of the message and skips the head, so its position matches
  // the offsets used by the encoders.
  npc::ByteReader r(msg, len);
  r.Skip(head);
  return r;
}

// Reads the event front (order head and camera connection id); r is left
// at the event's own fields.
bool ReadEvent(const uint8_t* msg, size_t len, NPC_DWORD orderId, size_t need,
               _NPC_S_PVM_ORDER_EVENT_FRONT* f, npc::ByteReader* r) {
  // On a refused message neither f nor r is touched. On success r stands at +28, just past the
  // camera connection id, where the event's own fields start.
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  if (!ReadOrderMsg(msg, len, orderId, need, &h)) return false;
  *r = Body(msg, len, kOrderHead);
  f->dwMsgKind = h.dwMsgKind;
  f->dwTransId = h.dwTransId;
  f->dwVendorId = h.dwVendorId;
  f->iResult = h.iResult;
  f->dwCameraConnId = r->Le32();
  return r->ok();
}

// The 12-byte calendar record: u16 year, u16 month, day, hour, minute,
// second, then a 32-bit field.
void WriteDateTime(uint8_t* p, const _NPC_S_TD_DATE_TIME& t) {
  // Fills exactly 12 bytes; in the alarm record that is +64 to +75, directly before the alarm
  // value at +76.
  WrLe16(p + 0, t.usYear);
  WrLe16(p + 2, t.usMonth);
  p[4] = t.ucDay;
  p[5] = t.ucHour;
  p[6] = t.ucMinute;
  p[7] = t.ucSecond;
  WrLe32(p + 8, uint32_t(t.iMinSecond));
}

// Takes the reader by reference so that it moves on by 12 bytes and the caller can continue with
// the next field. The reads must keep the order used by WriteDateTime.
_NPC_S_TD_DATE_TIME ReadDateTime(npc::ByteReader& r) {
  _NPC_S_TD_DATE_TIME t{};
  t.usYear = r.Le16();
  t.usMonth = r.Le16();
  t.ucDay = r.U8();
  t.ucHour = r.U8();
  t.ucMinute = r.U8();
  t.ucSecond = r.U8();
  t.iMinSecond = NPC_INT(r.Le32());
  return t;
}

}  // namespace

// ---- Network messages ----------------------------------------------------

void _NPC_S_PVM_NET_MSG_HEAD::Write(uint8_t* out) const {
  // out must have room for 20 bytes; there is no length to check against.
  WrLe32(out + 0, dwMsgType);
  WrLe32(out + 4, dwMsgKind);
  WrLe32(out + 8, dwReserved);
  WrLe32(out + 12, uint32_t(iResult));
  WrLe32(out + 16, dwBodyLen);
}

// Reads into a local head and copies it out only when all five words were present, so *out keeps
// its old value on failure. The message type is not judged here; that is left to the callers.
bool _NPC_S_PVM_NET_MSG_HEAD::Read(const uint8_t* msg, size_t len, _NPC_S_PVM_NET_MSG_HEAD* out) {
  if (!msg || !out) return false;
  npc::ByteReader r(msg, len);
  _NPC_S_PVM_NET_MSG_HEAD h;
  h.dwMsgType = r.Le32();
  h.dwMsgKind = r.Le32();
  h.dwReserved = r.Le32();
  h.iResult = NPC_INT(r.Le32());
  h.dwBodyLen = r.Le32();
  if (!r.ok()) return false;
  *out = h;
  return true;
}

// A mode above 7 would spill into the device flag at bit 3, so it is refused and the word stays as
// it was. Example: mode 5 on 0x0123 clears the low three bits to 0x0120 and gives 0x0125.
bool NPC_C_PVM_ConnOptions::SetMediaTransMode(unsigned mode) {
  if (mode > 7) return false;
  word_ = NPC_WORD((word_ & ~0x7u) | mode);
  return true;
}

void NPC_C_PVM_ConnOptions::SetDeviceFlag(bool on) {
  // The bit operations are done in a wider integer type, hence the cast back to the 16-bit word;
  // the other 15 bits are kept.
  word_ = NPC_WORD(on ? (word_ | 0x8u) : (word_ & ~0x8u));
}

// An index above 15 would run into the AltSetup byte and is refused without a change. Example:
// index 3 on 0x0125 gives 0x0105 | 0x30 = 0x0135.
bool NPC_C_PVM_ConnOptions::SetExtraPortIndex(unsigned index) {
  if (index > 15) return false;
  word_ = NPC_WORD((word_ & ~0xF0u) | (index << 4));
  return true;
}

// Every byte value fits in bits 8-15, so unlike the two range-checked setters this one cannot
// fail. Example: value 2 on 0x0135 gives 0x0235.
void NPC_C_PVM_ConnOptions::SetAltSetup(NPC_BYTE value) {
  word_ = NPC_WORD((word_ & 0x00FFu) | (unsigned(value) << 8));
}

// The four fields cover all 16 bits, so any word is a valid set of options and comes back
// unchanged from ToWire.
NPC_C_PVM_ConnOptions NPC_C_PVM_ConnOptions::FromWire(NPC_WORD word) {
  NPC_C_PVM_ConnOptions o;
  o.word_ = word;
  return o;
}

// Serves the request as well as both answers: kind, result and the answer fields are written as
// they stand in the record.
NPC_PVM_BYTES _NPC_S_PVM_NET_MSG_TCP_CONNECT::Encode() const {
  NPC_PVM_BYTES m = NewNetMsg(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT, dwMsgKind, iResult, kSize);
  uint8_t* p = m.data();
  WrFixedStr(p + 20, kDevIdLen, sDevId);
  WrFixedStr(p + 52, kAddressLen, sAddress);
  WrLe16(p + 180, usPort);
  WrLe16(p + 182, usPort2);
  WrLe32(p + 184, dwModuleConnId);
  WrLe16(p + 188, tOptions.ToWire());
  // The options word ends at +189; bytes 190 to 195 are not written and keep the zeros from
  // NewNetMsg.
  WrLe32(p + 196, dwBusConnId);
  WrLe32(p + 200, dwState);
  WrLe32(p + 204, dwDetail);
  WrLe32(p + 208, dwCloudFirst);
  return m;
}

bool _NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(const uint8_t* msg, size_t len,
                                            _NPC_S_PVM_NET_MSG_TCP_CONNECT* out) {
  _NPC_S_PVM_NET_MSG_HEAD h;
  // With all 212 bytes guaranteed here, the sequential reads below cannot run short, and *out is
  // untouched if the message is refused.
  if (!out || !ReadNetMsg(msg, len, NPC_D_PVM_NET_MSG_NET_TCP_CONNECT, kSize, &h)) return false;
  npc::ByteReader r = Body(msg, len, kNetHead);
  out->dwMsgKind = h.dwMsgKind;
  out->iResult = h.iResult;
  // The two string fields take their full width whatever the length of the text: 20 + 32 = 52 for
  // the address and 52 + 128 = 180 for the port. A changed width would shift every later field.
  out->sDevId = r.FixedStr(kDevIdLen);
  out->sAddress = r.FixedStr(kAddressLen);
  out->usPort = r.Le16();
  out->usPort2 = r.Le16();
  out->dwModuleConnId = r.Le32();
  out->tOptions = NPC_C_PVM_ConnOptions::FromWire(r.Le16());
  // Moves the reader from +190 to +196; without it the bus connection id would be taken from the
  // gap.
  r.Skip(6);  // 190..195
  out->dwBusConnId = r.Le32();
  out->dwState = r.Le32();
  out->dwDetail = r.Le32();
  out->dwCloudFirst = r.Le32();
  return r.ok();
}

// The type comes from the record, because three message types share this layout. It is written
// unchecked, but Decode accepts only those three.
NPC_PVM_BYTES _NPC_S_PVM_NET_MSG_CONN_IDS::Encode() const {
  NPC_PVM_BYTES m = NewNetMsg(dwMsgType, dwMsgKind, iResult, kSize);
  WrLe32(m.data() + 20, dwModuleConnId);
  WrLe32(m.data() + 24, dwBusConnId);
  return m;
}

bool _NPC_S_PVM_NET_MSG_CONN_IDS::Decode(const uint8_t* msg, size_t len,
                                         _NPC_S_PVM_NET_MSG_CONN_IDS* out) {
  _NPC_S_PVM_NET_MSG_HEAD h;
  if (!out || !msg || len < kSize || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, len, &h)) return false;
  // ReadNetMsg compares with a single type, so the three allowed ones are tested here, before
  // anything is stored in *out.
  if (h.dwMsgType != NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT &&
      h.dwMsgType != NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA &&
      h.dwMsgType != NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE) {
    return false;
  }
  npc::ByteReader r = Body(msg, len, kNetHead);
  out->dwMsgType = h.dwMsgType;
  out->dwMsgKind = h.dwMsgKind;
  out->iResult = h.iResult;
  out->dwModuleConnId = r.Le32();
  out->dwBusConnId = r.Le32();
  return r.ok();
}

// The total is the 36 fixed bytes plus the data. For 100 data bytes the message has 136 bytes and
// the head states a body of 116.
NPC_PVM_BYTES _NPC_S_PVM_NET_MSG_SEND_DATA::Encode() const {
  NPC_PVM_BYTES m = NewNetMsg(NPC_D_PVM_NET_MSG_NET_SEND_DATA, dwMsgKind, iResult,
                              kFixedSize + dwDataLen);
  uint8_t* p = m.data();
  WrLe32(p + 20, dwModuleConnId);
  WrLe32(p + 24, dwBusConnId);
  WrLe32(p + 28, dwDataLen);
  WrLe32(p + 32, dwAuxWord);
  // With a null pData and a nonzero length the message still has its announced size, and the data
  // bytes remain zero.
  if (dwDataLen && pData) std::memcpy(p + 36, pData, dwDataLen);
  return m;
}

bool _NPC_S_PVM_NET_MSG_SEND_DATA::Decode(const uint8_t* msg, size_t len,
                                          _NPC_S_PVM_NET_MSG_SEND_DATA* out) {
  _NPC_S_PVM_NET_MSG_HEAD h;
  if (!out || !ReadNetMsg(msg, len, NPC_D_PVM_NET_MSG_NET_SEND_DATA, kFixedSize, &h)) return false;
  npc::ByteReader r = Body(msg, len, kNetHead);
  // The fields go into locals first, because the data length can be judged only after they are
  // read; *out is changed only once the whole message has been accepted.
  const NPC_DWORD moduleConnId = r.Le32();
  const NPC_DWORD busConnId = r.Le32();
  const NPC_DWORD n = r.Le32();
  const NPC_DWORD aux = r.Le32();
  const uint8_t* data = r.Here();
  // Refuses a length larger than what is left after the fixed part. Example: a 40-byte message has
  // 4 data bytes, so a stated length of 5 fails.
  if (!r.Need(n)) return false;
  out->dwMsgKind = h.dwMsgKind;
  out->iResult = h.iResult;
  out->dwModuleConnId = moduleConnId;
  out->dwBusConnId = busConnId;
  out->dwAuxWord = aux;
  out->pData = data;
  // The stated length counts, not the rest of the message; bytes after the data are ignored.
  out->dwDataLen = n;
  return true;
}

// Kind and result are fixed to a request with result 0, and Decode does not hand them out.
NPC_PVM_BYTES _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE::Encode() const {
  NPC_PVM_BYTES m = NewNetMsg(NPC_D_PVM_NET_MSG_NET_SWITCH_MEDIA_TRANS_MODE,
                              NPC_D_PVM_NET_MSG_TYPE_REQUEST, 0, kSize);
  WrLe32(m.data() + 20, dwModuleConnId);
  WrLe32(m.data() + 24, dwBusConnId);
  // A negative mode keeps its bit pattern through the unsigned word and becomes the same number
  // again in Decode.
  WrLe32(m.data() + 28, uint32_t(iMediaTransMode));
  return m;
}

bool _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE::Decode(
    const uint8_t* msg, size_t len, _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE* out) {
  _NPC_S_PVM_NET_MSG_HEAD h;
  if (!out || !ReadNetMsg(msg, len, NPC_D_PVM_NET_MSG_NET_SWITCH_MEDIA_TRANS_MODE, kSize, &h)) {
    return false;
  }
  npc::ByteReader r = Body(msg, len, kNetHead);
  out->dwModuleConnId = r.Le32();
  out->dwBusConnId = r.Le32();
  out->iMediaTransMode = NPC_INT(r.Le32());
  return r.ok();
}

// Laid out like the send-data message but without the auxiliary word, so the data starts at +32
// instead of +36.
NPC_PVM_BYTES _NPC_S_PVM_NET_MSG_OOB_RECV::Encode() const {
  NPC_PVM_BYTES m = NewNetMsg(NPC_D_PVM_NET_MSG_NET_OOB_RECV, NPC_D_PVM_NET_MSG_TYPE_REQUEST, 0,
                              kFixedSize + dwDataLen);
  uint8_t* p = m.data();
  WrLe32(p + 20, dwModuleConnId);
  WrLe32(p + 24, dwBusConnId);
  WrLe32(p + 28, dwDataLen);
  if (dwDataLen && pData) std::memcpy(p + 32, pData, dwDataLen);
  return m;
}

bool _NPC_S_PVM_NET_MSG_OOB_RECV::Decode(const uint8_t* msg, size_t len,
                                         _NPC_S_PVM_NET_MSG_OOB_RECV* out) {
  _NPC_S_PVM_NET_MSG_HEAD h;
  if (!out || !ReadNetMsg(msg, len, NPC_D_PVM_NET_MSG_NET_OOB_RECV, kFixedSize, &h)) return false;
  npc::ByteReader r = Body(msg, len, kNetHead);
  const NPC_DWORD moduleConnId = r.Le32();
  const NPC_DWORD busConnId = r.Le32();
  const NPC_DWORD n = r.Le32();
  const uint8_t* data = r.Here();
  // As with send data, the stated length must fit into the message before *out is changed.
  if (!r.Need(n)) return false;
  out->dwModuleConnId = moduleConnId;
  out->dwBusConnId = busConnId;
  out->pData = data;
  out->dwDataLen = n;
  return true;
}

NPC_PVM_BYTES _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::Encode() const {
  // The length word covers the short frame head and the payload together. For a 1000-byte payload
  // it is 1060, the message has 1092 bytes and the head states a body of 1072.
  NPC_DWORD n = NPC_DWORD(kShortFrameHead) + dwPayloadLen;
  NPC_PVM_BYTES m = NewNetMsg(NPC_D_PVM_NET_MSG_NET_RECV_MEDIA_FRAME,
                              NPC_D_PVM_NET_MSG_TYPE_REQUEST, 0, 32 + size_t(n));
  uint8_t* p = m.data();
  WrLe32(p + 20, dwModuleConnId);
  WrLe32(p + 24, dwBusConnId);
  WrLe32(p + 28, n);
  // Writes only 60 bytes, so the head ends at +92, where the payload is copied. A full 64-byte
  // head would overlap its first four bytes.
  tFrameHead.Write(p + 32, kShortFrameHead);
  if (dwPayloadLen && pPayload) std::memcpy(p + kFixedSize, pPayload, dwPayloadLen);
  return m;
}

bool _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::Decode(const uint8_t* msg, size_t len,
                                                 _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME* out) {
  _NPC_S_PVM_NET_MSG_HEAD h;
  if (!out || !ReadNetMsg(msg, len, NPC_D_PVM_NET_MSG_NET_RECV_MEDIA_FRAME, kFixedSize, &h)) {
    return false;
  }
  npc::ByteReader r = Body(msg, len, kNetHead);
  const NPC_DWORD moduleConnId = r.Le32();
  const NPC_DWORD busConnId = r.Le32();
  const NPC_DWORD n = r.Le32();  // the short frame head and the payload
  // A length below 60 has to be refused, because the subtraction for the payload length below is
  // unsigned and would wrap to a huge value.
  if (!r.ok() || n < kShortFrameHead || !r.Need(n)) return false;
  out->dwModuleConnId = moduleConnId;
  out->dwBusConnId = busConnId;
  // Reading the frame head moves the reader to +92, so this must happen before pPayload is taken
  // from the reader's position.
  out->tFrameHead = _NPC_S_MON_MEDIA_FRAME_HEAD::Read(r, kShortFrameHead);
  out->dwPayloadLen = n - NPC_DWORD(kShortFrameHead);
  // The data length word is not part of the 60 bytes received, so it is set from the payload
  // length to make the frame head complete.
  out->tFrameHead.dwDataLen = out->dwPayloadLen;
  out->pPayload = r.Here();
  return r.ok();
}

// ---- Order messages ------------------------------------------------------

void _NPC_S_PVM_ORDER_MSG_HEAD::Write(uint8_t* out) const {
  // out must have room for 24 bytes.
  WrLe32(out + 0, dwOrderId);
  WrLe32(out + 4, dwMsgKind);
  WrLe32(out + 8, dwTransId);
  WrLe32(out + 12, dwVendorId);
  WrLe32(out + 16, uint32_t(iResult));
  WrLe32(out + 20, dwBodyLen);
}

// Works like the network head reader: *out is replaced only when all six words could be read, and
// the order id is not checked.
bool _NPC_S_PVM_ORDER_MSG_HEAD::Read(const uint8_t* msg, size_t len,
                                     _NPC_S_PVM_ORDER_MSG_HEAD* out) {
  if (!msg || !out) return false;
  npc::ByteReader r(msg, len);
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  h.dwOrderId = r.Le32();
  h.dwMsgKind = r.Le32();
  h.dwTransId = r.Le32();
  h.dwVendorId = r.Le32();
  h.iResult = NPC_INT(r.Le32());
  h.dwBodyLen = r.Le32();
  if (!r.ok()) return false;
  *out = h;
  return true;
}

// Does not look at the order id, so it also returns a word for orders whose body starts with
// something else; the caller must know that the order carries a camera connection id. Needs at
// least 28 bytes and leaves *out alone otherwise.
bool NPC_F_PVM_ORDER_GetCameraConnId(const uint8_t* msg, size_t len, NPC_DWORD* out) {
  if (!msg || !out) return false;
  npc::ByteReader r = Body(msg, len, kOrderHead);
  const NPC_DWORD id = r.Le32();
  if (!r.ok()) return false;
  *out = id;
  return true;
}

NPC_PVM_BYTES NPC_F_PVM_ORDER_MakeResponse(const uint8_t* request, size_t len, NPC_INT result) {
  if (!request || len < kOrderHead) return {};
  // Copying the whole request keeps order id, transaction id, vendor id and body, so the answer
  // can be matched to its request. The body length also remains right because the size does not
  // change.
  NPC_PVM_BYTES m(request, request + len);
  // Offsets 4 and 16 are the kind and the result in the order head; they must follow any change of
  // _NPC_S_PVM_ORDER_MSG_HEAD::Write.
  WrLe32(m.data() + 4, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
  WrLe32(m.data() + 16, uint32_t(result));
  return m;
}

NPC_PVM_BYTES _NPC_S_PVM_ORDER_MEDIA_DATA::Encode() const {
  NPC_PVM_BYTES m = NewEvent(NPC_D_PVM_ORDER_MEDIA_DATA, *this, kFixedSize + dwPayloadLen);
  // Works on a copy because Encode is const; the copy's data length is set to the real payload
  // length, so a stale value in the record never reaches the message.
  _NPC_S_MON_MEDIA_FRAME_HEAD head = tFrameHead;
  head.dwDataLen = dwPayloadLen;
  head.Write(m.data() + 28);
  if (dwPayloadLen && pPayload) std::memcpy(m.data() + kFixedSize, pPayload, dwPayloadLen);
  return m;
}

bool _NPC_S_PVM_ORDER_MEDIA_DATA::Decode(const uint8_t* msg, size_t len,
                                         _NPC_S_PVM_ORDER_MEDIA_DATA* out) {
  // An empty reader as a placeholder: ReadEvent replaces it once the message has passed its
  // checks. The other event decoders do the same.
  npc::ByteReader r(msg, 0);
  if (!out || !ReadEvent(msg, len, NPC_D_PVM_ORDER_MEDIA_DATA, kFixedSize, out, &r)) return false;
  out->tFrameHead = _NPC_S_MON_MEDIA_FRAME_HEAD::Read(r);
  // After the 64-byte frame head everything left is payload: a 1092-byte message gives 1000 bytes,
  // a 92-byte one gives 0. Trailing bytes would therefore count as payload, unlike in the network
  // messages.
  out->dwPayloadLen = NPC_DWORD(r.remaining());
  out->pPayload = r.Here();
  return r.ok();
}

// The fields follow each other without gaps: the source ends at +60, the time at +76 and the text
// at +592.
NPC_PVM_BYTES _NPC_S_PVM_ORDER_ALARM_DATA::Encode() const {
  NPC_PVM_BYTES m = NewEvent(NPC_D_PVM_ORDER_ALARM_DATA, *this, kSize);
  uint8_t* p = m.data();
  WrFixedStr(p + 28, 32, sSource);
  WrLe32(p + 60, uint32_t(iAlarmType));
  WriteDateTime(p + 64, tAlarmTime);
  WrLe32(p + 76, uint32_t(iAlarmValue));
  WrFixedStr(p + 80, 512, sAlarmText);
  WrLe32(p + 592, dwWord1);
  WrLe32(p + 596, dwWord2);
  return m;
}

bool _NPC_S_PVM_ORDER_ALARM_DATA::Decode(const uint8_t* msg, size_t len,
                                         _NPC_S_PVM_ORDER_ALARM_DATA* out) {
  npc::ByteReader r(msg, 0);
  if (!out || !ReadEvent(msg, len, NPC_D_PVM_ORDER_ALARM_DATA, kSize, out, &r)) return false;
  out->sSource = r.FixedStr(32);
  out->iAlarmType = NPC_INT(r.Le32());
  // Consumes the 12 time bytes from the same reader, which leaves it at the alarm value.
  out->tAlarmTime = ReadDateTime(r);
  out->iAlarmValue = NPC_INT(r.Le32());
  out->sAlarmText = r.FixedStr(512);
  out->dwWord1 = r.Le32();
  out->dwWord2 = r.Le32();
  return r.ok();
}

NPC_PVM_BYTES _NPC_S_PVM_ORDER_NOTIFY_DISCONNECT::Encode() const {
  NPC_PVM_BYTES m = NewEvent(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, *this, kSize);
  WrLe32(m.data() + 28, uint32_t(iReasonCode));
  // The text field fills the message to its end: 32 + 64 = 96.
  WrFixedStr(m.data() + 32, 64, sReasonText);
  return m;
}

bool _NPC_S_PVM_ORDER_NOTIFY_DISCONNECT::Decode(const uint8_t* msg, size_t len,
                                                _NPC_S_PVM_ORDER_NOTIFY_DISCONNECT* out) {
  npc::ByteReader r(msg, 0);
  if (!out || !ReadEvent(msg, len, NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kSize, out, &r)) return false;
  out->iReasonCode = NPC_INT(r.Le32());
  out->sReasonText = r.FixedStr(64);
  return r.ok();
}

NPC_PVM_BYTES _NPC_S_PVM_ORDER_P2PPORT_DATA::Encode() const {
  NPC_PVM_BYTES m = NewEvent(NPC_D_PVM_ORDER_P2PPort_DATA, *this, kFixedSize + dwDataLen);
  // The word is written as the caller set it and is not derived from dwDataLen; a sender that
  // wants the length there must store it itself.
  WrLe32(m.data() + 28, dwWord);
  if (dwDataLen && pData) std::memcpy(m.data() + kFixedSize, pData, dwDataLen);
  return m;
}

bool _NPC_S_PVM_ORDER_P2PPORT_DATA::Decode(const uint8_t* msg, size_t len,
                                           _NPC_S_PVM_ORDER_P2PPORT_DATA* out) {
  npc::ByteReader r(msg, 0);
  if (!out || !ReadEvent(msg, len, NPC_D_PVM_ORDER_P2PPort_DATA, kFixedSize, out, &r)) return false;
  out->dwWord = r.Le32();
  out->pData = r.Here();
  // The data length is the rest of the message after +32, whatever dwWord says.
  out->dwDataLen = NPC_DWORD(r.remaining());
  return r.ok();
}

NPC_PVM_BYTES _NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA::Encode() const {
  NPC_PVM_BYTES m = NewEvent(NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA, *this, kFixedSize + dwPayloadLen);
  // This extra word moves the frame head to +32 and the payload to +96, four bytes further than in
  // the media data event.
  WrLe32(m.data() + 28, dwDownloadValue);
  _NPC_S_MON_MEDIA_FRAME_HEAD head = tFrameHead;
  head.dwDataLen = dwPayloadLen;
  head.Write(m.data() + 32);
  if (dwPayloadLen && pPayload) std::memcpy(m.data() + kFixedSize, pPayload, dwPayloadLen);
  return m;
}

bool _NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA::Decode(const uint8_t* msg, size_t len,
                                                _NPC_S_PVM_ORDER_REC_DOWNLOAD_DATA* out) {
  npc::ByteReader r(msg, 0);
  if (!out || !ReadEvent(msg, len, NPC_D_PVM_EVENT_REC_DOWNLOAD_DATA, kFixedSize, out, &r)) {
    return false;
  }
  out->dwDownloadValue = r.Le32();
  // Must follow the download value and precede the payload fields, since both of those are taken
  // from what the reader has left.
  out->tFrameHead = _NPC_S_MON_MEDIA_FRAME_HEAD::Read(r);
  out->dwPayloadLen = NPC_DWORD(r.remaining());
  out->pPayload = r.Here();
  return r.ok();
}

// Unlike the download data event this one has a fixed size and carries no frame head.
NPC_PVM_BYTES _NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE::Encode() const {
  NPC_PVM_BYTES m = NewEvent(NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE, *this, kSize);
  WrLe32(m.data() + 28, dwDownloadValue);
  WrLe32(m.data() + 32, dwState1);
  WrLe32(m.data() + 36, dwState2);
  return m;
}

bool _NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE::Decode(const uint8_t* msg, size_t len,
                                                 _NPC_S_PVM_ORDER_REC_DOWNLOAD_STATE* out) {
  npc::ByteReader r(msg, 0);
  if (!out || !ReadEvent(msg, len, NPC_D_PVM_EVENT_REC_DOWNLOAD_STATE, kSize, out, &r)) return false;
  out->dwDownloadValue = r.Le32();
  out->dwState1 = r.Le32();
  out->dwState2 = r.Le32();
  return r.ok();
}

// ---- Bus notices and the device-state order ------------------------------

NPC_PVM_BYTES _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY::Encode() const {
  // Uses NewOrderMsg directly, not NewEvent, because a bus notice has no camera connection id; its
  // own fields start right after the head at +24.
  NPC_PVM_BYTES m = NewOrderMsg(NPC_D_PVM_EVENT_SRV_DEV_STATE_NOTIFY,
                                NPC_D_PVM_ORDER_MSG_TYPE_NOTICE, dwTransId, dwVendorId, 0, kSize);
  WrFixedStr(m.data() + 24, 32, sDevId);
  WrLe32(m.data() + 56, uint32_t(iState));
  return m;
}

bool _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY::Decode(const uint8_t* msg, size_t len,
                                                   _NPC_S_PVM_EVENT_SRV_DEV_STATE_NOTIFY* out) {
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  if (!out || !ReadOrderMsg(msg, len, NPC_D_PVM_EVENT_SRV_DEV_STATE_NOTIFY, kSize, &h)) {
    return false;
  }
  npc::ByteReader r = Body(msg, len, kOrderHead);
  out->dwTransId = h.dwTransId;
  out->dwVendorId = h.dwVendorId;
  // Reads 31 of the 32 field bytes, so the id stays within 31 characters even if the last byte is
  // not zero. Skipping that byte brings the reader to the state at +56.
  out->sDevId = r.FixedStr(31);
  r.Skip(1);  // 55
  out->iState = NPC_INT(r.Le32());
  return r.ok();
}

// Both ports sit between the two address fields: +24 address, +40 and +42 ports, +44 second
// address, +60 flag text, +92 and +96 the closing values.
NPC_PVM_BYTES _NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY::Encode() const {
  NPC_PVM_BYTES m = NewOrderMsg(NPC_D_PVM_EVENT_CONN_SRV_INFO_NOTIFY,
                                NPC_D_PVM_ORDER_MSG_TYPE_NOTICE, dwTransId, dwVendorId, 0, kSize);
  uint8_t* p = m.data();
  WrFixedStr(p + 24, 16, sUstServerAddr);
  WrLe16(p + 40, usUstServerPort);
  WrLe16(p + 42, usAuthServerPort);
  WrFixedStr(p + 44, 16, sAuthServerAddr);
  WrFixedStr(p + 60, 32, sServerFlag);
  WrLe32(p + 92, uint32_t(iNatValue1));
  WrLe32(p + 96, uint32_t(iNatValue2));
  return m;
}

bool _NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY::Decode(const uint8_t* msg, size_t len,
                                                   _NPC_S_PVM_EVENT_CONN_SRV_INFO_NOTIFY* out) {
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  if (!out || !ReadOrderMsg(msg, len, NPC_D_PVM_EVENT_CONN_SRV_INFO_NOTIFY, kSize, &h)) {
    return false;
  }
  npc::ByteReader r = Body(msg, len, kOrderHead);
  out->dwTransId = h.dwTransId;
  out->dwVendorId = h.dwVendorId;
  // The order of these reads mirrors the offsets in Encode; swapping the two ports would exchange
  // their values unnoticed, as both have the same width.
  out->sUstServerAddr = r.FixedStr(16);
  out->usUstServerPort = r.Le16();
  out->usAuthServerPort = r.Le16();
  out->sAuthServerAddr = r.FixedStr(16);
  out->sServerFlag = r.FixedStr(32);
  out->iNatValue1 = NPC_INT(r.Le32());
  out->iNatValue2 = NPC_INT(r.Le32());
  return r.ok();
}

NPC_PVM_BYTES _NPC_S_PVM_ORDER_QUERY_DEV_STATE::Encode() const {
  // Three devices give 32 + 3 * 36 = 140 bytes. The count word is taken from the same list, so it
  // agrees with the records that follow.
  size_t total = kFixedSize + vDevices.size() * kRecordSize;
  NPC_PVM_BYTES m = NewOrderMsg(NPC_D_PVM_ORDER_SRV_QUERY_DEV_STATE, dwMsgKind, dwTransId,
                                dwVendorId, iResult, total);
  uint8_t* p = m.data();
  WrLe32(p + 24, uint32_t(vDevices.size()));
  WrLe32(p + 28, uint32_t(iWord2));
  for (size_t i = 0; i < vDevices.size(); ++i) {
    // Record i starts at 32 + i * 36, for example the third at +104; its state follows the 32 id
    // bytes.
    uint8_t* r = p + kFixedSize + i * kRecordSize;
    WrFixedStr(r, 32, vDevices[i].sDevId);
    WrLe32(r + 32, vDevices[i].dwState);
  }
  return m;
}

bool _NPC_S_PVM_ORDER_QUERY_DEV_STATE::Decode(const uint8_t* msg, size_t len,
                                              _NPC_S_PVM_ORDER_QUERY_DEV_STATE* out) {
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  if (!out || !ReadOrderMsg(msg, len, NPC_D_PVM_ORDER_SRV_QUERY_DEV_STATE, kFixedSize, &h)) {
    return false;
  }
  npc::ByteReader r = Body(msg, len, kOrderHead);
  const NPC_INT count = NPC_INT(r.Le32());
  const NPC_INT word2 = NPC_INT(r.Le32());
  // Dividing the remaining bytes avoids the overflow that multiplying a large count by 36 could
  // cause. A 140-byte message has 108 bytes left, room for 3 records, so a count of 4 is refused.
  // This also limits the reserve below to what the message can really hold; a count of 0 is
  // accepted and gives an empty list.
  if (!r.ok() || count < 0 || size_t(count) > r.remaining() / kRecordSize) return false;
  out->dwMsgKind = h.dwMsgKind;
  out->dwTransId = h.dwTransId;
  out->dwVendorId = h.dwVendorId;
  out->iResult = h.iResult;
  out->iWord2 = word2;
  // The record may be reused, so devices from an earlier decode are dropped before the new ones
  // are added.
  out->vDevices.clear();
  out->vDevices.reserve(size_t(count));
  for (NPC_INT i = 0; i < count; ++i) {
    // The id has to be read before the state, because each read advances the shared reader;
    // together they take the 36 bytes of one record.
    std::string devId = r.FixedStr(32);
    const NPC_DWORD state = r.Le32();
    out->vDevices.push_back({std::move(devId), state});
  }
  return r.ok();
}
