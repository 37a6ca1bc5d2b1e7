// The P2P-bus camera: the camera back-end for devices reached through the
// in-process protocol bus (connection modes 0 and 2).
//
// Every device operation is one order message through the bus's
// synchronous transaction layer to the module of the camera's vendor id;
// frames, alarms, transparent-channel data, download data and notices come
// back through five callbacks registered with the layer, which run on the
// bus worker while the layer holds its mutex (so they never call into the
// layer). A once-per-second timer callback runs the media watchdog: no
// frame 30 s after play started, or a gap of 15 s after the first frame,
// turns the camera to state 3 with cause 6; a disconnect notice gives
// state 3 with cause 7.
//
// Operations run on the caller's thread and block in the layer. State,
// cause, play state and the media time are single words shared with the
// bus worker; the lists lock themselves; the download slots have a lock of
// their own, so that stopping a download while its frames arrive is safe.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "npc/camera/NPC_MPI_MON_Camera.h"
#include "npc/camera/NPC_VPI_NXTP_SynApi.h"
#include "npc/runtime/NPC_SYS_Clock.h"

inline constexpr NPC_INT NPC_D_VPI_NXTP_DEFAULT_REQUEST_TIMEOUT_MS = 20000;
inline constexpr NPC_INT NPC_D_VPI_NXTP_CONNECT_WAIT_MS = 30000;
inline constexpr NPC_INT NPC_D_VPI_NXTP_DISCONNECT_WAIT_MS = 32000;
inline constexpr NPC_INT NPC_D_VPI_NXTP_PLAY_CONTROL_WAIT_MS = 30000;
inline constexpr NPC_INT NPC_D_VPI_NXTP_TALK_WAIT_MS = 30000;
inline constexpr NPC_INT NPC_D_VPI_NXTP_DOWNLOAD_START_WAIT_MS = 60000;
inline constexpr NPC_INT NPC_D_VPI_NXTP_VOC_PUT_WAIT_MS = 1000;
inline constexpr NPC_INT NPC_D_VPI_NXTP_FRAME_LIST_SIZE = 1024;
// Places of the frame list audio may hold: the rest stays for video.
inline constexpr NPC_INT NPC_D_VPI_NXTP_AUDIO_FRAME_CAP = 256;
inline constexpr NPC_INT NPC_D_VPI_NXTP_DOWN_FRAME_LIST_SIZE = 4096;
inline constexpr NPC_INT NPC_D_VPI_NXTP_MAX_DOWNLOADS = 4;
// A download's first data and states can come before its start call has
// the device's answer in hand; what comes for a download not yet known is
// held (at most this many bytes) while a start is under way.
inline constexpr size_t NPC_D_VPI_NXTP_EARLY_DOWN_BYTES = size_t(8) << 20;
inline constexpr NPC_INT NPC_D_VPI_NXTP_MEDIA_GAP_SEC = 15;
inline constexpr NPC_INT NPC_D_VPI_NXTP_FIRST_MEDIA_SEC = 30;
// Record search pages hold 64 entries for the vendors that page (XM, ZVSP).
inline constexpr NPC_INT NPC_D_VPI_NXTP_SEARCH_PAGE_SIZE = 64;
// What one search collects at most, whatever a device keeps sending.
inline constexpr NPC_INT NPC_D_VPI_NXTP_SEARCH_MAX_RECORDS = 100000;
inline constexpr NPC_DWORD NPC_D_VPI_NXTP_LINK_MODE_RELAYED = 2;

// One running download (at most four per camera).
struct _NPC_S_VPI_NXTP_DOWN_WORK_DATA {
  NPC_DWORD dwLocalId = 0;     // slot index in the low 16 bits, random high bits
  NPC_DWORD dwDownloadId = 0;  // what the device answered
  NPC_HANDLE hFrameList = nullptr;  // 4096 frames
  std::atomic<NPC_INT> iDownState{0};
  std::atomic<NPC_INT> iDownPercent{0};
  ~_NPC_S_VPI_NXTP_DOWN_WORK_DATA();
};

class NPC_C_VPI_NXTP_Camera final : public NPC_C_MPI_MON_CameraBase {
 public:
  // Copies the texts; a request time-out of 0 or less becomes 20000 ms.
  // The media time-out is not used. api replaces the bus's transaction
  // layer (tests); null takes the bus's own.
  NPC_C_VPI_NXTP_Camera(NPC_HANDLE busFacade, const NPC_CHAR* devId, NPC_DWORD vendorId,
                        const NPC_CHAR* clientText1, const NPC_CHAR* clientText2,
                        const NPC_CHAR* connParam, NPC_INT msgLanguage, NPC_INT requestTimeoutMs,
                        NPC_INT mediaTimeout, const _NPC_S_VPI_NXTP_SYN_API* api = nullptr);
  // Disconnects, frees the lists and the downloads and the camera record.
  ~NPC_C_VPI_NXTP_Camera();

  // The client environment's client flag for the connect order (0 when
  // there is no environment).
  void SetClientFlag(NPC_DWORD flag) { dwClientFlag_ = flag; }

  // ---- connection and state
  // Refuses a camera that is connecting (104) or connected (105) and then
  // disconnects it: a second Connect is taken as a caller's mistake and the
  // camera is left clean. The wait argument is not used (30 s).
  NPC_INT NPC_F_MPI_MON_Camera_Connect(NPC_INT waitMs) override;
  void NPC_F_MPI_MON_Camera_Disconnect() override;
  NPC_INT NPC_F_MPI_MON_Camera_GetDevConnectMode(NPC_INT* mode) override;
  void NPC_F_MPI_MON_Camera_SetRealMediaTransMode(NPC_INT mode) override { iRealMediaTransMode_ = mode; }

  // ---- record search and file queries
  NPC_HANDLE NPC_F_MPI_MON_Camera_SearchRecFileFromDev(const _NPC_S_TD_DATE_TIME* start,
                                                       const _NPC_S_TD_DATE_TIME* end,
                                                       NPC_DWORD fileType) override;
  NPC_HANDLE NPC_F_MPI_MON_Camera_QueryFile(NPC_INT channel, NPC_INT streamNo, NPC_INT fileKind,
                                            NPC_INT recordKind, const NPC_BYTE* typeCodes,
                                            NPC_INT typeCount, const _NPC_S_TD_DATE_TIME* start,
                                            const _NPC_S_TD_DATE_TIME* end) override;
  NPC_HANDLE NPC_F_MPI_MON_Camera_QueryFileTimeRange(NPC_INT channel, NPC_INT streamNo,
                                                     NPC_INT fileKind, NPC_INT recordKind,
                                                     const NPC_BYTE* typeCodes, NPC_INT typeCount,
                                                     const _NPC_S_TD_DATE_TIME* start,
                                                     const _NPC_S_TD_DATE_TIME* end) override;
  void NPC_F_MPI_MON_Camera_FileList_Release(NPC_HANDLE list) override;
  NPC_INT NPC_F_MPI_MON_Camera_FileList_MoveFirst(NPC_HANDLE list) override;
  NPC_INT NPC_F_MPI_MON_Camera_FileList_GetNextFile(NPC_HANDLE list,
                                                    _NPC_S_MON_FILE_HEAD_INFO* info) override;
  NPC_INT NPC_F_MPI_MON_Camera_FileList_GetNextFileRange(NPC_HANDLE list,
                                                         _NPC_S_MON_FILE_RANGE_INFO* info) override;

  // ---- play
  // A refused media selector records 107 but returns 12, and a failing
  // transaction layer records 6 but returns the layer's own value: callers
  // rely on these returns.
  NPC_INT NPC_F_MPI_MON_Camera_Play(NPC_INT streamNo, NPC_INT mediaSelector) override;
  NPC_INT NPC_F_MPI_MON_Camera_Play(NPC_INT streamNo, NPC_INT mediaSelector,
                                    NPC_MPI_MON_MEDIA_STREAM_CALLBACK callback,
                                    void* user) override;
  NPC_INT NPC_F_MPI_MON_Camera_StartPlayFile(const _NPC_S_MPI_MON_REC_FILE* record,
                                             NPC_INT mediaSelector) override;
  NPC_INT NPC_F_MPI_MON_Camera_StartPlayFile(const _NPC_S_MPI_MON_REC_FILE* record,
                                             NPC_INT mediaSelector,
                                             NPC_MPI_MON_MEDIA_STREAM_CALLBACK callback,
                                             void* user) override;
  NPC_INT NPC_F_MPI_MON_Camera_StartPlayFile(const _NPC_S_MPI_MON_REC_FILE* record,
                                             NPC_INT rangeFlag, const _NPC_S_TD_DATE_TIME* start,
                                             const _NPC_S_TD_DATE_TIME* end,
                                             NPC_INT mediaSelector) override;
  NPC_INT NPC_F_MPI_MON_Camera_StartPlaybackByTimeSect(const _NPC_S_TD_DATE_TIME* start,
                                                       const _NPC_S_TD_DATE_TIME* end,
                                                       NPC_INT mediaSelector) override;
  // Always ends in state 2 with play type 0.
  NPC_INT NPC_F_MPI_MON_Camera_Stop() override;
  NPC_INT NPC_F_MPI_MON_Camera_PlayControl(NPC_INT code, NPC_DWORD value) override;

  // ---- talk
  NPC_INT NPC_F_MPI_MON_Camera_StartTalk(NPC_INT audioCodec, NPC_INT bitsPerSample,
                                         NPC_INT sampleRate) override;
  void NPC_F_MPI_MON_Camera_StopTalk() override;
  // Queues one chunk without waiting for an answer; the wait is not used.
  NPC_INT NPC_F_MPI_MON_Camera_SendVocData(NPC_DWORD timeStamp, const NPC_BYTE* data, NPC_INT len,
                                           NPC_INT sendWaitMs) override;
  NPC_INT NPC_F_MPI_MON_Camera_SendP2PPortData(const NPC_BYTE* data, NPC_INT len,
                                               NPC_INT sendWaitMs) override;

  // ---- media control, quality, PTZ
  NPC_INT NPC_F_MPI_MON_Camera_CtrlMediaStream(NPC_INT streamKind, NPC_INT onOff) override;
  NPC_INT NPC_F_MPI_MON_Camera_OnlyIFrame(NPC_INT on) override;
  NPC_INT NPC_F_MPI_MON_Camera_RequForceIFrame() override;
  NPC_INT NPC_F_MPI_MON_Camera_SwitchChannel(NPC_INT channel, NPC_INT streamNo) override;
  NPC_INT NPC_F_MPI_MON_Camera_QueryChannelStreamNo(NPC_INT* channel, NPC_INT* streamNo) override;
  // The three quality operations return 1 not connected, 2 not playing,
  // 3 transaction failure, 5 a malformed answer, a translated device code,
  // or 0.
  NPC_INT NPC_F_MPI_MON_Camera_GetVideoQualityCapList(
      _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST* list) override;
  NPC_INT NPC_F_MPI_MON_Camera_GetCurVideoQualityLevel(NPC_INT* level) override;
  NPC_INT NPC_F_MPI_MON_Camera_SetVideoQualityLevel(NPC_INT level) override;
  NPC_INT NPC_F_MPI_MON_Camera_PtzControl(NPC_INT command, NPC_DWORD v1, NPC_DWORD v2,
                                          NPC_DWORD v3) override;
  NPC_INT NPC_F_MPI_MON_Camera_StartRecord() override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_StopRecord() override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_CheckRecordState() override { return 1; }

  // ---- alarms
  NPC_INT NPC_F_MPI_MON_Camera_StartGetAlarmInfo() override;
  NPC_INT NPC_F_MPI_MON_Camera_StopGetAlarmInfo() override;

  // ---- downloads
  // A fifth download fails here after the device accepted it (1 "create
  // down fail."); the device's download keeps running and StopDown with
  // the answered id still stops it.
  NPC_INT NPC_F_MPI_MON_Camera_RecFile_StartDown(const NPC_CHAR* fileName, NPC_INT rangeFlag,
                                                 const _NPC_S_TD_DATE_TIME* start,
                                                 const _NPC_S_TD_DATE_TIME* end,
                                                 NPC_DWORD* downloadId) override;
  void NPC_F_MPI_MON_Camera_RecFile_StopDown(NPC_DWORD downloadId) override;
  NPC_INT NPC_F_MPI_MON_Camera_RecFile_QueryDownState(NPC_DWORD downloadId) override;
  NPC_INT NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(NPC_DWORD downloadId) override;
  _NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(NPC_DWORD downloadId,
                                                                            NPC_INT waitMs) override;

  // ---- device management
  NPC_INT NPC_F_MPI_MON_Camera_ModifyDevPwd(const NPC_CHAR* user, const NPC_CHAR* oldPwd,
                                            const NPC_CHAR* newPwd) override;
  NPC_INT NPC_F_MPI_MON_Camera_GetConfig(NPC_INT configType, NPC_BYTE** data,
                                         NPC_INT* len) override;
  NPC_INT NPC_F_MPI_MON_Camera_GetConfig(NPC_INT configType, const NPC_BYTE* input,
                                         NPC_INT inputLen, NPC_BYTE** data, NPC_INT* len) override;
  NPC_INT NPC_F_MPI_MON_Camera_SetConfig(NPC_INT configType, const NPC_BYTE* data,
                                         NPC_INT len) override;
  NPC_INT NPC_F_MPI_MON_Camera_GetDefConfig(NPC_INT a, NPC_INT b, NPC_BYTE** data,
                                            NPC_INT* len) override;
  NPC_INT NPC_F_MPI_MON_Camera_ImportConfig(const NPC_BYTE* data, NPC_INT len) override;
  NPC_INT NPC_F_MPI_MON_Camera_ExportConfig(NPC_BYTE** data, NPC_INT* len) override;
  NPC_INT NPC_F_MPI_MON_Camera_ComOpen(NPC_DWORD v1, NPC_DWORD v2, NPC_DWORD v3, NPC_DWORD v4,
                                       NPC_DWORD v5, NPC_DWORD v6) override;
  void NPC_F_MPI_MON_Camera_ComClose(NPC_DWORD a, NPC_DWORD b) override;
  NPC_INT NPC_F_MPI_MON_Camera_ComSendData(NPC_DWORD a, NPC_DWORD b, const NPC_BYTE* data,
                                           NPC_INT len) override;
  NPC_INT NPC_F_MPI_MON_Camera_AddUser(const NPC_CHAR* user, const NPC_CHAR* password,
                                       NPC_DWORD rights, NPC_INT count,
                                       const NPC_DWORD* list) override;
  NPC_INT NPC_F_MPI_MON_Camera_DeleteUser(const NPC_CHAR* user) override;
  NPC_INT NPC_F_MPI_MON_Camera_GetUserPop(const NPC_CHAR* user, NPC_DWORD* rights, NPC_INT* count,
                                          NPC_DWORD* list) override;
  NPC_INT NPC_F_MPI_MON_Camera_SetUserPop(const NPC_CHAR* user, NPC_DWORD rights, NPC_INT count,
                                          const NPC_DWORD* list) override;
  NPC_INT NPC_F_MPI_MON_Camera_CallCustomFunc(NPC_DWORD funcId, const NPC_BYTE* input, NPC_INT len,
                                              NPC_BYTE** output, NPC_INT* outputLen) override;
  NPC_INT NPC_F_MPI_MON_Camera_QueryAbility(NPC_DWORD kind, NPC_BYTE** data,
                                            NPC_INT* len) override;
  NPC_INT NPC_F_MPI_MON_Camera_DevReboot() override;
  NPC_INT NPC_F_MPI_MON_Camera_DevClose() override;
  NPC_INT NPC_F_MPI_MON_Camera_QueryDevVerInfo(NPC_WORD* ver1, NPC_WORD* ver2, NPC_WORD* ver3,
                                               NPC_WORD* ver4, NPC_DWORD* val1, NPC_DWORD* val2,
                                               NPC_DWORD* val3, NPC_DWORD* val4) override;
  NPC_INT NPC_F_MPI_MON_Camera_RequestUpgrade(NPC_WORD a, NPC_WORD b, NPC_DWORD c,
                                              NPC_DWORD* upgradeId) override;
  NPC_INT NPC_F_MPI_MON_Camera_QueryUpgradeProgress(NPC_DWORD upgradeId,
                                                    NPC_INT* progress) override;
  NPC_INT NPC_F_MPI_MON_Camera_SendUpgradeFileData(NPC_DWORD upgradeId, const NPC_BYTE* data,
                                                   NPC_INT len) override;
  void NPC_F_MPI_MON_Camera_ReleaseBuf(NPC_BYTE* buffer) override;

  // ---- transparent-channel data (device net-port client only)
  _NPC_S_MPI_MON_P2PPORT_DATA* NPC_F_MPI_MON_Camera_GetP2pPortData(NPC_INT waitMs);
  NPC_INT NPC_F_MPI_MON_Camera_SetP2pPortDataCallback(NPC_MPI_MON_P2PPORT_CALLBACK callback,
                                                      void* user, void* user2);
  void NPC_F_MPI_MON_Camera_ReleaseP2pPortBuf(_NPC_S_MPI_MON_P2PPORT_DATA* block);

  // ---- results
  // Translates a device result, records "%s: %s." and returns the local code.
  NPC_INT NPC_F_MPI_MON_Camera_PR_SetCallResult(NPC_INT result, const char* zhName,
                                                const char* enName);
  // The local code of a device result and its text (at most 127 characters).
  NPC_INT NPC_F_MPI_MON_Camera_PR_GetFailInfo(NPC_INT result, NPC_CHAR* text);

  // ---- bus callbacks (the layer calls the free functions below)
  void OnMediaData(NPC_INT kind, NPC_DWORD downloadId, const NPC_BYTE* frameHead,
                   const NPC_BYTE* payload, NPC_INT len);
  void OnAlarmData(const NPC_BYTE* record, NPC_INT len);
  void OnTimer();
  void OnStateNotify(NPC_INT kind, NPC_DWORD downloadId, NPC_DWORD value, const NPC_CHAR* text);
  void OnP2pPortData(const NPC_BYTE* data, NPC_INT len);

 private:
  struct Answer;
  using DownPtr = std::shared_ptr<_NPC_S_VPI_NXTP_DOWN_WORK_DATA>;

  NPC_INT CallLayer(NPC_DWORD orderId, const NPC_PVM_BYTES& body, NPC_INT waitMs, Answer* ans);
  // Records code 6 for a failed transaction-layer call.
  void RecordCallFail(NPC_INT ret, const char* zhName, const char* enName);
  // One order: 0, 6 after a layer failure, or the translated device code.
  NPC_INT Order(NPC_DWORD orderId, const NPC_PVM_BYTES& body, NPC_INT waitMs, const char* zhName,
                const char* enName, Answer* ans);
  bool Connected() const;
  bool NoConnect(const char* text);  // records 107 when not connected
  void ResetPlay(NPC_INT state, NPC_INT cause);
  // Publishes the play as playing and starts the watchdog from now, no
  // frame seen yet (watchMu_ held: a timer tick sees both or neither).
  void WatchFrom();
  // The watchdog's clock: monotonic milliseconds plus one, so that 0 can
  // mean "not watching".
  static uint64_t WatchNow() { return npc::Clock::NowMs() + 1; }
  NPC_INT CallMpFunc(NPC_DWORD orderId, const char* zhName, const char* enName,
                     const NPC_PVM_BYTES& body);
  NPC_INT CallExtMpFunc(NPC_DWORD orderId, const char* zhName, const char* enName,
                        const NPC_PVM_BYTES& body);
  NPC_INT CallRspMpFunc(NPC_DWORD orderId, const char* zhName, const char* enName,
                        NPC_PVM_BYTES* body);
  // Orders whose answer carries data behind a fixed part; the data goes to
  // a new buffer for the caller.
  NPC_INT DataOrder(NPC_DWORD orderId, const NPC_PVM_BYTES& body, size_t fixedLen,
                    const char* zhName, const char* enName, const char* lenErrText,
                    const char* successText, NPC_BYTE** data, NPC_INT* len);
  NPC_HANDLE FileQuery(NPC_DWORD orderId, NPC_INT channel, NPC_INT streamNo, NPC_INT fileKind,
                       NPC_INT recordKind, const NPC_BYTE* typeCodes, NPC_INT typeCount,
                       const _NPC_S_TD_DATE_TIME* start, const _NPC_S_TD_DATE_TIME* end);
  NPC_INT QualityOrder(NPC_DWORD orderId, const NPC_PVM_BYTES& body, const char* noConnText,
                       const char* noPlayText, const char* zhName, const char* enName,
                       size_t answerLen, Answer* ans);
  DownPtr FindDownload(NPC_DWORD downloadId);
  void DeleteDownload(NPC_DWORD downloadId);

  const _NPC_S_VPI_NXTP_SYN_API* api_;
  NPC_HANDLE hSyn_;
  NPC_INT iRealMediaTransMode_ = 0;
  std::string sDevId_;
  NPC_DWORD dwVendorId_;
  std::string sClientText1_;
  std::string sClientText2_;
  std::string sConnParam_;
  NPC_DWORD dwClientFlag_ = 0;
  NPC_INT iRequestTimeoutMs_;
  NPC_INT iMediaGapSec_ = NPC_D_VPI_NXTP_MEDIA_GAP_SEC;

  NPC_HANDLE hP2pPortList_ = nullptr;
  std::atomic<NPC_DWORD> dwCameraConnId_{0};
  std::atomic<NPC_MPI_MON_P2PPORT_CALLBACK> pP2pPortCallback_{nullptr};
  std::atomic<void*> pP2pPortUser_{nullptr};
  std::atomic<void*> pP2pPortUser2_{nullptr};

  std::atomic<NPC_INT> iTalkCodec_{0};  // read by SendVocData on the talk thread
  std::atomic<NPC_INT> iTalkBits_{0};
  std::atomic<NPC_INT> iTalkRate_{0};

  // Monotonic milliseconds of the last frame (0: not watching); while no
  // frame was seen it holds the moment play started.
  std::atomic<uint64_t> lastMediaMs_{0};
  std::atomic<NPC_INT> iMediaSeen_{0};
  // Media selector of the running play: 0 video and audio, 1 video, 2 audio.
  std::atomic<NPC_INT> iMediaSelector_{NPC_D_MPI_MON_MEDIA_ALL};

  std::mutex downMu_;
  // The watchdog tick and the play's start and resume: a tick that found
  // the play not playing can no longer clear the time a start just set.
  std::mutex watchMu_;
  std::array<DownPtr, NPC_D_VPI_NXTP_MAX_DOWNLOADS> downSlots_{};
  // Data and states for downloads not yet known, while starts are under
  // way (under downMu_): handed to a download once its start knows its id.
  struct EarlyDown {
    NPC_DWORD dwDownloadId = 0;
    NPC_INT iStateKind = 0;  // 0 a frame; 2 a state, 3 a percent (in dwValue)
    NPC_DWORD dwValue = 0;
    _NPC_S_MON_MEDIA_FRAME_HEAD tHead;
    std::vector<NPC_BYTE> vData;
  };
  bool KeepEarlyDown(EarlyDown&& e);  // under downMu_
  NPC_INT iDownStartsUnderWay_ = 0;
  std::deque<EarlyDown> earlyDown_;
  size_t earlyDownBytes_ = 0;
  bool bEarlyDownFull_ = false;
};

// The five callbacks given to the transaction layer (user: the camera);
// each does nothing for a null user.
void NPC_F_VPI_NXTP_SYN_CameraMediaDataCallback(void* user, NPC_DWORD cameraConnId, NPC_INT kind,
                                                NPC_DWORD value, const NPC_BYTE* frameHead,
                                                const NPC_BYTE* payload, NPC_INT payloadLen);
void NPC_F_VPI_NXTP_SYN_CameraAlarmDataCallback(void* user, NPC_DWORD cameraConnId,
                                                const NPC_BYTE* record, NPC_INT len);
void NPC_F_VPI_NXTP_SYN_CameraTimerCallback(void* user, NPC_DWORD cameraConnId);
void NPC_F_VPI_NXTP_SYN_CameraStateNotifyCallback(void* user, NPC_DWORD cameraConnId, NPC_INT kind,
                                                  NPC_DWORD a, NPC_DWORD b, const NPC_CHAR* text);
void NPC_F_VPI_NXTP_SYN_CameraP2pPortDataCallback(void* user, NPC_DWORD cameraConnId,
                                                  const NPC_BYTE* data, NPC_INT len);
