// The camera interface: one camera channel of one device, driven by the
// application's players.
//
// Every camera object implements NPC_I_MPI_MON_Camera. The P2P-bus camera
// (NPC_VPI_NXTP_Camera.h) turns each operation into an order to the
// device-protocol module of its vendor; the stream-server camera serves
// devices behind a cloud stream server. The virtual operations are declared
// in slot order and keep their flat names; operations return 0 for success
// or an error code unless their comment says otherwise, and each camera
// keeps its own last error (code and text).
//
// Calling order: create (the factory), Connect, then play, search, talk or
// device operations, Stop before another Play or StartPlayFile,
// Disconnect, destroy (NPC_F_MPI_MON_DestroyCamera, which picks the
// back-end's destructor by the connection mode: the interface has no
// virtual destructor). Callbacks are set before Connect or Play; they run
// on the thread that receives the data. Buffers handed out are given back
// with ReleaseBuf, frames with ReleaseFrameData, alarms with
// ReleaseAlarmBuf, lists with their release operation.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/camera/NPC_MPI_MON_OrderBody.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "npc/runtime/NPC_TypeDefs.h"

// ---- Shared values -------------------------------------------------------

// Connection modes; (mode | 2) == 3 selects the stream-server camera.
inline constexpr NPC_INT NPC_D_MPI_MON_CONN_MODE_ADDR = 0;
inline constexpr NPC_INT NPC_D_MPI_MON_CONN_MODE_ADDR_SERVER = 1;
inline constexpr NPC_INT NPC_D_MPI_MON_CONN_MODE_ZVID = 2;
inline constexpr NPC_INT NPC_D_MPI_MON_CONN_MODE_ZVID_SERVER = 3;
inline constexpr bool NPC_F_MPI_MON_IsServerConnMode(NPC_INT mode) { return (mode | 2) == 3; }

// Camera state (GetState).
inline constexpr NPC_INT NPC_D_MPI_MON_CAMERA_STATE_NOT_CONNECTED = 0;
inline constexpr NPC_INT NPC_D_MPI_MON_CAMERA_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_MPI_MON_CAMERA_STATE_CONNECTED = 2;
inline constexpr NPC_INT NPC_D_MPI_MON_CAMERA_STATE_LOST = 3;

// Disconnect cause (GetDisconnectCause; -1 outside state 3).
inline constexpr NPC_INT NPC_D_MPI_MON_DISCONNECT_CAUSE_NONE = -1;
inline constexpr NPC_INT NPC_D_MPI_MON_DISCONNECT_CAUSE_SERVER_LINK = 1;
inline constexpr NPC_INT NPC_D_MPI_MON_DISCONNECT_CAUSE_NO_MEDIA = 6;
inline constexpr NPC_INT NPC_D_MPI_MON_DISCONNECT_CAUSE_DEV_CLOSED = 7;

// Play type and play state.
inline constexpr NPC_INT NPC_D_MPI_MON_PLAY_TYPE_LIVE = 0;
inline constexpr NPC_INT NPC_D_MPI_MON_PLAY_TYPE_FILE = 1;
inline constexpr NPC_INT NPC_D_MPI_MON_PLAY_STATE_STOPPED = 0;
inline constexpr NPC_INT NPC_D_MPI_MON_PLAY_STATE_PLAYING = 1;
inline constexpr NPC_INT NPC_D_MPI_MON_PLAY_STATE_PAUSED = 2;

// Media selector: 0 video and audio, 1 video, 2 audio; 3 or more (also a
// negative value, compared unsigned) is refused.
inline constexpr NPC_INT NPC_D_MPI_MON_MEDIA_ALL = 0;
inline constexpr NPC_INT NPC_D_MPI_MON_MEDIA_VIDEO = 1;
inline constexpr NPC_INT NPC_D_MPI_MON_MEDIA_AUDIO = 2;
inline constexpr bool NPC_F_MPI_MON_IsValidMediaSelector(NPC_INT sel) { return NPC_UINT(sel) < 3; }

// Play control codes; any other code goes to the device with its value
// (the application sends 4 with a position in seconds).
inline constexpr NPC_INT NPC_D_MPI_MON_PLAY_CTRL_PAUSE = 1;
inline constexpr NPC_INT NPC_D_MPI_MON_PLAY_CTRL_RESUME = 2;
inline constexpr NPC_INT NPC_D_MPI_MON_PLAY_CTRL_SEEK = 4;

// Frame types of GetMediaFrame and GetResidualFrameNum: 0 any, 1 video,
// 2 audio.
inline constexpr NPC_INT NPC_D_MPI_MON_FRAME_ANY = 0;
inline constexpr NPC_INT NPC_D_MPI_MON_FRAME_VIDEO = 1;
inline constexpr NPC_INT NPC_D_MPI_MON_FRAME_AUDIO = 2;

inline constexpr size_t NPC_D_MPI_MON_LAST_ERROR_TEXT_LEN = 512;
inline constexpr size_t NPC_D_MPI_MON_DEV_ID_LEN = 32;
inline constexpr size_t NPC_D_MPI_MON_CONN_PARAM_LEN = 1024;

// Media frames instead of the frame list: (user, frame head, payload, length).
using NPC_MPI_MON_MEDIA_STREAM_CALLBACK = void (*)(void* user, const _NPC_S_MON_MEDIA_FRAME_HEAD* head,
                                                   const NPC_BYTE* data, NPC_INT len);
// Alarms instead of the alarm list: (user, head, text, length with the NUL).
using NPC_MPI_MON_ALARM_CALLBACK = void (*)(void* user, const _NPC_S_MPI_MON_ALARM_HEAD* head,
                                            const NPC_CHAR* text, NPC_INT len);
// Transparent-channel data instead of the P2P-port list.
using NPC_MPI_MON_P2PPORT_CALLBACK = void (*)(void* user, void* user2, const NPC_BYTE* data,
                                              NPC_INT len);

// ---- The interface -------------------------------------------------------

class NPC_I_MPI_MON_Camera {
 public:
  /* 0 */ virtual NPC_INT NPC_F_MPI_MON_Camera_Connect(NPC_INT waitMs) = 0;
  /* 1 */ virtual void NPC_F_MPI_MON_Camera_Disconnect() = 0;
  /* 2 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetState() = 0;
  /* 3 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetDisconnectCause() = 0;
  /* 4 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetPlayType() = 0;
  /* 5 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetPlayState() = 0;
  // Copies at most length - 1 characters of the text; returns the code.
  /* 6 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetLastError(NPC_INT length, NPC_CHAR* buffer) = 0;
  /* 7 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetDevConnectMode(NPC_INT* mode) = 0;
  /* 8 */ virtual void NPC_F_MPI_MON_Camera_SetMediaStreamCallback(
      NPC_MPI_MON_MEDIA_STREAM_CALLBACK callback, void* user) = 0;
  /* 9 */ virtual void NPC_F_MPI_MON_Camera_SetRealMediaTransMode(NPC_INT mode) = 0;
  // A list of _NPC_S_MPI_MON_REC_FILE records, or null.
  /* 10 */ virtual NPC_HANDLE NPC_F_MPI_MON_Camera_SearchRecFileFromDev(
      const _NPC_S_TD_DATE_TIME* start, const _NPC_S_TD_DATE_TIME* end, NPC_DWORD fileType) = 0;
  /* 11 */ virtual void NPC_F_MPI_MON_Camera_SearchColl_Release(NPC_HANDLE list) = 0;
  /* 12 */ virtual NPC_INT NPC_F_MPI_MON_Camera_SearchColl_MoveFirst(NPC_HANDLE list) = 0;
  // 1 with the next record, 0 at the end.
  /* 13 */ virtual NPC_INT NPC_F_MPI_MON_Camera_SearchColl_GetNextRecFile(
      NPC_HANDLE list, _NPC_S_MPI_MON_REC_FILE* record) = 0;
  /* 14 */ virtual NPC_HANDLE NPC_F_MPI_MON_Camera_QueryFile(
      NPC_INT channel, NPC_INT streamNo, NPC_INT fileKind, NPC_INT recordKind,
      const NPC_BYTE* typeCodes, NPC_INT typeCount, const _NPC_S_TD_DATE_TIME* start,
      const _NPC_S_TD_DATE_TIME* end) = 0;
  /* 15 */ virtual NPC_HANDLE NPC_F_MPI_MON_Camera_QueryFileTimeRange(
      NPC_INT channel, NPC_INT streamNo, NPC_INT fileKind, NPC_INT recordKind,
      const NPC_BYTE* typeCodes, NPC_INT typeCount, const _NPC_S_TD_DATE_TIME* start,
      const _NPC_S_TD_DATE_TIME* end) = 0;
  /* 16 */ virtual void NPC_F_MPI_MON_Camera_FileList_Release(NPC_HANDLE list) = 0;
  /* 17 */ virtual NPC_INT NPC_F_MPI_MON_Camera_FileList_MoveFirst(NPC_HANDLE list) = 0;
  /* 18 */ virtual NPC_INT NPC_F_MPI_MON_Camera_FileList_GetNextFile(
      NPC_HANDLE list, _NPC_S_MON_FILE_HEAD_INFO* info) = 0;
  /* 19 */ virtual NPC_INT NPC_F_MPI_MON_Camera_FileList_GetNextFileRange(
      NPC_HANDLE list, _NPC_S_MON_FILE_RANGE_INFO* info) = 0;
  /* 20 */ virtual NPC_INT NPC_F_MPI_MON_Camera_Play(NPC_INT streamNo, NPC_INT mediaSelector) = 0;
  /* 21 */ virtual NPC_INT NPC_F_MPI_MON_Camera_Play(NPC_INT streamNo, NPC_INT mediaSelector,
                                                     NPC_MPI_MON_MEDIA_STREAM_CALLBACK callback,
                                                     void* user) = 0;
  /* 22 */ virtual NPC_INT NPC_F_MPI_MON_Camera_StartPlayFile(const _NPC_S_MPI_MON_REC_FILE* record,
                                                              NPC_INT mediaSelector) = 0;
  /* 23 */ virtual NPC_INT NPC_F_MPI_MON_Camera_StartPlayFile(
      const _NPC_S_MPI_MON_REC_FILE* record, NPC_INT mediaSelector,
      NPC_MPI_MON_MEDIA_STREAM_CALLBACK callback, void* user) = 0;
  /* 24 */ virtual NPC_INT NPC_F_MPI_MON_Camera_StartPlayFile(
      const _NPC_S_MPI_MON_REC_FILE* record, NPC_INT rangeFlag, const _NPC_S_TD_DATE_TIME* start,
      const _NPC_S_TD_DATE_TIME* end, NPC_INT mediaSelector) = 0;
  /* 25 */ virtual NPC_INT NPC_F_MPI_MON_Camera_StartPlaybackByTimeSect(
      const _NPC_S_TD_DATE_TIME* start, const _NPC_S_TD_DATE_TIME* end, NPC_INT mediaSelector) = 0;
  /* 26 */ virtual NPC_INT NPC_F_MPI_MON_Camera_Stop() = 0;
  /* 27 */ virtual NPC_INT NPC_F_MPI_MON_Camera_PlayControl(NPC_INT code, NPC_DWORD value) = 0;
  /* 28 */ virtual NPC_INT NPC_F_MPI_MON_Camera_StartTalk(NPC_INT audioCodec, NPC_INT bitsPerSample,
                                                          NPC_INT sampleRate) = 0;
  /* 29 */ virtual void NPC_F_MPI_MON_Camera_StopTalk() = 0;
  /* 30 */ virtual NPC_INT NPC_F_MPI_MON_Camera_SendVocData(NPC_DWORD timeStamp,
                                                            const NPC_BYTE* data, NPC_INT len,
                                                            NPC_INT sendWaitMs) = 0;
  /* 31 */ virtual NPC_INT NPC_F_MPI_MON_Camera_SendP2PPortData(const NPC_BYTE* data, NPC_INT len,
                                                                NPC_INT sendWaitMs) = 0;
  // The P2P-bus camera sends (stream kind, on/off) as the order's two
  // values; the on/off value is 0, 1 or 2.
  /* 32 */ virtual NPC_INT NPC_F_MPI_MON_Camera_CtrlMediaStream(NPC_INT streamKind,
                                                                NPC_INT onOff) = 0;
  /* 33 */ virtual NPC_INT NPC_F_MPI_MON_Camera_OnlyIFrame(NPC_INT on) = 0;
  /* 34 */ virtual NPC_INT NPC_F_MPI_MON_Camera_RequForceIFrame() = 0;
  /* 35 */ virtual NPC_INT NPC_F_MPI_MON_Camera_SwitchChannel(NPC_INT channel, NPC_INT streamNo) = 0;
  /* 36 */ virtual NPC_INT NPC_F_MPI_MON_Camera_QueryChannelStreamNo(NPC_INT* channel,
                                                                     NPC_INT* streamNo) = 0;
  /* 37 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetVideoQualityCapList(
      _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST* list) = 0;
  /* 38 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetCurVideoQualityLevel(NPC_INT* level) = 0;
  /* 39 */ virtual NPC_INT NPC_F_MPI_MON_Camera_SetVideoQualityLevel(NPC_INT level) = 0;
  /* 40 */ virtual _NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_MPI_MON_Camera_GetMediaFrame(NPC_INT type) = 0;
  /* 41 */ virtual _NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_MPI_MON_Camera_GetMediaFrameFromQueue(
      NPC_INT waitMs) = 0;
  /* 42 */ virtual void NPC_F_MPI_MON_Camera_ReleaseFrameData(_NPC_S_MPI_MON_MEDIA_FRAME* frame) = 0;
  /* 43 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetResidualFrameNum(NPC_INT type) = 0;
  /* 44 */ virtual NPC_INT NPC_F_MPI_MON_Camera_PtzControl(NPC_INT command, NPC_DWORD v1,
                                                           NPC_DWORD v2, NPC_DWORD v3) = 0;
  /* 45 */ virtual NPC_INT NPC_F_MPI_MON_Camera_StartRecord() = 0;
  /* 46 */ virtual NPC_INT NPC_F_MPI_MON_Camera_StopRecord() = 0;
  /* 47 */ virtual NPC_INT NPC_F_MPI_MON_Camera_CheckRecordState() = 0;
  // 1 success, 0 failure.
  /* 48 */ virtual NPC_INT NPC_F_MPI_MON_Camera_StartGetAlarmInfo() = 0;
  /* 49 */ virtual NPC_INT NPC_F_MPI_MON_Camera_StopGetAlarmInfo() = 0;
  /* 50 */ virtual NPC_INT NPC_F_MPI_MON_Camera_CheckAlarmState() = 0;
  /* 51 */ virtual _NPC_S_MPI_MON_ALARM_DATA* NPC_F_MPI_MON_Camera_GetAlarmInfo(NPC_INT waitMs) = 0;
  /* 52 */ virtual NPC_INT NPC_F_MPI_MON_Camera_SetAlarmCallback(NPC_MPI_MON_ALARM_CALLBACK callback,
                                                                 void* user) = 0;
  /* 53 */ virtual void NPC_F_MPI_MON_Camera_ReleaseAlarmBuf(_NPC_S_MPI_MON_ALARM_DATA* alarm) = 0;
  // 1 success (the download id in *downloadId), 0 failure.
  /* 54 */ virtual NPC_INT NPC_F_MPI_MON_Camera_RecFile_StartDown(
      const NPC_CHAR* fileName, NPC_INT rangeFlag, const _NPC_S_TD_DATE_TIME* start,
      const _NPC_S_TD_DATE_TIME* end, NPC_DWORD* downloadId) = 0;
  /* 55 */ virtual void NPC_F_MPI_MON_Camera_RecFile_StopDown(NPC_DWORD downloadId) = 0;
  /* 56 */ virtual NPC_INT NPC_F_MPI_MON_Camera_RecFile_QueryDownState(NPC_DWORD downloadId) = 0;
  /* 57 */ virtual NPC_INT NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(NPC_DWORD downloadId) = 0;
  /* 58 */ virtual _NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(
      NPC_DWORD downloadId, NPC_INT waitMs) = 0;
  /* 59 */ virtual NPC_INT NPC_F_MPI_MON_Camera_ModifyDevPwd(const NPC_CHAR* user,
                                                             const NPC_CHAR* oldPwd,
                                                             const NPC_CHAR* newPwd) = 0;
  /* 60 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetConfig(NPC_INT configType, NPC_BYTE** data,
                                                          NPC_INT* len) = 0;
  /* 61 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetConfig(NPC_INT configType, const NPC_BYTE* input,
                                                          NPC_INT inputLen, NPC_BYTE** data,
                                                          NPC_INT* len) = 0;
  /* 62 */ virtual NPC_INT NPC_F_MPI_MON_Camera_SetConfig(NPC_INT configType, const NPC_BYTE* data,
                                                          NPC_INT len) = 0;
  /* 63 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetDefConfig(NPC_INT a, NPC_INT b, NPC_BYTE** data,
                                                             NPC_INT* len) = 0;
  /* 64 */ virtual NPC_INT NPC_F_MPI_MON_Camera_ImportConfig(const NPC_BYTE* data, NPC_INT len) = 0;
  /* 65 */ virtual NPC_INT NPC_F_MPI_MON_Camera_ExportConfig(NPC_BYTE** data, NPC_INT* len) = 0;
  /* 66 */ virtual NPC_INT NPC_F_MPI_MON_Camera_ComOpen(NPC_DWORD v1, NPC_DWORD v2, NPC_DWORD v3,
                                                        NPC_DWORD v4, NPC_DWORD v5,
                                                        NPC_DWORD v6) = 0;
  /* 67 */ virtual void NPC_F_MPI_MON_Camera_ComClose(NPC_DWORD a, NPC_DWORD b) = 0;
  /* 68 */ virtual NPC_INT NPC_F_MPI_MON_Camera_ComSendData(NPC_DWORD a, NPC_DWORD b,
                                                            const NPC_BYTE* data, NPC_INT len) = 0;
  /* 69 */ virtual NPC_INT NPC_F_MPI_MON_Camera_AddUser(const NPC_CHAR* user,
                                                        const NPC_CHAR* password, NPC_DWORD rights,
                                                        NPC_INT count, const NPC_DWORD* list) = 0;
  /* 70 */ virtual NPC_INT NPC_F_MPI_MON_Camera_DeleteUser(const NPC_CHAR* user) = 0;
  /* 71 */ virtual NPC_INT NPC_F_MPI_MON_Camera_GetUserPop(const NPC_CHAR* user, NPC_DWORD* rights,
                                                           NPC_INT* count, NPC_DWORD* list) = 0;
  /* 72 */ virtual NPC_INT NPC_F_MPI_MON_Camera_SetUserPop(const NPC_CHAR* user, NPC_DWORD rights,
                                                           NPC_INT count,
                                                           const NPC_DWORD* list) = 0;
  /* 73 */ virtual NPC_INT NPC_F_MPI_MON_Camera_CallCustomFunc(NPC_DWORD funcId,
                                                               const NPC_BYTE* input, NPC_INT len,
                                                               NPC_BYTE** output,
                                                               NPC_INT* outputLen) = 0;
  /* 74 */ virtual NPC_INT NPC_F_MPI_MON_Camera_QueryAbility(NPC_DWORD kind, NPC_BYTE** data,
                                                             NPC_INT* len) = 0;
  /* 75 */ virtual NPC_INT NPC_F_MPI_MON_Camera_DevReboot() = 0;
  /* 76 */ virtual NPC_INT NPC_F_MPI_MON_Camera_DevClose() = 0;
  /* 77 */ virtual NPC_INT NPC_F_MPI_MON_Camera_QueryDevVerInfo(
      NPC_WORD* ver1, NPC_WORD* ver2, NPC_WORD* ver3, NPC_WORD* ver4, NPC_DWORD* val1,
      NPC_DWORD* val2, NPC_DWORD* val3, NPC_DWORD* val4) = 0;
  /* 78 */ virtual NPC_INT NPC_F_MPI_MON_Camera_RequestUpgrade(NPC_WORD a, NPC_WORD b, NPC_DWORD c,
                                                               NPC_DWORD* upgradeId) = 0;
  /* 79 */ virtual NPC_INT NPC_F_MPI_MON_Camera_QueryUpgradeProgress(NPC_DWORD upgradeId,
                                                                     NPC_INT* progress) = 0;
  /* 80 */ virtual NPC_INT NPC_F_MPI_MON_Camera_SendUpgradeFileData(NPC_DWORD upgradeId,
                                                                    const NPC_BYTE* data,
                                                                    NPC_INT len) = 0;
  /* 81 */ virtual void NPC_F_MPI_MON_Camera_ReleaseBuf(NPC_BYTE* buffer) = 0;

  // Fields set by the factory after construction. The P2P-bus camera keeps
  // its own copies and does not read them.
  NPC_INT iConnMode = 0;
  NPC_DWORD dwVendorId = 0;
  NPC_HANDLE hClient = nullptr;
  NPC_HANDLE hSrvRpc = nullptr;
  NPC_CHAR sDevId[NPC_D_MPI_MON_DEV_ID_LEN] = {};
  NPC_CHAR sConnParam[NPC_D_MPI_MON_CONN_PARAM_LEN] = {};
  // 1 while talk runs (set by StartTalk and StopTalk); the bridge reads it.
  std::atomic<NPC_INT> iTalkState{0};

  // Fills the factory's fields; the texts are cut to 31 and 1023 characters.
  void NPC_F_MPI_MON_Camera_SetBaseFields(NPC_INT connMode, NPC_DWORD vendorId, NPC_HANDLE client,
                                          NPC_HANDLE srvRpc, const NPC_CHAR* devId,
                                          const NPC_CHAR* connParam);

 protected:
  NPC_I_MPI_MON_Camera() = default;
  ~NPC_I_MPI_MON_Camera() = default;
  NPC_I_MPI_MON_Camera(const NPC_I_MPI_MON_Camera&) = delete;
  NPC_I_MPI_MON_Camera& operator=(const NPC_I_MPI_MON_Camera&) = delete;
};

// ---- What both back-ends share -------------------------------------------

// State, cause, play type and play state are single words that the
// caller's thread and the receiving thread both read and write whole. The
// frame and alarm lists lock themselves. The last error is the camera's own
// (a 512-byte text, at most 511 characters).
class NPC_C_MPI_MON_CameraBase : public NPC_I_MPI_MON_Camera {
 public:
  NPC_INT NPC_F_MPI_MON_Camera_GetState() override { return iState.load(); }
  // Meaningful only in state 3; -1 otherwise.
  NPC_INT NPC_F_MPI_MON_Camera_GetDisconnectCause() override;
  NPC_INT NPC_F_MPI_MON_Camera_GetPlayType() override { return iPlayType.load(); }
  NPC_INT NPC_F_MPI_MON_Camera_GetPlayState() override { return iPlayState.load(); }
  NPC_INT NPC_F_MPI_MON_Camera_GetLastError(NPC_INT length, NPC_CHAR* buffer) override;
  void NPC_F_MPI_MON_Camera_SetMediaStreamCallback(NPC_MPI_MON_MEDIA_STREAM_CALLBACK callback,
                                                   void* user) override;

  void NPC_F_MPI_MON_Camera_SearchColl_Release(NPC_HANDLE list) override;
  NPC_INT NPC_F_MPI_MON_Camera_SearchColl_MoveFirst(NPC_HANDLE list) override;
  NPC_INT NPC_F_MPI_MON_Camera_SearchColl_GetNextRecFile(NPC_HANDLE list,
                                                         _NPC_S_MPI_MON_REC_FILE* record) override;

  _NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_MPI_MON_Camera_GetMediaFrame(NPC_INT type) override;
  _NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_MPI_MON_Camera_GetMediaFrameFromQueue(NPC_INT waitMs) override;
  void NPC_F_MPI_MON_Camera_ReleaseFrameData(_NPC_S_MPI_MON_MEDIA_FRAME* frame) override;
  NPC_INT NPC_F_MPI_MON_Camera_GetResidualFrameNum(NPC_INT type) override;
  // Ends a GetMediaFrameFromQueue wait in progress (it returns null).
  void WakeMediaFrameWaiters();

  NPC_INT NPC_F_MPI_MON_Camera_CheckAlarmState() override { return iAlarmFlag.load(); }
  _NPC_S_MPI_MON_ALARM_DATA* NPC_F_MPI_MON_Camera_GetAlarmInfo(NPC_INT waitMs) override;
  NPC_INT NPC_F_MPI_MON_Camera_SetAlarmCallback(NPC_MPI_MON_ALARM_CALLBACK callback,
                                                void* user) override;
  void NPC_F_MPI_MON_Camera_ReleaseAlarmBuf(_NPC_S_MPI_MON_ALARM_DATA* alarm) override;

  // Stores the code and the first 511 characters of the text and logs
  // "[%d]%s" at level 2.
  void NPC_F_MPI_MON_Camera_PR_SetLastErrorInfo(NPC_INT code, const std::string& text);
  // The text of the message language: non-zero English, 0 Chinese.
  const char* Txt(const char* english, const char* chinese) const {
    return iMsgLanguage ? english : chinese;
  }

 protected:
  NPC_C_MPI_MON_CameraBase() = default;
  ~NPC_C_MPI_MON_CameraBase();

  // Copies the next record of a list handed out by a search or query into
  // out; 1, or 0 at the end.
  static NPC_INT CopyNextNode(NPC_HANDLE list, void* out, size_t size);
  // Hands one frame to the media callback or appends it to the frame list
  // (a full list drops it). Audio never holds more than audioCap places of
  // the list (0: no cap): past it the oldest audio frame makes room, so an
  // audio stream nobody reads cannot fill the list and shut video out.
  void DeliverMediaFrame(const _NPC_S_MON_MEDIA_FRAME_HEAD& head, const NPC_BYTE* data,
                         NPC_INT len, NPC_INT audioCap = 0);
  // Hands one alarm to the alarm callback or the alarm list; len counts
  // the NUL.
  void DeliverAlarm(const _NPC_S_MPI_MON_ALARM_HEAD& head, const NPC_CHAR* text, NPC_INT len);

  std::atomic<NPC_INT> iState{NPC_D_MPI_MON_CAMERA_STATE_NOT_CONNECTED};
  std::atomic<NPC_INT> iDisconnectCause{NPC_D_MPI_MON_DISCONNECT_CAUSE_NONE};
  std::atomic<NPC_INT> iPlayType{NPC_D_MPI_MON_PLAY_TYPE_LIVE};
  std::atomic<NPC_INT> iPlayState{NPC_D_MPI_MON_PLAY_STATE_STOPPED};
  std::atomic<NPC_INT> iAlarmFlag{0};
  NPC_INT iMsgLanguage = 1;

  NPC_HANDLE hFrameList = nullptr;
  NPC_HANDLE hAlarmList = nullptr;
  std::atomic<NPC_MPI_MON_MEDIA_STREAM_CALLBACK> pMediaCallback{nullptr};
  std::atomic<void*> pMediaUser{nullptr};
  std::atomic<NPC_MPI_MON_ALARM_CALLBACK> pAlarmCallback{nullptr};
  std::atomic<void*> pAlarmUser{nullptr};

 private:
  std::mutex errMu_;
  NPC_INT iLastErrorCode_ = 0;
  std::string sLastErrorText_;
};
