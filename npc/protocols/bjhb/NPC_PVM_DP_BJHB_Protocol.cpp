/*
 * Drives one vendor's video recorders over TCP links that a message bus opens and closes for it.
 * Orders from above enter through NPC_F_PVM_InputUpOrderData, bus events through
 * NPC_F_PVM_InputNetData, and NPC_F_PVM_Timer enforces the time limits and moves the login on. A
 * camera's connect order creates or finds the device record and starts a two-link login: a short
 * link fetches a login value, then a command link logs in. Preview and talk then get a link each
 * per camera. Orders are saved in the camera record and answered when the device replies.
 * NPC_F_PVM_InitDevProtocolModule must run first, since it sizes the shared request buffer work_.
 */
#include "npc/protocols/bjhb/NPC_PVM_DP_BJHB_Protocol.h"

#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

// The limits are in seconds, but the tests differ. The connecting limit is compared with a strict
// "greater than", so a device that entered the state at 100 is kept at 159 and dropped at 160. The
// login reply limit uses "greater or equal", so a login sent at 100 ends at 108.
constexpr uint64_t kMd5LinkLifeSec = 10;
constexpr uint64_t kOpenOrderDelaySec = 1;
constexpr uint64_t kConnectingLimitSec = 59;
constexpr uint64_t kLoginReplyLimitSec = 8;
constexpr uint64_t kKeepaliveSec = 10;
constexpr uint64_t kCameraWaitLimitSec = 32;
constexpr uint64_t kStreamInfoSec = 30;
constexpr size_t kTalkOpenBytes = 160;
constexpr size_t kWorkSize = 4096;

// The connect order: +28 the connection-parameter text (512 bytes).
constexpr size_t kCameraOrderMin = 28;

// Result codes of this module (small numbers, as its callers expect).
enum : NPC_INT {
  // A number has no fixed meaning across orders. kErr4, for one, answers a connect order when no
  // camera slot is free or the wait ran out, and a preview order when the media link fails.
  kOk = 0,
  kErr1 = 1,
  kErr2 = 2,
  kErr3 = 3,
  kErr4 = 4,
  kErr5 = 5,
  kErr6 = 6,
  kErr7 = 7,
};

uint64_t Now() { return npc::Clock::NowSec(); }

}  // namespace

NPC_C_PVM_DP_BJHB_Protocol::NPC_C_PVM_DP_BJHB_Protocol() = default;

// Runs the same teardown as an explicit uninit. If that was already called, both pools are empty
// and there is nothing left to close.
NPC_C_PVM_DP_BJHB_Protocol::~NPC_C_PVM_DP_BJHB_Protocol() { NPC_F_PVM_UninitDevProtocolModule(); }

// Text that does not fit is cut, not refused: the 512-byte line leaves 504 bytes for the text
// after the 7-byte prefix and the closing zero.
void NPC_C_PVM_DP_BJHB_Protocol::Log(const char* text) const {
  char line[512];
  std::snprintf(line, sizeof(line), "[BJHB] %s", text);
  NPC_F_LOG_SR_WriteLog(line, 2);
}

// The fill comes first so that a repeated init leaves no old entries. Unassigned slots stay 0, the
// same value DoPtz takes from PtzCode as "nothing to send".
void NPC_C_PVM_DP_BJHB_Protocol::CoventPTZCmdcodeInit() {
  ptz_.fill(0);
  ptz_[0] = 0x10028;
  ptz_[11] = 0x10014;
  ptz_[12] = 0x10015;
  ptz_[13] = 0x10016;
  ptz_[14] = 0x10017;
  ptz_[15] = 0x10018;
  ptz_[16] = 0x10019;
  ptz_[21] = 0x1000C;
  ptz_[22] = 0x1000D;
  ptz_[23] = 0x1000E;
  ptz_[24] = 0x1000F;
  ptz_[29] = 0x1001C;
}

NPC_BOOL NPC_C_PVM_DP_BJHB_Protocol::NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId,
                                                                    NPC_PVM_EventCallback callback,
                                                                    void* user) {
  out_.Init(vendorId, callback, user);
  // The request generators are handed work_.size() as their room, so no request can be built
  // before this line has run. Each request overwrites the one before it and must be sent before
  // the next is generated.
  work_.assign(kWorkSize, 0);
  CoventPTZCmdcodeInit();
  return 1;
}

// Devices go first because closing them still needs the link pool and out_; the second walk picks
// up links whose device no longer exists. out_ is reset last since the disconnects pass through
// it. Entries are freed while ForEach is walking, so the pool must allow that.
void NPC_C_PVM_DP_BJHB_Protocol::NPC_F_PVM_UninitDevProtocolModule() {
  devs_.ForEach([&](Dev& d) { DeleteDev(d.id); });
  conns_.ForEach([&](Conn& c) { DeleteConn(c.id); });
  packet_.clear();
  packet_.shrink_to_fit();
  out_.Reset();
}

// ---- links -----------------------------------------------------------------------

NPC_C_PVM_DP_BJHB_Protocol::Conn* NPC_C_PVM_DP_BJHB_Protocol::CreateConn(NPC_INT kind, Dev& d,
                                                                          NPC_INT cameraSlot) {
  // The record is made before the bus is asked, because its id travels with the request and comes
  // back as dwModuleConnId in the answer. A non-null return means that the connect was requested,
  // not that the link is up; DoConnectAnswer learns the result.
  Conn* c = conns_.Create();
  if (c == nullptr) {
    Log("NPC_F_PVM_BJHB_LogicConn_CreateLogicTcpConnData not idle pos.");
    return nullptr;
  }
  c->rec.iLogicConnType = kind;
  c->rec.dwDevId = d.id;
  // Links that serve the device as a whole, for the login value and for commands, pass -1 here,
  // and the slot range checks in the handlers then keep them away from the camera table.
  c->rec.iCameraSlot = cameraSlot;
  if (!out_.Connect(d.rec.sDevId, d.rec.sAddress, d.rec.usPort, c->id, 0)) {
    Log("NPC_F_PVM_BJHB_LogicConn_CreateLogicTcpConnData NPC_F_PVM_BJHB_SendNetMsg_TCP_CONNECT fail.");
    // Freed directly rather than through DeleteConn, as the request did not go out and there is no
    // link to disconnect.
    conns_.Free(c->id);
    return nullptr;
  }
  return c;
}

// An id that is not in the pool is ignored, so callers can pass a camera's link ids without first
// checking whether those links were opened. The pointer to the record is dead afterwards.
void NPC_C_PVM_DP_BJHB_Protocol::DeleteConn(NPC_DWORD connId) {
  Conn* c = conns_.Find(connId);
  if (c == nullptr) return;
  out_.Disconnect(c->id, c->rec.dwBusConnId);
  conns_.Free(connId);
}

bool NPC_C_PVM_DP_BJHB_Protocol::Send(NPC_DWORD connId, const uint8_t* data, size_t len) {
  Conn* c = conns_.Find(connId);
  // A bus id of 0 marks a link that is not usable, for instance one the bus has already closed. A
  // length of 0 is refused too, so a generator that produced nothing does not lead to an empty
  // send.
  if (c == nullptr || len == 0 || c->rec.dwBusConnId == 0) return false;
  return out_.SendData(c->id, c->rec.dwBusConnId, data, len);
}

// ---- devices and cameras -------------------------------------------------------------

bool NPC_C_PVM_DP_BJHB_Protocol::FindCamera(NPC_DWORD cameraConnId, Dev** dev, Camera** cam) {
  // ForEach cannot be stopped from inside the callback, so the flag turns the rest of the walk
  // into a no-op and keeps the first match. When the result is false, the two output pointers are
  // left untouched.
  bool found = false;
  devs_.ForEach([&](Dev& d) {
    if (found) return;
    for (Camera& c : d.rec.aCameras) {
      if (c.bUsed && c.dwCameraConnId == cameraConnId) {
        *dev = &d;
        *cam = &c;
        found = true;
        return;
      }
    }
  });
  return found;
}

// May delete the whole device, so d and its cameras must not be used after the call unless the
// device is looked up again, as DoCameraTimer does. It sends no answers: an order that is still
// owed one has to be answered before, because the reset below discards it.
void NPC_C_PVM_DP_BJHB_Protocol::DeleteCamera(Dev& d, size_t slot) {
  if (slot >= d.rec.aCameras.size() || !d.rec.aCameras[slot].bUsed) return;
  Camera& cam = d.rec.aCameras[slot];
  DeleteConn(cam.dwMediaConnId);
  DeleteConn(cam.dwTalkConnId);
  // Reset before the search for other cameras; otherwise this one would count as still in use and
  // the device would never be let go.
  cam = Camera{};
  for (const Camera& c : d.rec.aCameras)
    if (c.bUsed) return;
  // The device's last camera: log out and let the device go.
  if (d.rec.iDevLoginState == NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_LOGGED_IN) {
    // The logout needs the command link and the session id, both of which are lost in DeleteDev,
    // so it has to be sent first.
    const size_t n = NPC_F_PVM_DP_BJHB_PGT_Generate_Logout(work_.data(), work_.size(), d.rec.dwSessionId);
    Send(d.rec.dwOrderProTcpConnId, work_.data(), n);
  }
  DeleteDev(d.id);
}

// Closes the links and frees the record, but tells nobody. Callers that owe results run
// AnswerWaiting, and NotifyConnected where needed, before this.
void NPC_C_PVM_DP_BJHB_Protocol::DeleteDev(NPC_DWORD devId) {
  Dev* d = devs_.Find(devId);
  if (d == nullptr) return;
  DeleteConn(d->rec.dwOrderProTcpConnId);
  for (Camera& cam : d->rec.aCameras) {
    if (!cam.bUsed) continue;
    DeleteConn(cam.dwMediaConnId);
    DeleteConn(cam.dwTalkConnId);
    cam = Camera{};
  }
  // MD5-code links of this device go with it.
  conns_.ForEach([&](Conn& c) {
    // The search goes by device id because DoMd5Reply clears the device's own reference to that
    // link while the link is still open.
    if (c.rec.dwDevId == devId) DeleteConn(c.id);
  });
  // The password is overwritten before the record returns to the pool.
  std::fill(d->rec.sPassword.begin(), d->rec.sPassword.end(), '\0');
  devs_.Free(devId);
}

// Settles the connect orders that wait for the shared login. In iConnectState 1 means waiting, 2
// connected and 0 failed; a failed camera keeps its slot until it or the device is deleted.
void NPC_C_PVM_DP_BJHB_Protocol::AnswerWaiting(Dev& d, NPC_INT result) {
  for (Camera& cam : d.rec.aCameras) {
    // Connected cameras are skipped because their tOrder may by now hold a preview order, which a
    // login result must not answer.
    if (!cam.bUsed || cam.iConnectState != 1) continue;
    cam.tOrder.Answer(out_, result);
    cam.iConnectState = result == kOk ? 2 : 0;
    cam.ulStateTime = Now();
  }
}

// Connected cameras hear that the device has gone.
void NPC_C_PVM_DP_BJHB_Protocol::NotifyConnected(Dev& d, NPC_INT code, const char* text) {
  for (Camera& cam : d.rec.aCameras)
    if (cam.bUsed && cam.iConnectState == 2) out_.SendDisconnectNotice(cam.dwCameraConnId, code, text);
}

// ---- login --------------------------------------------------------------------------

bool NPC_C_PVM_DP_BJHB_Protocol::StartLogin(Dev& d) {
  Log("开始启动设备登录.");
  // First of the two login links. The states run CONNECTING, WAIT_MD5, HAVE_MD5, then CONNECTING
  // again for the command link, WAIT_LOGIN_RESP and LOGGED_IN.
  Conn* c = CreateConn(NPC_D_PVM_DP_BJHB_LOGIN_CONN_TYPE_GETMD5, d, -1);
  if (c == nullptr) return false;
  // The field holds whichever login link is current, here the first one and later the command
  // link. Handlers compare against it to ignore events from a link the device has given up.
  d.rec.dwOrderProTcpConnId = c->id;
  d.rec.iDevLoginState = NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_CONNECTING;
  d.rec.ulStateTime = Now();
  return true;
}

// Second login link. It reuses the CONNECTING state with a fresh start time, and the link's kind
// tells the two connects apart. On failure nothing in the device changes, so it stays in HAVE_MD5
// and the timer can try again.
bool NPC_C_PVM_DP_BJHB_Protocol::OpenOrderLink(Dev& d) {
  Conn* c = CreateConn(NPC_D_PVM_DP_BJHB_LOGIN_CONN_TYPE_ORDER, d, -1);
  if (c == nullptr) return false;
  d.rec.dwOrderProTcpConnId = c->id;
  d.rec.iDevLoginState = NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_CONNECTING;
  d.rec.ulStateTime = Now();
  return true;
}

// ---- net messages ----------------------------------------------------------------------

void NPC_C_PVM_DP_BJHB_Protocol::NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_NET_MSG_HEAD head;
  // The sign of len is tested before the cast, since a negative value would turn into a huge
  // size_t.
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_NET_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  switch (head.dwMsgType) {
    case NPC_D_PVM_NET_MSG_NET_TCP_CONNECT: DoConnectAnswer(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT: DoDisconnect(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_SEND_DATA: DoRecvData(msg, size_t(len)); break;
    case NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA: DoRedirect(msg, size_t(len)); break;
    default: break;
  }
}

void NPC_C_PVM_DP_BJHB_Protocol::DoConnectAnswer(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_TCP_CONNECT a;
  if (!_NPC_S_PVM_NET_MSG_TCP_CONNECT::Decode(msg, len, &a) || a.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_RESPONSE)
    return;
  Conn* c = conns_.Find(a.dwModuleConnId);
  if (c == nullptr) return;
  // Stored even when the connect has not finished, so the link already carries its bus id when an
  // interim answer arrives.
  c->rec.dwBusConnId = a.dwBusConnId;
  if (a.dwState != NPC_D_PVM_NET_CONNECT_STATE_FINISHED) return;
  // Copied because the branches below can free the record that c points to.
  const NPC_DWORD connId = c->id;
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr) {
    DeleteConn(connId);
    return;
  }
  const bool ok = a.iResult == 0;
  switch (c->rec.iLogicConnType) {
    case NPC_D_PVM_DP_BJHB_LOGIN_CONN_TYPE_GETMD5: {
      // The result counts only if this is the link the device is waiting for; a late answer for an
      // earlier one must not move the login on.
      if (d->rec.dwOrderProTcpConnId != connId ||
          d->rec.iDevLoginState != NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_CONNECTING)
        return;
      // A failed link: the waiting cameras are answered at once rather than
      // after their own time limit.
      if (!ok) {
        Log("NPC_F_PVM_BJHB_DoLogicConnResult_GETMD5 connect fail.");
        AnswerWaiting(*d, kErr3);
        DeleteDev(d->id);
        return;
      }
      const size_t n = NPC_F_PVM_DP_BJHB_PGT_Generate_GetMd5Code(work_.data(), work_.size());
      Send(connId, work_.data(), n);
      // The timer closes this link a fixed time after the request, and bMd5Sent tells it that the
      // start time is valid.
      c->rec.ulMd5SentTime = Now();
      c->rec.bMd5Sent = true;
      d->rec.iDevLoginState = NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_WAIT_MD5;
      d->rec.ulStateTime = Now();
      return;
    }
    case NPC_D_PVM_DP_BJHB_LOGIN_CONN_TYPE_ORDER: {
      if (d->rec.dwOrderProTcpConnId != connId ||
          d->rec.iDevLoginState != NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_CONNECTING)
        return;
      if (!ok) {
        Log("连接汉邦命令通道失败.");
        AnswerWaiting(*d, kErr3);
        DeleteDev(d->id);
        return;
      }
      Log("连接汉邦命令通道成功.");
      uint8_t digest[16];
      // The digest takes in the login byte that came over the first link, which is why the command
      // link cannot log in before that reply.
      HB_MD5_enc(d->rec.byLoginId, d->rec.sPassword, digest);
      const size_t n =
          NPC_F_PVM_DP_BJHB_PGT_Generate_C1_LOGIN_REQ(work_.data(), work_.size(), d->rec.sUser, digest);
      std::memset(digest, 0, sizeof(digest));
      if (!Send(connId, work_.data(), n)) Log("NPC_F_PVM_BJHB_DoLogicConnResult_ORDER send login fail.");
      // The request contains the user name and the digest, and work_ lives on after the send, so
      // the used part is cleared.
      std::memset(work_.data(), 0, n);
      // Set even when the send failed; the login reply limit then ends the device and answers its
      // cameras.
      d->rec.iDevLoginState = NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_WAIT_LOGIN_RESP;
      d->rec.ulStateTime = Now();
      return;
    }
    case NPC_D_PVM_DP_BJHB_CONN_TYPE_MEDIA: {
      const NPC_INT slot = c->rec.iCameraSlot;
      if (slot < 0 || size_t(slot) >= NPC_D_PVM_DP_BJHB_MAX_CAMERAS) return;
      Camera& cam = d->rec.aCameras[size_t(slot)];
      // The slot number alone proves nothing: the camera must be in use, own this very link and
      // still be waiting for it.
      if (!cam.bUsed || cam.dwMediaConnId != connId ||
          cam.iRealplayFlowState != NPC_D_PVM_DP_BJHB_REALPLAY_FLOW_STATE_MEDIA_CONNECTING)
        return;
      if (!ok) {
        Log("NPC_F_PVM_BJHB_DoNetData_NET_TCP_CONNECT Connect media ch fail.");
        // The answer must come before DeleteCamera, which wipes the saved order.
        cam.tOrder.Answer(out_, kErr4);
        DeleteCamera(*d, size_t(slot));
        return;
      }
      // The monitor request travels on the media link itself and carries the session id gained on
      // the command link.
      const size_t n = NPC_F_PVM_DP_BJHB_PGT_Generate_C14_MONITOR_REQ(work_.data(), work_.size(),
                                                                      d->rec.dwSessionId, cam.iChannel,
                                                                      cam.iStreamNo);
      Send(connId, work_.data(), n);
      cam.iRealplayFlowState = NPC_D_PVM_DP_BJHB_REALPLAY_FLOW_STATE_MONITOR_SENT;
      cam.ulStateTime = Now();
      return;
    }
    case NPC_D_PVM_DP_BJHB_CONN_TYPE_TALK: {
      const NPC_INT slot = c->rec.iCameraSlot;
      if (slot < 0 || size_t(slot) >= NPC_D_PVM_DP_BJHB_MAX_CAMERAS) return;
      Camera& cam = d->rec.aCameras[size_t(slot)];
      if (!cam.bUsed || cam.dwTalkConnId != connId) return;
      if (!ok) {
        cam.tTalkOrder.Answer(out_, kErr4);
        DeleteCamera(*d, size_t(slot));
        return;
      }
      const size_t n =
          NPC_F_PVM_DP_BJHB_PGT_Generate_C13_SARTR_TALK(work_.data(), work_.size(), d->rec.dwSessionId);
      // Success is not answered here, because the device may still refuse; DoTalkReply gives the
      // final result.
      if (!Send(connId, work_.data(), n)) cam.tTalkOrder.Answer(out_, kErr3);
      return;
    }
    default:
      return;
  }
}

void NPC_C_PVM_DP_BJHB_Protocol::DoDisconnect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids)) return;
  Conn* c = conns_.Find(ids.dwModuleConnId);
  // A bus id of 0 in the message matches whatever link the record has. Otherwise the two ids must
  // agree, so news about another link does not close this one.
  if (c == nullptr || (ids.dwBusConnId != 0 && c->rec.dwBusConnId != ids.dwBusConnId)) return;
  Log(ids.dwMsgKind == NPC_D_PVM_NET_MSG_TYPE_REQUEST ? "接收到网络事件：断开TCP连接（请求）."
                                                      : "接收到网络事件：断开TCP连接（应答）.");
  const NPC_DWORD connId = c->id;
  // The bus has closed the link: nothing more is asked of it.
  c->rec.dwBusConnId = 0;
  Dev* d = devs_.Find(c->rec.dwDevId);
  const NPC_INT kind = c->rec.iLogicConnType;
  const NPC_INT slot = c->rec.iCameraSlot;
  if (d == nullptr) {
    conns_.Free(connId);
    return;
  }
  if (kind == NPC_D_PVM_DP_BJHB_LOGIN_CONN_TYPE_ORDER && d->rec.dwOrderProTcpConnId == connId) {
    // The device's command link is gone: waiting cameras are answered,
    // connected ones are told, and the device goes (a new connect logs in
    // again).
    Log("NPC_F_PVM_BJHB_DoNetData_NET_TCP_DISCONNECT order link lost.");
    // Waiting cameras get an answer and connected ones a notice. A camera that fails here drops to
    // state 0, so it is not notified a second time by the next call.
    AnswerWaiting(*d, kErr5);
    NotifyConnected(*d, NPC_D_PVM_ERRORCODE_CONN_CLOSED, "设备断开命令连接");
    conns_.Free(connId);
    // With the record freed and the id cleared, DeleteDev finds no command link and sends no
    // disconnect for one the bus has already closed.
    d->rec.dwOrderProTcpConnId = 0;
    DeleteDev(d->id);
    return;
  }
  if (kind == NPC_D_PVM_DP_BJHB_CONN_TYPE_MEDIA && slot >= 0 && size_t(slot) < NPC_D_PVM_DP_BJHB_MAX_CAMERAS) {
    Camera& cam = d->rec.aCameras[size_t(slot)];
    if (cam.bUsed && cam.dwMediaConnId == connId) {
      // A preview that was still being opened gets its failure as the answer to the order; one
      // already answered gets a notice instead, so the caller hears of the loss once.
      if (cam.tOrder.Pending())
        cam.tOrder.Answer(out_, kErr4);
      else
        out_.SendDisconnectNotice(cam.dwCameraConnId, NPC_D_PVM_ERRORCODE_CONN_CLOSED, "摄像机断开媒体连接");
      conns_.Free(connId);
      cam.dwMediaConnId = 0;
      DeleteCamera(*d, size_t(slot));
      return;
    }
  }
  if (kind == NPC_D_PVM_DP_BJHB_CONN_TYPE_TALK && slot >= 0 && size_t(slot) < NPC_D_PVM_DP_BJHB_MAX_CAMERAS) {
    Camera& cam = d->rec.aCameras[size_t(slot)];
    // The record stays until its camera goes.
    if (cam.bUsed && cam.dwTalkConnId == connId) return;
  }
  // A lost login-value link ends here without touching the device. If the device was still waiting
  // on it, the time limits in the timer end the wait.
  conns_.Free(connId);
}

void NPC_C_PVM_DP_BJHB_Protocol::DoRedirect(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_CONN_IDS ids;
  if (!_NPC_S_PVM_NET_MSG_CONN_IDS::Decode(msg, len, &ids)) return;
  Conn* c = conns_.Find(ids.dwModuleConnId);
  if (c == nullptr) return;
  Dev* d = devs_.Find(c->rec.dwDevId);
  const NPC_INT slot = c->rec.iCameraSlot;
  if (d == nullptr || slot < 0 || size_t(slot) >= NPC_D_PVM_DP_BJHB_MAX_CAMERAS) return;
  Camera& cam = d->rec.aCameras[size_t(slot)];
  if (!cam.bUsed) return;
  if (c->rec.iLogicConnType == NPC_D_PVM_DP_BJHB_CONN_TYPE_MEDIA && cam.dwMediaConnId == c->id) {
    // The stream starts afresh after a redirect, so a new request to drop cached data may be made.
    cam.bClearCacheSent = false;
    _NPC_S_MON_MEDIA_FRAME_HEAD h;
    h.dwMediaType = NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER;
    const uint8_t zeros[20] = {};
    h.dwDataLen = sizeof(zeros);
    out_.SendMedia(cam.dwCameraConnId, h, zeros, sizeof(zeros));
    // Both buffers may hold the first half of a packet from before the redirect. Left in place, it
    // would be joined to the new stream's bytes.
    cam.tMedia.Clear();
    c->rec.tRecv.Clear();
    cam.tGate.Reset();
  } else if (c->rec.iLogicConnType == NPC_D_PVM_DP_BJHB_CONN_TYPE_TALK && cam.dwTalkConnId == c->id) {
    cam.bClearCacheSent = false;
  }
}

void NPC_C_PVM_DP_BJHB_Protocol::DoRecvData(const uint8_t* msg, size_t len) {
  _NPC_S_PVM_NET_MSG_SEND_DATA m;
  if (!_NPC_S_PVM_NET_MSG_SEND_DATA::Decode(msg, len, &m) || m.dwMsgKind != NPC_D_PVM_NET_MSG_TYPE_REQUEST ||
      m.dwDataLen == 0)
    return;
  Conn* c = conns_.Find(m.dwModuleConnId);
  if (c == nullptr || c->rec.dwBusConnId != m.dwBusConnId) return;
  const NPC_DWORD connId = c->id;
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr) return;
  const NPC_INT slot = c->rec.iCameraSlot;
  if (slot >= 0 && size_t(slot) < NPC_D_PVM_DP_BJHB_MAX_CAMERAS) {
    Camera& cam = d->rec.aCameras[size_t(slot)];
    if (!cam.bUsed || (cam.dwMediaConnId != connId && cam.dwTalkConnId != connId)) return;
    // The peer holds more than a few seconds of video: ask it to drop it.
    if (!cam.bClearCacheSent && cam.iAvgFrameBytes > 0 && cam.iFrameRate > 0 &&
        uint64_t(m.dwAuxWord) >= uint64_t(cam.iAvgFrameBytes) * uint64_t(cam.iFrameRate) * uint64_t(backlogFactor_)) {
      // Asked once; the flag stays set until a redirect clears it.
      cam.bClearCacheSent = true;
      out_.ClearCache(connId, c->rec.dwBusConnId);
      Log("请求对端清除缓存的数据.");
    }
  }
  if (!c->rec.tRecv.Append(m.pData, m.dwDataLen)) {
    // More than the buffer holds without a packet in it.
    Log("NPC_F_PVM_BJHB_DoRecvData receive buffer full; the held bytes were dropped.");
    c->rec.tRecv.Clear();
    // The new bytes start an empty buffer. If they do not fit even there, they are dropped as
    // well.
    if (!c->rec.tRecv.Append(m.pData, m.dwDataLen)) return;
  }
  // One message can complete several packets, and a packet can be spread over several messages, so
  // packets are taken until the parser has no whole one left. An error goes round again, which
  // relies on the parser having moved past the bad bytes.
  for (;;) {
    Conn* cur = conns_.Find(connId);  // a packet may end the link
    if (cur == nullptr) return;
    const int r = NPC_F_PVM_DP_BJHB_PPR_ParserNextProPacket(cur->rec.tRecv, packet_);
    if (r == NPC_D_PVM_DP_BJHB_PPR_ERROR) continue;
    if (r != NPC_D_PVM_DP_BJHB_PPR_PACKET) return;
    // Moved into a local so the bytes stay in place while DoPacket runs; the clear then puts the
    // moved-from member into a known empty state.
    const std::vector<uint8_t> p = std::move(packet_);
    packet_.clear();
    DoPacket(connId, p.data(), p.size());
  }
}

void NPC_C_PVM_DP_BJHB_Protocol::DoPacket(NPC_DWORD connId, const uint8_t* p, size_t len) {
  Conn* c = conns_.Find(connId);
  if (c == nullptr) return;
  Dev* d = devs_.Find(c->rec.dwDevId);
  if (d == nullptr) return;
  Camera* cam = nullptr;
  const NPC_INT slot = c->rec.iCameraSlot;
  if (slot >= 0 && size_t(slot) < NPC_D_PVM_DP_BJHB_MAX_CAMERAS && d->rec.aCameras[size_t(slot)].bUsed)
    cam = &d->rec.aCameras[size_t(slot)];
  const uint32_t magic = npc::RdLe32(p);
  // Media packets are told by their leading word and do not have the command head read below, so
  // they are sorted out first.
  if (NPC_F_PVM_DP_BJHB_IsMediaMagic(magic)) {
    if (cam != nullptr && cam->dwMediaConnId == connId) DoMediaPacket(*d, *cam, p, len);
    return;
  }
  _NPC_S_PVM_DP_BJHB_PRO_HEAD1 h;
  if (!_NPC_S_PVM_DP_BJHB_PRO_HEAD1::Read(p, len, &h)) return;
  switch (h.usCommand) {
    case NPC_D_PVM_DP_BJHB_CMD_GET_MD5:
      if (c->rec.iLogicConnType == NPC_D_PVM_DP_BJHB_LOGIN_CONN_TYPE_GETMD5) DoMd5Reply(*c, *d, p, len);
      return;
    case NPC_D_PVM_DP_BJHB_CMD_LOGIN:
      if (c->rec.iLogicConnType == NPC_D_PVM_DP_BJHB_LOGIN_CONN_TYPE_ORDER && d->rec.dwOrderProTcpConnId == connId)
        DoLoginReply(*d, p, len);
      return;
    case NPC_D_PVM_DP_BJHB_CMD_MONITOR:
      if (cam != nullptr && cam->dwMediaConnId == connId) DoMonitorReply(*d, *cam, p, len);
      return;
    case NPC_D_PVM_DP_BJHB_CMD_START_TALK:
      if (cam != nullptr && cam->dwTalkConnId == connId) DoTalkReply(*d, *cam, p, len);
      return;
    case NPC_D_PVM_DP_BJHB_CMD_STREAM_INFO: DoStreamInfoReply(*d, p, len); return;
    case NPC_D_PVM_DP_BJHB_CMD_KEEPALIVE:
      // The same command code serves two purposes. With a session id it is the reply to a
      // keep-alive; with 0 on the command link it is an alarm report from the device.
      if (h.dwSessionId != 0) {
        Log("保活响应.");
      } else if (c->rec.iLogicConnType == NPC_D_PVM_DP_BJHB_LOGIN_CONN_TYPE_ORDER) {
        DoAlarmReport(*d, p, len);
      }
      return;
    // These replies need no action, but listing them keeps them out of the unknown-command log.
    case NPC_D_PVM_DP_BJHB_CMD_STOP_REALPLAY:
    case NPC_D_PVM_DP_BJHB_CMD_KEY_FRAME:
    case NPC_D_PVM_DP_BJHB_CMD_PTZ:
      return;
    default:
      Log("接收到汉邦设备消息：命令码有误.");
      return;
  }
}

void NPC_C_PVM_DP_BJHB_Protocol::DoMd5Reply(Conn& c, Dev& d, const uint8_t* p, size_t len) {
  if (d.rec.iDevLoginState != NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_WAIT_MD5 || d.rec.dwOrderProTcpConnId != c.id)
    return;
  if (len < NPC_D_PVM_DP_BJHB_MD5_REPLY_SIZE) return;
  // The 16-bit word at offset 12 is the status, with 1 for success, here as in the login, monitor,
  // talk and stream-info replies.
  if (npc::RdLe16(p + 12) != 1) {
    Log("NPC_F_PVM_BJHB_DoProData_GETMD5 the device refused the MD5-code request.");
    // The waiting cameras hear it now rather than at their own time limit.
    AnswerWaiting(d, kErr1);
    DeleteDev(d.id);
    return;
  }
  d.rec.byLoginId = p[16];
  // The command link is left to the timer: a reply at 100 allows it from the first tick at 101 or
  // later.
  d.rec.ulOpenOrderTime = Now() + kOpenOrderDelaySec;
  d.rec.iDevLoginState = NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_HAVE_MD5;
  d.rec.ulStateTime = Now();
  // The MD5-code link is no longer the device's; the timer closes it.
  d.rec.dwOrderProTcpConnId = 0;
}

void NPC_C_PVM_DP_BJHB_Protocol::DoLoginReply(Dev& d, const uint8_t* p, size_t len) {
  if (d.rec.iDevLoginState != NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_WAIT_LOGIN_RESP || len < 16) return;
  const bool ok = npc::RdLe16(p + 12) == 1;
  // The answers go out before the state changes, and they also mark the waiting cameras as
  // connected. A camera added later finds LOGGED_IN and is answered at once in DoCameraConnect.
  AnswerWaiting(d, ok ? kOk : kErr1);
  if (!ok) {
    // Left in its state until the reply limit ends the device.
    Log("NPC_F_PVM_BJHB_DoProData_LOGIN login refused.");
    return;
  }
  // Needed by the later requests for this device, from keep-alive to logout.
  d.rec.dwSessionId = npc::RdLe32(p + 4);
  Log("登录汉邦设备成功.");
  d.rec.iDevLoginState = NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_LOGGED_IN;
  d.rec.ulStateTime = Now();
  d.rec.ulKeepaliveTime = 0;  // the first keep-alive goes at the next tick
}

void NPC_C_PVM_DP_BJHB_Protocol::DoMonitorReply(Dev& d, Camera& cam, const uint8_t* p, size_t len) {
  if (len < 16 || cam.iRealplayFlowState != NPC_D_PVM_DP_BJHB_REALPLAY_FLOW_STATE_MONITOR_SENT) return;
  if (npc::RdLe16(p + 12) == 1) {
    Log("实时监视请求响应：成功.");
    cam.tOrder.Answer(out_, kOk);
    cam.iRealplayFlowState = NPC_D_PVM_DP_BJHB_REALPLAY_FLOW_STATE_PLAYING;
    cam.ulStateTime = Now();
    // Asks for a key frame over the command link, since the viewer's decoder cannot start in the
    // middle of a picture group.
    const size_t n = NPC_F_PVM_DP_BJHB_PGT_Generate_GetKeyFrame(work_.data(), work_.size(), d.rec.dwSessionId);
    Send(d.rec.dwOrderProTcpConnId, work_.data(), n);
    return;
  }
  char text[96];
  std::snprintf(text, sizeof(text), "实时监视请求响应：失败：%u", unsigned(npc::RdLe16(p + 14)));
  Log(text);
  cam.tOrder.Answer(out_, kErr3);
}

void NPC_C_PVM_DP_BJHB_Protocol::DoTalkReply(Dev& d, Camera& cam, const uint8_t* p, size_t len) {
  if (len < 16) return;
  if (npc::RdLe16(p + 12) != 1) {
    Log("对讲请求响应：打开对讲失败.");
    cam.tTalkOrder.Answer(out_, kErr2);
    return;
  }
  Log("对讲请求响应：打开对讲成功.");
  // Talk is open; 1 stood for opening. DoStartTalk takes a new order only in state 0.
  cam.iTalkState = 2;
  // One packet of silence opens the device's speaker (A-law 0xD5 is 0).
  const size_t n = NPC_F_PVM_DP_BJHB_PGT_Generate_Talk_SendMedia(work_.data(), work_.size(), kTalkOpenBytes);
  if (n != 0) {
    std::memset(work_.data() + NPC_D_PVM_DP_BJHB_TALK_HEAD_SIZE, 0xD5, kTalkOpenBytes);
    Send(cam.dwTalkConnId, work_.data(), n);
  }
  cam.tTalkOrder.Answer(out_, kOk);
  (void)d;
}

void NPC_C_PVM_DP_BJHB_Protocol::DoStreamInfoReply(Dev& d, const uint8_t* p, size_t len) {
  if (len < NPC_D_PVM_DP_BJHB_STREAM_INFO_REPLY_SIZE) {
    Log("NPC_F_PVM_BJHB_DoProData_GetStreamInfo reply too short.");
    return;
  }
  const int channel = p[16];
  Camera* cam = nullptr;
  if (channel < int(NPC_D_PVM_DP_BJHB_MAX_CAMERAS) && d.rec.aCameras[size_t(channel)].bUsed)
    cam = &d.rec.aCameras[size_t(channel)];
  if (cam == nullptr) {
    // A camera normally sits in the slot of its channel number, but a number beyond the table or a
    // slot already taken puts it elsewhere, so the channel is searched for as well.
    for (Camera& c : d.rec.aCameras)
      if (cam == nullptr && c.bUsed && c.iChannel == channel) cam = &c;
  }
  if (cam == nullptr) {
    Log("NPC_F_PVM_BJHB_DoProData_GetStreamInfo no camera of that channel.");
    return;
  }
  if (npc::RdLe16(p + 12) == 1) {
    // The rate is at offset 30 for stream 0 and at 42 for the other. It is capped before the cast,
    // so 5000 becomes 1000 and a huge value cannot turn negative.
    const uint32_t rate = npc::RdLe32(p + (cam->iStreamNo == 0 ? 30 : 42));
    cam->iFrameRate = rate > 1000 ? 1000 : NPC_INT(rate);
  } else {
    // Without a reported rate a low one is assumed, which lets the backlog test in DoRecvData work
    // all the same.
    cam->iFrameRate = 10;
  }
}

void NPC_C_PVM_DP_BJHB_Protocol::DoAlarmReport(Dev& d, const uint8_t* p, size_t len) {
  _NPC_S_PVM_ORDER_ALARM_DATA a;
  a.dwVendorId = NPC_DWORD(out_.VendorId());
  const size_t body = npc::RdLe16(p + 10);
  if (body == NPC_D_PVM_DP_BJHB_ALARM_BODY_SIZE && len >= 16 + body) {
    const uint8_t* b = p + 16;
    struct Kind {
      size_t offset, channels;
      NPC_INT type;
      const char* text;
    };
    // The body is a row of flag tables, one byte per channel, and the order here is the priority.
    // If bytes 130 and 261 are both 1, motion on channel 5 (261 - 256) is reported as type 2, and
    // the picture loss on channel 2 (130 - 128) is not.
    static constexpr Kind kKinds[] = {
        {256, 128, 2, "移动侦测报警"}, {384, 128, 3, "视频遮挡报警"}, {128, 128, 4, "视频丢失报警"},
        {0, 128, 5, "探头报警"},       {512, 16, 1, "设备故障报警"},
    };
    bool found = false;
    for (const Kind& k : kKinds) {
      for (size_t ch = 0; ch < k.channels && !found; ++ch) {
        if (b[k.offset + ch] != 1) continue;
        found = true;
        a.iAlarmType = k.type;
        a.sAlarmText = k.text;
        if (ch < NPC_D_PVM_DP_BJHB_MAX_CAMERAS) {
          const Camera& cam = d.rec.aCameras[ch];
          // The camera is named only if its alarm flag was switched on by an order; the alarm
          // itself is passed up in either case.
          if (cam.bUsed && cam.bAlarm) a.dwCameraConnId = cam.dwCameraConnId;
        }
      }
      if (found) break;
    }
  }
  // Sent even when no flag was set or the body had another size; the type and text then keep the
  // message's defaults.
  const NPC_PVM_BYTES m = a.Encode();
  if (!out_.SendUp(m.data(), m.size())) Log("NPC_F_PVM_BJHB_DoProData_Alarm NPC_F_PVM_BJHB_SendOrderEventData fail.");
}

void NPC_C_PVM_DP_BJHB_Protocol::DoMediaPacket(Dev& d, Camera& cam, const uint8_t* p, size_t len) {
  (void)d;
  // When the buffer cannot take the packet, the held data is dropped with it, and the gate starts
  // over because frames have been lost.
  if (!cam.tMedia.Append(p, len)) {
    cam.tMedia.Clear();
    cam.tGate.Reset();
    return;
  }
  for (;;) {
    _NPC_S_MON_MEDIA_FRAME_HEAD h;
    bool waitI = false;
    const int r = NPC_F_PVM_DP_BJHB_SP_GetFrameData(cam.tMedia, &h, frame_, &waitI);
    if (waitI) cam.tGate.Reset();
    if (r != 1) return;
    const NPC_INT n = NPC_INT(frame_.size());
    if (h.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO && h.dwFrameType == NPC_D_MON_FRAME_TYPE_I) {
      // A new I-frame closes the previous group and gives its average. A group of 50 frames with
      // 250000 bytes yields 5000, the figure DoRecvData uses for its backlog limit.
      if (cam.iBytesSinceI > 0 && cam.iFramesSinceI > 0) cam.iAvgFrameBytes = cam.iBytesSinceI / cam.iFramesSinceI;
      cam.iFramesSinceI = 1;
      cam.iBytesSinceI = n;
    } else {
      ++cam.iFramesSinceI;
      // Bounded: a stream without I-frames cannot overflow the counters.
      if (cam.iBytesSinceI < 0x40000000 - n) cam.iBytesSinceI += n;
    }
    // Placed after the counting, so the averages are kept up even while frames are held back. The
    // loop goes on, since the buffer must still be emptied.
    if (cam.iRealplayFlowState != NPC_D_PVM_DP_BJHB_REALPLAY_FLOW_STATE_PLAYING || !cam.tGate.Pass(h)) continue;
    if (frame_.empty()) {
      Log("NPC_F_PVM_BJHB_SendMediaDataToUp in_pMediaDataBuf == NULL || in_iMediaDataLen <= 0.");
      continue;
    }
    // In H.264 the low five bits of the first byte give the unit type, and 7 is a sequence
    // parameter set: 0x67 & 0x1F is 7. Finding it at byte 0 means the start code is missing, so
    // one is put in front. A frame that already has one begins with 0 and is left alone.
    if (h.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO && (frame_[0] & 0x1F) == 7) {
      static const uint8_t kStart[4] = {0, 0, 0, 1};
      frame_.insert(frame_.begin(), kStart, kStart + 4);
    }
    // Taken after the insertion, so a frame of 1000 bytes that gained a start code is announced as
    // 1004.
    h.dwDataLen = NPC_DWORD(frame_.size());
    out_.SendMedia(cam.dwCameraConnId, h, frame_.data(), frame_.size());
  }
}

// ---- orders ------------------------------------------------------------------------------

void NPC_C_PVM_DP_BJHB_Protocol::NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) {
  _NPC_S_PVM_ORDER_MSG_HEAD head;
  if (msg == nullptr || len <= 0 || !_NPC_S_PVM_ORDER_MSG_HEAD::Read(msg, size_t(len), &head)) return;
  const size_t n = size_t(len);
  if (head.dwOrderId == NPC_D_PVM_ORDER_MEDIA_DATA) return;  // talk audio down: not sent on
  NPC_DWORD camId = 0;
  // The minimum length guarantees that the camera's connection id at offset 24 can be read in
  // full.
  if (!NPC_F_PVM_ORDER_GetCameraConnId(msg, n, &camId) || n < kCameraOrderMin) {
    out_.AnswerOrder(msg, n, kErr1);
    return;
  }
  switch (head.dwOrderId) {
    case NPC_D_PVM_ORDER_CAMERA_CONNECT: DoCameraConnect(msg, n); return;
    case NPC_D_PVM_ORDER_CAMERA_DISCONNECT: DoCameraDisconnect(msg, n, camId); return;
    case NPC_D_PVM_ORDER_OPEN_REALPLAY: DoOpenRealplay(msg, n, camId); return;
    case NPC_D_PVM_ORDER_CLOSE_REALPLAY: DoCloseRealplay(msg, n, camId); return;
    case NPC_D_PVM_ORDER_PTZ: DoPtz(msg, n, camId); return;
    case NPC_D_PVM_ORDER_START_TALK: DoStartTalk(msg, n, camId); return;
    case NPC_D_PVM_ORDER_START_GET_ALARM: DoAlarmFlag(msg, n, camId, true); return;
    case NPC_D_PVM_ORDER_STOP_GET_ALARM: DoAlarmFlag(msg, n, camId, false); return;
    default:
      // Orders these devices do not serve are refused at once, so no caller
      // waits for an answer that never comes.
      out_.AnswerOrder(msg, n, NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
      return;
  }
}

void NPC_C_PVM_DP_BJHB_Protocol::DoCameraConnect(const uint8_t* msg, size_t len) {
  Log("上层命令数据：连接摄像机.");
  npc::dp::NPC_S_PVM_DP_CONNECT_PARAMS p;
  // Values longer than the device record holds are refused, never cut.
  if (!npc::dp::NPC_F_PVM_DP_ReadConnectOrder(msg, len, &p) || p.iChannel < 0 || p.iChannel > 255 ||
      p.iStream < 0 || p.iStream > 255) {
    Log("NPC_F_PVM_BJHB_DoOrderData_ORDER_CAMERA_CONNECT NPC_F_MPI_MON_VCP_P2PGeneral_GetConnParam fail.");
    out_.AnswerOrder(msg, len, kErr1);
    return;
  }
  // Cameras of one device share a record, and with it one login and one command link.
  Dev* d = npc::dp::NPC_F_PVM_DP_FindOrMakeDevice(devs_, p, nullptr);
  if (d == nullptr) {
    Log("NPC_F_PVM_BJHB_CreateDevData not idle pos.");
    out_.AnswerOrder(msg, len, kErr2);
    return;
  }
  const NPC_DWORD devRecId = d->id;
  for (const Camera& c : d->rec.aCameras) {
    // The same channel may be connected twice with different streams, but not twice with the same
    // one. No device needs dropping here, as the match proves it is in use.
    if (c.bUsed && c.iChannel == p.iChannel && c.iStreamNo == p.iStream) {
      out_.AnswerOrder(msg, len, kErr3);
      return;
    }
  }
  size_t slot = NPC_D_PVM_DP_BJHB_MAX_CAMERAS;
  // The slot equal to the channel number is preferred; otherwise the first free one is taken. If
  // channel 3 is connected with both streams on an empty device, the first gets slot 3 and the
  // second slot 0.
  if (size_t(p.iChannel) < NPC_D_PVM_DP_BJHB_MAX_CAMERAS && !d->rec.aCameras[size_t(p.iChannel)].bUsed)
    slot = size_t(p.iChannel);
  for (size_t i = 0; slot == NPC_D_PVM_DP_BJHB_MAX_CAMERAS && i < NPC_D_PVM_DP_BJHB_MAX_CAMERAS; ++i)
    if (!d->rec.aCameras[i].bUsed) slot = i;
  // Undoes a device record made just for this order, but leaves one that other cameras are using.
  auto dropNewDevice = [&] {
    bool any = false;
    for (const Camera& c : d->rec.aCameras) any = any || c.bUsed;
    if (!any) DeleteDev(devRecId);
  };
  if (slot == NPC_D_PVM_DP_BJHB_MAX_CAMERAS) {
    out_.AnswerOrder(msg, len, kErr4);
    dropNewDevice();
    return;
  }
  Camera& cam = d->rec.aCameras[slot];
  cam = Camera{};
  cam.bUsed = true;
  cam.iChannel = p.iChannel;
  cam.iStreamNo = p.iStream;
  // The key by which FindCamera recognises this camera in later orders.
  cam.dwCameraConnId = npc::RdLe32(msg + 24);
  cam.ulCreateTime = Now();
  cam.ulStreamInfoTime = Now();
  cam.ulStateTime = Now();
  if (!cam.tOrder.Save(msg, len)) {
    cam = Camera{};
    out_.AnswerOrder(msg, len, kErr5);
    dropNewDevice();
    return;
  }
  cam.iConnectState = 1;
  // In the other states the order stays saved and is answered by AnswerWaiting or by a time limit.
  if (d->rec.iDevLoginState == NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_LOGGED_IN) {
    cam.iConnectState = 2;
    cam.tOrder.Answer(out_, kOk);
    return;
  }
  // Only an idle device starts a login; a camera that arrives while one is running simply joins
  // the wait.
  if (d->rec.iDevLoginState == NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_IDLE && !StartLogin(*d)) {
    cam.tOrder.Answer(out_, kErr6);
    DeleteDev(devRecId);
  }
}

void NPC_C_PVM_DP_BJHB_Protocol::DoCameraDisconnect(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Log("上层命令数据：断开摄像机连接.");
  Dev* d = nullptr;
  Camera* cam = nullptr;
  // The slot number is the distance from the start of the camera array. An unknown camera is
  // answered with success too, since it is already gone.
  if (FindCamera(camId, &d, &cam)) DeleteCamera(*d, size_t(cam - d->rec.aCameras.data()));
  out_.AnswerOrder(msg, len, kOk);
}

void NPC_C_PVM_DP_BJHB_Protocol::DoOpenRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Log("上层命令数据：打开实时预览.");
  Dev* d = nullptr;
  Camera* cam = nullptr;
  if (!FindCamera(camId, &d, &cam)) {
    out_.AnswerOrder(msg, len, kErr1);
    return;
  }
  if (cam->iRealplayFlowState != NPC_D_PVM_DP_BJHB_REALPLAY_FLOW_STATE_IDLE) {
    Log("NPC_F_PVM_BJHB_DoOrderData_ORDER_OPEN_REALPLAY state fail.");
    out_.AnswerOrder(msg, len, kErr2);
    return;
  }
  if (!cam->tOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, kErr4);
    return;
  }
  if (len >= 32) {
    // The stream at offset 28 is optional. 0 or 1 replaces the choice made at connect; another
    // value or a shorter order keeps it.
    const uint32_t s = npc::RdLe32(msg + 28);
    if (s == 0 || s == 1) cam->iStreamNo = NPC_INT(s);
  }
  Log("开始启动摄像机实时预览.");
  const NPC_INT slot = NPC_INT(cam - d->rec.aCameras.data());
  Conn* c = CreateConn(NPC_D_PVM_DP_BJHB_CONN_TYPE_MEDIA, *d, slot);
  // The flow state is still idle at this point, so the caller may order the preview again.
  if (c == nullptr) {
    cam->tOrder.Answer(out_, kErr2);
    return;
  }
  cam->dwMediaConnId = c->id;
  cam->tMedia.Clear();
  cam->tGate.Reset();
  cam->iRealplayFlowState = NPC_D_PVM_DP_BJHB_REALPLAY_FLOW_STATE_MEDIA_CONNECTING;
  cam->ulStateTime = Now();
}

void NPC_C_PVM_DP_BJHB_Protocol::DoCloseRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Log("上层命令数据：关闭实时预览.");
  Dev* d = nullptr;
  Camera* cam = nullptr;
  if (!FindCamera(camId, &d, &cam)) {
    out_.AnswerOrder(msg, len, kErr1);
    return;
  }
  if (conns_.Find(d->rec.dwOrderProTcpConnId) == nullptr ||
      d->rec.iDevLoginState != NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_LOGGED_IN) {
    Log("NPC_F_PVM_BJHB_StopCameraRealplayFlow in_pDevData->dwOrderProTcpConnId == 0.");
  } else {
    const size_t n = NPC_F_PVM_DP_BJHB_PGT_Generate_StopRealplay(work_.data(), work_.size(), d->rec.dwSessionId,
                                                                 cam->iChannel, cam->iStreamNo);
    // The stop request uses the command link and has to go out before DeleteCamera, which may
    // close that link along with the device.
    Send(d->rec.dwOrderProTcpConnId, work_.data(), n);
  }
  // Closing the preview removes the camera record as well, so another preview needs a new connect
  // order first.
  DeleteCamera(*d, size_t(cam - d->rec.aCameras.data()));
  out_.AnswerOrder(msg, len, kOk);
}

void NPC_C_PVM_DP_BJHB_Protocol::DoPtz(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Log("上层命令数据：云台控制.");
  Dev* d = nullptr;
  Camera* cam = nullptr;
  if (!FindCamera(camId, &d, &cam)) {
    out_.AnswerOrder(msg, len, kErr1);
    return;
  }
  if (conns_.Find(d->rec.dwOrderProTcpConnId) == nullptr ||
      d->rec.iDevLoginState != NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_LOGGED_IN) {
    out_.AnswerOrder(msg, len, kErr2);
    return;
  }
  NPC_INT result = kOk;
  if (len >= 32) {
    const uint32_t command = npc::RdLe32(msg + 28);
    const uint32_t code = PtzCode(command);
    // A command without a device code sends nothing and is still answered with kOk.
    if (code != 0) {
      const size_t n = NPC_F_PVM_DP_BJHB_PGT_Generate_C13_PTZ_REQ(work_.data(), work_.size(), d->rec.dwSessionId,
                                                                  cam->iChannel, code);
      if (!Send(d->rec.dwOrderProTcpConnId, work_.data(), n)) {
        Log("NPC_F_PVM_BJHB_DoOrderData_ORDER_PTZ NPC_F_PVM_BJHB_PRO_SendHbProData_C13_PTZ_REQ fail.");
        result = kErr3;
      }
    }
  }
  if (!out_.AnswerOrder(msg, len, result)) Log("NPC_F_PVM_BJHB_DoOrderData_ORDER_PTZ NPC_F_PVM_BJHB_SendOrderEventData fail.");
}

void NPC_C_PVM_DP_BJHB_Protocol::DoStartTalk(const uint8_t* msg, size_t len, NPC_DWORD camId) {
  Log("上层命令数据：开始对讲.");
  Dev* d = nullptr;
  Camera* cam = nullptr;
  if (!FindCamera(camId, &d, &cam)) {
    out_.AnswerOrder(msg, len, kErr1);
    return;
  }
  // The state is tested first, so while talk is opening or open, Save does not run and cannot
  // disturb the order already held.
  if (cam->iTalkState != 0 || !cam->tTalkOrder.Save(msg, len)) {
    out_.AnswerOrder(msg, len, kErr4);
    return;
  }
  Conn* c = CreateConn(NPC_D_PVM_DP_BJHB_CONN_TYPE_TALK, *d, NPC_INT(cam - d->rec.aCameras.data()));
  if (c == nullptr) {
    cam->tTalkOrder.Answer(out_, kErr4);
    return;
  }
  cam->dwTalkConnId = c->id;
  cam->iTalkState = 1;
}

void NPC_C_PVM_DP_BJHB_Protocol::DoAlarmFlag(const uint8_t* msg, size_t len, NPC_DWORD camId, bool on) {
  Log(on ? "上层命令数据：开始接收报警." : "上层命令数据：停止接收报警.");
  Dev* d = nullptr;
  Camera* cam = nullptr;
  if (!FindCamera(camId, &d, &cam)) {
    out_.AnswerOrder(msg, len, kErr1);
    return;
  }
  // Nothing is sent to the device: the flag only decides whether DoAlarmReport names this camera.
  cam->bAlarm = on;
  out_.AnswerOrder(msg, len, kOk);
}

// ---- timers --------------------------------------------------------------------------------

void NPC_C_PVM_DP_BJHB_Protocol::NPC_F_PVM_Timer() {
  const uint64_t now = Now();
  devs_.ForEach([&](Dev& d) {
    const NPC_DWORD id = d.id;
    // A false result means the device was deleted, so d is dead and its cameras must not be
    // visited.
    if (!DoDevTimer(d, now) || devs_.Find(id) == nullptr) return;
    DoCameraTimer(d, now);
  });
  conns_.ForEach([&](Conn& c) {
    // Links of the other kinds have no lifetime of their own and end with their camera or device.
    if (c.rec.iLogicConnType != NPC_D_PVM_DP_BJHB_LOGIN_CONN_TYPE_GETMD5) return;
    // The MD5-code link is closed 10 s after its request.
    if (devs_.Find(c.rec.dwDevId) == nullptr || (c.rec.bMd5Sent && now >= c.rec.ulMd5SentTime + kMd5LinkLifeSec))
      DeleteConn(c.id);
  });
}

// Returns false exactly when the device has been deleted; the caller must then leave d alone.
// Waiting cameras are answered first in each such case.
bool NPC_C_PVM_DP_BJHB_Protocol::DoDevTimer(Dev& d, uint64_t now) {
  switch (d.rec.iDevLoginState) {
    case NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_CONNECTING:
      if (now > d.rec.ulStateTime + kConnectingLimitSec) {
        AnswerWaiting(d, kErr6);
        DeleteDev(d.id);
        return false;
      }
      return true;
    case NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_WAIT_LOGIN_RESP:
      if (now >= d.rec.ulStateTime + kLoginReplyLimitSec) {
        AnswerWaiting(d, kErr7);
        DeleteDev(d.id);
        return false;
      }
      return true;
    case NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_LOGGED_IN:
      // 0 means that none has been sent since the login, so the first goes out at once and the
      // next ones follow at least 10 seconds apart.
      if (d.rec.ulKeepaliveTime == 0 || now >= d.rec.ulKeepaliveTime + kKeepaliveSec) {
        const size_t n =
            NPC_F_PVM_DP_BJHB_PGT_Generate_C1_KEEPALIVE_REQ(work_.data(), work_.size(), d.rec.dwSessionId);
        Send(d.rec.dwOrderProTcpConnId, work_.data(), n);
        d.rec.ulKeepaliveTime = now;
      }
      return true;
    case NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_HAVE_MD5:
      if (now >= d.rec.ulOpenOrderTime) OpenOrderLink(d);  // retried at the next tick on failure
      return true;
    case NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_WAIT_MD5:
      // A device that never sends its MD5 code ends like a link that never
      // came up.
      if (now > d.rec.ulStateTime + kConnectingLimitSec) {
        AnswerWaiting(d, kErr6);
        DeleteDev(d.id);
        return false;
      }
      return true;
    default:
      return true;
  }
}

void NPC_C_PVM_DP_BJHB_Protocol::DoCameraTimer(Dev& d, uint64_t now) {
  const NPC_DWORD devId = d.id;
  for (size_t i = 0; i < NPC_D_PVM_DP_BJHB_MAX_CAMERAS; ++i) {
    // Looked up again for each slot, because deleting the last camera in the previous round may
    // have taken the device with it.
    Dev* cur = devs_.Find(devId);
    if (cur == nullptr) return;
    Camera& cam = cur->rec.aCameras[i];
    if (!cam.bUsed) continue;
    if (cam.iConnectState == 1) {
      // A camera that began waiting at 100 is given up at 132. That is earlier than the device's
      // own limit for a link that started at the same moment, and if this was its last camera, the
      // device goes too.
      if (now >= cam.ulStateTime + kCameraWaitLimitSec) {
        cam.tOrder.Answer(out_, kErr4);
        DeleteCamera(*cur, i);
      }
      continue;
    }
    if (cur->rec.iDevLoginState == NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_LOGGED_IN &&
        now >= cam.ulStreamInfoTime + kStreamInfoSec) {
      // Counted from the camera's creation, so the first query goes out after 30 seconds and the
      // frame rate is not known before its reply.
      cam.ulStreamInfoTime = now;
      Log("发送汉邦协议数据：获取视频流信息");
      const size_t n = NPC_F_PVM_DP_BJHB_PGT_Generate_C14_GetStreamInfo_REQ(work_.data(), work_.size(),
                                                                            cur->rec.dwSessionId, cam.iChannel);
      Send(cur->rec.dwOrderProTcpConnId, work_.data(), n);
    }
  }
}
