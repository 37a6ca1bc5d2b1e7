/*
 * Holds what a camera needs whatever its back-end: the last error, the callbacks and access to the
 * frame, alarm and record lists. Received data comes in through DeliverMediaFrame and
 * DeliverAlarm, which pass it to a callback if one is set and otherwise queue it for
 * GetMediaFrame, GetMediaFrameFromQueue and GetAlarmInfo. State and callbacks are atomics shared
 * by the calling and receiving threads, while the error code and text change together under their
 * own mutex.
 */
#include "npc/camera/NPC_MPI_MON_Camera.h"

#include <cstring>

#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/camera/NPC_VPI_TOOLS_AlarmList.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_TOOLS_Queue.h"

void NPC_I_MPI_MON_Camera::NPC_F_MPI_MON_Camera_SetBaseFields(NPC_INT connMode, NPC_DWORD vendorId,
                                                              NPC_HANDLE client, NPC_HANDLE srvRpc,
                                                              const NPC_CHAR* devId,
                                                              const NPC_CHAR* connParam) {
  iConnMode = connMode;
  dwVendorId = vendorId;
  hClient = client;
  hSrvRpc = srvRpc;
  // A null text is stored as an empty one. The sizeof limits are right only while both members are
  // arrays; as pointers they would give the pointer size.
  npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(sDevId), sizeof sDevId, devId ? devId : "");
  npc::WrFixedStr(reinterpret_cast<NPC_BYTE*>(sConnParam), sizeof sConnParam,
                  connParam ? connParam : "");
}

// The base owns both lists. A derived class must have ended its receiving thread and any waiting
// readers by now, since the frame list is freed without a lock.
NPC_C_MPI_MON_CameraBase::~NPC_C_MPI_MON_CameraBase() {
  NPC_F_VPI_TOOLS_MFL_ReleaseFrameList(hFrameList);
  NPC_F_VPI_TOOLS_AL_ReleaseAlarmList(hAlarmList);
}

// The stored cause is masked, not cleared, so one left from an earlier loss stays hidden in other
// states. Code that reports a loss must store the cause before the state, or a reader in between
// gets the old one.
NPC_INT NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_GetDisconnectCause() {
  return iState.load() == NPC_D_MPI_MON_CAMERA_STATE_LOST ? iDisconnectCause.load()
                                                          : NPC_D_MPI_MON_DISCONNECT_CAUSE_NONE;
}

NPC_INT NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_GetLastError(NPC_INT length,
                                                                    NPC_CHAR* buffer) {
  std::lock_guard<std::mutex> lk(errMu_);
  if (length > 0 && buffer) {
    // A length of 5 turns "timeout" into "time" and a NUL; a length of 1 gives an empty text. The
    // code is returned even without a usable buffer.
    size_t n = std::min(sLastErrorText_.size(), size_t(length - 1));
    std::memcpy(buffer, sLastErrorText_.data(), n);
    buffer[n] = '\0';
  }
  return iLastErrorCode_;
}

void NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(NPC_INT code,
                                                                       const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(errMu_);
    iLastErrorCode_ = code;
    sLastErrorText_ = text.substr(0, NPC_D_MPI_MON_LAST_ERROR_TEXT_LEN - 1);
  }
  // Logs the whole text, not the cut one, and does so after the lock is released so that
  // GetLastError is not held up by logging.
  npc::LogF(2, "[%d]%s", code, text.c_str());
}

void NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_SetMediaStreamCallback(
    NPC_MPI_MON_MEDIA_STREAM_CALLBACK callback, void* user) {
  // The user pointer goes first: a receiving thread that sees a newly set callback then also sees
  // its user pointer. The reverse order could call it with a stale one.
  pMediaUser.store(user);
  pMediaCallback.store(callback);
}

void NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_SearchColl_Release(NPC_HANDLE list) {
  NPC_F_TOOLS_LIST_ReleaseList(list);
}

// The 1 does not say that the list holds a record; only the first GetNextRecFile call shows that.
NPC_INT NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_SearchColl_MoveFirst(NPC_HANDLE list) {
  NPC_F_TOOLS_LIST_MoveFirst(list);
  return 1;
}

// The node's size is not checked, so size must be that of the record type the list was filled
// with. The caller gets a copy and the node stays with the list.
NPC_INT NPC_C_MPI_MON_CameraBase::CopyNextNode(NPC_HANDLE list, void* out, size_t size) {
  NPC_BYTE* node = NPC_F_TOOLS_LIST_QueryNextNode(list);
  if (!node || !out) return 0;
  std::memcpy(out, node, size);
  return 1;
}

NPC_INT NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_SearchColl_GetNextRecFile(
    NPC_HANDLE list, _NPC_S_MPI_MON_REC_FILE* record) {
  return CopyNextNode(list, record, sizeof *record);
}

_NPC_S_MPI_MON_MEDIA_FRAME* NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_GetMediaFrame(
    NPC_INT type) {
  return NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(hFrameList, type);
}

_NPC_S_MPI_MON_MEDIA_FRAME* NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_GetMediaFrameFromQueue(
    NPC_INT waitMs) {
  return NPC_F_VPI_TOOLS_MFL_GetFrameData(hFrameList, waitMs);
}

void NPC_C_MPI_MON_CameraBase::WakeMediaFrameWaiters() {
  NPC_F_VPI_TOOLS_MFL_WakeWaiters(hFrameList);
}

void NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_ReleaseFrameData(
    _NPC_S_MPI_MON_MEDIA_FRAME* frame) {
  NPC_F_VPI_TOOLS_MFL_ReleaseFrame(frame);
}

NPC_INT NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_GetResidualFrameNum(NPC_INT type) {
  return NPC_F_VPI_TOOLS_MFL_GetFrameNum(hFrameList, type);
}

_NPC_S_MPI_MON_ALARM_DATA* NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_GetAlarmInfo(
    NPC_INT waitMs) {
  return NPC_F_VPI_TOOLS_AL_GetAlarmData(hAlarmList, waitMs);
}

// Stores in the same order as SetMediaStreamCallback, for the same reason.
NPC_INT NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_SetAlarmCallback(
    NPC_MPI_MON_ALARM_CALLBACK callback, void* user) {
  pAlarmUser.store(user);
  pAlarmCallback.store(callback);
  return 1;
}

void NPC_C_MPI_MON_CameraBase::NPC_F_MPI_MON_Camera_ReleaseAlarmBuf(
    _NPC_S_MPI_MON_ALARM_DATA* alarm) {
  NPC_F_VPI_TOOLS_AL_ReleaseAlarmData(alarm);
}

void NPC_C_MPI_MON_CameraBase::DeliverMediaFrame(const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                                                 const NPC_BYTE* data, NPC_INT len,
                                                 NPC_INT audioCap) {
  // Loaded once into cb, so clearing the callback meanwhile cannot lead to a call through null.
  // With a callback set, audioCap plays no part.
  if (NPC_MPI_MON_MEDIA_STREAM_CALLBACK cb = pMediaCallback.load()) {
    cb(pMediaUser.load(), &head, data, len);
    return;
  }
  if (audioCap > 0 && head.dwMediaType == NPC_D_MON_MEDIA_TYPE_AUDIO) {
    // Only this thread adds frames, so the count cannot grow meanwhile; a
    // reader taking frames at the same time only makes more room.
    const NPC_INT audio = NPC_D_VPI_TOOLS_MFL_TYPE_AUDIO;
    // With audioCap 50 and 50 audio frames held, one is freed here and the new one brings the
    // count back to 50.
    while (NPC_F_VPI_TOOLS_MFL_GetFrameNum(hFrameList, audio) >= audioCap) {
      _NPC_S_MPI_MON_MEDIA_FRAME* f = NPC_F_VPI_TOOLS_MFL_GetSpecTypeFrameData(hFrameList, audio);
      // A reader may take the last audio frame between the count and this call.
      if (!f) break;
      NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f);
    }
  }
  NPC_F_VPI_TOOLS_MFL_AddFrameData(hFrameList, &head, data, len);
}

// Works like DeliverMediaFrame but without a cap: the callback runs on the calling thread and
// replaces the list entirely.
void NPC_C_MPI_MON_CameraBase::DeliverAlarm(const _NPC_S_MPI_MON_ALARM_HEAD& head,
                                            const NPC_CHAR* text, NPC_INT len) {
  if (NPC_MPI_MON_ALARM_CALLBACK cb = pAlarmCallback.load()) {
    cb(pAlarmUser.load(), &head, text, len);
    return;
  }
  NPC_F_VPI_TOOLS_AL_AddAlarmData(hAlarmList, &head, text, len);
}
