/*
 * Translates between the host's orders and the devices' ZVSP messages without opening a socket:
 * connects, sends and answers leave through one callback, while bus messages and orders enter
 * through two input methods. An order finds its camera, becomes a request and is kept in the
 * camera or in a transaction until an answer or a timer settles it. Received bytes are cut into
 * messages, checked for owner and length, then given to a handler that checks the flow state.
 * Connections, devices, cameras and transactions sit in fixed tables, linked by id or position.
 * Initialisation comes first, as it sets the callback.
 */
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Protocol.h"

#include <algorithm>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_SYS_Timer.h"

using npc::RdLe16;
using npc::RdLe32;
using npc::WrLe16;
using npc::WrLe32;

namespace {

// Order offsets below are absolute, so the body starts at 24: the camera connection id stands at
// 24 and the first argument word at 28.
constexpr size_t kOrderHead = _NPC_S_PVM_ORDER_MSG_HEAD::kSize;  // 24
// 612 bytes: the camera id at 24, 512 bytes of connection text at 28, two 32-byte vendor texts at
// 540 and 572, the client flag at 604 and the transfer mode at 608. DoOrder_CAMERA_CONNECT reads
// up to the last of these bytes.
constexpr size_t kConnectOrderLen = kOrderHead + 588;
// 256 bytes: after the head come the camera id, a level count at 28 and room for eight 28-byte
// levels from 32, since 32 + 8 x 28 = 256. DoTransAnswer fills the levels in place, so the size
// has to be exact.
constexpr size_t kQualityCapOrderLen = kOrderHead + 232;
// Answer to the three video quality orders when the device's protocol version is 0x0202 or lower.
constexpr NPC_INT kResultNotSupportProtocol = 205;
// Answer to the I-frame-only order for the same range of protocol versions; no request is sent
// then.
constexpr NPC_INT kResultOnlyIFrameOldDevice = 121;
// Goes into the end mark of the empty frame that DoOrder_SWITCH_CHANNEL sends up between the old
// and the new channel.
constexpr NPC_DWORD kEndMarkSwitch = 2;

// Both names are compared by content with the first vendor text of the connect order, and they
// switch on special cases in the login and in the channel change.
const char* kVendorBelqorak = "belqorak";
const char* kVendorWemb = "wemb";

// Time stamps and time-outs all use this one millisecond clock, so the unsigned differences taken
// in the timers are between like values.
uint64_t Now() { return npc::Clock::NowMs(); }

// Gives the upper 16 bits of a connection or transaction id. Zero is skipped so that slot 0 can
// never produce id 0, which QueryConnById takes as "no connection": after 0xFFFF the counter wraps
// to 0 and returns 1, giving slot 0 the id 0x00010000.
NPC_WORD NextGeneration(NPC_WORD& gen) {
  ++gen;
  if (gen == 0) gen = 1;
  return gen;
}

}  // namespace

// The tables get their size here and are not resized in this code, so references to connections
// and transactions stay good while handlers run. Slot numbers must fit in 16 bits because they
// form the lower half of the ids. Device entries start as null pointers and are allocated on first
// use.
NPC_C_PVM_DP_ZVSP_Protocol::NPC_C_PVM_DP_ZVSP_Protocol()
    : vConn_(NPC_D_PVM_DP_ZVSP_MAX_LOGIC_CONN),
      vDev_(NPC_D_PVM_DP_ZVSP_MAX_DEV),
      vTrans_(NPC_D_PVM_DP_ZVSP_MAX_TRANS) {
  // The protocol versions offered to a device in the first request after connecting. The count
  // below must equal the number of entries filled in, as only that many are passed to the request
  // builder.
  aVersions_[0] = 0x0101;
  aVersions_[1] = 0x0102;
  aVersions_[2] = 0x0103;
  iVersionCount_ = 3;
  // Generations start at random points, so ids differ between runs.
  for (Conn& c : vConn_) c.usGeneration = NPC_WORD(npc::Random32());
  for (Trans& t : vTrans_) t.usGeneration = NPC_WORD(npc::Random32());
}

// Tearing down still sends disconnect messages through the callback, so the callback and its user
// pointer must outlive this object.
NPC_C_PVM_DP_ZVSP_Protocol::~NPC_C_PVM_DP_ZVSP_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }

// Stores its arguments and starts nothing. The vendor id accompanies every event sent up, and
// until a callback is set the send functions only log a failure.
NPC_BOOL NPC_C_PVM_DP_ZVSP_Protocol::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                                     NPC_PVM_EventCallback callback,
                                                                     void* user) {
  iVendorId_ = vendorId;
  pCallback_ = callback;
  pUser_ = user;
  return NPC_TRUE;
}

// Devices go first, because deleting one also deletes its cameras and closes their connections by
// id; the later loops collect what is left. The timer server is stopped last, since the cameras'
// pace timers belong to it. A second call finds nothing in use and a null handle, so it does
// nothing.
void NPC_C_PVM_DP_ZVSP_Protocol::NPC_F_PVM_UninitDevProtocolModule() {
  for (auto& d : vDev_)
    if (d && d->bUsed) DeleteDevData(*d);
  for (Trans& t : vTrans_)
    if (t.bUsed) FreeTrans(t);
  for (Conn& c : vConn_)
    if (c.bUsed) DeleteLogicConn(c.dwConnId);
  if (hTimerServer_ != nullptr) NPC_F_SYS_TIMER_StopTimerServer(hTimerServer_);
  hTimerServer_ = nullptr;
}

// ---------------------------------------------------------------- sending

void NPC_C_PVM_DP_ZVSP_Protocol::SendNetMsg(const uint8_t* msg, size_t len) {
  if (pCallback_ == nullptr) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_SendNetMsg NPC_F_PVM_ZVSP_SendOrderEventData fail.");
    return;
  }
  // The receiver gets a borrowed pointer. Callers pass local or reused buffers that are gone or
  // overwritten soon after the call, so whatever is needed later has to be copied before the
  // callback returns.
  pCallback_(pUser_, NPC_D_PVM_EVENT_CLASS_NET_MSG, NPC_DWORD(iVendorId_), msg, NPC_INT(len));
}

// The counterpart of SendNetMsg towards the host: order answers, disconnect notices and media
// frames pass here, while messages about connections use the other event class. The pointer is
// borrowed in the same way.
void NPC_C_PVM_DP_ZVSP_Protocol::SendOrderEventData(const uint8_t* msg, size_t len) {
  if (pCallback_ == nullptr) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_SendOrderEventData callback missing, NPC_F_PVM_ZVSP_SendOrderEventData fail.");
    return;
  }
  pCallback_(pUser_, NPC_D_PVM_EVENT_CLASS_ORDER_MSG, NPC_DWORD(iVendorId_), msg, NPC_INT(len));
}

// Wraps one ZVSP packet in a bus message addressed with both connection ids. True means that the
// message was handed to the callback, not that the device received it. An id of 0, a stale id or
// an empty packet gives false, so callers may pass the result of a request builder without testing
// it for emptiness.
bool NPC_C_PVM_DP_ZVSP_Protocol::NPC_F_PVM_ZVSP_PRO_SendProDataToDev(NPC_DWORD connId,
                                                                     const uint8_t* data,
                                                                     size_t len) {
  Conn* c = QueryConnById(connId);
  if (c == nullptr || data == nullptr || len == 0) return false;
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  m.dwModuleConnId = c->dwConnId;
  m.dwBusConnId = c->dwBusConnId;
  m.pData = data;
  m.dwDataLen = NPC_DWORD(len);
  NPC_PVM_BYTES out = m.Encode();
  if (out.empty() || pCallback_ == nullptr) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_PRO_SendProDataToDev NPC_F_PVM_ZVSP_SendNetMsg fail.");
    return false;
  }
  SendNetMsg(out.data(), out.size());
  return true;
}

// The answer is the order itself with the type at 4 turned into a response and the result written
// at 16. Everything else goes back as it stands, so handlers write their output into the order's
// body before calling this. A buffer shorter than the head has no room for a result and is
// dropped.
void NPC_C_PVM_DP_ZVSP_Protocol::AnswerOrderNow(Bytes& order, NPC_INT result) {
  if (order.size() < kOrderHead) return;
  WrLe32(order.data() + 4, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
  WrLe32(order.data() + 16, uint32_t(result));
  SendOrderEventData(order.data(), order.size());
}

// For orders still in the caller's read-only memory: works on a copy, as answering rewrites the
// bytes. The caller has already checked the pointer and that the length is not negative.
void NPC_C_PVM_DP_ZVSP_Protocol::AnswerOrderNow(const uint8_t* msg, NPC_INT len, NPC_INT result) {
  Bytes copy(msg, msg + len);
  AnswerOrderNow(copy, result);
}

// Answers the order the camera is holding, whether it was a connect, an open or a file order. The
// order is moved out first, so the camera no longer counts as busy while the callback runs and a
// second call finds nothing to answer. That lets failure paths call this without asking whether an
// answer was already given.
void NPC_C_PVM_DP_ZVSP_Protocol::SendOrderRespMsg(Camera& cam, NPC_INT result) {
  if (cam.vHeldOrder.empty()) return;
  Bytes held;
  held.swap(cam.vHeldOrder);
  AnswerOrderNow(held, result);
}

// One login serves all cameras of a device, so its outcome is spread here to those still waiting.
// Cameras already connected, or given up by CameraTimer, are in another state and are skipped. The
// new state is set before the answer goes out, so it already holds when the host reacts.
void NPC_C_PVM_DP_ZVSP_Protocol::SendDevAllCameraConnRespMsg(Dev& dev, NPC_INT result) {
  uint64_t now = Now();
  for (Camera& cam : dev.aCamera) {
    if (!cam.bUsed || cam.iConnState != NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_CONNECTING) continue;
    cam.iConnState = result == 0 ? NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_CONNECTED
                                 : NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_NONE;
    cam.tConnStateTime = now;
    SendOrderRespMsg(cam, result);
  }
}

// An unrequested message for a loss that no waiting order can report. It changes no state here:
// the camera keeps its slot until it is deleted.
void NPC_C_PVM_DP_ZVSP_Protocol::SendDisconnectNotice(Camera& cam, NPC_INT code, const char* text) {
  _NPC_S_PVM_ORDER_NOTIFY_DISCONNECT m;
  m.dwVendorId = NPC_DWORD(iVendorId_);
  m.dwCameraConnId = cam.dwCameraConnId;
  m.iReasonCode = code;
  m.sReasonText = text;
  NPC_PVM_BYTES out = m.Encode();
  SendOrderEventData(out.data(), out.size());
}

// Builds the upward message in one buffer: order head at 0, camera id at 24, frame head at 28,
// then the payload. The frame head is copied and its data length replaced by len, so callers may
// leave that field unset. The payload may be null when len is 0, and it must not point into the
// shared buffer, which is resized first.
void NPC_C_PVM_DP_ZVSP_Protocol::SendMediaFrame(Camera& cam, const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                                                const uint8_t* payload, size_t len) {
  // One copy of the payload into the upward message; the bus copies it at
  // once, so the buffer is reused for the next frame.
  Bytes& m = vMediaMsg_;
  m.resize(_NPC_S_PVM_ORDER_MEDIA_DATA::kFixedSize + len);
  _NPC_S_PVM_ORDER_MSG_HEAD oh;
  oh.dwOrderId = NPC_D_PVM_ORDER_MEDIA_DATA;
  oh.dwMsgKind = NPC_D_PVM_ORDER_MSG_TYPE_REQUEST;
  oh.dwVendorId = NPC_DWORD(iVendorId_);
  // The body length leaves out the 24-byte order head but includes the camera id and the frame
  // head.
  oh.dwBodyLen = NPC_DWORD(m.size() - kOrderHead);
  oh.Write(m.data());
  WrLe32(m.data() + 24, cam.dwCameraConnId);
  _NPC_S_MON_MEDIA_FRAME_HEAD h = head;
  h.dwDataLen = NPC_DWORD(len);
  h.Write(m.data() + 28);
  if (len > 0) std::memcpy(m.data() + _NPC_S_PVM_ORDER_MEDIA_DATA::kFixedSize, payload, len);
  ++ullFramesUp_;
  ullBytesUp_ += len;
  SendOrderEventData(m.data(), m.size());
}

// ---------------------------------------------------------------- records

NPC_C_PVM_DP_ZVSP_Protocol::Conn* NPC_C_PVM_DP_ZVSP_Protocol::CreateLogicConn(NPC_INT type,
                                                                             NPC_INT devPos,
                                                                             NPC_INT camPos) {
  // Takes the first free slot and only reserves it. The caller still has to send the connect
  // message and store the id in its device or camera: messages arriving on a connection whose
  // owner does not name it are dropped.
  for (size_t i = 0; i < vConn_.size(); ++i) {
    Conn& c = vConn_[i];
    if (c.bUsed) continue;
    c.bUsed = true;
    // The slot is the lower half and the generation the upper: slot 5 with generation 0x1234
    // becomes 0x12340005. When the slot is used again the generation differs, so messages for the
    // former connection no longer match.
    c.dwConnId = NPC_DWORD(i) | (NPC_DWORD(NextGeneration(c.usGeneration)) << 16);
    // Stays 0 until the bus reports its own id; the disconnect and data handlers treat 0 as "not
    // known yet" and then match on the module id alone.
    c.dwBusConnId = 0;
    c.iLogicConnType = type;
    c.iDevPos = devPos;
    c.iCameraPos = camPos;
    c.tRecv.Clear();
    return &c;
  }
  npc::LogF(2, "NPC_F_PVM_ZVSP_CreateLogicConnData not idle pos.");
  return nullptr;
}

// The lower half finds the slot at once, and comparing the whole id rejects a former user of it.
// If slot 3 was 0x00020003 and is now 0x00030003, a late message for the first id gets null. Code
// that may have closed a connection calls this again instead of keeping the pointer.
NPC_C_PVM_DP_ZVSP_Protocol::Conn* NPC_C_PVM_DP_ZVSP_Protocol::QueryConnById(NPC_DWORD connId) {
  if (connId == 0) return nullptr;
  size_t slot = connId & 0xFFFF;
  if (slot >= vConn_.size()) return nullptr;
  Conn& c = vConn_[slot];
  return c.bUsed && c.dwConnId == connId ? &c : nullptr;
}

// Tells the bus to disconnect and then frees the slot; the message is built first because freeing
// clears both ids. An id of 0 or a stale one does nothing, so callers need not test it. The id
// stored in the device or camera is not touched here and is cleared by the caller.
void NPC_C_PVM_DP_ZVSP_Protocol::DeleteLogicConn(NPC_DWORD connId) {
  Conn* c = QueryConnById(connId);
  if (c == nullptr) return;
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  m.dwMsgType = NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT;
  m.dwModuleConnId = c->dwConnId;
  m.dwBusConnId = c->dwBusConnId;
  NPC_PVM_BYTES out = m.Encode();
  SendNetMsg(out.data(), out.size());
  // The buffer keeps its memory: a message being handled may still point into it.
  c->bUsed = false;
  c->dwConnId = 0;
  c->dwBusConnId = 0;
  c->iLogicConnType = 0;
  c->iDevPos = c->iCameraPos = -1;
  c->tRecv.Clear();
}

// Looks for a device record whose login a new camera can share. Address, port, device id and
// account must all agree, so two accounts never use the same login handle. A record that already
// has this channel and stream is passed over; if no other fits, null comes back with the flag set,
// and the connect order then creates a further record with its own login.
NPC_C_PVM_DP_ZVSP_Protocol::Dev* NPC_C_PVM_DP_ZVSP_Protocol::QueryDevByKey(
    const std::string& devId, const std::string& addr, NPC_WORD port, const std::string& user,
    const std::string& pwd, NPC_INT ch, NPC_INT stream, bool* cameraTaken) {
  *cameraTaken = false;
  Dev* taken = nullptr;
  for (auto& d : vDev_) {
    if (!d || !d->bUsed) continue;
    if (d->sDevId != devId || d->sAddress != addr || d->usPort != port || d->sUserName != user ||
        d->sPassword != pwd)
      continue;
    bool has = false;
    for (const Camera& c : d->aCamera)
      if (c.bUsed && c.iChNo == ch && c.iStreamNo == stream) has = true;
    if (!has) return d.get();
    taken = d.get();
  }
  *cameraTaken = taken != nullptr;
  return nullptr;
}

// A freed record is reset in place and its memory reused, so a reference still held further up the
// call chain after a deletion points at a live object with bUsed false. The positions are written
// again after the reset because connections refer to their device and camera by index, not by
// pointer.
NPC_C_PVM_DP_ZVSP_Protocol::Dev* NPC_C_PVM_DP_ZVSP_Protocol::CreateDevData() {
  for (size_t i = 0; i < vDev_.size(); ++i) {
    if (vDev_[i] && vDev_[i]->bUsed) continue;
    if (!vDev_[i]) vDev_[i] = std::make_unique<Dev>();
    else *vDev_[i] = Dev{};
    Dev& d = *vDev_[i];
    d.bUsed = true;
    d.iDevPos = NPC_INT(i);
    for (size_t k = 0; k < d.aCamera.size(); ++k) {
      d.aCamera[k].iCameraPos = NPC_INT(k);
      d.aCamera[k].iDevPos = NPC_INT(i);
    }
    return &d;
  }
  npc::LogF(2, "NPC_F_PVM_ZVSP_CreateDevData not idle pos.");
  return nullptr;
}

// Connect orders still waiting must be answered before this call, since deleting a camera resets
// it together with its held order. That is why the login failure paths call
// SendDevAllCameraConnRespMsg first. Connection ids of 0 are accepted by DeleteLogicConn, so a
// half-built device can be removed too.
void NPC_C_PVM_DP_ZVSP_Protocol::DeleteDevData(Dev& dev) {
  if (!dev.bUsed) return;
  npc::InfoF("ZVSP device deleted: address %s:%u, device id %s", dev.sAddress.c_str(),
             unsigned(dev.usPort), dev.sDevId.c_str());
  dev.bUsed = false;  // first, so deleting its cameras does not come back here
  for (Camera& cam : dev.aCamera)
    if (cam.bUsed) DeleteCameraData(dev, cam);
  DeleteLogicConn(dev.dwOrderProTcpConnId);
  DeleteLogicConn(dev.dwSecondProTcpConnId);
  dev.dwOrderProTcpConnId = dev.dwSecondProTcpConnId = 0;
  dev.iDevLoginState = NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_IDLE;
}

// Claims a slot and gives it only its positions; channel, stream and connection id are filled in
// by the connect order. Resetting the slot keeps state of an earlier camera from leaking into the
// new one. Null means that every slot of this device is taken.
NPC_C_PVM_DP_ZVSP_Protocol::Camera* NPC_C_PVM_DP_ZVSP_Protocol::CreateCameraData(Dev& dev) {
  for (size_t k = 0; k < dev.aCamera.size(); ++k) {
    Camera& c = dev.aCamera[k];
    if (c.bUsed) continue;
    c = Camera{};
    c.bUsed = true;
    c.iCameraPos = NPC_INT(k);
    c.iDevPos = dev.iDevPos;
    return &c;
  }
  npc::LogF(2, "NPC_F_PVM_ZVSP_CreateCameraData not idle pos.");
  return nullptr;
}

// Playback and talk are stopped while the camera's fields are still intact, because the reset
// wipes the ids and states they work from. Removing the last camera also removes the device and
// closes its command connection, so after this call the caller must not assume that dev is still
// in use.
void NPC_C_PVM_DP_ZVSP_Protocol::DeleteCameraData(Dev& dev, Camera& cam) {
  if (!cam.bUsed) return;
  StopBackplay(dev, cam);
  StopTalk(cam, "camera deleted");
  DeleteLogicConn(cam.dwMediaProTcpConnId);
  cam = Camera{};
  bool any = false;
  for (const Camera& c : dev.aCamera) any = any || c.bUsed;
  if (!any && dev.bUsed) DeleteDevData(dev);
}

// The id is the one the host chose in its connect order, not an index, hence the search over all
// devices. devOut may be null and is written only on a hit, so callers test the returned camera
// before they use the device.
NPC_C_PVM_DP_ZVSP_Protocol::Camera* NPC_C_PVM_DP_ZVSP_Protocol::QueryCameraByConnId(
    NPC_DWORD cameraConnId, Dev** devOut) {
  for (auto& d : vDev_) {
    if (!d || !d->bUsed) continue;
    for (Camera& c : d->aCamera) {
      if (c.bUsed && c.dwCameraConnId == cameraConnId) {
        if (devOut) *devOut = d.get();
        return &c;
      }
    }
  }
  return nullptr;
}

// Keeps a copy of the order so that DoTransAnswer can later complete and return it. The id is put
// together like a connection id and travels in the request; the device repeats it at offset 12 of
// its answer. False means that the table is full, and then transId is left unwritten.
bool NPC_C_PVM_DP_ZVSP_Protocol::CreateTrans(const uint8_t* order, size_t len,
                                             NPC_DWORD cameraConnId, NPC_DWORD* transId) {
  for (size_t i = 0; i < vTrans_.size(); ++i) {
    Trans& t = vTrans_[i];
    if (t.bUsed) continue;
    t.bUsed = true;
    t.dwTransId = NPC_DWORD(i) | (NPC_DWORD(NextGeneration(t.usGeneration)) << 16);
    t.dwCameraConnId = cameraConnId;
    t.tCreateTime = Now();
    t.vOrder.assign(order, order + len);
    *transId = t.dwTransId;
    return true;
  }
  return false;
}

// Needs no special case for id 0: generations are never 0, so no transaction in use has that id.
// The full comparison keeps a late answer from completing a newer order that took over the slot.
NPC_C_PVM_DP_ZVSP_Protocol::Trans* NPC_C_PVM_DP_ZVSP_Protocol::QueryTrans(NPC_DWORD transId) {
  size_t slot = transId & 0xFFFF;
  if (slot >= vTrans_.size()) return nullptr;
  Trans& t = vTrans_[slot];
  return t.bUsed && t.dwTransId == transId ? &t : nullptr;
}

void NPC_C_PVM_DP_ZVSP_Protocol::FreeTrans(Trans& t) {
  t.bUsed = false;
  t.dwTransId = 0;
  t.dwCameraConnId = 0;
  // Swapping with an empty vector gives the order's memory back, while clear() would keep its
  // capacity in every slot once used.
  Bytes().swap(t.vOrder);
}

// ---------------------------------------------------------------- net messages

void NPC_C_PVM_DP_ZVSP_Protocol::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  size_t n = size_t(len);
  // The head is read only to choose a handler; each handler decodes the whole message again and
  // drops it when that fails. Types without a case are ignored.
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT: DoNetData_NET_TCP_CONNECT(msg, n); break;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT: DoNetData_NET_TCP_DISCONNECT(msg, n); break;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA: DoNetData_NET_SEND_DATA(msg, n); break;
    case NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA: DoNetData_NET_REDIRECT_DATA(msg, n); break;
    case NPC_D_PVM_NET_MSG_NET_RECV_MEDIA_FRAME: DoNetData_NET_RECV_MEDIA_FRAME(msg, n); break;
    default: break;
  }
}

// The bus reports a connect in steps. "Setting up" only supplies the bus id, and "finished"
// carries the result, which goes to the flow that opened the connection. Before that, the
// connection must still belong to a live device, and the device or camera must still name this
// very connection.
void NPC_C_PVM_DP_ZVSP_Protocol::DoNetData_NET_TCP_CONNECT(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, len, &m)) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT message length %zu error.", len);
    return;
  }
  Conn* c = QueryConnById(m.dwModuleConnId);
  if (c == nullptr) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT NPC_F_PVM_ZVSP_QueryLogicConnDataById fail.");
    return;
  }
  if (m.dwState == NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP) {
    // Stored before the result is known, so that giving up early can already send a disconnect
    // carrying the bus's own id.
    c->dwBusConnId = m.dwBusConnId;
    npc::InfoF("ZVSP connection %08x setting up", c->dwConnId);
    return;
  }
  if (m.dwState != NPC_D_PVM_NET_CONNECT_STATE_FINISHED) {
    npc::InfoF("ZVSP connection %08x state %u", c->dwConnId, m.dwState);
    return;
  }
  c->dwBusConnId = m.dwBusConnId;
  if (c->iLogicConnType < 1 || c->iLogicConnType > 5 || c->iDevPos < 0 ||
      size_t(c->iDevPos) >= vDev_.size() || !vDev_[c->iDevPos] || !vDev_[c->iDevPos]->bUsed) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT iLogicConnType %d error.",
              c->iLogicConnType);
    return;
  }
  Dev& dev = *vDev_[c->iDevPos];
  switch (c->iLogicConnType) {
    case NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_ORDER:
      // A device whose command connection has been replaced or dropped no longer names this id,
      // and a late result must not drive its login.
      if (dev.dwOrderProTcpConnId == c->dwConnId)
        OnOrderConnResult(*c, dev, m.iResult, NPC_BYTE(m.dwDetail));
      break;
    case NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_MEDIA: {
      if (c->iCameraPos < 0 || c->iCameraPos >= NPC_D_PVM_DP_ZVSP_MAX_CAMERA) break;
      Camera& cam = dev.aCamera[c->iCameraPos];
      if (cam.bUsed && cam.dwMediaProTcpConnId == c->dwConnId) OnMediaConnResult(*c, cam, m.iResult);
      break;
    }
    case NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_FILE_DOWN: {
      if (c->iCameraPos < 0 || c->iCameraPos >= NPC_D_PVM_DP_ZVSP_MAX_CAMERA) break;
      Camera& cam = dev.aCamera[c->iCameraPos];
      // Live view and file transfer share the camera's one media connection id; the connection
      // type decides which flow receives the result.
      if (cam.bUsed && cam.dwMediaProTcpConnId == c->dwConnId) OnFileConnResult(*c, dev, cam, m.iResult);
      break;
    }
    case NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_TALK: {
      if (c->iCameraPos < 0 || c->iCameraPos >= NPC_D_PVM_DP_ZVSP_MAX_CAMERA) break;
      Camera& cam = dev.aCamera[c->iCameraPos];
      if (cam.bUsed && cam.dwTalkProTcpConnId == c->dwConnId) OnTalkConnResult(*c, dev, cam, m.iResult);
      break;
    }
    default:
      npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT connection type %d not served.",
                c->iLogicConnType);
      break;
  }
}

// Handles a connection that the bus has already lost. The slot is freed at once, then the loss is
// reported in the way the type calls for: command channel, second channel, talk, file transfer or
// live view. Each branch first checks that the owner still names the lost connection, so a late
// notice cannot disturb its successor.
void NPC_C_PVM_DP_ZVSP_Protocol::DoNetData_NET_TCP_DISCONNECT(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &m) ||
      m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST)
    return;
  Conn* c = QueryConnById(m.dwModuleConnId);
  if (c == nullptr || (c->dwBusConnId != 0 && c->dwBusConnId != m.dwBusConnId)) {
    npc::InfoF("ZVSP disconnect for a connection no longer held: %08x/%08x", m.dwModuleConnId,
               m.dwBusConnId);
    return;
  }
  npc::InfoF("ZVSP connection %08x (type %d) disconnected", c->dwConnId, c->iLogicConnType);
  // Copied out because the slot is cleared below, while the owner still has to be found and
  // compared with this id.
  NPC_DWORD connId = c->dwConnId;
  NPC_INT type = c->iLogicConnType;
  NPC_INT devPos = c->iDevPos;
  NPC_INT camPos = c->iCameraPos;
  // The bus already dropped it: free the slot without telling the bus.
  c->bUsed = false;
  c->dwConnId = 0;
  c->dwBusConnId = 0;
  c->iLogicConnType = 0;
  c->iDevPos = c->iCameraPos = -1;
  c->tRecv.Clear();
  if (devPos < 0 || size_t(devPos) >= vDev_.size() || !vDev_[devPos] || !vDev_[devPos]->bUsed) return;
  Dev& dev = *vDev_[devPos];
  if (type == NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_ORDER) {
    if (dev.dwOrderProTcpConnId != connId) return;
    dev.dwOrderProTcpConnId = 0;
    // Waiting cameras are answered first, which moves them out of the connecting state. The loop
    // after it therefore sends the notice only to cameras that were connected before, and none
    // hears of the loss twice.
    SendDevAllCameraConnRespMsg(dev, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    for (Camera& cam : dev.aCamera)
      if (cam.bUsed && cam.iConnState == NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_CONNECTED)
        SendDisconnectNotice(cam, 200, "command channel disconnected");
    // Later connects log in again instead of joining a dead record.
    dev.iDevLoginState = NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_IDLE;
    dev.tLoginStateTime = Now();
    dev.bHeartbeatRecv = false;
    return;
  }
  if (type == NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_SECOND) {
    if (dev.dwSecondProTcpConnId == connId) dev.dwSecondProTcpConnId = 0;
    return;
  }
  if (camPos < 0 || camPos >= NPC_D_PVM_DP_ZVSP_MAX_CAMERA) return;
  Camera& cam = dev.aCamera[camPos];
  if (type == NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_TALK) {
    if (!cam.bUsed || cam.dwTalkProTcpConnId != connId) return;
    cam.dwTalkProTcpConnId = 0;  // already gone at the bus
    if (!cam.vTalkHeldOrder.empty()) {
      Bytes held;
      held.swap(cam.vTalkHeldOrder);
      AnswerOrderNow(held, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    }
    StopTalk(cam, "talk connection closed");
    return;
  }
  if (!cam.bUsed || cam.dwMediaProTcpConnId != connId) return;
  // Cleared before the clean-up, as the id no longer names a connection.
  cam.dwMediaProTcpConnId = 0;
  if (type == NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_FILE_DOWN) {
    // A transfer that loses its connection has failed, whatever it had
    // received: a download short of its end is never complete.
    if (!cam.vHeldOrder.empty())
      SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    else if (cam.bDownload && !cam.bEndOfFile)
      SendDownloadState(cam, NPC_D_PVM_DP_ZVSP_DOWN_STATE_FAIL, 0);
    else if (!cam.bDownload)
      SendDisconnectNotice(cam, NPC_D_PVM_ERRORCODE_CONN_CLOSED, "playback connection broken");
    StopBackplay(dev, cam);
    return;
  }
  // A camera still waiting for its open or channel switch gets the failure as the answer to that
  // order; one already playing gets a notice. The flow state stays as it is, so a new open is
  // refused until DoOrder_CLOSE_REALPLAY has reset the camera.
  if (cam.vHeldOrder.empty())
    SendDisconnectNotice(cam, 1, "camera media connection broken");
  else
    SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoNetData_NET_SEND_DATA(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, len, &m)) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_SEND_DATA data length error.");
    return;
  }
  // Only requests carry received bytes; other kinds and empty data are ignored.
  if (m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST || m.dwDataLen == 0) return;
  Conn* c = QueryConnById(m.dwModuleConnId);
  if (c == nullptr || (c->dwBusConnId != 0 && c->dwBusConnId != m.dwBusConnId)) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_SEND_DATA NPC_F_PVM_ZVSP_QueryLogicConnDataById fail.");
    return;
  }
  // The auxiliary word is passed on as the backlog, which ApplyBacklogRule compares with its
  // limit.
  NPC_F_PVM_ZVSP_DoRecvProData(*c, m.pData, m.dwDataLen, m.dwAuxWord);
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoNetData_NET_REDIRECT_DATA(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &m)) return;
  Conn* c = QueryConnById(m.dwModuleConnId);
  if (c == nullptr) return;
  // Bytes left from the old route are the start of a message whose rest will not come. Kept, they
  // would be joined to the first bytes of the new route and break the framing.
  c->tRecv.Clear();
  // Only the media and file links carry frames up; talk only sends.
  if (c->iLogicConnType < NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_MEDIA ||
      c->iLogicConnType == NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_TALK)
    return;
  Dev* dev = c->iDevPos >= 0 && size_t(c->iDevPos) < vDev_.size() ? vDev_[c->iDevPos].get() : nullptr;
  if (dev == nullptr || !dev->bUsed || c->iCameraPos < 0 || c->iCameraPos >= NPC_D_PVM_DP_ZVSP_MAX_CAMERA)
    return;
  Camera& cam = dev->aCamera[c->iCameraPos];
  if (!cam.bUsed) return;
  // The new route may build up a backlog of its own, so one more clear-cache request is allowed.
  cam.bClearCacheSent = false;
  // An otherwise default frame head with a special media type and 20 zero bytes of payload tells
  // the receiver to reopen its decoder before frames of the new route arrive.
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER;
  const uint8_t zeros[20] = {};
  SendMediaFrame(cam, h, zeros, sizeof(zeros));
  npc::InfoF("ZVSP camera %08x: connection re-routed, reopen-decoder frame sent", cam.dwCameraConnId);
  // The new route may begin in the middle of a message, so the next bytes go through the scan for
  // a packet start instead of being read as a head.
  cam.bResync = true;
}

// Takes frames that already have a frame head and so skip the ZVSP framing. Video goes up
// unchanged. Audio joins the path of the framed messages, for which the codec in the head is first
// turned back into the device's code.
void NPC_C_PVM_DP_ZVSP_Protocol::DoNetData_NET_RECV_MEDIA_FRAME(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME m;
  if (!_NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::Decode(msg, len, &m) || m.dwPayloadLen == 0) return;
  Conn* c = QueryConnById(m.dwModuleConnId);
  if (c == nullptr || c->iLogicConnType != NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_MEDIA) return;
  Dev* dev = c->iDevPos >= 0 && size_t(c->iDevPos) < vDev_.size() ? vDev_[c->iDevPos].get() : nullptr;
  if (dev == nullptr || !dev->bUsed || c->iCameraPos < 0 || c->iCameraPos >= NPC_D_PVM_DP_ZVSP_MAX_CAMERA)
    return;
  Camera& cam = dev->aCamera[c->iCameraPos];
  if (!cam.bUsed || cam.dwMediaProTcpConnId != c->dwConnId) return;
  if (m.tFrameHead.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO) {
    SendMediaFrame(cam, m.tFrameHead, m.pPayload, m.dwPayloadLen);
    return;
  }
  if (m.tFrameHead.dwMediaType != NPC_D_MON_MEDIA_TYPE_AUDIO) return;
  // SendAudioUp works with the device's numbers: 1 raw, 2 G.711 A-law, 3 G.711 u-law, 4 IMA ADPCM.
  NPC_DWORD codec = 0;
  switch (m.tFrameHead.dwAudioCodec) {
    case NPC_D_MON_AUDIO_CODEC_RAW: codec = 1; break;
    case NPC_D_MON_AUDIO_CODEC_G711A: codec = 2; break;
    case NPC_D_MON_AUDIO_CODEC_G711U: codec = 3; break;
    case NPC_D_MON_AUDIO_CODEC_IMA_ADPCM: codec = 4; break;
    default:
      npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_RECV_MEDIA_FRAME audio codec %u error.",
                m.tFrameHead.dwAudioCodec);
      return;
  }
  SendAudioUp(cam, m.tFrameHead, codec, m.pPayload, m.dwPayloadLen);
}

// ---------------------------------------------------------------- framing

void NPC_C_PVM_DP_ZVSP_Protocol::ApplyBacklogRule(Conn& conn, Camera& cam, NPC_DWORD backlog) {
  // Nothing can be judged before DoPro_PE_VIDEO_FRAME has measured a frame size and seen a frame
  // rate. Once a request has been sent, no other follows until a re-route or a close of the live
  // view resets the flag, so a lasting backlog does not cause a request for every read.
  if (cam.bClearCacheSent || cam.dwAvgFrameSize == 0 || cam.dwLastFrameRate == 0) return;
  // Average frame size times frame rate is about one second of video, and the factor says how many
  // seconds may pile up. With 10,000-byte frames, 25 frames a second and a factor of 2, the
  // request goes out from 500,000 bytes. The product is taken in 64 bits because it can exceed 32.
  uint64_t limit = uint64_t(cam.dwAvgFrameSize) * cam.dwLastFrameRate * uint64_t(iBacklogFactor_);
  if (uint64_t(backlog) < limit) return;
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  m.dwMsgType = NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE;
  m.dwModuleConnId = conn.dwConnId;
  m.dwBusConnId = conn.dwBusConnId;
  NPC_PVM_BYTES out = m.Encode();
  SendNetMsg(out.data(), out.size());
  cam.bClearCacheSent = true;
  npc::InfoF("ZVSP camera %08x: asked the peer to clear its cached data (backlog %u)",
             cam.dwCameraConnId, backlog);
}

// Takes one read from a connection along one of three paths. A media connection that lost its
// place appends to the buffer and scans for a packet start. A connection with a partial message
// completes just that message in the buffer. Otherwise the read is framed where it lies, and only
// an unfinished tail is copied.
void NPC_C_PVM_DP_ZVSP_Protocol::NPC_F_PVM_ZVSP_DoRecvProData(Conn& conn, const uint8_t* data,
                                                              size_t len, NPC_DWORD backlog) {
  // Kept by value: a handler may close the connection, which clears the id in conn, and
  // FrameRecvData must then find that it has gone.
  const NPC_DWORD connId = conn.dwConnId;
  NPC_C_PVM_ZVSP_RecvBuffer& rx = conn.tRecv;
  Camera* cam = nullptr;
  if (conn.iLogicConnType == NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_MEDIA && conn.iDevPos >= 0 &&
      size_t(conn.iDevPos) < vDev_.size() && vDev_[conn.iDevPos] && vDev_[conn.iDevPos]->bUsed &&
      conn.iCameraPos >= 0 && conn.iCameraPos < NPC_D_PVM_DP_ZVSP_MAX_CAMERA) {
    Camera& c = vDev_[conn.iDevPos]->aCamera[conn.iCameraPos];
    // Set only for the live connection the camera uses now. With a null camera, the backlog rule
    // and the resynchronisation are skipped, so command, file and talk links do neither.
    if (c.bUsed && c.dwMediaProTcpConnId == connId) cam = &c;
  }
  if (cam) ApplyBacklogRule(conn, *cam, backlog);

  if (cam && cam->bResync) {
    // The limit is the longest message plus the head that must follow it, which is the most the
    // scan needs to confirm a position.
    if (rx.Held() + len > NPC_D_PVM_DP_ZVSP_MAX_MSG_LEN + NPC_D_PVM_DP_ZVSP_HEAD_LEN) {
      // A scan that found nothing in 2 MB starts over.
      npc::LogF(2, "NPC_F_PVM_ZVSP_DoRecvProData iProRecvDataLen error.");
      rx.Clear();
    }
    rx.Append(data, len);
    ullBytesBuffered_ += len;
    size_t start = 0;
    bool found = NPC_F_PVM_ZVSP_FindMediaFrameHead(rx.Data(), rx.Held(), &start);
    // Drops the bytes before the packet found or, when none was found, those that can no longer
    // begin one. What remains waits for the next read.
    rx.Consume(start);
    if (!found) return;
    cam->bResync = false;
    // Frames up to the loss may be missing, so forwarding stops until the next I-frame.
    cam->bIFrameSeen = false;
    npc::InfoF("ZVSP camera %08x: media frame head found", cam->dwCameraConnId);
    FrameRecvData(connId, cam, rx.Data(), rx.Held(), true);
    return;
  }
  if (rx.Held() > 0) {
    // A message split over reads: buffer only the bytes it lacks, frame it,
    // then frame the rest of this read straight from the bus's bytes.
    auto take = [&](size_t n) {
      n = std::min(n, len);
      rx.Append(data, n);
      ullBytesBuffered_ += n;
      data += n;
      len -= n;
    };
    // Completes the head first, because the message length is inside it. With 12 bytes held of a
    // 100-byte message, 8 are taken here; CheckFrame then reports 100 and the step below takes the
    // other 80. Bytes of the following message stay in the read and are not copied.
    if (rx.Held() < NPC_D_PVM_DP_ZVSP_HEAD_LEN) take(NPC_D_PVM_DP_ZVSP_HEAD_LEN - rx.Held());
    NPC_DWORD msgLen = 0;
    if (NPC_F_PVM_ZVSP_CheckFrame(rx.Data(), rx.Held(), &msgLen) == NPC_D_PVM_ZVSP_FRAME_NEED_MORE &&
        rx.Held() >= NPC_D_PVM_DP_ZVSP_HEAD_LEN)
      take(msgLen - rx.Held());
    // False means that the connection has gone or the framing was lost; the rest of this read has
    // no known start and is given up.
    if (!FrameRecvData(connId, cam, rx.Data(), rx.Held(), true)) return;
    if (rx.Held() > 0) {
      take(len);  // still incomplete: this read is used up
      return;
    }
  }
  // The usual case: whole messages are handled straight from the bus's memory and not copied into
  // the receive buffer.
  FrameRecvData(connId, cam, data, len, false);
}

// Handles complete messages one after another from p. When fromBuffer is set, p points into the
// connection's own buffer and each message is consumed after it has been handled; otherwise p is
// the bus's memory and the unfinished rest is appended for the next read. False tells the caller
// to stop, because the connection has gone or no message border is known any more.
bool NPC_C_PVM_DP_ZVSP_Protocol::FrameRecvData(NPC_DWORD connId, Camera* cam, const uint8_t* p,
                                               size_t avail, bool fromBuffer) {
  Conn* conn = QueryConnById(connId);
  if (conn == nullptr) return false;
  NPC_C_PVM_ZVSP_RecvBuffer& rx = conn->tRecv;
  while (avail >= NPC_D_PVM_DP_ZVSP_HEAD_LEN) {
    NPC_DWORD msgLen = 0;
    NPC_E_PVM_ZVSP_FRAME r = NPC_F_PVM_ZVSP_CheckFrame(p, avail, &msgLen);
    if (r == NPC_D_PVM_ZVSP_FRAME_NEED_MORE) break;
    if (r != NPC_D_PVM_ZVSP_FRAME_MESSAGE) {
      if (r == NPC_D_PVM_ZVSP_FRAME_BAD_FLAG)
        npc::LogF(2, "NPC_F_PVM_ZVSP_DoRecvProData dwPacketFlag error.");
      else
        npc::LogF(2, "NPC_F_PVM_ZVSP_DoRecvProData iProRecvDataLen error.");
      // With a wrong magic or an impossible length, nothing says where the next message begins, so
      // the buffered bytes are dropped. A live connection goes over to the scan; others take the
      // start of the next read as a new head.
      rx.Clear();
      if (cam) {
        // Live media resumes at the next packet start.
        cam->bResync = true;
        cam->bIFrameSeen = false;
      }
      return false;
    }
    // False: the connection went away.
    if (!NPC_F_PVM_ZVSP_DoSingleProPacket(connId, p, msgLen)) return false;
    p += msgLen;
    avail -= msgLen;
    // Consumed only after the handler has returned, because the message it was reading lies in
    // this buffer.
    if (fromBuffer) rx.Consume(msgLen);
  }
  // What is left is shorter than a head or than its declared length. When framing from the buffer,
  // it is already there and must not be appended again.
  if (!fromBuffer && avail > 0) {
    rx.Append(p, avail);
    ullBytesBuffered_ += avail;
  }
  return true;
}

// Checks a framed message in three steps before a handler sees it: its id must be in the
// catalogue, its connection must still belong to the device or camera that names it, and it must
// have the least length of its row. The result only says whether the connection still exists, so a
// message that is merely dropped returns true and framing goes on.
bool NPC_C_PVM_DP_ZVSP_Protocol::NPC_F_PVM_ZVSP_DoSingleProPacket(NPC_DWORD connId,
                                                                  const uint8_t* msg, size_t len) {
  Conn* c = QueryConnById(connId);
  if (c == nullptr) return false;
  _NPC_S_PVM_DP_ZVSP_MSG_HEAD h;
  // The result needs no test: CheckFrame accepts no message shorter than the 20-byte head.
  _NPC_S_PVM_DP_ZVSP_MSG_HEAD::Read(msg, len, &h);
  const _NPC_S_PVM_DP_ZVSP_MSG_INFO* info = NPC_F_PVM_ZVSP_FindMsgInfo(h.usMsgFuncId);
  if (info == nullptr) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoSingleProPacket usMsgFuncId error: %8.8x.", h.usMsgFuncId);
    return true;
  }
  // Attribute the message to its device or camera.
  Dev* dev = c->iDevPos >= 0 && size_t(c->iDevPos) < vDev_.size() ? vDev_[c->iDevPos].get() : nullptr;
  Camera* cam = nullptr;
  // A message counts only when its owner still names this connection. Matching the position alone
  // would not do, since the slot may by now hold another camera or the camera may use a newer
  // connection.
  bool match = false;
  if (dev != nullptr && dev->bUsed) {
    switch (c->iLogicConnType) {
      case NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_ORDER: match = dev->dwOrderProTcpConnId == connId; break;
      case NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_SECOND: match = dev->dwSecondProTcpConnId == connId; break;
      case NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_MEDIA:
      case NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_FILE_DOWN:
        if (c->iCameraPos >= 0 && c->iCameraPos < NPC_D_PVM_DP_ZVSP_MAX_CAMERA) {
          cam = &dev->aCamera[c->iCameraPos];
          match = cam->bUsed && cam->dwMediaProTcpConnId == connId;
        }
        break;
      case NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_TALK:
        if (c->iCameraPos >= 0 && c->iCameraPos < NPC_D_PVM_DP_ZVSP_MAX_CAMERA) {
          cam = &dev->aCamera[c->iCameraPos];
          match = cam->bUsed && cam->dwTalkProTcpConnId == connId;
        }
        break;
      default: break;
    }
  }
  if (!match) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoSingleProPacket message %04x on a connection no longer held.",
              h.usMsgFuncId);
    return true;
  }
  // Bits 0-1 tell a request from an answer. Most cases below ask for an answer, so that a device's
  // request with the same id is not taken for the reply to a pending one.
  const bool answer = (h.byFlags & 3) == NPC_D_PVM_DP_ZVSP_FLAG_ANSWER;
  const bool isOrderConn = c->iLogicConnType == NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_ORDER;
  const bool isFileConn = c->iLogicConnType == NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_FILE_DOWN;
  const bool isTalkConn = c->iLogicConnType == NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_TALK;
  // Handlers read fixed offsets without testing them again and rely on this check. The login
  // handler, for instance, reads up to byte 547, so a handler that reads further needs a larger
  // minimum in its catalogue row.
  if (len < info->dwMinRecvLen) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoSingleProPacket %s length %zu below %u, dropped.", info->pName,
              len, info->dwMinRecvLen);
    // Whoever waits for this answer hears of the failure now.
    switch (h.usMsgFuncId) {
      case NPC_D_PVM_DP_ZVSP_P1_VER_CONSULT_GET_TOKEN:
      case NPC_D_PVM_DP_ZVSP_P1_LOGIN:
        // The state test limits this to a login in progress; a short stray answer must not tear
        // down a device that is already logged in. The waiting cameras are answered before the
        // device is deleted.
        if (isOrderConn && answer &&
            (dev->iDevLoginState == NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_WAIT_TOKEN_RESP ||
             dev->iDevLoginState == NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_WAIT_LOGIN_RESP)) {
          SendDevAllCameraConnRespMsg(*dev, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
          DeleteDevData(*dev);
        }
        break;
      case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_OPEN:
      case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_OPEN_BY_TIME:
        if (cam && isFileConn && answer &&
            cam->iBackplayFlowState == NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_WAIT_DOWN_OPEN_RSP) {
          SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
          // A download reports its end by a state message as well as by the answer to the start
          // order, so both are sent before the transfer is stopped.
          if (cam->bDownload) SendDownloadState(*cam, NPC_D_PVM_DP_ZVSP_DOWN_STATE_FAIL, 0);
          StopBackplay(*dev, *cam);
        }
        break;
      case NPC_D_PVM_DP_ZVSP_P2_EX_REALPLAY_OPEN:
        if (cam && answer && cam->iRealplayFlowState == NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_OPEN_SENT)
          SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
        break;
      case NPC_D_PVM_DP_ZVSP_P4_TALK_START:
        if (cam && isTalkConn && answer &&
            cam->iTalkFlowState == NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_START_SENT) {
          Bytes held;
          held.swap(cam->vTalkHeldOrder);
          if (!held.empty()) AnswerOrderNow(held, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
          StopTalk(*cam, "short talk start answer");
        }
        break;
      // Alarm messages do not answer an order here, so nobody is waiting and no transaction is
      // looked up.
      case NPC_D_PVM_DP_ZVSP_P5_UP_ALARM_INFO:
      case NPC_D_PVM_DP_ZVSP_P5_SEND_ALARM_INFO:
      case NPC_D_PVM_DP_ZVSP_P5_EX_SEND_ALARM_INFO:
        break;
      default:
        // Other answers may belong to a transaction; ending it now saves its order from waiting
        // for an answer that cannot be read.
        if (answer) {
          Trans* t = QueryTransOfDev(h.dwTransId, dev->iDevPos);
          if (t) {
            AnswerOrderNow(t->vOrder, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
            FreeTrans(*t);
          }
        }
        break;
    }
    // The cases above may have deleted the device and, with it, this connection.
    return QueryConnById(connId) != nullptr;
  }
  switch (h.usMsgFuncId) {
    case NPC_D_PVM_DP_ZVSP_P0_HEARTBEAT:
      // Accepted on every kind of connection, as a request or as an answer; the handler sorts the
      // two.
      DoPro_P0_HEARTBEAT(*c, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P1_VER_CONSULT_GET_TOKEN:
      if (isOrderConn && answer) DoPro_P1_VER_CONSULT_GET_TOKEN(*c, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P1_LOGIN:
      if (isOrderConn && answer) DoPro_P1_LOGIN(*c, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P1_CLAIM_CHANNEL:
      npc::InfoF("ZVSP P1_CLAIM_CHANNEL answer, result %u", h.byResult);
      break;
    case NPC_D_PVM_DP_ZVSP_P2_REALPLAY_OPEN:
    case NPC_D_PVM_DP_ZVSP_P2_EX_REALPLAY_OPEN:
      if (cam && answer) DoPro_REALPLAY_OPEN_RESP(*c, *cam, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P2_REALPLAY_CLOSE:
      npc::InfoF("ZVSP P2_REALPLAY_CLOSE %s, result %u", answer ? "answer" : "request", h.byResult);
      break;
    case NPC_D_PVM_DP_ZVSP_P2_PTZ:
    case NPC_D_PVM_DP_ZVSP_P2_CTRL_STREAM:
    case NPC_D_PVM_DP_ZVSP_P2_ONLY_I_FRAME:
    case NPC_D_PVM_DP_ZVSP_P2_GET_VIDEO_QUALITY_CAP:
    case NPC_D_PVM_DP_ZVSP_P2_GET_VIDEO_QUALITY_LEVEL:
    case NPC_D_PVM_DP_ZVSP_P2_SET_VIDEO_QUALITY_LEVEL:
      // These answers are matched to their order by the transaction id and not by a flow state, so
      // several can be under way at once.
      if (answer) DoTransAnswer(dev->iDevPos, msg, len, info->pName);
      break;
    // Nothing waits for these three, so they are accepted without effect.
    case NPC_D_PVM_DP_ZVSP_P2_FORCE_I_FRAME:
    case NPC_D_PVM_DP_ZVSP_P2_EX_REALPLAY_CLOSE:
    case NPC_D_PVM_DP_ZVSP_P1_LOGOUT:
      break;
    case NPC_D_PVM_DP_ZVSP_PE_VIDEO_FRAME:
      // The type is tested as well as the camera, because file and talk connections also have one.
      if (cam && c->iLogicConnType == NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_MEDIA)
        DoPro_PE_VIDEO_FRAME(*cam, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_PE_AUDIO_FRAME:
      if (cam && c->iLogicConnType == NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_MEDIA)
        DoPro_PE_AUDIO_FRAME(*cam, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P3_QUERY_FILE:
    case NPC_D_PVM_DP_ZVSP_P3_NSP_QUERY_FILE:
    case NPC_D_PVM_DP_ZVSP_P3_NSP_QUERY_FILE_RANGE:
      if (isOrderConn && answer) DoPro_P3_QUERY_FILE_RESP(*dev, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_OPEN:
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_OPEN_BY_TIME:
      if (cam && isFileConn && answer) DoPro_DOWNLOAD_OPEN_RESP(*dev, *cam, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_GET:
      // Unlike its neighbours, this case does not test the answer flag, so data chunks are taken
      // whether they are marked as requests or answers.
      if (cam && isFileConn) DoPro_DOWNLOAD_GET(*dev, *cam, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_SEEK:
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_SEEK_BY_TIME:
      if (cam && isFileConn && answer) DoPro_DOWNLOAD_SEEK_RESP(*dev, *cam);
      break;
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_ONLY_IFRAME:
      if (cam && isFileConn && answer) DoPro_DOWNLOAD_ONLY_IFRAME_RESP(*dev, *cam, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_RECOVER_ALLFRAME:
      // Back to all frames, so the pace timer returns to its normal period. The period in use is
      // recorded only when the timer was really reset.
      if (cam && isFileConn && answer && cam->dwPaceTimerId != 0 && cam->dwPacePeriodMs != 0 &&
          NPC_F_SYS_TIMER_ReSetTimer(hTimerServer_, cam->dwPaceTimerId, cam->dwPacePeriodMs))
        cam->dwTimerPeriodMs = cam->dwPacePeriodMs;
      break;
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_CLOSE:
      // Only a close that comes from the device matters here; an answer to our own close needs no
      // action.
      if (cam && isFileConn && (h.byFlags & 3) == NPC_D_PVM_DP_ZVSP_FLAG_REQUEST)
        DoPro_DOWNLOAD_CLOSE(*dev, *cam, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P3_DOWNLOAD_QVIDEO:
      break;
    case NPC_D_PVM_DP_ZVSP_P4_TALK_START:
      if (cam && isTalkConn && answer) DoPro_P4_TALK_START(*dev, *cam, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P5_UP_ALARM_INFO:
    case NPC_D_PVM_DP_ZVSP_P5_SEND_ALARM_INFO:
    case NPC_D_PVM_DP_ZVSP_P5_EX_SEND_ALARM_INFO:
      // Alarms are taken from the command connection only, and whether they are flagged as a
      // request or an answer makes no difference.
      if (isOrderConn) DoPro_AlarmInfo(*dev, msg, len);
      break;
    case NPC_D_PVM_DP_ZVSP_P5_GUARD:
    case NPC_D_PVM_DP_ZVSP_P5_UNGUARD:
    case NPC_D_PVM_DP_ZVSP_P9_MODIFY_USER_PWD:
    case NPC_D_PVM_DP_ZVSP_P9_GET_CONFIG:
    case NPC_D_PVM_DP_ZVSP_P9_SET_CONFIG:
    case NPC_D_PVM_DP_ZVSP_P9_GET_DEF_CONFIG:
    case NPC_D_PVM_DP_ZVSP_P9_IEC_IMP_CONFIG:
    case NPC_D_PVM_DP_ZVSP_P9_IEC_EXP_CONFIG:
    case NPC_D_PVM_DP_ZVSP_P9_COM_OPEN:
    case NPC_D_PVM_DP_ZVSP_P9_COM_CLOSE:
    case NPC_D_PVM_DP_ZVSP_P9_COM_SEND_DATA:
    case NPC_D_PVM_DP_ZVSP_P9_UNS_ADD_USER:
    case NPC_D_PVM_DP_ZVSP_P9_UNS_DEL_USER:
    case NPC_D_PVM_DP_ZVSP_P9_UNS_GET_USER_POP:
    case NPC_D_PVM_DP_ZVSP_P9_UNS_SET_USER_POP:
    case NPC_D_PVM_DP_ZVSP_PA_CUSTOM:
    case NPC_D_PVM_DP_ZVSP_PB_RMY_QUERY_ABILITY:
    case NPC_D_PVM_DP_ZVSP_PB_RMY_REBOOT:
    case NPC_D_PVM_DP_ZVSP_PB_RMY_STOP:
    case NPC_D_PVM_DP_ZVSP_PB_DUP_QUERY_DEV_VER_INFO:
    case NPC_D_PVM_DP_ZVSP_PB_DUP_REQU_UPGRADE:
    case NPC_D_PVM_DP_ZVSP_PB_DUP_QUERY_PROGRESS:
    case NPC_D_PVM_DP_ZVSP_PB_DUP_QUERY_TRANS_POS:
    case NPC_D_PVM_DP_ZVSP_PB_DUP_UPGRADE_DATA:
      if (isOrderConn && answer) DoPro_DevCmdAnswer(*dev, msg, len, info->pName);
      break;
    default:
      // Messages that the catalogue names but no case serves. They are dropped either way, and the
      // list check only decides which log line is written.
      if (!NPC_F_PVM_ZVSP_CheckListLength(*info, msg, len)) {
        npc::LogF(2, "NPC_F_PVM_ZVSP_DoSingleProPacket %s list length %zu error.", info->pName, len);
        break;
      }
      npc::InfoF("ZVSP %s not served by this module, dropped", info->pName);
      break;
  }
  return QueryConnById(connId) != nullptr;
}

// Any heartbeat, request or answer, renews the receive time. The first one also arms the time-out
// in DevTimer, which leaves a device alone as long as it has never sent one.
void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_P0_HEARTBEAT(Conn& conn, const uint8_t* msg, size_t len) {
  Dev* dev = conn.iDevPos >= 0 && size_t(conn.iDevPos) < vDev_.size() ? vDev_[conn.iDevPos].get() : nullptr;
  if (dev) {
    dev->tLastHeartbeatRecv = Now();
    dev->bHeartbeatRecv = true;
  }
  // Only a request is echoed. Echoing answers too would let both sides send the same heartbeat
  // back and forth without end.
  if ((msg[10] & 3) != NPC_D_PVM_DP_ZVSP_FLAG_REQUEST) return;
  // The echo is the heartbeat itself: whatever a device puts behind it is
  // not sent back, so a device cannot make the client send (and hold, when
  // the device does not read) as much as it likes.
  Bytes echo(msg, msg + std::min(len, NPC_D_PVM_DP_ZVSP_HEARTBEAT_LEN));
  // The length field has to match what is sent: a 100-byte heartbeat goes back as 52 bytes, and a
  // field still saying 100 would make the device take the next 48 bytes as part of it.
  npc::WrLe32(echo.data() + 4, NPC_DWORD(echo.size()));
  // Replaces bits 0-1 by "answer" and keeps the upper six flag bits as the device sent them.
  echo[10] = NPC_BYTE((echo[10] & ~3) | NPC_D_PVM_DP_ZVSP_FLAG_ANSWER);
  NPC_F_PVM_ZVSP_PRO_SendProDataToDev(conn.dwConnId, echo);
}

// ---------------------------------------------------------------- login flow

bool NPC_C_PVM_DP_ZVSP_Protocol::StartLoginFlow(Dev& dev) {
  // Opens the command connection that carries the login. It belongs to the device rather than to a
  // camera, hence the camera position -1. The flow goes on in OnOrderConnResult, which accepts a
  // result only in the connecting state set at the end here, so the bus's report has to come as a
  // later message.
  Conn* c = CreateLogicConn(NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_ORDER, dev.iDevPos, -1);
  if (c == nullptr) return false;
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sDevId = dev.sDevId;
  m.sAddress = dev.sAddress;
  m.usPort = dev.usPort;
  m.dwModuleConnId = c->dwConnId;
  NPC_PVM_BYTES out = m.Encode();
  // Nothing could be sent, so the reserved slot is released. The device stays idle, and the caller
  // answers the order.
  if (out.empty() || pCallback_ == nullptr) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_StartLoginFlow NPC_F_PVM_ZVSP_SendNetMsg fail.");
    DeleteLogicConn(c->dwConnId);
    return false;
  }
  SendNetMsg(out.data(), out.size());
  dev.dwOrderProTcpConnId = c->dwConnId;
  dev.iDevLoginState = NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_CONNECTING;
  dev.tLoginStateTime = Now();
  return true;
}

// Second step of the login: offers the protocol versions once the command connection stands. On a
// network failure, the waiting cameras get the bus's own result code and the device is deleted.
void NPC_C_PVM_DP_ZVSP_Protocol::OnOrderConnResult(Conn& conn, Dev& dev, NPC_INT result,
                                                   NPC_BYTE connMode) {
  if (dev.iDevLoginState != NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_CONNECTING) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT device state %d error.", dev.iDevLoginState);
    return;
  }
  if (result != 0) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT connecting the ZVSP command channel "
                 "failed, network connection failed, result: %d.", result);
    SendDevAllCameraConnRespMsg(dev, result);
    DeleteDevData(dev);
    return;
  }
  NPC_PVM_ZVSP_BYTES req = NPC_F_PVM_ZVSP_BuildVerConsult(aVersions_.data(), size_t(iVersionCount_));
  // When the send fails, the state stays at connecting and DevTimer ends the login with the
  // connect time-out.
  if (!NPC_F_PVM_ZVSP_PRO_SendProDataToDev(conn.dwConnId, req)) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT NPC_F_PVM_ZVSP_PRO_SendProDataToDev fail.");
    return;
  }
  // Kept to answer DoOrder_CAMERA_QUERY_CONN_MODE later.
  dev.byConnMode = connMode;
  dev.iDevLoginState = NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_WAIT_TOKEN_RESP;
  dev.tLoginStateTime = Now();
}

// Third step of the login: the device answers with its version, a password mode and a token, and
// the digest made from token and password goes back. Any other login state means a stray or
// repeated answer, which is logged and ignored.
void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_P1_VER_CONSULT_GET_TOKEN(Conn& conn, const uint8_t* msg,
                                                                size_t len) {
  Dev& dev = *vDev_[conn.iDevPos];
  if (dev.iDevLoginState != NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_WAIT_TOKEN_RESP) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P1_VER_CONSULT_GET_TOKEN device state %d error.",
              dev.iDevLoginState);
    return;
  }
  NPC_BYTE result = msg[11];
  if (result != 0) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P1_VER_CONSULT_GET_TOKEN result error: %u.", result);
    SendDevAllCameraConnRespMsg(dev, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    DeleteDevData(dev);
    return;
  }
  // This version steers later choices: above 0x0102 the login result is told apart by cause, and
  // above 0x0202 live view opens with the extended message and quality orders are served.
  dev.usProVersion = RdLe16(msg + 46);
  dev.byPwMode = msg[108];
  npc::InfoF("ZVSP device %s:%u: password mode %u, version %8.8x, client flag %u",
             dev.sAddress.c_str(), unsigned(dev.usPort), dev.byPwMode, dev.usProVersion,
             dev.dwClientFlag);
  // The token field runs from 48 to 107, directly before the password mode at 108.
  std::string token = npc::RdFixedStr(msg + 48, std::min<size_t>(60, len - 48));
  NPC_BYTE pwMode = dev.byPwMode;
  std::string password = dev.sPassword;
  // Applies only when the rule is on for this address, the version is exactly 0x0101 and the first
  // vendor text matches. Only local copies change: the record keeps its real password, which
  // QueryDevByKey needs when the next camera looks for this login.
  if (dev.bVendorEmptyPwRule && dev.usProVersion == 0x0101 && dev.sVendorClient1 == kVendorBelqorak) {
    npc::LogF(2, "ZVSP device %s:%u: warning: the vendor client rule logs in with an empty "
                 "password in mode 0.", dev.sAddress.c_str(), unsigned(dev.usPort));
    pwMode = 0;
    password.clear();
  }
  std::string digest = NPC_F_PVM_ZVSP_MakeLoginDigest(token, password, pwMode, dev.dwClientFlag);
  NPC_PVM_ZVSP_BYTES req = NPC_F_PVM_ZVSP_BuildLogin(dev.sUserName, digest);
  if (!NPC_F_PVM_ZVSP_PRO_SendProDataToDev(conn.dwConnId, req)) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P1_VER_CONSULT_GET_TOKEN NPC_F_PVM_ZVSP_PRO_SendProDataToDev fail.");
    return;
  }
  dev.iDevLoginState = NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_WAIT_LOGIN_RESP;
  dev.tLoginStateTime = Now();
}

// Last step of the login. Every outcome is passed to the waiting cameras, and a refusal also
// deletes the device, so a later connect order starts from a new record.
void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_P1_LOGIN(Conn& conn, const uint8_t* msg, size_t len) {
  Dev& dev = *vDev_[conn.iDevPos];
  if (dev.iDevLoginState != NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_WAIT_LOGIN_RESP) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P1_LOGIN device state %d error.", dev.iDevLoginState);
    return;
  }
  NPC_BYTE r = msg[11];
  NPC_INT code = NPC_D_PVM_ERRORCODE_SUCCESS;
  // Newer versions name the cause, so a wrong user and a wrong password get different codes. For
  // 0x0102 and older, any value but 0 becomes the general failure.
  if (dev.usProVersion > 0x0102) {
    switch (r) {
      case 0: code = 0; break;
      case 1: code = NPC_D_PVM_ERRORCODE_SYSTEM_ERROR; break;
      case 2: code = NPC_D_PVM_ERRORCODE_PARAM_ERROR; break;
      case 3: code = NPC_D_PVM_ERRORCODE_USER_NAME_ERROR; break;
      case 4: code = NPC_D_PVM_ERRORCODE_PASSWORD_ERROR; break;
      case 5: code = NPC_D_PVM_ERRORCODE_NO_PERMISSION; break;
      default:
        code = NPC_D_PVM_ERRORCODE_OTHER_FAIL;
        npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P1_LOGIN result: %u.", r);
        break;
    }
  } else if (r != 0) {
    code = NPC_D_PVM_ERRORCODE_OTHER_FAIL;
  }
  if (code == 0) {
    // The handle the device gives to this login; the request builders put it into what is sent
    // later.
    dev.dwLoginHandle = RdLe32(msg + 308);
    // The seven text fields follow each other without gaps: 312 + 8 = 320, 320 + 36 = 356 and so
    // on up to 488 + 24 = 512, where the single info bytes begin. An offset and its length have to
    // be changed together.
    static constexpr size_t kTextOff[7] = {312, 320, 356, 388, 420, 456, 488};
    static constexpr size_t kTextLen[7] = {8, 36, 32, 32, 36, 32, 24};
    for (size_t i = 0; i < 7; ++i) dev.aInfoText[i] = npc::RdFixedStr(msg + kTextOff[i], kTextLen[i]);
    dev.byInfoByte = msg[512];
    dev.bySupportTimeDownload = msg[513];
    dev.bySupportFileRange = msg[514];
    std::memcpy(dev.aInfoBlock.data(), msg + 520, 16);
    for (size_t i = 0; i < 3; ++i) dev.aInfoWord[i] = RdLe32(msg + 536 + 4 * i);
    dev.iDevLoginState = NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_LOGINED;
    dev.tLoginStateTime = Now();
    // Counts the login as a sent heartbeat, so the first real one follows a full period later.
    dev.tLastHeartbeatSent = dev.tLoginStateTime;
    npc::InfoF("ZVSP device %s:%u: login succeeded", dev.sAddress.c_str(), unsigned(dev.usPort));
  } else {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P1_LOGIN login to %s:%u refused, code %d.",
              dev.sAddress.c_str(), unsigned(dev.usPort), code);
  }
  // The state is already "logged in" here, so an order that the host sends on receiving this
  // answer finds the device ready. On failure the answers have to go out before the deletion,
  // which wipes the held orders.
  SendDevAllCameraConnRespMsg(dev, code);
  if (code != 0) DeleteDevData(dev);
}

// ---------------------------------------------------------------- live flow

void NPC_C_PVM_DP_ZVSP_Protocol::OnMediaConnResult(Conn& conn, Camera& cam, NPC_INT result) {
  // A result is wanted only while the live view is being opened; after a close or in any later
  // state it is ignored.
  if (cam.iRealplayFlowState != NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_MEDIA_CONNECTING) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT live state %d error.",
              cam.iRealplayFlowState);
    return;
  }
  if (result != 0) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT Connect media ch fail, result: %d.", result);
    SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    return;
  }
  Dev& dev = *vDev_[cam.iDevPos];
  // The extended open is used above version 0x0202. Its answer carries a stream handle, which the
  // stream control and I-frame-only requests need; the plain open brings none.
  NPC_PVM_ZVSP_BYTES req =
      dev.usProVersion > 0x0202
          ? NPC_F_PVM_ZVSP_BuildExRealplayOpen(dev.dwLoginHandle, NPC_WORD(cam.iChNo),
                                               NPC_WORD(cam.iStreamNo), conn.dwConnId)
          : NPC_F_PVM_ZVSP_BuildRealplay(NPC_D_PVM_DP_ZVSP_P2_REALPLAY_OPEN, dev.dwLoginHandle,
                                         NPC_WORD(cam.iChNo), NPC_WORD(cam.iStreamNo));
  if (!NPC_F_PVM_ZVSP_PRO_SendProDataToDev(conn.dwConnId, req))
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoNetData_NET_TCP_CONNECT NPC_F_PVM_ZVSP_PRO_SendProDataToDev fail.");
  cam.iRealplayFlowState = NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_OPEN_SENT;
  cam.tRealplayFlowTime = Now();
}

// Ends both a first open and a channel switch, as both leave the camera in the open-sent state
// with an order held. That order is answered whatever the result. On failure the state does not
// change, so frames are still dropped until the host closes the live view.
void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_REALPLAY_OPEN_RESP(Conn& conn, Camera& cam,
                                                          const uint8_t* msg, size_t len) {
  const char* text = nullptr;
  NPC_INT code = NPC_F_PVM_ZVSP_TransProErrorCode(msg[11], &text);
  npc::InfoF("ZVSP answer to open live view: %d (%s)", code, text);
  if (cam.iRealplayFlowState != NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_OPEN_SENT) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoPro_P2_REALPLAY_OPEN live state %d error.", cam.iRealplayFlowState);
    return;
  }
  SendOrderRespMsg(cam, code);
  if (code != 0) return;
  // Only the extended answer has the handle at 32. After a plain open, the camera keeps the value
  // it had.
  if (npc::RdLe16(msg + 8) == NPC_D_PVM_DP_ZVSP_P2_EX_REALPLAY_OPEN) cam.dwStreamHandle = RdLe32(msg + 32);
  cam.iRealplayFlowState = NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_PLAYING;
  cam.tRealplayFlowTime = Now();
}

// Besides sending the frame up, this measures the stream for ApplyBacklogRule. Frames before
// "playing" are dropped, which during a channel switch also keeps out those of the old channel.
void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_PE_VIDEO_FRAME(Camera& cam, const uint8_t* msg, size_t len) {
  if (cam.iRealplayFlowState != NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_PLAYING) return;
  NPC_DWORD a = RdLe32(msg + 20), b = RdLe32(msg + 24), t = RdLe32(msg + 28);
  cam.tFrameHead = NPC_F_PVM_ZVSP_VideoFrameHead(a, b, t);
  // A head without a frame rate must not erase the last known one, since the backlog rule stops
  // working at 0.
  if (cam.tFrameHead.dwFrameRate != 0) cam.dwLastFrameRate = cam.tFrameHead.dwFrameRate;
  size_t payload = len - NPC_D_PVM_DP_ZVSP_MEDIA_PAYLOAD_OFFSET;
  // The frame type is in bits 4-7 of the first sub-header word: 0x12 gives 1, an I-frame, and 0x22
  // gives 2, another kind.
  bool iframe = ((a >> 4) & 0xF) == 1;
  if (iframe) {
    // An I-frame closes the run of frames before it: 25 frames with 250,000 bytes give a group
    // length of 25 and an average of 10,000. The run then starts again, with this I-frame as its
    // first member.
    if (cam.dwRunFrameCount > 0) {
      cam.dwGopLen = cam.dwRunFrameCount;
      if (cam.ullRunByteTotal > 0) cam.dwAvgFrameSize = NPC_DWORD(cam.ullRunByteTotal / cam.dwRunFrameCount);
    }
    cam.dwRunFrameCount = 0;
    cam.ullRunByteTotal = 0;
  }
  cam.dwRunFrameCount += 1;
  cam.ullRunByteTotal += payload;
  // Other frames build on an earlier one, so nothing goes up until an I-frame has come. The frames
  // held back here have already been counted above.
  if (!cam.bIFrameSeen) {
    if (!iframe) return;
    cam.bIFrameSeen = true;
  }
  if (payload > 0) SendMediaFrame(cam, cam.tFrameHead, msg + NPC_D_PVM_DP_ZVSP_MEDIA_PAYLOAD_OFFSET, payload);
}

// Leaves little-endian 16-bit samples in vPcmBytes_, a shared buffer that the next call
// overwrites, so the result has to be sent at once. False means that there is nothing to send: a
// code without a decoder, or less than one ADPCM block.
bool NPC_C_PVM_DP_ZVSP_Protocol::DecodeAudioToPcm(NPC_DWORD codec, const uint8_t* payload, size_t len) {
  switch (codec) {
    case 2:
    case 3: {
      // G.711 holds one sample per byte, so the sample count equals the payload length and the PCM
      // is twice as long.
      vPcm_.resize(len);
      if (codec == 2) g711a_decode(vPcm_.data(), payload, NPC_INT(len));
      else g711u_decode(vPcm_.data(), payload, NPC_INT(len));
      break;
    }
    case 4: {
      // Only whole blocks are decoded: 600 bytes make 2 blocks, the last 88 bytes are left out,
      // and 2 x 505 = 1010 samples or 2020 bytes result.
      size_t blocks = len / NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_LEN;
      if (len % NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_LEN != 0)
        npc::LogF(2, "NPC_F_PVM_ZVSP_DoMediaPacket_PE_AUDIO_FRAME ADPCM length %zu not a multiple "
                     "of 256, last block dropped.", len);
      if (blocks == 0) return false;
      vPcm_.resize(blocks * NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_SAMPLES);
      for (size_t i = 0; i < blocks; ++i)
        ima_adpcm_decoder(0, payload + i * NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_LEN,
                          vPcm_.data() + i * NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_SAMPLES,
                          NPC_D_PVM_DP_ZVSP_ADPCM_BLOCK_SAMPLES, 1);
      break;
    }
    default:
      return false;
  }
  // PCM travels little-endian, as the host holds it.
  vPcmBytes_.resize(vPcm_.size() * 2);
  for (size_t i = 0; i < vPcm_.size(); ++i) WrLe16(vPcmBytes_.data() + 2 * i, uint16_t(vPcm_[i]));
  return true;
}

// The head is taken by value because its codec field is rewritten to describe what really goes up.
// Code 1 passes unchanged as raw, codes 2 to 4 are decoded and announced as PCM, and any other is
// logged and dropped.
void NPC_C_PVM_DP_ZVSP_Protocol::SendAudioUp(Camera& cam, _NPC_S_MON_MEDIA_FRAME_HEAD head,
                                             NPC_DWORD codec, const uint8_t* payload, size_t len) {
  if (codec == 1) {
    head.dwAudioCodec = NPC_D_MON_AUDIO_CODEC_RAW;
    SendMediaFrame(cam, head, payload, len);
    return;
  }
  if (codec < 2 || codec > 4) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoMediaPacket_PE_AUDIO_FRAME i_uiCodec error, i_uiCodec: %u.", codec);
    return;
  }
  if (!DecodeAudioToPcm(codec, payload, len)) return;
  head.dwAudioCodec = NPC_D_MON_AUDIO_CODEC_PCM;
  SendMediaFrame(cam, head, vPcmBytes_.data(), vPcmBytes_.size());
}

// The first sub-header word holds the codec in bits 0-3 and a parameter in the 16 bits above:
// 0x1F402 gives codec 2 and the parameter 0x1F40, that is 8000. Audio does not wait for an I-frame
// as video does.
void NPC_C_PVM_DP_ZVSP_Protocol::DoPro_PE_AUDIO_FRAME(Camera& cam, const uint8_t* msg, size_t len) {
  if (cam.iRealplayFlowState != NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_PLAYING) return;
  size_t payload = len - NPC_D_PVM_DP_ZVSP_MEDIA_PAYLOAD_OFFSET;
  if (payload == 0) return;
  NPC_DWORD a = RdLe32(msg + 20), t = RdLe32(msg + 28);
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
  h.dwTimeStamp = t;
  h.dwAudioParam1 = RdLe16(msg + 24);
  h.dwAudioParam2 = (a >> 4) & 0xFFFF;
  h.dwAudioParam3 = RdLe16(msg + 26) & 3;
  SendAudioUp(cam, h, a & 0xF, msg + NPC_D_PVM_DP_ZVSP_MEDIA_PAYLOAD_OFFSET, payload);
}

// A transaction knows its camera but not its device, so the camera is looked up to find out. An
// answer is accepted only from the device the request went to, even if another one sends the same
// id. If the camera has been deleted meanwhile, nothing is found and TransSweep frees the entry
// later.
NPC_C_PVM_DP_ZVSP_Protocol::Trans* NPC_C_PVM_DP_ZVSP_Protocol::QueryTransOfDev(NPC_DWORD transId,
                                                                              NPC_INT devPos) {
  Trans* t = QueryTrans(transId);
  if (t == nullptr) return nullptr;
  Dev* dev = nullptr;
  if (QueryCameraByConnId(t->dwCameraConnId, &dev) == nullptr || dev->iDevPos != devPos) return nullptr;
  return t;
}

// Completes an order sent by DoOrder_ByTrans: finds it by the transaction id, writes the result
// and, for the two reading orders, the data into the stored copy, and sends that copy up.
void NPC_C_PVM_DP_ZVSP_Protocol::DoTransAnswer(NPC_INT devPos, const uint8_t* msg, size_t len,
                                               const char* opName) {
  NPC_DWORD transId = RdLe32(msg + 12);
  Trans* t = QueryTransOfDev(transId, devPos);
  if (t == nullptr) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoTransAnswer %s NPC_F_PVM_ZVSP_Trans_QueryTransData fail.", opName);
    return;
  }
  const char* text = nullptr;
  NPC_INT code = NPC_F_PVM_ZVSP_TransProErrorCode(msg[11], &text);
  npc::InfoF("ZVSP answer to %s: %d (%s)", opName, code, text);
  Bytes& order = t->vOrder;
  NPC_WORD id = RdLe16(msg + 8);
  if (id == NPC_D_PVM_DP_ZVSP_P2_GET_VIDEO_QUALITY_CAP) {
    // The writes below go up to the end of a 256-byte order, so any other size ends here.
    // DoOrder_ByTrans already refuses such an order before sending.
    if (order.size() != kQualityCapOrderLen) {
      FreeTrans(*t);
      return;
    }
    if (code == 0) {
      NPC_DWORD count = RdLe32(msg + 28);
      // The order has room for eight levels, so a larger count is cut to 8 before it is used for
      // the length test or the copy.
      if (count > 8) count = 8;
      // The levels must really be in the message: three of them need 32 + 3 x 28 = 116 bytes. If
      // they are not, the order is answered as failed and its body stays as it was.
      if (uint64_t(len) < 32 + uint64_t(count) * 28) {
        npc::LogF(2, "NPC_F_PVM_ZVSP_DoTransAnswer %s level list length %zu error.", opName, len);
        code = NPC_D_PVM_ERRORCODE_SYSTEM_ERROR;
      } else {
        WrLe32(order.data() + 28, count);
        for (NPC_DWORD i = 0; i < count; ++i) {
          const uint8_t* src = msg + 32 + 28 * i;
          uint8_t* dst = order.data() + 32 + 28 * i;
          // At most 15 characters are read for the 16-byte name field, leaving one byte for the
          // terminator; the 12 bytes behind it are copied unchanged.
          npc::WrFixedStr(dst, 16, npc::RdFixedStr(src, 15));
          std::memcpy(dst + 16, src + 16, 12);
        }
      }
    }
  } else if (id == NPC_D_PVM_DP_ZVSP_P2_GET_VIDEO_QUALITY_LEVEL) {
    if (order.size() != kOrderHead + 8) {
      FreeTrans(*t);
      return;
    }
    if (code == 0) std::memcpy(order.data() + 28, msg + 28, 4);
  }
  // The answer must go first, because order refers to the bytes inside the transaction that
  // FreeTrans releases.
  AnswerOrderNow(order, code);
  FreeTrans(*t);
}

// ---------------------------------------------------------------- orders

namespace {

// One row per order the module serves: the least length it is read at and
// its handler. Orders of no row are dropped, except the configuration range
// (refused).
struct OrderRow {
  NPC_DWORD id;
  // Counted from the first byte of the head: 32 means head, camera id and one word, and the 44 of
  // PTZ means head, camera id and four words. Handlers such as DoOrder_ByTrans read their words
  // without testing them again, so one that reads further needs a larger value here.
  size_t need;
  // The handler may rewrite the order, since the answer is built in the same bytes.
  void (NPC_C_PVM_DP_ZVSP_Protocol::*handler)(std::vector<uint8_t>&);
  bool answerShort;  // a too-short order is answered 1001
};

}  // namespace

// Entry point for the host's orders: finds the row for the id, checks the least length and calls
// the handler on a private copy. The handler then either answers at once, keeps the order until
// the device has replied, or, for the rows marked so, gives no answer to a short one.
void NPC_C_PVM_DP_ZVSP_Protocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  using P = NPC_C_PVM_DP_ZVSP_Protocol;
  // Several ids may share a handler, which then reads the id from the order again to tell them
  // apart, as DoOrder_ByTrans does.
  static const OrderRow kOrders[] = {
      {NPC_D_PVM_ORDER_CAMERA_CONNECT, kConnectOrderLen, &P::DoOrder_CAMERA_CONNECT, true},
      {NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kOrderHead + 4, &P::DoOrder_CAMERA_DISCONNECT, true},
      {NPC_D_PVM_ORDER_CAMERA_SWITCH_TRANS_MODE, 32, &P::DoOrder_CAMERA_SWITCH_TRANS_MODE, true},
      {NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE, 32, &P::DoOrder_CAMERA_QUERY_CONN_MODE, true},
      {NPC_D_PVM_ORDER_OPEN_REALPLAY, 32, &P::DoOrder_OPEN_REALPLAY, true},
      {NPC_D_PVM_ORDER_CLOSE_REALPLAY, kOrderHead + 4, &P::DoOrder_CLOSE_REALPLAY, true},
      {NPC_D_PVM_ORDER_FORCE_I_FRAME, kOrderHead + 4, &P::DoOrder_FORCE_I_FRAME, false},
      {NPC_D_PVM_ORDER_SWITCH_CHANNEL, 32, &P::DoOrder_SWITCH_CHANNEL, true},
      {NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO, 32, &P::DoOrder_QUERY_CUR_CHSTREAMNO, true},
      {NPC_D_PVM_ORDER_PTZ, 44, &P::DoOrder_ByTrans, true},
      {NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP, kQualityCapOrderLen, &P::DoOrder_ByTrans, true},
      {NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL, 32, &P::DoOrder_ByTrans, true},
      {NPC_D_PVM_ORDER_SET_VIDEO_QUALITY_LEVEL, 32, &P::DoOrder_ByTrans, true},
      {NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM, 36, &P::DoOrder_ByTrans, true},
      {NPC_D_PVM_ORDER_ONLY_I_FRAME, 32, &P::DoOrder_ByTrans, true},
      // Record search: the exact lengths are checked by the handlers (2002).
      {NPC_D_PVM_ORDER_QUERY_RECFILE, kOrderHead + 4, &P::DoOrder_QUERY_RECFILE, true},
      {NPC_D_PVM_ORDER_NSP_QUERY_FILE, kOrderHead + 4, &P::DoOrder_NSP_QUERY_FILE, true},
      {NPC_D_PVM_ORDER_NSP_QUERY_FILE_RANGE, kOrderHead + 4, &P::DoOrder_NSP_QUERY_FILE, true},
      // Playback and download.
      {NPC_D_PVM_ORDER_START_PLAY_RECFILE, 184, &P::DoOrder_START_PLAY_RECFILE, true},
      {NPC_D_PVM_ORDER_STOP_PLAY_RECFILE, kOrderHead + 4, &P::DoOrder_STOP_PLAY_RECFILE, true},
      {NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, 36, &P::DoOrder_CTRL_PLAY_RECFILE, true},
      {NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT, 52, &P::DoOrder_PLAYBACK_BY_TIMESECT, true},
      {NPC_D_PVM_ORDER_REC_DOWNLOAD_START, 188, &P::DoOrder_REC_DOWNLOAD_START, true},
      {NPC_D_PVM_ORDER_REC_DOWNLOAD_STOP, kOrderHead + 4, &P::DoOrder_STOP_PLAY_RECFILE, true},
      // Talk.
      {NPC_D_PVM_ORDER_START_TALK, kOrderHead + 4, &P::DoOrder_START_TALK, true},
      {NPC_D_PVM_ORDER_STOP_TALK, kOrderHead + 4, &P::DoOrder_STOP_TALK, true},
      {NPC_D_PVM_ORDER_MEDIA_DATA, kOrderHead + 4, &P::DoOrder_MEDIA_DATA, false},
      // Alarms, configuration and device commands: the lengths of each are
      // checked by the handler against its row.
      {NPC_D_PVM_ORDER_START_GET_ALARM, kOrderHead + 4, &P::DoOrder_DevCmd, true},
      {NPC_D_PVM_ORDER_STOP_GET_ALARM, kOrderHead + 4, &P::DoOrder_DevCmd, true},
  };
  // Every order served needs at least a head and a camera id, 28 bytes. One with a whole head can
  // still be answered, while a shorter one has no place for a result and is ignored.
  if (msg == nullptr || len < NPC_INT(kOrderHead + 4)) {
    if (msg != nullptr && len >= NPC_INT(kOrderHead)) AnswerOrderNow(msg, len, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  NPC_DWORD id = RdLe32(msg);
  const OrderRow* row = nullptr;
  for (const OrderRow& r : kOrders)
    if (r.id == id) row = &r;
  // Copied because answers are written into the order and the caller's bytes are read-only.
  Bytes order(msg, msg + len);
  if (row == nullptr) {
    // The configuration and command range: the handler's own table, which
    // refuses the orders it has no row for.
    if (id >= NPC_D_PVM_ORDER_GET_CONFIG && id <= NPC_D_PVM_ORDER_DUP_UPGRADE_DATA) DoOrder_DevCmd(order);
    return;
  }
  if (order.size() < row->need) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_InputUpOrderData order %#x length %d error.", id, len);
    if (row->answerShort) AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  (this->*row->handler)(order);
}

// Adds a camera and joins it to a login. Of three cameras on one account, the first starts the
// login, a second arriving meanwhile only waits for it, and a third coming after it is answered at
// once. The order is held in the camera until then, so its answer may come from a login step or
// from a timer.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_CAMERA_CONNECT(Bytes& order) {
  NPC_DWORD camConnId = RdLe32(order.data() + 24);
  char text[513];
  std::memcpy(text, order.data() + 28, 512);
  // The text may fill all 512 bytes of its field, so the terminator gets a byte of its own.
  text[512] = 0;
  NPC_INT vendor = 0, ch = 0, stream = 0;
  NPC_USHORT port = 0;
  char devId[32] = {}, addr[128] = {}, user[32] = {}, pwd[32] = {};
  if (!NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(text, &vendor, devId, sizeof(devId), addr,
                                                 sizeof(addr), &port, user, sizeof(user), pwd,
                                                 sizeof(pwd), &ch, &stream)) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_CAMERA_CONNECT camera %08x "
                 "NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail.", camConnId);
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  std::memset(text, 0, sizeof(text));
  // Logged by order, camera and address: never with the connection text.
  npc::InfoF("ZVSP order 0x201: camera %08x, address %s:%u", camConnId, addr, unsigned(port));
  bool taken = false;
  Dev* dev = QueryDevByKey(devId, addr, port, user, pwd, ch, stream, &taken);
  bool created = false;
  if (dev == nullptr) {
    dev = CreateDevData();
    if (dev == nullptr) {
      AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
      return;
    }
    created = true;
    dev->sDevId = devId;
    dev->sAddress = addr;
    dev->usPort = port;
    dev->sUserName = user;
    dev->sPassword = pwd;
    // The empty-password rule for this address is looked up only for a new record; a camera
    // joining an existing device uses what was set when that was created.
    for (const EmptyPwRule& r : vEmptyPwRules_)
      if (r.sAddress == dev->sAddress && r.usPort == dev->usPort) dev->bVendorEmptyPwRule = r.bOn;
  }
  std::memset(pwd, 0, sizeof(pwd));
  // Also done for a device that is being joined, so the vendor texts and the client flag are those
  // of the latest connect order.
  dev->sVendorClient1 = npc::RdFixedStr(order.data() + 540, 32);
  dev->sVendorClient2 = npc::RdFixedStr(order.data() + 572, 32);
  dev->dwClientFlag = RdLe32(order.data() + 604);
  Camera* cam = CreateCameraData(*dev);
  if (cam == nullptr) {
    // A record made just now has no camera and would otherwise stay for good. A device that was
    // joined is in use by other cameras and must remain.
    if (created) DeleteDevData(*dev);
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  cam->iChNo = ch;
  cam->iStreamNo = stream;
  cam->dwCameraConnId = camConnId;
  cam->iConnState = NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_CONNECTING;
  cam->tConnStateTime = Now();
  cam->byMediaTransMode = NPC_BYTE(RdLe32(order.data() + 608));
  // From here on the order is answered through SendOrderRespMsg, which also makes sure that this
  // happens only once.
  cam->vHeldOrder = order;
  if (dev->iDevLoginState == NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_LOGINED) {
    cam->iConnState = NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_CONNECTED;
    SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_SUCCESS);
    return;
  }
  // Idle means a new record or one whose command connection was lost, so a login is started. In
  // the remaining states one is already running, and its end will answer this camera too.
  if (dev->iDevLoginState == NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_IDLE && !StartLoginFlow(*dev)) {
    cam->iConnState = NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_NONE;
    SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
  }
}

// Deleting the last camera of a device also closes its login. The order is answered even when the
// camera is unknown, and the result word it came with is sent back unchanged.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_CAMERA_DISCONNECT(Bytes& order) {
  NPC_DWORD camConnId = RdLe32(order.data() + 24);
  npc::InfoF("ZVSP order 0x202: camera %08x", camConnId);
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(camConnId, &dev);
  if (cam) DeleteCameraData(*dev, *cam);
  AnswerOrderNow(order, NPC_INT(RdLe32(order.data() + 16)));
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_CAMERA_SWITCH_TRANS_MODE(Bytes& order) {
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24));
  if (cam == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  NPC_DWORD mode = RdLe32(order.data() + 28);
  cam->byMediaTransMode = NPC_BYTE(mode);
  // The mode is kept for the next open in any case; with a media connection in place the bus is
  // told as well. The order is answered without waiting for the bus.
  if (Conn* c = QueryConnById(cam->dwMediaProTcpConnId)) {
    _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE m;
    m.dwModuleConnId = c->dwConnId;
    m.dwBusConnId = c->dwBusConnId;
    m.iMediaTransMode = NPC_INT(mode);
    NPC_PVM_BYTES out = m.Encode();
    SendNetMsg(out.data(), out.size());
  }
  AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SUCCESS);
}

void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_CAMERA_QUERY_CONN_MODE(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
    return;
  }
  WrLe32(order.data() + 28, dev->byConnMode);
  AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SUCCESS);
}

// Starts live view by opening a media connection of the camera's own. The order is held, and the
// flow goes on in OnMediaConnResult when the bus reports the connection and in
// DoPro_REALPLAY_OPEN_RESP when the device agrees.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_OPEN_REALPLAY(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  if (cam->iCameraWorkMode != 0) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_OPEN_REALPLAY iCameraWorkMode error.");
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  // A camera holds one order at a time, and a second would overwrite the first, which could then
  // never be answered. An open is therefore refused while any other is pending or the live view is
  // not idle.
  if (!cam->vHeldOrder.empty() || cam->iRealplayFlowState != NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_IDLE) {
    npc::LogF(2, "NPC_F_PVM_ZVSP_DoOrderData_ORDER_OPEN_REALPLAY camera busy.");
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  cam->vHeldOrder = order;
  NPC_INT stream = NPC_INT(RdLe32(order.data() + 28));
  // A negative number means "keep the stream of the connect order", so 0xFFFFFFFF in the order
  // changes nothing.
  if (stream >= 0) cam->iStreamNo = stream;
  // Up to version 0x0205 only streams 0 and 1 are asked for; a higher number is refused before a
  // connection is made.
  if (dev->usProVersion <= 0x0205 && cam->iStreamNo >= 2) {
    SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_SUB_STREAM_NO_ERROR);
    return;
  }
  Conn* c = CreateLogicConn(NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_MEDIA, dev->iDevPos, cam->iCameraPos);
  if (c == nullptr || pCallback_ == nullptr) {
    if (c) DeleteLogicConn(c->dwConnId);
    SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sDevId = dev->sDevId;
  m.sAddress = dev->sAddress;
  m.usPort = dev->usPort;
  m.dwModuleConnId = c->dwConnId;
  // The camera's media transfer mode travels in the options word's mode
  // field, the one reading of that word every module and the bus share.
  if (!m.tOptions.SetMediaTransMode(cam->byMediaTransMode))
    npc::LogF(2, "NPC_C_PVM_DP_ZVSP_Protocol media transfer mode %u out of range, 0 used.",
              unsigned(cam->byMediaTransMode));
  NPC_PVM_BYTES out = m.Encode();
  SendNetMsg(out.data(), out.size());
  cam->dwMediaProTcpConnId = c->dwConnId;
  cam->iRealplayFlowState = NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_MEDIA_CONNECTING;
  cam->tRealplayFlowTime = Now();
  // Marks the camera as in use; a further open is refused until the close order sets this back to
  // 0.
  cam->iCameraWorkMode = 1;
  cam->bIFrameSeen = false;
  cam->bResync = false;
}

// Ends live view by dropping the media connection, without a close request to the device. An open
// or a channel switch still waiting for the device is answered first as closed, so the host gets
// one answer for that order and one for this.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_CLOSE_REALPLAY(Bytes& order) {
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24));
  if (cam == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  if (cam->iRealplayFlowState == NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_MEDIA_CONNECTING ||
      cam->iRealplayFlowState == NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_OPEN_SENT)
    SendOrderRespMsg(*cam, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
  DeleteLogicConn(cam->dwMediaProTcpConnId);
  cam->dwMediaProTcpConnId = 0;
  cam->iCameraWorkMode = 0;
  cam->iRealplayFlowState = NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_IDLE;
  cam->tRealplayFlowTime = Now();
  cam->bIFrameSeen = false;
  cam->bResync = false;
  // Lets the next live view ask for a cleared cache again.
  cam->bClearCacheSent = false;
  AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SUCCESS);
}

// The request goes over the command connection, not the media one. The order is never answered,
// whether or not it could be sent.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_FORCE_I_FRAME(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr || QueryConnById(dev->dwOrderProTcpConnId) == nullptr) return;
  NPC_F_PVM_ZVSP_PRO_SendProDataToDev(dev->dwOrderProTcpConnId,
                    NPC_F_PVM_ZVSP_BuildForceIFrame(dev->dwLoginHandle, NPC_DWORD(cam->iChNo),
                                                    NPC_WORD(cam->iStreamNo)));
}

// Changes channel or stream on the running media connection: closes the old one, opens the new one
// and holds the order until the device answers. Without a live view, the new numbers are just
// stored for the next open.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_SWITCH_CHANNEL(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  if (dev->usProVersion <= 0x0210 && dev->sVendorClient1 == kVendorWemb) {
    npc::LogF(2, "[wemb]version < 2.11, not support.");
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
    return;
  }
  // Channel in the lower half, stream in the upper, and 0xFFFF in either means "keep". 0x0001FFFF
  // keeps the channel and selects stream 1; 0xFFFF0003 selects channel 3 and keeps the stream.
  // Kept values are written back, so the answer names what is really shown.
  NPC_DWORD word = RdLe32(order.data() + 28);
  NPC_INT ch = NPC_INT(word & 0xFFFF);
  NPC_INT stream = NPC_INT(word >> 16);
  if (ch == 0xFFFF) {
    ch = cam->iChNo;
    WrLe16(order.data() + 28, NPC_WORD(ch));
  }
  if (word >= 0xFFFF0000u) {
    stream = cam->iStreamNo;
    WrLe16(order.data() + 30, NPC_WORD(stream));
  }
  if (ch == cam->iChNo && stream == cam->iStreamNo) {
    npc::InfoF("ZVSP camera %08x: channel %d stream %d already shown", cam->dwCameraConnId, ch, stream);
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SUCCESS);
    return;
  }
  if (cam->iRealplayFlowState == NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_IDLE) {
    cam->iChNo = ch;
    cam->iStreamNo = stream;
    cam->bIFrameSeen = false;
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SUCCESS);
    return;
  }
  if (QueryConnById(cam->dwMediaProTcpConnId) == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  if (!cam->vHeldOrder.empty()) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  // The close must name the old channel, so it is built before the camera's numbers change. The
  // open is sent only when the close went out. Both use the plain messages, whatever the protocol
  // version.
  bool ok = NPC_F_PVM_ZVSP_PRO_SendProDataToDev(cam->dwMediaProTcpConnId,
                              NPC_F_PVM_ZVSP_BuildRealplay(NPC_D_PVM_DP_ZVSP_P2_REALPLAY_CLOSE,
                                                           dev->dwLoginHandle, NPC_WORD(cam->iChNo),
                                                           NPC_WORD(cam->iStreamNo)));
  cam->iChNo = ch;
  cam->iStreamNo = stream;
  ok = ok && NPC_F_PVM_ZVSP_PRO_SendProDataToDev(cam->dwMediaProTcpConnId,
                               NPC_F_PVM_ZVSP_BuildRealplay(NPC_D_PVM_DP_ZVSP_P2_REALPLAY_OPEN,
                                                            dev->dwLoginHandle, NPC_WORD(ch),
                                                            NPC_WORD(stream)));
  if (!ok) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  // Leaving the playing state makes the frame handlers drop what still arrives from the old
  // channel until the device has confirmed the new one.
  cam->iRealplayFlowState = NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_OPEN_SENT;
  cam->tRealplayFlowTime = Now();
  cam->bIFrameSeen = false;
  cam->vHeldOrder = order;
  // An empty frame with the end mark tells the receiver that the frames after it belong to another
  // picture source.
  _NPC_S_MON_MEDIA_FRAME_HEAD end;
  end.dwEndMark = kEndMarkSwitch;
  SendMediaFrame(*cam, end, nullptr, 0);
}

// Writes channel and stream into the two halves of the word at 28, the same layout that the switch
// order uses.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_QUERY_CUR_CHSTREAMNO(Bytes& order) {
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24));
  if (cam == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  WrLe16(order.data() + 28, NPC_WORD(cam->iChNo));
  WrLe16(order.data() + 30, NPC_WORD(cam->iStreamNo));
  AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SUCCESS);
}

// Serves orders that map to one request and one answer on the command connection. The order is
// stored in a transaction whose id travels with the request, and DoTransAnswer completes it.
// Unlike a held order, this does not occupy the camera, so several may be pending.
void NPC_C_PVM_DP_ZVSP_Protocol::DoOrder_ByTrans(Bytes& order) {
  NPC_DWORD id = RdLe32(order.data());
  NPC_DWORD camConnId = RdLe32(order.data() + 24);
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(camConnId, &dev);
  if (cam == nullptr || QueryConnById(dev->dwOrderProTcpConnId) == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  // Up to 0x0202 these requests are not sent. Quality orders are refused, I-frame-only gets its
  // own code, and stream control is answered as done, so a host need not treat older devices
  // differently. PTZ is sent to every version.
  const bool old = dev->usProVersion <= 0x0202;
  switch (id) {
    case NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP:
    case NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL:
    case NPC_D_PVM_ORDER_SET_VIDEO_QUALITY_LEVEL:
      if (old) {
        npc::LogF(2, "ZVSP order %#x: the device does not support the protocol.", id);
        AnswerOrderNow(order, kResultNotSupportProtocol);
        return;
      }
      if ((id == NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP && order.size() != kQualityCapOrderLen) ||
          (id == NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL && order.size() != kOrderHead + 8)) {
        npc::LogF(2, "ZVSP order %#x length %zu error.", id, order.size());
        AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
        return;
      }
      break;
    case NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM:
      if (old) {
        AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SUCCESS);
        return;
      }
      break;
    case NPC_D_PVM_ORDER_ONLY_I_FRAME:
      if (old) {
        AnswerOrderNow(order, kResultOnlyIFrameOldDevice);
        return;
      }
      break;
    default: break;
  }
  NPC_DWORD transId = 0;
  // The transaction has to exist before the request is built, because its id is part of the
  // request.
  if (!CreateTrans(order.data(), order.size(), camConnId, &transId)) {
    npc::LogF(2, "ZVSP order %#x NPC_F_PVM_ZVSP_Trans_CreateTransDataOfLinkData fail.", id);
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  const uint8_t* o = order.data();
  NPC_PVM_ZVSP_BYTES req;
  NPC_WORD ch = NPC_WORD(cam->iChNo), st = NPC_WORD(cam->iStreamNo);
  switch (id) {
    case NPC_D_PVM_ORDER_PTZ:
      req = NPC_F_PVM_ZVSP_BuildPtz(transId, dev->dwLoginHandle, NPC_DWORD(cam->iChNo), RdLe32(o + 28),
                                    RdLe32(o + 32), RdLe32(o + 36), RdLe32(o + 40));
      break;
    case NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP:
      req = NPC_F_PVM_ZVSP_BuildQuality(NPC_D_PVM_DP_ZVSP_P2_GET_VIDEO_QUALITY_CAP, transId,
                                        dev->dwLoginHandle, ch, st);
      break;
    case NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL:
      req = NPC_F_PVM_ZVSP_BuildQuality(NPC_D_PVM_DP_ZVSP_P2_GET_VIDEO_QUALITY_LEVEL, transId,
                                        dev->dwLoginHandle, ch, st);
      break;
    case NPC_D_PVM_ORDER_SET_VIDEO_QUALITY_LEVEL:
      req = NPC_F_PVM_ZVSP_BuildQuality(NPC_D_PVM_DP_ZVSP_P2_SET_VIDEO_QUALITY_LEVEL, transId,
                                        dev->dwLoginHandle, ch, st, RdLe32(o + 28));
      break;
    case NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM:
      req = NPC_F_PVM_ZVSP_BuildCtrlStream(transId, dev->dwLoginHandle, cam->dwStreamHandle,
                                           RdLe32(o + 28), RdLe32(o + 32));
      break;
    case NPC_D_PVM_ORDER_ONLY_I_FRAME:
      req = NPC_F_PVM_ZVSP_BuildOnlyIFrame(transId, dev->dwLoginHandle, cam->dwStreamHandle,
                                           RdLe32(o + 28));
      break;
    default: break;
  }
  if (!NPC_F_PVM_ZVSP_PRO_SendProDataToDev(dev->dwOrderProTcpConnId, req)) {
    npc::LogF(2, "ZVSP order %#x NPC_F_PVM_ZVSP_PRO_SendProDataToDev fail.", id);
    // No answer can come for a request that was not sent, so the slot is freed now rather than at
    // the next sweep. The local copy of the order is still whole and carries the failure.
    if (Trans* t = QueryTrans(transId)) FreeTrans(*t);
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
  }
}

// ---------------------------------------------------------------- timers

void NPC_C_PVM_DP_ZVSP_Protocol::NPC_F_PVM_Timer() {
  // Taken once, so all checks of one round compare with the same moment. This method has to be
  // called regularly, as the time-outs and outgoing heartbeats in this code depend on it.
  uint64_t now = Now();
  for (auto& d : vDev_) {
    if (!d || !d->bUsed) continue;
    DevTimer(*d, now);
    // DevTimer may have deleted the device on a time-out; its cameras then need no check.
    if (!d->bUsed) continue;
    for (Camera& cam : d->aCamera)
      if (cam.bUsed) CameraTimer(*d, cam, now);
  }
  // The whole transaction table is searched at most once a second, so an entry can outlive its
  // time-out by about that much.
  if (now - tLastTransSweep_ >= 1000) {
    tLastTransSweep_ = now;
    TransSweep(now);
  }
}

// Watches the login steps and, once logged in, the heartbeat in both directions. Each login step
// sets its own start time and so gets the full time-out for itself. An idle device has nothing to
// watch.
void NPC_C_PVM_DP_ZVSP_Protocol::DevTimer(Dev& dev, uint64_t now) {
  uint64_t inState = now - dev.tLoginStateTime;
  switch (dev.iDevLoginState) {
    case NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_LOGINED: {
      // Checked only after the device has sent a heartbeat at least once, so one that never sends
      // any is not cut off.
      if (dev.bHeartbeatRecv && now - dev.tLastHeartbeatRecv >= NPC_D_PVM_DP_ZVSP_HEARTBEAT_TIMEOUT_MS) {
        npc::LogF(2, "ZVSP device %s:%u: heartbeat timed out.", dev.sAddress.c_str(), unsigned(dev.usPort));
        DeleteDevData(dev);
        return;
      }
      if (now - dev.tLastHeartbeatSent < NPC_D_PVM_DP_ZVSP_HEARTBEAT_PERIOD_MS) return;
      dev.tLastHeartbeatSent = now;
      NPC_PVM_ZVSP_BYTES hb = NPC_F_PVM_ZVSP_BuildHeartbeat();
      NPC_F_PVM_ZVSP_PRO_SendProDataToDev(dev.dwOrderProTcpConnId, hb);
      // Without a second connection the id is 0 and the send just returns false.
      NPC_F_PVM_ZVSP_PRO_SendProDataToDev(dev.dwSecondProTcpConnId, hb);
      // Covers live view and file transfer alike, since both keep their connection in this field;
      // the talk connection is not included.
      for (Camera& cam : dev.aCamera)
        if (cam.bUsed && cam.dwMediaProTcpConnId != 0)
          NPC_F_PVM_ZVSP_PRO_SendProDataToDev(cam.dwMediaProTcpConnId, hb);
      return;
    }
    case NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_CONNECTING:
      if (inState >= NPC_D_PVM_DP_ZVSP_STATE_TIMEOUT_MS) {
        npc::LogF(2, "ZVSP device %s:%u: connect timed out.", dev.sAddress.c_str(), unsigned(dev.usPort));
        // Answer first, then delete: the deletion would wipe the orders the cameras are holding.
        SendDevAllCameraConnRespMsg(dev, NPC_D_PVM_ERRORCODE_CONNECT_TIMEOUT);
        DeleteDevData(dev);
      }
      return;
    case NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_WAIT_TOKEN_RESP:
    case NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_WAIT_LOGIN_RESP:
      if (inState >= NPC_D_PVM_DP_ZVSP_STATE_TIMEOUT_MS) {
        npc::LogF(2, "ZVSP device %s:%u: login timed out in state %d.", dev.sAddress.c_str(),
                  unsigned(dev.usPort), dev.iDevLoginState);
        SendDevAllCameraConnRespMsg(dev, NPC_D_PVM_ERRORCODE_LOGIN_TIMEOUT);
        DeleteDevData(dev);
      }
      return;
    default: return;
  }
}

// Time-outs of one camera's own flows: connecting, talk and file transfer. They run apart from the
// device's login timer and, except for a connect, end with the flow being stopped.
void NPC_C_PVM_DP_ZVSP_Protocol::CameraTimer(Dev& dev, Camera& cam, uint64_t now) {
  // Counted from the connect order, not from the current login step, so a camera that joins a slow
  // login waits no longer than one time-out in all. Moved out of the connecting state, it is
  // skipped when the login ends later.
  if (cam.iConnState == NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_CONNECTING &&
      now - cam.tConnStateTime >= NPC_D_PVM_DP_ZVSP_STATE_TIMEOUT_MS) {
    SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_CONNECT_TIMEOUT);
    cam.iConnState = NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_NONE;
  }
  if ((cam.iTalkFlowState == NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_CONNECTING ||
       cam.iTalkFlowState == NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_START_SENT) &&
      now - cam.tTalkFlowTime >= NPC_D_PVM_DP_ZVSP_TALK_TIMEOUT_MS) {
    npc::LogF(2, "ZVSP camera %08x: talk state %d timed out.", cam.dwCameraConnId, cam.iTalkFlowState);
    // Moved out before answering, so StopTalk finds no order left to deal with.
    Bytes held;
    held.swap(cam.vTalkHeldOrder);
    if (!held.empty()) AnswerOrderNow(held, NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT);
    StopTalk(cam, "time-out");
  }
  switch (cam.iBackplayFlowState) {
    case NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_CONNECTING:
    case NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_WAIT_DOWN_OPEN_RSP:
      if (now - cam.tBackplayFlowTime >= NPC_D_PVM_DP_ZVSP_BACKPLAY_TIMEOUT_MS) {
        npc::LogF(2, "ZVSP camera %08x: file transfer state %d timed out.", cam.dwCameraConnId,
                  cam.iBackplayFlowState);
        // Does nothing if the order was already answered. A download is told separately through
        // its state message.
        SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT);
        if (cam.bDownload) SendDownloadState(cam, NPC_D_PVM_DP_ZVSP_DOWN_STATE_FAIL, 0);
        StopBackplay(dev, cam);
      }
      break;
    case NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_QUERY_FILE:
      if (now - cam.tBackplayFlowTime >= NPC_D_PVM_DP_ZVSP_TRANS_TIMEOUT_MS) {
        npc::LogF(2, "ZVSP camera %08x: file list query timed out.", cam.dwCameraConnId);
        SendOrderRespMsg(cam, NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT);
        StopBackplay(dev, cam);
      }
      break;
    case NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_TRANSFERRING:
      // Playback is paced from here; a download is not.
      if (!cam.bDownload) PaceTimer(dev, cam, now);
      break;
    default: break;
  }
}

// Frees entries whose answer never came, which would otherwise fill the table until CreateTrans
// fails. A later answer no longer finds its transaction and is only logged.
void NPC_C_PVM_DP_ZVSP_Protocol::TransSweep(uint64_t now) {
  for (Trans& t : vTrans_)
    if (t.bUsed && now - t.tCreateTime >= NPC_D_PVM_DP_ZVSP_TRANS_TIMEOUT_MS) FreeTrans(t);
}

// ---------------------------------------------------------------- test views

const _NPC_S_PVM_DP_ZVSP_DEV_DATA* NPC_C_PVM_DP_ZVSP_Protocol::TestDevice(NPC_INT pos) const {
  // Gives a read-only view of a used record and null for any other position. The pointer is
  // borrowed, and its contents change as the protocol runs.
  if (pos < 0 || size_t(pos) >= vDev_.size() || !vDev_[pos] || !vDev_[pos]->bUsed) return nullptr;
  return vDev_[pos].get();
}

NPC_INT NPC_C_PVM_DP_ZVSP_Protocol::TestDeviceCount() const {
  NPC_INT n = 0;
  // Unallocated and freed records both add 0; the pointer is tested first because entries stay
  // null until first used.
  for (const auto& d : vDev_) n += d && d->bUsed;
  return n;
}

NPC_INT NPC_C_PVM_DP_ZVSP_Protocol::TestConnCount() const {
  NPC_INT n = 0;
  for (const Conn& c : vConn_) n += c.bUsed;
  return n;
}

NPC_INT NPC_C_PVM_DP_ZVSP_Protocol::TestTransCount() const {
  NPC_INT n = 0;
  for (const Trans& t : vTrans_) n += t.bUsed;
  return n;
}

// Read-only counterpart of QueryCameraByConnId with the same search order, so both find the same
// camera.
const _NPC_S_PVM_DP_ZVSP_CAMERA_DATA* NPC_C_PVM_DP_ZVSP_Protocol::TestCameraByConnId(
    NPC_DWORD cameraConnId) const {
  for (const auto& d : vDev_) {
    if (!d || !d->bUsed) continue;
    for (const Camera& c : d->aCamera)
      if (c.bUsed && c.dwCameraConnId == cameraConnId) return &c;
  }
  return nullptr;
}
