/*
 * Drives XM devices for a bus that owns the sockets: net messages and orders come in, and what the
 * module wants done goes back through one callback as encoded messages. A connect order makes a
 * device record and an order connection; the connect result sends the login, and the login answer
 * releases the held order. A live open goes the same way with a media connection, a claim and a
 * start request. Received bytes are framed per connection: media packets go straight to frame
 * extraction, other packets are parsed into one shared record that the handlers read.
 * NPC_F_PVM_InitDevProtocolModule comes first, since it sets the callback and the request-text
 * buffer, and NPC_F_PVM_Timer must run regularly for keepalives and timeouts.
 */
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"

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
#include "npc/runtime/NPC_TOOLS_Queue.h"

using npc::RdLe32;
using npc::WrLe16;
using npc::WrLe32;

namespace {

// An order's body starts here. Of the head, the handlers read the order id at 0, and an answer
// sets the message type at 4 and the result at 16.
constexpr size_t kOrderHead = _NPC_S_PVM_ORDER_MSG_HEAD::kSize;  // 24
// The connect handler reads the camera id at 24, 512 bytes of text at 28 and the transport mode at
// 608. 24 + 588 = 612, so that last four-byte read just fits.
constexpr size_t kConnectOrderLen = kOrderHead + 588;
// A result in the answer to an order. It is unrelated to the device's login code 205, which
// DoProData_C1_LOGIN_RSP maps separately.
constexpr NPC_INT kResultNotSupported = 205;
constexpr size_t kHead = NPC_D_PVM_DP_HZXM_HEAD_LEN;
// A record buffer keeps at most this much memory between packets.
constexpr size_t kRecordKeep = 256 * 1024;

uint64_t Now() { return npc::Clock::NowMs(); }

// Steps a slot's 16-bit generation and skips 0 on wrap: after 65535 comes 1. Slot 0 with
// generation 0 would give connection id 0, which stands for "no connection" throughout.
NPC_WORD NextGeneration(NPC_WORD& gen) {
  ++gen;
  if (gen == 0) gen = 1;
  return gen;
}

// The record starts with a copy of the packet head, so the id is at head offset 14. The caller
// must have checked that the record holds a whole head.
NPC_WORD RecMessageId(const std::vector<uint8_t>& rec) { return npc::RdLe16(rec.data() + 14); }

}  // namespace

// The connection table gets its full size here and its slots are then reused in place, so a Conn
// pointer keeps pointing at the same slot. Whether that slot still holds the same connection is
// told by its id, not by the pointer.
NPC_C_PVM_DP_HZXM_Protocol::NPC_C_PVM_DP_HZXM_Protocol()
    : vConn_(NPC_D_PVM_DP_HZXM_MAX_LOGIC_CONN), vDev_(NPC_D_PVM_DP_HZXM_MAX_DEV) {
  // Generations start at random points, so ids differ between runs.
  for (Conn& c : vConn_) c.usGeneration = NPC_WORD(npc::Random32());
}

// Runs the same teardown as an explicit uninit. After one, no slot is in use and the timer handle
// is null, so the second pass finds nothing left to close.
NPC_C_PVM_DP_HZXM_Protocol::~NPC_C_PVM_DP_HZXM_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }

// Must succeed before orders or net data are given in: without the callback no message leaves the
// module, and without the work buffer no request text can be printed. False means that the buffer
// could not be allocated; the callback is set by then.
NPC_BOOL NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                                     NPC_PVM_EventCallback callback,
                                                                     void* user) {
  iVendorId_ = vendorId;
  pCallback_ = callback;
  pUser_ = user;
  try {
    vWork_.assign(NPC_D_PVM_DP_HZXM_WORK_BUF_LEN, 0);
  } catch (const std::bad_alloc&) {
    npc::LogF(2, "NPC_F_PVM_HZXM_InitDevProtocolModule malloc fail.");
    return NPC_FALSE;
  }
  return NPC_TRUE;
}

// Devices go first because deleting one also closes its cameras' timers and its connections, with
// a disconnect message to the bus for each connection. The callback must therefore still be usable
// here.
void NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_UninitDevProtocolModule() {
  for (auto& d : vDev_)
    if (d && d->bUsed) DeleteDevData(*d);
  // Catches connections that no device record led to. A slot freed by the loop above is skipped by
  // its flag.
  for (Conn& c : vConn_)
    if (c.bUsed) DeleteLogicConn(c.dwConnId);
  NPC_F_PVM_DP_HZXM_PPR_ReleasePacketBuf(vRecord_);
  std::vector<char>().swap(vWork_);
  // Stopped last, after DeleteCameraData has stopped the pacing timers of the cameras.
  if (hTimerServer_ != nullptr) {
    NPC_F_SYS_TIMER_StopTimerServer(hTimerServer_);
    hTimerServer_ = nullptr;
  }
}

// ---------------------------------------------------------------- sending

void NPC_C_PVM_DP_HZXM_Protocol::SendNetEventData(const uint8_t* msg, size_t len) {
  if (pCallback_ == nullptr) {
    npc::LogF(2, "NPC_F_PVM_HZXM_SendNetEventData NPC_F_PVM_HZXM_SendNetEventData fail.");
    return;
  }
  // msg points into a buffer of the caller, often a local one, so the receiver has to copy what it
  // wants to keep beyond this call.
  pCallback_(pUser_, NPC_D_PVM_EVENT_CLASS_NET_MSG, NPC_DWORD(iVendorId_), msg, NPC_INT(len));
}

void NPC_C_PVM_DP_HZXM_Protocol::SendOrderEventData(const uint8_t* msg, size_t len) {
  if (pCallback_ == nullptr) {
    npc::LogF(2, "NPC_F_PVM_HZXM_SendOrderEventData NPC_F_PVM_HZXM_SendOrderEventData fail.");
    return;
  }
  pCallback_(pUser_, NPC_D_PVM_EVENT_CLASS_ORDER_MSG, NPC_DWORD(iVendorId_), msg, NPC_INT(len));
}

// Wraps a finished XM packet in a net message that names the connection by the module's id and by
// the bus's id. True means the message was handed to the callback, not that the device got it.
// False covers a connection that is gone, an empty packet, a missing callback and a message that
// could not be encoded.
bool NPC_C_PVM_DP_HZXM_Protocol::SendXmProDataToUp(NPC_DWORD connId, const Bytes& packet) {
  Conn* c = QueryConnById(connId);
  if (c == nullptr || packet.empty() || pCallback_ == nullptr) return false;
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  m.dwModuleConnId = c->dwConnId;
  m.dwBusConnId = c->dwBusConnId;
  m.pData = packet.data();
  m.dwDataLen = NPC_DWORD(packet.size());
  NPC_PVM_BYTES out = m.Encode();
  if (out.empty()) return false;
  SendNetEventData(out.data(), out.size());
  return true;
}

// Sends a request on the device's order connection, with the session id from the login in the
// packet head. Callers pass the result of a text generator straight in, so a null text (one that
// did not fit the work buffer) is handled here once; routine only names the caller in the log.
bool NPC_C_PVM_DP_HZXM_Protocol::SendOrderRequest(Dev& dev, NPC_WORD id, const char* text,
                                                  const char* routine) {
  if (text == nullptr) {
    npc::LogF(2, "%s NPC_F_PVM_DP_HZXM_PGT_Generate fail.", routine);
    return false;
  }
  // The id returns to 0 when the order connection drops, while the device record lives on.
  // Requests made after that end here.
  if (dev.dwOrderProTcpConnId == 0) {
    npc::LogF(2, "%s dwOrderProTcpConnId is 0.", routine);
    return false;
  }
  if (!SendXmProDataToUp(dev.dwOrderProTcpConnId,
                         NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(id, dev.dwSessionId, text))) {
    npc::LogF(2, "%s NPC_F_PVM_HZXM_SendXmProDataToUp fail.", routine);
    return false;
  }
  return true;
}

// Turns the request into its own answer: the type becomes response, the result is filled in and
// the same bytes go back. Output values must therefore be written into the order's body before
// this call, as DoOrder_QUERY_CUR_CHSTREAMNO does.
void NPC_C_PVM_DP_HZXM_Protocol::AnswerOrderNow(Bytes& order, NPC_INT result) {
  if (order.size() < kOrderHead) return;
  WrLe32(order.data() + 4, NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE);
  WrLe32(order.data() + 16, uint32_t(result));
  SendOrderEventData(order.data(), order.size());
}

// Answers the order the camera is holding, if there is one. With none held it does nothing, so
// failure paths may call it without checking first.
void NPC_C_PVM_DP_HZXM_Protocol::SendOrderRespMsg(Camera& cam, NPC_INT result) {
  if (cam.vHeldOrder.empty()) return;
  Bytes held;
  // The order is taken out of the camera before the callback runs. If the receiver calls back into
  // the module, it finds no held order, and the same one cannot be answered twice.
  held.swap(cam.vHeldOrder);
  AnswerOrderNow(held, result);
}

// Settles the connect orders of a device in one go. Cameras that are not connecting are skipped,
// so a second call for the same device, such as a timeout after a refused login, answers nobody
// again.
void NPC_C_PVM_DP_HZXM_Protocol::SendDevAllCameraConnRespMsg(Dev& dev, NPC_INT result) {
  uint64_t now = Now();
  for (Camera& cam : dev.aCamera) {
    if (!cam.bUsed || cam.iConnState != NPC_D_PVM_DP_HZXM_CAMERA_CONN_STATE_CONNECTING) continue;
    // The state changes before the answer goes up, so a receiver that reacts at once already sees
    // the camera as connected or as failed.
    cam.iConnState = result == 0 ? NPC_D_PVM_DP_HZXM_CAMERA_CONN_STATE_CONNECTED
                                 : NPC_D_PVM_DP_HZXM_CAMERA_CONN_STATE_NONE;
    cam.tStateTime = now;
    SendOrderRespMsg(cam, result);
  }
}

// Tells the order side about a lost connection on the module's own initiative; no held order is
// involved, and the camera's state is left as it is.
void NPC_C_PVM_DP_HZXM_Protocol::SendDisconnectNotice(Camera& cam, NPC_INT code, const char* text) {
  _NPC_S_PVM_ORDER_NOTIFY_DISCONNECT m;
  m.dwVendorId = NPC_DWORD(iVendorId_);
  m.dwCameraConnId = cam.dwCameraConnId;
  m.iReasonCode = code;
  m.sReasonText = text;
  NPC_PVM_BYTES out = m.Encode();
  SendOrderEventData(out.data(), out.size());
}

void NPC_C_PVM_DP_HZXM_Protocol::SendMediaDataToUp(Camera& cam, const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                                                   const uint8_t* payload, size_t len) {
  // A null payload is accepted with length 0, which gives a message of the fixed part alone.
  if (payload == nullptr && len > 0) {
    npc::LogF(2, "NPC_F_PVM_HZXM_SendMediaDataToUp payload error.");
    return;
  }
  // One message per frame; the bus copies it at once, so the buffer is reused.
  Bytes& m = vMediaMsg_;
  m.resize(_NPC_S_PVM_ORDER_MEDIA_DATA::kFixedSize + len);
  _NPC_S_PVM_ORDER_MSG_HEAD oh;
  oh.dwOrderId = NPC_D_PVM_ORDER_MEDIA_DATA;
  oh.dwMsgKind = NPC_D_PVM_ORDER_MSG_TYPE_REQUEST;
  oh.dwVendorId = NPC_DWORD(iVendorId_);
  // The body length leaves out the 24-byte order head: it covers the camera id at 24, the frame
  // head at 28 and the payload behind them.
  oh.dwBodyLen = NPC_DWORD(m.size() - kOrderHead);
  oh.Write(m.data());
  WrLe32(m.data() + 24, cam.dwCameraConnId);
  // The caller's head is copied so that its length can be set to the payload really sent. Decoded
  // audio needs this: a frame of 160 A-law bytes leaves here as 320 bytes of PCM.
  _NPC_S_MON_MEDIA_FRAME_HEAD h = head;
  h.dwDataLen = NPC_DWORD(len);
  h.Write(m.data() + 28);
  if (len > 0) std::memcpy(m.data() + _NPC_S_PVM_ORDER_MEDIA_DATA::kFixedSize, payload, len);
  ++ullFramesUp_;
  ullBytesCopied_ += len;
  ullPayloadUp_ += len;
  SendOrderEventData(m.data(), m.size());
}

// ---------------------------------------------------------------- records

NPC_C_PVM_DP_HZXM_Protocol::Conn* NPC_C_PVM_DP_HZXM_Protocol::CreateLogicConn(NPC_INT type,
                                                                             NPC_INT devPos,
                                                                             NPC_INT camPos) {
  // Takes the first free slot; null means that the table is full. The caller stores the returned
  // id in the device, camera or download that owns the connection, as later messages are checked
  // against that owner.
  for (size_t i = 0; i < vConn_.size(); ++i) {
    Conn& c = vConn_[i];
    if (c.bUsed) continue;
    c.bUsed = true;
    // The low 16 bits are the slot and the high 16 bits its generation: slot 3 with generation 5
    // gives 0x00050003. When the slot is reused the generation moves on, so a late message
    // carrying the old id no longer matches.
    c.dwConnId = NPC_DWORD(i) | (NPC_DWORD(NextGeneration(c.usGeneration)) << 16);
    // The bus gives its own id in the connect answer; until then it is 0.
    c.dwBusConnId = 0;
    c.iLogicConnType = type;
    c.iDevPos = devPos;
    c.iCameraPos = camPos;
    // Also puts the buffer in step, so the first byte received on the new connection counts as a
    // packet start.
    c.tRecv.Clear();
    return &c;
  }
  npc::LogF(2, "NPC_F_PVM_HZXM_LogicConn_CreateLogicTcpConnData not idle pos.");
  return nullptr;
}

// Finds the slot by the low half of the id, then compares the whole id, so an id from an earlier
// use of the slot gives null. This is the check that makes it possible to keep an id across calls
// that may close the connection.
NPC_C_PVM_DP_HZXM_Protocol::Conn* NPC_C_PVM_DP_HZXM_Protocol::QueryConnById(NPC_DWORD connId) {
  if (connId == 0) return nullptr;
  size_t slot = connId & 0xFFFF;
  if (slot >= vConn_.size()) return nullptr;
  Conn& c = vConn_[slot];
  return c.bUsed && c.dwConnId == connId ? &c : nullptr;
}

// Frees the slot without telling the bus, for connections the bus has dropped or was never asked
// to open. The generation is kept for the next user of the slot. Data pointers into the receive
// buffer are dead after this.
void NPC_C_PVM_DP_HZXM_Protocol::FreeLogicConnSlot(Conn& c) {
  c.bUsed = false;
  c.dwConnId = 0;
  c.dwBusConnId = 0;
  c.iLogicConnType = 0;
  // With -1 here, DevAt and CameraOfConn find nothing through a freed slot.
  c.iDevPos = c.iCameraPos = -1;
  c.tRecv.Release();
}

// Closes a connection from the module's side: the bus is told, then the slot is freed. An id of 0
// or a stale one is ignored, so owners can pass their field unchecked. The owner's field is not
// cleared here; an owner that lives on must set it to 0 itself.
void NPC_C_PVM_DP_HZXM_Protocol::DeleteLogicConn(NPC_DWORD connId) {
  Conn* c = QueryConnById(connId);
  if (c == nullptr) return;
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  m.dwMsgType = NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT;
  m.dwModuleConnId = c->dwConnId;
  m.dwBusConnId = c->dwBusConnId;
  NPC_PVM_BYTES out = m.Encode();
  SendNetEventData(out.data(), out.size());
  FreeLogicConnSlot(*c);
}

// Gives null for a negative position, one past the table, a slot without a record and a record not
// in use, so positions stored in connections can be passed as they are.
NPC_C_PVM_DP_HZXM_Protocol::Dev* NPC_C_PVM_DP_HZXM_Protocol::DevAt(NPC_INT pos) {
  if (pos < 0 || size_t(pos) >= vDev_.size() || !vDev_[pos] || !vDev_[pos]->bUsed) return nullptr;
  return vDev_[pos].get();
}

// Hands out the first free device slot. A record is allocated on its first use and later reset in
// place, so its address stays the same when the slot is reused.
NPC_C_PVM_DP_HZXM_Protocol::Dev* NPC_C_PVM_DP_HZXM_Protocol::CreateDevData() {
  for (size_t i = 0; i < vDev_.size(); ++i) {
    if (vDev_[i] && vDev_[i]->bUsed) continue;
    if (!vDev_[i]) vDev_[i] = std::make_unique<Dev>();
    else *vDev_[i] = Dev{};
    Dev& d = *vDev_[i];
    d.bUsed = true;
    d.iDevPos = NPC_INT(i);
    // Camera slots are told their own position and their device's, because connections refer to
    // both by position and not by pointer.
    for (size_t k = 0; k < d.aCamera.size(); ++k) {
      d.aCamera[k].iCameraPos = NPC_INT(k);
      d.aCamera[k].iDevPos = NPC_INT(i);
    }
    return &d;
  }
  npc::LogF(2, "NPC_F_PVM_HZXM_CreateDevData not idle pos.");
  return nullptr;
}

// Takes down a device with its cameras and connections and resets the record. Held connect orders
// are not answered here, so the timeout and connect-failure paths send their answers before they
// call this. Afterwards dev still refers to valid memory, but to an empty record with bUsed false.
void NPC_C_PVM_DP_HZXM_Protocol::DeleteDevData(Dev& dev) {
  if (!dev.bUsed) return;
  npc::InfoF("XM device deleted: address %s:%u, device id %s", dev.sAddress.c_str(),
             unsigned(dev.usPort), dev.sDevId.c_str());
  dev.bUsed = false;  // first, so deleting its cameras does not come back here
  // Cameras go before the device's own connections, since deleting the camera that started a talk
  // also stops the talk, which is a matter of the whole device.
  for (Camera& cam : dev.aCamera)
    if (cam.bUsed) DeleteCameraData(dev, cam);
  DeleteLogicConn(dev.dwTalkProTcpConnId);
  DeleteLogicConn(dev.dwOrderProTcpConnId);
  DeleteLogicConn(dev.dwSecondProTcpConnId);
  // Overwrites the characters first; the reset below would otherwise release or reuse the string's
  // memory with the password still in it.
  std::fill(dev.sPassword.begin(), dev.sPassword.end(), '\0');
  *vDev_[dev.iDevPos] = Dev{};
}

// Takes a free camera slot of the device. The reset wipes the positions set by CreateDevData, so
// they are filled in again.
NPC_C_PVM_DP_HZXM_Protocol::Camera* NPC_C_PVM_DP_HZXM_Protocol::CreateCameraData(Dev& dev) {
  for (size_t k = 0; k < dev.aCamera.size(); ++k) {
    Camera& c = dev.aCamera[k];
    if (c.bUsed) continue;
    c = Camera{};
    c.bUsed = true;
    c.iCameraPos = NPC_INT(k);
    c.iDevPos = dev.iDevPos;
    return &c;
  }
  npc::LogF(2, "NPC_F_PVM_HZXM_CreateCameraData not idle pos.");
  return nullptr;
}

// Releases what the camera owns: its media connection, pacing timer, downloads, and its talk and
// record search on the device. When it was the last camera the device goes too, so a caller must
// look at dev.bUsed before using the device further.
void NPC_C_PVM_DP_HZXM_Protocol::DeleteCameraData(Dev& dev, Camera& cam) {
  if (!cam.bUsed) return;
  DeleteLogicConn(cam.dwMediaProTcpConnId);
  StopPacingTimer(cam);
  for (Download& d : cam.aDownload)
    if (d.bUsed) {
      DeleteLogicConn(d.dwConnId);
      FreeDownload(d);
    }
  // The talk this camera started ends with it.
  if (dev.iTalkCameraPos == cam.iCameraPos && dev.iTalkFlowState != NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_IDLE)
    StopTalkFlow(dev);
  // A search asked for by this camera is forgotten, so the timer does not report a timeout for a
  // camera that is gone.
  if (dev.bFileQuery && dev.dwFileQueryCameraConnId == cam.dwCameraConnId) {
    dev.bFileQuery = false;
    dev.dwFileQueryCameraConnId = 0;
  }
  // The position is saved because the reset clears it and the slot must still know its place.
  NPC_INT pos = cam.iCameraPos;
  cam = Camera{};
  cam.iCameraPos = pos;
  cam.iDevPos = dev.iDevPos;
  bool any = false;
  for (const Camera& c : dev.aCamera) any = any || c.bUsed;
  // bUsed is already false when DeleteDevData is deleting the cameras, which keeps the two
  // functions from calling each other in a circle.
  if (!any && dev.bUsed) DeleteDevData(dev);
}

// Searches the used cameras for the id the order side gave in its connect order. With no match
// *devOut is left untouched, so callers set their pointer to null first.
NPC_C_PVM_DP_HZXM_Protocol::Camera* NPC_C_PVM_DP_HZXM_Protocol::QueryCameraByConnId(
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

// Goes from a connection to its camera by stored positions. The device is written to devOut even
// when no camera is found. It does not prove that the camera still uses this connection; callers
// compare the ids for that.
NPC_C_PVM_DP_HZXM_Protocol::Camera* NPC_C_PVM_DP_HZXM_Protocol::CameraOfConn(const Conn& c, Dev** devOut) {
  Dev* dev = DevAt(c.iDevPos);
  if (devOut) *devOut = dev;
  if (dev == nullptr || c.iCameraPos < 0 || c.iCameraPos >= NPC_D_PVM_DP_HZXM_MAX_CAMERA) return nullptr;
  Camera& cam = dev->aCamera[c.iCameraPos];
  return cam.bUsed ? &cam : nullptr;
}

// ---------------------------------------------------------------- net messages

void NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  // This read serves to choose the handler; each handler then decodes the message again against
  // its full length. Unknown types are ignored.
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  size_t n = size_t(len);
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT: DoNetData_NET_TCP_CONNECT(msg, n); break;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT: DoNetData_NET_TCP_DISCONNECT(msg, n); break;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA: DoNetData_NET_SEND_DATA(msg, n); break;
    case NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA: DoNetData_NET_REDIRECT_DATA(msg, n); break;
    case NPC_D_PVM_NET_MSG_NET_RECV_MEDIA_FRAME: DoNetData_NET_RECV_MEDIA_FRAME(msg, n); break;
    default: break;
  }
}

void NPC_C_PVM_DP_HZXM_Protocol::DoNetData_NET_TCP_CONNECT(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, len, &m)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT message length %zu error.", len);
    return;
  }
  Conn* c = QueryConnById(m.dwModuleConnId);
  if (c == nullptr) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT NPC_F_PVM_HZXM_QueryLogicConnDataById fail.");
    return;
  }
  // The initial state carries no result yet, and the bus id is not taken from it.
  if (m.dwState == NPC_D_PVM_NET_CONNECT_STATE_NONE) {
    npc::InfoF("XM connection %08x: connect answer, initial state", c->dwConnId);
    return;
  }
  // Taken in intermediate states too, so that a disconnect sent before the connection is finished
  // can already name it to the bus.
  c->dwBusConnId = m.dwBusConnId;
  if (m.dwState != NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return;
  Dev* dev = DevAt(c->iDevPos);
  if (dev == nullptr) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT NPC_F_PVM_HZXM_QueryDevData fail.");
    return;
  }
  // The connection type picks the next step. Each case first checks that the owner still names
  // this connection, so a late result for a replaced connection cannot move the state of the new
  // one.
  switch (c->iLogicConnType) {
    case NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_ORDER:
      if (dev->dwOrderProTcpConnId == c->dwConnId) OnOrderConnResult(*c, *dev, m.iResult, m.dwDetail);
      break;
    case NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_MEDIA: {
      Camera* cam = CameraOfConn(*c, nullptr);
      if (cam && cam->dwMediaProTcpConnId == c->dwConnId) {
        // Live video and playback share the camera's media connection; iStreamKind 1 is playback,
        // 0 is live.
        if (cam->iStreamKind == 1)
          OnPlaybackConnResult(*c, *dev, *cam, m.iResult);
        else
          OnMediaConnResult(*c, *dev, *cam, m.iResult);
      }
      break;
    }
    case NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_TALK:
      if (dev->dwTalkProTcpConnId == c->dwConnId) OnTalkConnResult(*c, *dev, m.iResult);
      break;
    case NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_DOWNLOAD: {
      Camera* cam = CameraOfConn(*c, nullptr);
      Download* d = cam ? DownloadOfConn(*cam, c->dwConnId) : nullptr;
      if (d == nullptr) {
        npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT no download on connection %08x.", c->dwConnId);
        break;
      }
      OnDownloadConnResult(*dev, *cam, *d, m.iResult);
      break;
    }
    default:
      npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT iLogicConnType %d error.", c->iLogicConnType);
      break;
  }
}

void NPC_C_PVM_DP_HZXM_Protocol::DoNetData_NET_TCP_DISCONNECT(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  // Only the request kind means that a connection was lost; other kinds of this message are
  // ignored.
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &m) || m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST)
    return;
  Conn* c = QueryConnById(m.dwModuleConnId);
  if (c == nullptr) {
    npc::InfoF("XM disconnect for a connection no longer held: %08x", m.dwModuleConnId);
    return;
  }
  npc::InfoF("XM connection %08x (type %d) disconnected", c->dwConnId, c->iLogicConnType);
  // Id, type, device and camera are fetched before the slot is freed, because freeing it clears
  // them.
  const NPC_DWORD connId = c->dwConnId;
  const NPC_INT type = c->iLogicConnType;
  Dev* dev = nullptr;
  Camera* cam = CameraOfConn(*c, &dev);
  // The bus already dropped it: free the slot without telling the bus.
  FreeLogicConnSlot(*c);
  if (dev == nullptr) return;
  if (type == NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_ORDER) {
    // When the device already uses another order connection, the loss of this one does not concern
    // it.
    if (dev->dwOrderProTcpConnId != connId) return;
    dev->dwOrderProTcpConnId = 0;
    // Cameras still connecting get their held order answered and leave the connecting state. The
    // loop after it notifies cameras that were connected, so no camera gets both messages.
    SendDevAllCameraConnRespMsg(*dev, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    for (Camera& k : dev->aCamera)
      if (k.bUsed && k.iConnState == NPC_D_PVM_DP_HZXM_CAMERA_CONN_STATE_CONNECTED)
        SendDisconnectNotice(k, 200, "command channel disconnected");
    return;
  }
  if (type == NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_TALK) {
    if (dev->dwTalkProTcpConnId == connId) dev->dwTalkProTcpConnId = 0;
    return;
  }
  if (type == NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_DOWNLOAD) {
    Download* d = cam ? DownloadOfConn(*cam, connId) : nullptr;
    if (d == nullptr) return;
    // The slot is already free, so the download drops its id before its state is reported and it
    // is released.
    d->dwConnId = 0;
    SendDownloadState(*cam, *d, 3, 0);
    FreeDownload(*d);
    return;
  }
  if (type == NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_MEDIA) {
    if (cam == nullptr || cam->dwMediaProTcpConnId != connId) return;
    cam->dwMediaProTcpConnId = 0;
    // A held order means that a start was still waiting for this connection, so the loss is its
    // answer. Without one the stream had been started, and the order side gets a notice instead.
    if (!cam->vHeldOrder.empty()) {
      SendOrderRespMsg(*cam, 4);
      // The live start failed: a new open is accepted.
      cam->iFlowState = NPC_D_PVM_DP_HZXM_FLOW_STATE_IDLE;
      cam->tStateTime = Now();
    } else {
      SendDisconnectNotice(*cam, 1, "media connection broken");
    }
  }
}

void NPC_C_PVM_DP_HZXM_Protocol::DoNetData_NET_SEND_DATA(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, len, &m)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_SEND_DATA data length error.");
    return;
  }
  // Received bytes come in the same message type that the module uses for sending. Other kinds and
  // empty data are passed over.
  if (m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST || m.dwDataLen == 0) return;
  Conn* c = QueryConnById(m.dwModuleConnId);
  if (c == nullptr) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_SEND_DATA NPC_F_PVM_HZXM_QueryLogicConnDataById fail.");
    return;
  }
  // The auxiliary word is handed on as the backlog, the amount of data DoRecvProData compares with
  // its limit.
  DoRecvProData(*c, m.pData, m.dwDataLen, m.dwAuxWord);
}

void NPC_C_PVM_DP_HZXM_Protocol::DoNetData_NET_REDIRECT_DATA(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &m)) return;
  Conn* c = QueryConnById(m.dwModuleConnId);
  if (c == nullptr) return;
  Camera* cam = CameraOfConn(*c, nullptr);
  if (cam == nullptr) return;
  // Allows a new clear-cache request after the re-route; until this reset, one request is sent and
  // no more, however long the backlog lasts.
  cam->bClearCacheSent = false;
  if (c->iLogicConnType != NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_MEDIA || cam->dwMediaProTcpConnId != c->dwConnId)
    return;
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  h.dwMediaType = NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER;
  // The decoder-reopen frame is sent with a payload of 20 zero bytes.
  const uint8_t zeros[20] = {};
  SendMediaDataToUp(*cam, h, zeros, sizeof(zeros));
  // Drops a frame begun on the old route, so that its rest is not joined to bytes from the new
  // one.
  cam->tMedia.Clear();
  npc::InfoF("XM camera %08x: connection re-routed, reopen-decoder frame sent", cam->dwCameraConnId);
}

void NPC_C_PVM_DP_HZXM_Protocol::DoNetData_NET_RECV_MEDIA_FRAME(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME m;
  // The message must be longer than its fixed part, so a frame without payload is dropped.
  if (len <= _NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::kFixedSize ||
      !_NPC_S_PVM_NET_MSG_RECV_MEDIA_FRAME::Decode(msg, len, &m))
    return;
  Conn* c = QueryConnById(m.dwModuleConnId);
  if (c == nullptr || c->iLogicConnType != NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_MEDIA) return;
  Camera* cam = CameraOfConn(*c, nullptr);
  if (cam == nullptr || cam->dwMediaProTcpConnId != c->dwConnId) return;
  // These frames come ready cut, so they skip the receive buffer and the frame parser. Video goes
  // up unchanged; other media types are taken as A-law audio and decoded.
  if (m.tFrameHead.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO) {
    SendMediaDataToUp(*cam, m.tFrameHead, m.pPayload, m.dwPayloadLen);
    return;
  }
  SendAudioUp(*cam, m.tFrameHead, m.pPayload, m.dwPayloadLen);
}

// ---------------------------------------------------------------- receive path

void NPC_C_PVM_DP_HZXM_Protocol::DoRecvProData(Conn& conn, const uint8_t* data, size_t len,
                                               NPC_DWORD backlog) {
  // Only a media connection has a camera of its own (the order connection
  // names camera slot 0 but serves the whole device).
  Camera* cam = conn.iLogicConnType == NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_MEDIA ? CameraOfConn(conn, nullptr) : nullptr;
  // A camera that has moved on to another connection must not be affected by data arriving on this
  // one.
  if (cam && cam->dwMediaProTcpConnId != conn.dwConnId) cam = nullptr;
  // The limit is bytes per second times a factor. With an average frame of 8000 bytes, 25 frames a
  // second and a factor of 2, a backlog of 400000 bytes sets off the request. Zero statistics, as
  // before the first frames, switch the check off, and the 64-bit product avoids overflow.
  if (cam && !cam->bClearCacheSent && cam->dwAvgFrameSize > 0 && cam->dwFrameRate > 0 &&
      uint64_t(backlog) >= uint64_t(cam->dwAvgFrameSize) * cam->dwFrameRate * uint64_t(iBacklogFactor_)) {
    _NPC_S_PVM_NET_MSG_CONN_IDS m;
    m.dwMsgType = NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE;
    m.dwModuleConnId = conn.dwConnId;
    m.dwBusConnId = conn.dwBusConnId;
    NPC_PVM_BYTES out = m.Encode();
    SendNetEventData(out.data(), out.size());
    cam->bClearCacheSent = true;
    npc::InfoF("XM camera %08x: asked the peer to clear its cached data (backlog %u)",
               cam->dwCameraConnId, backlog);
  }
  // Handlers called below may close the connection, so the id is kept and the record is looked up
  // again after each of them.
  const NPC_DWORD connId = conn.dwConnId;
  const bool media = cam != nullptr;
  for (;;) {
    Conn* c = QueryConnById(connId);
    if (c == nullptr) return;
    NPC_C_PVM_DP_HZXM_RecvBuffer& rx = c->tRecv;
    // With nothing buffered and the stream in step, data starts at a packet start, which makes it
    // possible to look for packets in place.
    if (rx.Held() == 0 && rx.InStep()) {
      // Whole media packets are taken straight from the bus's bytes.
      NPC_WORD id = 0;
      const uint8_t* body = nullptr;
      size_t bodyLen = 0, packetLen = 0;
      while (NPC_F_PVM_DP_HZXM_PPR_PeekMediaPacket(data, len, &id, &body, &bodyLen, &packetLen)) {
        DoMediaPacket(*c, id, body, bodyLen);
        data += packetLen;
        len -= packetLen;
        if ((c = QueryConnById(connId)) == nullptr) return;
      }
      if (len == 0) return;
    }
    // A packet begun in an earlier read takes only the bytes it lacks; the
    // rest of this read may then go the direct way.
    size_t take = len;
    // A packet is half received. Topping up exactly to its end empties the buffer again, so the
    // next round of the loop can return to the direct way.
    if (rx.InStep() && rx.Held() > 0 && rx.Data()[0] == NPC_D_PVM_DP_HZXM_HEAD_FLAG) {
      size_t want = 0;
      if (rx.Held() < kHead) {
        // The length is not known before the head is complete: with 8 bytes held, 12 more are
        // taken first.
        want = kHead - rx.Held();
      } else {
        // A head with body length 1000 makes a packet of 1020 bytes; with 300 held, 720 are still
        // wanted. The sum is made in 64 bits, since a body length near the 32-bit limit would
        // wrap.
        const uint64_t packetLen = uint64_t(RdLe32(rx.Data() + 16)) + kHead;
        // For a declared length at or above the maximum, want stays 0 and the whole read is
        // appended; the parser then refuses the head and looks for the next packet start.
        if (packetLen < NPC_D_PVM_DP_HZXM_MAX_PACKET_LEN && packetLen > rx.Held())
          want = size_t(packetLen - rx.Held());
      }
      if (want > 0) take = std::min(len, want);
    }
    rx.Append(data, take);
    if (media) ullBytesCopied_ += take;
    data += take;
    len -= take;
    // A handler may delete the connection: look it up again for each packet.
    for (;;) {
      c = QueryConnById(connId);
      if (c == nullptr) return;
      if (c->tRecv.Held() == 0) break;
      NPC_WORD id = 0;
      const uint8_t* body = nullptr;
      size_t bodyLen = 0, packetLen = 0;
      // The body points into the receive buffer. The packet is therefore consumed after its
      // handler has returned, and only if the connection still exists.
      if (NPC_F_PVM_DP_HZXM_PPR_PeekMediaPacket(c->tRecv, &id, &body, &bodyLen, &packetLen)) {
        DoMediaPacket(*c, id, body, bodyLen);
        if ((c = QueryConnById(connId)) != nullptr) c->tRecv.Consume(packetLen);
        continue;
      }
      // Stops when more bytes are needed. A packet that was framed but failed to parse is dropped
      // inside this call and does not end the loop.
      if (!NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(c->tRecv, vRecord_)) break;
      DoSingleProPacket(connId);
      // A long record's memory goes with it, not kept for the module's life.
      if (vRecord_.capacity() > kRecordKeep) NPC_F_PVM_DP_HZXM_PPR_ReleasePacketBuf(vRecord_);
    }
    // The outer loop ends because each round takes at least one byte from the bus's data.
    if (len == 0) return;
  }
}

void NPC_C_PVM_DP_HZXM_Protocol::DoMediaPacket(Conn& conn, NPC_WORD id, const uint8_t* body, size_t len) {
  // Needs the 20-byte head directly in front of body, because the end mark is read from head byte
  // 13, that is body[-7]. Both callers give such a pointer: one into received bytes, the other
  // into the record.
  Dev* dev = nullptr;
  Camera* cam = CameraOfConn(conn, &dev);
  // The head stands in front of the body in both ways a packet arrives.
  const bool endMark = body[13 - NPC_INT(kHead)] == 1;
  // A talk belongs to the device, so this branch needs no camera. Other media ids on the talk
  // connection are logged and dropped.
  if (conn.iLogicConnType == NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_TALK) {
    if (dev && dev->dwTalkProTcpConnId == conn.dwConnId && id == NPC_D_PVM_DP_HZXM_C16_TALK_PU_CU_DATA)
      DoProData_C16_TALK_DATA(*dev, body, len);
    else
      npc::LogF(2, "NPC_F_PVM_HZXM_DoSingleProPacket message %u on the talk connection, dropped.", unsigned(id));
    return;
  }
  if (conn.iLogicConnType == NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_DOWNLOAD) {
    // A camera can have several downloads; the one to feed is found by its connection id.
    Download* d = cam ? DownloadOfConn(*cam, conn.dwConnId) : nullptr;
    if (d != nullptr && id == NPC_D_PVM_DP_HZXM_C15_DOWNLOAD_DATA)
      DoProData_C15_DOWNLOAD_DATA(*cam, *d, body, len, endMark);
    else
      npc::LogF(2, "NPC_F_PVM_HZXM_DoSingleProPacket message %u without a download, dropped.", unsigned(id));
    return;
  }
  if (cam == nullptr || conn.iLogicConnType != NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_MEDIA ||
      cam->dwMediaProTcpConnId != conn.dwConnId) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoSingleProPacket message %u without a camera, dropped.", unsigned(id));
    return;
  }
  // The message id must fit what the camera is doing, so live data arriving for a camera set to
  // playback is dropped, and the other way round.
  if (id == NPC_D_PVM_DP_HZXM_C14_MONITOR_DATA && cam->iStreamKind == 0) {
    DoProData_C14_MONITOR_DATA(*cam, body, len);
    return;
  }
  if (id == NPC_D_PVM_DP_HZXM_C15_PLAY_DATA && cam->iStreamKind == 1) {
    // The end mark sets the flag and nothing of this packet's body is passed on as media.
    if (endMark) {
      npc::InfoF("XM camera %08x: end mark of the playback data", cam->dwCameraConnId);
      cam->bEof = true;
      return;
    }
    DoProData_C15_PLAY_DATA(*dev, *cam, body, len);
    return;
  }
  npc::LogF(2, "NPC_F_PVM_HZXM_DoSingleProPacket message %u not served, dropped.", unsigned(id));
}

// Handles the packet in vRecord_. That buffer is shared by all connections and refilled by the
// next parse, so handlers read what they need from it before they return.
void NPC_C_PVM_DP_HZXM_Protocol::DoSingleProPacket(NPC_DWORD connId) {
  Conn* c = QueryConnById(connId);
  if (c == nullptr || vRecord_.size() < kHead) return;
  const NPC_WORD id = RecMessageId(vRecord_);
  Dev* dev = nullptr;
  Camera* cam = CameraOfConn(*c, &dev);
  // The record that owns the connection must still name it. Otherwise an answer arriving late on
  // an abandoned connection could change a login or stream that now runs on another one.
  bool match = false;
  if (dev != nullptr) {
    switch (c->iLogicConnType) {
      case NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_ORDER: match = dev->dwOrderProTcpConnId == connId; break;
      case NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_SECOND: match = dev->dwSecondProTcpConnId == connId; break;
      case NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_MEDIA: match = cam && cam->dwMediaProTcpConnId == connId; break;
      case NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_TALK: match = dev->dwTalkProTcpConnId == connId; break;
      case NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_DOWNLOAD: match = cam && DownloadOfConn(*cam, connId) != nullptr; break;
      default: break;
    }
  }
  if (!match) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoSingleProPacket message %u on a connection no longer held.", unsigned(id));
    return;
  }
  // Media packets come this way when the direct look refused them, as it does while the buffer is
  // out of step. For media ids the record is the whole packet, so the body starts right behind the
  // head.
  if (NPC_F_PVM_DP_HZXM_IsMediaMessage(id)) {
    DoMediaPacket(*c, id, vRecord_.data() + kHead, vRecord_.size() - kHead);
    return;
  }
  const bool orderConn = c->iLogicConnType == NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_ORDER;
  const bool mediaConn = c->iLogicConnType == NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_MEDIA;
  switch (id) {
    case NPC_D_PVM_DP_HZXM_C1_LOGIN_RSP:
      if (!orderConn) {
        npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_LOGIN_RSP iLogicConnType != NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_ORDER.");
        return;
      }
      DoProData_C1_LOGIN_RSP(*c, *dev);
      return;
    case NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_REQ:
      DoProData_C1_KEEPALIVE_REQ(*c);
      return;
    // Dropped without effect: the device timer sends keepalives by the clock and does not wait for
    // their answers.
    case NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_RSP:
      return;
    case NPC_D_PVM_DP_HZXM_C14_MONITOR_RSP:
      npc::InfoF("XM answer to the monitor request: Ret %d",
                 NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_SIDNAME_RET));
      return;
    case NPC_D_PVM_DP_HZXM_C14_MONITOR_CLAIM_RSP:
      if (mediaConn && cam) DoProData_C14_MONITOR_CLAIM_RSP(*dev, *cam);
      return;
    case NPC_D_PVM_DP_HZXM_C13_PTZ_RSP:
      npc::InfoF("XM answer to the PTZ request: Ret %d", NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_NAMESID_RET));
      return;
    case NPC_D_PVM_DP_HZXM_C16_TALK_CLAIM_RSP:
      if (c->iLogicConnType == NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_TALK) DoProData_C16_TALK_CLAIM_RSP(*dev);
      return;
    case NPC_D_PVM_DP_HZXM_C16_TALK_RSP:
      DoProData_C16_TALK_RSP(*dev);
      return;
    case NPC_D_PVM_DP_HZXM_C21_GUARD_RSP:
    case NPC_D_PVM_DP_HZXM_C21_UNGUARD_RSP:
      npc::InfoF("XM answer %u to the alarm subscription: Ret %d", unsigned(id),
                 NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_SIDRET_RET));
      return;
    case NPC_D_PVM_DP_HZXM_C21_ALARM_REQ:
      if (orderConn) DoProData_C21_ALARM_REQ(*dev);
      return;
    case NPC_D_PVM_DP_HZXM_C27_RS485_WRITE_RSP:
    case NPC_D_PVM_DP_HZXM_C27_TRANSPARENT_COMM_RSP:
      npc::InfoF("XM answer %u to a serial-port request", unsigned(id));
      return;
    case NPC_D_PVM_DP_HZXM_C18_SYSMANAGER_RSP:
    case NPC_D_PVM_DP_HZXM_C18_TIMEQUERY_RSP:
    case NPC_D_PVM_DP_HZXM_C19_DSIKMANAGER_RSP:
    case NPC_D_PVM_DP_HZXM_C2_SYSINFO_RSP:
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_GET_RSP:
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_GET_RSP:
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_SET_RSP:
    case NPC_D_PVM_DP_HZXM_C3_CONFIG_CHANNELTILE_SET_RSP:
      if (orderConn) DoProData_ConfigAnswer(*dev, id);
      return;
    case NPC_D_PVM_DP_HZXM_C17_FILESEARCH_RSP:
      if (orderConn) DoProData_C17_FILESEARCH_RSP(*dev);
      return;
    case NPC_D_PVM_DP_HZXM_C15_PLAY_RSP:
      npc::InfoF("XM answer to the playback request: Ret %d",
                 NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_SIDNAME_RET));
      return;
    case NPC_D_PVM_DP_HZXM_C15_PLAY_CLAIM_RSP:
      // Playback and download are claimed with the same message, so the connection type tells
      // whose answer this is.
      if (mediaConn && cam && cam->iStreamKind == 1) {
        DoProData_C15_PLAY_CLAIM_RSP(*dev, *cam);
      } else if (c->iLogicConnType == NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_DOWNLOAD && cam) {
        if (Download* d = DownloadOfConn(*cam, connId)) DoProData_C15_DOWNLOAD_CLAIM_RSP(*dev, *cam, *d);
      }
      return;
    case NPC_D_PVM_DP_HZXM_C15_PLAY_EOF:
      if (mediaConn && cam && cam->iStreamKind == 1) {
        npc::InfoF("XM camera %08x: end of the played file", cam->dwCameraConnId);
        cam->bEof = true;
      }
      return;
    default:
      npc::LogF(2, "NPC_F_PVM_HZXM_DoSingleProPacket message %u not served, dropped.", unsigned(id));
      return;
  }
}

// ---------------------------------------------------------------- login

bool NPC_C_PVM_DP_HZXM_Protocol::StartDevLoginFlow(Dev& dev) {
  // The order connection serves the whole device; camera position 0 just fills the field.
  Conn* c = CreateLogicConn(NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_ORDER, dev.iDevPos, 0);
  if (c == nullptr) return false;
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sDevId = dev.sDevId;
  m.sAddress = dev.sAddress;
  m.usPort = dev.usPort;
  m.dwModuleConnId = c->dwConnId;
  NPC_PVM_BYTES out = m.Encode();
  // Nothing has been sent at this point, so the slot is freed without a disconnect message to the
  // bus.
  if (out.empty() || pCallback_ == nullptr) {
    npc::LogF(2, "NPC_F_PVM_HZXM_StartDevLoginFlow NPC_F_PVM_HZXM_SendNetEventData fail.");
    FreeLogicConnSlot(*c);
    return false;
  }
  const uint64_t sentAt = Now();  // before the request goes out
  SendNetEventData(out.data(), out.size());
  // The connect result is matched against this id and the connecting state, which are set after
  // the callback returns, so a result must not be delivered from inside the callback.
  dev.dwOrderProTcpConnId = c->dwConnId;
  dev.iDevLoginState = NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_CONNECTING;
  dev.tLoginStateTime = sentAt;
  return true;
}

// Continues the login once the order connection has its result. Outside the connecting state the
// result is ignored, which keeps a repeated message from sending a second login.
void NPC_C_PVM_DP_HZXM_Protocol::OnOrderConnResult(Conn& conn, Dev& dev, NPC_INT result, NPC_DWORD detail) {
  if (dev.iDevLoginState != NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_CONNECTING) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT iDevLoginState != "
                 "NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_CONNECTING.");
    return;
  }
  if (result != 0) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT connecting the XM command channel failed, code %d.",
              result);
    // An offline device keeps its own code; other causes are reported as a general connect
    // failure. The answers go out before the deletion below, which would discard the held orders,
    // and conn and dev must not be used after it.
    SendDevAllCameraConnRespMsg(dev, result == NPC_D_PVM_ERRORCODE_DEV_OFFLINE ? NPC_D_PVM_ERRORCODE_DEV_OFFLINE
                                                                              : NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    DeleteDevData(dev);
    return;
  }
  const char* text = NPC_F_PVM_DP_HZXM_PGT_Generate_C1_LOGIN_REQ(vWork_.data(), vWork_.size(),
                                                                 dev.sUserName.c_str(), dev.sPassword.c_str());
  // The time is taken before the login goes out: whoever sees the request
  // (the device, a test about to move the clock) finds its start set.
  const uint64_t sentAt = Now();
  // The session id is 0 because the device assigns one in its login answer. The null test comes
  // first, so a text that did not fit is not turned into a packet.
  const bool sent =
      text != nullptr &&
      SendXmProDataToUp(conn.dwConnId, NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(NPC_D_PVM_DP_HZXM_C1_LOGIN_REQ, 0, text));
  // The digest leaves no copy behind in the work buffer.
  std::fill(vWork_.begin(), vWork_.end(), '\0');
  if (!sent) {
    // The device timer gives up on the connecting device.
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT NPC_F_PVM_HZXM_SendXmProDataToUp fail.");
    return;
  }
  // Nothing else needs the password once the login is on its way.
  std::fill(dev.sPassword.begin(), dev.sPassword.end(), '\0');
  dev.sPassword.clear();
  // Kept for DoOrder_CAMERA_QUERY_CONN_MODE, which returns it to the order side.
  dev.dwConnMode = detail;
  dev.iDevLoginState = NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_WAIT_LOGIN_RESP;
  dev.tLoginStateTime = sentAt;
}

void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C1_LOGIN_RSP(Conn&, Dev& dev) {
  if (dev.iDevLoginState != NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_WAIT_LOGIN_RESP) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_LOGIN_RSP iDevLoginState != "
                 "NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_WAIT_LOGIN_RESP.");
    return;
  }
  const NPC_INT ret = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_LOGIN_RET);
  NPC_INT code = NPC_D_PVM_ERRORCODE_OTHER_FAIL;
  // Translates the device's code for the order side: 100 is success, 106 and 203 become a password
  // error, 205 a user name error and anything else a general failure.
  switch (ret) {
    case NPC_D_PVM_DP_HZXM_RET_OK:
      code = 0;
      npc::InfoF("XM device %s:%u: logged in", dev.sAddress.c_str(), unsigned(dev.usPort));
      break;
    case 106:
      code = NPC_D_PVM_ERRORCODE_PASSWORD_ERROR;
      npc::LogF(2, "XM device %s:%u: login refused, wrong user name or password (106).", dev.sAddress.c_str(),
                unsigned(dev.usPort));
      break;
    case 203:
      code = NPC_D_PVM_ERRORCODE_PASSWORD_ERROR;
      npc::LogF(2, "XM device %s:%u: login refused, wrong password (203).", dev.sAddress.c_str(),
                unsigned(dev.usPort));
      break;
    case 205:
      code = NPC_D_PVM_ERRORCODE_USER_NAME_ERROR;
      npc::LogF(2, "XM device %s:%u: login refused, user locked (205).", dev.sAddress.c_str(),
                unsigned(dev.usPort));
      break;
    default:
      npc::LogF(2, "XM device %s:%u: login failed with the device's code %d.", dev.sAddress.c_str(),
                unsigned(dev.usPort), ret);
      break;
  }
  if (code == 0) {
    // The session exists in two forms: the number from the packet head goes into the heads of
    // later packets, the text from the body into their JSON. Both must come from this same answer.
    dev.dwSessionId = RdLe32(vRecord_.data() + 4);
    dev.iChannelNum = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_LOGIN_CHNUM);
    dev.iExtraChannel = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_LOGIN_EXTRACH);
    dev.iAliveInterval = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_LOGIN_ALIVE);
    dev.sSessionId = NPC_F_PVM_DP_HZXM_RecText(vRecord_, NPC_D_HZXM_REC_LOGIN_SID, 32);
    std::string type = NPC_F_PVM_DP_HZXM_RecText(vRecord_, NPC_D_HZXM_REC_LOGIN_DEVTYPE, 12);
    // Maps the device's type text to a number: DVR 1, DVS 2, IPC 3 and other texts 0.
    dev.iDevType = type == "DVR" ? 1 : type == "DVS" ? 2 : type == "IPC" ? 3 : 0;
    dev.iDevLoginState = NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_LOGINED;
    dev.tLoginStateTime = Now();
    // Counting starts at the login, so the first keepalive goes out one full period later.
    dev.tLastKeepAlive = dev.tLoginStateTime;
  }
  // After a refusal the device stays waiting until its timer deletes it.
  SendDevAllCameraConnRespMsg(dev, code);
}

// Answers a keepalive asked for by the device, on the connection it came in on. The session number
// and session text are copied from the request, so the answer does not depend on a device record.
void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C1_KEEPALIVE_REQ(Conn& conn) {
  const NPC_DWORD session = RdLe32(vRecord_.data() + 4);
  std::string sid = NPC_F_PVM_DP_HZXM_RecText(vRecord_, NPC_D_HZXM_REC_NAMESID_SID, 32);
  const char* text = NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_RSP(vWork_.data(), vWork_.size(),
                                                                     NPC_D_PVM_DP_HZXM_RET_OK, sid.c_str());
  if (text == nullptr ||
      !SendXmProDataToUp(conn.dwConnId,
                         NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_RSP, session, text)))
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C1_KEEPALIVE_REQ NPC_F_PVM_HZXM_SendXmProDataToUp fail.");
}

// ---------------------------------------------------------------- live video

bool NPC_C_PVM_DP_HZXM_Protocol::StartCameraConnectFlow(Dev& dev, Camera& cam) {
  Conn* c = CreateLogicConn(NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_MEDIA, dev.iDevPos, cam.iCameraPos);
  if (c == nullptr) return false;
  _NPC_S_PVM_NET_MSG_TCP_CONNECT m;
  m.sDevId = dev.sDevId;
  m.sAddress = dev.sAddress;
  m.usPort = dev.usPort;
  // The bus returns this id in its connect answer, which is how the result finds its slot again.
  m.dwModuleConnId = c->dwConnId;
  // The transport mode travels in the options word's mode field, the one
  // reading of that word the bus and every module share.
  if (!m.tOptions.SetMediaTransMode(cam.byMediaTransMode))
    npc::LogF(2, "NPC_F_PVM_HZXM_StartCameraConnectFlow media transport mode %u out of range, 0 used.",
              unsigned(cam.byMediaTransMode));
  NPC_PVM_BYTES out = m.Encode();
  // No request went out, so the slot is freed quietly. The camera's flow state is still untouched,
  // and the caller answers the order.
  if (out.empty() || pCallback_ == nullptr) {
    FreeLogicConnSlot(*c);
    return false;
  }
  const uint64_t sentAt = Now();  // before the request goes out
  SendNetEventData(out.data(), out.size());
  cam.dwMediaProTcpConnId = c->dwConnId;
  cam.iFlowState = NPC_D_PVM_DP_HZXM_FLOW_STATE_MEDIA_CONNECTING;
  cam.tStateTime = sentAt;
  return true;
}

// Ends the live stream and puts the camera back to idle, ready for a new open. An order the camera
// still holds is not answered here; the callers see to that.
void NPC_C_PVM_DP_HZXM_Protocol::StopCameraRealplayFlow(Dev& dev, Camera& cam) {
  // Without an order connection the device cannot be told to stop, but the local side is still
  // taken down by closing the media connection.
  if (dev.dwOrderProTcpConnId == 0) {
    npc::LogF(2, "NPC_F_PVM_HZXM_StopCameraRealplayFlow in_pDevData->dwOrderProTcpConnId == 0.");
  } else {
    SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C14_MONITOR_REQ,
                     NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_REQ(vWork_.data(), vWork_.size(), "Stop",
                                                                    cam.iChNo, cam.iStreamNo,
                                                                    dev.sSessionId.c_str()),
                     "NPC_F_PVM_HZXM_StopCameraRealplayFlow");
  }
  DeleteLogicConn(cam.dwMediaProTcpConnId);
  cam.dwMediaProTcpConnId = 0;
  cam.iFlowState = NPC_D_PVM_DP_HZXM_FLOW_STATE_IDLE;
  cam.tStateTime = Now();
  // A partial frame left from this stream must not be joined to the first bytes of the next, and
  // the next one must again begin with an I-frame.
  cam.tMedia.Clear();
  cam.bIFrameSeen = false;
  cam.bClearCacheSent = false;
}

// Ends a live start that failed on the way: the waiting order gets the result, the media
// connection is closed and the camera is idle, so another open is accepted.
void NPC_C_PVM_DP_HZXM_Protocol::FailLiveStart(Camera& cam, NPC_INT result) {
  SendOrderRespMsg(cam, result);
  DeleteLogicConn(cam.dwMediaProTcpConnId);
  cam.dwMediaProTcpConnId = 0;
  cam.iFlowState = NPC_D_PVM_DP_HZXM_FLOW_STATE_IDLE;
  cam.tStateTime = Now();
}

void NPC_C_PVM_DP_HZXM_Protocol::OnMediaConnResult(Conn& conn, Dev& dev, Camera& cam, NPC_INT result) {
  if (cam.iFlowState != NPC_D_PVM_DP_HZXM_FLOW_STATE_MEDIA_CONNECTING) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT iFlowState != "
                 "NPC_D_PVM_DP_HZXM_FLOW_STATE_MEDIA_CONNECTING.");
    return;
  }
  if (result != 0) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT Connect media ch fail.");
    FailLiveStart(cam, 4);
    return;
  }
  // The claim is sent on the media connection itself, so it ties this connection to the channel
  // and stream. The start request follows on the order connection, after the device has accepted
  // the claim.
  const char* text = NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_CLAIM(vWork_.data(), vWork_.size(),
                                                                      cam.iChNo & 0xFF, cam.iStreamNo,
                                                                      dev.sSessionId.c_str());
  const uint64_t sentAt = Now();  // before the claim goes out
  if (text == nullptr ||
      !SendXmProDataToUp(conn.dwConnId, NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(
                                            NPC_D_PVM_DP_HZXM_C14_MONITOR_CLAIM, dev.dwSessionId, text)))
    npc::LogF(2, "NPC_F_PVM_HZXM_DoNetData_NET_TCP_CONNECT NPC_F_PVM_HZXM_SendXmProDataToUp fail.");
  cam.iFlowState = NPC_D_PVM_DP_HZXM_FLOW_STATE_CLAIM_SENT;
  cam.tStateTime = sentAt;
}

// Last step of a live open. The order side hears of success after the device has accepted the
// claim and the start request has been handed over; the device's own answer to the start is only
// logged.
void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C14_MONITOR_CLAIM_RSP(Dev& dev, Camera& cam) {
  if (cam.iFlowState != NPC_D_PVM_DP_HZXM_FLOW_STATE_CLAIM_SENT) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C14_MONITOR_CLAIM_RSP iFlowState %d error.", cam.iFlowState);
    return;
  }
  const NPC_INT ret = NPC_F_PVM_DP_HZXM_RecInt(vRecord_, NPC_D_HZXM_REC_SIDNAME_RET);
  if (ret != NPC_D_PVM_DP_HZXM_RET_OK) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C14_MONITOR_CLAIM_RSP the device refused the claim, code %d.", ret);
    FailLiveStart(cam, 4);
    return;
  }
  npc::InfoF("XM camera %08x: media connection claimed", cam.dwCameraConnId);
  if (!SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C14_MONITOR_REQ,
                        NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_REQ(vWork_.data(), vWork_.size(), "Start",
                                                                       cam.iChNo & 0xFF, cam.iStreamNo,
                                                                       dev.sSessionId.c_str()),
                        "NPC_F_PVM_HZXM_DoProData_C14_MONITOR_CLAIM_RSP")) {
    FailLiveStart(cam, 4);
    return;
  }
  const uint64_t answeredAt = Now();  // before the answer goes up
  SendOrderRespMsg(cam, 0);
  cam.iFlowState = NPC_D_PVM_DP_HZXM_FLOW_STATE_STREAMING;
  cam.tStateTime = answeredAt;
  // Whatever was buffered before the start is discarded, and forwarding waits for the first
  // I-frame.
  cam.tMedia.Clear();
  cam.bIFrameSeen = false;
}

void NPC_C_PVM_DP_HZXM_Protocol::SendAudioUp(Camera& cam, _NPC_S_MON_MEDIA_FRAME_HEAD head,
                                             const uint8_t* alaw, size_t len) {
  if (alaw == nullptr || len == 0) return;
  // A-law has one byte per sample, so len bytes decode to len samples of 16 bits and take twice
  // the room when sent.
  vPcm_.resize(len);
  if (g711a_decode(vPcm_.data(), alaw, NPC_INT(len)) <= 0) return;
  vPcmBytes_.resize(len * 2);
  // Samples are written as little-endian whatever the machine's own order: -2 becomes the bytes FE
  // FF.
  for (size_t i = 0; i < len; ++i) WrLe16(vPcmBytes_.data() + 2 * i, uint16_t(vPcm_[i]));
  head.dwAudioCodec = NPC_D_MON_AUDIO_CODEC_PCM;
  SendMediaDataToUp(cam, head, vPcmBytes_.data(), vPcmBytes_.size());
}

// A packet need not end where a frame ends: bodies are collected in the camera's media buffer, and
// complete frames are cut from it. Statistics are kept for them, and those due are sent up.
void NPC_C_PVM_DP_HZXM_Protocol::DoProData_C14_MONITOR_DATA(Camera& cam, const uint8_t* data, size_t body) {
  if (body == 0) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C14_MONITOR_DATA empty body, dropped.");
    return;
  }
  cam.tLastMediaTime = Now();
  ullBytesCopied_ += body;
  if (!cam.tMedia.Append(data, body)) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoProData_C14_MONITOR_DATA media buffer full, emptied; waiting for an I-frame.");
    // Once bytes have been refused the buffered data has a gap, so it is emptied and forwarding
    // waits for an I-frame, on which a decoder can start again.
    cam.tMedia.Clear();
    cam.bIFrameSeen = false;
    return;
  }
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  NPC_BOOL lost = NPC_FALSE;
  while (cam.tMedia.Held() > 0) {
    // False means that no complete frame is left for now; the remaining bytes wait for the next
    // packet. When data was lost, later frames would refer to missing ones, so forwarding stops
    // until an I-frame.
    if (!NPC_F_PVM_DP_HZXM_SP_GetFrameData(cam.tMedia, &h, vPayload_, &lost)) {
      if (lost) {
        npc::LogF(2, "XM camera %08x: media data lost, waiting for the next I-frame.", cam.dwCameraConnId);
        cam.bIFrameSeen = false;
      }
      return;
    }
    const size_t n = h.dwDataLen;
    ullBytesCopied_ += n;
    const bool video = h.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO;
    const bool iframe = video && h.dwFrameType == NPC_D_MON_FRAME_TYPE_I;
    if (iframe) {
      cam.dwLastICodec = h.dwVideoCodec;
      cam.dwLastIWidth = h.dwWidth;
      cam.dwLastIHeight = h.dwHeight;
      cam.dwLastIExtra = h.dwVideoExtra;
      cam.dwLastIFrameRate = h.dwFrameRate;
      // An I-frame closes the run of frames before it. An I-frame of 40000 bytes and 24 following
      // frames of 4000 make 136000 bytes in 25 frames, an average of 5440. DoRecvProData uses that
      // average for its backlog limit.
      if (cam.dwRunFrames > 0) {
        cam.dwGopFrames = cam.dwRunFrames;
        if (cam.ullRunBytes > 0) cam.dwAvgFrameSize = NPC_DWORD(cam.ullRunBytes / cam.dwRunFrames);
      }
      cam.dwRunFrames = 1;
      cam.ullRunBytes = n;
    } else if (video) {
      // Video frames between I-frames are given the rate of the last I-frame.
      h.dwFrameRate = cam.dwLastIFrameRate;
      cam.dwRunFrames += 1;
      cam.ullRunBytes += n;
    }
    if (video && h.dwFrameRate > 0) cam.dwFrameRate = h.dwFrameRate;
    // The statistics above are kept in other states as well, but frames go up only while
    // streaming.
    if (cam.iFlowState != NPC_D_PVM_DP_HZXM_FLOW_STATE_STREAMING) continue;
    // Everything before the first I-frame is dropped, audio included, so the receiver's first
    // frame is one it can decode.
    if (!cam.bIFrameSeen) {
      if (!iframe) continue;
      cam.bIFrameSeen = true;
    }
    if (h.dwMediaType == NPC_D_MON_MEDIA_TYPE_AUDIO)
      SendAudioUp(cam, h, vPayload_.data(), n);
    else
      SendMediaDataToUp(cam, h, vPayload_.data(), n);
  }
}

// ---------------------------------------------------------------- orders

void NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  // Less than a head holds no usable order id or result field, so it cannot even be answered.
  if (msg == nullptr || len < NPC_INT(kOrderHead)) return;
  const NPC_DWORD id = RdLe32(msg);
  // A private copy, because the answer is written into the order's own bytes and the order may be
  // held long after msg has gone.
  Bytes order(msg, msg + len);
  // The least any order needs is the camera id behind the head, 28 bytes in all. The cases below
  // raise this to the last field their handler reads, so the handlers can read at fixed offsets
  // without checking.
  size_t need = kOrderHead + 4;
  switch (id) {
    case NPC_D_PVM_ORDER_CAMERA_CONNECT: need = kConnectOrderLen; break;
    case NPC_D_PVM_ORDER_CAMERA_SWITCH_TRANS_MODE:
    case NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE:
    case NPC_D_PVM_ORDER_OPEN_REALPLAY:
    case NPC_D_PVM_ORDER_SWITCH_CHANNEL:
    case NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO: need = kOrderHead + 8; break;
    case NPC_D_PVM_ORDER_PTZ: need = kOrderHead + 20; break;
    case NPC_D_PVM_ORDER_START_TALK: need = kOrderHead + 24; break;
    case NPC_D_PVM_ORDER_COM_OPEN: need = kOrderHead + 28; break;
    case NPC_D_PVM_ORDER_COM_CLOSE: need = kOrderHead + 12; break;
    case NPC_D_PVM_ORDER_COM_SEND_DATA: need = kOrderHead + 4; break;  // its own rule below
    case NPC_D_PVM_ORDER_QUERY_RECFILE: need = kOrderHead + 36; break;
    case NPC_D_PVM_ORDER_NSP_QUERY_FILE:
    case NPC_D_PVM_ORDER_NSP_QUERY_FILE_RANGE: need = kOrderHead + 4; break;  // exactly 92, below
    case NPC_D_PVM_ORDER_START_PLAY_RECFILE: need = kOrderHead + 160; break;
    case NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE: need = kOrderHead + 12; break;
    case NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT: need = kOrderHead + 28; break;
    case NPC_D_PVM_ORDER_REC_DOWNLOAD_START: need = kOrderHead + 164; break;
    case NPC_D_PVM_ORDER_REC_DOWNLOAD_STOP: need = kOrderHead + 8; break;
    default: break;
  }
  if (order.size() < need) {
    npc::LogF(2, "NPC_F_PVM_HZXM_InputUpOrderData order %#x length %d error.", id, len);
    // Force-I-frame and media-data orders get no answer, not even for a bad length; other short
    // orders are answered with 1.
    if (id != NPC_D_PVM_ORDER_FORCE_I_FRAME && id != NPC_D_PVM_ORDER_MEDIA_DATA) AnswerOrderNow(order, 1);
    return;
  }
  switch (id) {
    case NPC_D_PVM_ORDER_CAMERA_CONNECT: DoOrder_CAMERA_CONNECT(order); break;
    case NPC_D_PVM_ORDER_CAMERA_DISCONNECT: DoOrder_CAMERA_DISCONNECT(order); break;
    case NPC_D_PVM_ORDER_CAMERA_SWITCH_TRANS_MODE: DoOrder_CAMERA_SWITCH_TRANS_MODE(order); break;
    case NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE: DoOrder_CAMERA_QUERY_CONN_MODE(order); break;
    case NPC_D_PVM_ORDER_OPEN_REALPLAY: DoOrder_OPEN_REALPLAY(order); break;
    case NPC_D_PVM_ORDER_CLOSE_REALPLAY: DoOrder_CLOSE_REALPLAY(order); break;
    case NPC_D_PVM_ORDER_SWITCH_CHANNEL: DoOrder_SWITCH_CHANNEL(order); break;
    case NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO: DoOrder_QUERY_CUR_CHSTREAMNO(order); break;
    // These requests get a fixed result without a look at the camera, so the answer is the same
    // for an unknown camera id.
    case NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP:
    case NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL:
    case NPC_D_PVM_ORDER_SET_VIDEO_QUALITY_LEVEL: AnswerOrderNow(order, kResultNotSupported); break;
    case NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM:
    case NPC_D_PVM_ORDER_ONLY_I_FRAME: AnswerOrderNow(order, 0); break;
    case NPC_D_PVM_ORDER_MODIFY_DEV_PWD: AnswerOrderNow(order, 1); break;
    case NPC_D_PVM_ORDER_PTZ: DoOrder_PTZ(order); break;
    case NPC_D_PVM_ORDER_START_TALK: DoOrder_START_TALK(order); break;
    case NPC_D_PVM_ORDER_STOP_TALK: DoOrder_STOP_TALK(order); break;
    case NPC_D_PVM_ORDER_MEDIA_DATA: DoOrder_TALK_AUDIO(order); break;
    case NPC_D_PVM_ORDER_START_GET_ALARM: DoOrder_GET_ALARM(order, true); break;
    case NPC_D_PVM_ORDER_STOP_GET_ALARM: DoOrder_GET_ALARM(order, false); break;
    case NPC_D_PVM_ORDER_COM_OPEN: DoOrder_COM_OPEN(order); break;
    case NPC_D_PVM_ORDER_COM_CLOSE: DoOrder_COM_CLOSE(order); break;
    case NPC_D_PVM_ORDER_COM_SEND_DATA: DoOrder_COM_SEND_DATA(order); break;
    case NPC_D_PVM_ORDER_QUERY_RECFILE:
    case NPC_D_PVM_ORDER_NSP_QUERY_FILE:
    case NPC_D_PVM_ORDER_NSP_QUERY_FILE_RANGE: DoOrder_QUERY_RECFILE(order); break;
    case NPC_D_PVM_ORDER_START_PLAY_RECFILE: DoOrder_START_PLAY_RECFILE(order); break;
    case NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT: DoOrder_PLAYBACK_BY_TIMESECT(order); break;
    case NPC_D_PVM_ORDER_STOP_PLAY_RECFILE: DoOrder_STOP_PLAY_RECFILE(order); break;
    case NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE: DoOrder_CTRL_PLAY_RECFILE(order); break;
    case NPC_D_PVM_ORDER_REC_DOWNLOAD_START: DoOrder_REC_DOWNLOAD_START(order); break;
    case NPC_D_PVM_ORDER_REC_DOWNLOAD_STOP: DoOrder_REC_DOWNLOAD_STOP(order); break;
    case NPC_D_PVM_ORDER_GET_CONFIG: DoOrder_CONFIG(order, false); break;
    case NPC_D_PVM_ORDER_SET_CONFIG: DoOrder_CONFIG(order, true); break;
    default: break;  // 0x213 and unknown ids: no answer
  }
}

// Makes a new device record with one camera for each connect order, even when another camera
// already uses the same address. The order is held and answered by the login result, a failure or
// a timeout.
void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_CAMERA_CONNECT(Bytes& order) {
  const NPC_DWORD camConnId = RdLe32(order.data() + 24);
  // One byte more than the field: the sender may fill all 512 bytes without a NUL.
  char text[513];
  std::memcpy(text, order.data() + 28, 512);
  text[512] = 0;
  NPC_INT vendor = 0, ch = 0, stream = 0;
  NPC_USHORT port = 0;
  char devId[32] = {}, addr[128] = {}, user[32] = {}, pwd[32] = {};
  const bool ok = NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(text, &vendor, devId, sizeof(devId), addr,
                                                            sizeof(addr), &port, user, sizeof(user), pwd,
                                                            sizeof(pwd), &ch, &stream);
  // The text holds the user name and password, so it is cleared as soon as it has been taken
  // apart, whether that worked or not.
  std::memset(text, 0, sizeof(text));
  if (!ok) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_CAMERA_CONNECT NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail.");
    AnswerOrderNow(order, 1);
    return;
  }
  npc::InfoF("XM order 0x201: camera %08x, address %s:%u, channel %d, stream %d", camConnId, addr,
             unsigned(port), ch, stream);
  Dev* dev = CreateDevData();
  if (dev == nullptr) {
    // The local password is cleared on this way out as well as after it has been copied to the
    // device.
    std::memset(pwd, 0, sizeof(pwd));
    AnswerOrderNow(order, 2);
    return;
  }
  dev->sDevId = devId;
  dev->sAddress = addr;
  dev->usPort = port;
  dev->sUserName = user;
  dev->sPassword = pwd;
  std::memset(pwd, 0, sizeof(pwd));
  Camera* cam = CreateCameraData(*dev);
  if (cam == nullptr) {
    DeleteDevData(*dev);
    AnswerOrderNow(order, 4);
    return;
  }
  cam->iChNo = ch;
  // The module knows two streams: 0 stays 0 and any other number becomes 1.
  cam->iStreamNo = stream != 0 ? 1 : 0;
  cam->dwCameraConnId = camConnId;
  // Must be set before the login starts, because SendDevAllCameraConnRespMsg answers only cameras
  // in this state.
  cam->iConnState = NPC_D_PVM_DP_HZXM_CAMERA_CONN_STATE_CONNECTING;
  cam->tStateTime = Now();
  cam->byMediaTransMode = NPC_BYTE(RdLe32(order.data() + 608));
  cam->vHeldOrder = order;
  if (!StartDevLoginFlow(*dev)) {
    // The answer runs the receiver's code, which may already disconnect this camera and so delete
    // the device. The position is therefore kept and looked up again before the deletion.
    NPC_INT pos = dev->iDevPos;
    SendOrderRespMsg(*cam, 6);
    if (Dev* d = DevAt(pos)) DeleteDevData(*d);
  }
}

// Answers 0 even when the camera is unknown, so a repeated disconnect does no harm. As the last
// camera takes its device along, this also closes the order connection.
void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_CAMERA_DISCONNECT(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam) DeleteCameraData(*dev, *cam);
  AnswerOrderNow(order, 0);
}

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_CAMERA_SWITCH_TRANS_MODE(Bytes& order) {
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24));
  if (cam != nullptr) {
    const NPC_DWORD mode = RdLe32(order.data() + 28);
    // Kept for the next media connection, which passes it on in StartCameraConnectFlow. A
    // connection that is already up is told by the message below.
    cam->byMediaTransMode = NPC_BYTE(mode);
    if (Conn* c = QueryConnById(cam->dwMediaProTcpConnId)) {
      _NPC_S_PVM_NET_MSG_SWITCH_MEDIA_TRANS_MODE m;
      m.dwModuleConnId = c->dwConnId;
      m.dwBusConnId = c->dwBusConnId;
      m.iMediaTransMode = NPC_INT(mode);
      NPC_PVM_BYTES out = m.Encode();
      SendNetEventData(out.data(), out.size());
    }
  }
  AnswerOrderNow(order, 0);
}

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_CAMERA_QUERY_CONN_MODE(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
    return;
  }
  // Written into the answer at the place behind the camera id; the length check on entry made sure
  // that the order has room for it.
  WrLe32(order.data() + 28, dev->dwConnMode);
  AnswerOrderNow(order, 0);
}

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_OPEN_REALPLAY(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  // One stream at a time per camera: while a start is in progress or a stream runs, another open
  // is refused with 3.
  if (cam->iFlowState != NPC_D_PVM_DP_HZXM_FLOW_STATE_IDLE) {
    npc::LogF(2, "NPC_F_PVM_HZXM_DoOrderData_ORDER_OPEN_REALPLAY state fail.");
    AnswerOrderNow(order, 3);
    return;
  }
  // Another order still waits on the camera (its connect): it keeps its place.
  if (!cam->vHeldOrder.empty()) {
    AnswerOrderNow(order, 2);
    return;
  }
  const NPC_DWORD stream = RdLe32(order.data() + 28);
  // Streams 0 and 1 are taken over; a larger number leaves the stream chosen before in place.
  if (stream < 2) cam->iStreamNo = NPC_INT(stream);
  // Held until the claim is answered; the order side gets its result from there or from one of the
  // failure paths.
  cam->vHeldOrder = order;
  if (!StartCameraConnectFlow(*dev, *cam)) {
    SendOrderRespMsg(*cam, 4);
    return;
  }
  cam->iStreamKind = 0;
}

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_CLOSE_REALPLAY(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  // Closing succeeds for an unknown camera too. For a known one the connection is closed in
  // whatever state the flow is.
  if (cam != nullptr) {
    // An open still in progress hears of the close first.
    if (cam->iFlowState == NPC_D_PVM_DP_HZXM_FLOW_STATE_MEDIA_CONNECTING ||
        cam->iFlowState == NPC_D_PVM_DP_HZXM_FLOW_STATE_CLAIM_SENT)
      SendOrderRespMsg(*cam, 4);
    StopCameraRealplayFlow(*dev, *cam);
  }
  AnswerOrderNow(order, 0);
}

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_SWITCH_CHANNEL(Bytes& order) {
  Dev* dev = nullptr;
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24), &dev);
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  // Channel and stream share one word: 0x00010003 is channel 3, stream 1.
  const NPC_DWORD word = RdLe32(order.data() + 28);
  NPC_INT ch = NPC_INT(word & 0xFFFF);
  NPC_INT stream = NPC_INT(word >> 16);
  // 0xFFFF means "keep the current one". The real number is written back into the order, so the
  // answer tells what is in use; the stream below is treated the same way.
  if (ch == 0xFFFF) {
    ch = cam->iChNo;
    WrLe16(order.data() + 28, NPC_WORD(ch));
  }
  if (stream == 0xFFFF) {
    stream = cam->iStreamNo;
    WrLe16(order.data() + 30, NPC_WORD(stream));
  }
  if (ch == cam->iChNo && stream == cam->iStreamNo) {
    npc::InfoF("XM camera %08x: channel %d stream %d are the same", cam->dwCameraConnId, ch, stream);
    AnswerOrderNow(order, 0);
    return;
  }
  // These checks come before the stop, so a refused switch leaves the running stream alone.
  if (dev->dwOrderProTcpConnId == 0) {
    AnswerOrderNow(order, 2);
    return;
  }
  if (!cam->vHeldOrder.empty()) {
    AnswerOrderNow(order, 4);
    return;
  }
  // A switch is a full stop and a new start on a fresh media connection. If that start fails, the
  // old stream is already gone and the order is answered with 3.
  StopCameraRealplayFlow(*dev, *cam);
  cam->iChNo = ch;
  cam->iStreamNo = stream != 0 ? 1 : 0;
  if (!StartCameraConnectFlow(*dev, *cam)) {
    AnswerOrderNow(order, 3);
    return;
  }
  cam->iStreamKind = 0;
  // The order is held after the start has been asked for; the claim answer then completes it just
  // as it does for an open.
  cam->vHeldOrder = order;
  cam->bIFrameSeen = false;
}

void NPC_C_PVM_DP_HZXM_Protocol::DoOrder_QUERY_CUR_CHSTREAMNO(Bytes& order) {
  Camera* cam = QueryCameraByConnId(RdLe32(order.data() + 24));
  if (cam == nullptr) {
    AnswerOrderNow(order, 1);
    return;
  }
  // Channel at 28 and stream at 30, the same layout that DoOrder_SWITCH_CHANNEL reads.
  WrLe16(order.data() + 28, NPC_WORD(cam->iChNo));
  WrLe16(order.data() + 30, NPC_WORD(cam->iStreamNo));
  AnswerOrderNow(order, 0);
}

// ---------------------------------------------------------------- timers

void NPC_C_PVM_DP_HZXM_Protocol::NPC_F_PVM_Timer() {
  // One reading of the clock serves the whole pass, so devices and cameras are measured against
  // the same moment.
  const uint64_t now = Now();
  for (auto& d : vDev_) {
    if (!d || !d->bUsed) continue;
    DoDevTimer(*d, now);
    // The device timer may have deleted the device; its record is then empty and must be skipped.
    if (!d->bUsed) continue;
    if (d->bFileQuery && now - d->tFileQueryTime >= NPC_D_PVM_DP_HZXM_FILE_QUERY_TIMEOUT_MS)
      FailFileQuery(*d, NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT, "no answer to the record search");
    for (Camera& cam : d->aCamera) {
      if (!cam.bUsed) continue;
      DoCameraTimer(cam, now);
      if (cam.iStreamKind == 1 && cam.iFlowState == NPC_D_PVM_DP_HZXM_FLOW_STATE_STREAMING)
        DoRecordBackplayTimer(*d, cam);
      // Cameras can take their device with them. The record is reset in place, not freed, so this
      // flag can still be read after that.
      if (!d->bUsed) break;
    }
  }
}

// Acts according to the login state: a logged-in device gets its periodic work, while one waiting
// for its connection or its login answer is given up after the state timeout, with the orders
// answered before the record is deleted.
void NPC_C_PVM_DP_HZXM_Protocol::DoDevTimer(Dev& dev, uint64_t now) {
  const uint64_t inState = now - dev.tLoginStateTime;
  switch (dev.iDevLoginState) {
    case NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_LOGINED:
      DoCfgTimer(dev, now);
      if (now - dev.tLastKeepAlive < NPC_D_PVM_DP_HZXM_KEEPALIVE_PERIOD_MS) return;
      // Moved on even when the connection is gone, so the next check comes one period later
      // instead of on each tick.
      dev.tLastKeepAlive = now;
      if (dev.dwOrderProTcpConnId == 0) return;  // logged once, when the connection went
      SendOrderRequest(dev, NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_REQ,
                       NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_REQ(vWork_.data(), vWork_.size(),
                                                                       dev.sSessionId.c_str()),
                       "NPC_F_PVM_HZXM_DoDevTimer");
      return;
    case NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_WAIT_LOGIN_RESP:
      if (inState >= NPC_D_PVM_DP_HZXM_STATE_TIMEOUT_MS) {
        npc::LogF(2, "XM device %s:%u: no login answer in 120 s.", dev.sAddress.c_str(), unsigned(dev.usPort));
        // After a refused login the cameras already have their answer and are no longer
        // connecting. In that case this sends nothing, and just the deletion takes effect.
        SendDevAllCameraConnRespMsg(dev, NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT);
        DeleteDevData(dev);
      }
      return;
    case NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_CONNECTING:
      if (dev.tLoginStateTime != 0 && inState >= NPC_D_PVM_DP_HZXM_STATE_TIMEOUT_MS) {
        npc::LogF(2, "XM device %s:%u: order connection not up in 120 s.", dev.sAddress.c_str(),
                  unsigned(dev.usPort));
        SendDevAllCameraConnRespMsg(dev, NPC_D_PVM_ERRORCODE_LOGIN_TIMEOUT);
        DeleteDevData(dev);
      }
      return;
    default: return;
  }
}

// Limits the whole connect of a camera. The device's clock restarts with each login state, this
// one does not: after 70 s for the connection, the camera gives up 50 s into the wait for the
// login answer, although the device itself would wait 120 s.
void NPC_C_PVM_DP_HZXM_Protocol::DoCameraTimer(Camera& cam, uint64_t now) {
  if (cam.iConnState == NPC_D_PVM_DP_HZXM_CAMERA_CONN_STATE_CONNECTING &&
      now - cam.tStateTime >= NPC_D_PVM_DP_HZXM_STATE_TIMEOUT_MS) {
    if (cam.vHeldOrder.empty())
      npc::LogF(2, "NPC_F_PVM_HZXM_DoCameraTimer NPC_F_PVM_HZXM_SendOrderRespMsg fail.");
    SendOrderRespMsg(cam, 4);
    cam.iConnState = NPC_D_PVM_DP_HZXM_CAMERA_CONN_STATE_NONE;
    cam.tStateTime = now;
  }
}

// ---------------------------------------------------------------- test views

NPC_INT NPC_C_PVM_DP_HZXM_Protocol::TestPendingTicks(NPC_DWORD id) const {
  // Gives 0 both for an unknown camera and for one without a tick queue.
  const Camera* c = TestCameraByConnId(id);
  return c && c->hTickQueue ? NPC_F_TOOLS_QUEUE_GetCount(c->hTickQueue) : 0;
}

NPC_INT NPC_C_PVM_DP_HZXM_Protocol::TestDeviceCount() const {
  NPC_INT n = 0;
  // Adds true as 1; the null test comes first because slots not yet used have no record.
  for (const auto& d : vDev_) n += d && d->bUsed;
  return n;
}

NPC_INT NPC_C_PVM_DP_HZXM_Protocol::TestConnCount() const {
  NPC_INT n = 0;
  for (const Conn& c : vConn_) n += c.bUsed;
  return n;
}

// The same search as QueryCameraByConnId, but const. The pointer refers to the live record, so its
// contents change with later calls into the module.
const _NPC_S_PVM_DP_HZXM_CAMERA_DATA* NPC_C_PVM_DP_HZXM_Protocol::TestCameraByConnId(NPC_DWORD id) const {
  for (const auto& d : vDev_) {
    if (!d || !d->bUsed) continue;
    for (const Camera& c : d->aCamera)
      if (c.bUsed && c.dwCameraConnId == id) return &c;
  }
  return nullptr;
}

const _NPC_S_PVM_DP_HZXM_DEV_DATA* NPC_C_PVM_DP_HZXM_Protocol::TestDevOfCamera(NPC_DWORD id) const {
  for (const auto& d : vDev_) {
    if (!d || !d->bUsed) continue;
    for (const Camera& c : d->aCamera)
      if (c.bUsed && c.dwCameraConnId == id) return d.get();
  }
  return nullptr;
}
