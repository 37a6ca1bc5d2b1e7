// Module of Dahua devices. The bus makes two objects of this class: vendor
// 2020, whose devices send DHAV media and get their credentials
// enciphered, and vendor 2190, whose devices send ZLAV frames and get them
// in plain text.
//
// Each camera connect makes a device record of its own (one camera in it):
// a command connection carries the login, the heartbeat, the media
// requests, PTZ and talk audio; each camera's live view runs on a media
// connection and its talk on a talk connection. Everything runs on the bus
// worker, one call at a time; the module holds no lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_ProMsg.h"
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_StreamParser.h"
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"

// Connection kinds.
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_CONN_ORDER = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_CONN_MEDIA = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_CONN_TALK = 5;

// Device login states.
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_WAIT_LOGIN_RESP = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_DEV_LOGIN_STATE_LOGGED_IN = 3;

// Camera play states.
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_WAIT_SETUP = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_PLAYING = 4;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_PLAY_FLOW_STATE_QUERY_FILE = 5;

// Record queries: kinds, the module's own order id, the bounds.
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_QUERY_KIND_RECFILE = 0;    // order 0x220
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_QUERY_KIND_NSP_FILE = 1;   // order 0x221
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_QUERY_KIND_TIME_SECT = 2;  // a time-section playback's own
inline constexpr NPC_DWORD NPC_D_PVM_DP_HZDH_OWN_QUERY_ORDER_ID = 0xFFFFFFFF;
// A page that gets no record list within this time ends the query with 1007.
inline constexpr uint64_t NPC_D_PVM_DP_HZDH_QUERY_LIMIT_SEC = 20;
// Records one query collects at most (further pages are not asked for).
inline constexpr size_t NPC_D_PVM_DP_HZDH_QUERY_MAX_RECORDS = 4096;
// Requests waiting behind the running one, per device.
inline constexpr size_t NPC_D_PVM_DP_HZDH_QUERY_MAX_WAITING = 64;
// Answer records: order 0x220 and the time-section query, order 0x221.
inline constexpr size_t NPC_D_PVM_DP_HZDH_RECFILE_RECORD_SIZE = 172;
inline constexpr size_t NPC_D_PVM_DP_HZDH_NSP_FILE_RECORD_SIZE = 224;

// Playback pacing: the frame list, the tick queue, the device throttle.
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_BACKPLAY_FRAMES = 10000;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_BACKPLAY_TICKS = 10000;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_BACKPLAY_PAUSE_AT = 600;
inline constexpr NPC_INT NPC_D_PVM_DP_HZDH_BACKPLAY_RESUME_BELOW = 100;
inline constexpr NPC_DWORD NPC_D_PVM_DP_HZDH_BACKPLAY_DEFAULT_FPS = 15;
// While seeking, frames this far after the target are dropped too.
inline constexpr int64_t NPC_D_PVM_DP_HZDH_SEEK_WINDOW_SEC = 60;

struct _NPC_S_PVM_DP_HZDH_LOGIC_TCP_CONN_DATA {
  NPC_DWORD dwBusConnId = 0;
  NPC_INT iConnKind = 0;
  NPC_DWORD dwDevId = 0;  // id of the device record
  npc::dp::NPC_C_PVM_DP_RecvBuffer tRecv{npc::hzdh::kMaxMessage};
};

// One file of a time-section playback.
struct _NPC_S_PVM_DP_HZDH_PLAY_ITEM {
  NPC_INT iChannel = 0;
  int64_t llFileStart = 0, llFileEnd = 0;
  NPC_DWORD dwFileSize = 0;  // units of 1024 bytes
  NPC_BYTE byParam1 = 0;
  NPC_DWORD dwParam2 = 0;
  int64_t llClipStart = 0, llClipEnd = 0;
  uint64_t ullClipSize = 0;
};

// Playback state of a camera, cleared when the play flow stops.
struct _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA {
  bool bBackplay = false;  // the playback flag (0: live view)
  bool bTimeSect = false;
  NPC_INT iFileChannel = 0;
  NPC_DWORD dwFileSize = 0;
  NPC_BYTE byParam1 = 0;
  NPC_DWORD dwParam2 = 0;
  int64_t llFileStart = 0, llFileEnd = 0;
  int64_t llRangeStart = 0, llRangeEnd = 0;
  int64_t llDuration = 0;
  uint64_t ullPlaySize = 0;
  NPC_DWORD dwFrameRate = NPC_D_PVM_DP_HZDH_BACKPLAY_DEFAULT_FPS;
  bool bDevPaused = false;   // paused because the queue is full
  bool bUserPaused = false;
  NPC_DWORD dwTimerId = 0;
  NPC_HANDLE hTickQueue = nullptr;
  NPC_DWORD dwPeriodMs = 0;
  NPC_HANDLE hFrameList = nullptr;
  int64_t llLastFrameTime = 0;
  bool bSeeking = false;
  int64_t llSeekOffset = 0, llSeekTarget = 0;
  std::vector<_NPC_S_PVM_DP_HZDH_PLAY_ITEM> vItems;
  size_t uNextItem = 0;
  bool bJump = false;
  int64_t llJumpStart = 0;
  bool bEnded = false;  // the end marker is queued
};

// Record-query state of a device.
struct _NPC_S_PVM_DP_HZDH_REC_QUERY_DATA {
  std::vector<uint8_t> vCurrent;  // the running request; empty: none
  std::deque<std::vector<uint8_t>> qWaiting;
  NPC_INT iKind = 0;
  NPC_DWORD dwCameraConnId = 0;
  _NPC_S_TD_DATE_TIME tStart{}, tEnd{};
  int64_t llStart = 0, llEnd = 0;
  int64_t llPageStart = 0;
  NPC_BYTE byChannel = 0, byType = 0;
  std::vector<uint8_t> vRecords;
  NPC_DWORD dwCount = 0;
  bool bAwaiting = false;
  uint64_t ulSentTime = 0;
};

struct _NPC_S_PVM_DP_HZDH_CAMERA_DATA {
  NPC_INT iChannel = 0;
  NPC_INT iStreamNo = 0;
  NPC_DWORD dwMediaTransMode = 0;
  NPC_DWORD dwCameraConnId = 0;
  NPC_INT iConnectState = 0;  // 0 none, 1 waiting for the login, 2 connected
  NPC_INT iPlayState = 0;
  uint64_t ulStateTime = 0;   // last connect or play state change, s
  npc::dp::NPC_C_PVM_DP_SavedOrder tOrder;
  NPC_DWORD dwMediaConnId = 0;
  _NPC_S_PVM_DP_HZDH_SP_MEDIAPARSE_DATA* pParser = nullptr;
  NPC_C_PVM_DP_HZDH_ZlavParser tZlav;
  NPC_DWORD dwTalkConnId = 0;
  NPC_INT iTalkState = 0;  // 0 idle, 1 connecting, 2 claim sent, 3 request sent, 4 talking
  uint64_t ulTalkTime = 0;
  npc::dp::NPC_C_PVM_DP_IFrameGate tGate;
  bool bPtzActive = false;
  std::array<uint8_t, 4> aPtz{};  // command, parameter 1, 2, 3
  _NPC_S_PVM_DP_HZDH_BACKPLAY_DATA tBack;
};

struct _NPC_S_PVM_DP_HZDH_DEV_DATA {
  std::string sDevId, sAddress, sUser, sPassword;
  NPC_WORD usPort = 0;
  NPC_BYTE byLinkKind = 0;
  NPC_DWORD dwOrderConnId = 0;
  NPC_DWORD dwSessionId = 0;
  std::array<uint8_t, 3> aLoginBytes{};
  NPC_INT iLoginState = 0;
  bool bRefused = false;  // the device refused the credentials: no retry
  uint64_t ulLoginTime = 0;
  uint64_t ulHeartbeatTime = 0;
  _NPC_S_PVM_DP_HZDH_REC_QUERY_DATA tQuery;
  bool bHasCamera = false;
  _NPC_S_PVM_DP_HZDH_CAMERA_DATA tCamera;
};

class NPC_C_PVM_DP_HZDH_Protocol final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_C_PVM_DP_HZDH_Protocol() = default;
  ~NPC_C_PVM_DP_HZDH_Protocol();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  // For tests: records in use.
  size_t DeviceCount() const { return const_cast<Devs&>(devs_).Used(); }
  size_t ConnCount() const { return const_cast<Conns&>(conns_).Used(); }
  // Talk audio frames sent by both objects.
  static NPC_DWORD TalkFrameCounter();
  // The camera record of a camera connection id, or null.
  const _NPC_S_PVM_DP_HZDH_CAMERA_DATA* TestCamera(NPC_DWORD cameraConnId);
  // Record requests of that camera's device: running (0 or 1) and waiting.
  size_t TestQueries(NPC_DWORD cameraConnId);

 private:
  using Devs = npc::dp::SlotTable<_NPC_S_PVM_DP_HZDH_DEV_DATA, 256>;
  using Conns = npc::dp::SlotTable<_NPC_S_PVM_DP_HZDH_LOGIC_TCP_CONN_DATA, 256>;
  using Dev = Devs::Slot;
  using Conn = Conns::Slot;
  using Camera = _NPC_S_PVM_DP_HZDH_CAMERA_DATA;

  // Connections.
  Conn* CreateConn(NPC_INT kind, NPC_DWORD devId, NPC_BYTE mediaTransMode);
  void DeleteConn(NPC_DWORD connId);
  bool SendDhProData(NPC_DWORD connId, const npc::hzdh::Bytes& m);

  // Devices and cameras.
  Dev* FindCameraDev(NPC_DWORD cameraConnId);
  void DeleteDevData(NPC_DWORD devId);
  void DeleteCameraData(Dev& d);
  void AnswerWaitingCameras(Dev& d, NPC_INT result);

  // Login.
  bool StartDevLoginFlow(Dev& d);
  void CloseOrderConn(Dev& d);
  void DoLoginAnswer(Dev& d, const uint8_t* m, size_t len);

  // Net messages.
  void DoConnectAnswer(const uint8_t* msg, size_t len);
  void DoDisconnect(const uint8_t* msg, size_t len);
  void DoRecvProData(const uint8_t* msg, size_t len);
  void DoSingleProPacket(Conn& c, const uint8_t* m, size_t len);

  // Orders.
  void DoCameraConnect(const uint8_t* msg, size_t len);
  void DoCameraDisconnect(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoOpenRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoPtz(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoStartTalk(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoTalkAudio(const uint8_t* msg, size_t len, NPC_DWORD camId);

  // Live view and the play flow shared with playback.
  bool OpenMediaConn(Dev& d);
  bool RefusedWhileWaiting(Camera& cam, const uint8_t* msg, size_t len);
  void StopPlayFlow(Dev& d);
  void FailPlay(Dev& d, NPC_INT result, const char* what);
  void DoMediaConnected(Dev& d, NPC_INT result);
  void DoSetupAnswer(Dev& d, const uint8_t* m, size_t len);
  void DoRecvMediaData(Dev& d, const uint8_t* data, size_t len);
  void AddFrameToMediaQueue(Camera& cam, const _NPC_S_MON_MEDIA_FRAME_HEAD& head, const uint8_t* payload,
                            size_t len);

  // Record search.
  void DoRecFileQueryRequest(const uint8_t* msg, size_t len, NPC_DWORD camId);
  bool QueueQuery(Dev& d, const uint8_t* msg, size_t len);
  bool StartRecFileQueryFlow(Dev& d);
  bool SendQueryPage(Dev& d);
  void AnswerQueryFailure(Dev& d, NPC_INT result);
  void FailQuery(Dev& d, NPC_INT result);
  void EndQuery(Dev& d);
  void StartNextQuery(Dev& d);
  void DoRecordList(Dev& d, const uint8_t* m, size_t len);
  void DoQueryTimer(Dev& d, uint64_t now);
  void AppendRecord(_NPC_S_PVM_DP_HZDH_REC_QUERY_DATA& q, const npc::hzdh::RecordEntry& e, int64_t start,
                    int64_t end);

  // Playback.
  void DoStartPlayRecFile(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoPlaybackByTimeSect(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoCtrlPlayRecFile(const uint8_t* msg, size_t len, NPC_DWORD camId);
  bool StartBackplayFlow(Dev& d);
  void TpDoQueryFileOver(Dev& d, const std::vector<uint8_t>& records, NPC_DWORD count);
  void SendPlaybackRequest(Dev& d);
  void BackplayFileEnd(Dev& d);
  void EndBackplay(Dev& d);
  void TpJumpPlay(Dev& d, int64_t offset);
  void AddBackplayFrame(Camera& cam, _NPC_S_MON_MEDIA_FRAME_HEAD head, const uint8_t* payload, size_t len);
  void AfterBackplayPiece(Dev& d);
  bool SetPaceTimer(Camera& cam);
  void ReleaseBackplay(Camera& cam);
  void DoCameraBackTimer(Dev& d);

  // Talk.
  void StopTalkFlow(Dev& d);
  void FailTalk(Dev& d, NPC_INT result, const char* what);
  void DoTalkConnected(Dev& d, NPC_INT result);
  void DoTalkClaimAnswer(Dev& d, const uint8_t* m, size_t len);
  void DoTalkAnswer(Dev& d, const uint8_t* m, size_t len);

  // Timers.
  void DoDevTimer(Dev& d, uint64_t now);
  void DoCameraTimer(Dev& d, uint64_t now);

  void Log(const char* text) const;
  mutable npc::dp::NPC_C_PVM_DP_RepeatLog log_;

  npc::dp::NPC_C_PVM_DP_Sender out_;
  NPC_HANDLE hTimerServer_ = nullptr;  // paces playback; made with the first one
  Devs devs_;
  Conns conns_;
};
