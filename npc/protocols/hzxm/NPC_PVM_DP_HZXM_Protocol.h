// Module of XM devices (vendor id 2060).
//
// The bus hands the module network messages (connect results, received
// bytes, disconnections, re-routing, media frames it received itself) and
// the cameras' orders. Each connect order creates a device record and logs
// in on the device's order connection with the 8-character password digest;
// the session holds with a keep-alive every 5 s both ways. Live video runs on
// a media connection of the camera's own, claimed for its channel and stream
// and started with a request on the order connection; the media bodies are
// cut into frames and sent upward from the first I-frame on.
//
// The module asks the bus for every connection and send through its
// callback, runs only on the bus worker thread and takes no lock. Records
// live in fixed slot tables (256 connections, 256 devices of 32 cameras).
// Connection ids join the slot index (low 16 bits) with a per-slot
// generation (high 16 bits, never 0), so a late message for a replaced
// connection is refused.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_CfgRecord.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_ProPacket.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_StreamParser.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_MAX_LOGIC_CONN = 256;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_MAX_DEV = 256;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_MAX_CAMERA = 32;

// Logic connection types.
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_ORDER = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_SECOND = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_MEDIA = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_TALK = 4;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_LOGIN_CONN_TYPE_DOWNLOAD = 5;

// Device login states.
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_WAIT_LOGIN_RESP = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_LOGINED = 3;

// Camera connection states.
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_CAMERA_CONN_STATE_NONE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_CAMERA_CONN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_CAMERA_CONN_STATE_CONNECTED = 2;

// Camera flow states.
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_FLOW_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_FLOW_STATE_MEDIA_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_FLOW_STATE_CLAIM_SENT = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_FLOW_STATE_STREAMING = 4;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_FLOW_STATE_PAUSED = 5;

// Time limits, in milliseconds of the library clock.
inline constexpr uint64_t NPC_D_PVM_DP_HZXM_STATE_TIMEOUT_MS = 120000;
inline constexpr uint64_t NPC_D_PVM_DP_HZXM_KEEPALIVE_PERIOD_MS = 5000;
// A record search without an answer ends with its failure after this long.
inline constexpr uint64_t NPC_D_PVM_DP_HZXM_FILE_QUERY_TIMEOUT_MS = 20000;
// A configuration step without a usable answer ends with 112 after this
// long, and the next configuration order of the device starts.
inline constexpr uint64_t NPC_D_PVM_DP_HZXM_CFG_TIMEOUT_MS = 20000;
// Configuration orders waiting per device at most.
inline constexpr size_t NPC_D_PVM_DP_HZXM_MAX_CFG_REQU = 256;

// Talk states of a device.
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_WAIT_CONN_RESULT = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_CLAIM_SENT = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_TALK_REQ_SENT = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_TALKING = 4;

// Downloads of a camera.
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_MAX_DOWNLOAD = 8;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_DOWN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_DOWN_STATE_CLAIM_SENT = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_DOWN_STATE_DOWNLOADING = 4;
// Entries of a camera's pacing tick queue.
inline constexpr NPC_INT NPC_D_PVM_DP_HZXM_TICK_QUEUE_SIZE = 10000;
// The playback buffer holds at most this much.
inline constexpr size_t NPC_D_PVM_DP_HZXM_MAX_PLAY_BUF = 16u * 1024 * 1024;

struct _NPC_S_PVM_DP_HZXM_DOWNLOAD_WORK_DATA {
  bool bUsed = false;
  std::string sFileName;   // [128]
  std::string sBeginTime;  // [20]
  std::string sEndTime;    // [20]
  NPC_INT iFileDuration = 0;
  NPC_DWORD dwSizeWord = 0;
  NPC_INT iFrameRate = 0;     // in use
  NPC_INT iRangeLen = 1;      // seconds, at least 1
  NPC_INT iPosition = 0;      // seconds
  NPC_DWORD dwTransId = 0;
  NPC_DWORD dwDownloadId = 0;
  NPC_INT iState = 0;
  uint64_t tStateTime = 0;
  NPC_DWORD dwConnId = 0;
  bool bIFrameSeen = false, bRealign = true, bStarted = false, bStopped = false;
  NPC_INT iError = 0;
  uint64_t ullBytesRecv = 0;
  NPC_DWORD dwFrames = 0;
  NPC_C_PVM_DP_HZXM_MediaStream tBuf;
};

struct _NPC_S_PVM_DP_HZXM_LOGIC_TCP_CONN_DATA {
  bool bUsed = false;
  NPC_DWORD dwConnId = 0;
  NPC_WORD usGeneration = 0;  // of the slot, counted on every creation
  NPC_DWORD dwBusConnId = 0;  // 0 until the bus answers the connect
  NPC_INT iLogicConnType = 0;
  NPC_INT iDevPos = -1;
  NPC_INT iCameraPos = -1;
  NPC_C_PVM_DP_HZXM_RecvBuffer tRecv;
};

struct _NPC_S_PVM_DP_HZXM_CAMERA_DATA {
  bool bUsed = false;
  NPC_INT iCameraPos = 0;
  NPC_INT iDevPos = 0;
  NPC_INT iChNo = 0;
  NPC_INT iStreamNo = 0;  // 0 main, 1 extra
  NPC_BYTE byMediaTransMode = 0;
  NPC_INT iStreamKind = 0;  // 0 live, 1 playback
  NPC_DWORD dwMediaProTcpConnId = 0;
  NPC_DWORD dwCameraConnId = 0;
  NPC_INT iConnState = NPC_D_PVM_DP_HZXM_CAMERA_CONN_STATE_NONE;
  NPC_INT iFlowState = NPC_D_PVM_DP_HZXM_FLOW_STATE_IDLE;
  uint64_t tStateTime = 0;
  uint64_t tLastMediaTime = 0;
  std::vector<uint8_t> vHeldOrder;  // empty: nothing held
  // Live media.
  NPC_C_PVM_DP_HZXM_MediaStream tMedia;
  bool bIFrameSeen = false;
  NPC_DWORD dwLastICodec = 0, dwLastIWidth = 0, dwLastIHeight = 0, dwLastIExtra = 0;
  NPC_DWORD dwLastIFrameRate = 0;
  NPC_DWORD dwFrameRate = 0;  // in use
  NPC_DWORD dwGopFrames = 0, dwAvgFrameSize = 0;  // last group of pictures
  NPC_DWORD dwRunFrames = 0;
  uint64_t ullRunBytes = 0;  // current group
  bool bClearCacheSent = false;
  // PTZ: the last command text and step, and whether a stop went last.
  std::string sLastPtzCmd;
  NPC_INT iLastPtzStep = 0;
  bool bPtzStopped = false;
  // Record search, playback.
  bool bFileQuery = false;
  std::string sFileName;               // device file name [128]
  time_t tSectBegin = 0, tSectEnd = 0;
  std::string sBeginTime, sEndTime;    // [20]
  NPC_INT iFileDuration = 0;
  NPC_DWORD dwSizeWord = 0;
  NPC_INT iPlayMode = 0;               // 0 by name, 1 by time
  uint64_t ullBytesRecv = 0;
  NPC_DWORD dwVideoSent = 0;
  bool bEof = false;
  bool bBacklogPaused = false;
  NPC_DWORD dwTimerPeriod = 0, dwTimerId = 0;
  NPC_HANDLE hTickQueue = nullptr;
  NPC_INT iSeekOffset = 0;
  time_t tStatSec = 0;
  uint64_t ullTicks = 0, ullStatTicks = 0, ullStatFrames = 0;
  bool bStatStarted = false;
  time_t tBaseTime = 0;
  NPC_DWORD dwSinceI = 0;
  std::array<_NPC_S_PVM_DP_HZXM_DOWNLOAD_WORK_DATA, NPC_D_PVM_DP_HZXM_MAX_DOWNLOAD> aDownload;
};

struct _NPC_S_PVM_DP_HZXM_DEV_DATA {
  bool bUsed = false;
  NPC_INT iDevPos = 0;
  std::string sDevId;    // [32]
  std::string sAddress;  // [128]
  NPC_WORD usPort = 0;
  std::string sUserName;  // [32]
  std::string sPassword;  // [32]
  NPC_DWORD dwOrderProTcpConnId = 0;
  NPC_DWORD dwSecondProTcpConnId = 0;  // never set
  NPC_DWORD dwSessionId = 0;
  NPC_INT iChannelNum = 0, iExtraChannel = 0;
  NPC_INT iDevType = 0;  // 1 DVR, 2 DVS, 3 IPC
  NPC_INT iAliveInterval = 0;
  std::string sSessionId;  // [32]
  NPC_INT iDevLoginState = NPC_D_PVM_DP_HZXM_DEV_LOGIN_STATE_IDLE;
  uint64_t tLoginStateTime = 0;
  uint64_t tLastKeepAlive = 0;
  NPC_DWORD dwConnMode = 0;  // carrier detail of the order connection
  // Talk: one at a time.
  NPC_INT iTalkFlowState = NPC_D_PVM_DP_HZXM_TALK_FLOW_STATE_IDLE;
  uint64_t tTalkStateTime = 0;
  NPC_DWORD dwTalkProTcpConnId = 0;
  NPC_DWORD aTalkParam[3] = {};
  NPC_INT iTalkCameraPos = -1;
  NPC_C_PVM_DP_HZXM_MediaStream tTalkRecv;
  uint64_t tLastTalkData = 0;
  // Record search: one at a time.
  bool bFileQuery = false;
  NPC_DWORD dwFileQueryCameraConnId = 0;
  uint64_t tFileQueryTime = 0;
  // Configuration orders: served one at a time, in arrival order.
  std::deque<std::vector<uint8_t>> lCfgRequList;
  std::vector<uint8_t> vCfgRequData;  // the current order; empty: none
  NPC_INT iCfgRequModifyCfgFuncId = 0;
  NPC_INT iCfgRequState = 0;  // 0 idle, 1 reading for a write, 2 writing
  uint64_t tCfgRequStateTime = 0;
  std::string sCfgWriteName;  // item of the write in state 2
  // Item-write answers still due from a finished Wi-Fi write; the next
  // order waits for them, so they cannot complete it.
  NPC_INT iCfgDrainAnswers = 0;
  uint64_t tCfgDrainTime = 0;
  _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_NETDHCP tNetDhcp;
  bool bIfGetNetDhcp = false;
  _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_NETWORK_WIFI tNetWifi;
  std::array<_NPC_S_PVM_DP_HZXM_CAMERA_DATA, NPC_D_PVM_DP_HZXM_MAX_CAMERA> aCamera;
};

class NPC_C_PVM_DP_HZXM_Protocol final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_C_PVM_DP_HZXM_Protocol();
  ~NPC_C_PVM_DP_HZXM_Protocol();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  // For tests and benchmarks: read-only views.
  NPC_INT TestDeviceCount() const;
  NPC_INT TestConnCount() const;
  const _NPC_S_PVM_DP_HZXM_CAMERA_DATA* TestCameraByConnId(NPC_DWORD cameraConnId) const;
  const _NPC_S_PVM_DP_HZXM_DEV_DATA* TestDevOfCamera(NPC_DWORD cameraConnId) const;
  uint64_t TestFramesUp() const { return ullFramesUp_; }
  // Bytes the module copied on the media path (receive buffer, media
  // buffer, frame payload, upward message), and payload bytes sent upward.
  uint64_t TestBytesCopied() const { return ullBytesCopied_; }
  uint64_t TestPayloadBytesUp() const { return ullPayloadUp_; }
  // Pacing ticks waiting in a camera's queue (0 without one).
  NPC_INT TestPendingTicks(NPC_DWORD cameraConnId) const;

 private:
  using Dev = _NPC_S_PVM_DP_HZXM_DEV_DATA;
  using Camera = _NPC_S_PVM_DP_HZXM_CAMERA_DATA;
  using Conn = _NPC_S_PVM_DP_HZXM_LOGIC_TCP_CONN_DATA;
  using Bytes = std::vector<uint8_t>;

  // ---- sending
  void SendNetEventData(const uint8_t* msg, size_t len);
  void SendOrderEventData(const uint8_t* msg, size_t len);
  bool SendXmProDataToUp(NPC_DWORD connId, const Bytes& packet);
  // A JSON request on the device's order connection.
  bool SendOrderRequest(Dev& dev, NPC_WORD id, const char* text, const char* routine);
  void AnswerOrderNow(Bytes& order, NPC_INT result);
  void SendOrderRespMsg(Camera& cam, NPC_INT result);
  void SendDevAllCameraConnRespMsg(Dev& dev, NPC_INT result);
  void SendDisconnectNotice(Camera& cam, NPC_INT code, const char* text);
  void SendMediaDataToUp(Camera& cam, const _NPC_S_MON_MEDIA_FRAME_HEAD& head, const uint8_t* payload,
                         size_t len);

  // ---- records
  Conn* CreateLogicConn(NPC_INT type, NPC_INT devPos, NPC_INT camPos);
  Conn* QueryConnById(NPC_DWORD connId);
  void DeleteLogicConn(NPC_DWORD connId);
  void FreeLogicConnSlot(Conn& c);
  Dev* CreateDevData();
  void DeleteDevData(Dev& dev);
  Camera* CreateCameraData(Dev& dev);
  void DeleteCameraData(Dev& dev, Camera& cam);
  Camera* QueryCameraByConnId(NPC_DWORD cameraConnId, Dev** dev = nullptr);
  Dev* DevAt(NPC_INT pos);
  Camera* CameraOfConn(const Conn& c, Dev** dev);

  // ---- net messages
  void DoNetData_NET_TCP_CONNECT(const uint8_t* msg, size_t len);
  void DoNetData_NET_TCP_DISCONNECT(const uint8_t* msg, size_t len);
  void DoNetData_NET_SEND_DATA(const uint8_t* msg, size_t len);
  void DoNetData_NET_REDIRECT_DATA(const uint8_t* msg, size_t len);
  void DoNetData_NET_RECV_MEDIA_FRAME(const uint8_t* msg, size_t len);
  void DoRecvProData(Conn& conn, const uint8_t* data, size_t len, NPC_DWORD backlog);
  void DoSingleProPacket(NPC_DWORD connId);
  // A media packet's body, straight from the receive buffer.
  void DoMediaPacket(Conn& conn, NPC_WORD id, const uint8_t* body, size_t len);

  // ---- login and live flows
  bool StartDevLoginFlow(Dev& dev);
  void OnOrderConnResult(Conn& conn, Dev& dev, NPC_INT result, NPC_DWORD detail);
  void DoProData_C1_LOGIN_RSP(Conn& conn, Dev& dev);
  void DoProData_C1_KEEPALIVE_REQ(Conn& conn);
  bool StartCameraConnectFlow(Dev& dev, Camera& cam);
  void StopCameraRealplayFlow(Dev& dev, Camera& cam);
  void OnMediaConnResult(Conn& conn, Dev& dev, Camera& cam, NPC_INT result);
  void DoProData_C14_MONITOR_CLAIM_RSP(Dev& dev, Camera& cam);
  void DoProData_C14_MONITOR_DATA(Camera& cam, const uint8_t* body, size_t len);
  // The failed live start: the held order answered, the connection gone.
  void FailLiveStart(Camera& cam, NPC_INT result);
  void SendAudioUp(Camera& cam, _NPC_S_MON_MEDIA_FRAME_HEAD head, const uint8_t* alaw, size_t len);

  // ---- orders
  void DoOrder_CAMERA_CONNECT(Bytes& order);
  void DoOrder_CAMERA_DISCONNECT(Bytes& order);
  void DoOrder_CAMERA_SWITCH_TRANS_MODE(Bytes& order);
  void DoOrder_CAMERA_QUERY_CONN_MODE(Bytes& order);
  void DoOrder_OPEN_REALPLAY(Bytes& order);
  void DoOrder_CLOSE_REALPLAY(Bytes& order);
  void DoOrder_SWITCH_CHANNEL(Bytes& order);
  void DoOrder_QUERY_CUR_CHSTREAMNO(Bytes& order);

  // ---- PTZ, talk, alarms, serial port, configuration answers
  void DoOrder_PTZ(Bytes& order);
  void DoOrder_START_TALK(Bytes& order);
  void DoOrder_STOP_TALK(Bytes& order);
  void DoOrder_TALK_AUDIO(const Bytes& order);
  void DoOrder_GET_ALARM(Bytes& order, bool start);
  void DoOrder_COM_OPEN(Bytes& order);
  void DoOrder_COM_CLOSE(Bytes& order);
  void DoOrder_COM_SEND_DATA(Bytes& order);
  bool StartTalkFlow(Dev& dev, Camera& cam);
  void StopTalkFlow(Dev& dev);
  void OnTalkConnResult(Conn& conn, Dev& dev, NPC_INT result);
  void DoProData_C16_TALK_CLAIM_RSP(Dev& dev);
  void DoProData_C16_TALK_RSP(Dev& dev);
  void DoProData_C16_TALK_DATA(Dev& dev, const uint8_t* body, size_t len);
  void DoProData_C21_ALARM_REQ(Dev& dev);
  void DoProData_ConfigAnswer(Dev& dev, NPC_WORD id);

  // ---- device configuration
  void DoOrder_CONFIG(Bytes& order, bool set);
  void DoConfigAnswer(Dev& dev, NPC_WORD id);
  void NPC_F_PVM_HZXM_CFG_DoCfgRequList(Dev& dev);
  bool CfgStartRead(Dev& dev, NPC_INT funcId);
  bool CfgStartWrite(Dev& dev, NPC_INT funcId);
  bool SendItemRead(Dev& dev, NPC_WORD id, const std::string& name, const char* routine);
  bool NPC_F_PVM_HZXM_PR_StartModifyCfgFlow(Dev& dev, NPC_INT funcId, NPC_INT channel);
  void CfgFinish(Dev& dev);
  // The current order answered with its own bytes and result.
  void CfgAnswer(Dev& dev, NPC_INT result);
  // The current read answered with len bytes of data.
  void CfgAnswerData(Dev& dev, NPC_INT result, const uint8_t* data, size_t len);
  void NPC_F_PVM_HZXM_PR_SendSetCfgRespResultToUp(Dev& dev, NPC_INT result);
  bool CfgParsedItem(bool sysInfo, _NPC_S_PVM_DP_HZXM_CFG_ITEM* item);
  void NPC_F_PVM_HZXM_PR_DoGetCfgRespMsg(Dev& dev);
  void NPC_F_PVM_HZXM_PR_DoGetCfgResp_GetFunc(Dev& dev, const _NPC_S_PVM_DP_HZXM_CFG_ITEM& item);
  void NPC_F_PVM_HZXM_PR_DoGetCfgResp_SetFunc(Dev& dev, const _NPC_S_PVM_DP_HZXM_CFG_ITEM& item);
  void NPC_F_PVM_HZXM_PR_DoSetCfgRespMsg(Dev& dev);
  void DoSysInfoResp(Dev& dev);
  void NPC_F_PVM_DP_HZXM_PR_SetWifiQueryResp(Dev& dev, const _NPC_S_PVM_DP_HZXM_PRO_BODY_CFG_WIFIAP_INFO* ap);
  bool NPC_F_PVM_DP_HZXM_PR_SendCfgDhcpRequMsg(Dev& dev);
  void DoCfgTimer(Dev& dev, uint64_t now);
  NPC_INT CfgFuncId(const Dev& dev) const;
  size_t CfgDataLen(const Dev& dev) const;

  // ---- record search, playback, download
  void DoOrder_QUERY_RECFILE(Bytes& order);
  void DoProData_C17_FILESEARCH_RSP(Dev& dev);
  void FailFileQuery(Dev& dev, NPC_INT result, const char* why);
  void DoOrder_START_PLAY_RECFILE(Bytes& order);
  void DoOrder_PLAYBACK_BY_TIMESECT(Bytes& order);
  void DoOrder_STOP_PLAY_RECFILE(Bytes& order);
  void DoOrder_CTRL_PLAY_RECFILE(Bytes& order);
  bool BeginPlayback(Dev& dev, Camera& cam, Bytes& order, NPC_INT playMode);
  void ClearPlaybackCounters(Camera& cam);
  void StopRecordBackplay(Dev& dev, Camera& cam);
  void OnPlaybackConnResult(Conn& conn, Dev& dev, Camera& cam, NPC_INT result);
  void DoProData_C15_PLAY_CLAIM_RSP(Dev& dev, Camera& cam);
  void DoProData_C15_PLAY_DATA(Dev& dev, Camera& cam, const uint8_t* body, size_t len);
  bool SendPlayRequest(Dev& dev, Camera& cam, const char* action, const char* start);
  void DoRecordBackplayTimer(Dev& dev, Camera& cam);
  // False when no frame could be taken.
  bool GetAndSendBackplayFrameData(Camera& cam, bool* video);
  void StopPacingTimer(Camera& cam);
  void DoOrder_REC_DOWNLOAD_START(Bytes& order);
  void DoOrder_REC_DOWNLOAD_STOP(Bytes& order);
  using Download = _NPC_S_PVM_DP_HZXM_DOWNLOAD_WORK_DATA;
  Download* DownloadOfConn(Camera& cam, NPC_DWORD connId);
  void OnDownloadConnResult(Dev& dev, Camera& cam, Download& d, NPC_INT result);
  void DoProData_C15_DOWNLOAD_CLAIM_RSP(Dev& dev, Camera& cam, Download& d);
  void DoProData_C15_DOWNLOAD_DATA(Camera& cam, Download& d, const uint8_t* body, size_t len, bool end);
  void SendDownloadState(Camera& cam, const Download& d, NPC_INT state, NPC_INT value);
  void SendDownloadFrame(Camera& cam, const Download& d, const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                         const uint8_t* payload, size_t len);
  void StopDownloadFlow(Camera& cam, Download& d);
  void FreeDownload(Download& d);

  // ---- timers
  void DoDevTimer(Dev& dev, uint64_t now);
  void DoCameraTimer(Camera& cam, uint64_t now);

  NPC_INT iVendorId_ = 0;
  NPC_PVM_EventCallback pCallback_ = nullptr;
  void* pUser_ = nullptr;
  std::vector<Conn> vConn_;
  std::vector<std::unique_ptr<Dev>> vDev_;
  Bytes vRecord_;      // the parsed record, reused for every packet
  std::vector<char> vWork_;  // request texts are printed here
  NPC_INT iBacklogFactor_ = 20;
  NPC_HANDLE hTimerServer_ = nullptr;  // started with the first playback
  // Reused for every frame.
  Bytes vPayload_;
  Bytes vMediaMsg_;
  std::vector<int16_t> vPcm_;
  Bytes vPcmBytes_;
  uint64_t ullFramesUp_ = 0;
  uint64_t ullBytesCopied_ = 0;
  uint64_t ullPayloadUp_ = 0;
};
