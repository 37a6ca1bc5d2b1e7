// P2P-bus camera: play, playback, search, talk, media control, alarms,
// downloads and the device operations.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/camera/NPC_VPI_NXTP_CameraPr.h"
#include "npc/camera/NPC_VPI_TOOLS_AlarmList.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"


namespace {

// Null and "" count the same here, so callers can reject a missing name with a single test.
bool IsEmpty(const NPC_CHAR* s) { return !s || !*s; }
// Turns a null string into "", so that a builder that takes a string is handed a valid pointer
// even when the caller left the argument out.
const NPC_CHAR* OrEmpty(const NPC_CHAR* s) { return s ? s : ""; }

// A copy of n bytes for the caller, released with ReleaseBuf (free).
NPC_BYTE* CopyOut(const NPC_BYTE* data, NPC_INT n) {
  // The block comes from malloc because ReleaseBuf gives it back with free; another allocator here
  // would break that pair. DataOrder calls this with n of at least 1. A failed allocation gives
  // null, and the caller has to test for it.
  auto* b = static_cast<NPC_BYTE*>(std::malloc(size_t(n)));
  if (b) std::memcpy(b, data, size_t(n));
  return b;
}

// Compares field by field from the year down to the second, so 2024-01-01 00:00:00 is after
// 2023-12-31 23:59:59 on the year alone. The comparison is strict: equal times give false, and the
// paged search relies on this to stop when a page brings no progress.
bool TimeAfter(const _NPC_S_TD_DATE_TIME& a, const _NPC_S_TD_DATE_TIME& b) {
  auto key = [](const _NPC_S_TD_DATE_TIME& t) {
    return std::make_tuple(t.usYear, t.usMonth, t.ucDay, t.ucHour, t.ucMinute, t.ucSecond);
  };
  return key(a) > key(b);
}

}  // namespace

// ---------------------------------------------------------------- play

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_Play(NPC_INT streamNo, NPC_INT mediaSelector) {
  // The returned value and the recorded error are two separate channels: this branch returns 12
  // and records 107. The selector is tested before anything is stored or sent, so a bad one leaves
  // the camera's state as it was.
  if (!NPC_F_MPI_MON_IsValidMediaSelector(mediaSelector)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        107, "Start real-time preview failed, reason: incoming parameters error.");
    return 12;
  }
  if (NoConnect("Realplay no connect camera.")) return 107;
  // Live preview and both kinds of playback share iPlayState, so one running play of either kind
  // blocks a new one until Stop has set the state back to stopped.
  if (iPlayState.load() != NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(108, "Realplay fail, playing.");
    return 108;
  }
  // Frames may come before the answer does: the selector applies from now.
  iMediaSelector_.store(mediaSelector);
  // The link mode only matters when the query succeeds. If it fails, the stream the caller asked
  // for is kept; on a relayed link the caller's choice is replaced by stream 1, whatever it was.
  NPC_INT mode = 0;
  if (NPC_F_MPI_MON_Camera_GetDevConnectMode(&mode) == 0 &&
      NPC_DWORD(mode) == NPC_D_VPI_NXTP_LINK_MODE_RELAYED) {
    streamNo = 1;
    NPC_F_LOG_SR_ShowInfo("Realplay over a relayed link, the sub stream is opened.");
  }
  Answer ans(api_);
  // There are two levels of failure. ret tells whether the call itself got through, and
  // ans.iResult, which is looked at only when ret is 0, is the result carried in the answer.
  NPC_INT ret = CallLayer(NPC_D_PVM_ORDER_OPEN_REALPLAY,
                          NPC_F_MPI_MON_OB_OpenRealplay(dwCameraConnId_.load(), NPC_DWORD(streamNo)),
                          iRequestTimeoutMs_, &ans);
  if (ret != 0) {
    // The layer's own value goes back to the caller; the record says 6.
    RecordCallFail(ret, "打开实时预览", "Open real-time preview");
    return ret;
  }
  // The call got through but was answered with a nonzero result. SetCallResult turns it into the
  // value for the caller, and neither the play type nor the callback has been changed yet.
  if (ans.iResult != 0)
    return NPC_F_MPI_MON_Camera_PR_SetCallResult(ans.iResult, "打开实时预览",
                                                 "Open real-time preview");
  // Drops a callback left from an earlier play, so the plain form of Play starts without one. The
  // form that takes a callback must therefore set its own after this method has returned 0; set
  // earlier, it would be wiped here.
  NPC_F_MPI_MON_Camera_SetMediaStreamCallback(nullptr, nullptr);
  // Stop reads this type to choose between closing the preview and stopping a playback.
  iPlayType.store(NPC_D_MPI_MON_PLAY_TYPE_LIVE);
  WatchFrom();
  NPC_F_LOG_SR_ShowInfo("Realplay success!");
  return 0;
}

// Runs the plain Play first and installs the callback only on success. A failed start, for example
// 108 because something is already playing, leaves the running play's callback alone.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_Play(NPC_INT streamNo, NPC_INT mediaSelector,
                                                         NPC_MPI_MON_MEDIA_STREAM_CALLBACK callback,
                                                         void* user) {
  NPC_INT code = NPC_F_MPI_MON_Camera_Play(streamNo, mediaSelector);
  if (code == 0) NPC_F_MPI_MON_Camera_SetMediaStreamCallback(callback, user);
  return code;
}

// Plays the whole file: a range flag of 0 is what lets the two null times pass the check in the
// full form.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_StartPlayFile(
    const _NPC_S_MPI_MON_REC_FILE* record, NPC_INT mediaSelector) {
  return NPC_F_MPI_MON_Camera_StartPlayFile(record, 0, nullptr, nullptr, mediaSelector);
}

// The callback is set after the start succeeded, so a refused start does not replace the one in
// use.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_StartPlayFile(
    const _NPC_S_MPI_MON_REC_FILE* record, NPC_INT mediaSelector,
    NPC_MPI_MON_MEDIA_STREAM_CALLBACK callback, void* user) {
  NPC_INT code = NPC_F_MPI_MON_Camera_StartPlayFile(record, mediaSelector);
  if (code == 0) NPC_F_MPI_MON_Camera_SetMediaStreamCallback(callback, user);
  return code;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_StartPlayFile(
    const _NPC_S_MPI_MON_REC_FILE* record, NPC_INT rangeFlag, const _NPC_S_TD_DATE_TIME* start,
    const _NPC_S_TD_DATE_TIME* end, NPC_INT mediaSelector) {
  if (!NPC_F_MPI_MON_IsValidMediaSelector(mediaSelector)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        107, "Start Video file playback failed, reason: incoming parameters error.");
    return 12;
  }
  if (NoConnect("Video file playback no connect camera.")) return 107;
  if (iPlayState.load() != NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(108, "Video file playback fail, playing.");
    return 108;
  }
  // Frames may come before the answer does: the selector applies from now.
  iMediaSelector_.store(mediaSelector);
  // The times are needed only when a range is asked for: flag 0 with null times is accepted, while
  // flag 1 with either of them null is refused. The record itself is needed in both cases because
  // its file name is read next.
  if (!record || (rangeFlag && (!start || !end))) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Video file playback fail, param error.");
    return 108;
  }
  // The name sits in a fixed-size array inside the record, so the array's size goes along with it
  // as the bound for the read.
  std::string name = npc::RdFixedStr(reinterpret_cast<const NPC_BYTE*>(record->sFileName),
                                     sizeof record->sFileName);
  Answer ans(api_);
  // Any nonzero range flag goes out as 1, so a caller's 5 and 1 give the same request. Order
  // covers both failure levels that Play handles by hand, and a nonzero value from it goes
  // straight back to the caller.
  NPC_INT code = Order(NPC_D_PVM_ORDER_START_PLAY_RECFILE,
                       NPC_F_MPI_MON_OB_StartPlayRecFile(dwCameraConnId_.load(), name,
                                                         NPC_DWORD(rangeFlag ? 1 : 0), start, end),
                       iRequestTimeoutMs_, "录像文件回放", "Video file playback", &ans);
  if (code != 0) return code;
  // Set only after the start was accepted, so a failed start leaves the play type untouched. Stop
  // depends on this value to send the playback order and not the preview one.
  iPlayType.store(NPC_D_MPI_MON_PLAY_TYPE_FILE);
  WatchFrom();
  NPC_F_LOG_SR_ShowInfo("Video file playback success!");
  return 0;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_StartPlaybackByTimeSect(
    const _NPC_S_TD_DATE_TIME* start, const _NPC_S_TD_DATE_TIME* end, NPC_INT mediaSelector) {
  if (!NPC_F_MPI_MON_IsValidMediaSelector(mediaSelector)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        107, "Start time sect playback failed, reason: incoming parameters error.");
    return 12;
  }
  if (NoConnect("Start time sect playback no connect camera.")) return 107;
  if (iPlayState.load() != NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(108, "Start time sect playback fail, playing.");
    return 108;
  }
  // Frames may come before the answer does: the selector applies from now.
  iMediaSelector_.store(mediaSelector);
  // Both times are dereferenced for the request body below, so neither may be null; unlike file
  // playback there is no form without a range.
  if (!start || !end) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Start time sect playback fail, param error.");
    return 108;
  }
  Answer ans(api_);
  NPC_INT code = Order(NPC_D_PVM_ORDER_PLAYBACK_BY_TIMESECT,
                       NPC_F_MPI_MON_OB_PlaybackByTimeSect(dwCameraConnId_.load(), *start, *end),
                       iRequestTimeoutMs_, "按时间段回放", "Start time sect playback", &ans);
  if (code != 0) return code;
  // Playback by time uses the same type as playback of a file. Stop only tells live from not live,
  // so both end with the same stop order.
  iPlayType.store(NPC_D_MPI_MON_PLAY_TYPE_FILE);
  WatchFrom();
  NPC_F_LOG_SR_ShowInfo("According to the time of the replay successful start!");
  return 0;
}

// Ends the current play and also resets the camera's state. The lines after the branches run in
// each case, including no connection and nothing playing, while the returned code still tells what
// went wrong. After a failed stop order this method leaves iPlayState as it was, so a new Play
// would still find the camera busy.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_Stop() {
  NPC_INT code = 0;
  if (NoConnect("Stop play no connect camera.")) {
    code = 107;
  } else if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(109, "Stop play fail, no play.");
    code = 109;
  } else {
    // The type has to be read here, before the common tail sets it back to live; read later, a
    // playback would look like a preview and get the wrong order.
    bool file = iPlayType.load() != NPC_D_MPI_MON_PLAY_TYPE_LIVE;
    Answer ans(api_);
    code = Order(file ? NPC_D_PVM_ORDER_STOP_PLAY_RECFILE : NPC_D_PVM_ORDER_CLOSE_REALPLAY,
                 NPC_F_MPI_MON_OB_IdOnly(dwCameraConnId_.load()), iRequestTimeoutMs_,
                 file ? "停止回放" : "关闭实时预览", file ? "Stop play" : "Close real-time preview",
                 &ans);
    // The play state and the media time are cleared only when the stop was accepted. A time of 0
    // means that no play is being watched for missing media.
    if (code == 0) {
      iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_STOPPED);
      lastMediaMs_.store(0);
      NPC_F_LOG_SR_ShowInfo("Stop play success!");
    }
  }
  // Stop is how a caller leaves a lost camera: whatever happened above it
  // ends in state 2 with play type 0, and the cause is gone.
  iPlayType.store(NPC_D_MPI_MON_PLAY_TYPE_LIVE);
  iState.store(NPC_D_MPI_MON_CAMERA_STATE_CONNECTED);
  iDisconnectCause.store(NPC_D_MPI_MON_DISCONNECT_CAUSE_NONE);
  return code;
}

// Sends one control code with its value to the running play. Besides refreshing the media time,
// only pause and resume change state here; other accepted codes leave iPlayState as it is. The
// wait is the control's own constant, not the camera's general request timeout.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_PlayControl(NPC_INT code, NPC_DWORD value) {
  if (NoConnect("Play control no connect camera.")) return 107;
  if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(108, "Play control no play.");
    return 108;
  }
  Answer ans(api_);
  NPC_INT r = Order(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE,
                    NPC_F_MPI_MON_OB_IdWord2(dwCameraConnId_.load(), NPC_DWORD(code), value),
                    NPC_D_VPI_NXTP_PLAY_CONTROL_WAIT_MS, "回放控制", "Play control", &ans);
  if (r != 0) return r;
  {
    // Under the watchdog's lock: a tick of the paused play, which clears the
    // time, cannot fall between the two and leave the resumed play unwatched.
    std::lock_guard<std::mutex> lk(watchMu_);
    // The clock starts afresh for each accepted control, so that time spent paused does not count
    // as time without media once the play resumes.
    lastMediaMs_.store(WatchNow());
    if (code == NPC_D_MPI_MON_PLAY_CTRL_RESUME) iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_PLAYING);
    if (code == NPC_D_MPI_MON_PLAY_CTRL_PAUSE) iPlayState.store(NPC_D_MPI_MON_PLAY_STATE_PAUSED);
  }
  NPC_F_LOG_SR_ShowInfo("Play control success!");
  return 0;
}

// ---------------------------------------------------------------- talk

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_StartTalk(NPC_INT audioCodec,
                                                              NPC_INT bitsPerSample,
                                                              NPC_INT sampleRate) {
  if (NoConnect("Start talk no connect camera.")) return 107;
  // Talk needs a play that is actually running. This test is stricter than the "not stopped" test
  // of the media controls: a paused play is refused as well.
  if (iPlayState.load() != NPC_D_MPI_MON_PLAY_STATE_PLAYING) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(107, "Start talk failure, reason: No open Preview.");
    return 107;
  }
  Answer ans(api_);
  // Mind the order of the arguments: the builder takes the sample rate before the bits per sample,
  // the reverse of this method's own parameters. Both are plain numbers, so the compiler would not
  // notice a swap.
  NPC_INT code = Order(NPC_D_PVM_ORDER_START_TALK,
                       NPC_F_MPI_MON_OB_StartTalk(dwCameraConnId_.load(), NPC_DWORD(audioCodec),
                                                  NPC_DWORD(sampleRate), NPC_DWORD(bitsPerSample)),
                       NPC_D_VPI_NXTP_TALK_WAIT_MS, "开启对讲", "Start talk", &ans);
  if (code != 0) return code;
  // The accepted format is kept because SendVocData puts these three values into each voice block.
  // They are stored before iTalkState becomes 1, so the format is in place by the time the talk
  // shows as open.
  iTalkCodec_ = audioCodec;
  iTalkBits_ = bitsPerSample;
  iTalkRate_ = sampleRate;
  iTalkState.store(1);
  NPC_F_LOG_SR_ShowInfo("Start talk success!");
  return 0;
}

// There is no return value, so a caller learns of a failure only from the recorded error. If the
// play is not running or the order fails, iTalkState keeps its value; it goes to 0 only after an
// accepted stop.
void NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_StopTalk() {
  if (NoConnect("Stop talk no connect camera.")) return;
  if (iPlayState.load() != NPC_D_MPI_MON_PLAY_STATE_PLAYING) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(107, "Stop talk failure, reason: No open Preview.");
    return;
  }
  Answer ans(api_);
  if (Order(NPC_D_PVM_ORDER_STOP_TALK, NPC_F_MPI_MON_OB_IdOnly(dwCameraConnId_.load()),
            NPC_D_VPI_NXTP_TALK_WAIT_MS, "关闭对讲", "Stop talk", &ans) != 0)
    return;
  iTalkState.store(0);
  NPC_F_LOG_SR_ShowInfo("Stop talk success!");
}

// Sends one block of voice without waiting for an answer, so 0 means that the bus layer took the
// block, not that the camera played it. The format comes from the last successful StartTalk, which
// therefore has to come first. The caller's wait is ignored in favour of a fixed one.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_SendVocData(NPC_DWORD timeStamp,
                                                                const NPC_BYTE* data, NPC_INT len,
                                                                NPC_INT /*sendWaitMs*/) {
  NPC_PVM_BYTES body = NPC_F_MPI_MON_OB_TalkData(
      dwCameraConnId_.load(), timeStamp, NPC_DWORD(iTalkCodec_.load()), NPC_DWORD(iTalkBits_.load()),
      NPC_DWORD(iTalkRate_.load()), data, len);
  NPC_DWORD transId = 0;
  // A missing api_ and a refused send end the same way, as error 1. transId is there because the
  // call wants a place for it; nothing here matches it to an answer.
  if (!api_ || !api_->SendRequData(hSyn_, NPC_D_PVM_ORDER_MEDIA_DATA, dwVendorId_, body.data(),
                                   NPC_INT(body.size()), &transId, NPC_D_VPI_NXTP_VOC_PUT_WAIT_MS)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(1, "Send voc data: send fail.");
    return 1;
  }
  return 0;
}

// One-way like SendVocData, but here the caller's own wait is used. The connection is not tested
// up front, so a failure shows only through the send itself.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_SendP2PPortData(const NPC_BYTE* data,
                                                                    NPC_INT len,
                                                                    NPC_INT sendWaitMs) {
  NPC_PVM_BYTES body = NPC_F_MPI_MON_OB_P2pPortData(dwCameraConnId_.load(), data, len);
  NPC_DWORD transId = 0;
  if (!api_ || !api_->SendRequData(hSyn_, NPC_D_PVM_ORDER_P2PPort_DATA, dwVendorId_, body.data(),
                                   NPC_INT(body.size()), &transId, sendWaitMs)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(1, "Send p2p port data: send fail.");
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------- media control

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_CtrlMediaStream(NPC_INT streamKind,
                                                                    NPC_INT onOff) {
  // The unsigned cast lets one comparison check both ends of the range 0 to 2: a value of -1
  // becomes a very large number and is refused just like 3.
  if (NPC_UINT(onOff) >= 3) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(107, "Control media stream param error.");
    return 107;
  }
  if (NoConnect("Control media stream no connect camera.")) return 107;
  // The controls in this group accept a paused play; only a stopped one is refused, with 109.
  if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(109, "Control media stream fail, no play.");
    return 109;
  }
  Answer ans(api_);
  NPC_INT code = Order(NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM,
                       NPC_F_MPI_MON_OB_IdWord2(dwCameraConnId_.load(), NPC_DWORD(streamKind),
                                                NPC_DWORD(onOff)),
                       iRequestTimeoutMs_, "控制媒体流", "Control media stream", &ans);
  if (code == 0) NPC_F_LOG_SR_ShowInfo("Control media stream success!");
  return code;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_OnlyIFrame(NPC_INT on) {
  // Only 0 and 1 pass; through the unsigned cast a negative value is refused too.
  if (NPC_UINT(on) >= 2) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(107, "Request only I frame fail, cause: param error.");
    return 107;
  }
  if (NoConnect("Request only I frame no connect camera.")) return 107;
  if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(109, "Request only I frame fail, no play.");
    return 109;
  }
  Answer ans(api_);
  NPC_INT code = Order(NPC_D_PVM_ORDER_ONLY_I_FRAME,
                       NPC_F_MPI_MON_OB_IdWord(dwCameraConnId_.load(), NPC_DWORD(on)),
                       iRequestTimeoutMs_, "只请求I帧", "Request only I frame", &ans);
  if (code == 0) NPC_F_LOG_SR_ShowInfo("Request only I frame success!");
  return code;
}

// Unlike OnlyIFrame, this only sends the request and does not wait for the answer. A result of 0
// means the request went out; whether a key frame follows shows only in the stream.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_RequForceIFrame() {
  if (NoConnect("Request send I frame no connect camera.")) return 107;
  if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(109, "Request send I frame fail, no play.");
    return 109;
  }
  NPC_PVM_BYTES body = NPC_F_MPI_MON_OB_IdOnly(dwCameraConnId_.load());
  NPC_DWORD transId = 0;
  // The request timeout serves here as the limit for the send, since there is no answer to wait
  // for.
  if (!api_ || !api_->SendRequData(hSyn_, NPC_D_PVM_ORDER_FORCE_I_FRAME, dwVendorId_, body.data(),
                                   NPC_INT(body.size()), &transId, iRequestTimeoutMs_)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(109, "Request send I frame fail, send fail.");
    return 109;
  }
  return 0;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_SwitchChannel(NPC_INT channel,
                                                                  NPC_INT streamNo) {
  // -1 is the lowest value let through for either number. Both are narrowed to 16 bits for the
  // request, so -1 travels as 0xFFFF.
  if (channel < -1 || streamNo < -1) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Switching channel param error.");
    return 12;
  }
  if (NoConnect("Switching channel no connect camera.")) return 107;
  if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(109, "Switching channel fail, no play.");
    return 109;
  }
  Answer ans(api_);
  NPC_INT code = Order(NPC_D_PVM_ORDER_SWITCH_CHANNEL,
                       NPC_F_MPI_MON_OB_SwitchChannel(dwCameraConnId_.load(), NPC_WORD(channel),
                                                      NPC_WORD(streamNo)),
                       iRequestTimeoutMs_, "切换通道", "Switching channel", &ans);
  if (code == 0) NPC_F_LOG_SR_ShowInfo("Switching channel success!");
  return code;
}

// Needs a connection but no running play, unlike SwitchChannel. Both outputs are optional and are
// written only on success.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_QueryChannelStreamNo(NPC_INT* channel,
                                                                         NPC_INT* streamNo) {
  if (NoConnect("Query channel stream no no connect camera.")) return 107;
  Answer ans(api_);
  NPC_INT code = Order(NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO,
                       NPC_F_MPI_MON_OB_IdWord(dwCameraConnId_.load(), 0), iRequestTimeoutMs_,
                       "查询通道码流号", "Query channel stream no", &ans);
  if (code != 0) return code;
  // The answer must be exactly 8 bytes, which makes the 4-byte read at offset 4 end right at its
  // last byte. A shorter answer would be read past its end without this test.
  if (ans.iLen != 8) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(6, "查询通道码流号的应答消息错误。");
    return 6;
  }
  // One word carries both numbers, the channel in the low half and the stream in the high half:
  // 0x00010003 gives channel 3 and stream 1. The halves are taken as unsigned, so 0xFFFF comes
  // back as 65535 and not as -1.
  NPC_DWORD w = npc::RdLe32(ans.pBuf + 4);
  if (channel) *channel = NPC_INT(w & 0xFFFF);
  if (streamNo) *streamNo = NPC_INT(w >> 16);
  return 0;
}

// The common path of the three quality calls. It returns its own step numbers: 1 for no
// connection, 2 for nothing playing, 3 for a failed call and 5 for an answer of the wrong length;
// a refused order gives what SetCallResult returns. The answer object belongs to the caller, which
// reads from it after this returns 0.
NPC_INT NPC_C_VPI_NXTP_Camera::QualityOrder(NPC_DWORD orderId, const NPC_PVM_BYTES& body,
                                            const char* noConnText, const char* noPlayText,
                                            const char* zhName, const char* enName,
                                            size_t answerLen, Answer* ans) {
  if (NoConnect(noConnText)) return 1;
  if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(109, noPlayText);
    return 2;
  }
  NPC_INT ret = CallLayer(orderId, body, iRequestTimeoutMs_, ans);
  if (ret != 0) {
    RecordCallFail(ret, zhName, enName);
    return 3;
  }
  if (ans->iResult != 0) return NPC_F_MPI_MON_Camera_PR_SetCallResult(ans->iResult, zhName, enName);
  // An expected length of 0 switches the test off, for orders whose answer carries nothing of use.
  // Otherwise the length must match exactly, and the callers read at fixed offsets on the strength
  // of that.
  if (answerLen && size_t(ans->iLen) != answerLen) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(6, npc::Format("%s的应答消息错误。", zhName));
    return 5;
  }
  return 0;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_GetVideoQualityCapList(
    _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST* list) {
  Answer ans(api_);
  // The exact capability length is asked for, so the reader below works on a complete block or is
  // not reached.
  NPC_INT code = QualityOrder(
      NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_CAP, NPC_F_MPI_MON_OB_QualityCap(dwCameraConnId_.load()),
      "Get video quality cap list fail, cause: no no connect camera.",
      "Get video quality cap list fail, no play.", "获取视频质量能力列表",
      "Get video quality cap list", NPC_D_MPI_MON_OB_QUALITY_CAP_LEN, &ans);
  if (code != 0) return code;
  // The answer is read into a zeroed local and copied out at the end. The caller's list may thus
  // be null, and it stays untouched when the order fails.
  _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST l{};
  NPC_F_MPI_MON_OB_ReadQualityCap(ans.pBuf, ans.iLen, &l);
  if (list) *list = l;
  return 0;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_GetCurVideoQualityLevel(NPC_INT* level) {
  Answer ans(api_);
  // With the length fixed at 8, the level is the second 4-byte word, at offset 4. The pointer for
  // it may be null, and then the call only shows whether the query works.
  NPC_INT code = QualityOrder(NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL,
                              NPC_F_MPI_MON_OB_IdWord(dwCameraConnId_.load(), 0),
                              "Get video quality level fail, cause: no no connect camera.",
                              "Get video quality level fail, no play.", "获取视频质量等级",
                              "Get video quality level", 8, &ans);
  if (code != 0) return code;
  if (level) *level = NPC_INT(npc::RdLe32(ans.pBuf + 4));
  return 0;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_SetVideoQualityLevel(NPC_INT level) {
  Answer ans(api_);
  // The expected length is 0 because only the result of the order counts here; nothing is read
  // from the answer.
  return QualityOrder(NPC_D_PVM_ORDER_SET_VIDEO_QUALITY_LEVEL,
                      NPC_F_MPI_MON_OB_IdWord(dwCameraConnId_.load(), NPC_DWORD(level)),
                      "Set video quality level fail, cause: no no connect camera.",
                      "Set video quality level fail, no play.", "设置视频质量等级",
                      "Set video quality level", 0, &ans);
}

// The command and its three values go into the request unchanged and unchecked; what they may be
// is up to the caller. A play must be open, though it may be paused.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_PtzControl(NPC_INT command, NPC_DWORD v1,
                                                               NPC_DWORD v2, NPC_DWORD v3) {
  if (NoConnect("Ptz ctrl no connect camera.")) return 107;
  if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(109, "Ptz ctrl fail, no play.");
    return 109;
  }
  Answer ans(api_);
  NPC_INT code = Order(NPC_D_PVM_ORDER_PTZ,
                       NPC_F_MPI_MON_OB_Ptz(dwCameraConnId_.load(), NPC_DWORD(command), v1, v2, v3),
                       iRequestTimeoutMs_, "云台控制", "Ptz ctrl", &ans);
  if (code == 0) NPC_F_LOG_SR_ShowInfo("Ptz ctrl success!");
  return code;
}

// ---------------------------------------------------------------- alarms

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_StartGetAlarmInfo() {
  // This pair of alarm calls returns 1 for success and 0 for failure, the reverse of the methods
  // that return 0 when all went well. The reason for a 0 is in the recorded error.
  if (NoConnect("Open get alarm no connect camera.")) return 0;
  if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(109, "Open get alarm fail, no play.");
    return 0;
  }
  Answer ans(api_);
  if (Order(NPC_D_PVM_ORDER_START_GET_ALARM, NPC_F_MPI_MON_OB_IdOnly(dwCameraConnId_.load()),
            iRequestTimeoutMs_, "开启报警接收", "Open get alarm", &ans) != 0)
    return 0;
  // The flag goes up only after the camera accepted the order, so a refused start does not look
  // like active alarm reception.
  iAlarmFlag.store(1);
  NPC_F_LOG_SR_ShowInfo("Open get alarm success!");
  return 1;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_StopGetAlarmInfo() {
  // The flag is cleared before any test, so the local side counts as off even when the camera is
  // gone, nothing plays or the stop order fails. A return of 0 therefore does not mean that the
  // flag is still set.
  iAlarmFlag.store(0);
  if (NoConnect("Stop get alarm no connect camera.")) return 0;
  if (iPlayState.load() == NPC_D_MPI_MON_PLAY_STATE_STOPPED) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(109, "Stop get alarm fail, no play.");
    return 0;
  }
  Answer ans(api_);
  if (Order(NPC_D_PVM_ORDER_STOP_GET_ALARM, NPC_F_MPI_MON_OB_IdOnly(dwCameraConnId_.load()),
            iRequestTimeoutMs_, "停止报警接收", "Stop get alarm", &ans) != 0)
    return 0;
  NPC_F_LOG_SR_ShowInfo("Stop get alarm success!");
  return 1;
}

// Takes a block from the camera's own list of port data, with waitMs as the limit. The caller
// hands the block back through ReleaseP2pPortBuf, not through ReleaseBuf, which uses plain free.
_NPC_S_MPI_MON_P2PPORT_DATA* NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_GetP2pPortData(
    NPC_INT waitMs) {
  return NPC_F_VPI_TOOLS_AL_GetP2pPortData(hP2pPortList_, waitMs);
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_SetP2pPortDataCallback(
    NPC_MPI_MON_P2PPORT_CALLBACK callback, void* user, void* user2) {
  // The two user values are stored before the callback. A thread that loads the new callback and
  // then the user values finds the ones that belong to it; with the callback stored first it could
  // be called with stale ones.
  pP2pPortUser_.store(user);
  pP2pPortUser2_.store(user2);
  pP2pPortCallback_.store(callback);
  return 1;
}

void NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_ReleaseP2pPortBuf(
    _NPC_S_MPI_MON_P2PPORT_DATA* block) {
  NPC_F_VPI_TOOLS_AL_ReleaseP2pPortData(block);
}

// ---------------------------------------------------------------- search

NPC_HANDLE NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_SearchRecFileFromDev(
    const _NPC_S_TD_DATE_TIME* start, const _NPC_S_TD_DATE_TIME* end, NPC_DWORD fileType) {
  // Null means that the search failed. A search that matched nothing returns an empty list, so
  // callers must not treat the two alike. A returned list belongs to the caller, who gives it back
  // through FileList_Release.
  if (NoConnect("Query file no connect camera.")) return nullptr;
  if (!start || !end) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Query file fail, param error.");
    return nullptr;
  }
  NPC_HANDLE list = NPC_F_TOOLS_LIST_CreateList();
  if (!list) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(4, "Query file create list fail.");
    return nullptr;
  }
  // These two vendor ids get the paged search; for other ids the first good answer is the whole
  // result.
  const bool pages = dwVendorId_ == 2060 || dwVendorId_ == 1009;
  // Only the start moves from page to page. The end stays the caller's, so each query covers what
  // is left of the same range.
  _NPC_S_TD_DATE_TIME from = *start;
  NPC_INT added = 0;
  for (;;) {
    // Each round has its own answer object, so one page's data is not mixed with the next one's.
    Answer ans(api_);
    NPC_INT code = Order(NPC_D_PVM_ORDER_QUERY_RECFILE,
                         NPC_F_MPI_MON_OB_QueryRecFile(dwCameraConnId_.load(), from, *end, fileType),
                         iRequestTimeoutMs_, "查询文件", "Query file", &ans);
    if (code != 0) break;
    std::vector<_NPC_S_MPI_MON_REC_FILE> page;
    // A badly formed page is handled like a failed order: the loop ends, and records from earlier
    // pages are still handed out below.
    if (!NPC_F_MPI_MON_OB_ReadRecFileAnswer(ans.pBuf, ans.iLen, &page)) {
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(19, "Query file: resp msg format error.");
      break;
    }
    bool stopped = false;
    for (const auto& r : page) {
      // Reaching the limit stops the search without recording an error. The records gathered so
      // far are returned by the code after the loop.
      if (added >= NPC_D_VPI_NXTP_SEARCH_MAX_RECORDS) {
        stopped = true;
        break;
      }
      if (!NPC_F_TOOLS_LIST_AddData(list, &r, NPC_INT(sizeof r))) {
        NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(5, "Query file add data to list fail.");
        stopped = true;
        break;
      }
      ++added;
    }
    // Only a full page from a paging vendor can have a successor. One record fewer, or none at
    // all, means the end was reached. When the matches fill the last page exactly, one more query
    // is made. Passing this test also means that the page is not empty, which page.back() below
    // needs.
    if (stopped || !pages || page.size() != size_t(NPC_D_VPI_NXTP_SEARCH_PAGE_SIZE)) {
      if (!stopped) {
        NPC_F_LOG_SR_ShowInfo("Query file success!");
        // Puts the list at its start, so that the caller's first read gives the first record.
        NPC_F_TOOLS_LIST_MoveFirst(list);
        return list;
      }
      break;
    }
    // The next page starts at the end of this page's last record; a device
    // that does not move forward (repeating its last page) ends the search.
    const _NPC_S_TD_DATE_TIME& next = page.back().tEndTime;
    // If the last query began at 10:00:00 and its last record ends at 10:30:00, the next one
    // begins at 10:30:00. If that page again ends at 10:30:00 the time has not moved, and asking
    // again would repeat the same query without end.
    if (!TimeAfter(next, from)) {
      NPC_F_LOG_SR_ShowInfo("Query file success!");
      NPC_F_TOOLS_LIST_MoveFirst(list);
      return list;
    }
    // The time is copied here while the page still exists; next refers into the page, which is
    // destroyed at the end of the round.
    from = next;
  }
  // A failed page ends the search with what earlier pages gave.
  if (added > 0) {
    NPC_F_TOOLS_LIST_MoveFirst(list);
    return list;
  }
  // Nothing was gathered, so the list is released here: with null the caller has no handle to
  // release it by.
  NPC_F_TOOLS_LIST_ReleaseList(list);
  return nullptr;
}

// The shared body of QueryFile and QueryFileTimeRange. Both orders use the same request and the
// same answer format; apart from the order id only the texts differ. One answer is the whole
// result, with no paging.
NPC_HANDLE NPC_C_VPI_NXTP_Camera::FileQuery(NPC_DWORD orderId, NPC_INT channel, NPC_INT streamNo,
                                            NPC_INT fileKind, NPC_INT recordKind,
                                            const NPC_BYTE* typeCodes, NPC_INT typeCount,
                                            const _NPC_S_TD_DATE_TIME* start,
                                            const _NPC_S_TD_DATE_TIME* end) {
  const bool range = orderId == NPC_D_PVM_ORDER_NSP_QUERY_FILE_RANGE;
  if (NoConnect("Query file no connect camera.")) return nullptr;
  if (!start || !end) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Query file fail, param error.");
    return nullptr;
  }
  Answer ans(api_);
  NPC_PVM_BYTES body = NPC_F_MPI_MON_OB_QueryFile(
      dwCameraConnId_.load(), NPC_DWORD(channel), NPC_DWORD(streamNo), NPC_DWORD(fileKind),
      NPC_DWORD(recordKind), typeCodes, typeCount, *start, *end);
  if (Order(orderId, body, iRequestTimeoutMs_, range ? "查询文件时间范围" : "查询文件",
            range ? "Query file range" : "Query file", &ans) != 0)
    return nullptr;
  std::vector<_NPC_S_MON_FILE_HEAD_INFO> entries;
  // The answer is parsed in full before a list is created, so a bad answer has nothing to undo.
  if (!NPC_F_MPI_MON_OB_ReadFileAnswer(ans.pBuf, ans.iLen, &entries)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(19, range ? "Query file range: resp msg format error."
                                                       : "Query file: resp msg format error.");
    return nullptr;
  }
  NPC_HANDLE list = NPC_F_TOOLS_LIST_CreateList();
  if (!list) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(
        4, range ? "Query file range create list fail." : "Query file create list fail.");
    return nullptr;
  }
  for (const auto& e : entries)
    if (!NPC_F_TOOLS_LIST_AddData(list, &e, NPC_INT(sizeof e))) {
      // Unlike SearchRecFileFromDev, which keeps partial results, a failed add drops the whole
      // list. A handle from here therefore holds all the entries of the answer.
      NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(5, range ? "Query file range add data to list fail."
                                                        : "Query file add data to list fail.");
      NPC_F_TOOLS_LIST_ReleaseList(list);
      return nullptr;
    }
  NPC_F_LOG_SR_ShowInfo(range ? "Query file range success!" : "Query file success!");
  NPC_F_TOOLS_LIST_MoveFirst(list);
  return list;
}

NPC_HANDLE NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_QueryFile(
    NPC_INT channel, NPC_INT streamNo, NPC_INT fileKind, NPC_INT recordKind,
    const NPC_BYTE* typeCodes, NPC_INT typeCount, const _NPC_S_TD_DATE_TIME* start,
    const _NPC_S_TD_DATE_TIME* end) {
  return FileQuery(NPC_D_PVM_ORDER_NSP_QUERY_FILE, channel, streamNo, fileKind, recordKind,
                   typeCodes, typeCount, start, end);
}

// Returns the same kind of nodes as QueryFile. The conversion to a range happens only when they
// are read, in FileList_GetNextFileRange.
NPC_HANDLE NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_QueryFileTimeRange(
    NPC_INT channel, NPC_INT streamNo, NPC_INT fileKind, NPC_INT recordKind,
    const NPC_BYTE* typeCodes, NPC_INT typeCount, const _NPC_S_TD_DATE_TIME* start,
    const _NPC_S_TD_DATE_TIME* end) {
  return FileQuery(NPC_D_PVM_ORDER_NSP_QUERY_FILE_RANGE, channel, streamNo, fileKind, recordKind,
                   typeCodes, typeCount, start, end);
}

void NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_FileList_Release(NPC_HANDLE list) {
  NPC_F_TOOLS_LIST_ReleaseList(list);
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_FileList_MoveFirst(NPC_HANDLE list) {
  NPC_F_TOOLS_LIST_MoveFirst(list);
  return 1;
}

// Works on lists whose nodes are _NPC_S_MON_FILE_HEAD_INFO, as FileQuery builds them. The lists of
// SearchRecFileFromDev hold a different record type and must not be read through this method.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_FileList_GetNextFile(
    NPC_HANDLE list, _NPC_S_MON_FILE_HEAD_INFO* info) {
  return CopyNextNode(list, info, sizeof *info);
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_FileList_GetNextFileRange(
    NPC_HANDLE list, _NPC_S_MON_FILE_RANGE_INFO* info) {
  _NPC_S_MON_FILE_HEAD_INFO f;
  // The null test stands before the read, so a call without a place for the result does not use up
  // an entry. A return of 0 also covers a read that gave no node.
  if (!info || !CopyNextNode(list, &f, sizeof f)) return 0;
  *info = NPC_F_MPI_MON_OB_FileRange(f);
  return 1;
}

// ---------------------------------------------------------------- downloads

NPC_C_VPI_NXTP_Camera::DownPtr NPC_C_VPI_NXTP_Camera::FindDownload(NPC_DWORD downloadId) {
  // The lock covers only the lookup. The returned shared pointer keeps the record alive after
  // that, even if DeleteDownload empties its slot in the meantime.
  std::lock_guard<std::mutex> lk(downMu_);
  for (auto& s : downSlots_)
    if (s && s->dwDownloadId == downloadId) return s;
  return nullptr;
}

void NPC_C_VPI_NXTP_Camera::DeleteDownload(NPC_DWORD downloadId) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the lock is
  // released first. If this was the last reference, the record is then torn down without downMu_
  // being held.
  DownPtr gone;
  std::lock_guard<std::mutex> lk(downMu_);
  for (size_t i = 0; i < downSlots_.size(); ++i) {
    DownPtr& s = downSlots_[i];
    if (!s || s->dwDownloadId != downloadId) continue;
    // Only the slot that its local id names, and only while it holds this
    // very record.
    if ((s->dwLocalId & 0xFFFF) == i) gone.swap(s);
    // The search ends at the first record with this download id, whether or not its slot was
    // emptied.
    return;
  }
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_RecFile_StartDown(
    const NPC_CHAR* fileName, NPC_INT rangeFlag, const _NPC_S_TD_DATE_TIME* start,
    const _NPC_S_TD_DATE_TIME* end, NPC_DWORD* downloadId) {
  if (NoConnect("Start download file no connect camera.")) return 0;
  // The file name is required in each case, the two times only when a range is asked for.
  if (IsEmpty(fileName) || (rangeFlag && (!start || !end))) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Start download file param error.");
    return 0;
  }
  // From here until the download is known, what comes for an id not yet
  // known is kept for it (see OnMediaData).
  {
    std::lock_guard<std::mutex> lk(downMu_);
    // A counter and not a flag, because several starts can overlap on different threads, and data
    // that comes early must be kept until the last of them is finished.
    ++iDownStartsUnderWay_;
  }
  // Takes the count back on each way out of this method, so no early return can leave it raised.
  // The lock taken further down lives in an inner block and is gone before this destructor runs;
  // otherwise it would wait for a mutex its own thread holds.
  struct StartEnds {
    NPC_C_VPI_NXTP_Camera* cam;
    ~StartEnds() {
      std::lock_guard<std::mutex> lk(cam->downMu_);
      // With two starts under way, the first to finish brings the count to 1 and leaves the kept
      // data for the other. The second brings it to 0 and clears whatever no start has claimed.
      if (--cam->iDownStartsUnderWay_ == 0) {
        cam->earlyDown_.clear();
        cam->earlyDownBytes_ = 0;
        cam->bEarlyDownFull_ = false;
      }
    }
  } startEnds{this};
  Answer ans(api_);
  if (Order(NPC_D_PVM_ORDER_REC_DOWNLOAD_START,
            NPC_F_MPI_MON_OB_DownloadStart(dwCameraConnId_.load(), fileName,
                                           NPC_DWORD(rangeFlag ? 1 : 0), start, end),
            NPC_D_VPI_NXTP_DOWNLOAD_START_WAIT_MS, "开始下载文件", "Start download file",
            &ans) != 0)
    return 0;
  // A lower limit only: a longer answer is accepted, a shorter one is refused before the id is
  // read out of it.
  if (ans.iLen < NPC_INT(NPC_D_MPI_MON_OB_DOWNLOAD_START_LEN)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(19, "Start download file: resp msg format error.");
    return 0;
  }
  // The id comes from the answer, at byte 160. It is the key by which the later state, percent,
  // frame and stop calls find the record.
  NPC_DWORD id = npc::RdLe32(ans.pBuf + 160);
  // Written before a slot has been found, so the caller should use the id only when the method
  // returns 1.
  if (downloadId) *downloadId = id;
  {
    // One lock covers the choice of the slot, the transfer of the early data and the publication
    // of the record. With a gap between the last two, data for this id could still be put among
    // the early entries after they had been gone through.
    std::lock_guard<std::mutex> lk(downMu_);
    for (size_t i = 0; i < downSlots_.size(); ++i) {
      if (downSlots_[i]) continue;
      auto rec = std::make_shared<_NPC_S_VPI_NXTP_DOWN_WORK_DATA>();
      rec->hFrameList = NPC_F_VPI_TOOLS_MFL_CreateFrameList(NPC_D_VPI_NXTP_DOWN_FRAME_LIST_SIZE);
      // Without a frame list the download cannot take data, so the search for a slot ends and the
      // failure below is reported.
      if (!rec->hFrameList) break;
      // The low 16 bits hold the slot number and the high 16 a random value: slot 3 with 0x1A2B
      // gives 0x1A2B0003. DeleteDownload masks with 0xFFFF and compares the 3 with the slot it
      // found. The random half makes it unlikely that a later record in the same slot gets the
      // same local id.
      rec->dwLocalId = NPC_DWORD(i) | (npc::RandomBelow(0x10000) << 16);
      rec->dwDownloadId = id;
      // What already came for this download goes first, in its order.
      for (auto it = earlyDown_.begin(); it != earlyDown_.end();) {
        // Entries with another id stay where they are, since they may belong to a different start
        // that is still waiting for its answer.
        if (it->dwDownloadId != id) {
          ++it;
          continue;
        }
        // Kind 0 is a frame and goes into the list. Kind 2 sets the download state and any other
        // kind the percentage; as the entries are taken in order, the last value of each stays.
        if (it->iStateKind == 0)
          NPC_F_VPI_TOOLS_MFL_OTH_AddFrameData(rec->hFrameList, &it->tHead, it->vData.data(),
                                               NPC_INT(it->vData.size()));
        else
          (it->iStateKind == 2 ? rec->iDownState : rec->iDownPercent).store(NPC_INT(it->dwValue));
        // The entry's size has to be taken off before the erase, because its data is gone
        // afterwards. The total counts the entry itself plus its payload.
        earlyDownBytes_ -= sizeof(EarlyDown) + it->vData.size();
        it = earlyDown_.erase(it);
      }
      // The record becomes visible to FindDownload only now, complete with its ids and the early
      // data, so nobody sees it half filled.
      downSlots_[i] = std::move(rec);
      NPC_F_LOG_SR_ShowInfo("Start download file success!");
      return 1;
    }
  }
  // Reached when all slots are taken or the frame list could not be created.
  NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(1, "Start download file create down fail.");
  return 0;
}

void NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_RecFile_StopDown(NPC_DWORD downloadId) {
  // The camera is told only if there is a connection. The local record is removed in either case,
  // so a download can be dropped after the camera is lost or when the stop order fails.
  if (!NoConnect("Stop download file no connect camera.")) {
    Answer ans(api_);
    if (Order(NPC_D_PVM_ORDER_REC_DOWNLOAD_STOP,
              NPC_F_MPI_MON_OB_IdWord(dwCameraConnId_.load(), downloadId), iRequestTimeoutMs_,
              "停止下载文件", "Stop download file", &ans) == 0)
      NPC_F_LOG_SR_ShowInfo("Stop download file success!");
  }
  DeleteDownload(downloadId);
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_RecFile_QueryDownState(NPC_DWORD downloadId) {
  DownPtr d = FindDownload(downloadId);
  // An unknown id gives 0, so this value alone does not show whether the download exists.
  return d ? d->iDownState.load() : 0;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(NPC_DWORD downloadId) {
  DownPtr d = FindDownload(downloadId);
  // As with the state, 0 stands both for an unknown download and for one that has no progress yet.
  return d ? d->iDownPercent.load() : 0;
}

_NPC_S_MPI_MON_MEDIA_FRAME* NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(
    NPC_DWORD downloadId, NPC_INT waitMs) {
  // The record stays alive while we wait, even if the download is stopped.
  DownPtr d = FindDownload(downloadId);
  // The wait runs without downMu_, so other downloads can be started, fed or stopped meanwhile. An
  // unknown id gives null at once, without waiting.
  return d ? NPC_F_VPI_TOOLS_MFL_OTH_GetFrameData(d->hFrameList, waitMs) : nullptr;
}

// ---------------------------------------------------------------- device management

NPC_INT NPC_C_VPI_NXTP_Camera::CallMpFunc(NPC_DWORD orderId, const char* zhName,
                                          const char* enName, const NPC_PVM_BYTES& body) {
  // One name feeds all the messages of this helper, so its callers pass only the two forms of the
  // name and no separate text for each failure.
  const char* name = Txt(enName, zhName);
  if (!Connected()) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(107, npc::Format("%s: no connect camera.", name));
    return 107;
  }
  Answer ans(api_);
  NPC_INT ret = CallLayer(orderId, body, iRequestTimeoutMs_, &ans);
  // Unlike Play, which hands the layer's own value back, this returns a plain 6 and keeps the
  // layer's value only in the text.
  if (ret != 0) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(6, npc::Format("%s: fail, ret: %d.", name, ret));
    return 6;
  }
  if (ans.iResult != 0) return NPC_F_MPI_MON_Camera_PR_SetCallResult(ans.iResult, zhName, enName);
  npc::InfoF("%s success!", name);
  return 0;
}

// For orders that carry data of variable length. The results are those of CallMpFunc, including
// its connection test.
NPC_INT NPC_C_VPI_NXTP_Camera::CallExtMpFunc(NPC_DWORD orderId, const char* zhName,
                                             const char* enName, const NPC_PVM_BYTES& body) {
  // The builders already put the data behind the fixed part.
  return CallMpFunc(orderId, zhName, enName, body);
}

// For orders whose answer has the same layout as the request. The body goes out as the request and
// is overwritten with the answer on success; on failure it still holds the request, so callers
// must test the code before reading from it.
NPC_INT NPC_C_VPI_NXTP_Camera::CallRspMpFunc(NPC_DWORD orderId, const char* zhName,
                                             const char* enName, NPC_PVM_BYTES* body) {
  const char* name = Txt(enName, zhName);
  if (!Connected()) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(107, npc::Format("%s: no connect camera.", name));
    return 107;
  }
  Answer ans(api_);
  NPC_INT ret = CallLayer(orderId, *body, iRequestTimeoutMs_, &ans);
  if (ret != 0) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(6, npc::Format("%s: fail, ret: %d.", name, ret));
    return 6;
  }
  if (ans.iResult != 0) return NPC_F_MPI_MON_Camera_PR_SetCallResult(ans.iResult, zhName, enName);
  // The copy below writes into the request's own buffer, so the answer must have exactly that
  // size. It also lets the callers read at fixed offsets, since the size they built is the size
  // they get back.
  if (size_t(ans.iLen) != body->size() || !ans.pBuf) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(19, npc::Format("%s: resp msg format error.", name));
    return 19;
  }
  std::memcpy(body->data(), ans.pBuf, body->size());
  npc::InfoF("%s success!", name);
  return 0;
}

// For orders that answer with a fixed part followed by data for the caller. It does not test the
// connection or the two output pointers, so each caller does that first. The outputs are written
// only once the copy exists, and then the caller owns the data and frees it with ReleaseBuf.
NPC_INT NPC_C_VPI_NXTP_Camera::DataOrder(NPC_DWORD orderId, const NPC_PVM_BYTES& body,
                                         size_t fixedLen, const char* zhName, const char* enName,
                                         const char* lenErrText, const char* successText,
                                         NPC_BYTE** data, NPC_INT* len) {
  Answer ans(api_);
  NPC_INT code = Order(orderId, body, iRequestTimeoutMs_, zhName, enName, &ans);
  if (code != 0) return code;
  // An answer with nothing behind the fixed part counts as an error. With a fixed part of 12, a
  // length of 12 gives 9, while a length of 20 gives the caller 8 bytes.
  if (!ans.pBuf || ans.iLen <= NPC_INT(fixedLen)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(9, lenErrText);
    return 9;
  }
  NPC_INT n = ans.iLen - NPC_INT(fixedLen);
  // The data is copied because the answer's buffer belongs to ans, which goes out of scope when
  // this method returns.
  NPC_BYTE* out = CopyOut(ans.pBuf + fixedLen, n);
  if (!out) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(9, npc::Format("%s: malloc fail.", enName));
    return 9;
  }
  *data = out;
  *len = n;
  NPC_F_LOG_SR_ShowInfo(successText);
  return 0;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_ModifyDevPwd(const NPC_CHAR* user,
                                                                 const NPC_CHAR* oldPwd,
                                                                 const NPC_CHAR* newPwd) {
  if (NoConnect("Modify device password no connect camera.")) return 107;
  Answer ans(api_);
  // Null strings are sent as empty ones and not refused here, so it is for the device to accept or
  // reject them.
  NPC_INT code = Order(NPC_D_PVM_ORDER_MODIFY_DEV_PWD,
                       NPC_F_MPI_MON_OB_ModifyDevPwd(dwCameraConnId_.load(), OrEmpty(user),
                                                     OrEmpty(oldPwd), OrEmpty(newPwd)),
                       iRequestTimeoutMs_, "修改设备密码", "Modify device password", &ans);
  if (code == 0) NPC_F_LOG_SR_ShowInfo("Modify device password success!");
  return code;
}

// Asks for a configuration without input data; null with length 0 is the one null input that the
// full form accepts.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_GetConfig(NPC_INT configType, NPC_BYTE** data,
                                                              NPC_INT* len) {
  return NPC_F_MPI_MON_Camera_GetConfig(configType, nullptr, 0, data, len);
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_GetConfig(NPC_INT configType,
                                                              const NPC_BYTE* input,
                                                              NPC_INT inputLen, NPC_BYTE** data,
                                                              NPC_INT* len) {
  // Data without a length is accepted and so is neither of them, but a length without data is not.
  // This branch writes to the log and leaves the last error as it was, unlike the other parameter
  // checks here.
  if (inputLen < 0 || (!input && inputLen != 0) || !data || !len) {
    NPC_F_LOG_SR_WriteLog("NPC_F_MPI_MON_Camera_GetConfig param error.", 2);
    return 12;
  }
  if (NoConnect("Get config no connect camera.")) return 107;
  return DataOrder(NPC_D_PVM_ORDER_GET_CONFIG,
                   NPC_F_MPI_MON_OB_IdWordData(dwCameraConnId_.load(), NPC_DWORD(configType), false,
                                               input, inputLen),
                   12, "获取配置", "Get config", "Config data len error.", "Get config success!",
                   data, len);
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_SetConfig(NPC_INT configType,
                                                              const NPC_BYTE* data, NPC_INT len) {
  if (NoConnect("Set config no connect camera.")) return 107;
  Answer ans(api_);
  NPC_INT code = Order(NPC_D_PVM_ORDER_SET_CONFIG,
                       NPC_F_MPI_MON_OB_IdWordData(dwCameraConnId_.load(), NPC_DWORD(configType),
                                                   true, data, len),
                       iRequestTimeoutMs_, "设置配置", "Set config", &ans);
  if (code == 0) NPC_F_LOG_SR_ShowInfo("Set config success!");
  return code;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_GetDefConfig(NPC_INT a, NPC_INT b,
                                                                 NPC_BYTE** data, NPC_INT* len) {
  if (!data || !len) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Get default config fail, cause: param error.");
    return 12;
  }
  if (NoConnect("Get default config no connect camera.")) return 107;
  // The fixed part is 16 bytes here, 12 for GetConfig and 8 for ExportConfig. The number has to
  // match the answer of the order: too small and header bytes end up in the caller's data, too
  // large and its beginning is lost.
  return DataOrder(NPC_D_PVM_ORDER_GET_DEF_CONFIG,
                   NPC_F_MPI_MON_OB_GetDefConfig(dwCameraConnId_.load(), NPC_DWORD(a), NPC_DWORD(b)),
                   16, "获取默认配置", "Get default config", "Config data len error.",
                   "Get default config success!", data, len);
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_ImportConfig(const NPC_BYTE* data,
                                                                 NPC_INT len) {
  // An empty import is refused before a request is built. The connection is tested later, in
  // CallMpFunc, so bad parameters are reported first even when no camera is connected.
  if (!data || len <= 0) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Import config fail, cause: param error.");
    return 12;
  }
  return CallExtMpFunc(NPC_D_PVM_ORDER_IEC_IMP_CONFIG, "导入配置", "Import config",
                       NPC_F_MPI_MON_OB_ImportConfig(dwCameraConnId_.load(), data, len));
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_ExportConfig(NPC_BYTE** data, NPC_INT* len) {
  if (!data || !len) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Export config fail, cause: param error.");
    return 12;
  }
  if (NoConnect("Export config no connect camera.")) return 107;
  // The same sequence as the other reads, with an 8-byte fixed part to skip. The exported block is
  // the caller's to free.
  return DataOrder(NPC_D_PVM_ORDER_IEC_EXP_CONFIG, NPC_F_MPI_MON_OB_IdWord(dwCameraConnId_.load(), 0),
                   8, "导出配置", "Export config", "Config data len error.",
                   "Export config success!", data, len);
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_ComOpen(NPC_DWORD v1, NPC_DWORD v2,
                                                            NPC_DWORD v3, NPC_DWORD v4,
                                                            NPC_DWORD v5, NPC_DWORD v6) {
  // Gathers the six values in the order of the parameters, as the builder takes them as one array.
  const NPC_DWORD values[6] = {v1, v2, v3, v4, v5, v6};
  return CallMpFunc(NPC_D_PVM_ORDER_COM_OPEN, "打开串口", "Open com",
                    NPC_F_MPI_MON_OB_ComOpen(dwCameraConnId_.load(), values));
}

// The result is dropped, so a failed close shows only in the recorded error.
void NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_ComClose(NPC_DWORD a, NPC_DWORD b) {
  CallMpFunc(NPC_D_PVM_ORDER_COM_CLOSE, "关闭串口", "Close com",
             NPC_F_MPI_MON_OB_IdWord2(dwCameraConnId_.load(), a, b));
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_ComSendData(NPC_DWORD a, NPC_DWORD b,
                                                                const NPC_BYTE* data,
                                                                NPC_INT len) {
  if (!data || len <= 0) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Send com data fail, cause: param error.");
    return 12;
  }
  return CallExtMpFunc(NPC_D_PVM_ORDER_COM_SEND_DATA, "发送串口数据", "Send com data",
                       NPC_F_MPI_MON_OB_ComSendData(dwCameraConnId_.load(), a, b, data, len));
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_AddUser(const NPC_CHAR* user,
                                                            const NPC_CHAR* password,
                                                            NPC_DWORD rights, NPC_INT count,
                                                            const NPC_DWORD* list) {
  // An empty password is allowed, a null one is not. The cast to unsigned refuses a negative count
  // together with one above the limit.
  if (IsEmpty(user) || !password || NPC_UINT(count) > NPC_UINT(NPC_D_MPI_MON_OB_MAX_CH_RIGHTS)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Add user fail, cause: param error.");
    return 12;
  }
  return CallMpFunc(NPC_D_PVM_ORDER_UNS_ADD_USER, "添加用户", "Add user",
                    NPC_F_MPI_MON_OB_AddUser(dwCameraConnId_.load(), user, password, rights, count,
                                             list));
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_DeleteUser(const NPC_CHAR* user) {
  if (IsEmpty(user)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Delete user fail, cause: param error.");
    return 12;
  }
  return CallMpFunc(NPC_D_PVM_ORDER_UNS_DEL_USER, "删除用户", "Delete user",
                    NPC_F_MPI_MON_OB_DeleteUser(dwCameraConnId_.load(), user));
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_GetUserPop(const NPC_CHAR* user,
                                                               NPC_DWORD* rights, NPC_INT* count,
                                                               NPC_DWORD* list) {
  if (IsEmpty(user) || !rights || !count || !list) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Get user pop fail, cause: param error.");
    return 12;
  }
  // Rights, count and list are sent as zero and null because they only reserve the place that the
  // answer fills. The answer must have the size of this body, so the request has to be built in
  // its full layout.
  NPC_PVM_BYTES body = NPC_F_MPI_MON_OB_UserPop(dwCameraConnId_.load(), user, 0, 0, nullptr);
  NPC_INT code = CallRspMpFunc(NPC_D_PVM_ORDER_UNS_GET_USER_POP, "获取用户权限", "Get user pop",
                               &body);
  if (code != 0) return code;
  // The outputs are written only after a successful call. The room in the list is not passed on,
  // so the caller must provide enough of it for what the answer can carry.
  NPC_F_MPI_MON_OB_ReadUserPop(body.data(), NPC_INT(body.size()), rights, count, list);
  return 0;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_SetUserPop(const NPC_CHAR* user,
                                                               NPC_DWORD rights, NPC_INT count,
                                                               const NPC_DWORD* list) {
  if (IsEmpty(user) || NPC_UINT(count) > NPC_UINT(NPC_D_MPI_MON_OB_MAX_CH_RIGHTS)) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Set user pop fail, cause: param error.");
    return 12;
  }
  // The same builder as in GetUserPop, this time with the real values filled in; nothing is read
  // back but the result.
  return CallMpFunc(NPC_D_PVM_ORDER_UNS_SET_USER_POP, "设置用户权限", "Set user pop",
                    NPC_F_MPI_MON_OB_UserPop(dwCameraConnId_.load(), user, rights, count, list));
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_CallCustomFunc(NPC_DWORD funcId,
                                                                   const NPC_BYTE* input,
                                                                   NPC_INT len, NPC_BYTE** output,
                                                                   NPC_INT* outputLen) {
  if (!output || !outputLen) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Call custom func fail, cause: param error.");
    return 12;
  }
  if (NoConnect("Call custom func no connect camera.")) return 107;
  // The function's answer must bring data behind its 12-byte fixed part. One that only confirms
  // the call is reported as 9, so a custom function has to return at least one byte.
  return DataOrder(NPC_D_PVM_ORDER_CUSTOM,
                   NPC_F_MPI_MON_OB_IdWordData(dwCameraConnId_.load(), funcId, true, input, len),
                   12, "自定义功能", "Custom", "Call custom func len error.",
                   "Call custom func success!", output, outputLen);
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_QueryAbility(NPC_DWORD kind, NPC_BYTE** data,
                                                                 NPC_INT* len) {
  if (!data || !len) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12, "Query ability fail, cause: param error.");
    return 12;
  }
  if (NoConnect("Query ability no connect camera.")) return 107;
  return DataOrder(NPC_D_PVM_ORDER_RMY_QUERY_ABILITY,
                   NPC_F_MPI_MON_OB_IdWord2(dwCameraConnId_.load(), kind, 0), 12, "查询能力",
                   "Query ability", "Query ability len error.", "Query ability success!", data,
                   len);
}

// A result of 0 means that the camera accepted the order. The connection and play states are not
// changed here.
NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_DevReboot() {
  return CallMpFunc(NPC_D_PVM_ORDER_RMY_REBOOT, "重启设备", "Reboot",
                    NPC_F_MPI_MON_OB_IdOnly(dwCameraConnId_.load()));
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_DevClose() {
  return CallMpFunc(NPC_D_PVM_ORDER_RMY_STOP, "关闭设备", "CloseDev",
                    NPC_F_MPI_MON_OB_IdOnly(dwCameraConnId_.load()));
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_QueryDevVerInfo(
    NPC_WORD* ver1, NPC_WORD* ver2, NPC_WORD* ver3, NPC_WORD* ver4, NPC_DWORD* val1,
    NPC_DWORD* val2, NPC_DWORD* val3, NPC_DWORD* val4) {
  // The body is built as an empty form of the answer, and CallRspMpFunc fills it in place.
  NPC_PVM_BYTES body = NPC_F_MPI_MON_OB_DevVerInfo(dwCameraConnId_.load());
  NPC_INT code = CallRspMpFunc(NPC_D_PVM_ORDER_DUP_QUERY_DEV_VER_INFO, "查询设备版本信息",
                               "Query dev ver info", &body);
  if (code != 0) return code;
  NPC_WORD* vers[4] = {ver1, ver2, ver3, ver4};
  NPC_DWORD* vals[4] = {val1, val2, val3, val4};
  // The four 16-bit values lie at offsets 4, 6, 8 and 10, followed by the four 32-bit ones at 12,
  // 16, 20 and 24; for i = 2 the reads are at 8 and 20. Each pointer may be null on its own, so a
  // caller can ask for just the values it needs.
  for (int i = 0; i < 4; ++i) {
    if (vers[i]) *vers[i] = npc::RdLe16(body.data() + 4 + 2 * i);
    if (vals[i]) *vals[i] = npc::RdLe32(body.data() + 12 + 4 * i);
  }
  return 0;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_RequestUpgrade(NPC_WORD a, NPC_WORD b,
                                                                   NPC_DWORD c,
                                                                   NPC_DWORD* upgradeId) {
  NPC_PVM_BYTES body = NPC_F_MPI_MON_OB_RequUpgrade(dwCameraConnId_.load(), a, b, c);
  NPC_INT code = CallRspMpFunc(NPC_D_PVM_ORDER_DUP_REQU_UPGRADE, "请求升级", "Request upgrade",
                               &body);
  // The id is taken from offset 12 of the returned body. SendUpgradeFileData and
  // QueryUpgradeProgress take an upgrade id to name the upgrade they belong to.
  if (code == 0 && upgradeId) *upgradeId = npc::RdLe32(body.data() + 12);
  return code;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_QueryUpgradeProgress(NPC_DWORD upgradeId,
                                                                         NPC_INT* progress) {
  // The second value is sent as 0 to hold the place of the progress, which the answer puts there;
  // this is why it is read at offset 8, behind the connection id and the upgrade id.
  NPC_PVM_BYTES body = NPC_F_MPI_MON_OB_IdWord2(dwCameraConnId_.load(), upgradeId, 0);
  NPC_INT code = CallRspMpFunc(NPC_D_PVM_ORDER_DUP_QUERY_PROGRESS, "查询升级进度",
                               "Query upgrade progess", &body);
  if (code == 0 && progress) *progress = NPC_INT(npc::RdLe32(body.data() + 8));
  return code;
}

NPC_INT NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_SendUpgradeFileData(NPC_DWORD upgradeId,
                                                                        const NPC_BYTE* data,
                                                                        NPC_INT len) {
  // An empty block is refused, so the end of the file cannot be signalled by sending a length of 0
  // through here.
  if (!data || len <= 0) {
    NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(12,
                                             "Send upgrade file data fail, cause: param error.");
    return 12;
  }
  // Waits for the answer to each block before returning. No position in the file is passed, so
  // keeping the blocks in order is up to the caller.
  return CallExtMpFunc(NPC_D_PVM_ORDER_DUP_UPGRADE_DATA, "发送升级文件数据",
                       "Send upgrade file data",
                       NPC_F_MPI_MON_OB_IdWordData(dwCameraConnId_.load(), upgradeId, true, data,
                                                   len));
}

void NPC_C_VPI_NXTP_Camera::NPC_F_MPI_MON_Camera_ReleaseBuf(NPC_BYTE* buffer) {
  // Matches the malloc in CopyOut, so it fits the buffers that DataOrder hands out. Null is
  // allowed, as free ignores it.
  std::free(buffer);
}
