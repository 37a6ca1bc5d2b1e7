/*
 * Gives protocol modules their shared plumbing: messages out to the bus, one deferred order
 * answer, bounded receive bytes, connect-order parsing and log damping. Net requests leave through
 * Net and order messages through SendUp, both ending in the one callback given to Init. A saved
 * order comes back out through AnswerOrder, so the busy check, the save and the later answer must
 * run in that order for each order to get a single answer. Only the repeat log takes a lock; the
 * other classes leave serialising their calls to the caller.
 */
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace npc::dp {

// Zero is drawn again because slot 0 with generation 0 would form id 0, which marks a free slot.
uint16_t NewGeneration() {
  uint16_t g = 0;
  while (g == 0) g = uint16_t(npc::Random32());
  return g;
}

// True means only that the callback was called; its outcome is not known here. An empty message,
// which holds nothing to send, is refused.
bool NPC_C_PVM_DP_Sender::Net(const NPC_PVM_BYTES& m) {
  if (cb_ == nullptr || m.empty()) return false;
  cb_(user_, NPC_D_PVM_EVENT_CLASS_NET_MSG, NPC_DWORD(vendorId_), m.data(), NPC_INT(m.size()));
  return true;
}

bool NPC_C_PVM_DP_Sender::Connect(const std::string& devId, const std::string& address, NPC_WORD port,
                                  NPC_DWORD moduleConnId, NPC_BYTE mediaTransMode) {
  if (moduleConnId == 0) return false;
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sDevId = devId;
  m.sAddress = address;
  m.usPort = port;
  m.dwModuleConnId = moduleConnId;
  if (!m.tOptions.SetMediaTransMode(mediaTransMode)) return false;
  return Net(m.Encode());
}

bool NPC_C_PVM_DP_Sender::Disconnect(NPC_DWORD moduleConnId, NPC_DWORD busConnId) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  m.dwMsgType = NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT;
  m.dwModuleConnId = moduleConnId;
  m.dwBusConnId = busConnId;
  return Net(m.Encode());
}

bool NPC_C_PVM_DP_Sender::ClearCache(NPC_DWORD moduleConnId, NPC_DWORD busConnId) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  m.dwMsgType = NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE;
  m.dwModuleConnId = moduleConnId;
  m.dwBusConnId = busConnId;
  return Net(m.Encode());
}

bool NPC_C_PVM_DP_Sender::SendData(NPC_DWORD moduleConnId, NPC_DWORD busConnId, const uint8_t* data,
                                   size_t len) {
  // Net passes the size on as a signed NPC_INT, so the data must stay 64 bytes below its maximum
  // to leave room for what Encode adds.
  if (data == nullptr || len == 0 || len > 0x7FFFFFFF - 64) return false;
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  m.dwModuleConnId = moduleConnId;
  m.dwBusConnId = busConnId;
  m.pData = data;
  m.dwDataLen = NPC_DWORD(len);
  return Net(m.Encode());
}

bool NPC_C_PVM_DP_Sender::AnswerOrder(const uint8_t* order, size_t len, NPC_INT result) {
  if (cb_ == nullptr || order == nullptr || len < _NPC_S_PVM_ORDER_MSG_HEAD::kSize) return false;
  NPC_PVM_BYTES a = NPC_F_PVM_ORDER_MakeResponse(order, len, result);
  if (a.empty()) return false;
  // The response is built from the order's own bytes, so the vendor id at +12 is overwritten with
  // this module's.
  npc::WrLe32(a.data() + 12, NPC_DWORD(vendorId_));
  return SendUp(a.data(), a.size());
}

bool NPC_C_PVM_DP_Sender::SendUp(const uint8_t* msg, size_t len) {
  if (cb_ == nullptr || msg == nullptr || len == 0) return false;
  cb_(user_, NPC_D_PVM_EVENT_CLASS_ORDER_MSG, NPC_DWORD(vendorId_), msg, NPC_INT(len));
  return true;
}

// Builds the event in place in media_, whose capacity survives between calls. The callback
// receives a pointer into that buffer, and the next call rewrites it. The body length excludes the
// order header but counts the fixed fields after it as well as the payload.
bool NPC_C_PVM_DP_Sender::SendMedia(NPC_DWORD cameraConnId, const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                                    const uint8_t* payload, size_t len) {
  constexpr size_t kFixed = _NPC_S_PVM_ORDER_MEDIA_DATA::kFixedSize;
  if (cb_ == nullptr || (len > 0 && payload == nullptr) || len > 0x7FFFFFFF - kFixed) return false;
  media_.resize(kFixed + len);
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  h.dwOrderId = NPC_D_PVM_ORDER_MEDIA_DATA;
  h.dwVendorId = NPC_DWORD(vendorId_);
  h.dwBodyLen = NPC_DWORD(kFixed - _NPC_S_PVM_ORDER_MSG_HEAD::kSize + len);
  h.Write(media_.data());
  npc::WrLe32(media_.data() + 24, cameraConnId);
  head.Write(media_.data() + 28, _NPC_S_MON_MEDIA_FRAME_HEAD::kShortSize);
  npc::WrLe32(media_.data() + 88, NPC_DWORD(len));
  if (len > 0) std::memcpy(media_.data() + kFixed, payload, len);
  return SendUp(media_.data(), media_.size());
}

bool NPC_C_PVM_DP_Sender::SendDisconnectNotice(NPC_DWORD cameraConnId, NPC_INT code,
                                               const std::string& text) {
  // 96 bytes are a 24-byte header and a 72-byte body: camera id (4), code (4) and text (64).
  uint8_t m[96] = {};
  _NPC_S_PVM_ORDER_MSG_HEAD h;
  h.dwOrderId = NPC_D_PVM_ORDER_NOTIFY_DISCONNECT;
  h.dwVendorId = NPC_DWORD(vendorId_);
  h.dwBodyLen = 72;
  h.Write(m);
  npc::WrLe32(m + 24, cameraConnId);
  npc::WrLe32(m + 28, NPC_DWORD(code));
  npc::WrFixedStr(m + 32, 64, text);
  return SendUp(m, sizeof(m));
}

bool NPC_C_PVM_DP_SavedOrder::Save(const uint8_t* order, size_t len) {
  if (order == nullptr || len < _NPC_S_PVM_ORDER_MSG_HEAD::kSize || Pending()) return false;
  bytes_.assign(order, order + len);
  savedMs_ = npc::Clock::NowMs();
  return true;
}
// With an order saved at 0 ms, a new one at 119999 ms is refused with busyResult. At 120000 ms the
// old one is answered with staleResult, which empties the slot, and false lets the caller go on to
// save the new one.
bool NPC_C_PVM_DP_SavedOrder::RefuseIfBusy(NPC_C_PVM_DP_Sender& out, const uint8_t* order, size_t len,
                                           NPC_INT busyResult, NPC_INT staleResult) {
  if (!Pending()) return false;
  const NPC_DWORD newId = len >= 4 ? npc::RdLe32(order) : 0, oldId = OrderId();
  char text[160];
  if (npc::Clock::NowMs() - savedMs_ >= kStaleMs) {
    std::snprintf(text, sizeof(text), "order 0x%X got no answer in %u s: answered as timed out for order 0x%X.",
                  unsigned(oldId), unsigned(kStaleMs / 1000), unsigned(newId));
    NPC_F_LOG_SR_WriteLog(text, 2);
    Answer(out, staleResult);
    return false;
  }
  std::snprintf(text, sizeof(text), "order 0x%X refused: order 0x%X on the same camera still waits for its answer.",
                unsigned(newId), unsigned(oldId));
  NPC_F_LOG_SR_WriteLog(text, 2);
  out.AnswerOrder(order, len, busyResult);
  return true;
}
NPC_DWORD NPC_C_PVM_DP_SavedOrder::OrderId() const {
  return bytes_.size() >= 4 ? npc::RdLe32(bytes_.data()) : 0;
}

bool NPC_C_PVM_DP_SavedOrder::Answer(NPC_C_PVM_DP_Sender& out, NPC_INT result) {
  if (bytes_.empty()) return false;
  std::vector<uint8_t> b;
  // The slot is emptied before the callback runs, so a nested or second Answer finds nothing to
  // send. The order is gone even when sending fails.
  b.swap(bytes_);
  return out.AnswerOrder(b.data(), b.size(), result);
}

bool NPC_C_PVM_DP_RecvBuffer::Append(const uint8_t* data, size_t len) {
  if (len == 0) return true;
  // Testing len against the limit first keeps limit_ - len from wrapping, and the subtraction
  // avoids a sum that could overflow.
  if (data == nullptr || len > limit_ || buf_.size() > limit_ - len) return false;
  buf_.insert(buf_.end(), data, data + len);
  return true;
}

void NPC_C_PVM_DP_RecvBuffer::Consume(size_t n) {
  if (n >= buf_.size()) {
    buf_.clear();
    return;
  }
  // The remaining bytes move to the front, so pointers taken earlier from Data() no longer hold.
  buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(n));
}

void NPC_C_PVM_DP_RecvBuffer::KeepTail(size_t n) {
  if (buf_.size() > n) Consume(buf_.size() - n);
}

NPC_S_PVM_DP_CONNECT_PARAMS::~NPC_S_PVM_DP_CONNECT_PARAMS() {
  std::fill(sPassword.begin(), sPassword.end(), '\0');
}

bool NPC_F_PVM_DP_ReadConnectOrder(const uint8_t* msg, size_t len, NPC_S_PVM_DP_CONNECT_PARAMS* out,
                                   size_t maxPassword) {
  constexpr size_t kTextAt = 28, kTextSize = 512;
  if (msg == nullptr || out == nullptr || len < kTextAt + kTextSize) return false;
  char text[kTextSize + 1] = {};
  // The extra last byte stays zero, so a text filling all 512 bytes is still terminated.
  std::memcpy(text, msg + kTextAt, kTextSize);
  NPC_INT vendor = 0, channel = 0, stream = 0;
  char devId[64] = {}, addr[128] = {}, user[64] = {}, pwd[64] = {};
  NPC_USHORT port = 0;
  const bool ok = NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(text, &vendor, devId, sizeof(devId), addr, sizeof(addr),
                                                            &port, user, sizeof(user), pwd, sizeof(pwd), &channel,
                                                            &stream);
  std::memset(text, 0, sizeof(text));
  // The buffers are larger than the 31-character limit, so a 32-character user is seen as too
  // long. The output is written only when everything passes, and is otherwise left as it was.
  const bool fits = std::strlen(devId) <= 31 && std::strlen(user) <= 31 && std::strlen(pwd) <= maxPassword;
  if (ok && fits) {
    out->sDevId = devId;
    out->sAddress = addr;
    out->usPort = port;
    out->sUser = user;
    out->sPassword = pwd;
    out->iChannel = channel;
    out->iStream = stream;
  }
  std::memset(pwd, 0, sizeof(pwd));
  return ok && fits;
}

// Repeats are reported only by a later call; no timer flushes them. The same text at 0, 3, 9 and
// 10 s is written at 0, held twice, then at 10 s gives "repeated 2 times" and the text again,
// starting a new run.
void NPC_C_PVM_DP_RepeatLog::Write(const std::string& text, int level) {
  std::lock_guard<std::mutex> lk(mu_);
  const uint64_t now = npc::Clock::NowMs();
  if (text == last_ && now - runStartMs_ < kRunMs) {
    ++held_;
    return;
  }
  if (held_ > 0) {
    // The text is cut to 480 characters so that the repeat count always fits behind it.
    char line[600];
    std::snprintf(line, sizeof(line), "%.480s (repeated %llu times)", last_.c_str(),
                  static_cast<unsigned long long>(held_));
    // The summary describes the previous text, so it goes out at that text's level, not the new
    // one.
    NPC_F_LOG_SR_WriteLog(line, lastLevel_);
  }
  held_ = 0;
  last_ = text;
  lastLevel_ = level;
  runStartMs_ = now;
  NPC_F_LOG_SR_WriteLog(text.c_str(), level);
}

}  // namespace npc::dp
