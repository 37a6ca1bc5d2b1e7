/*
 * Drives one camera behind a stream server through a single transport client. Connect starts the
 * client, sends the login body and keeps the camera id from the answer; later requests put that id
 * in their first word and go through Call, which turns a transport failure into 6 and a refusal by
 * the server into 7. Pushed packets arrive by the transport callbacks and end up with the media
 * callback, in the frame list or in DeliverAlarm. A timer callback watches for silence during a
 * play and shares the play state, media flags and last media time with the play methods. Downloads
 * are pulled instead: bytes gather in a buffer, whole records become frames and the caller takes
 * them one at a time. Operations this protocol does not serve return 0 with emptied outputs.
 */
#include "npc/camera/NPC_VPI_NSPB_Camera.h"

#include <cstring>

#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/camera/NPC_VPI_NXTP_CameraPr.h"
#include "npc/camera/NPC_VPI_TOOLS_AlarmList.h"
#include "npc/net/NPC_SMP_COM_TRANS_PrWork.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

namespace {

using Body = std::vector<NPC_BYTE>;

// A zeroed body of n bytes with a writer over it.
struct BodyBuilder {
  // The writer is built over the vector's storage, so bytes must stay declared before w: members
  // are initialised in declaration order. A copy of the struct would have a writer that still
  // points into the first one's buffer. Bytes that no write covers stay zero.
  explicit BodyBuilder(size_t n) : bytes(n, 0), w(bytes.data(), bytes.size()) {}
  Body bytes;
  npc::ByteWriter w;
};

// Turns a list of words into a body of 4 bytes each, little-endian, in list order. Words({cam, 1,
// 0, 0, 0}) gives 20 bytes with the camera id at +0 and the 1 at +4.
Body Words(std::initializer_list<NPC_DWORD> words) {
  BodyBuilder b(words.size() * 4);
  for (NPC_DWORD v : words) b.w.Le32(v);
  return b.bytes;
}

// Clears the output pointer and length of a stub.
void ClearOut(NPC_BYTE** data, NPC_INT* len) {
  // Either pointer may be null, so a caller can leave out the output it does not want.
  if (data) *data = nullptr;
  if (len) *len = 0;
}

}  // namespace

// Opens no link; that waits for Connect. Null addresses become empty strings and longer ones are
// cut to 127 characters. An empty second address or a second port of 0 means there is no fallback
// server.
NPC_C_VPI_NSPB_Camera::NPC_C_VPI_NSPB_Camera(const NPC_CHAR* serverAddr, NPC_USHORT port,
                                             const NPC_CHAR* server2Addr, NPC_USHORT port2,
                                             NPC_INT msgLanguage, NPC_INT requestTimeoutMs,
                                             NPC_INT mediaTimeoutSec)
    : sServerAddr_(serverAddr ? std::string(serverAddr).substr(0, 127) : std::string()),
      usServerPort_(port),
      sServer2Addr_(server2Addr ? std::string(server2Addr).substr(0, 127) : std::string()),
      usServer2Port_(port2),
      iRequestTimeoutMs_(requestTimeoutMs),
      iMediaTimeoutSec_(mediaTimeoutSec) {
  iMsgLanguage = msgLanguage;
}

NPC_C_VPI_NSPB_Camera::~NPC_C_VPI_NSPB_Camera() {
  // The transport callbacks hold a raw pointer to this object, so the client has to be stopped
  // while the members still exist. In a destructor the call resolves to this class's own version,
  // whatever was derived from it.
  NPC_F_MPI_MON_Camera_Disconnect();
  // The frame and alarm lists go with the base.
}

// sLinked_ keeps its text after a disconnect and is also set by an attempt that failed, so the
// transport handle decides whether it means anything.
std::string NPC_C_VPI_NSPB_Camera::LinkedServer() const { return hTrans_ ? sLinked_ : ""; }

bool NPC_C_VPI_NSPB_Camera::Connected() const {
  // The state is loaded once, so both comparisons judge the same value even when a callback
  // changes it in between. Connecting passes as connected here; only the not-connected and lost
  // states fail.
  NPC_INT s = iState.load();
  return s != NPC_D_MPI_MON_CAMERA_STATE_NOT_CONNECTED && s != NPC_D_MPI_MON_CAMERA_STATE_LOST;
}

// Guard at the head of an operation: true means the caller must give up, and error 107 with the
// operation's own text is already recorded. When connected it leaves the last error alone.
bool NPC_C_VPI_NSPB_Camera::NoConnect(const char* en, const char* zh) {
  if (Connected()) return false;
  NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(107, Txt(en, zh));
  return true;
}

// Sends one request and waits up to waitMs for its answer. It returns 6 when the transport call
// itself failed, 7 when the server answered with a nonzero result, and 0 otherwise, with the
// matching text recorded as last error. Callers still have to check the answer's length, since 0
// says nothing about how many bytes came.
NPC_INT NPC_C_VPI_NSPB_Camera::Call(NPC_DWORD funcId, const Body& body, NPC_INT waitMs,
                                    const char* opEn, const char* opZh, const char* failEn,
                                    const char* failZh, Body* answer) {
  NPC_INT result = 0;
  NPC_BYTE* buf = nullptr;
  NPC_INT cap = 0;
  NPC_INT len = 0;
  NPC_INT ret = NPC_F_SMP_COM_TRANS_CallRemoteProcess(hTrans_, funcId, body.data(),
                                                      NPC_INT(body.size()), &result, &buf, &cap,
                                                      &len, waitMs);
  // Cleared before anything else, so a failed call cannot leave bytes of an earlier answer behind.
  // The answer is filled whenever the transport succeeded, even if the server's result is a
  // refusal.
  if (answer) answer->clear();
  if (ret == 0 && answer && buf && len > 0) answer->assign(buf, buf + len);
  // The transport hands out this buffer, so it goes back through the transport's own release.
  // Doing it here, after the copy and before the error branches, covers each way out of the
  // method.
  if (buf) NPC_F_SMP_COM_TRANS_ReleaseDataBuf(buf);
  if (ret != 0) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        6, NPC_F_VPI_NXTP_PR_CallFailText(iMsgLanguage, Txt(opEn, opZh), ret));
    return 6;
  }
  if (result != 0) {
    // The failure texts must hold exactly one %ld, to which the server's result is passed as a
    // long.
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(7, npc::Format(Txt(failEn, failZh), long(result)));
    return 7;
  }
  return 0;
}

// ---------------------------------------------------------------- connection

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_Connect(NPC_INT waitMs) {
  // Calling this on a link that is up or coming up records 104 or 105 and also takes that link
  // down. The caller gets the code back and has to call again for a new connection.
  NPC_INT state = iState.load();
  if (state == NPC_D_MPI_MON_CAMERA_STATE_CONNECTING ||
      state == NPC_D_MPI_MON_CAMERA_STATE_CONNECTED) {
    bool connecting = state == NPC_D_MPI_MON_CAMERA_STATE_CONNECTING;
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(connecting ? 104 : 105,
                                             connecting ? Txt("Connecting.", "正在连接。")
                                                        : Txt("Connected.", "已经连接。"));
    NPC_F_MPI_MON_Camera_Disconnect();
    return connecting ? 104 : 105;
  }
  NPC_INT code = 0;
  // Records one code and returns another, because the two can differ: a timer that does not start
  // is recorded as 2 but returned as 1. It only sets code; the caller still has to leave the
  // block.
  auto fail = [&](NPC_INT c, NPC_INT ret, const char* en, const char* zh) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(c, Txt(en, zh));
    code = ret;
  };
  do {
    // The lists must exist before the client starts, since its receive callback may put frames and
    // alarms into them at once. Lists from an earlier connection are emptied and used again, not
    // replaced, because another thread may still hold on to them.
    if (hFrameList)
      NPC_F_VPI_TOOLS_MFL_ClearListData(hFrameList);
    else if (!(hFrameList = NPC_F_VPI_TOOLS_MFL_CreateFrameList(NPC_D_VPI_NSPB_FRAME_LIST_SIZE))) {
      fail(4, 4, "Create frame list fail.", "创建帧列表失败。");
      break;
    }
    if (hAlarmList)
      NPC_F_VPI_TOOLS_AL_ClearListData(hAlarmList);
    else if (!(hAlarmList =
                   NPC_F_VPI_TOOLS_AL_CreateAlarmList(NPC_D_VPI_TOOLS_AL_SERVER_CAMERA_MAX))) {
      fail(4, 4, "Create alarm list fail.", "创建报警列表失败。");
      break;
    }
    iState.store(NPC_D_MPI_MON_CAMERA_STATE_CONNECTING);
    // A lost link only changes the state and leaves its client in place, so a reconnect after a
    // loss finds the old handle here and must stop it before starting a new one.
    if (hTrans_) {
      NPC_F_SMP_COM_TRANS_StopClient(hTrans_);
      hTrans_ = nullptr;
    }
    hTrans_ = NPC_F_SMP_COM_TRANS_StartClient(sServerAddr_.c_str(), usServerPort_,
                                              NPC_F_VPI_NSPB_TRANS_CALLBACK_RecvData, this, 0);
    sLinked_ = sServerAddr_ + ":" + std::to_string(usServerPort_);
    // The second server is tried only when no client could be started for the first. A login
    // refused by the first server does not lead here.
    if (!hTrans_ && !sServer2Addr_.empty() && usServer2Port_ != 0) {
      npc::LogF(2, "Connect stream server %s:%u fail, try the second server %s:%u.",
                sServerAddr_.c_str(), unsigned(usServerPort_), sServer2Addr_.c_str(),
                unsigned(usServer2Port_));
      hTrans_ = NPC_F_SMP_COM_TRANS_StartClient(sServer2Addr_.c_str(), usServer2Port_,
                                                NPC_F_VPI_NSPB_TRANS_CALLBACK_RecvData, this, 0);
      sLinked_ = sServer2Addr_ + ":" + std::to_string(usServer2Port_);
    }
    if (!hTrans_) {
      fail(2, 2, "Connect camera fail.", "连接摄像机失败。");
      break;
    }
    NPC_F_SMP_COM_TRANS_SetStateNotifyCallback(hTrans_, NPC_F_VPI_NSPB_TRANS_CALLBACK_ConnectState,
                                               this);
    if (!NPC_F_SMP_COM_TRANS_StartTimer(hTrans_, 1, NPC_D_VPI_NSPB_TIMER_ID,
                                        NPC_F_VPI_NSPB_TRANS_CALLBACK_Timer, this)) {
      fail(2, 1, "Start timer fail.", "启动定时器失败。");
      break;
    }
    // The fields add up to 32 + 4 + 1024 + 4 = 1064 bytes. The last word goes out as 0 at +1060,
    // the same place where the answer carries the camera id.
    BodyBuilder b(NPC_D_VPI_NSPB_CONNECT_LEN);
    b.w.FixedStr(sDevId, 32);
    b.w.Le32(dwVendorId);
    b.w.FixedStr(sConnParam, 1024);
    b.w.Le32(0);
    Body ans;
    NPC_INT result = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT cap = 0, len = 0;
    // Call() is not used because it folds each nonzero result into 7, while the switch below needs
    // the result itself to tell a wrong user from a wrong password.
    NPC_INT ret = NPC_F_SMP_COM_TRANS_CallRemoteProcess(
        hTrans_, NPC_D_VPI_NSPB_FUNC_CONNECT, b.bytes.data(), NPC_INT(b.bytes.size()), &result,
        &buf, &cap, &len, waitMs);
    if (ret == 0 && buf && len > 0) ans.assign(buf, buf + len);
    if (buf) NPC_F_SMP_COM_TRANS_ReleaseDataBuf(buf);
    if (ret != 0) {
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
          6, NPC_F_VPI_NXTP_PR_CallFailText(iMsgLanguage, Txt("Connect camera", "连接摄像机"), ret));
      code = 6;
      break;
    }
    // Maps the server's result to the caller's code: 3 gives 101, 4 gives 102, 5 gives 103, 33
    // gives 113 and other nonzero values give 7. A break in here leaves only the switch, so code
    // is tested again right after it.
    switch (result) {
      case 0: break;
      case 3: fail(101, 101, "Connect camera fail, userid error.", "连接摄像机失败，用户ID错误。"); break;
      case 4: fail(102, 102, "Connect camera fail, pwd error.", "连接摄像机失败，密码错误。"); break;
      case 5:
        fail(103, 103, "Connect camera fail, user or pwd error.", "连接摄像机失败，用户名或密码错误。");
        break;
      case 33:
        fail(113, 113, "Connect camera fail, Account has been logged.", "连接摄像机失败，账号已登录。");
        break;
      default:
        NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
            7, npc::Format(Txt("Connect camera fail, ret is %ld.", "连接摄像机失败，返回值为%ld。"),
                           long(result)));
        code = 7;
        break;
    }
    if (code != 0) break;
    if (ans.size() < NPC_D_VPI_NSPB_CONNECT_LEN) {
      // The camera id sits at +1060; a shorter answer cannot name it.
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
          7, npc::Format(Txt("Connect camera fail, answer of %d bytes.", "连接摄像机失败，应答长度%d。"),
                         int(ans.size())));
      code = 7;
      break;
    }
    // The id is stored before the state, so a thread that sees the connected state also finds the
    // id its requests need.
    dwServerCamId_.store(npc::RdLe32(ans.data() + 1060));
    iState.store(NPC_D_MPI_MON_CAMERA_STATE_CONNECTED);
    NPC_F_LOG_SR_ShowInfo(Txt("Connect camera success!", "连接摄像机成功！"));
    return 0;
  } while (false);
  // Each failed step ends up here, which stops the client, empties the lists and resets the state.
  // Disconnect records no error of its own, so the text set by the failing step is still there for
  // the caller.
  NPC_F_MPI_MON_Camera_Disconnect();
  return code;
}

// May be called in any state and more than once: the destructor, a failed connect and a connect on
// a live link all use it. The client is stopped first so that no callback refills the lists while
// they are being emptied.
void NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_Disconnect() {
  if (hTrans_) {
    // Its thread, timer and callbacks end here, before the lists go.
    NPC_F_SMP_COM_TRANS_StopClient(hTrans_);
    hTrans_ = nullptr;
  }
  // A thread may still wait on the frame or alarm list: they are emptied
  // here and freed with the camera.
  NPC_F_VPI_TOOLS_MFL_ClearListData(hFrameList);
  NPC_F_VPI_TOOLS_AL_ClearListData(hAlarmList);
  FreeDownload();
  // The message is shown only when a link was up or coming up. A lost link has already been
  // reported by the handler that noticed the loss, and a camera that never connected has nothing
  // to report.
  NPC_INT state = iState.load();
  if (state == NPC_D_MPI_MON_CAMERA_STATE_CONNECTING ||
      state == NPC_D_MPI_MON_CAMERA_STATE_CONNECTED)
    NPC_F_LOG_SR_ShowInfo(Txt("Disconnect camera over!", "断开摄像机完成！"));
  iState.store(NPC_D_MPI_MON_CAMERA_STATE_NOT_CONNECTED);
}

// Ends the local side of a download without telling the server. With the handle null,
// GetDownFrameData returns null until a new start. The leftover bytes must go too, or half a
// record of this download would be joined to the first record of the next.
void NPC_C_VPI_NSPB_Camera::FreeDownload() {
  NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(hDownFrameList_);
  hDownFrameList_ = nullptr;
  downBuf_.clear();
  downBuf_.shrink_to_fit();
}

// Answers with the fixed mode 4, without a request and without a connection.
NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_GetDevConnectMode(NPC_INT* mode) {
  if (mode) *mode = 4;
  return 0;
}

// ---------------------------------------------------------------- pushes

void NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_PR_DoNoTransData(const NPC_BYTE* data,
                                                                  NPC_INT length) {
  // The length is checked before the function id at +4 is read. Packets with an id other than
  // media or alarm are dropped without a log line.
  if (!data || length < NPC_INT(NPC_D_VPI_NSPB_PACKET_HEAD_LEN)) {
    npc::LogF(2, "NPC_F_MPI_MON_Camera_PR_DoNoTransData packet of %d bytes.", length);
    return;
  }
  NPC_DWORD func = npc::RdLe32(data + 4);
  const NPC_BYTE* body = data + NPC_D_VPI_NSPB_PACKET_HEAD_LEN;
  NPC_INT bodyLen = length - NPC_INT(NPC_D_VPI_NSPB_PACKET_HEAD_LEN);
  if (func == NPC_D_VPI_NSPB_MEDIA_DATA)
    NPC_F_MPI_MON_Camera_PR_DoNTData_NSPB_MEDIA_DATA(body, bodyLen);
  else if (func == NPC_D_VPI_NSPB_ALARM_DATA)
    NPC_F_MPI_MON_Camera_PR_DoNTData_NSPB_ALARM_DATA(body, bodyLen);
}

void NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_PR_DoNTData_NSPB_MEDIA_DATA(const NPC_BYTE* body,
                                                                             NPC_INT length) {
  if (!body || length < NPC_INT(NPC_D_VPI_NSPB_MEDIA_FIXED_LEN)) {
    npc::LogF(2, "NPC_F_MPI_MON_Camera_PR_DoNTData_NSPB_MEDIA_DATA body of %d bytes dropped.",
              length);
    return;
  }
  // The body starts with 8 bytes that are not read here, then the frame head, and the payload
  // begins after the fixed part. The payload length comes from the size of the packet that
  // arrived, not from the length field inside the head.
  _NPC_S_MON_MEDIA_FRAME_HEAD head = _NPC_S_MON_MEDIA_FRAME_HEAD::Read(body + 8);
  const NPC_BYTE* payload = body + NPC_D_VPI_NSPB_MEDIA_FIXED_LEN;
  NPC_INT payloadLen = length - NPC_INT(NPC_D_VPI_NSPB_MEDIA_FIXED_LEN);
  // The callback is loaded once, so the pointer that was tested is the one that is called. It
  // receives each frame directly, without regard to the media flags or the list caps, and its
  // payload pointer leads into the packet being handled.
  if (NPC_MPI_MON_MEDIA_STREAM_CALLBACK cb = pMediaCallback.load()) {
    cb(pMediaUser.load(), &head, payload, payloadLen);
  } else {
    bool keep = false;
    // Without a callback a frame is kept only if its kind is switched on and its count in the list
    // is below the cap. When the reader falls behind, new frames are dropped and the queued ones
    // stay. Other media types are not kept.
    if (head.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO)
      keep = iVideoFlag_.load() &&
             NPC_F_VPI_TOOLS_MFL_GetFrameNum(hFrameList, NPC_D_VPI_TOOLS_MFL_TYPE_VIDEO) <
                 NPC_D_VPI_NSPB_VIDEO_FRAME_CAP;
    else if (head.dwMediaType == NPC_D_MON_MEDIA_TYPE_AUDIO)
      keep = iAudioFlag_.load() &&
             NPC_F_VPI_TOOLS_MFL_GetFrameNum(hFrameList, NPC_D_VPI_TOOLS_MFL_TYPE_AUDIO) <
                 NPC_D_VPI_NSPB_AUDIO_FRAME_CAP;
    if (keep && !NPC_F_VPI_TOOLS_MFL_AddFrameData(hFrameList, &head, payload, payloadLen))
      NPC_F_LOG_SR_WriteLog(
          "NPC_F_MPI_MON_Camera_PR_DoNTData_NSPB_MEDIA_DATA NPC_F_VPI_TOOLS_MFL_AddFrameData fail.",
          2);
  }
  // Stamped for dropped frames as well: the watchdog asks whether media arrives, not whether
  // anybody wants it. The seen flag switches it from the first-frame limit to the configured media
  // timeout.
  lastMediaMs_.store(WatchNow());
  iMediaSeen_.store(1);
}

void NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_PR_DoNTData_NSPB_ALARM_DATA(const NPC_BYTE* body,
                                                                             NPC_INT length) {
  if (!body || length < NPC_INT(NPC_D_VPI_NSPB_ALARM_FIXED_LEN)) {
    npc::LogF(2, "NPC_F_MPI_MON_Camera_PR_DoNTData_NSPB_ALARM_DATA body of %d bytes dropped.",
              length);
    return;
  }
  // The device identifier is the camera's own, not something read from the body. The type is at +4
  // and the 12-byte time at +8; the head fields not set here, such as the parameter, stay 0.
  _NPC_S_MPI_MON_ALARM_HEAD head{};
  npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(head.sDevId), sizeof head.sDevId, sDevId);
  head.dwAlarmType = npc::RdLe32(body + 4);
  head.tAlarmTime = NPC_F_MPI_MON_OB_ReadTime(body + 8);
  // The text runs to its NUL or to the end of the body, never beyond.
  std::string text = npc::RdFixedStr(body + NPC_D_VPI_NSPB_ALARM_FIXED_LEN,
                                     size_t(length) - NPC_D_VPI_NSPB_ALARM_FIXED_LEN);
  // The length passed on counts the closing NUL, so an empty text has length 1.
  DeliverAlarm(head, text.c_str(), NPC_INT(text.size() + 1));
}

// Marks the link as lost without stopping the client; the next Connect or Disconnect does that.
void NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_PR_DoDisconnectNotify() {
  // The state goes last: a caller that sees state 3 finds its cause and the
  // play stopped.
  iDisconnectCause.store(NPC_D_MPI_MON_DISCONNECT_CAUSE_SERVER_LINK);
  iPlayType.store(NPC_D_MPI_MON_PLAY_TYPE_LIVE);
  iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_STOPPED);
  iState.store(NPC_D_MPI_MON_CAMERA_STATE_LOST);
  NPC_F_LOG_SR_ShowInfo(Txt("Disconnected!", "连接断开！"));
}

// Ends a play whose media has gone silent. With a timeout of 10 seconds and the last frame at
// 50000 ms, a tick at 59999 finds 9999 ms passed and goes on, while one at 60000 declares the
// camera lost. The lock keeps a tick from falling into the middle of a play being started or
// undone.
void NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_PR_DoTimer() {
  std::lock_guard<std::mutex> lk(watchMu_);
  if (iPlayState.load() != NPC_D_MPI_MON_PLAY_STATE_PLAYING) {
    // A paused play lands here as well, so a pause does not count as silence. Once resumed, the
    // watch starts again with the next frame that arrives.
    lastMediaMs_.store(0);
    iMediaSeen_.store(0);
    return;
  }
  uint64_t last = lastMediaMs_.load();
  // A time of 0 means that nothing is being watched yet.
  if (last == 0) return;
  uint64_t now = WatchNow();
  // The times are unsigned, so a last value later than now would wrap to a huge span and end the
  // play at once; it counts as 0 instead.
  uint64_t passed = now > last ? now - last : 0;
  // Before the first frame the fixed first-media limit applies, afterwards the configured timeout.
  // A timeout of 0 or below does not turn the watch off: the limit becomes 0 and the first tick
  // after a frame ends the play.
  uint64_t limitSec = iMediaSeen_.load() ? uint64_t(iMediaTimeoutSec_ > 0 ? iMediaTimeoutSec_ : 0)
                                         : uint64_t(NPC_D_VPI_NSPB_FIRST_MEDIA_SEC);
  if (passed < limitSec * 1000) return;
  // The state goes last, as on a link loss: a caller that sees state 3 may
  // play again at once and must not find the old play still running.
  iDisconnectCause.store(NPC_D_MPI_MON_DISCONNECT_CAUSE_NO_MEDIA);
  iPlayType.store(NPC_D_MPI_MON_PLAY_TYPE_LIVE);
  iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_STOPPED);
  lastMediaMs_.store(0);
  iState.store(NPC_D_MPI_MON_CAMERA_STATE_LOST);
  NPC_F_LOG_SR_WriteLog(
      Txt("Long time did not receive the media data!", "长时间未收到媒体数据！"), 2);
}

// The user pointer is the camera that Connect passed to the client. It reports true even for
// packets that the handler drops.
NPC_BOOL NPC_F_VPI_NSPB_TRANS_CALLBACK_RecvData(NPC_PVOID camera, NPC_BYTE* data, NPC_INT length) {
  if (camera && length > 0)
    static_cast<NPC_C_VPI_NSPB_Camera*>(camera)->NPC_F_MPI_MON_Camera_PR_DoNoTransData(data,
                                                                                       length);
  return NPC_TRUE;
}

// The state argument is ignored: any notification counts as the loss of the link.
void NPC_F_VPI_NSPB_TRANS_CALLBACK_ConnectState(NPC_PVOID camera, NPC_INT /*state*/) {
  if (camera) static_cast<NPC_C_VPI_NSPB_Camera*>(camera)->NPC_F_MPI_MON_Camera_PR_DoDisconnectNotify();
}

void NPC_F_VPI_NSPB_TRANS_CALLBACK_Timer(NPC_DWORD /*timerId*/, NPC_PVOID camera) {
  if (camera) static_cast<NPC_C_VPI_NSPB_Camera*>(camera)->NPC_F_MPI_MON_Camera_PR_DoTimer();
}

// ---------------------------------------------------------------- search

NPC_HANDLE NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_SearchRecFileFromDev(
    const _NPC_S_TD_DATE_TIME* start, const _NPC_S_TD_DATE_TIME* end, NPC_DWORD fileType) {
  // Returns a list handle that passes to the caller, or null on failure. A search without hits
  // gives an empty list, so null is not the sign for nothing found.
  if (NoConnect("Search record file no connect camera.", "搜索录像文件未连接摄像机。"))
    return nullptr;
  // The body is the id, two 12-byte times and the file type: 4 + 12 + 12 + 4 = 32 bytes. A missing
  // start or end goes out as an all-zero time.
  BodyBuilder b(NPC_D_VPI_NSPB_RECORD_SEARCH_LEN);
  b.w.Le32(dwServerCamId_.load());
  _NPC_S_TD_DATE_TIME zero{};
  NPC_F_MPI_MON_OB_WriteTime(b.w, start ? *start : zero);
  NPC_F_MPI_MON_OB_WriteTime(b.w, end ? *end : zero);
  b.w.Le32(fileType);
  Body ans;
  if (Call(NPC_D_VPI_NSPB_FUNC_RECORD_SEARCH, b.bytes, NPC_D_VPI_NSPB_WAIT_LONG_MS,
           "Search record file", "搜索录像文件", "Search record file fail, ret is %ld.",
           "搜索录像文件失败，返回值为%ld。", &ans) != 0)
    return nullptr;
  // count at +32, then count entries of 172 bytes, all inside the answer.
  NPC_DWORD count = ans.size() >= 36 ? npc::RdLe32(ans.data() + 32) : 0;
  // The size test comes first because size - 36 would wrap for a shorter answer. Dividing the room
  // instead of multiplying the count keeps a huge count from overflowing: 380 bytes leave 344,
  // room for 2 entries, so a count of 3 is refused.
  if (ans.size() < 36 || count > (ans.size() - 36) / NPC_D_MPI_MON_OB_DEV_RECFILE_ENTRY_LEN) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        7, npc::Format(Txt("Search record file fail, answer of %d bytes for %u entries.",
                           "搜索录像文件失败，应答长度%d不足%u条。"),
                       int(ans.size()), unsigned(count)));
    return nullptr;
  }
  NPC_HANDLE list = NPC_F_TOOLS_LIST_CreateList();
  if (!list) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        4, Txt("Search record file create list fail.", "搜索录像文件创建列表失败。"));
    return nullptr;
  }
  for (NPC_DWORD i = 0; i < count; ++i) {
    _NPC_S_MPI_MON_REC_FILE r =
        NPC_F_MPI_MON_OB_RecFileFromEntry(ans.data() + 36 + i * NPC_D_MPI_MON_OB_DEV_RECFILE_ENTRY_LEN);
    if (!NPC_F_TOOLS_LIST_AddData(list, &r, NPC_INT(sizeof r))) {
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
          5, Txt("Search record file add data to list fail.", "搜索录像文件添加数据到列表失败。"));
      // A partly filled list is never handed out: one entry that cannot be added fails the whole
      // search.
      NPC_F_TOOLS_LIST_ReleaseList(list);
      return nullptr;
    }
  }
  // Puts the list's position back at the front, so the caller starts reading with the first
  // record.
  NPC_F_TOOLS_LIST_MoveFirst(list);
  return list;
}

// ---------------------------------------------------------------- play

void NPC_C_VPI_NSPB_Camera::SetMediaFlags(NPC_INT selector) {
  // A selector that is neither audio-only nor video-only switches both kinds on. Callers check the
  // selector beforehand.
  iVideoFlag_.store(selector == NPC_D_MPI_MON_MEDIA_AUDIO ? 0 : 1);
  iAudioFlag_.store(selector == NPC_D_MPI_MON_MEDIA_VIDEO ? 0 : 1);
}

// Common path of live and file play: check the arguments and the state, publish the play as
// running, send the request, and take it all back on refusal. Bad arguments are recorded as 107
// but returned as 12. For a live play the record may be null, and for a file play the stream
// number is not used.
NPC_INT NPC_C_VPI_NSPB_Camera::StartPlayCommon(bool file, NPC_INT streamNo, NPC_INT selector,
                                               const _NPC_S_MPI_MON_REC_FILE* record) {
  if (!NPC_F_MPI_MON_IsValidMediaSelector(selector) || (file && !record)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        107, file ? Txt("The replay file failed, reason: incoming parameters error.",
                        "回放文件失败，原因：传入参数错误。")
                  : Txt("Start real-time preview failed, reason: incoming parameters error.",
                        "开始实时预览失败，原因：传入参数错误。"));
    return 12;
  }
  if (file ? NoConnect("Backplay no connect camera.", "回放未连接摄像机。")
           : NoConnect("Realplay no connect camera.", "实时预览未连接摄像机。"))
    return 107;
  // A paused play counts as playing too, so it has to be stopped before another can start.
  if (iPlayState.load() != NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        108, file ? Txt("Backplay fail, playing.", "回放失败，正在播放。")
                  : Txt("Realplay fail, playing.", "实时预览失败，正在播放。"));
    return 108;
  }
  // The play is published before its request goes out: the server pushes
  // media right behind its answer, and the receive thread must find the
  // media flags set and the watchdog started for those (and the timer must
  // not take the play for stopped and clear them). A refusal undoes it.
  // All of it under the watchdog's lock: a tick between the time and the
  // state would take the play for stopped and clear its time for good.
  const NPC_INT videoBefore = iVideoFlag_.load(), audioBefore = iAudioFlag_.load();
  {
    std::lock_guard<std::mutex> lk(watchMu_);
    iPlayType.store(file ? NPC_D_MPI_MON_PLAY_TYPE_FILE : NPC_D_MPI_MON_PLAY_TYPE_LIVE);
    // Until a frame arrives the first-media limit applies. It runs from the time set on the next
    // line, so the wait for the server's answer is part of it.
    iMediaSeen_.store(0);
    lastMediaMs_.store(WatchNow());
    SetMediaFlags(selector);
    iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_PLAYING);
  }
  // Takes the watchdog's lock itself, and the mutex is not recursive, so it must not be called
  // inside the block above. It restores the old media flags and hands the code back, which lets a
  // caller return it in one statement.
  auto refused = [&](NPC_INT c) {
    std::lock_guard<std::mutex> lk(watchMu_);
    iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_STOPPED);
    iPlayType.store(NPC_D_MPI_MON_PLAY_TYPE_LIVE);
    iVideoFlag_.store(videoBefore);
    iAudioFlag_.store(audioBefore);
    lastMediaMs_.store(0);
    iMediaSeen_.store(0);
    return c;
  };
  Body ans;
  NPC_INT code;
  if (file) {
    BodyBuilder b(NPC_D_VPI_NSPB_FILE_PLAY_LEN);
    b.w.Le32(dwServerCamId_.load());
    // The name is read within its 128 bytes, so a record whose name lacks the NUL cannot make the
    // read run on into the next field. With the id before it and the selector after it the body
    // holds 4 + 128 + 4 = 136 bytes.
    b.w.FixedStr(npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(record->sFileName),
                                 sizeof record->sFileName),
                 128);
    b.w.Le32(NPC_DWORD(selector));
    code = Call(NPC_D_VPI_NSPB_FUNC_FILE_PLAY, b.bytes, iRequestTimeoutMs_, "Backplay", "回放",
                "Backplay fail, ret is %ld.", "回放失败，返回值为%ld。", &ans);
    // The play id takes up +136 to +139, so 140 bytes is the least that can name it.
    if (code == 0 && ans.size() < 140) {
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
          7, npc::Format(Txt("Backplay fail, answer of %d bytes.", "回放失败，应答长度%d。"),
                         int(ans.size())));
      code = 7;
    }
    if (code != 0) return refused(code);
    // Stop and PlayControl send this id to tell the server which file play they mean.
    dwFilePlayId_ = npc::RdLe32(ans.data() + 136);
  } else {
    BodyBuilder b(NPC_D_VPI_NSPB_LIVE_PLAY_LEN);
    b.w.Le32(dwServerCamId_.load());
    b.w.Le32(NPC_DWORD(streamNo));
    b.w.Le32(NPC_DWORD(selector));
    code = Call(NPC_D_VPI_NSPB_FUNC_LIVE_PLAY, b.bytes, iRequestTimeoutMs_, "Realplay", "实时预览",
                "Realplay fail, ret is %ld.", "实时预览失败，返回值为%ld。");
    if (code != 0) return refused(code);
  }
  NPC_F_LOG_SR_ShowInfo(file ? Txt("Backplay success!", "回放成功！")
                             : Txt("Realplay success!", "实时预览成功！"));
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_Play(NPC_INT streamNo, NPC_INT mediaSelector) {
  return StartPlayCommon(false, streamNo, mediaSelector, nullptr);
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_Play(NPC_INT streamNo, NPC_INT mediaSelector,
                                                        NPC_MPI_MON_MEDIA_STREAM_CALLBACK callback,
                                                        void* user) {
  NPC_INT r = NPC_F_MPI_MON_Camera_Play(streamNo, mediaSelector);
  // The callback is installed only once the play has started, so a refused play leaves the earlier
  // callback in place. Frames that arrive before this line follow the earlier setting, which
  // without a callback is the frame list.
  if (r == 0) NPC_F_MPI_MON_Camera_SetMediaStreamCallback(callback, user);
  return r;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_StartPlayFile(
    const _NPC_S_MPI_MON_REC_FILE* record, NPC_INT mediaSelector) {
  return StartPlayCommon(true, 0, mediaSelector, record);
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_StartPlayFile(
    const _NPC_S_MPI_MON_REC_FILE* record, NPC_INT mediaSelector,
    NPC_MPI_MON_MEDIA_STREAM_CALLBACK callback, void* user) {
  NPC_INT r = NPC_F_MPI_MON_Camera_StartPlayFile(record, mediaSelector);
  if (r == 0) NPC_F_MPI_MON_Camera_SetMediaStreamCallback(callback, user);
  return r;
}

// The range arguments have no effect, because the play request has no field for them; the file is
// asked for by name alone.
NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_StartPlayFile(
    const _NPC_S_MPI_MON_REC_FILE* record, NPC_INT /*rangeFlag*/,
    const _NPC_S_TD_DATE_TIME* /*start*/, const _NPC_S_TD_DATE_TIME* /*end*/,
    NPC_INT mediaSelector) {
  return NPC_F_MPI_MON_Camera_StartPlayFile(record, mediaSelector);
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_Stop() {
  NPC_INT code = 0;
  if (NoConnect("Stop play no connect camera.", "停止播放未连接摄像机。")) {
    code = 107;
  } else if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(109, Txt("Stop play fail, no play.", "停止播放失败，没有播放。"));
    code = 109;
  } else {
    NPC_DWORD cam = dwServerCamId_.load();
    // A file play is stopped by its play id. A live play shares its stop order with talk: here the
    // second word is 1 and the third 0, while StopTalk sends 0 and 1 with the talk id in the last
    // word.
    if (iPlayType.load() != NPC_D_MPI_MON_PLAY_TYPE_LIVE)
      code = Call(NPC_D_VPI_NSPB_FUNC_STOP_FILE_PLAY, Words({cam, dwFilePlayId_}),
                  NPC_D_VPI_NSPB_WAIT_SHORT_MS, "Stop play", "停止播放",
                  "Stop play fail, ret is %ld.", "停止播放失败，返回值为%ld。");
    else
      code = Call(NPC_D_VPI_NSPB_FUNC_STOP_LIVE_TALK, Words({cam, 1, 0, 0, 0}),
                  NPC_D_VPI_NSPB_WAIT_SHORT_MS, "Stop play", "停止播放",
                  "Stop play fail, ret is %ld.", "停止播放失败，返回值为%ld。");
    // Only an accepted stop ends the play; after a refusal it still counts as running.
    if (code == 0) {
      iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_STOPPED);
      NPC_F_LOG_SR_ShowInfo(Txt("Stop play success!", "停止播放成功！"));
    }
  }
  iPlayType.store(NPC_D_MPI_MON_PLAY_TYPE_LIVE);
  iState.store(NPC_D_MPI_MON_CAMERA_STATE_CONNECTED);
  return code;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_PlayControl(NPC_INT code, NPC_DWORD value) {
  if (NoConnect("Play control no connect camera.", "播放控制未连接摄像机。")) return 107;
  // No play is reported as 108 here, whereas Stop reports it as 109.
  if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(108, Txt("Play control no play.", "播放控制没有播放。"));
    return 108;
  }
  NPC_INT r = Call(NPC_D_VPI_NSPB_FUNC_PLAY_CONTROL,
                   Words({dwServerCamId_.load(), dwFilePlayId_, NPC_DWORD(code), value}),
                   NPC_D_VPI_NSPB_WAIT_SHORT_MS, "Play control", "播放控制",
                   "Play control fail, ret is %ld.", "播放控制失败，返回值为%ld。");
  if (r != 0) return r;
  // The local state follows only after the server agreed, and only for resume and pause; other
  // control codes leave it as it is. Pausing also suspends the media watchdog, which looks at
  // running plays only.
  if (code == NPC_D_MPI_MON_PLAY_CTRL_RESUME) iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_PLAYING);
  if (code == NPC_D_MPI_MON_PLAY_CTRL_PAUSE) iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_PAUSED);
  NPC_F_LOG_SR_ShowInfo(Txt("Play control success!", "播放控制成功！"));
  return 0;
}

// ---------------------------------------------------------------- talk

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_StartTalk(NPC_INT audioCodec,
                                                             NPC_INT bitsPerSample,
                                                             NPC_INT sampleRate) {
  if (NoConnect("Start a voice intercom failure, reason: not connecting device.",
                "开启语音对讲失败，原因：未连接设备。"))
    return 107;
  // Talk needs a play that is running; a paused one is refused as well.
  if (iPlayState.load() != NPC_D_MPI_MON_PLAY_STATE_PLAYING) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        107, Txt("Start a voice intercom failure, reason: No open Preview.",
                 "开启语音对讲失败，原因：未打开预览。"));
    return 107;
  }
  BodyBuilder b(NPC_D_VPI_NSPB_START_TALK_LEN);
  b.w.Le32(dwServerCamId_.load());
  b.w.Le32(0);
  b.w.Le32(0);
  b.w.Le32(1);
  // Four words have been written, 16 bytes, so 124 zeros bring the writer to +140. The codec then
  // lies at +140, the bits per sample at +144, the sample rate at +148 and the closing 1 at +152.
  b.w.Zeros(140 - 16);
  b.w.Le32(NPC_DWORD(audioCodec));
  b.w.Le32(NPC_DWORD(bitsPerSample));
  b.w.Le32(NPC_DWORD(sampleRate));
  b.w.Le32(1);
  Body ans;
  NPC_INT r = Call(NPC_D_VPI_NSPB_FUNC_START_TALK, b.bytes, NPC_D_VPI_NSPB_WAIT_LONG_MS,
                   "Start a voice intercom", "开启语音对讲",
                   "Start a voice intercom fail, ret is %ld.", "开启语音对讲失败，返回值为%ld。", &ans);
  if (r == 0 && ans.size() < NPC_D_VPI_NSPB_START_TALK_LEN) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        7, npc::Format(Txt("Start a voice intercom fail, answer of %d bytes.",
                           "开启语音对讲失败，应答长度%d。"),
                       int(ans.size())));
    r = 7;
  }
  if (r != 0) return r;
  // The talk id is read from +164 only after the length check above. It goes into each voice
  // message and into the stop order.
  dwTalkId_ = npc::RdLe32(ans.data() + 164);
  // Kept so that SendVocData can describe each chunk with the format agreed here; its callers pass
  // only the time stamp and the bytes.
  iTalkCodec_.store(audioCodec);
  iTalkBits_.store(bitsPerSample);
  iTalkRate_.store(sampleRate);
  iTalkState.store(1);
  NPC_F_LOG_SR_ShowInfo(Txt("Start a voice intercom success!", "开启语音对讲成功！"));
  return 0;
}

// Returns nothing, so a failure shows only in the last error. After one, the talk state stays 1
// and the stop can be sent again.
void NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_StopTalk() {
  if (Call(NPC_D_VPI_NSPB_FUNC_STOP_LIVE_TALK, Words({dwServerCamId_.load(), 0, 1, 0, dwTalkId_}),
           NPC_D_VPI_NSPB_WAIT_SHORT_MS, "Stop a voice intercom", "停止语音对讲",
           "Stop a voice intercom fail, ret is %ld.", "停止语音对讲失败，返回值为%ld。") == 0) {
    iTalkState.store(0);
    NPC_F_LOG_SR_ShowInfo(Txt("Stop a voice intercom success!", "停止语音对讲成功！"));
  }
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_SendVocData(NPC_DWORD timeStamp,
                                                               const NPC_BYTE* data, NPC_INT len,
                                                               NPC_INT sendWaitMs) {
  // The length is bounded before the fixed part is added to it and before anything is allocated. A
  // length of 0 is allowed, even with null data, and sends a message without payload. Bad
  // arguments get the same code 4 as a failed allocation.
  if (len < 0 || (len > 0 && !data) || len > NPC_D_SMP_COM_TRANS_MAX_PENDING) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(4, Txt("Failed to allocate memory.", "分配内存失败。"));
    return 4;
  }
  Body msg;
  try {
    msg.assign(size_t(len) + NPC_D_VPI_NSPB_MEDIA_FIXED_LEN, 0);
  } catch (const std::bad_alloc&) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(4, Txt("Failed to allocate memory.", "分配内存失败。"));
    return 4;
  }
  // Same layout as the media the server pushes: two words, the frame head at +8, then the payload
  // after the fixed part. The second word carries the talk id.
  npc::WrLe32(msg.data(), dwServerCamId_.load());
  npc::WrLe32(msg.data() + 4, dwTalkId_);
  _NPC_S_MON_MEDIA_FRAME_HEAD head;
  head.dwMediaType = NPC_D_MON_MEDIA_TYPE_AUDIO;
  head.dwTimeStamp = timeStamp;
  head.dwAudioCodec = NPC_DWORD(iTalkCodec_.load());
  head.dwAudioParam1 = NPC_DWORD(iTalkBits_.load());
  head.dwAudioParam2 = NPC_DWORD(iTalkRate_.load());
  head.dwAudioParam3 = 1;
  head.dwDataLen = NPC_DWORD(len);
  head.Write(msg.data() + 8);
  // Skipped for an empty chunk, because memcpy must not be given a null pointer even for 0 bytes.
  if (len > 0) std::memcpy(msg.data() + NPC_D_VPI_NSPB_MEDIA_FIXED_LEN, data, size_t(len));
  if (!NPC_F_SMP_COM_TRANS_SendRequData(hTrans_, NPC_D_VPI_NSPB_MEDIA_DATA, msg.data(),
                                        NPC_INT(msg.size()), nullptr, nullptr, sendWaitMs)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(10, Txt("Failed sending data.", "发送数据失败。"));
    return 10;
  }
  return 0;
}

// ---------------------------------------------------------------- media control, PTZ, record

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_CtrlMediaStream(NPC_INT on, NPC_INT which) {
  // The cast to unsigned lets one comparison catch both ends: -1 becomes a huge number and fails
  // like 2 does. The recorded code is 107 but the returned one is 12.
  if (NPC_UINT(on) >= 2 || NPC_UINT(which) >= 2) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        107, Txt("Controlling the flow of media failure, reason: incoming parameters error.",
                 "控制媒体流失败，原因：传入参数错误。"));
    return 12;
  }
  // Without a running play nothing is sent or changed and the call counts as done. The next play
  // sets both flags from its own selector, so the value asked for here is not remembered.
  if (iPlayState.load() != NPC_D_MPI_MON_PLAY_STATE_PLAYING) {
    NPC_F_LOG_SR_ShowInfo("Not playing!");
    return 0;
  }
  // The flag takes the asked value before the request goes out: the server
  // may push media right behind its answer, and the receive thread must see
  // the new value for those. A refused request puts the old value back.
  auto& flag = which == 0 ? iVideoFlag_ : iAudioFlag_;
  // The exchange sets the new value and fetches the old one in a single step, so the value
  // restored after a refusal is the one this call replaced.
  const NPC_INT before = flag.exchange(on ? 1 : 0);
  NPC_INT r = Call(NPC_D_VPI_NSPB_FUNC_MEDIA_CTRL,
                   Words({dwServerCamId_.load(), NPC_DWORD(on), NPC_DWORD(which)}),
                   NPC_D_VPI_NSPB_WAIT_SHORT_MS, "Controlling the flow of media", "控制媒体流",
                   "Controlling the flow of media fail, ret is %ld.", "控制媒体流失败，返回值为%ld。");
  if (r != 0) {
    flag.store(before);
    return r;
  }
  NPC_F_LOG_SR_ShowInfo(Txt("Controlling the flow of media success!", "控制媒体流成功！"));
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_GetVideoQualityCapList(
    _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST* list) {
  // Reports success with an empty list and sends no request, so callers must look at the count and
  // not at the return value.
  if (list) list->iNum = 0;
  return 0;
}

// The level is a fixed 0 and does not come from the server.
NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_GetCurVideoQualityLevel(NPC_INT* level) {
  if (level) *level = 0;
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_PtzControl(NPC_INT command, NPC_DWORD v1,
                                                              NPC_DWORD v2, NPC_DWORD v3) {
  if (NoConnect("Ptz control no connect camera.", "云台控制未连接摄像机。")) return 107;
  BodyBuilder b(NPC_D_VPI_NSPB_PTZ_LEN);
  // The loop needs all elements of the braced list to have one type, hence the cast of the
  // command. The five words fill 20 bytes: id, command and the three values in argument order.
  for (NPC_DWORD v : {dwServerCamId_.load(), NPC_DWORD(command), v1, v2, v3}) b.w.Le32(v);
  NPC_INT r = Call(NPC_D_VPI_NSPB_FUNC_PTZ, b.bytes, NPC_D_VPI_NSPB_WAIT_LONG_MS, "Ptz control",
                   "云台控制", "Ptz control fail, ret is %ld.", "云台控制失败，返回值为%ld。");
  if (r == 0) NPC_F_LOG_SR_ShowInfo(Txt("Ptz control success!", "云台控制成功！"));
  return r;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_StartRecord() {
  if (NoConnect("Start record no connect camera.", "开始录像未连接摄像机。")) return 107;
  // Starting twice is no error: the second call returns 0 without asking the server. The flag is
  // set only after the server accepted, so a refused start can be tried again.
  if (iRecordFlag_.load()) {
    NPC_F_LOG_SR_ShowInfo("Current recording!");
    return 0;
  }
  NPC_INT r = Call(NPC_D_VPI_NSPB_FUNC_START_RECORD, Words({dwServerCamId_.load(), 0}),
                   NPC_D_VPI_NSPB_WAIT_LONG_MS, "Start record", "开始录像",
                   "Start record fail, ret is %ld.", "开始录像失败，返回值为%ld。");
  if (r != 0) return r;
  iRecordFlag_.store(1);
  NPC_F_LOG_SR_ShowInfo(Txt("Start record success!", "开始录像成功！"));
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_StopRecord() {
  if (NoConnect("Stop record no connect camera.", "停止录像未连接摄像机。")) return 107;
  // Mirrors the start: no recording to stop is a success. A refused stop leaves the flag set, so
  // the recording still counts as running.
  if (!iRecordFlag_.load()) {
    NPC_F_LOG_SR_ShowInfo("Current no record!");
    return 0;
  }
  NPC_INT r = Call(NPC_D_VPI_NSPB_FUNC_STOP_RECORD, Words({dwServerCamId_.load()}),
                   NPC_D_VPI_NSPB_WAIT_SHORT_MS, "Stop record", "停止录像",
                   "Stop record fail, ret is %ld.", "停止录像失败，返回值为%ld。");
  if (r != 0) return r;
  iRecordFlag_.store(0);
  NPC_F_LOG_SR_ShowInfo(Txt("Stop record success!", "停止录像成功！"));
  return 0;
}

// ---------------------------------------------------------------- alarms

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_StartGetAlarmInfo() {
  // The alarm calls return 1 for success and 0 for failure, the reverse of most methods here. The
  // reason for a 0 is in the last error.
  if (NoConnect("Start get alarm info no connect camera.", "开始获取报警信息未连接摄像机。")) return 0;
  if (iAlarmFlag.load()) {
    NPC_F_LOG_SR_ShowInfo("Current alarm is opened!");
    return 1;
  }
  // One order serves both ways: the second word is 1 to subscribe and 0 to unsubscribe.
  if (Call(NPC_D_VPI_NSPB_FUNC_ALARM_SUB, Words({dwServerCamId_.load(), 1}),
           NPC_D_VPI_NSPB_WAIT_LONG_MS, "Start get alarm info", "开始获取报警信息",
           "Start get alarm info fail, ret is %ld.", "开始获取报警信息失败，返回值为%ld。") != 0)
    return 0;
  iAlarmFlag.store(1);
  NPC_F_LOG_SR_ShowInfo(Txt("Start get alarm info success!", "开始获取报警信息成功！"));
  return 1;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_StopGetAlarmInfo() {
  if (NoConnect("Stop get alarm info no connect camera.", "停止获取报警信息未连接摄像机。")) return 0;
  // Alarms that are already off count as success, so 1 comes back without a request.
  if (!iAlarmFlag.load()) {
    NPC_F_LOG_SR_ShowInfo("Current alarm is closed!");
    return 1;
  }
  if (Call(NPC_D_VPI_NSPB_FUNC_ALARM_SUB, Words({dwServerCamId_.load(), 0}),
           NPC_D_VPI_NSPB_WAIT_SHORT_MS, "Stop get alarm info", "停止获取报警信息",
           "Stop get alarm info fail, ret is %ld.", "停止获取报警信息失败，返回值为%ld。") != 0)
    return 0;
  iAlarmFlag.store(0);
  NPC_F_LOG_SR_ShowInfo(Txt("Stop get alarm info success!", "停止获取报警信息成功！"));
  return 1;
}

// ---------------------------------------------------------------- download

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_RecFile_StartDown(
    const NPC_CHAR* fileName, NPC_INT /*rangeFlag*/, const _NPC_S_TD_DATE_TIME* /*start*/,
    const _NPC_S_TD_DATE_TIME* /*end*/, NPC_DWORD* downloadId) {
  // Returns 1 for success and 0 for failure. The range arguments are not sent; the request names
  // only the file.
  if (NoConnect("Start download file info no connect camera.", "开始下载文件未连接摄像机。"))
    return 0;
  // The id and the 128-byte name take 132 bytes, and the answer carries the download id right
  // behind them at +132. That is why fewer than 136 bytes cannot be used.
  BodyBuilder b(NPC_D_VPI_NSPB_START_DOWN_LEN);
  b.w.Le32(dwServerCamId_.load());
  b.w.FixedStr(fileName ? fileName : "", 128);
  Body ans;
  NPC_INT r = Call(NPC_D_VPI_NSPB_FUNC_START_DOWN, b.bytes, NPC_D_VPI_NSPB_WAIT_SHORT_MS,
                   "Start download file", "开始下载文件", "Start download file fail, ret is %ld.",
                   "开始下载文件失败，返回值为%ld。", &ans);
  if (r == 0 && ans.size() < 136) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        7, npc::Format(Txt("Start download file fail, answer of %d bytes.",
                           "开始下载文件失败，应答长度%d。"),
                       int(ans.size())));
    r = 7;
  }
  if (r != 0) return 0;
  if (downloadId) *downloadId = npc::RdLe32(ans.data() + 132);
  // The earlier download's frames and leftover bytes go only once the server has accepted the new
  // one, so a refused start leaves them readable.
  FreeDownload();
  iDownPercent_.store(0);
  hDownFrameList_ = NPC_F_VPI_TOOLS_MFL_CreateFrameList(NPC_D_VPI_NSPB_DOWN_FRAME_LIST_SIZE);
  if (!hDownFrameList_) return 0;
  NPC_F_LOG_SR_ShowInfo(Txt("Start download file success!", "开始下载文件成功！"));
  return 1;
}

void NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_RecFile_StopDown(NPC_DWORD downloadId) {
  if (!NoConnect("Stop download file info no connect camera.", "停止下载文件未连接摄像机。")) {
    if (Call(NPC_D_VPI_NSPB_FUNC_STOP_DOWN, Words({dwServerCamId_.load(), downloadId}),
             NPC_D_VPI_NSPB_WAIT_SHORT_MS, "Stop download file", "停止下载文件",
             "Stop download file fail, ret is %ld.", "停止下载文件失败，返回值为%ld。") == 0)
      NPC_F_LOG_SR_ShowInfo(Txt("Stop download file success!", "停止下载文件成功！"));
  }
  // Done even when the camera is not connected or the server refuses, so the local frames are gone
  // in any case. Frames not fetched by now are lost.
  FreeDownload();
}

// Adds the pulled bytes to the leftover of earlier pulls and turns each complete record into a
// frame. If the buffer holds 300 bytes with records of 100 and 250, the first becomes a frame with
// 100 - 72 = 28 payload bytes and the other 200 bytes wait for the next pull. added tells whether
// at least one frame was queued.
bool NPC_C_VPI_NSPB_Camera::ParseDownRecords(const NPC_BYTE* data, size_t len, bool* added) {
  if (data && len > 0) {
    if (downBuf_.size() + len > size_t(NPC_D_VPI_NSPB_DOWN_RECORD_MAX) * 2) {
      // Cannot happen with records below the cap: whole records leave at once.
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
          1, "NPC_F_MPI_MON_Camera_PR_GetDownFileData NPC_F_MEM_MG_AddDataToBuf fail.");
      downBuf_.clear();
      return false;
    }
    downBuf_.insert(downBuf_.end(), data, data + len);
  }
  size_t pos = 0;
  bool ok = true;
  // The subtraction cannot wrap: pos only moves on by records that lie wholly inside the buffer.
  while (downBuf_.size() - pos >= NPC_D_VPI_NSPB_DOWN_RECORD_HEAD_LEN) {
    const NPC_BYTE* rec = downBuf_.data() + pos;
    NPC_DWORD recLen = npc::RdLe32(rec + 4);
    // The length counts the record head too. A smaller value, above all 0, would keep the loop on
    // the spot, and one above the cap would wait for bytes that may never come. With a wrong
    // length the start of the next record is unknown, so the whole buffer is dropped.
    if (recLen < NPC_D_VPI_NSPB_DOWN_RECORD_HEAD_LEN || recLen > NPC_D_VPI_NSPB_DOWN_RECORD_MAX) {
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
          1, npc::Format(Txt("Gets the file data fail, record length %u out of range.",
                             "获取文件数据失败，记录长度%u超出范围。"),
                         unsigned(recLen)));
      downBuf_.clear();
      return false;
    }
    if (downBuf_.size() - pos < recLen) break;  // the rest comes with the next pull
    // A record that is only a head brings no frame, but its progress is still taken below.
    if (recLen > NPC_D_VPI_NSPB_DOWN_RECORD_HEAD_LEN) {
      // Words 0-14 of the frame head fill +12..+71; the payload follows.
      _NPC_S_MON_MEDIA_FRAME_HEAD head = _NPC_S_MON_MEDIA_FRAME_HEAD::Read(
          rec + 12, _NPC_S_MON_MEDIA_FRAME_HEAD::kShortSize);
      if (!NPC_F_VPI_TOOLS_MFL_OTH_AddFrameData(
              hDownFrameList_, &head, rec + NPC_D_VPI_NSPB_DOWN_RECORD_HEAD_LEN,
              NPC_INT(recLen - NPC_D_VPI_NSPB_DOWN_RECORD_HEAD_LEN))) {
        NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
            1, "NPC_F_MPI_MON_Camera_PR_GetDownFileData NPC_F_VPI_TOOLS_MFL_AddFrameData fail.");
        // The failed record is skipped, so the next pull does not meet it again. Frames queued
        // before it stay, and the erase below still runs.
        ok = false;
        pos += recLen;
        break;
      }
      if (added) *added = true;
    }
    // The progress byte lies at +9. rec points into downBuf_, which must therefore stay unchanged
    // until the loop is over.
    iDownPercent_.store(rec[9]);
    pos += recLen;
  }
  // Used records are removed in one go after the loop, so the unfinished rest is moved once and
  // not once per record.
  downBuf_.erase(downBuf_.begin(), downBuf_.begin() + std::ptrdiff_t(pos));
  return ok;
}

NPC_BOOL NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_PR_GetDownFileData(NPC_DWORD downloadId,
                                                                        bool* added) {
  // Set before the first way out, so the caller never reads a leftover value.
  if (added) *added = false;
  if (NoConnect("Gets the file data no connect camera.", "获取文件数据未连接摄像机。")) return 0;
  Body ans;
  if (Call(NPC_D_VPI_NSPB_FUNC_DOWN_PULL,
           Words({dwServerCamId_.load(), downloadId, NPC_D_VPI_NSPB_DOWN_PULL_WANT, 0, 0}),
           NPC_D_VPI_NSPB_WAIT_PULL_MS, "Gets the file data", "获取文件数据",
           "Gets the file data fail, ret is %ld.", "获取文件数据失败，返回值为%ld。", &ans) != 0)
    return 0;
  // The status word at +16 needs 20 bytes; a shorter answer keeps the value of the pull before.
  if (ans.size() >= 20) dwPullStatus_ = npc::RdLe32(ans.data() + 16);
  const size_t fixed = NPC_D_VPI_NSPB_DOWN_ANSWER_FIXED_LEN;
  // The comparison guards the subtraction, which would wrap for a shorter answer. An answer
  // without records still passes through the parser, with no new bytes, and counts as a success
  // that added nothing.
  bool ok = ans.size() > fixed ? ParseDownRecords(ans.data() + fixed, ans.size() - fixed, added)
                               : ParseDownRecords(nullptr, 0, added);
  return ok ? 1 : 0;
}

_NPC_S_MPI_MON_MEDIA_FRAME* NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(
    NPC_DWORD downloadId, NPC_INT waitMs) {
  if (!hDownFrameList_) return nullptr;
  // Asks the server only when the queue is empty and repeats until a frame is there. A pull that
  // fails or completes no frame ends with null, for example when it brought only part of a record,
  // so null alone does not mean the file is finished. waitMs applies to taking the frame; the pull
  // has its own wait time.
  while (NPC_F_VPI_TOOLS_MFL_GetNodeNum(hDownFrameList_) == 0) {
    bool added = false;
    if (!NPC_F_MPI_MON_Camera_PR_GetDownFileData(downloadId, &added) || !added) return nullptr;
  }
  return NPC_F_VPI_TOOLS_MFL_OTH_GetFrameData(hDownFrameList_, waitMs);
}

// ---------------------------------------------------------------- device management

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_ModifyDevPwd(const NPC_CHAR* user,
                                                                const NPC_CHAR* oldPwd,
                                                                const NPC_CHAR* newPwd) {
  // Failures of all kinds come back as 1, with the exact code in the last error.
  if (NoConnect("Modify the device password no connect camera.", "修改设备密码未连接摄像机。"))
    return 1;
  // The body carries passwords: it is never logged.
  BodyBuilder b(NPC_D_VPI_NSPB_MODIFY_PWD_LEN);
  // The id and three 32-byte texts make 100 bytes. A null text goes out as an empty one.
  b.w.Le32(dwServerCamId_.load());
  b.w.FixedStr(user ? user : "", 32);
  b.w.FixedStr(oldPwd ? oldPwd : "", 32);
  b.w.FixedStr(newPwd ? newPwd : "", 32);
  NPC_INT r = Call(NPC_D_VPI_NSPB_FUNC_MODIFY_PWD, b.bytes, NPC_D_VPI_NSPB_WAIT_SHORT_MS,
                   "Modify the device password", "修改设备密码",
                   "Modify the device password fail, ret is %ld.", "修改设备密码失败，返回值为%ld。");
  // Runs before the result is looked at, so the passwords are cleared from this buffer after a
  // refusal as well.
  std::fill(b.bytes.begin(), b.bytes.end(), NPC_BYTE(0));
  if (r != 0) return 1;
  NPC_F_LOG_SR_ShowInfo(Txt("Modify the device password success!", "修改设备密码成功！"));
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_GetConfig(NPC_INT, NPC_BYTE** data,
                                                             NPC_INT* len) {
  // Success with a null pointer and length 0: callers must test the data, not the return value,
  // and have nothing to release. The other configuration getters below, the custom call and the
  // ability query do the same.
  ClearOut(data, len);
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_GetConfig(NPC_INT, const NPC_BYTE*, NPC_INT,
                                                             NPC_BYTE** data, NPC_INT* len) {
  ClearOut(data, len);
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_GetDefConfig(NPC_INT, NPC_INT, NPC_BYTE** data,
                                                                NPC_INT* len) {
  ClearOut(data, len);
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_ExportConfig(NPC_BYTE** data, NPC_INT* len) {
  ClearOut(data, len);
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_GetUserPop(const NPC_CHAR*, NPC_DWORD* rights,
                                                              NPC_INT* count, NPC_DWORD*) {
  // The rights list is left untouched; the count of 0 tells the caller that none of its entries
  // are filled.
  if (rights) *rights = 0;
  if (count) *count = 0;
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_CallCustomFunc(NPC_DWORD, const NPC_BYTE*,
                                                                  NPC_INT, NPC_BYTE** output,
                                                                  NPC_INT* outputLen) {
  ClearOut(output, outputLen);
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_QueryAbility(NPC_DWORD, NPC_BYTE** data,
                                                                NPC_INT* len) {
  ClearOut(data, len);
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_QueryDevVerInfo(
    NPC_WORD* ver1, NPC_WORD* ver2, NPC_WORD* ver3, NPC_WORD* ver4, NPC_DWORD* val1,
    NPC_DWORD* val2, NPC_DWORD* val3, NPC_DWORD* val4) {
  // Each of the eight outputs may be null on its own. The zeros are fixed values, not an answer
  // from the device.
  for (NPC_WORD* p : {ver1, ver2, ver3, ver4})
    if (p) *p = 0;
  for (NPC_DWORD* p : {val1, val2, val3, val4})
    if (p) *p = 0;
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_RequestUpgrade(NPC_WORD, NPC_WORD, NPC_DWORD,
                                                                  NPC_DWORD* upgradeId) {
  // No upgrade is requested from the server, and the id handed back is 0.
  if (upgradeId) *upgradeId = 0;
  return 0;
}

NPC_INT NPC_C_VPI_NSPB_Camera::NPC_F_MPI_MON_Camera_QueryUpgradeProgress(NPC_DWORD,
                                                                        NPC_INT* progress) {
  // Stays 0 on each call, so a caller that polls for the end of an upgrade needs its own limit.
  if (progress) *progress = 0;
  return 0;
}
