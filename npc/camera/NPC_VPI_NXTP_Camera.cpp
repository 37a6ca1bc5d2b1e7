// P2P-bus camera: construction, connection, state, bus callbacks with the
// media watchdog, and the translation of device results.
#include "npc/camera/NPC_VPI_NXTP_Camera.h"

#include <cstdio>
#include <cstring>

#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/camera/NPC_VPI_NXTP_CameraPr.h"
#include "npc/camera/NPC_VPI_TOOLS_AlarmList.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

// Turns camera operations into order messages to a device module and turns what the bus sends back
// into frames, alarms and state. Connect builds the lists, creates a record in the transaction
// layer with this object as callback user, then sends the connect order; Disconnect undoes the
// record. Orders run on the caller's thread, while callbacks arrive through the free functions at
// the end and write the same atomics, lists and download slots. Playing arms a watchdog that media
// refreshes and the timer checks. Lists must outlive the record, because callbacks write into them
// until it is deleted.
_NPC_S_VPI_NXTP_DOWN_WORK_DATA::~_NPC_S_VPI_NXTP_DOWN_WORK_DATA() {
  NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(hFrameList);
}

// Does not contact the bus; the record is made in Connect. The device id and connection parameter
// are cut to one character less than their fixed field lengths, which leaves room for a
// terminating zero, while the client texts are kept whole. Null texts become empty strings.
NPC_C_VPI_NXTP_Camera::NPC_C_VPI_NXTP_Camera(NPC_HANDLE busFacade, const NPC_CHAR* devId,
                                             NPC_DWORD vendorId, const NPC_CHAR* clientText1,
                                             const NPC_CHAR* clientText2,
                                             const NPC_CHAR* connParam, NPC_INT msgLanguage,
                                             NPC_INT requestTimeoutMs, NPC_INT /*mediaTimeout*/,
                                             const _NPC_S_VPI_NXTP_SYN_API* api)
    : api_(api ? api : NPC_F_VPI_NXTP_SYN_GetBusApi()),
      hSyn_(busFacade),
      sDevId_(devId ? std::string(devId).substr(0, NPC_D_MPI_MON_DEV_ID_LEN - 1) : ""),
      dwVendorId_(vendorId),
      sClientText1_(clientText1 ? clientText1 : ""),
      sClientText2_(clientText2 ? clientText2 : ""),
      sConnParam_(connParam ? std::string(connParam).substr(0, NPC_D_MPI_MON_CONN_PARAM_LEN - 1)
                            : ""),
      iRequestTimeoutMs_(requestTimeoutMs > 0 ? requestTimeoutMs
                                              : NPC_D_VPI_NXTP_DEFAULT_REQUEST_TIMEOUT_MS) {
  // A member of the base class, so it cannot be set in the initialiser list above.
  iMsgLanguage = msgLanguage;
}

NPC_C_VPI_NXTP_Camera::~NPC_C_VPI_NXTP_Camera() {
  // Must come first: it deletes the record and so ends the callbacks that write to the port list
  // and the slots released below.
  NPC_F_MPI_MON_Camera_Disconnect();
  NPC_F_VPI_TOOLS_AL_ReleaseP2pPortList(hP2pPortList_);
  {
    std::lock_guard<std::mutex> lk(downMu_);
    // Drops the camera's reference; a download's frame list is released when its last holder lets
    // go.
    for (auto& s : downSlots_) s.reset();
  }
  if (NPC_DWORD id = dwCameraConnId_.exchange(0); id && api_) api_->DeleteCameraData(hSyn_, id);
  // The base frees the frame and alarm lists.
}

// ---------------------------------------------------------------- calls


NPC_INT NPC_C_VPI_NXTP_Camera::CallLayer(NPC_DWORD orderId, const NPC_PVM_BYTES& body,
                                         NPC_INT waitMs, Answer* ans) {
  // Two results come back from here: the return value tells whether the layer carried the order,
  // and ans->iResult is the device's own verdict. A camera without a layer gives -1, which callers
  // treat like any other layer failure.
  if (!api_) return -1;
  return api_->CallRemoteProcess(hSyn_, orderId, dwVendorId_, body.data(), NPC_INT(body.size()),
                                 &ans->iResult, &ans->pBuf, &ans->iBufSize, &ans->iLen, waitMs);
}

// The names arrive Chinese first, but Txt takes the English text first, hence the swapped
// arguments.
void NPC_C_VPI_NXTP_Camera::RecordCallFail(NPC_INT ret, const char* zhName, const char* enName) {
  NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
      6, NPC_F_VPI_NXTP_PR_CallFailText(iMsgLanguage, Txt(enName, zhName), ret));
}

NPC_INT NPC_C_VPI_NXTP_Camera::Order(NPC_DWORD orderId, const NPC_PVM_BYTES& body, NPC_INT waitMs,
                                     const char* zhName, const char* enName, Answer* ans) {
  // The layer's return is checked before ans->iResult, which means something only when the order
  // was carried. A layer return of -1, for example, ends as code 6 whatever iResult holds.
  NPC_INT ret = CallLayer(orderId, body, waitMs, ans);
  if (ret != 0) {
    RecordCallFail(ret, zhName, enName);
    return 6;
  }
  if (ans->iResult != 0) return NPC_F_MPI_MON_Camera_PR_SetCallResult(ans->iResult, zhName, enName);
  return 0;
}

// Connecting counts as connected, so orders pass while Connect still waits for its answer. The
// lost state does not count: after a disconnect notice or a watchdog timeout, operations guarded
// by this are refused until the next successful Connect.
bool NPC_C_VPI_NXTP_Camera::Connected() const {
  NPC_INT s = iState.load();
  return s == NPC_D_MPI_MON_CAMERA_STATE_CONNECTING || s == NPC_D_MPI_MON_CAMERA_STATE_CONNECTED;
}

// True means the caller has to stop and return its not-connected code; the error is already
// recorded by then.
bool NPC_C_VPI_NXTP_Camera::NoConnect(const char* text) {
  if (Connected()) return false;
  NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(107, text);
  return true;
}

// The state is stored last, so a thread that reads the new state also finds the cause and the
// stopped play already in place. It takes no lock, which lets OnTimer call it while holding
// watchMu_.
void NPC_C_VPI_NXTP_Camera::ResetPlay(NPC_INT state, NPC_INT cause) {
  iPlayType.store(NPC_D_MPI_MON_PLAY_TYPE_LIVE);
  iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_STOPPED);
  lastMediaMs_.store(0);
  iDisconnectCause.store(cause);
  iState.store(state);
}

void NPC_C_VPI_NXTP_Camera::WatchFrom() {
  std::lock_guard<std::mutex> lk(watchMu_);
  iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_PLAYING);
  // Selects the longer first-frame limit in OnTimer until OnMediaData sees a frame.
  iMediaSeen_.store(0);
  lastMediaMs_.store(WatchNow());
}

// ---------------------------------------------------------------- results

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_PR_GetFailInfo(NPC_INT result, NPC_CHAR* text) {
  std::string t;
  NPC_INT code = NPC_F_VPI_NXTP_PR_TranslateResult(result, iMsgLanguage, &t);
  // Writes a field of 128 bytes, so a caller's buffer must be at least that large. A null text
  // asks for the code alone.
  if (text) npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(text), 128, t);
  return code;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_PR_SetCallResult(NPC_INT result,
                                                                   const char* zhName,
                                                                   const char* enName) {
  NPC_CHAR text[128];
  NPC_INT code = NPC_F_MPI_MON_Camera_PR_GetFailInfo(result, text);
  NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(code, npc::Format("%s: %s.", Txt(enName, zhName), text));
  return code;
}

// ---------------------------------------------------------------- connection

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_Connect(NPC_INT /*waitMs*/) {
  // This variable gates the whole method: each stage runs only while it is 0, and the first
  // failure falls through to the common cleanup at the end.
  NPC_INT code = 0;
  NPC_INT st = iState.load();
  if (st == NPC_D_MPI_MON_CAMERA_STATE_CONNECTING) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(104, Txt("Connecting.", "正在连接。"));
    code = 104;
  } else if (st == NPC_D_MPI_MON_CAMERA_STATE_CONNECTED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(105, Txt("Connected.", "已连接。"));
    code = 105;
  }
  // The lists exist before the camera record, so that no callback of the
  // record ever sees them being made.
  if (code == 0) {
    // A list left from an earlier connection is emptied and reused, so its handle stays valid and
    // old frames do not show up in the new session.
    if (hFrameList)
      NPC_F_VPI_TOOLS_MFL_ClearListData(hFrameList);
    else
      hFrameList = NPC_F_VPI_TOOLS_MFL_CreateFrameList(NPC_D_VPI_NXTP_FRAME_LIST_SIZE);
    if (!hFrameList) {
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(4, Txt("Create frame list fail.", "创建帧队列失败。"));
      code = 4;
    }
  }
  if (code == 0) {
    if (hAlarmList)
      NPC_F_VPI_TOOLS_AL_ClearListData(hAlarmList);
    else
      hAlarmList = NPC_F_VPI_TOOLS_AL_CreateAlarmList(NPC_D_VPI_TOOLS_AL_BUS_CAMERA_MAX);
    if (!hAlarmList) {
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(4, Txt("Create alarm list fail.", "创建报警队列失败。"));
      code = 4;
    }
  }
  if (code == 0) {
    if (hP2pPortList_)
      NPC_F_VPI_TOOLS_AL_ClearP2pPortListData(hP2pPortList_);
    else
      hP2pPortList_ = NPC_F_VPI_TOOLS_AL_CreateP2pPortList(NPC_D_VPI_TOOLS_AL_BUS_CAMERA_MAX);
    if (!hP2pPortList_) {
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
          4, Txt("Create p2p port list fail.", "创建P2P端口队列失败。"));
      code = 4;
    }
  }
  // A camera in the lost state still has its record, so reconnecting it skips creation and uses
  // the same id again.
  if (code == 0 && dwCameraConnId_.load() == 0) {
    // The layer keeps this object as user pointer for all five callbacks, so the camera has to
    // outlive the record. Id 0 stands for "no record"; a missing layer takes the same failure
    // path.
    NPC_DWORD id = api_ ? api_->CreateCameraData(
                              hSyn_, NPC_F_VPI_NXTP_SYN_CameraMediaDataCallback, this,
                              NPC_F_VPI_NXTP_SYN_CameraAlarmDataCallback, this,
                              NPC_F_VPI_NXTP_SYN_CameraTimerCallback, this,
                              NPC_F_VPI_NXTP_SYN_CameraStateNotifyCallback, this,
                              NPC_F_VPI_NXTP_SYN_CameraP2pPortDataCallback, this)
                        : 0;
    if (id == 0) {
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(4, Txt("Create camera fail.", "创建摄像机失败。"));
      code = 4;
    }
    dwCameraConnId_.store(id);
  }
  Answer ans(api_);
  if (code == 0) {
    // Set before the blocking order, so other threads see the camera as connecting during the
    // wait.
    iState.store(NPC_D_MPI_MON_CAMERA_STATE_CONNECTING);
    NPC_PVM_BYTES body =
        NPC_F_MPI_MON_OB_Connect(dwCameraConnId_.load(), sConnParam_, sClientText1_,
                                 sClientText2_, dwClientFlag_, NPC_DWORD(iRealMediaTransMode_));
    code = Order(NPC_D_PVM_ORDER_CAMERA_CONNECT, body, NPC_D_VPI_NXTP_CONNECT_WAIT_MS,
                 "连接摄像机", "Connect camera", &ans);
    if (code == 0) {
      iState.store(NPC_D_MPI_MON_CAMERA_STATE_CONNECTED);
      NPC_F_LOG_SR_ShowInfo(Txt("Connect camera success!", "连接摄像机成功！"));
      return 0;
    }
  }
  ans.Free();
  // Any failure, also the refusal of a second Connect, leaves the camera
  // disconnected and without a record in the transaction layer.
  if (dwCameraConnId_.load() != 0) NPC_F_MPI_MON_Camera_Disconnect();
  // Also covers failures before a record existed, such as a list that could not be created, where
  // Disconnect was not called.
  iState.store(NPC_D_MPI_MON_CAMERA_STATE_NOT_CONNECTED);
  return code;
}

void NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_Disconnect() {
  NPC_DWORD id = dwCameraConnId_.load();
  // Makes repeated calls harmless; the destructor relies on this when the camera was never
  // connected or is already disconnected.
  if (id == 0) return;
  iState.store(NPC_D_MPI_MON_CAMERA_STATE_NOT_CONNECTED);
  {
    Answer ans(api_);
    NPC_INT ret = CallLayer(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, NPC_F_MPI_MON_OB_IdOnly(id),
                            NPC_D_VPI_NXTP_DISCONNECT_WAIT_MS, &ans);
    // Neither failure stops the teardown: code 6 or 7 is recorded as the last error, and the
    // record is deleted below all the same.
    if (ret != 0)
      RecordCallFail(ret, "断开摄像机", "Disconnect camera");
    else if (ans.iResult != 0)
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
          7, npc::Format("Disconnect camera fail, ret is %ld.", long(ans.iResult)));
    else
      NPC_F_LOG_SR_ShowInfo(Txt("Disconnect camera success!", "断开摄像机成功！"));
  }
  if (api_) api_->DeleteCameraData(hSyn_, id);
  dwCameraConnId_.store(0);
  // A disconnect notice that came while the order was under way set state
  // 3; with the record gone no callback runs any more, so 0 is final.
  iState.store(NPC_D_MPI_MON_CAMERA_STATE_NOT_CONNECTED);
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_GetDevConnectMode(NPC_INT* mode) {
  if (NoConnect("Get dev connect mode no connect camera.")) return 107;
  Answer ans(api_);
  NPC_INT code = Order(NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE,
                       NPC_F_MPI_MON_OB_IdWord(dwCameraConnId_.load(), 0), iRequestTimeoutMs_,
                       "获取设备连接模式", "Get dev connect mode", &ans);
  if (code != 0) return code;
  // The mode is the little-endian word at offset 4, so eight bytes must be there before it is
  // read. Bytes 02 00 00 00 at that offset give mode 2. A null mode pointer still runs the query
  // and its checks.
  if (ans.iLen < 8) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(19, "Get dev connect mode: resp msg format error.");
    return 19;
  }
  if (mode) *mode = NPC_INT(npc::RdLe32(ans.pBuf + 4));
  return 0;
}

// ---------------------------------------------------------------- callbacks

void NPC_C_VPI_NXTP_Camera::OnMediaData(NPC_INT kind, NPC_DWORD downloadId,
                                        const NPC_BYTE* frameHead, const NPC_BYTE* payload,
                                        NPC_INT len) {
  // Kind 0 is media for the running play, kind 2 is download data; other kinds are ignored. The
  // download id matters only for kind 2.
  if (!frameHead) return;
  _NPC_S_MON_MEDIA_FRAME_HEAD head = _NPC_S_MON_MEDIA_FRAME_HEAD::Read(frameHead);
  if (len < 0) len = 0;
  if (!payload) len = 0;
  // The length in the received head is replaced by the length actually handed over, so the two
  // agree for later readers. A head that says 5000 with a payload of 1200 goes on as 1200; a null
  // payload or negative length goes on as 0.
  head.dwDataLen = NPC_DWORD(len);
  if (kind == 0) {
    // The selector leaves out the kind the caller did not ask for; what is
    // left out does not count as media for the watchdog either.
    NPC_INT sel = iMediaSelector_.load();
    // Only the opposite kind is dropped. Frames that are neither audio nor video pass under every
    // selector.
    if ((sel == NPC_D_MPI_MON_MEDIA_VIDEO && head.dwMediaType == NPC_D_MON_MEDIA_TYPE_AUDIO) ||
        (sel == NPC_D_MPI_MON_MEDIA_AUDIO && head.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO))
      return;
    lastMediaMs_.store(WatchNow());
    // From the first accepted frame on, the shorter gap limit applies.
    iMediaSeen_.store(1);
    DeliverMediaFrame(head, payload, len, NPC_D_VPI_NXTP_AUDIO_FRAME_CAP);
  } else if (kind == 2) {
    // Held over both the search and the add, so the slot cannot be emptied, and its list released,
    // between the two.
    std::lock_guard<std::mutex> lk(downMu_);
    for (auto& s : downSlots_)
      if (s && s->dwDownloadId == downloadId) {
        NPC_F_VPI_TOOLS_MFL_OTH_AddFrameData(s->hFrameList, &head, payload, len);
        return;
      }
    // The id belongs to no slot, perhaps because its start call has not yet received the device's
    // answer. The payload is copied into the held entry.
    EarlyDown e;
    e.dwDownloadId = downloadId;
    e.tHead = head;
    if (len > 0) e.vData.assign(payload, payload + len);
    KeepEarlyDown(std::move(e));
  }
}

bool NPC_C_VPI_NXTP_Camera::KeepEarlyDown(EarlyDown&& e) {
  if (iDownStartsUnderWay_ == 0) return false;  // nobody will ask for it
  // A state costs its record: a flood of them is bounded as well.
  const size_t cost = sizeof(EarlyDown) + e.vData.size();
  // Filling the budget exactly is allowed. With 8,388,000 of 8,388,608 bytes held, an entry
  // costing 1000 is dropped, while a later one costing 500 still fits.
  if (earlyDownBytes_ + cost > NPC_D_VPI_NXTP_EARLY_DOWN_BYTES) {
    // The flag limits a flood to one log line instead of one for each dropped entry.
    if (!bEarlyDownFull_)
      npc::LogF(2, "download data for a download not yet started: %zu bytes held, the rest dropped.",
                earlyDownBytes_);
    bEarlyDownFull_ = true;
    return false;
  }
  // The cost was computed before the move below, which takes the data out of e. Code that removes
  // entries has to keep this total in step, or the budget no longer matches what is held.
  earlyDownBytes_ += cost;
  earlyDown_.push_back(std::move(e));
  return true;
}

void NPC_C_VPI_NXTP_Camera::OnAlarmData(const NPC_BYTE* record, NPC_INT len) {
  _NPC_S_MPI_MON_OB_ALARM_EVENT ev;
  if (!NPC_F_MPI_MON_OB_ReadAlarmEvent(record, len, &ev)) {
    npc::LogF(2, "NPC_F_VPI_NXTP_SYN_CameraAlarmDataCallback record of %d bytes, need 96.", len);
    return;
  }
  _NPC_S_MPI_MON_ALARM_HEAD head = NPC_F_MPI_MON_OB_AlarmHead(sDevId_, ev);
  // The length counts the terminating zero: a text of three characters is delivered as 4.
  DeliverAlarm(head, ev.sAlarmText.c_str(), NPC_INT(ev.sAlarmText.size()) + 1);
}

void NPC_C_VPI_NXTP_Camera::OnP2pPortData(const NPC_BYTE* data, NPC_INT len) {
  if (!data || len < 0) return;
  // A registered callback takes the data directly, without the queue and without the added zero
  // byte; the list is filled only when there is none.
  if (NPC_MPI_MON_P2PPORT_CALLBACK cb = pP2pPortCallback_.load()) {
    cb(pP2pPortUser_.load(), pP2pPortUser2_.load(), data, len);
    return;
  }
  // The block keeps a terminating zero byte behind the data.
  std::vector<NPC_BYTE> block(size_t(len) + 1, 0);
  if (len > 0) std::memcpy(block.data(), data, size_t(len));
  // The stored length includes that extra byte, so 5 received bytes are queued as 6. An empty
  // message is queued as a single zero.
  NPC_F_VPI_TOOLS_AL_AddP2pPortData(hP2pPortList_, block.data(), len + 1);
}

void NPC_C_VPI_NXTP_Camera::OnStateNotify(NPC_INT kind, NPC_DWORD downloadId, NPC_DWORD value,
                                          const NPC_CHAR* /*text*/) {
  if (kind == 0) {
    // Changes state only. The record stays until Disconnect, because deleting it here would call
    // into the layer from its own callback.
    ResetPlay(NPC_D_MPI_MON_CAMERA_STATE_LOST, NPC_D_MPI_MON_DISCONNECT_CAUSE_DEV_CLOSED);
    NPC_F_LOG_SR_WriteLog(Txt("The camera is disconnected!", "摄像机已断开！"), 2);
  } else if (kind == 2 || kind == 3) {
    std::lock_guard<std::mutex> lk(downMu_);
    for (auto& s : downSlots_)
      if (s && s->dwDownloadId == downloadId) {
        (kind == 2 ? s->iDownState : s->iDownPercent).store(NPC_INT(value));
        return;
      }
    // States and percents go into the same queue as early frames, so their order of arrival is
    // kept.
    EarlyDown e;
    e.dwDownloadId = downloadId;
    e.iStateKind = kind;
    e.dwValue = value;
    KeepEarlyDown(std::move(e));
  }
}

void NPC_C_VPI_NXTP_Camera::OnTimer() {
  std::lock_guard<std::mutex> lk(watchMu_);
  // Time without playing must not count as a media gap, so the watch is cleared here and needs
  // WatchFrom to start again.
  if (iPlayState.load() != NPC_D_MPI_MON_PLAY_STATE_PLAYING) {
    lastMediaMs_.store(0);
    iMediaSeen_.store(0);
    return;
  }
  uint64_t last = lastMediaMs_.load();
  if (last == 0) return;
  uint64_t now = WatchNow();
  // The limit is reached at equality. Play started at 1000 ms without a frame is lost at the first
  // tick from 31000 on; with its last frame at 5000, from 20000 on.
  uint64_t limitMs = uint64_t(iMediaSeen_.load() ? iMediaGapSec_ : NPC_D_VPI_NXTP_FIRST_MEDIA_SEC) * 1000;
  // The first test keeps the unsigned subtraction from wrapping to a huge gap.
  if (now < last || now - last < limitMs) return;
  // This also stops the play, so the next tick takes the not-playing branch and the loss is logged
  // once.
  ResetPlay(NPC_D_MPI_MON_CAMERA_STATE_LOST, NPC_D_MPI_MON_DISCONNECT_CAUSE_NO_MEDIA);
  NPC_F_LOG_SR_WriteLog(
      Txt("Long time did not receive the media data!", "长时间未收到媒体数据！"), 2);
}

// The connection id is ignored because user already identifies the camera. The value argument is
// passed on as the download id.
void NPC_F_VPI_NXTP_SYN_CameraMediaDataCallback(void* user, NPC_DWORD, NPC_INT kind,
                                                NPC_DWORD value, const NPC_BYTE* frameHead,
                                                const NPC_BYTE* payload, NPC_INT payloadLen) {
  if (user)
    static_cast<NPC_C_VPI_NXTP_Camera*>(user)->OnMediaData(kind, value, frameHead, payload,
                                                           payloadLen);
}

void NPC_F_VPI_NXTP_SYN_CameraAlarmDataCallback(void* user, NPC_DWORD, const NPC_BYTE* record,
                                                NPC_INT len) {
  if (user) static_cast<NPC_C_VPI_NXTP_Camera*>(user)->OnAlarmData(record, len);
}

void NPC_F_VPI_NXTP_SYN_CameraTimerCallback(void* user, NPC_DWORD) {
  if (user) static_cast<NPC_C_VPI_NXTP_Camera*>(user)->OnTimer();
}

// For download notices, a is the download id and b the new state or percent.
void NPC_F_VPI_NXTP_SYN_CameraStateNotifyCallback(void* user, NPC_DWORD, NPC_INT kind, NPC_DWORD a,
                                                  NPC_DWORD b, const NPC_CHAR* text) {
  if (user) static_cast<NPC_C_VPI_NXTP_Camera*>(user)->OnStateNotify(kind, a, b, text);
}

void NPC_F_VPI_NXTP_SYN_CameraP2pPortDataCallback(void* user, NPC_DWORD, const NPC_BYTE* data,
                                                  NPC_INT len) {
  if (user) static_cast<NPC_C_VPI_NXTP_Camera*>(user)->OnP2pPortData(data, len);
}
