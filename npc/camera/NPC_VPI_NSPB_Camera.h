// The stream-server camera: the camera back-end for devices whose media
// pass through a cloud stream server (connection modes 1 and 3).
//
// Every operation is one synchronous call over a request/response transport
// client of the camera's own (NPC_SMP_COM_TRANS_PrWork.h) to the primary
// stream server, or to the fallback server when the primary cannot be
// reached. The server pushes media (0x40102) and alarms (0x40101); talk audio
// goes up with the media id. A once-a-second timer of the transport client
// runs the media watchdog: no frame 60 s after play started, or a gap of the
// media time-out once frames flowed, turns the camera to state 3 with
// cause 6; the loss of the link gives state 3 with cause 1.
//
// Operations run on the caller's thread and block in the transport's calls;
// pushes, the state callback and the timer run on the transport client's
// thread. State, cause, play state, flags and the media time are single
// words shared by both threads; the frame and alarm lists lock themselves.
// Disconnect stops the transport client (and with it the calling-back
// thread) before it empties the lists; the destructor frees them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "npc/camera/NPC_MPI_MON_Camera.h"
#include "npc/runtime/NPC_SYS_Clock.h"

// Function ids of the stream server.
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_CONNECT = 0x40001;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_LIVE_PLAY = 0x40005;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_START_TALK = 0x40006;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_STOP_LIVE_TALK = 0x40007;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_PTZ = 0x40008;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_START_RECORD = 0x40009;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_STOP_RECORD = 0x4000A;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_RECORD_SEARCH = 0x4000B;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_FILE_PLAY = 0x4000C;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_STOP_FILE_PLAY = 0x4000D;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_PLAY_CONTROL = 0x4000E;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_ALARM_SUB = 0x4000F;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_MEDIA_CTRL = 0x40010;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_START_DOWN = 0x40011;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_STOP_DOWN = 0x40012;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_DOWN_PULL = 0x40013;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_FUNC_MODIFY_PWD = 0x40014;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_ALARM_DATA = 0x40101;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_MEDIA_DATA = 0x40102;

// Body sizes of the calls and fixed parts of the pushes and records.
inline constexpr size_t NPC_D_VPI_NSPB_CONNECT_LEN = 1064;
inline constexpr size_t NPC_D_VPI_NSPB_LIVE_PLAY_LEN = 172;
inline constexpr size_t NPC_D_VPI_NSPB_START_TALK_LEN = 168;
inline constexpr size_t NPC_D_VPI_NSPB_STOP_LEN = 20;
inline constexpr size_t NPC_D_VPI_NSPB_PTZ_LEN = 52;
inline constexpr size_t NPC_D_VPI_NSPB_RECORD_SEARCH_LEN = 36;
inline constexpr size_t NPC_D_VPI_NSPB_FILE_PLAY_LEN = 300;
inline constexpr size_t NPC_D_VPI_NSPB_START_DOWN_LEN = 140;
inline constexpr size_t NPC_D_VPI_NSPB_DOWN_PULL_LEN = 20;
inline constexpr size_t NPC_D_VPI_NSPB_MODIFY_PWD_LEN = 100;
inline constexpr size_t NPC_D_VPI_NSPB_PACKET_HEAD_LEN = 24;
inline constexpr size_t NPC_D_VPI_NSPB_MEDIA_FIXED_LEN = 72;
inline constexpr size_t NPC_D_VPI_NSPB_ALARM_FIXED_LEN = 20;
inline constexpr size_t NPC_D_VPI_NSPB_DOWN_RECORD_HEAD_LEN = 72;
inline constexpr size_t NPC_D_VPI_NSPB_DOWN_ANSWER_FIXED_LEN = 20;
// A download record longer than this ends the download as a protocol error.
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_DOWN_RECORD_MAX = 4u << 20;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_DOWN_PULL_WANT = 65536;

inline constexpr NPC_INT NPC_D_VPI_NSPB_FRAME_LIST_SIZE = 1024;
inline constexpr NPC_INT NPC_D_VPI_NSPB_DOWN_FRAME_LIST_SIZE = 4096;
// Frames held in the frame list when no media callback is set.
inline constexpr NPC_INT NPC_D_VPI_NSPB_VIDEO_FRAME_CAP = 300;
inline constexpr NPC_INT NPC_D_VPI_NSPB_AUDIO_FRAME_CAP = 600;
inline constexpr NPC_INT NPC_D_VPI_NSPB_FIRST_MEDIA_SEC = 60;
inline constexpr NPC_DWORD NPC_D_VPI_NSPB_TIMER_ID = 1;

inline constexpr NPC_INT NPC_D_VPI_NSPB_WAIT_LONG_MS = 60000;
inline constexpr NPC_INT NPC_D_VPI_NSPB_WAIT_SHORT_MS = 30000;
inline constexpr NPC_INT NPC_D_VPI_NSPB_WAIT_PULL_MS = 32000;

class NPC_C_VPI_NSPB_Camera final : public NPC_C_MPI_MON_CameraBase {
 public:
  // The second server is the fallback (empty address or port 0: none). The
  // request time-out is used as given; the media time-out is in seconds.
  NPC_C_VPI_NSPB_Camera(const NPC_CHAR* serverAddr, NPC_USHORT port, const NPC_CHAR* server2Addr,
                        NPC_USHORT port2, NPC_INT msgLanguage, NPC_INT requestTimeoutMs,
                        NPC_INT mediaTimeoutSec);
  ~NPC_C_VPI_NSPB_Camera();

  // ---- connection and state
  // Refuses a camera that is connecting (104) or connected (105) and leaves
  // it disconnected; any failure ends disconnected with the reason recorded.
  NPC_INT NPC_F_MPI_MON_Camera_Connect(NPC_INT waitMs) override;
  void NPC_F_MPI_MON_Camera_Disconnect() override;
  NPC_INT NPC_F_MPI_MON_Camera_GetDevConnectMode(NPC_INT* mode) override;
  void NPC_F_MPI_MON_Camera_SetRealMediaTransMode(NPC_INT) override {}

  // ---- record search and file queries
  NPC_HANDLE NPC_F_MPI_MON_Camera_SearchRecFileFromDev(const _NPC_S_TD_DATE_TIME* start,
                                                       const _NPC_S_TD_DATE_TIME* end,
                                                       NPC_DWORD fileType) override;
  NPC_HANDLE NPC_F_MPI_MON_Camera_QueryFile(NPC_INT, NPC_INT, NPC_INT, NPC_INT, const NPC_BYTE*,
                                            NPC_INT, const _NPC_S_TD_DATE_TIME*,
                                            const _NPC_S_TD_DATE_TIME*) override {
    return nullptr;
  }
  NPC_HANDLE NPC_F_MPI_MON_Camera_QueryFileTimeRange(NPC_INT, NPC_INT, NPC_INT, NPC_INT,
                                                     const NPC_BYTE*, NPC_INT,
                                                     const _NPC_S_TD_DATE_TIME*,
                                                     const _NPC_S_TD_DATE_TIME*) override {
    return nullptr;
  }
  void NPC_F_MPI_MON_Camera_FileList_Release(NPC_HANDLE) override {}
  NPC_INT NPC_F_MPI_MON_Camera_FileList_MoveFirst(NPC_HANDLE) override { return 1; }
  NPC_INT NPC_F_MPI_MON_Camera_FileList_GetNextFile(NPC_HANDLE,
                                                    _NPC_S_MON_FILE_HEAD_INFO*) override {
    return 0;
  }
  NPC_INT NPC_F_MPI_MON_Camera_FileList_GetNextFileRange(NPC_HANDLE,
                                                         _NPC_S_MON_FILE_RANGE_INFO*) override {
    return 0;
  }

  // ---- play
  // A refused media selector records 107 and returns 12.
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
  NPC_INT NPC_F_MPI_MON_Camera_StartPlaybackByTimeSect(const _NPC_S_TD_DATE_TIME*,
                                                       const _NPC_S_TD_DATE_TIME*,
                                                       NPC_INT) override {
    return 0;
  }
  // Always ends in state 2 with play type 0.
  NPC_INT NPC_F_MPI_MON_Camera_Stop() override;
  NPC_INT NPC_F_MPI_MON_Camera_PlayControl(NPC_INT code, NPC_DWORD value) override;

  // ---- talk
  NPC_INT NPC_F_MPI_MON_Camera_StartTalk(NPC_INT audioCodec, NPC_INT bitsPerSample,
                                         NPC_INT sampleRate) override;
  void NPC_F_MPI_MON_Camera_StopTalk() override;
  NPC_INT NPC_F_MPI_MON_Camera_SendVocData(NPC_DWORD timeStamp, const NPC_BYTE* data, NPC_INT len,
                                           NPC_INT sendWaitMs) override;
  NPC_INT NPC_F_MPI_MON_Camera_SendP2PPortData(const NPC_BYTE*, NPC_INT, NPC_INT) override {
    return 0;
  }

  // ---- media control, quality, PTZ
  // Here the first argument is on/off (0 or 1) and the second which stream
  // (0 video, 1 audio).
  NPC_INT NPC_F_MPI_MON_Camera_CtrlMediaStream(NPC_INT on, NPC_INT which) override;
  NPC_INT NPC_F_MPI_MON_Camera_OnlyIFrame(NPC_INT) override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_RequForceIFrame() override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_SwitchChannel(NPC_INT, NPC_INT) override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_QueryChannelStreamNo(NPC_INT*, NPC_INT*) override { return 9; }
  NPC_INT NPC_F_MPI_MON_Camera_GetVideoQualityCapList(
      _NPC_S_MPI_MON_VIDEO_CODEC_LEVEL_LIST* list) override;
  NPC_INT NPC_F_MPI_MON_Camera_GetCurVideoQualityLevel(NPC_INT* level) override;
  NPC_INT NPC_F_MPI_MON_Camera_SetVideoQualityLevel(NPC_INT) override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_PtzControl(NPC_INT command, NPC_DWORD v1, NPC_DWORD v2,
                                          NPC_DWORD v3) override;
  NPC_INT NPC_F_MPI_MON_Camera_StartRecord() override;
  NPC_INT NPC_F_MPI_MON_Camera_StopRecord() override;
  NPC_INT NPC_F_MPI_MON_Camera_CheckRecordState() override { return iRecordFlag_.load(); }

  // ---- alarms (1 success, 0 failure)
  NPC_INT NPC_F_MPI_MON_Camera_StartGetAlarmInfo() override;
  NPC_INT NPC_F_MPI_MON_Camera_StopGetAlarmInfo() override;

  // ---- download (one at a time)
  NPC_INT NPC_F_MPI_MON_Camera_RecFile_StartDown(const NPC_CHAR* fileName, NPC_INT rangeFlag,
                                                 const _NPC_S_TD_DATE_TIME* start,
                                                 const _NPC_S_TD_DATE_TIME* end,
                                                 NPC_DWORD* downloadId) override;
  void NPC_F_MPI_MON_Camera_RecFile_StopDown(NPC_DWORD downloadId) override;
  NPC_INT NPC_F_MPI_MON_Camera_RecFile_QueryDownState(NPC_DWORD) override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(NPC_DWORD) override {
    return iDownPercent_.load();
  }
  // Pulls from the server while no frame is held; null when a pull fails or
  // brought no whole frame.
  _NPC_S_MPI_MON_MEDIA_FRAME* NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(NPC_DWORD downloadId,
                                                                            NPC_INT waitMs) override;

  // ---- device management (0 success, 1 any failure)
  NPC_INT NPC_F_MPI_MON_Camera_ModifyDevPwd(const NPC_CHAR* user, const NPC_CHAR* oldPwd,
                                            const NPC_CHAR* newPwd) override;
  // Configuration, serial port, users, custom functions, abilities, reboot,
  // close, version and upgrade are not served by the stream server: each
  // returns 0 with every output cleared.
  NPC_INT NPC_F_MPI_MON_Camera_GetConfig(NPC_INT, NPC_BYTE** data, NPC_INT* len) override;
  NPC_INT NPC_F_MPI_MON_Camera_GetConfig(NPC_INT, const NPC_BYTE*, NPC_INT, NPC_BYTE** data,
                                         NPC_INT* len) override;
  NPC_INT NPC_F_MPI_MON_Camera_SetConfig(NPC_INT, const NPC_BYTE*, NPC_INT) override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_GetDefConfig(NPC_INT, NPC_INT, NPC_BYTE** data,
                                            NPC_INT* len) override;
  NPC_INT NPC_F_MPI_MON_Camera_ImportConfig(const NPC_BYTE*, NPC_INT) override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_ExportConfig(NPC_BYTE** data, NPC_INT* len) override;
  NPC_INT NPC_F_MPI_MON_Camera_ComOpen(NPC_DWORD, NPC_DWORD, NPC_DWORD, NPC_DWORD, NPC_DWORD,
                                       NPC_DWORD) override {
    return 0;
  }
  void NPC_F_MPI_MON_Camera_ComClose(NPC_DWORD, NPC_DWORD) override {}
  NPC_INT NPC_F_MPI_MON_Camera_ComSendData(NPC_DWORD, NPC_DWORD, const NPC_BYTE*,
                                           NPC_INT) override {
    return 0;
  }
  NPC_INT NPC_F_MPI_MON_Camera_AddUser(const NPC_CHAR*, const NPC_CHAR*, NPC_DWORD, NPC_INT,
                                       const NPC_DWORD*) override {
    return 0;
  }
  NPC_INT NPC_F_MPI_MON_Camera_DeleteUser(const NPC_CHAR*) override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_GetUserPop(const NPC_CHAR*, NPC_DWORD* rights, NPC_INT* count,
                                          NPC_DWORD* list) override;
  NPC_INT NPC_F_MPI_MON_Camera_SetUserPop(const NPC_CHAR*, NPC_DWORD, NPC_INT,
                                          const NPC_DWORD*) override {
    return 0;
  }
  NPC_INT NPC_F_MPI_MON_Camera_CallCustomFunc(NPC_DWORD, const NPC_BYTE*, NPC_INT,
                                              NPC_BYTE** output, NPC_INT* outputLen) override;
  NPC_INT NPC_F_MPI_MON_Camera_QueryAbility(NPC_DWORD, NPC_BYTE** data, NPC_INT* len) override;
  NPC_INT NPC_F_MPI_MON_Camera_DevReboot() override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_DevClose() override { return 0; }
  NPC_INT NPC_F_MPI_MON_Camera_QueryDevVerInfo(NPC_WORD* ver1, NPC_WORD* ver2, NPC_WORD* ver3,
                                               NPC_WORD* ver4, NPC_DWORD* val1, NPC_DWORD* val2,
                                               NPC_DWORD* val3, NPC_DWORD* val4) override;
  NPC_INT NPC_F_MPI_MON_Camera_RequestUpgrade(NPC_WORD, NPC_WORD, NPC_DWORD,
                                              NPC_DWORD* upgradeId) override;
  NPC_INT NPC_F_MPI_MON_Camera_QueryUpgradeProgress(NPC_DWORD, NPC_INT* progress) override;
  NPC_INT NPC_F_MPI_MON_Camera_SendUpgradeFileData(NPC_DWORD, const NPC_BYTE*, NPC_INT) override {
    return 0;
  }
  void NPC_F_MPI_MON_Camera_ReleaseBuf(NPC_BYTE*) override {}

  // ---- what the transport client's thread calls
  // One packet from its 24-byte head on; other function ids are ignored.
  void NPC_F_MPI_MON_Camera_PR_DoNoTransData(const NPC_BYTE* data, NPC_INT length);
  void NPC_F_MPI_MON_Camera_PR_DoNTData_NSPB_MEDIA_DATA(const NPC_BYTE* body, NPC_INT length);
  void NPC_F_MPI_MON_Camera_PR_DoNTData_NSPB_ALARM_DATA(const NPC_BYTE* body, NPC_INT length);
  void NPC_F_MPI_MON_Camera_PR_DoDisconnectNotify();
  // The media watchdog (once a second).
  void NPC_F_MPI_MON_Camera_PR_DoTimer();
  // One pull of download data: 0 failure, else 1 (*added: whether a frame
  // was added).
  NPC_BOOL NPC_F_MPI_MON_Camera_PR_GetDownFileData(NPC_DWORD downloadId, bool* added);
  // Splits the buffered download bytes into records (for the pull and the
  // fuzz target); false on a record length outside 72..4 MiB.
  bool ParseDownRecords(const NPC_BYTE* data, size_t len, bool* added);

  // What the tests read.
  const std::string& PrimaryAddr() const { return sServerAddr_; }
  NPC_DWORD ServerCameraId() const { return dwServerCamId_.load(); }
  NPC_INT VideoFlag() const { return iVideoFlag_.load(); }
  NPC_INT AudioFlag() const { return iAudioFlag_.load(); }
  NPC_DWORD LastPullStatus() const { return dwPullStatus_; }
  // The address and port the link went to ("" while disconnected).
  std::string LinkedServer() const;

 private:
  bool Connected() const;
  bool NoConnect(const char* en, const char* zh);  // records 107 when not connected
  // One call: 0, 6 after a transport failure, 7 after a server result
  // (failFmt takes the result as %ld). The answer body goes to *answer.
  NPC_INT Call(NPC_DWORD funcId, const std::vector<NPC_BYTE>& body, NPC_INT waitMs,
               const char* opEn, const char* opZh, const char* failEn, const char* failZh,
               std::vector<NPC_BYTE>* answer = nullptr);
  NPC_INT StartPlayCommon(bool file, NPC_INT streamNo, NPC_INT selector,
                          const _NPC_S_MPI_MON_REC_FILE* record);
  void SetMediaFlags(NPC_INT selector);
  static uint64_t WatchNow() { return npc::Clock::NowMs() + 1; }
  void FreeDownload();

  std::string sServerAddr_;
  NPC_USHORT usServerPort_;
  std::string sServer2Addr_;
  NPC_USHORT usServer2Port_;
  NPC_INT iRequestTimeoutMs_;
  NPC_INT iMediaTimeoutSec_;

  NPC_HANDLE hTrans_ = nullptr;
  std::string sLinked_;
  std::atomic<NPC_DWORD> dwServerCamId_{0};
  NPC_HANDLE hDownFrameList_ = nullptr;
  std::vector<NPC_BYTE> downBuf_;
  std::atomic<NPC_INT> iDownPercent_{0};
  NPC_DWORD dwPullStatus_ = 0;
  NPC_DWORD dwFilePlayId_ = 0;
  NPC_DWORD dwTalkId_ = 0;
  std::atomic<NPC_INT> iRecordFlag_{0};
  std::atomic<NPC_INT> iVideoFlag_{0};
  std::atomic<NPC_INT> iAudioFlag_{0};
  std::atomic<NPC_INT> iTalkCodec_{0};
  std::atomic<NPC_INT> iTalkBits_{0};
  std::atomic<NPC_INT> iTalkRate_{0};
  // Monotonic milliseconds plus one of the last frame (0: none); while no
  // frame was seen it holds the moment play started.
  std::atomic<uint64_t> lastMediaMs_{0};
  // The watchdog tick and a play's start: a tick that found the camera not
  // playing can no longer clear the time the start just set.
  std::mutex watchMu_;
  std::atomic<NPC_INT> iMediaSeen_{0};
};

// The transport callbacks (user: the camera); each does nothing for a
// null camera.
NPC_BOOL NPC_F_VPI_NSPB_TRANS_CALLBACK_RecvData(NPC_PVOID camera, NPC_BYTE* data, NPC_INT length);
void NPC_F_VPI_NSPB_TRANS_CALLBACK_ConnectState(NPC_PVOID camera, NPC_INT state);
void NPC_F_VPI_NSPB_TRANS_CALLBACK_Timer(NPC_DWORD timerId, NPC_PVOID camera);
