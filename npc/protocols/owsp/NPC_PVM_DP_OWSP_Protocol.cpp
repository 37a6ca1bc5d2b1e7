/*
 * Turns orders from above into OWSP requests, and link bytes back into answers and H.264 frames. A
 * camera connect finds or makes a device record and opens its link; it is answered once the link
 * is up, and the login follows later, when live play opens. Received bytes gather in the link's
 * buffer, are cut into packets and then into records, whose type decides the handling. An order
 * that must wait is saved in its camera and answered by a net message, a later order or the timer.
 * Device and link records refer to each other by id.
 */
#include "npc/protocols/owsp/NPC_PVM_DP_OWSP_Protocol.h"

#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

// Limits three waits: the link coming up, the login being answered, and a single camera's connect.
constexpr uint64_t kLimitSec = 120;
// The camera's connection id is the four bytes at offset 24, so an order needs 28 bytes to hold
// it.
constexpr size_t kCameraOrderMin = 28;
// Four length bytes and a four-byte word; the records start right after them.
constexpr size_t kPacketFront = 8;

uint64_t Now() { return npc::Clock::NowSec(); }

// The length field does not count its own four bytes: a 76-byte login carries 72, and DoRecvData
// adds the 4 back. The rest stays zero, so the builders write just the fields that differ from
// zero.
std::vector<uint8_t> Front(size_t total) {
  std::vector<uint8_t> m(total, 0);
  npc::WrBe32(m.data(), uint32_t(total - 4));
  npc::WrLe32(m.data() + 4, 1);
  return m;
}

}  // namespace

// Builds two records: type 40 with 4 value bytes at offset 8, then type 41 with 56 value bytes at
// offset 16, which ends at 16 + 4 + 56 = 76. The user has bytes 20 to 51 and the password bytes 52
// to 67, so a 32-byte user fills its field with no zero after it. Longer values give an empty
// packet, which Send refuses, so the caller sees a failed send.
std::vector<uint8_t> NPC_F_PVM_DP_OWSP_BuildLogin(const std::string& user, const std::string& password) {
  if (user.size() > 32 || password.size() > 16) return {};
  std::vector<uint8_t> m = Front(76);
  npc::WrLe16(m.data() + 8, 40);
  npc::WrLe16(m.data() + 10, 4);
  npc::WrLe16(m.data() + 12, 4);
  npc::WrLe16(m.data() + 14, 4);
  npc::WrLe16(m.data() + 16, 41);
  npc::WrLe16(m.data() + 18, 56);
  std::memcpy(m.data() + 20, user.data(), user.size());
  std::memcpy(m.data() + 52, password.data(), password.size());
  return m;
}

// One record of type 51 whose 8 value bytes start at offset 12; channel and code are its fifth and
// sixth bytes. Both are cut to their low 8 bits.
std::vector<uint8_t> NPC_F_PVM_DP_OWSP_BuildPtz(int channel, uint32_t code) {
  std::vector<uint8_t> m = Front(20);
  npc::WrLe16(m.data() + 8, 51);
  npc::WrLe16(m.data() + 10, 8);
  m[16] = uint8_t(channel);
  m[17] = uint8_t(code);
  return m;
}

NPC_C_PVM_DP_OWSP_Protocol::NPC_C_PVM_DP_OWSP_Protocol() { CoventPTZCmdcodeInit(); }

NPC_C_PVM_DP_OWSP_Protocol::~NPC_C_PVM_DP_OWSP_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }

// Text that does not fit the 512 bytes is cut by snprintf, which still ends the line with a zero.
void NPC_C_PVM_DP_OWSP_Protocol::Log(const char* text) const {
  char line[512];
  std::snprintf(line, sizeof(line), "[OWSP] %s", text);
  NPC_F_LOG_SR_WriteLog(line, 2);
}

// Fills the table that PtzCode reads, indexed by the order's command: command 11 gives code 5.
// Commands not listed stay 0, the same value PtzCode returns for a command beyond the table.
// Running it again gives the same table, so both the constructor and the init call it.
void NPC_C_PVM_DP_OWSP_Protocol::CoventPTZCmdcodeInit() {
  ptz_.fill(0);
  ptz_[11] = 5;
  ptz_[12] = 6;
  ptz_[13] = 7;
  ptz_[14] = 8;
  ptz_[15] = 13;
  ptz_[16] = 14;
  ptz_[21] = 9;
  ptz_[22] = 10;
  ptz_[23] = 11;
  ptz_[24] = 12;
  ptz_[29] = 15;
}

NPC_BOOL NPC_C_PVM_DP_OWSP_Protocol::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                                    NPC_PVM_EventCallback callback,
                                                                    void* user) {
  out_.Init(vendorId, callback, user);
  CoventPTZCmdcodeInit();
  return 1;
}

// Devices go first, each taking its command link with it; the second loop closes links that no
// device led to. The sender is reset last because the disconnects still go out through it.
void NPC_C_PVM_DP_OWSP_Protocol::NPC_F_PVM_UninitDevProtocolModule() {
  devs_.ForEach([&](Dev& d) { DeleteDev(d.id); });
  conns_.ForEach([&](Conn& c) {
    out_.Disconnect(c.id, c.rec.dwBusConnId);
    conns_.Free(c.id);
  });
  out_.Reset();
}

// The walk over devices cannot be left early, so the found flag keeps later devices from replacing
// the first match. An unused slot is skipped even if its id happens to match. With no match, dev
// and slot are left as they were.
bool NPC_C_PVM_DP_OWSP_Protocol::FindCamera(NPC_DWORD cameraConnId, Dev** dev, size_t* slot) {
  bool found = false;
  devs_.ForEach([&](Dev& d) {
    for (size_t i = 0; !found && i < NPC_D_PVM_DP_OWSP_MAX_CAMERAS; ++i) {
      if (d.rec.aCameras[i].bUsed && d.rec.aCameras[i].dwCameraConnId == cameraConnId) {
        *dev = &d;
        *slot = i;
        found = true;
      }
    }
  });
  return found;
}

// Resetting the slot also drops its saved order, so an answer still owed must be sent before this
// call. When the last used camera goes, the device and its link go too, so the caller must not
// touch the device afterwards.
void NPC_C_PVM_DP_OWSP_Protocol::DeleteCamera(Dev& d, size_t slot) {
  if (slot >= NPC_D_PVM_DP_OWSP_MAX_CAMERAS) return;
  d.rec.aCameras[slot] = Camera{};
  if (d.rec.iPlayCamera == NPC_INT(slot)) d.rec.iPlayCamera = -1;
  for (const Camera& c : d.rec.aCameras)
    if (c.bUsed) return;
  DeleteDev(d.id);
}

// Closes the command link before the device record is freed, because the link is found through the
// record. No saved order is answered here: the failure and timeout paths answer first and then
// call this. An unknown id does nothing.
void NPC_C_PVM_DP_OWSP_Protocol::DeleteDev(NPC_DWORD devId) {
  Dev* d = devs_.Find(devId);
  if (d == nullptr) return;
  if (Conn* c = conns_.Find(d->rec.dwCmdConnId)) {
    out_.Disconnect(c->id, c->rec.dwBusConnId);
    conns_.Free(c->id);
  }
  // Overwrites the password's characters while the string still holds them, since freeing a string
  // does not have to clear its memory.
  std::fill(d->rec.sPassword.begin(), d->rec.sPassword.end(), '\0');
  devs_.Free(devId);
}

// Settles each camera that is still waiting for the link with the same result. Zero moves it to
// connected; any other value moves it back to none, but its slot stays in use. Cameras in other
// states are passed over, so one that joins an already running device is not answered twice.
void NPC_C_PVM_DP_OWSP_Protocol::AnswerConnecting(Dev& d, NPC_INT result) {
  for (Camera& c : d.rec.aCameras) {
    if (!c.bUsed || c.iConnectState != 1) continue;
    c.tOrder.Answer(out_, result);
    c.iConnectState = result == 0 ? 2 : 0;
    c.ulStateTime = Now();
  }
}

// Opens the TCP link; the login packet itself is sent by DoOpenRealplay. The link record comes
// first because its id goes out with the connect request and is how the answer finds its way back.
// On failure the link record is freed and the device stays as it was, so the caller can answer the
// order.
bool NPC_C_PVM_DP_OWSP_Protocol::StartLogin(Dev& d) {
  Conn* c = conns_.Create();
  if (c == nullptr) {
    Log("NPC_F_PVM_OWSP_StartDevLoginFlow NPC_F_PVM_OWSP_CreateLogicTcpConnData fail.");
    return false;
  }
  c->rec.dwDevId = d.id;
  if (!out_.Connect(d.rec.sDevId, d.rec.sAddress, d.rec.usPort, c->id, 0)) {
    conns_.Free(c->id);
    return false;
  }
  d.rec.dwCmdConnId = c->id;
  d.rec.bLinkUp = false;
  d.rec.iLoginState = NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_CONNECTING;
  d.rec.ulStateTime = Now();
  return true;
}

// A link record exists before the link does, so the bus id is tested too: it stays 0 until a
// connect answer brings it.
bool NPC_C_PVM_DP_OWSP_Protocol::Send(Dev& d, const std::vector<uint8_t>& packet) {
  Conn* c = conns_.Find(d.rec.dwCmdConnId);
  if (c == nullptr || c->rec.dwBusConnId == 0 || packet.empty()) return false;
  return out_.SendData(c->id, c->rec.dwBusConnId, packet.data(), packet.size());
}

// ---- net messages ---------------------------------------------------------------------

void NPC_C_PVM_DP_OWSP_Protocol::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT: DoConnectAnswer(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT: DoDisconnect(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA: DoRecvData(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA: DoRedirect(msg, size_t(len)); break;
    default: break;
  }
}

void NPC_C_PVM_DP_OWSP_Protocol::DoConnectAnswer(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT a;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, len, &a) || a.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_RESPONSE)
    return;
  Conn* c = conns_.Find(a.dwModuleConnId);
  if (c == nullptr) return;
  // Kept even while the connect is unfinished, so that a later disconnect can name the link on the
  // bus.
  c->rec.dwBusConnId = a.dwBusConnId;
  if (a.dwState != NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return;
  Dev* d = devs_.Find(c->rec.dwDevId);
  // Drops answers for a link the device no longer uses, and a repeated answer that comes after the
  // login was sent.
  if (d == nullptr || d->rec.dwCmdConnId != c->id ||
      d->rec.iLoginState != NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_CONNECTING)
    return;
  if (a.iResult != 0) {
    // The waiting orders live in the device's cameras, so they are answered before the device is
    // deleted.
    AnswerConnecting(*d, 3);
    DeleteDev(d->id);
    return;
  }
  // The login state stays at connecting until live play opens; this flag is what stops the connect
  // limit in the timer.
  d->rec.bLinkUp = true;
  AnswerConnecting(*d, 0);
}

void NPC_C_PVM_DP_OWSP_Protocol::DoDisconnect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids) || ids.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST)
    return;
  Conn* c = conns_.Find(ids.dwModuleConnId);
  // A bus id of 0 in the message matches whatever the link holds; any other value must be the
  // link's own.
  if (c == nullptr || (ids.dwBusConnId != 0 && c->rec.dwBusConnId != ids.dwBusConnId)) return;
  Log("接收到网络事件：断开TCP连接（请求）.");
  Dev* d = devs_.Find(c->rec.dwDevId);
  // The link record is gone from here on, so the next test compares with the id from the message.
  // A device that has since moved to another link is left alone.
  conns_.Free(c->id);
  if (d == nullptr || d->rec.dwCmdConnId != ids.dwModuleConnId) return;
  // This runs before the loop below: it moves waiting cameras back to none, and the loop then
  // handles just the connected ones, so no camera is told twice.
  AnswerConnecting(*d, 5);
  for (Camera& cam : d->rec.aCameras) {
    if (!cam.bUsed || cam.iConnectState != 2) continue;
    // An open still waiting for the login hears it now.
    if (!cam.tOrder.Answer(out_, 4)) out_.SendDisconnectNotice(cam.dwCameraConnId, 200, "命令通道断开连接");
    cam.iRealplayState = 0;
  }
  // The next connect or open logs in again on a new link.
  d->rec.dwCmdConnId = 0;
  d->rec.bLinkUp = false;
  d->rec.iPlayCamera = -1;
  // Idle is the state in which DoCameraConnect starts a new link. The device and its cameras stay.
  d->rec.iLoginState = NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_IDLE;
  d->rec.ulStateTime = Now();
}

void NPC_C_PVM_DP_OWSP_Protocol::DoRedirect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids)) return;
  // Held bytes are dropped, so the next data is read as the start of a packet.
  if (Conn* c = conns_.Find(ids.dwModuleConnId)) c->rec.tRecv.Clear();
}

void NPC_C_PVM_DP_OWSP_Protocol::DoRecvData(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, len, &m) || m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST ||
      m.dwDataLen == 0)
    return;
  Conn* c = conns_.Find(m.dwModuleConnId);
  if (c == nullptr || c->rec.dwBusConnId != m.dwBusConnId) return;
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr || d->rec.dwCmdConnId != c->id) return;
  // Handling a packet can delete the device and its link, so the loop below works from ids and not
  // from these pointers.
  const NPC_DWORD devId = d->id;
  const NPC_DWORD connId = c->id;
  // The camera that opened live play receives the link's bytes; without one
  // they are counted for nobody (and frames dropped below).
  if (d->rec.iPlayCamera >= 0) {
    Camera& cam = d->rec.aCameras[size_t(d->rec.iPlayCamera)];
    cam.ulBytes += m.dwDataLen;
    if (cam.ulBytes > 0 && cam.ulPFrames > 0) cam.ulAvgFrame = cam.ulBytes / cam.ulPFrames;
    // Asks the peer to clear its cache once the message's dwAuxWord reaches 20 times the bytes of
    // one second of video. At 25 frames a second and 4000 bytes a frame that is 25 * 4000 * 20 =
    // 2000000. The request goes out once per opened play, and not before both rate and average are
    // known.
    if (!cam.bClearCacheSent && cam.ulAvgFrame > 0 && cam.iFrameRate > 0 &&
        uint64_t(cam.iFrameRate) * cam.ulAvgFrame * backlogFactor_ <= m.dwAuxWord) {
      cam.bClearCacheSent = true;
      out_.ClearCache(c->id, c->rec.dwBusConnId);
      Log("请求对端清除缓存的数据.");
    }
  }
  if (!c->rec.tRecv.Append(m.pData, m.dwDataLen)) {
    Log("NPC_F_PVM_OWSP_DoRecvProData receive buffer full; the held bytes were dropped.");
    c->rec.tRecv.Clear();
    return;
  }
  // One delivery may hold several packets, or part of one. The link is looked up again each round
  // because the packet before may have removed it.
  for (;;) {
    c = conns_.Find(connId);
    if (c == nullptr) return;
    npc::dp::NPC_C_PVM_DP_RecvBuffer& buf = c->rec.tRecv;
    if (buf.Size() < kPacketFront) return;
    // Widened before adding: a length of 0xFFFFFFFF plus 4 would wrap to 3 in 32 bits and pass the
    // size test.
    const uint64_t n = uint64_t(npc::RdBe32(buf.Data())) + 4;
    if (n > NPC_D_PVM_DP_OWSP_MAX_PACKET) {
      Log("NPC_F_PVM_OWSP_DoRecvProData packet too long; the held bytes were dropped.");
      buf.Clear();
      return;
    }
    // DoPacket subtracts the 8 front bytes from the size, so a shorter packet would make that
    // unsigned difference wrap.
    if (n < kPacketFront) {
      Log("NPC_F_PVM_OWSP_DoRecvProData packet shorter than its front; the held bytes were dropped.");
      buf.Clear();
      return;
    }
    if (buf.Size() < n) return;
    // Copied out before it is consumed, because a refused login frees the link and with it this
    // buffer while the packet is still being read.
    const std::vector<uint8_t> packet(buf.Data(), buf.Data() + n);
    buf.Consume(size_t(n));
    if (!DoPacket(devId, packet.data(), packet.size())) return;
  }
}

// Walks the records of one complete packet; a tail shorter than a record's 4-byte head is ignored.
// A malformed record drops the rest of its packet but returns true, since the packet borders are
// still known and the next packet can be read.
bool NPC_C_PVM_DP_OWSP_Protocol::DoPacket(NPC_DWORD devId, const uint8_t* p, size_t len) {
  size_t at = kPacketFront;
  while (len - at >= 4) {
    Dev* d = devs_.Find(devId);
    if (d == nullptr) return false;
    const uint16_t type = npc::RdLe16(p + at);
    const size_t vlen = npc::RdLe16(p + at + 2);
    // The loop condition guarantees 4 bytes for the head, so this subtraction cannot wrap.
    if (vlen > len - at - 4) {
      Log("NPC_F_PVM_OWSP_DoTlvData a record longer than its packet; the rest is dropped.");
      return true;
    }
    const uint8_t* v = p + at + 4;
    at += 4 + vlen;
    Camera* cam = d->rec.iPlayCamera >= 0 ? &d->rec.aCameras[size_t(d->rec.iPlayCamera)] : nullptr;
    switch (type) {
      // Passed over without the log line that unlisted types get.
      case 40:
      case 52:
      case 65:
      case 70:
      case 99:
        break;
      case NPC_D_PVM_DP_OWSP_TLV_LOGIN_ANSWER: {
        if (vlen < 2) {
          Log("NPC_F_PVM_OWSP_DoTlvData login answer too short.");
          return true;
        }
        // The value 1 means accepted and anything else refused. The answer goes to the open saved
        // in the playing camera.
        const uint16_t value = npc::RdLe16(v);
        if (cam != nullptr) cam->tOrder.Answer(out_, value == 1 ? 0 : 1);
        if (value == 1) {
          d->rec.iLoginState = NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_LOGGED_IN;
          d->rec.ulStateTime = Now();
          break;
        }
        char text[96];
        std::snprintf(text, sizeof(text), "登录OWSP设备失败，结果：%u.", unsigned(value));
        Log(text);
        // The playing camera has its answer already. The others get result 1 if an order is still
        // waiting, and otherwise a disconnect notice, because the device is deleted for all of
        // them.
        for (Camera& other : d->rec.aCameras)
          if (other.bUsed && &other != cam && !other.tOrder.Answer(out_, 1))
            out_.SendDisconnectNotice(other.dwCameraConnId, 200, "登录设备失败");
        DeleteDev(devId);
        return false;
      }
      case 97:
      case 98:
        break;  // audio is not passed up
      case NPC_D_PVM_DP_OWSP_TLV_I_FRAME:
      case NPC_D_PVM_DP_OWSP_TLV_P_FRAME: {
        // Frames belong to the camera that opened live play, and only while it plays.
        if (cam == nullptr || cam->iRealplayState == 0) break;
        // A frame that arrives before a login answer shows that the device accepted the login, so
        // the waiting open succeeds now.
        if (d->rec.iLoginState == NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_LOGIN_SENT) {
          d->rec.iLoginState = NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_LOGGED_IN;
          d->rec.ulStateTime = Now();
          cam->tOrder.Answer(out_, 0);
        }
        if (type == NPC_D_PVM_DP_OWSP_TLV_I_FRAME) {
          cam->ulPFrames = 0;
          cam->ulBytes = 0;
        } else {
          ++cam->ulPFrames;
        }
        // Passes up frames that begin with the H.264 start code 00 00 00 01, and the code stays
        // part of the data. A frame refused here has already been counted above.
        if (vlen < 4 || v[0] != 0 || v[1] != 0 || v[2] != 0 || v[3] != 1) break;
        _NPC_S_MON_MEDIA_FRAME_HEAD h;
        h.dwMediaType = NPC_D_MON_MEDIA_TYPE_VIDEO;
        h.dwVideoCodec = NPC_D_MON_VIDEO_CODEC_H264;
        h.dwFrameType = type == NPC_D_PVM_DP_OWSP_TLV_I_FRAME ? NPC_D_MON_FRAME_TYPE_I : NPC_D_MON_FRAME_TYPE_P;
        h.dwDataLen = NPC_DWORD(vlen);
        if (!out_.SendMedia(cam->dwCameraConnId, h, v, vlen)) Log("NPC_F_PVM_OWSP_SendMediaDataToUp malloc fail.");
        break;
      }
      case NPC_D_PVM_DP_OWSP_TLV_STREAM_FORMAT:
        if (vlen < 17) {
          Log("NPC_F_PVM_OWSP_DoTlvData stream format too short.");
          return true;
        }
        // The rate sits in the 17th value byte, hence the length test. It feeds the backlog test
        // in DoRecvData, which stays off while the rate is 0.
        if (cam != nullptr) cam->iFrameRate = v[16];
        break;
      default:
        Log("NPC_F_PVM_OWSP_DoTlvData pTlvHead->usTlvType fail.");
        break;
    }
  }
  return true;
}

// ---- orders --------------------------------------------------------------------------------

void NPC_C_PVM_DP_OWSP_Protocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  const size_t n = size_t(len);
  if (head.dwOrderId == NPC_D_PVM_ORDER_MEDIA_DATA) return;
  NPC_DWORD camId = 0;
  const bool hasCam = NPC_F_PVM_ORDER_GetCameraConnId(msg, n, &camId) && n >= kCameraOrderMin;
  Dev* d = nullptr;
  size_t slot = 0;
  switch (head.dwOrderId) {
    case NPC_D_PVM_ORDER_CAMERA_CONNECT:
      DoCameraConnect(msg, n);
      return;
    case NPC_D_PVM_ORDER_CAMERA_DISCONNECT:
      // An unknown camera still gets result 0: what the caller wants is already the case. The
      // device may be gone after the delete, so the answer uses just the message.
      if (hasCam && FindCamera(camId, &d, &slot)) DeleteCamera(*d, slot);
      out_.AnswerOrder(msg, n, 0);
      return;
    case NPC_D_PVM_ORDER_OPEN_REALPLAY:
      DoOpenRealplay(msg, n, camId);
      return;
    case NPC_D_PVM_ORDER_CLOSE_REALPLAY:
      if (!hasCam || !FindCamera(camId, &d, &slot)) {
        out_.AnswerOrder(msg, n, 1);
        return;
      }
      d->rec.aCameras[slot].tOrder.Answer(out_, 4);  // an open still waiting ends here
      d->rec.aCameras[slot].iRealplayState = 0;
      // Nothing is sent to the device. The link stays up for its cameras, and frames that still
      // arrive find no playing camera and are dropped.
      if (d->rec.iPlayCamera == NPC_INT(slot)) d->rec.iPlayCamera = -1;
      out_.AnswerOrder(msg, n, 0);
      return;
    case NPC_D_PVM_ORDER_PTZ:
      DoPtz(msg, n, camId);
      return;
    default:
      // Refused at once, so no caller waits out its own limit.
      out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
      return;
  }
}

// Refusals are numbered: 1 bad parameters, 2 no device record, 3 duplicate channel and stream, 4
// no free camera slot, 5 order not saved, 6 link not started. Otherwise the order is answered at
// once on a running link, or saved until the connect answer or the timer settles it.
void NPC_C_PVM_DP_OWSP_Protocol::DoCameraConnect(const uint8_t* msg, size_t len) {
  Log("上层命令数据：连接摄像机.");
  npc::dp::NPC_S_PVM_DP_CONNECT_PARAMS p;
  // Values longer than the device record holds are refused, never cut.
  if (!npc::dp::NPC_F_PVM_DP_ReadConnectOrder(msg, len, &p, 37)) {
    Log("NPC_F_PVM_OWSP_DoOrderData_ORDER_CAMERA_CONNECT NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail.");
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  bool made = false;
  Dev* d = npc::dp::NPC_F_PVM_DP_FindOrMakeDevice(devs_, p, &made);
  if (d == nullptr) {
    Log("NPC_F_PVM_OWSP_CreateDevData not idle pos.");
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  // The same channel and stream again is refused, never a silent replacement.
  for (const Camera& c : d->rec.aCameras) {
    if (c.bUsed && c.iChannel == p.iChannel && c.iStream == p.iStream) {
      out_.AnswerOrder(msg, len, 3);
      return;
    }
  }
  const NPC_DWORD devRecId = d->id;
  size_t slot = NPC_D_PVM_DP_OWSP_MAX_CAMERAS;
  for (size_t i = 0; i < NPC_D_PVM_DP_OWSP_MAX_CAMERAS && slot == NPC_D_PVM_DP_OWSP_MAX_CAMERAS; ++i)
    if (!d->rec.aCameras[i].bUsed) slot = i;
  if (slot == NPC_D_PVM_DP_OWSP_MAX_CAMERAS) {
    out_.AnswerOrder(msg, len, 4);
    return;
  }
  Camera& cam = d->rec.aCameras[slot];
  cam = Camera{};
  cam.bUsed = true;
  cam.iChannel = p.iChannel;
  cam.iStream = p.iStream;
  cam.dwCameraConnId = npc::RdLe32(msg + 24);
  if (!cam.tOrder.Save(msg, len)) {
    cam = Camera{};
    out_.AnswerOrder(msg, len, 5);
    // Removes just a device that this order created; an existing one still serves other cameras.
    if (made) DeleteDev(devRecId);
    return;
  }
  cam.iConnectState = 1;
  cam.ulStateTime = Now();
  // A device whose command link is up (logged in or not) connects the camera at once.
  if (d->rec.bLinkUp) {
    cam.iConnectState = 2;
    cam.tOrder.Answer(out_, 0);
    return;
  }
  // If the device is already connecting, the camera simply waits: AnswerConnecting settles all
  // waiting cameras together.
  if (d->rec.iLoginState == NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_IDLE && !StartLogin(*d)) {
    cam.tOrder.Answer(out_, 6);
    DeleteCamera(*d, slot);
  }
}

// Each open sends a login of its own, even on a device that is logged in. Success is reported
// later, by the login answer or by the first frame.
void NPC_C_PVM_DP_OWSP_Protocol::DoOpenRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Log("上层命令数据：打开实时预览.");
  Dev* d = nullptr;
  size_t slot = 0;
  if (!FindCamera(camId, &d, &slot)) {
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  Camera& cam = d->rec.aCameras[slot];
  if (cam.iRealplayState != 0 || (d->rec.iPlayCamera >= 0 && d->rec.iPlayCamera != NPC_INT(slot))) {
    // The link carries one picture: one camera of the device plays at a time.
    out_.AnswerOrder(msg, len, 3);
    return;
  }
  // Saved before the login is sent, so the answer has an order to settle.
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  // The stream word at offset 28 is optional. Only 0 and 1 replace the stream from the connect
  // order.
  if (len >= 32) {
    const uint32_t s = npc::RdLe32(msg + 28);
    if (s < 2) cam.iStream = NPC_INT(s);
  }
  if (!Send(*d, NPC_F_PVM_DP_OWSP_BuildLogin(d->rec.sUser, d->rec.sPassword))) {
    Log("NPC_F_PVM_OWSP_PRO_SendProData_LoginReq fail.");
    cam.tOrder.Answer(out_, 4);
    return;
  }
  // The play state changes after the send has worked, so a failed send leaves the camera closed
  // and free to try again.
  cam.iRealplayState = NPC_D_PVM_DP_OWSP_REALPLAY_FLOW_STATE_MEDIA_CONNECTING;
  cam.ulPFrames = cam.ulBytes = cam.ulAvgFrame = 0;
  cam.bClearCacheSent = false;
  d->rec.iPlayCamera = NPC_INT(slot);
  d->rec.iLoginState = NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_LOGIN_SENT;
  d->rec.ulStateTime = Now();
}

// The answer says that the request was handed to the link; no reply from the device is awaited.
// Results are 1 for an unknown camera, 2 for no link and 3 for a failed send.
void NPC_C_PVM_DP_OWSP_Protocol::DoPtz(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = nullptr;
  size_t slot = 0;
  if (!FindCamera(camId, &d, &slot)) {
    out_.AnswerOrder(msg, len, 1);
    return;
  }
  Conn* c = conns_.Find(d->rec.dwCmdConnId);
  if (c == nullptr || c->rec.dwBusConnId == 0) {
    out_.AnswerOrder(msg, len, 2);
    return;
  }
  Camera& cam = d->rec.aCameras[slot];
  // A message without the command word counts as command 0, which maps to code 0 and is still
  // sent.
  const uint32_t command = len >= 32 ? npc::RdLe32(msg + 28) : 0;
  const uint32_t code = PtzCode(command);
  if (!Send(*d, NPC_F_PVM_DP_OWSP_BuildPtz(cam.iChannel, code))) {
    out_.AnswerOrder(msg, len, 3);
    return;
  }
  cam.dwPtzCode = code;
  cam.bPtz = true;
  out_.AnswerOrder(msg, len, 0);
}

// ---- timer -------------------------------------------------------------------------------------

void NPC_C_PVM_DP_OWSP_Protocol::NPC_F_PVM_Timer() {
  // One reading serves the whole pass. Limits are tested by adding to the start time, so a clock
  // that was set back cannot wrap the difference: a wait begun at 1000 ends at 1120.
  const uint64_t now = Now();
  devs_.ForEach([&](Dev& d) {
    const NPC_DWORD id = d.id;
    if (d.rec.iLoginState == NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_CONNECTING && !d.rec.bLinkUp &&
        now >= d.rec.ulStateTime + kLimitSec) {
      AnswerConnecting(d, 6);
      DeleteDev(id);
      // Leaves the handling of this device alone, whose cameras must not be touched after the
      // delete; the walk goes on with the next device.
      return;
    }
    if (d.rec.iLoginState == NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_LOGIN_SENT && now >= d.rec.ulStateTime + kLimitSec) {
      AnswerConnecting(d, 7);
      // The open that sent the login hears it too.
      if (d.rec.iPlayCamera >= 0) d.rec.aCameras[size_t(d.rec.iPlayCamera)].tOrder.Answer(out_, 1);
      DeleteDev(id);
      return;
    }
    for (Camera& cam : d.rec.aCameras) {
      // Ends this camera's wait but keeps its slot and the device.
      if (cam.bUsed && cam.iConnectState == 1 && now >= cam.ulStateTime + kLimitSec) {
        if (!cam.tOrder.Answer(out_, 4)) Log("NPC_F_PVM_OWSP_DoCameraTimer NPC_F_PVM_OWSP_SendOrderRespMsg fail.");
        cam.iConnectState = 0;
      }
    }
  });
}
