// Module of ZVSP devices (vendor id 1009), the product's own protocol.
//
// The bus hands the module network messages (connect results, received
// bytes, disconnections, re-routing) and the cameras' orders; the module
// logs in to each device over an order connection, opens live media on a
// connection of each camera's own, answers the orders and sends media
// frames and notices upward. It asks the bus for every connection and send
// through the callback and runs only on the bus worker thread, without
// locks.
//
// Records live in fixed slot tables (256 connections, 256 devices with 32
// cameras each, 1024 transactions). Connection and transaction ids join the
// slot index (low 16 bits) with a per-slot generation count (high 16 bits,
// never 0), so a late message for a record that was replaced is refused.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_ProMsg.h"
#include "npc/runtime/NPC_TypeDefs.h"

inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_MAX_LOGIC_CONN = 256;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_MAX_DEV = 256;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_MAX_CAMERA = 32;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_MAX_TRANS = 1024;

// Logic connection types.
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_ORDER = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_SECOND = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_MEDIA = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_FILE_DOWN = 4;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_LOGIN_CONN_TYPE_TALK = 5;

// Device login states.
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_WAIT_TOKEN_RESP = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_WAIT_LOGIN_RESP = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_LOGINED = 4;

// Camera connection states.
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_NONE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_CONNECTED = 2;

// Live flow states.
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_MEDIA_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_OPEN_SENT = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_PLAYING = 3;

// Playback flow states.
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_WAIT_DOWN_OPEN_RSP = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_TRANSFERRING = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_QUERY_FILE = 4;
inline constexpr uint64_t NPC_D_PVM_DP_ZVSP_BACKPLAY_TIMEOUT_MS = 32000;
inline constexpr uint64_t NPC_D_PVM_DP_ZVSP_BACKPLAY_SILENCE_MS = 4000;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_BACKPLAY_FRAMES = 10000;

// Talk flow states; states 1 to 3 time out.
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_START_SENT = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_TALKING = 4;
inline constexpr uint64_t NPC_D_PVM_DP_ZVSP_TALK_TIMEOUT_MS = 32000;
// Talk audio leaves in 320-byte G.711 frames, or in whole ADPCM blocks
// made of 1010 bytes of PCM each.
inline constexpr size_t NPC_D_PVM_DP_ZVSP_TALK_G711_FRAME_LEN = 320;
inline constexpr size_t NPC_D_PVM_DP_ZVSP_TALK_ADPCM_PCM_LEN = 1010;

// The device information block of configuration type 21, answered from the
// login answer without asking the device.
inline constexpr NPC_DWORD NPC_D_PVM_DP_ZVSP_CFG_TYPE_DEV_INFO = 21;
inline constexpr size_t NPC_D_PVM_DP_ZVSP_DEV_INFO_LEN = 176;
inline constexpr size_t NPC_D_PVM_DP_ZVSP_DEV_INFO_ANSWER_LEN = 212;
// Type 6 configuration answers always carry this many bytes.
inline constexpr size_t NPC_D_PVM_DP_ZVSP_CFG6_ANSWER_LEN = 1724;
// Channel rights in user orders and answers.
inline constexpr NPC_DWORD NPC_D_PVM_DP_ZVSP_MAX_CH_RIGHTS = 64;
inline constexpr size_t NPC_D_PVM_DP_ZVSP_USER_POP_ORDER_LEN = 324;
// Result of an answer the module could not build.
inline constexpr NPC_INT NPC_D_PVM_DP_ZVSP_ANSWER_BUILD_FAIL = 112;

// Download states sent upward (0x302, first value): started, running,
// complete, failed (the transfer ended before the end of the file).
inline constexpr NPC_DWORD NPC_D_PVM_DP_ZVSP_DOWN_STATE_START = 1;
inline constexpr NPC_DWORD NPC_D_PVM_DP_ZVSP_DOWN_STATE_RUNNING = 2;
inline constexpr NPC_DWORD NPC_D_PVM_DP_ZVSP_DOWN_STATE_DONE = 3;
inline constexpr NPC_DWORD NPC_D_PVM_DP_ZVSP_DOWN_STATE_FAIL = 4;

// Time limits, in milliseconds of the library clock.
inline constexpr uint64_t NPC_D_PVM_DP_ZVSP_STATE_TIMEOUT_MS = 120000;
inline constexpr uint64_t NPC_D_PVM_DP_ZVSP_HEARTBEAT_PERIOD_MS = 5000;
inline constexpr uint64_t NPC_D_PVM_DP_ZVSP_HEARTBEAT_TIMEOUT_MS = 120000;
inline constexpr uint64_t NPC_D_PVM_DP_ZVSP_TRANS_TIMEOUT_MS = 120000;

struct _NPC_S_PVM_DP_ZVSP_LOGIC_TCP_CONN_DATA {
  NPC_DWORD dwConnId = 0;     // 0: free, or its bus connection is gone
  NPC_WORD usGeneration = 0;  // of the slot, counted on every creation
  bool bUsed = false;
  NPC_DWORD dwBusConnId = 0;  // 0 until the bus answers the connect
  NPC_INT iLogicConnType = 0;
  NPC_INT iDevPos = -1;
  NPC_INT iCameraPos = -1;
  NPC_C_PVM_ZVSP_RecvBuffer tRecv;
};

struct _NPC_S_PVM_DP_ZVSP_CAMERA_DATA {
  bool bUsed = false;
  NPC_INT iCameraPos = 0;
  NPC_INT iDevPos = 0;
  NPC_INT iChNo = 0;
  NPC_INT iStreamNo = 0;
  NPC_DWORD dwCameraConnId = 0;
  NPC_INT iConnState = NPC_D_PVM_DP_ZVSP_CAMERA_CONN_STATE_NONE;
  uint64_t tConnStateTime = 0;
  NPC_INT iCameraWorkMode = 0;  // 0 idle, 1 live, 2 playback, 3 download
  NPC_BYTE byMediaTransMode = 0;
  NPC_INT iRealplayFlowState = NPC_D_PVM_DP_ZVSP_REALPLAY_FLOW_STATE_IDLE;
  uint64_t tRealplayFlowTime = 0;
  std::vector<uint8_t> vHeldOrder;  // empty: nothing held
  NPC_DWORD dwMediaProTcpConnId = 0;
  NPC_DWORD dwStreamHandle = 0;
  // Live media state.
  _NPC_S_MON_MEDIA_FRAME_HEAD tFrameHead;
  bool bIFrameSeen = false;
  bool bResync = false;
  NPC_DWORD dwLastFrameRate = 0;
  NPC_DWORD dwGopLen = 0;
  NPC_DWORD dwAvgFrameSize = 0;
  NPC_DWORD dwRunFrameCount = 0;
  uint64_t ullRunByteTotal = 0;
  bool bClearCacheSent = false;
  // Playback and download, over the file-transfer connection (kept in
  // dwMediaProTcpConnId); cleared together when the flow stops.
  bool bTimeBased = false;
  bool bDownload = false;
  std::string sFileName;  // [128]
  NPC_DWORD dwStartOffset = 0;
  NPC_DWORD dwOffsetSec = 0;
  std::array<uint8_t, NPC_D_PVM_DP_ZVSP_FILE_ITEM_LEN> aFileItem{};
  NPC_DWORD dwFileHandle = 0;
  NPC_DWORD dwGetSeq = 0;
  std::array<uint8_t, NPC_D_PVM_DP_ZVSP_TD_LEN> aReqStart{};
  std::array<uint8_t, NPC_D_PVM_DP_ZVSP_TD_LEN> aReqEnd{};
  time_t tReqStart = 0;
  time_t tReqEnd = 0;
  std::vector<std::array<uint8_t, NPC_D_PVM_DP_ZVSP_FILE_ITEM_LEN>> vFileList;
  NPC_INT iFileIndex = 0;
  NPC_INT iBackplayFlowState = NPC_D_PVM_DP_ZVSP_BACKPLAY_FLOW_STATE_IDLE;
  uint64_t tBackplayFlowTime = 0;
  NPC_DWORD dwDownloadId = 0;
  NPC_HANDLE hFrameList = nullptr;  // 10000 frames
  NPC_HANDLE hTickQueue = nullptr;  // 10000 ticks of the pacing timer
  NPC_DWORD dwPaceTimerId = 0;
  NPC_DWORD dwPacePeriodMs = 0;   // the normal period
  NPC_DWORD dwTimerPeriodMs = 0;  // the period the timer runs at now
  NPC_DWORD dwPaceRate = 0;
  bool bWantMore = false;
  uint64_t tLastRequest = 0;
  bool bEndOfFile = false;
  bool bPaused = false;
  bool bJumping = false;
  bool bIFrameOnly = false;
  NPC_DWORD dwIFrameStep = 0;
  NPC_INT iIFrameGop = 0;
  // Talk, over a connection of its own; the start order is held apart from
  // the live flow's.
  NPC_DWORD dwTalkProTcpConnId = 0;
  NPC_INT iTalkFlowState = NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_IDLE;
  uint64_t tTalkFlowTime = 0;
  std::vector<uint8_t> vTalkHeldOrder;
  NPC_DWORD iDevAudioCodecId = 0;  // 1 raw, 2 A-law, 3 u-law, 4 IMA ADPCM
  NPC_DWORD dwDevAudioParamA = 0;
  NPC_DWORD dwDevAudioSampleRate = 0;
  NPC_DWORD dwDevAudioParamB = 0;
  std::vector<uint8_t> vTalkBuf;  // coded G.711 bytes or PCM waiting for a whole block
  NPC_INT iAdpcmIndex = 0;        // encoder state carried from block to block
};

struct _NPC_S_PVM_DP_ZVSP_DEV_DATA {
  bool bUsed = false;
  NPC_INT iDevPos = 0;
  std::string sVendorClient1;  // [32]
  std::string sVendorClient2;  // [32]
  NPC_DWORD dwClientFlag = 0;
  // The empty-password login of version 0x0101 devices with the vendor
  // client text that asks for it; on unless the device is set otherwise.
  bool bVendorEmptyPwRule = true;
  // The device's key.
  std::string sDevId;      // [32]
  std::string sAddress;    // [128]
  NPC_WORD usPort = 0;
  std::string sUserName;   // [32]
  std::string sPassword;   // [32]
  NPC_DWORD dwLoginHandle = 0;
  NPC_WORD usProVersion = 0;
  NPC_BYTE byPwMode = 0;
  NPC_BYTE byConnMode = 0;
  // Device information of the login answer, kept as received.
  std::array<std::string, 7> aInfoText;
  NPC_BYTE byInfoByte = 0;
  NPC_BYTE bySupportTimeDownload = 0;
  NPC_BYTE bySupportFileRange = 0;
  std::array<uint8_t, 16> aInfoBlock{};
  std::array<NPC_DWORD, 3> aInfoWord{};
  NPC_DWORD dwOrderProTcpConnId = 0;
  NPC_DWORD dwSecondProTcpConnId = 0;
  NPC_INT iDevLoginState = NPC_D_PVM_DP_ZVSP_DEV_LOGIN_STATE_IDLE;
  uint64_t tLoginStateTime = 0;
  uint64_t tLastHeartbeatSent = 0;
  uint64_t tLastHeartbeatRecv = 0;  // 0: never
  bool bHeartbeatRecv = false;
  std::array<_NPC_S_PVM_DP_ZVSP_CAMERA_DATA, NPC_D_PVM_DP_ZVSP_MAX_CAMERA> aCamera;
};

struct _NPC_S_PVM_DP_ZVSP_TRANS_DATA {
  bool bUsed = false;
  NPC_DWORD dwTransId = 0;
  NPC_WORD usGeneration = 0;
  NPC_DWORD dwCameraConnId = 0;
  uint64_t tCreateTime = 0;
  std::vector<uint8_t> vOrder;
};

class NPC_C_PVM_DP_ZVSP_Protocol final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_C_PVM_DP_ZVSP_Protocol();
  ~NPC_C_PVM_DP_ZVSP_Protocol();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  // For tests: read-only views of the tables.
  const _NPC_S_PVM_DP_ZVSP_DEV_DATA* TestDevice(NPC_INT pos) const;
  NPC_INT TestDeviceCount() const;
  NPC_INT TestConnCount() const;
  NPC_INT TestTransCount() const;
  const _NPC_S_PVM_DP_ZVSP_CAMERA_DATA* TestCameraByConnId(NPC_DWORD cameraConnId) const;
  NPC_INT BacklogFactor() const { return iBacklogFactor_; }
  uint64_t TestFramesUp() const { return ullFramesUp_; }
  // Bytes copied into receive buffers (a message split over reads), and
  // payload bytes copied into upward messages.
  uint64_t TestBytesBuffered() const { return ullBytesBuffered_; }
  uint64_t TestBytesUp() const { return ullBytesUp_; }
  // Runs the pacing of every playing camera now (as the module timer does).
  void TestPace();
  // The per-device setting of the vendor empty-password rule, for the
  // devices with this address and port (those logged in later included:
  // the setting is kept by address). False when no rule is kept.
  void SetVendorEmptyPasswordRule(const std::string& address, NPC_WORD port, bool on);

 private:
  using Dev = _NPC_S_PVM_DP_ZVSP_DEV_DATA;
  using Camera = _NPC_S_PVM_DP_ZVSP_CAMERA_DATA;
  using Conn = _NPC_S_PVM_DP_ZVSP_LOGIC_TCP_CONN_DATA;
  using Trans = _NPC_S_PVM_DP_ZVSP_TRANS_DATA;
  using Bytes = std::vector<uint8_t>;

  // ---- sending
  void SendNetMsg(const uint8_t* msg, size_t len);
  void SendOrderEventData(const uint8_t* msg, size_t len);
  bool NPC_F_PVM_ZVSP_PRO_SendProDataToDev(NPC_DWORD connId, const uint8_t* data, size_t len);
  bool NPC_F_PVM_ZVSP_PRO_SendProDataToDev(NPC_DWORD connId, const Bytes& data) {
    return NPC_F_PVM_ZVSP_PRO_SendProDataToDev(connId, data.data(), data.size());
  }
  void AnswerOrderNow(Bytes& order, NPC_INT result);
  void AnswerOrderNow(const uint8_t* msg, NPC_INT len, NPC_INT result);
  // The camera's held order (nothing when none is held).
  void SendOrderRespMsg(Camera& cam, NPC_INT result);
  void SendDevAllCameraConnRespMsg(Dev& dev, NPC_INT result);
  void SendDisconnectNotice(Camera& cam, NPC_INT code, const char* text);
  void SendMediaFrame(Camera& cam, const _NPC_S_MON_MEDIA_FRAME_HEAD& head, const uint8_t* payload,
                      size_t len);

  // ---- records
  Conn* CreateLogicConn(NPC_INT type, NPC_INT devPos, NPC_INT camPos);
  Conn* QueryConnById(NPC_DWORD connId);
  void DeleteLogicConn(NPC_DWORD connId);
  Dev* QueryDevByKey(const std::string& devId, const std::string& addr, NPC_WORD port,
                     const std::string& user, const std::string& pwd, NPC_INT ch, NPC_INT stream,
                     bool* cameraTaken);
  Dev* CreateDevData();
  void DeleteDevData(Dev& dev);
  Camera* CreateCameraData(Dev& dev);
  void DeleteCameraData(Dev& dev, Camera& cam);
  Camera* QueryCameraByConnId(NPC_DWORD cameraConnId, Dev** dev = nullptr);
  bool CreateTrans(const uint8_t* order, size_t len, NPC_DWORD cameraConnId, NPC_DWORD* transId);
  Trans* QueryTrans(NPC_DWORD transId);
  void FreeTrans(Trans& t);

  // ---- net messages
  void DoNetData_NET_TCP_CONNECT(const uint8_t* msg, size_t len);
  void DoNetData_NET_TCP_DISCONNECT(const uint8_t* msg, size_t len);
  void DoNetData_NET_SEND_DATA(const uint8_t* msg, size_t len);
  void DoNetData_NET_REDIRECT_DATA(const uint8_t* msg, size_t len);
  void DoNetData_NET_RECV_MEDIA_FRAME(const uint8_t* msg, size_t len);
  void NPC_F_PVM_ZVSP_DoRecvProData(Conn& conn, const uint8_t* data, size_t len,
                                    NPC_DWORD backlog);
  // Frames whole messages from p (the receive buffer itself when fromBuffer,
  // else the bus's bytes, whose remainder is buffered); false when framing
  // stopped on a fault or the connection went away.
  bool FrameRecvData(NPC_DWORD connId, Camera* cam, const uint8_t* p, size_t avail, bool fromBuffer);
  // False when the connection went away while the message was handled.
  bool NPC_F_PVM_ZVSP_DoSingleProPacket(NPC_DWORD connId, const uint8_t* msg, size_t len);
  void ApplyBacklogRule(Conn& conn, Camera& cam, NPC_DWORD backlog);

  // ---- login flow
  bool StartLoginFlow(Dev& dev);
  void OnOrderConnResult(Conn& conn, Dev& dev, NPC_INT result, NPC_BYTE connMode);
  void DoPro_P1_VER_CONSULT_GET_TOKEN(Conn& conn, const uint8_t* msg, size_t len);
  void DoPro_P1_LOGIN(Conn& conn, const uint8_t* msg, size_t len);
  void DoPro_P0_HEARTBEAT(Conn& conn, const uint8_t* msg, size_t len);

  // ---- live flow
  void OnMediaConnResult(Conn& conn, Camera& cam, NPC_INT result);
  void DoPro_REALPLAY_OPEN_RESP(Conn& conn, Camera& cam, const uint8_t* msg, size_t len);
  void DoPro_PE_VIDEO_FRAME(Camera& cam, const uint8_t* msg, size_t len);
  void DoPro_PE_AUDIO_FRAME(Camera& cam, const uint8_t* msg, size_t len);
  void DoTransAnswer(NPC_INT devPos, const uint8_t* msg, size_t len, const char* opName);
  // The transaction of an answer that came from device devPos: only the
  // device the order went to may answer it.
  Trans* QueryTransOfDev(NPC_DWORD transId, NPC_INT devPos);
  // Device audio (1 raw, 2 A-law, 3 u-law, 4 IMA ADPCM) to little-endian
  // PCM in vPcmBytes_; false for raw audio and codes it cannot decode.
  bool DecodeAudioToPcm(NPC_DWORD codec, const uint8_t* payload, size_t len);
  void SendAudioUp(Camera& cam, _NPC_S_MON_MEDIA_FRAME_HEAD head, NPC_DWORD codec,
                   const uint8_t* payload, size_t len);

  // ---- orders
  void DoOrder_CAMERA_CONNECT(Bytes& order);
  void DoOrder_CAMERA_DISCONNECT(Bytes& order);
  void DoOrder_CAMERA_SWITCH_TRANS_MODE(Bytes& order);
  void DoOrder_CAMERA_QUERY_CONN_MODE(Bytes& order);
  void DoOrder_OPEN_REALPLAY(Bytes& order);
  void DoOrder_CLOSE_REALPLAY(Bytes& order);
  void DoOrder_FORCE_I_FRAME(Bytes& order);
  void DoOrder_SWITCH_CHANNEL(Bytes& order);
  void DoOrder_QUERY_CUR_CHSTREAMNO(Bytes& order);
  // PTZ, the quality orders and stream control: a request on the order
  // connection answered by its transaction.
  void DoOrder_ByTrans(Bytes& order);

  // ---- record search
  void DoOrder_QUERY_RECFILE(Bytes& order);
  void DoOrder_NSP_QUERY_FILE(Bytes& order);  // 0x221 and 0x303
  // The camera and its device for a search; answers 1005 itself when either
  // or the order connection is missing.
  Camera* SearchCamera(Bytes& order, Dev** dev);
  bool SendSearch(Dev& dev, Camera& cam, Bytes& order, const NPC_PVM_ZVSP_BYTES& req,
                  NPC_DWORD transId);
  void DoPro_P3_QUERY_FILE_RESP(Dev& dev, const uint8_t* msg, size_t len);
  void AnswerFileList(Trans& t, Camera& cam, const uint8_t* msg, size_t len, NPC_WORD msgId);

  // ---- playback and download
  void DoOrder_START_PLAY_RECFILE(Bytes& order);
  void DoOrder_STOP_PLAY_RECFILE(Bytes& order);
  void DoOrder_CTRL_PLAY_RECFILE(Bytes& order);
  void DoOrder_PLAYBACK_BY_TIMESECT(Bytes& order);
  void DoOrder_REC_DOWNLOAD_START(Bytes& order);
  bool StartFileTransfer(Dev& dev, Camera& cam);
  void StopBackplay(Dev& dev, Camera& cam);
  void OnFileConnResult(Conn& conn, Dev& dev, Camera& cam, NPC_INT result);
  void DoPro_DOWNLOAD_OPEN_RESP(Dev& dev, Camera& cam, const uint8_t* msg, size_t len);
  void DoPro_DOWNLOAD_GET(Dev& dev, Camera& cam, const uint8_t* msg, size_t len);
  void DoPro_DOWNLOAD_SEEK_RESP(Dev& dev, Camera& cam);
  void DoPro_DOWNLOAD_ONLY_IFRAME_RESP(Dev& dev, Camera& cam, const uint8_t* msg, size_t len);
  void DoPro_DOWNLOAD_CLOSE(Dev& dev, Camera& cam, const uint8_t* msg, size_t len);
  void BackplayChunk(Dev& dev, Camera& cam, const uint8_t* msg, size_t len);
  void DownloadChunk(Dev& dev, Camera& cam, const uint8_t* msg, size_t len);
  void SendDownloadState(Camera& cam, NPC_DWORD state, NPC_DWORD progress);
  bool SendFileGet(Dev& dev, Camera& cam);
  // Opens the next file of an older device's time-based list; false when
  // there is none or it could not be asked for.
  bool OpenNextFile(Dev& dev, Camera& cam);
  bool BuildTimeFileList(Dev& dev, Camera& cam, const uint8_t* msg, size_t len);
  bool Jump(Dev& dev, Camera& cam, NPC_DWORD offsetSec);
  void SetPaceTimer(Camera& cam);
  void KillPaceTimer(Camera& cam);
  void PaceTimer(Dev& dev, Camera& cam, uint64_t now);
  void SendEndFrame(Camera& cam);

  // ---- talk
  void DoOrder_START_TALK(Bytes& order);
  void DoOrder_STOP_TALK(Bytes& order);
  void DoOrder_MEDIA_DATA(Bytes& order);
  void OnTalkConnResult(Conn& conn, Dev& dev, Camera& cam, NPC_INT result);
  void DoPro_P4_TALK_START(Dev& dev, Camera& cam, const uint8_t* msg, size_t len);
  void StopTalk(Camera& cam, const char* why);
  bool SendTalkFrame(Camera& cam, NPC_DWORD stamp, const uint8_t* data, size_t len);
  void SendTalkPcm(Camera& cam, NPC_DWORD stamp, uint8_t* pcm, size_t len);

  // ---- alarms, configuration and device commands
  void DoOrder_DevCmd(Bytes& order);
  void AnswerDevInfo(Dev& dev, Bytes& order);
  void DoPro_DevCmdAnswer(Dev& dev, const uint8_t* msg, size_t len, const char* opName);
  void DoPro_AlarmInfo(Dev& dev, const uint8_t* msg, size_t len);

  // ---- timers
  void DevTimer(Dev& dev, uint64_t now);
  void CameraTimer(Dev& dev, Camera& cam, uint64_t now);
  void TransSweep(uint64_t now);

  NPC_INT iVendorId_ = 0;
  NPC_PVM_EventCallback pCallback_ = nullptr;
  void* pUser_ = nullptr;
  std::vector<Conn> vConn_;
  std::vector<std::unique_ptr<Dev>> vDev_;
  std::vector<Trans> vTrans_;
  uint64_t tLastTransSweep_ = 0;
  NPC_INT iBacklogFactor_ = 20;
  std::array<NPC_WORD, 32> aVersions_{};
  NPC_INT iVersionCount_ = 0;
  // Reused for every upward media frame and audio conversion.
  Bytes vMediaMsg_;
  std::vector<int16_t> vPcm_;
  Bytes vPcmBytes_;
  uint64_t ullFramesUp_ = 0;
  uint64_t ullBytesBuffered_ = 0;
  uint64_t ullBytesUp_ = 0;
  NPC_HANDLE hTimerServer_ = nullptr;  // started on the first pacing timer
  struct EmptyPwRule {
    std::string sAddress;
    NPC_WORD usPort;
    bool bOn;
  };
  std::vector<EmptyPwRule> vEmptyPwRules_;
};
