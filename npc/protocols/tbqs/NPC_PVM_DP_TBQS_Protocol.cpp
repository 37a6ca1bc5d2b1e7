/*
 * Drives cameras of one device protocol for the bus: orders from above become request packets, and
 * the device's replies become order results and live media. Each connect order takes one slot in
 * cams_, whose id travels as the module connection id and leads net messages back to it. The
 * normal course is TCP link, login, then opening and closing live play, tracked in iCameraState
 * and iRealplayState; a reply that does not fit the state is dropped. A slot keeps one waiting
 * order in tOrder, ended by the reply, a failure or the timer. After a failed login or a lost link
 * the slot stays until a disconnect order or the uninit frees it.
 */
#include "npc/protocols/tbqs/NPC_PVM_DP_TBQS_Protocol.h"

#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

// Seconds a slot may wait in one step. Connect and login are timed apart, because ulStateTime is
// set again when the login goes out.
constexpr uint64_t kLimitSec = 120;
// The camera connection id sits at byte 24 and takes 4 bytes, so a shorter order cannot name a
// camera.
constexpr size_t kCameraOrderMin = 28;
constexpr size_t kDumpBytes = 64;

uint64_t Now() { return npc::Clock::NowSec(); }

// Copies at most room - 1 bytes into a field the caller has zeroed, so a terminating zero always
// remains: with room 32, a 40-byte text leaves 31 bytes. The buffer is not grown, so the field
// must already lie inside it.
void PutText(std::vector<uint8_t>& b, size_t at, size_t room, const std::string& s) {
  std::memcpy(b.data() + at, s.data(), std::min(s.size(), room - 1));
}

}  // namespace

// ---- wire ----------------------------------------------------------------------------

std::vector<uint8_t> NPC_F_PVM_DP_TBQS_BuildPacket(uint32_t funcId, const std::vector<uint8_t>& body) {
  // Layout is net head, packet head, body. The two length fields differ: dwPacketSize counts the
  // whole packet with both heads, dwBodyLen the body alone. DoRecvData cuts the incoming stream by
  // the same whole-packet size.
  std::vector<uint8_t> m(size_t(NPC_D_SMP_COM_FRONT_SIZE) + body.size());
  _NPC_S_SMP_COM_NET_HEAD net;
  net.dwPacketSize = uint32_t(m.size());
  NPC_F_COM_PACKET_WriteNetHead(m.data(), net);
  _NPC_S_SMP_COM_PACKET_HEAD head;
  head.usPacketType = NPC_D_SMP_COM_PACKET_TYPE_REQUEST;
  head.dwFuncId = funcId;
  head.dwBodyLen = uint32_t(body.size());
  NPC_F_COM_PACKET_WritePacketHead(m.data() + NPC_D_SMP_COM_NET_HEAD_SIZE, head);
  if (!body.empty()) std::memcpy(m.data() + NPC_D_SMP_COM_FRONT_SIZE, body.data(), body.size());
  return m;
}

std::vector<uint8_t> NPC_F_PVM_DP_TBQS_BuildLogin(const std::string& user, const std::string& password) {
  // Two 32-byte text fields, then 8 bytes left zero. The login answer uses the same 72-byte size
  // and carries its two words in those last 8 bytes.
  std::vector<uint8_t> body(72, 0);
  PutText(body, 0, 32, user);
  PutText(body, 32, 32, password);
  std::vector<uint8_t> m = NPC_F_PVM_DP_TBQS_BuildPacket(NPC_D_PVM_DP_TBQS_FUNC_LOGIN, body);
  std::fill(body.begin(), body.end(), 0);
  return m;
}

// Puts three little-endian words in the first 12 of 24 body bytes and leaves the rest zero. The
// login id is the one DoPacket took from the login answer, so this can only be built usefully
// after login.
std::vector<uint8_t> NPC_F_PVM_DP_TBQS_BuildOpenRealplay(uint32_t loginId, uint32_t channel, uint32_t stream) {
  std::vector<uint8_t> body(24, 0);
  npc::WrLe32(body.data(), loginId);
  npc::WrLe32(body.data() + 4, channel);
  npc::WrLe32(body.data() + 8, stream);
  return NPC_F_PVM_DP_TBQS_BuildPacket(NPC_D_PVM_DP_TBQS_FUNC_OPEN_REALPLAY, body);
}

// The body names only the login, not a channel or stream, which fits the one live play a slot can
// have.
std::vector<uint8_t> NPC_F_PVM_DP_TBQS_BuildCloseRealplay(uint32_t loginId) {
  std::vector<uint8_t> body(4, 0);
  npc::WrLe32(body.data(), loginId);
  return NPC_F_PVM_DP_TBQS_BuildPacket(NPC_D_PVM_DP_TBQS_FUNC_CLOSE_REALPLAY, body);
}

// Same 4-byte body as the close request; only the function id tells the two apart.
std::vector<uint8_t> NPC_F_PVM_DP_TBQS_BuildLogout(uint32_t loginId) {
  std::vector<uint8_t> body(4, 0);
  npc::WrLe32(body.data(), loginId);
  return NPC_F_PVM_DP_TBQS_BuildPacket(NPC_D_PVM_DP_TBQS_FUNC_LOGOUT, body);
}

std::string NPC_F_PVM_DP_TBQS_FramingErrorText(const uint8_t* p, size_t len) {
  char line[96];
  std::snprintf(line, sizeof(line), "NPC_F_PVM_DoCameraProRecvData dwNetHeadFlag error iProRecvDataLen: %zu.", len);
  std::string s = line;
  s += "\n";
  // Dumps 64 bytes at most, three characters each, so 192 for the dump. With the heading this
  // stays well under the 600-byte line in Log, which would otherwise cut it.
  const size_t n = std::min(len, kDumpBytes);
  for (size_t i = 0; i < n; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%2.2X ", p[i]);
    s += hex;
  }
  if (len > n) s += "...";
  return s;
}

// ---- module ----------------------------------------------------------------------------

NPC_C_PVM_DP_TBQS_Protocol::~NPC_C_PVM_DP_TBQS_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }

// Text beyond the 600-byte buffer, prefix and terminator included, is cut off.
void NPC_C_PVM_DP_TBQS_Protocol::Log(const char* text) const {
  char line[600];
  std::snprintf(line, sizeof(line), "[TBQS] %s", text);
  NPC_F_LOG_SR_WriteLog(line, 2);
}

NPC_BOOL NPC_C_PVM_DP_TBQS_Protocol::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                                    NPC_PVM_EventCallback callback,
                                                                    void* user) {
  out_.Init(vendorId, callback, user);
  return 1;
}

void NPC_C_PVM_DP_TBQS_Protocol::NPC_F_PVM_UninitDevProtocolModule() {
  // Links are closed while out_ still has its callback, so Reset must come last. The destructor
  // runs this again after an explicit uninit and then finds no slots left to close. Each slot is
  // freed from within ForEach, which therefore has to allow that.
  cams_.ForEach([&](Cam& c) {
    out_.Disconnect(c.id, c.rec.dwBusConnId);
    cams_.Free(c.id);
  });
  out_.Reset();
}

// Looks up by the id the upper side uses, unlike cams_.Find, which takes the slot's own id.
// ForEach runs to the end, so the found test keeps the first match. The pointer is good only until
// the slot is freed.
NPC_C_PVM_DP_TBQS_Protocol::Cam* NPC_C_PVM_DP_TBQS_Protocol::FindByCameraConnId(NPC_DWORD cameraConnId) {
  Cam* found = nullptr;
  cams_.ForEach([&](Cam& c) {
    if (!found && c.rec.dwCameraConnId == cameraConnId) found = &c;
  });
  return found;
}

bool NPC_C_PVM_DP_TBQS_Protocol::Send(Cam& c, const std::vector<uint8_t>& packet) {
  // Zero means no link: none reported yet, or cleared by DoDisconnect.
  if (c.rec.dwBusConnId == 0) return false;
  return out_.SendData(c.id, c.rec.dwBusConnId, packet.data(), packet.size());
}

void NPC_C_PVM_DP_TBQS_Protocol::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT: DoConnectAnswer(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT: DoDisconnect(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA: DoRecvData(msg, size_t(len)); break;
    default: break;
  }
}

void NPC_C_PVM_DP_TBQS_Protocol::DoConnectAnswer(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT a;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, len, &a) || a.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_RESPONSE)
    return;
  Cam* c = cams_.Find(a.dwModuleConnId);
  if (c == nullptr) {
    Log("NPC_F_PVM_DoNetData_NET_TCP_CONNECT NPC_F_PVM_QueryCameraDataByProConnId fail.");
    return;
  }
  if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP) {
    // The bus id is kept before the link is up, so that a disconnect order arriving meanwhile can
    // name the link to close.
    c->rec.dwBusConnId = a.dwBusConnId;
    return;
  }
  // A finish that comes after the timer has given up finds the slot IDLE and is ignored; the order
  // was already answered then.
  if (a.dwState != NPC_D_PVM_NET_CONNECT_STATE_FINISHED ||
      c->rec.iCameraState != NPC_D_PVM_DP_TBQS_CAMERA_STATE_CONNECTING)
    return;
  if (a.iResult != 0) {
    c->rec.tOrder.Answer(out_, 2);
    c->rec.iCameraState = NPC_D_PVM_DP_TBQS_CAMERA_STATE_IDLE;
    c->rec.ulStateTime = Now();
    return;
  }
  c->rec.dwBusConnId = a.dwBusConnId;
  // Bytes left from earlier input would be read as the start of the first packet and break the
  // framing.
  c->rec.tRecv.Clear();
  if (!Send(*c, NPC_F_PVM_DP_TBQS_BuildLogin(c->rec.sUser, c->rec.sPassword))) {
    Log("NPC_F_PVM_DoNetData_NET_TCP_CONNECT NPC_F_PVM_SendProMsg_TBQS_LOGIN fail.");
    c->rec.tOrder.Answer(out_, 8);
    c->rec.iCameraState = NPC_D_PVM_DP_TBQS_CAMERA_STATE_IDLE;
    return;
  }
  c->rec.iCameraState = NPC_D_PVM_DP_TBQS_CAMERA_STATE_LOGIN_SENT;
  // Starts a new 120-second limit for the login answer.
  c->rec.ulStateTime = Now();
}

void NPC_C_PVM_DP_TBQS_Protocol::DoDisconnect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids) || ids.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST)
    return;
  Log("接收到网络事件：断开TCP连接（请求）.");
  Cam* c = cams_.Find(ids.dwModuleConnId);
  // A bus id of 0 in the message matches whatever link the slot has. Any other id must be the
  // current one, so a late notice about an older link does not take down the present one.
  if (c == nullptr || (ids.dwBusConnId != 0 && c->rec.dwBusConnId != ids.dwBusConnId)) {
    Log("NPC_F_PVM_DoNetData_NET_TCP_DISCONNECT NPC_F_PVM_QueryCameraDataByProConnId fail.");
    return;
  }
  // A connect or an open still waiting hears it now, not after its limit.
  if (c->rec.iCameraState == NPC_D_PVM_DP_TBQS_CAMERA_STATE_CONNECTING ||
      c->rec.iCameraState == NPC_D_PVM_DP_TBQS_CAMERA_STATE_LOGIN_SENT ||
      c->rec.iRealplayState == NPC_D_PVM_DP_TBQS_REALPLAY_STATE_OPEN_SENT)
    c->rec.tOrder.Answer(out_, 3);
  // iRealplayState is left alone. A camera that was playing can thus still take a close order,
  // which is answered 0 without the device; a close already sent is answered 0 by the timer,
  // counted from the time set here.
  c->rec.iCameraState = NPC_D_PVM_DP_TBQS_CAMERA_STATE_LINK_LOST;
  c->rec.dwBusConnId = 0;
  c->rec.ulStateTime = Now();
  out_.SendDisconnectNotice(c->rec.dwCameraConnId, 1, "摄像机断开连接");
}

void NPC_C_PVM_DP_TBQS_Protocol::DoRecvData(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, len, &m) || m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST)
    return;
  if (m.dwDataLen == 0) {
    Log("NPC_F_PVM_DoNetData_NET_SEND_DATA iSjDataLen <= 0.");
    return;
  }
  Cam* c = cams_.Find(m.dwModuleConnId);
  if (c == nullptr || c->rec.dwBusConnId != m.dwBusConnId) {
    Log("NPC_F_PVM_DoNetData_NET_SEND_DATA NPC_F_PVM_QueryCameraDataByProConnId fail.");
    return;
  }
  // Kept aside because c may no longer be readable once a packet has been handled.
  const NPC_DWORD id = c->id;
  npc::dp::NPC_C_PVM_DP_RecvBuffer& buf = c->rec.tRecv;
  if (!buf.Append(m.pData, m.dwDataLen)) {
    Log("NPC_F_PVM_DoCameraProRecvData NPC_F_MEM_MG_AddDataToBuf fail.");
    buf.Clear();
    return;
  }
  // TCP keeps no packet borders, so one message may hold part of a packet or several. With 100
  // bytes buffered and a packet size of 60, the first pass handles 60 and the next looks at the
  // remaining 40. An incomplete packet waits in the buffer for more data.
  while (buf.Size() > 16) {
    _NPC_S_SMP_COM_NET_HEAD net;
    NPC_F_COM_PACKET_ReadNetHead(buf.Data(), buf.Size(), &net);
    // The lower bound matters twice: DoPacket subtracts the front size from the length without a
    // check, which would wrap around, and a size of 0 would never move the loop forward. After a
    // bad head the next packet start is unknown, so the whole buffer is dropped.
    if (net.dwNetHeadFlag != NPC_D_SMP_COM_NET_HEAD_FLAG || net.dwPacketSize < uint32_t(NPC_D_SMP_COM_FRONT_SIZE)) {
      Log(NPC_F_PVM_DP_TBQS_FramingErrorText(buf.Data(), buf.Size()).c_str());
      buf.Clear();
      return;
    }
    if (buf.Size() < net.dwPacketSize) {
      // Without this bound, a huge announced size would keep the buffer collecting data for a
      // packet that may never be complete.
      if (net.dwPacketSize > NPC_D_PVM_DP_TBQS_MAX_PACKET) {
        Log("NPC_F_PVM_DoCameraProRecvData iPacketSize error.");
        buf.Clear();
      }
      return;
    }
    // Copied out first, so the packet stays intact while the buffer it came from is consumed and
    // handlers run.
    const std::vector<uint8_t> packet(buf.Data(), buf.Data() + net.dwPacketSize);
    buf.Consume(net.dwPacketSize);
    DoPacket(*c, packet.data(), packet.size());
    // Handling a packet sends answers or media through the callback, which may lead to the slot
    // being freed. buf refers into that slot, so the loop must end before touching it again.
    c = cams_.Find(id);
    if (c == nullptr) return;
  }
}

// Needs len to be at least the front size, as DoRecvData ensures. Apart from media, each reply is
// accepted only in the matching SENT state, so a late or repeated one cannot answer a different
// order.
void NPC_C_PVM_DP_TBQS_Protocol::DoPacket(Cam& c, const uint8_t* p, size_t len) {
  _NPC_S_SMP_COM_PACKET_HEAD head;
  if (!NPC_F_COM_PACKET_ReadPacketHead(p + NPC_D_SMP_COM_NET_HEAD_SIZE, len - NPC_D_SMP_COM_NET_HEAD_SIZE, &head))
    return;
  const uint8_t* body = p + NPC_D_SMP_COM_FRONT_SIZE;
  const size_t bodyLen = len - NPC_D_SMP_COM_FRONT_SIZE;
  switch (head.dwFuncId) {
    case NPC_D_PVM_DP_TBQS_FUNC_LOGIN:
      if (c.rec.iCameraState != NPC_D_PVM_DP_TBQS_CAMERA_STATE_LOGIN_SENT) return;
      // 72 bytes are needed because the words read below end at byte 71. A result of 0 with a
      // short body counts as a failed login.
      if (head.iResult != 0 || bodyLen < 72) {
        if (head.iResult == 0) Log("NPC_F_PVM_DoProData_TBQS_LOGIN answer too short.");
        c.rec.tOrder.Answer(out_, 4);
        c.rec.iCameraState = NPC_D_PVM_DP_TBQS_CAMERA_STATE_IDLE;
        return;
      }
      c.rec.dwLoginId = npc::RdLe32(body + 64);
      c.rec.dwLoginWord2 = npc::RdLe32(body + 68);
      c.rec.tOrder.Answer(out_, 0);
      c.rec.iCameraState = NPC_D_PVM_DP_TBQS_CAMERA_STATE_LOGGED_IN;
      c.rec.ulStateTime = Now();
      return;
    case NPC_D_PVM_DP_TBQS_FUNC_OPEN_REALPLAY:
      if (c.rec.iRealplayState != NPC_D_PVM_DP_TBQS_REALPLAY_STATE_OPEN_SENT) return;
      // The device's own result code is not passed on: any non-zero value becomes 4. Play then
      // returns to NONE, and a new open order is possible.
      c.rec.tOrder.Answer(out_, head.iResult != 0 ? 4 : 0);
      c.rec.iRealplayState =
          head.iResult != 0 ? NPC_D_PVM_DP_TBQS_REALPLAY_STATE_NONE : NPC_D_PVM_DP_TBQS_REALPLAY_STATE_PLAYING;
      c.rec.ulStateTime = Now();
      return;
    case NPC_D_PVM_DP_TBQS_FUNC_CLOSE_REALPLAY:
      if (c.rec.iRealplayState != NPC_D_PVM_DP_TBQS_REALPLAY_STATE_CLOSE_SENT) return;
      // The device's result is not looked at; the caller hears 0, as it also does when the timer
      // ends the wait.
      c.rec.tOrder.Answer(out_, 0);
      c.rec.iRealplayState = NPC_D_PVM_DP_TBQS_REALPLAY_STATE_NONE;
      c.rec.ulStateTime = Now();
      return;
    case NPC_D_PVM_DP_TBQS_FUNC_MEDIA_DATA: {
      if (c.rec.iRealplayState != NPC_D_PVM_DP_TBQS_REALPLAY_STATE_PLAYING) return;
      // A packet ending exactly at the offset has no payload and is refused too, so n below is at
      // least 1.
      if (len <= NPC_D_PVM_DP_TBQS_MEDIA_OFFSET) {
        Log("NPC_F_PVM_DoProData_TBQS_MEDIA_DATA iMediaDataLen fail.");
        return;
      }
      npc::ByteReader r(p + 44, _NPC_S_MON_MEDIA_FRAME_HEAD::kSize);
      _NPC_S_MON_MEDIA_FRAME_HEAD h = _NPC_S_MON_MEDIA_FRAME_HEAD::Read(r);
      const size_t n = len - NPC_D_PVM_DP_TBQS_MEDIA_OFFSET;
      // The length in the device's frame head is replaced by the bytes really received, so the
      // head and the data passed up always agree.
      h.dwDataLen = NPC_DWORD(n);
      if (!out_.SendMedia(c.rec.dwCameraConnId, h, p + NPC_D_PVM_DP_TBQS_MEDIA_OFFSET, n))
        Log("NPC_F_PVM_SendOrderData_ORDER_MEDIA_DATA NPC_F_PVM_SendOrderEventData fail.");
      return;
    }
    default:
      return;
  }
}

// ---- orders --------------------------------------------------------------------------------

void NPC_C_PVM_DP_TBQS_Protocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  const size_t n = size_t(len);
  // Media flows upward only; such an order is dropped without an answer.
  if (head.dwOrderId == NPC_D_PVM_ORDER_MEDIA_DATA) return;
  NPC_DWORD camId = 0;
  const bool hasCam = NPC_F_PVM_ORDER_GetCameraConnId(msg, n, &camId) && n >= kCameraOrderMin;
  switch (head.dwOrderId) {
    case NPC_D_PVM_ORDER_CAMERA_CONNECT:
      DoCameraConnect(msg, n);
      return;
    case NPC_D_PVM_ORDER_CAMERA_DISCONNECT: {
      Cam* c = hasCam ? FindByCameraConnId(camId) : nullptr;
      if (c == nullptr) {
        Log("NPC_F_PVM_DoNetData_ORDER_CAMERA_DISCONNECT NPC_F_PVM_QueryCameraDataByCameraConnId fail.");
        out_.AnswerOrder(msg, n, head.iResult);
        return;
      }
      // A connect or open still waiting is ended by the disconnect.
      c->rec.tOrder.Answer(out_, 3);
      // After a link loss the bus has already reported the link gone, so there is nothing to
      // close. The slot is freed last, since its id and kept order are used up to here.
      if (c->rec.iCameraState != NPC_D_PVM_DP_TBQS_CAMERA_STATE_LINK_LOST)
        out_.Disconnect(c->id, c->rec.dwBusConnId);
      out_.AnswerOrder(msg, n, 0);
      cams_.Free(c->id);
      return;
    }
    case NPC_D_PVM_ORDER_OPEN_REALPLAY: {
      Cam* c = hasCam ? FindByCameraConnId(camId) : nullptr;
      if (c == nullptr) {
        out_.AnswerOrder(msg, n, 1);
        return;
      }
      // This pair of states also means that tOrder is free: the connect order was answered on
      // reaching LOGGED_IN, and no open or close is waiting. Saving over a waiting order would
      // lose its answer.
      if (c->rec.iCameraState != NPC_D_PVM_DP_TBQS_CAMERA_STATE_LOGGED_IN ||
          c->rec.iRealplayState != NPC_D_PVM_DP_TBQS_REALPLAY_STATE_NONE) {
        Log("NPC_F_PVM_DoNetData_ORDER_OPEN_REALPLAY iCameraState fail.");
        out_.AnswerOrder(msg, n, 3);
        return;
      }
      if (!c->rec.tOrder.Save(msg, n)) {
        out_.AnswerOrder(msg, n, 2);
        return;
      }
      // The stream word at bytes 28 to 31 is optional. Only 0 and 1 are taken; with a shorter
      // order or a value such as 5, the slot keeps the stream from the connect order or the last
      // open.
      if (n >= 32) {
        const uint32_t s = npc::RdLe32(msg + 28);
        if (s == 0 || s == 1) c->rec.iStream = NPC_INT(s);
      }
      if (!Send(*c, NPC_F_PVM_DP_TBQS_BuildOpenRealplay(c->rec.dwLoginId, uint32_t(c->rec.iChannel),
                                                        uint32_t(c->rec.iStream)))) {
        Log("NPC_F_PVM_SendProMsg_TBQS_OPEN_REALPLAY NPC_F_PVM_SendProtocolData fail.");
        // The play state is still NONE here, so the caller may simply try again.
        c->rec.tOrder.Answer(out_, 4);
        return;
      }
      c->rec.iRealplayState = NPC_D_PVM_DP_TBQS_REALPLAY_STATE_OPEN_SENT;
      c->rec.ulStateTime = Now();
      return;
    }
    case NPC_D_PVM_ORDER_CLOSE_REALPLAY: {
      Cam* c = hasCam ? FindByCameraConnId(camId) : nullptr;
      if (c == nullptr) {
        out_.AnswerOrder(msg, n, 1);
        return;
      }
      // An open still waiting is refused as well, because its order occupies tOrder.
      if (c->rec.iRealplayState != NPC_D_PVM_DP_TBQS_REALPLAY_STATE_PLAYING) {
        Log("NPC_F_PVM_DoNetData_ORDER_CLOSE_REALPLAY iRealplayState fail.");
        out_.AnswerOrder(msg, n, 2);
        return;
      }
      if (!c->rec.tOrder.Save(msg, n)) {
        Log("NPC_F_PVM_DoNetData_ORDER_CLOSE_REALPLAY NPC_F_MEM_MG_SetDataToBuf fail.");
        out_.AnswerOrder(msg, n, 2);
        return;
      }
      // No device is left to reply, so the close is completed here instead of running into the
      // 120-second limit.
      if (c->rec.iCameraState == NPC_D_PVM_DP_TBQS_CAMERA_STATE_LINK_LOST) {
        c->rec.iRealplayState = NPC_D_PVM_DP_TBQS_REALPLAY_STATE_NONE;
        c->rec.tOrder.Answer(out_, 0);
        return;
      }
      // A failed send does not end the order; the slot still goes to CLOSE_SENT and the timer
      // answers 0 when the limit is over.
      if (!Send(*c, NPC_F_PVM_DP_TBQS_BuildCloseRealplay(c->rec.dwLoginId)))
        Log("NPC_F_PVM_SendProMsg_TBQS_CLOSE_REALPLAY NPC_F_PVM_SendProtocolData fail.");
      c->rec.iRealplayState = NPC_D_PVM_DP_TBQS_REALPLAY_STATE_CLOSE_SENT;
      c->rec.ulStateTime = Now();
      return;
    }
    case NPC_D_PVM_ORDER_PTZ:
      out_.AnswerOrder(msg, n, head.iResult);
      return;
    default:
      // Refused at once, so no caller waits out its own limit.
      out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
      return;
  }
}

void NPC_C_PVM_DP_TBQS_Protocol::DoCameraConnect(const uint8_t* msg, size_t len) {
  npc::dp::NPC_S_PVM_DP_CONNECT_PARAMS p;
  // Values longer than the device record holds are refused, never cut.
  if (!npc::dp::NPC_F_PVM_DP_ReadConnectOrder(msg, len, &p)) {
    Log("NPC_F_PVM_DoNetData_ORDER_CAMERA_CONNECT NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail.");
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  Cam* c = cams_.Create();
  if (c == nullptr) {
    Log("NPC_F_PVM_DoNetData_ORDER_CAMERA_CONNECT NPC_F_PVM_CreateCameraData fail.");
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  c->rec.sDevId = p.sDevId;
  c->rec.sAddress = p.sAddress;
  c->rec.usPort = p.usPort;
  c->rec.sUser = p.sUser;
  c->rec.sPassword = p.sPassword;
  c->rec.iChannel = p.iChannel;
  c->rec.iStream = p.iStream;
  c->rec.dwCameraConnId = npc::RdLe32(msg + 24);
  // The order is kept before connecting, because the answer is given much later, from the login
  // reply, a failure or the timer.
  if (!c->rec.tOrder.Save(msg, len)) {
    Log("NPC_F_PVM_DoNetData_ORDER_CAMERA_CONNECT NPC_F_MEM_MG_SetDataToBuf fail.");
    out_.AnswerOrder(msg, len, 3);
    cams_.Free(c->id);
    return;
  }
  // The slot id is handed to the bus here and comes back as dwModuleConnId in the net messages for
  // this link.
  if (!out_.Connect(c->rec.sDevId, c->rec.sAddress, c->rec.usPort, c->id, 0)) {
    Log("NPC_F_PVM_DoNetData_ORDER_CAMERA_CONNECT NPC_F_PVM_SendNetRequMsg_NET_TCP_CONNECT fail.");
    // Answer before Free: the order is stored in the slot.
    c->rec.tOrder.Answer(out_, 4);
    cams_.Free(c->id);
    return;
  }
  c->rec.iCameraState = NPC_D_PVM_DP_TBQS_CAMERA_STATE_CONNECTING;
  c->rec.ulStateTime = Now();
}

// ---- timer -----------------------------------------------------------------------------------

void NPC_C_PVM_DP_TBQS_Protocol::NPC_F_PVM_Timer() {
  const uint64_t now = Now();
  // The clock counts whole seconds, so further calls within the same second have nothing new to
  // check.
  if (now == lastTimerSec_) return;
  lastTimerSec_ = now;
  cams_.ForEach([&](Cam& c) {
    // A step begun at second 1000 is ended at 1120. The slot is not freed, and a login reply
    // arriving later is ignored because the state is now IDLE.
    if ((c.rec.iCameraState == NPC_D_PVM_DP_TBQS_CAMERA_STATE_CONNECTING ||
         c.rec.iCameraState == NPC_D_PVM_DP_TBQS_CAMERA_STATE_LOGIN_SENT) &&
        now >= c.rec.ulStateTime + kLimitSec) {
      c.rec.tOrder.Answer(out_, 3);
      c.rec.iCameraState = NPC_D_PVM_DP_TBQS_CAMERA_STATE_IDLE;
    }
    // Shares ulStateTime with the check above without conflict, since an open is accepted only
    // once the camera is logged in.
    if ((c.rec.iRealplayState == NPC_D_PVM_DP_TBQS_REALPLAY_STATE_OPEN_SENT ||
         c.rec.iRealplayState == NPC_D_PVM_DP_TBQS_REALPLAY_STATE_CLOSE_SENT) &&
        now >= c.rec.ulStateTime + kLimitSec) {
      // An open without a reply is reported as failed with 3, a close as done with 0. The code is
      // chosen before the state is reset on the next line, which would hide which of the two was
      // waiting.
      c.rec.tOrder.Answer(out_, c.rec.iRealplayState == NPC_D_PVM_DP_TBQS_REALPLAY_STATE_OPEN_SENT ? 3 : 0);
      c.rec.iRealplayState = NPC_D_PVM_DP_TBQS_REALPLAY_STATE_NONE;
      c.rec.ulStateTime = now;
    }
  });
}
