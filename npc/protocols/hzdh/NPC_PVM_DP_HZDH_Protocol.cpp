/*
 * Drives recorders through a bus that delivers two inputs, orders from above and network messages
 * from below, with a timer for retries and time-outs. A camera connect order creates a device
 * record and its order connection, over which the login runs; live view, playback and talk then
 * open further connections tied to that record. Orders that need the device are saved in the
 * camera's tOrder and answered when a later network message or time-out settles them. Records are
 * linked by ids, not pointers, because handling one message can delete a connection or a whole
 * device. Received bytes are framed into messages, dispatched by connection role, and media is
 * parsed into frames that go up or into the playback list.
 */
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_Protocol.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Timer.h"

namespace hz = npc::hzdh;

namespace {

// Talk audio frames sent, shared by both objects.
std::atomic<NPC_DWORD> m_dwIndex1{0};

// In seconds, as Now() counts: the pause before a new login attempt, the limit for the login steps
// and for a waiting camera connect, the heartbeat interval, and the limit for the play steps that
// precede playing.
constexpr uint64_t kLoginRetrySec = 2;
constexpr uint64_t kLoginLimitSec = 120;
constexpr uint64_t kHeartbeatSec = 5;
constexpr uint64_t kPlayLimitSec = 60;

// The order body that every camera order must hold: the camera connection id.
constexpr size_t kCameraOrderMin = 28;

uint64_t Now() { return npc::Clock::NowSec(); }

}  // namespace

NPC_DWORD NPC_C_PVM_DP_HZDH_Protocol::TalkFrameCounter() { return m_dwIndex1.load(); }

// An explicit uninit may have run before this one, which is why the timer handle is set to null
// after it is stopped.
NPC_C_PVM_DP_HZDH_Protocol::~NPC_C_PVM_DP_HZDH_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }

void NPC_C_PVM_DP_HZDH_Protocol::Log(const char* text) const {
  char line[512];
  // One class serves both vendors, so the prefix comes from the vendor id given at init. A longer
  // line is cut to fit the buffer.
  std::snprintf(line, sizeof(line), "[%s] %s", out_.VendorId() == hz::kVendorZlav ? "HZZL" : "HZDH", text);
  log_.Write(line, 2);  // a device repeating a fault logs it once a run
}

NPC_BOOL NPC_C_PVM_DP_HZDH_Protocol::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                                    NPC_PVM_EventCallback callback,
                                                                    void* user) {
  // No connection or timer is started here; the first network traffic follows a camera connect
  // order.
  out_.Init(vendorId, callback, user);
  return 1;
}

void NPC_C_PVM_DP_HZDH_Protocol::NPC_F_PVM_UninitDevProtocolModule() {
  // Devices go first, since deleting one closes its order, media and talk connections; the second
  // walk takes connections no device refers to. The output is reset last because closing a
  // connection still sends through it. The callbacks free the slot being visited, so ForEach has
  // to allow that.
  devs_.ForEach([&](Dev& d) { DeleteDevData(d.id); });
  conns_.ForEach([&](Conn& c) { DeleteConn(c.id); });
  if (hTimerServer_ != nullptr) NPC_F_SYS_TIMER_StopTimerServer(hTimerServer_);
  hTimerServer_ = nullptr;
  // After slot 1 nothing more goes up.
  out_.Reset();
}

// ---- connections -----------------------------------------------------------

NPC_C_PVM_DP_HZDH_Protocol::Conn* NPC_C_PVM_DP_HZDH_Protocol::CreateConn(NPC_INT kind, NPC_DWORD devId,
                                                                          NPC_BYTE mediaTransMode) {
  Dev* d = devs_.Find(devId);
  if (d == nullptr) return nullptr;
  Conn* c = conns_.Create();
  if (c == nullptr) {
    Log("NPC_F_PVM_HZDH_LogicConn_CreateLogicTcpConnData not idle pos.");
    return nullptr;
  }
  c->rec.iConnKind = kind;
  c->rec.dwDevId = devId;
  // The bus gets this module's connection id and returns it in its answers, where DoConnectAnswer
  // and DoDisconnect look it up. Success here means that the request was passed on; the result of
  // the connect arrives later. On failure there is no link to close, so the slot is freed without
  // a disconnect.
  if (!out_.Connect(d->rec.sDevId, d->rec.sAddress, d->rec.usPort, c->id, mediaTransMode)) {
    Log("NPC_F_PVM_HZDH_LogicConn_CreateLogicTcpConnData NPC_F_PVM_HZDH_SendNetMsg_TCP_CONNECT fail.");
    conns_.Free(c->id);
    return nullptr;
  }
  return c;
}

// An unknown id is ignored, so callers need not test whether a connection was opened. The copy of
// the id held in the device or camera record is not cleared here; a caller that keeps the record
// sets it to 0 itself.
void NPC_C_PVM_DP_HZDH_Protocol::DeleteConn(NPC_DWORD connId) {
  Conn* c = conns_.Find(connId);
  if (c == nullptr) return;
  out_.Disconnect(c->id, c->rec.dwBusConnId);
  conns_.Free(connId);
}

bool NPC_C_PVM_DP_HZDH_Protocol::SendDhProData(NPC_DWORD connId, const hz::Bytes& m) {
  Conn* c = conns_.Find(connId);
  // An empty message is how the builders report refused input, so callers can pass a builder's
  // result straight in and test one return value. The bus id must be known too, because data is
  // addressed by both ids.
  if (c == nullptr || m.empty() || c->rec.dwBusConnId == 0) return false;
  return out_.SendData(c->id, c->rec.dwBusConnId, m.data(), m.size());
}

// ---- devices and cameras ---------------------------------------------------

NPC_C_PVM_DP_HZDH_Protocol::Dev* NPC_C_PVM_DP_HZDH_Protocol::FindCameraDev(NPC_DWORD cameraConnId) {
  Dev* found = nullptr;
  devs_.ForEach([&](Dev& d) {
    // The walk has no early exit, so the first match is kept by testing found. The bHasCamera test
    // comes before the id, as a record without a camera may not be matched.
    if (!found && d.rec.bHasCamera && d.rec.tCamera.dwCameraConnId == cameraConnId) found = &d;
  });
  return found;
}

void NPC_C_PVM_DP_HZDH_Protocol::DeleteCameraData(Dev& d) {
  if (!d.rec.bHasCamera) return;
  // Connections, parser and playback resources are released before the record is overwritten,
  // since it holds their only ids and pointers here. A waiting order gets no answer from this
  // method; a caller that owes one has to give it first.
  Camera& cam = d.rec.tCamera;
  DeleteConn(cam.dwMediaConnId);
  DeleteConn(cam.dwTalkConnId);
  NPC_F_PVM_DP_HZDH_SP_DestroyDhStreamParserModule(cam.pParser);
  ReleaseBackplay(cam);
  cam = Camera{};
  d.rec.bHasCamera = false;
}

void NPC_C_PVM_DP_HZDH_Protocol::DeleteDevData(NPC_DWORD devId) {
  Dev* d = devs_.Find(devId);
  // After this call a Dev pointer or reference held by the caller must not be used again. The
  // camera is cleaned up while its slot is still valid, and the slot is freed last.
  if (d == nullptr) return;
  DeleteConn(d->rec.dwOrderConnId);
  DeleteCameraData(*d);
  devs_.Free(devId);
}

void NPC_C_PVM_DP_HZDH_Protocol::AnswerWaitingCameras(Dev& d, NPC_INT result) {
  // State 1 is a camera whose connect order still waits for the login, 2 a connected one, 0 a
  // failed one. Calls in another state do nothing, so a later login attempt of a connected camera
  // can run through the same success and failure paths without answering twice.
  if (!d.rec.bHasCamera || d.rec.tCamera.iConnectState != 1) return;
  Camera& cam = d.rec.tCamera;
  cam.tOrder.Answer(out_, result);
  cam.iConnectState = result == 0 ? 2 : 0;
  cam.ulStateTime = Now();
}

// ---- login -----------------------------------------------------------------

bool NPC_C_PVM_DP_HZDH_Protocol::StartDevLoginFlow(Dev& d) {
  Conn* c = CreateConn(NPC_D_PVM_DP_HZDH_CONN_ORDER, d.id, 0);
  if (c == nullptr) {
    Log("NPC_F_PVM_HZDH_StartDevLoginFlow NPC_F_PVM_HZDH_LogicConn_CreateLogicTcpConnData fail.");
    return false;
  }
  // The flow goes on in DoConnectAnswer, which accepts the result only if this id and this state
  // are still in place.
  d.rec.dwOrderConnId = c->id;
  d.rec.iLoginState = NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_CONNECTING;
  d.rec.ulLoginTime = Now();
  return true;
}

void NPC_C_PVM_DP_HZDH_Protocol::CloseOrderConn(Dev& d) {
  // Returns the device to idle but keeps its record, camera and credentials. The fresh time stamp
  // makes DoDevTimer wait two seconds before it tries again, unless the login was refused.
  DeleteConn(d.rec.dwOrderConnId);
  d.rec.dwOrderConnId = 0;
  d.rec.iLoginState = NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_IDLE;
  d.rec.ulLoginTime = Now();
}

void NPC_C_PVM_DP_HZDH_Protocol::DoLoginAnswer(Dev& d, const uint8_t* m, size_t len) {
  // An answer counts once, while one is awaited; the state change below makes a repeated one fall
  // out here.
  if (d.rec.iLoginState != NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_WAIT_LOGIN_RESP || len < hz::kHeadSize) return;
  const uint8_t a = m[8], n = m[9];
  if (a == 0) {
    // The session id is kept because each media connection opened later sends it in its set-up
    // message, which ties that connection to this login.
    d.rec.dwSessionId = npc::RdLe32(m + 16);
    d.rec.aLoginBytes = {m[10], m[11], m[12]};
    d.rec.iLoginState = NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_LOGGED_IN;
    d.rec.ulLoginTime = Now();
    d.rec.ulHeartbeatTime = Now();
    d.rec.bRefused = false;
    Log("登录大华设备成功.");
    AnswerWaitingCameras(d, NPC_D_PVM_ERRORCODE_SUCCESS);
    return;
  }
  char text[160];
  // The result for a refusal that is neither a wrong password nor an unknown account. With a = 1
  // and n = 4, for instance, the log names the locked account while the order is answered with
  // this code.
  NPC_INT result = NPC_D_PVM_ERRORCODE_RESOURCE_OCCUPIED;
  if (a == 1) {
    switch (n) {
      case 0:
        std::snprintf(text, sizeof(text), "登录设备失败，原因：密码不正确.");
        result = NPC_D_PVM_ERRORCODE_PASSWORD_ERROR;
        break;
      case 1:
        std::snprintf(text, sizeof(text), "登录设备失败，原因：帐号不存在.");
        result = NPC_D_PVM_ERRORCODE_USER_NAME_ERROR;
        break;
      case 3: std::snprintf(text, sizeof(text), "登录设备失败，原因：帐号已经登录."); break;
      case 4: std::snprintf(text, sizeof(text), "登录设备失败，原因：帐号被锁定."); break;
      case 5: std::snprintf(text, sizeof(text), "登录设备失败，原因：帐号被列入黑名单."); break;
      case 6: std::snprintf(text, sizeof(text), "登录设备失败，原因：资源不足，系统忙."); break;
      case 7: std::snprintf(text, sizeof(text), "登录设备失败，原因：版本不对，无法登陆."); break;
      default: std::snprintf(text, sizeof(text), "登录设备失败，原因：其它原因：%d.", n); break;
    }
  } else if (a == 3) {
    std::snprintf(text, sizeof(text), "登录设备失败，原因：用户已登录.");
  } else {
    std::snprintf(text, sizeof(text), "登录设备失败，原因：其它原因：%d - %d.", a, n);
  }
  Log(text);
  AnswerWaitingCameras(d, result);
  CloseOrderConn(d);
  // A refusal is not retried while the camera stays connected (it would
  // lock the device account); a new camera connect logs in again.
  d.rec.bRefused = true;
}

// ---- net messages ----------------------------------------------------------

void NPC_C_PVM_DP_HZDH_Protocol::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  // The length is tested before the cast, since a negative one would become a huge size_t.
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT: DoConnectAnswer(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT: DoDisconnect(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA: DoRecvProData(msg, size_t(len)); break;
    default: break;
  }
}

void NPC_C_PVM_DP_HZDH_Protocol::DoConnectAnswer(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT a;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, len, &a) || a.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_RESPONSE)
    return;
  Conn* c = conns_.Find(a.dwModuleConnId);
  if (c == nullptr) return;
  // The bus can name its connection id before the link is up. It is stored at once, so that
  // DeleteConn can pass it on if the attempt is given up in between.
  if (a.dwState == NPC_D_PVM_NET_CONNECT_STATE_SETTING_UP) {
    c->rec.dwBusConnId = a.dwBusConnId;
    return;
  }
  if (a.dwState != NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return;
  c->rec.dwBusConnId = a.dwBusConnId;
  Dev* d = devs_.Find(c->rec.dwDevId);
  // The device was deleted while its connection was being set up, so nobody else will close this
  // one.
  if (d == nullptr) {
    DeleteConn(c->id);
    return;
  }
  const NPC_INT result = a.iResult;
  switch (c->rec.iConnKind) {
    case NPC_D_PVM_DP_HZDH_CONN_ORDER: {
      // Drops a result for an order connection that has been replaced, or one that arrives when
      // the login has already moved on.
      if (d->rec.dwOrderConnId != c->id ||
          d->rec.iLoginState != NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_CONNECTING)
        return;
      if (result != 0) {
        char text[64];
        std::snprintf(text, sizeof(text), "连接大华命令通道失败.%d.", result);
        Log(text);
        // A first attempt that fails ends the camera: its connect order is answered and the record
        // deleted, so a new connect order is needed. The answer must come first, because it is
        // stored in that record, and d is not touched afterwards.
        if (d->rec.bHasCamera && d->rec.tCamera.iConnectState == 1) {
          AnswerWaitingCameras(*d, result == NPC_D_PVM_ERRORCODE_DEV_OFFLINE ? NPC_D_PVM_ERRORCODE_DEV_OFFLINE
                                                                             : NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
          DeleteDevData(d->id);
        } else {
          // A new attempt of a connected camera: keep the record and retry.
          CloseOrderConn(*d);
        }
        return;
      }
      Log("连接大华命令通道成功.");
      // Kept for the connection mode query, which returns it at +28 of its answer.
      d->rec.byLinkKind = NPC_BYTE(a.dwDetail);
      hz::Bytes login = hz::BuildLogin(out_.VendorId(), d->rec.sUser, d->rec.sPassword);
      if (!SendDhProData(c->id, login)) {
        Log("NPC_F_PVM_HZDH_DoLogicConnResult_ORDER NPC_F_PVM_HZDH_PRO_SendDhProData_LOGIN fail.");
        AnswerWaitingCameras(*d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
        CloseOrderConn(*d);
        return;
      }
      // Set once the login is sent, so DoLoginAnswer accepts nothing earlier. The new time stamp
      // gives the answer its own full time limit.
      d->rec.iLoginState = NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_WAIT_LOGIN_RESP;
      d->rec.ulLoginTime = Now();
      return;
    }
    case NPC_D_PVM_DP_HZDH_CONN_MEDIA:
      // The id test keeps a late result of a replaced connection away from the flow that now runs.
      if (d->rec.bHasCamera && d->rec.tCamera.dwMediaConnId == c->id) DoMediaConnected(*d, result);
      return;
    case NPC_D_PVM_DP_HZDH_CONN_TALK:
      if (d->rec.bHasCamera && d->rec.tCamera.dwTalkConnId == c->id) DoTalkConnected(*d, result);
      return;
    default:
      return;
  }
}

void NPC_C_PVM_DP_HZDH_Protocol::DoDisconnect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids)) return;
  Conn* c = conns_.Find(ids.dwModuleConnId);
  // A notice with bus id 0 matches on the module id alone; otherwise both must agree, so a late
  // notice for another link does not end this one.
  if (c == nullptr || (ids.dwBusConnId != 0 && c->rec.dwBusConnId != ids.dwBusConnId)) return;
  // The bus has closed the link already: forget its bus id before deleting.
  Dev* d = devs_.Find(c->rec.dwDevId);
  const NPC_DWORD connId = c->id;
  if (d != nullptr && c->rec.iConnKind == NPC_D_PVM_DP_HZDH_CONN_ORDER && d->rec.dwOrderConnId == connId) {
    Log("NPC_F_PVM_HZDH_DoNetData_NET_TCP_DISCONNECT order connection lost.");
    // During the first login this answers the waiting connect order; for a connected camera it
    // does nothing. In both cases the record survives and the timer logs in again.
    AnswerWaitingCameras(*d, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    CloseOrderConn(*d);
    return;
  }
  if (d != nullptr && d->rec.bHasCamera && d->rec.tCamera.dwMediaConnId == connId) {
    Camera& cam = d->rec.tCamera;
    // What a lost media link means depends on the moment: an order still waiting is answered with
    // the loss, a playback treats it as the end of the file, and live view sends a notice up
    // because no order is left to carry the news.
    if (cam.tOrder.Pending()) {
      cam.tOrder.Answer(out_, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    } else if (cam.tBack.bBackplay) {
      BackplayFileEnd(*d);  // the device closes the link at the end of a file
    } else if (cam.iPlayState == NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_PLAYING) {
      out_.SendDisconnectNotice(cam.dwCameraConnId, NPC_D_PVM_ERRORCODE_CONN_CLOSED, "摄像机断开媒体连接");
    }
    return;  // the record stays until the play flow is stopped
  }
  if (d != nullptr && d->rec.bHasCamera && d->rec.tCamera.dwTalkConnId == connId) return;
  DeleteConn(connId);
}

void NPC_C_PVM_DP_HZDH_Protocol::DoRecvProData(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_SEND_DATA d;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, len, &d) || d.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST ||
      d.dwDataLen == 0)
    return;
  Conn* c = conns_.Find(d.dwModuleConnId);
  // Bytes are accepted only from the link this record currently stands for; another bus id means a
  // former or foreign one.
  if (c == nullptr || c->rec.dwBusConnId != d.dwBusConnId) return;
  // Handling a message can delete this connection, as a refused login does. The id is therefore
  // kept apart and looked up again after each message, before c or its buffer is used.
  const NPC_DWORD connId = c->id;
  npc::dp::NPC_C_PVM_DP_RecvBuffer& buf = c->rec.tRecv;
  const uint8_t* p = d.pData;
  size_t left = d.dwDataLen;
  while (left > 0) {
    // Whole messages straight from the bus's bytes; only a split one is held.
    const uint8_t* data = p;
    size_t have = left;
    if (buf.Size() > 0) {
      // Fill the held message up to its stated length, or up to its head.
      size_t want = hz::kHeadSize;
      if (buf.Size() >= hz::kHeadSize) {
        size_t total = hz::FrameLength(buf.Data(), buf.Size());
        if (total == hz::kFrameBad) {
          Log("NPC_F_PVM_HZDH_DoRecvProData iPacketSize error.");
          buf.Clear();
          continue;
        }
        want = hz::kHeadSize + npc::RdLe32(buf.Data() + 4);
      }
      // A message of 132 bytes arriving as 20 and then 200: the 20 are held; the next piece first
      // adds 12 to complete the head, which states 132, then 100 more to complete the message. The
      // 88 left over are read straight from the bus's bytes.
      size_t take = std::min(left, want - buf.Size());
      buf.Append(p, take);
      p += take;
      left -= take;
      if (buf.Size() < want) return;
      // The head has just become complete. Unless the message consists of the head alone, another
      // round reads its stated length, or finds it bad.
      if (want == hz::kHeadSize && hz::FrameLength(buf.Data(), buf.Size()) != hz::kHeadSize) continue;
      // Copied out and the buffer emptied before dispatch, because the handler may free the
      // connection that owns the buffer.
      std::vector<uint8_t> m(buf.Data(), buf.Data() + buf.Size());
      buf.Clear();
      DoSingleProPacket(*c, m.data(), m.size());
      c = conns_.Find(connId);
      if (c == nullptr) return;
      continue;
    }
    size_t total = hz::FrameLength(data, have);
    if (total == hz::kFrameBad) {
      Log("NPC_F_PVM_HZDH_DoRecvProData iPacketSize error.");
      return;  // the rest of the piece is dropped with the bad message
    }
    if (total == 0) {
      // An incomplete message is held for the next piece; it begins at the current position, so
      // the buffer holds just one message at a time.
      if (!buf.Append(data, have)) Log("NPC_F_PVM_HZDH_DoRecvProData receive buffer full.");
      return;
    }
    // Passed without a copy: m points into the bus's message and is valid during this call only.
    DoSingleProPacket(*c, data, total);
    p += total;
    left -= total;
    c = conns_.Find(connId);
    if (c == nullptr) return;
  }
}

void NPC_C_PVM_DP_HZDH_Protocol::DoSingleProPacket(Conn& c, const uint8_t* m, size_t len) {
  Dev* d = devs_.Find(c.rec.dwDevId);
  if (d == nullptr) return;
  const uint8_t cmd = m[0];
  // A connection has a role only if the device record still names its id for that role. Messages
  // on a replaced or abandoned connection match none of the three and are dropped.
  const bool order = c.rec.iConnKind == NPC_D_PVM_DP_HZDH_CONN_ORDER && d->rec.dwOrderConnId == c.id;
  const bool media = c.rec.iConnKind == NPC_D_PVM_DP_HZDH_CONN_MEDIA && d->rec.bHasCamera &&
                     d->rec.tCamera.dwMediaConnId == c.id;
  const bool talk = c.rec.iConnKind == NPC_D_PVM_DP_HZDH_CONN_TALK && d->rec.bHasCamera &&
                    d->rec.tCamera.dwTalkConnId == c.id;
  if (!order && !media && !talk) return;
  switch (cmd) {
    case hz::kCmdLoginAnswer:
      if (order) DoLoginAnswer(*d, m, len);
      return;
    case hz::kCmdIgnored:
      return;
    case hz::kCmdSetupConnect:
      if (media) DoSetupAnswer(*d, m, len);
      return;
    case hz::kCmdMediaData:
      if (media && d->rec.tCamera.iPlayState == NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_PLAYING &&
          len > hz::kHeadSize) {
        DoRecvMediaData(*d, m + hz::kHeadSize, len - hz::kHeadSize);
      } else {
        Log("NPC_F_PVM_HZDH_DoSingleProPacket media data outside playing, dropped.");
      }
      return;
    case hz::kCmdPlaybackData: {
      if (!media) return;
      Camera& cam = d->rec.tCamera;
      // The end mark is tested before the data branch, so an end message outside playing is
      // swallowed and its extension is not read as media.
      if (len >= hz::kHeadSize && m[15] == hz::kPlaybackEndMark) {
        if (cam.tBack.bBackplay && cam.iPlayState == NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_PLAYING)
          BackplayFileEnd(*d);
        return;
      }
      if (cam.tBack.bBackplay && cam.iPlayState == NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_PLAYING &&
          len > hz::kHeadSize) {
        DoRecvMediaData(*d, m + hz::kHeadSize, len - hz::kHeadSize);
      } else {
        Log("NPC_F_PVM_HZDH_DoSingleProPacket playback data outside playing, dropped.");
      }
      return;
    }
    case hz::kCmdRecordList:
      if (order) DoRecordList(*d, m, len);
      return;
    // The two talk answers are told apart by command: this one moves the talk state from 2 to 3,
    // the one under kCmdTalk moves it to 4.
    case hz::kCmdTalkRequest:
      if (talk) DoTalkClaimAnswer(*d, m, len);
      return;
    case hz::kCmdTalk:
      if (talk) DoTalkAnswer(*d, m, len);
      return;
    default: {
      char text[96];
      std::snprintf(text, sizeof(text), "处理单个协议数据包,未知消息ID：0x%8.8X.", unsigned(cmd));
      Log(text);
      return;
    }
  }
}

// ---- orders ----------------------------------------------------------------

void NPC_C_PVM_DP_HZDH_Protocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  const size_t n = size_t(len);
  NPC_DWORD camId = 0;
  const bool hasCam = NPC_F_PVM_ORDER_GetCameraConnId(msg, n, &camId) && n >= kCameraOrderMin;
  // Talk audio is let through without a camera id because it is a stream without answers;
  // DoTalkAudio drops what it cannot place. Other orders without one are answered as a parameter
  // error.
  if (!hasCam && head.dwOrderId != NPC_D_PVM_ORDER_MEDIA_DATA) {
    out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  switch (head.dwOrderId) {
    case NPC_D_PVM_ORDER_CAMERA_CONNECT: DoCameraConnect(msg, n); return;
    case NPC_D_PVM_ORDER_CAMERA_DISCONNECT: DoCameraDisconnect(msg, n, camId); return;
    case NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE: {
      Dev* d = FindCameraDev(camId);
      if (d == nullptr || n < 32) {
        out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
        return;
      }
      // The answer is the order itself with the value written into it, so the order must be long
      // enough for the bytes +28..+31.
      std::vector<uint8_t> a(msg, msg + n);
      npc::WrLe32(a.data() + 28, d->rec.byLinkKind);
      out_.AnswerOrder(a.data(), a.size(), 0);
      return;
    }
    case NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO: {
      Dev* d = FindCameraDev(camId);
      if (d == nullptr || n < 32) {
        out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
        return;
      }
      std::vector<uint8_t> a(msg, msg + n);
      npc::WrLe16(a.data() + 28, uint16_t(d->rec.tCamera.iChannel));
      npc::WrLe16(a.data() + 30, uint16_t(d->rec.tCamera.iStreamNo));
      out_.AnswerOrder(a.data(), a.size(), 0);
      return;
    }
    case NPC_D_PVM_ORDER_OPEN_REALPLAY: DoOpenRealplay(msg, n, camId); return;
    case NPC_D_PVM_ORDER_CLOSE_REALPLAY: {
      Dev* d = FindCameraDev(camId);
      if (d == nullptr) {
        out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
        return;
      }
      StopPlayFlow(*d);
      out_.AnswerOrder(msg, n, 0);
      return;
    }
    case NPC_D_PVM_ORDER_PTZ: DoPtz(msg, n, camId); return;
    case NPC_D_PVM_ORDER_START_TALK: DoStartTalk(msg, n, camId); return;
    case NPC_D_PVM_ORDER_STOP_TALK: {
      // Stopping is answered with success even for an unknown camera, as there is then nothing
      // left to stop.
      if (Dev* d = FindCameraDev(camId)) StopTalkFlow(*d);
      out_.AnswerOrder(msg, n, 0);
      return;
    }
    case NPC_D_PVM_ORDER_MEDIA_DATA: DoTalkAudio(msg, n, camId); return;
    case NPC_D_PVM_ORDER_QUERY_RECFILE:
    case NPC_D_PVM_ORDER_NSP_QUERY_FILE: DoRecFileQueryRequest(msg, n, camId); return;
    case NPC_D_PVM_ORDER_NSP_QUERY_FILE_RANGE:
      // The time range of a file is not asked of these devices.
      out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
      return;
    case NPC_D_PVM_ORDER_START_PLAY_RECFILE: DoStartPlayRecFile(msg, n, camId); return;
    case NPC_D_PVM_ORDER_STOP_PLAY_RECFILE: {
      Dev* d = FindCameraDev(camId);
      if (d == nullptr) {
        out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
        return;
      }
      StopPlayFlow(*d);
      out_.AnswerOrder(msg, n, 0);
      return;
    }
    case NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE: DoCtrlPlayRecFile(msg, n, camId); return;
    case NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT: DoPlaybackByTimeSect(msg, n, camId); return;
    default:
      out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
      return;
  }
}

void NPC_C_PVM_DP_HZDH_Protocol::DoCameraConnect(const uint8_t* msg, size_t len) {
  constexpr size_t kConnectSize = 612;
  // The fixed offsets read below end with the transport mode at +608..+611, hence 612 bytes. The
  // camera id is at +24 and the parameter text at +28..+539.
  if (len < kConnectSize) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  // One byte more than the field and zeroed, so a text that fills all 512 bytes is still
  // terminated.
  char text[513] = {};
  std::memcpy(text, msg + 28, 512);
  NPC_INT vendor = 0, channel = 0, stream = 0;
  char devId[64] = {}, addr[128] = {}, user[64] = {}, pwd[64] = {};
  NPC_USHORT port = 0;
  if (!NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam(text, &vendor, devId, sizeof(devId), addr, sizeof(addr),
                                                 &port, user, sizeof(user), pwd, sizeof(pwd), &channel,
                                                 &stream)) {
    Log("NPC_F_PVM_HZDH_DoNetData_ORDER_CAMERA_CONNECT NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail.");
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  // Values longer than the device record's fields are refused, never cut.
  if (std::strlen(devId) > 31 || std::strlen(user) > hz::kMaxCredential ||
      std::strlen(pwd) > hz::kMaxCredential || channel < 0 || channel > 255 || stream < 0 || stream > 255) {
    Log("NPC_F_PVM_HZDH_DoNetData_ORDER_CAMERA_CONNECT connection parameter out of range.");
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_PARAM_ERROR);
    return;
  }
  // No existing record for the same recorder is looked for: each connected camera gets its own
  // device record, order connection and login.
  Dev* d = devs_.Create();
  if (d == nullptr) {
    Log("NPC_F_PVM_HZDH_DoNetData_ORDER_CAMERA_CONNECT NPC_F_PVM_HZDH_CreateDevData fail.");
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  d->rec.sDevId = devId;
  d->rec.sAddress = addr;
  d->rec.usPort = port;
  d->rec.sUser = user;
  d->rec.sPassword = pwd;
  // The password and the text it came from are wiped from the stack. The record keeps its copy,
  // which repeated logins need.
  std::memset(pwd, 0, sizeof(pwd));
  std::memset(text, 0, sizeof(text));
  d->rec.bHasCamera = true;
  Camera& cam = d->rec.tCamera;
  cam.iChannel = channel;
  cam.iStreamNo = stream;
  cam.dwCameraConnId = npc::RdLe32(msg + 24);
  cam.dwMediaTransMode = npc::RdLe32(msg + 608);
  cam.iConnectState = 1;
  cam.ulStateTime = Now();
  // The order is saved before the login starts, since AnswerWaitingCameras answers from the saved
  // copy. If either step fails, the answer is given here and the half-made record removed.
  if (!cam.tOrder.Save(msg, len) || !StartDevLoginFlow(*d)) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    DeleteDevData(d->id);
  }
}

void NPC_C_PVM_DP_HZDH_Protocol::DoCameraDisconnect(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  if (Dev* d = FindCameraDev(camId)) {
    // Both flows are stopped while the order connection still exists, because their stop messages
    // go out over it.
    StopPlayFlow(*d);
    StopTalkFlow(*d);
    DeleteDevData(d->id);
  }
  out_.AnswerOrder(msg, len, 0);
}

// ---- live view -------------------------------------------------------------

namespace {
// The orders that start a play flow. StopPlayFlow uses this to decide whether a waiting order is
// its own to answer, RefusedWhileWaiting whether a new order may take over.
bool IsPlayOrder(NPC_DWORD id) {
  return id == NPC_D_PVM_ORDER_OPEN_REALPLAY || id == NPC_D_PVM_ORDER_START_PLAY_RECFILE ||
         id == NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT;
}
}  // namespace

// A camera waits for one order at a time. A new play order replaces a play
// order still waiting (the flow is stopped, which answers the old one); any
// other waiting order makes the new one refused at once.
bool NPC_C_PVM_DP_HZDH_Protocol::RefusedWhileWaiting(Camera& cam, const uint8_t* msg, size_t len) {
  if (IsPlayOrder(npc::RdLe32(msg)) && IsPlayOrder(cam.tOrder.OrderId())) return false;
  return cam.tOrder.RefuseIfBusy(out_, msg, len, NPC_D_PVM_ERRORCODE_RESOURCE_OCCUPIED,
                                 NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT);
}

void NPC_C_PVM_DP_HZDH_Protocol::StopPlayFlow(Dev& d) {
  Camera& cam = d.rec.tCamera;
  // A playback only closes its media connection; live view also stops the stream.
  if (!cam.tBack.bBackplay &&
      (cam.iPlayState != NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_IDLE || cam.dwMediaConnId != 0)) {
    // The stop request travels on the order connection, not on the media connection it concerns.
    // The condition above needs dwMediaConnId and bBackplay as they were, so it has to run before
    // the clean-up below.
    SendDhProData(d.rec.dwOrderConnId, hz::BuildMediaRequest(cam.iChannel, cam.iStreamNo, false));
  }
  DeleteConn(cam.dwMediaConnId);
  cam.dwMediaConnId = 0;
  NPC_F_PVM_DP_HZDH_SP_DestroyDhStreamParserModule(cam.pParser);
  cam.pParser = nullptr;
  cam.tZlav.Clear();
  ReleaseBackplay(cam);
  // A play order still waiting is answered (the flow it waited for is gone);
  // an order of another kind (talk) keeps waiting for its own answer.
  if (IsPlayOrder(cam.tOrder.OrderId())) cam.tOrder.Answer(out_, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
  cam.iPlayState = NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_IDLE;
  cam.ulStateTime = Now();
}

void NPC_C_PVM_DP_HZDH_Protocol::FailPlay(Dev& d, NPC_INT result, const char* what) {
  Log(what);
  // Answered here first with the specific result; StopPlayFlow would otherwise answer a waiting
  // play order as a closed connection.
  d.rec.tCamera.tOrder.Answer(out_, result);
  StopPlayFlow(d);
}

void NPC_C_PVM_DP_HZDH_Protocol::DoOpenRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = FindCameraDev(camId);
  if (d == nullptr) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
    return;
  }
  Camera& cam = d->rec.tCamera;
  if (RefusedWhileWaiting(cam, msg, len)) return;
  // Must come before Save: stopping answers whichever play order is stored, and that has to be the
  // old one, not the one just received.
  if (cam.iPlayState != NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_IDLE || cam.dwMediaConnId != 0) StopPlayFlow(*d);
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  if (len >= 32) {
    // An order may choose stream 0 or 1. Another value keeps the stream set at connect or by an
    // earlier order.
    NPC_DWORD s = npc::RdLe32(msg + 28);
    if (s < 2) cam.iStreamNo = NPC_INT(s);
  }
  if (!OpenMediaConn(*d)) {
    FailPlay(*d, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR,
             "NPC_F_PVM_HZDH_StartCameraRealplayOrBackplayFlow NPC_F_PVM_HZDH_LogicConn_CreateLogicTcpConnData fail.");
  }
}

bool NPC_C_PVM_DP_HZDH_Protocol::OpenMediaConn(Dev& d) {
  Camera& cam = d.rec.tCamera;
  DeleteConn(cam.dwMediaConnId);
  cam.dwMediaConnId = 0;
  // A new connection carries a new stream: nothing of the old one is kept.
  NPC_F_PVM_DP_HZDH_SP_DestroyDhStreamParserModule(cam.pParser);
  cam.pParser = nullptr;
  cam.tZlav.Clear();
  // Playback needs a frame list before data can arrive. One that already exists is kept, so
  // reopening the connection does not create a second.
  if (cam.tBack.bBackplay && cam.tBack.hFrameList == nullptr) {
    cam.tBack.hFrameList = NPC_F_VPI_TOOLS_MFL_CreateFrameList(NPC_D_PVM_DP_HZDH_BACKPLAY_FRAMES);
    if (cam.tBack.hFrameList == nullptr) return false;
  }
  Conn* c = CreateConn(NPC_D_PVM_DP_HZDH_CONN_MEDIA, d.id, 0);
  if (c == nullptr) return false;
  cam.dwMediaConnId = c->id;
  // DoMediaConnected accepts the result in this state alone, and DoCameraTimer limits how long it
  // may last.
  cam.iPlayState = NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_CONNECTING;
  cam.ulStateTime = Now();
  return true;
}

void NPC_C_PVM_DP_HZDH_Protocol::DoMediaConnected(Dev& d, NPC_INT result) {
  Camera& cam = d.rec.tCamera;
  if (cam.iPlayState != NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_CONNECTING) {
    Log("NPC_F_PVM_HZDH_DoLogicConnResult_MEDIA iPlayFlowState error.");
    return;
  }
  if (result != 0) {
    FailPlay(d, NPC_D_PVM_ERRORCODE_CONNECT_FAIL, "NPC_F_PVM_HZDH_DoLogicConnResult_MEDIA connect fail.");
    return;
  }
  // The login may have been lost while the media connection was coming up. Without it there is no
  // valid session id for the set-up message and no connection to carry the media request.
  if (conns_.Find(d.rec.dwOrderConnId) == nullptr ||
      d.rec.iLoginState != NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_LOGGED_IN) {
    FailPlay(d, NPC_D_PVM_ERRORCODE_CONN_CLOSED, "NPC_F_PVM_HZDH_DoLogicConnResult_MEDIA no order connection.");
    return;
  }
  const uint8_t kind = cam.tBack.bBackplay ? 4 : 1;
  if (!SendDhProData(cam.dwMediaConnId, hz::BuildSetupConnect(d.rec.dwSessionId, kind, cam.iChannel))) {
    FailPlay(d, NPC_D_PVM_ERRORCODE_CONN_CLOSED,
             "NPC_F_PVM_HZDH_DoLogicConnResult_MEDIA NPC_F_PVM_HZDH_PRO_SendDhProData_SETUP_CONNECT fail.");
    return;
  }
  // The steps of live view are connecting, waiting for set-up, playing. Each handler checks for
  // its own state first, so a message out of turn does not move the flow.
  cam.iPlayState = NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_WAIT_SETUP;
  cam.ulStateTime = Now();
}

void NPC_C_PVM_DP_HZDH_Protocol::DoSetupAnswer(Dev& d, const uint8_t* m, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (cam.iPlayState != NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_WAIT_SETUP || len < hz::kHeadSize) return;
  // Byte 14 is 0 when the device accepts the connection.
  if (m[14] != 0) {
    char text[128];
    std::snprintf(text, sizeof(text), "媒体通道：请求建立连接关系失败，逻辑连接ID：0x%8.8X.",
                  unsigned(cam.dwMediaConnId));
    FailPlay(d, NPC_D_PVM_ERRORCODE_CONNECT_FAIL, text);
    return;
  }
  if (cam.tBack.bBackplay) {
    SendPlaybackRequest(d);
    return;
  }
  // The request goes out on the order connection while the media comes back on the other one. The
  // waiting order is answered as soon as this is sent, without waiting for the first frame.
  if (!SendDhProData(d.rec.dwOrderConnId, hz::BuildMediaRequest(cam.iChannel, cam.iStreamNo, true))) {
    FailPlay(d, NPC_D_PVM_ERRORCODE_CONNECT_FAIL,
             "NPC_F_PVM_HZDH_DoSetupAnswer NPC_F_PVM_HZDH_PRO_SendDhProData_MEDIA_REQUEST fail.");
    return;
  }
  cam.tOrder.Answer(out_, 0);
  cam.iPlayState = NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_PLAYING;
  cam.ulStateTime = Now();
}

void NPC_C_PVM_DP_HZDH_Protocol::DoRecvMediaData(Dev& d, const uint8_t* data, size_t len) {
  Camera& cam = d.rec.tCamera;
  // ZLAV bytes are fed to a splitter that calls back once per frame; DHAV bytes go into a parser
  // from which finished frames are fetched. Both end in AddFrameToMediaQueue.
  if (out_.VendorId() == hz::kVendorZlav) {
    cam.tZlav.Feed(data, len, [&](const _NPC_S_MON_MEDIA_FRAME_HEAD& h, const uint8_t* p, size_t n) {
      AddFrameToMediaQueue(cam, h, p, n);
    });
    if (cam.tBack.bBackplay) AfterBackplayPiece(d);
    return;
  }
  // Created with the first data, since OpenMediaConn removes the parser so that leftovers of an
  // old stream do not mix with a new one.
  if (cam.pParser == nullptr) cam.pParser = NPC_F_PVM_DP_HZDH_SP_CreateDhStreamParserModule();
  if (cam.pParser == nullptr || !NPC_F_PVM_DP_HZDH_SP_AddMediaData(cam.pParser, data, len)) {
    Log("NPC_F_PVM_HZDH_DoRecvMediaData NPC_F_PVM_DP_HZDH_SP_AddMediaData fail.");
    return;
  }
  _NPC_S_MON_MEDIA_FRAME_HEAD head;
  const uint8_t* payload = nullptr;
  size_t n = 0;
  // One piece of data can complete several frames or none, so the parser is drained before
  // returning.
  while (NPC_F_PVM_DP_HZDH_SP_GetFrameData(cam.pParser, &head, &payload, &n)) {
    AddFrameToMediaQueue(cam, head, payload, n);
  }
  if (cam.tBack.bBackplay) AfterBackplayPiece(d);
}

void NPC_C_PVM_DP_HZDH_Protocol::AddFrameToMediaQueue(Camera& cam, const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                                                      const uint8_t* payload, size_t len) {
  if (len == 0) return;
  if (cam.tBack.bBackplay) {
    // Playback frames go into the frame list instead of straight up; live ones must pass the gate
    // and are sent at once.
    AddBackplayFrame(cam, head, payload, len);
    return;
  }
  if (!cam.tGate.Pass(head)) return;
  if (!out_.SendMedia(cam.dwCameraConnId, head, payload, len))
    Log("NPC_F_PVM_HZDH_FRAME_ParserMediaDataToUp NPC_F_PVM_HZDH_SendMediaDataToUp fail.");
}

// ---- PTZ -------------------------------------------------------------------

namespace {

struct PtzMap {
  NPC_INT order;
  uint8_t command, param1, param2;
};
// Maps the order's command number to the command byte and the first two parameters of the message.
// Order 25 gives 34, 5, 5, which BuildPtz writes to +10, +11 and +12. A number that is not listed
// is logged and answered with 0, with nothing sent.
constexpr PtzMap kPtzMap[] = {
    {11, 4, 0, 2},   {12, 5, 0, 2},   {13, 8, 0, 2},   {14, 7, 0, 2},   {15, 9, 0, 2},
    {16, 10, 0, 2},  {21, 0, 0, 5},   {22, 1, 0, 5},   {23, 2, 0, 5},   {24, 3, 0, 5},
    {25, 34, 5, 5},  {26, 35, 5, 5},  {27, 32, 5, 5},  {28, 33, 5, 5},
};

}  // namespace

void NPC_C_PVM_DP_HZDH_Protocol::DoPtz(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = FindCameraDev(camId);
  if (d == nullptr || conns_.Find(d->rec.dwOrderConnId) == nullptr || len < 32) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_RESOURCE_NOT_EXIST);
    return;
  }
  Camera& cam = d->rec.tCamera;
  const NPC_INT cmd = NPC_INT(npc::RdLe32(msg + 28));
  std::array<uint8_t, 4> bytes{};
  bool stop = false;
  // Command 0 stops the movement. The stop message has to repeat the command it ends, so the bytes
  // of the last one sent are used again with the stop flag set; with no movement active nothing is
  // sent.
  if (cmd == 0) {
    if (!cam.bPtzActive) {
      Log("NPC_F_PVM_HZDH_DoOrderData_ORDER_PTZ bIfSendPtzOrder fail.");
      out_.AnswerOrder(msg, len, 0);
      return;
    }
    bytes = cam.aPtz;
    stop = true;
  } else {
    const PtzMap* e = nullptr;
    for (const PtzMap& m : kPtzMap)
      if (m.order == cmd) e = &m;
    if (e == nullptr) {
      Log("NPC_F_PVM_HZDH_DoOrderData_ORDER_PTZ i_iPtzCmd fail.");
      out_.AnswerOrder(msg, len, 0);
      return;
    }
    bytes = {e->command, e->param1, e->param2, 0};
  }
  if (!SendDhProData(d->rec.dwOrderConnId, hz::BuildPtz(stop, cam.iChannel, bytes[0], bytes[1], bytes[2], bytes[3]))) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  // Updated after a successful send, so a stop that could not be sent leaves the movement marked
  // active and can be ordered again.
  cam.bPtzActive = !stop;
  cam.aPtz = bytes;
  out_.AnswerOrder(msg, len, 0);
}

// ---- talk ------------------------------------------------------------------

void NPC_C_PVM_DP_HZDH_Protocol::StopTalkFlow(Dev& d) {
  Camera& cam = d.rec.tCamera;
  // With no talk in progress nothing is sent, so a camera disconnect can call this without a test.
  if (cam.iTalkState == 0 && cam.dwTalkConnId == 0) return;
  DeleteConn(cam.dwTalkConnId);
  cam.dwTalkConnId = 0;
  // The stop messages use the order connection, as the talk connection is already closed. Their
  // results are not checked: the local state returns to idle in either case.
  SendDhProData(d.rec.dwOrderConnId, hz::BuildTalkClaim(false));
  SendDhProData(d.rec.dwOrderConnId, hz::BuildTalkRequest(false));
  cam.iTalkState = 0;
  cam.ulTalkTime = Now();
}

void NPC_C_PVM_DP_HZDH_Protocol::FailTalk(Dev& d, NPC_INT result, const char* what) {
  Log(what);
  // StopTalkFlow does not answer a waiting order, so the answer has to be given here.
  d.rec.tCamera.tOrder.Answer(out_, result);
  StopTalkFlow(d);
}

void NPC_C_PVM_DP_HZDH_Protocol::DoStartTalk(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = FindCameraDev(camId);
  if (d == nullptr) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_CONN_CLOSED);
    return;
  }
  Camera& cam = d->rec.tCamera;
  if (RefusedWhileWaiting(cam, msg, len)) return;
  if (!cam.tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, NPC_D_PVM_ERRORCODE_SYSTEM_ERROR);
    return;
  }
  // Talk states: 0 idle, 1 connecting, 2 claim sent, 3 claim accepted and audio requested, 4
  // talking. From 2 on the connection is up, so a new start repeats the claim on it instead of
  // connecting again.
  if (cam.dwTalkConnId != 0 && cam.iTalkState >= 2) {
    if (!SendDhProData(cam.dwTalkConnId, hz::BuildTalkClaim(true))) {
      FailTalk(*d, NPC_D_PVM_ERRORCODE_CONN_CLOSED, "NPC_F_PVM_HZDH_StartTalk NPC_F_PVM_HZDH_PRO_SendDhProData_TALK_CLAIM fail.");
      return;
    }
    cam.iTalkState = 2;
    cam.ulTalkTime = Now();
    return;
  }
  DeleteConn(cam.dwTalkConnId);
  cam.dwTalkConnId = 0;
  // The transport mode comes from the connect order as 32 bits. A mode above 7 is treated like a
  // failed connection, which also keeps the cast to one byte from cutting it.
  Conn* c = cam.dwMediaTransMode <= 7
                ? CreateConn(NPC_D_PVM_DP_HZDH_CONN_TALK, d->id, NPC_BYTE(cam.dwMediaTransMode))
                : nullptr;
  if (c == nullptr) {
    Log("NPC_F_PVM_HZDH_StartTalk NPC_F_PVM_HZDH_LogicConn_CreateLogicTcpConnData fail.");
    cam.tOrder.Answer(out_, NPC_D_PVM_ERRORCODE_CONNECT_FAIL);
    cam.iTalkState = 0;
    return;
  }
  cam.dwTalkConnId = c->id;
  cam.iTalkState = 1;
  cam.ulTalkTime = Now();
}

void NPC_C_PVM_DP_HZDH_Protocol::DoTalkConnected(Dev& d, NPC_INT result) {
  Camera& cam = d.rec.tCamera;
  if (cam.iTalkState != 1) return;
  if (result != 0) {
    char text[128];
    std::snprintf(text, sizeof(text),
                  "NPC_F_PVM_HZDH_DoNetData_NET_TCP_CONNECT Connect talk ch fail, result: %d.", result);
    FailTalk(d, NPC_D_PVM_ERRORCODE_CONNECT_FAIL, text);
    return;
  }
  if (!SendDhProData(cam.dwTalkConnId, hz::BuildTalkClaim(true))) {
    FailTalk(d, NPC_D_PVM_ERRORCODE_CONN_CLOSED, "NPC_F_PVM_HZDH_DoTalkConnected NPC_F_PVM_HZDH_PRO_SendDhProData_TALK_CLAIM fail.");
    return;
  }
  cam.iTalkState = 2;
  cam.ulTalkTime = Now();
}

void NPC_C_PVM_DP_HZDH_Protocol::DoTalkClaimAnswer(Dev& d, const uint8_t* m, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (cam.iTalkState != 2 || len < hz::kHeadSize) return;
  if (m[8] != 1) {
    char text[96];
    std::snprintf(text, sizeof(text), "对讲认领请求响应：失败：%d", m[8]);
    FailTalk(d, NPC_D_PVM_ERRORCODE_TALKING, text);
    return;
  }
  Log("对讲认领请求响应：成功.");
  // The audio request follows an accepted claim on the same connection. The start order is
  // answered once it is sent, before the device replies to it.
  if (!SendDhProData(cam.dwTalkConnId, hz::BuildTalkRequest(true))) {
    cam.tOrder.Answer(out_, NPC_D_PVM_ERRORCODE_TALKING);
    return;
  }
  cam.iTalkState = 3;
  cam.ulTalkTime = Now();
  cam.tOrder.Answer(out_, 0);
}

void NPC_C_PVM_DP_HZDH_Protocol::DoTalkAnswer(Dev& d, const uint8_t* m, size_t len) {
  Camera& cam = d.rec.tCamera;
  if (len < hz::kHeadSize) return;
  if (m[12] != 0) {
    char text[96];
    std::snprintf(text, sizeof(text), "对讲音频数据请求响应：失败：%d", m[12]);
    Log(text);
    cam.tOrder.Answer(out_, NPC_D_PVM_ERRORCODE_START_TALK_FAIL);
    return;
  }
  // From here on DoTalkAudio sends; before this state it drops the audio it is given.
  cam.iTalkState = 4;
  cam.ulTalkTime = Now();
  // A ZLAV audio frame may ride along.
  const size_t ext = npc::RdLe32(m + 4);
  // The frame starts at +32 behind the message head, so its audio lies at 32 + 24 = 56 plus the
  // extra bytes, whose count is at 32 + 22 = 54.
  if (len < 56 || ext < hz::kZlavHead + hz::kZlavTrailer || std::memcmp(m + 32, "ZLAV", 4) != 0) return;
  const size_t e = m[54];
  if (ext < 32 + e + 1) return;
  // What remains after the 24-byte head, the 8-byte trailer and e extra bytes. With ext 204 and e
  // 12 that is 160 bytes, starting at +68. The test above ensures at least one, so the subtraction
  // cannot wrap.
  const size_t payloadLen = ext - e - 32;
  if (56 + e + payloadLen > len) return;
  _NPC_S_MON_MEDIA_FRAME_HEAD head;
  head.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
  head.dwAudioCodec = NPC_D_MON_AUDIO_CODEC_G711A;
  head.dwTimeStamp = hz::PackedTimeToTimet(npc::RdLe32(m + 48));
  head.dwDataLen = NPC_DWORD(payloadLen);
  AddFrameToMediaQueue(cam, head, m + 56 + e, payloadLen);
}

void NPC_C_PVM_DP_HZDH_Protocol::DoTalkAudio(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Dev* d = camId != 0 ? FindCameraDev(camId) : nullptr;
  if (d == nullptr || d->rec.tCamera.iTalkState != 4 || len < 94) {
    Log("NPC_F_PVM_HZDH_DoOrderData_ORDER_TALK_AUDIO not talking, dropped.");
    return;
  }
  // 16-bit samples follow 92 leading bytes, and an odd last byte is ignored: 412 bytes give 160
  // samples. The length test above requires at least one. A-law then takes one byte per sample.
  const size_t samples = (len - 92) / 2;
  std::vector<int16_t> pcm(samples);
  for (size_t i = 0; i < samples; ++i) pcm[i] = int16_t(npc::RdLe16(msg + 92 + 2 * i));
  std::vector<uint8_t> alaw(samples);
  g711a_encode(alaw.data(), pcm.data(), int(samples));
  // fetch_add returns the value before the increment, so the first frame carries 0. A number is
  // used up even if the send fails.
  const NPC_DWORD counter = m_dwIndex1.fetch_add(1);
  if (!SendDhProData(d->rec.dwOrderConnId, hz::BuildTalkAudio(alaw.data(), alaw.size(), counter)))
    Log("NPC_F_PVM_HZDH_DoOrderData_ORDER_TALK_AUDIO NPC_F_PVM_HZDH_PRO_SendDhProData fail.");
}

// ---- timers ----------------------------------------------------------------

void NPC_C_PVM_DP_HZDH_Protocol::NPC_F_PVM_Timer() {
  const uint64_t now = Now();
  devs_.ForEach([&](Dev& d) {
    const NPC_DWORD id = d.id;
    // Each step may delete the device, so its id is kept and the record looked up again before the
    // next one.
    DoDevTimer(d, now);
    if (Dev* still = devs_.Find(id)) DoQueryTimer(*still, now);
    if (Dev* still = devs_.Find(id)) DoCameraTimer(*still, now);
  });
}

void NPC_C_PVM_DP_HZDH_Protocol::DoDevTimer(Dev& d, uint64_t now) {
  switch (d.rec.iLoginState) {
    case NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_IDLE:
      if (!d.rec.bRefused && now - d.rec.ulLoginTime >= kLoginRetrySec) {
        // Stamped before the attempt, so one that fails at once, for example for want of a free
        // connection, also waits the full pause.
        d.rec.ulLoginTime = now;
        if (!StartDevLoginFlow(d)) Log("NPC_F_PVM_HZDH_DoDevTimer NPC_F_PVM_HZDH_StartDevLoginFlow fail.");
      }
      return;
    case NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_CONNECTING:
    case NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_WAIT_LOGIN_RESP:
      // ulLoginTime restarts when the login is sent, so connecting and waiting for the answer have
      // 120 seconds each. Closing returns the device to idle, from where it tries again.
      if (now - d.rec.ulLoginTime >= kLoginLimitSec) {
        Log("NPC_F_PVM_HZDH_DoDevTimer login time-out.");
        AnswerWaitingCameras(d, NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT);
        CloseOrderConn(d);
      }
      return;
    case NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_LOGGED_IN:
      if (now - d.rec.ulHeartbeatTime >= kHeartbeatSec) {
        // Stamped whether or not the send works, which keeps the interval at five seconds on a
        // failing link.
        d.rec.ulHeartbeatTime = now;
        SendDhProData(d.rec.dwOrderConnId, hz::BuildWorkState());
      }
      return;
    default:
      return;
  }
}

void NPC_C_PVM_DP_HZDH_Protocol::DoCameraTimer(Dev& d, uint64_t now) {
  if (!d.rec.bHasCamera) return;
  Camera& cam = d.rec.tCamera;
  // Counted from the connect order, independent of the login steps: if connecting takes 100
  // seconds, the login could wait until 220, but the order is answered at 120. The login itself
  // goes on.
  if (cam.iConnectState == 1 && now - cam.ulStateTime >= kLoginLimitSec) {
    cam.tOrder.Answer(out_, NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT);
    cam.iConnectState = 0;
    cam.ulStateTime = now;
    return;
  }
  // The steps that wait for the device are limited; playing has no limit here. FailPlay answers
  // the order and takes the flow back to idle.
  if ((cam.iPlayState == NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_CONNECTING ||
       cam.iPlayState == NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_WAIT_SETUP ||
       cam.iPlayState == NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_QUERY_FILE) &&
      now - cam.ulStateTime >= kPlayLimitSec) {
    FailPlay(d, NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT, "NPC_F_PVM_HZDH_DoCameraTimer play flow time-out.");
    return;
  }
  if (cam.iPlayState == NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_PLAYING && cam.tBack.bBackplay) DoCameraBackTimer(d);
}
