// Module of Qihan devices (vendor id 2170).
//
// Each camera connect makes a device record of its own (one camera in it)
// and one command link, on which the device greets, the module logs in and
// every request and answer travels: live view, PTZ, record search, paced
// playback, talk, alarm reporting (done by editing six configuration items,
// whose originals are kept in a file until they are restored) and the
// device password. Everything runs on the bus worker, one call at a time;
// the module locks nothing. The module's timer server ticks into the
// cameras' tick queues, which the module timer drains without waiting.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"
#include "npc/protocols/szqh/NPC_PVM_DP_SZQH_ProPacket.h"

inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_LOGIN_CONN_TYPE_ORDER = 1;

inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_WAIT_LOGIN_RESP = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_DEV_LOGIN_STATE_LOGGED_IN = 3;

// Camera play states.
inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_PLAY_NONE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_PLAY_LIVE_REQUESTED = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_PLAY_LIVE = 4;
inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_PLAY_BACK_STOPPING = 5;
inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_PLAY_BACK = 6;
inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_PLAY_BACK_PAUSED = 7;
inline constexpr NPC_INT NPC_D_PVM_DP_SZQH_PLAY_BACK_ENDED = 8;

struct _NPC_S_PVM_DP_SZQH_LOGIC_TCP_CONN_DATA {
  NPC_DWORD dwBusConnId = 0;
  NPC_INT iLogicConnType = 0;
  NPC_DWORD dwDevId = 0;  // id of the device record
  std::vector<uint8_t> vHistory;
};

struct _NPC_S_PVM_DP_SZQH_PLAY_FRAME {
  _NPC_S_MON_MEDIA_FRAME_HEAD tHead;
  std::vector<uint8_t> vData;
};

struct _NPC_S_PVM_DP_SZQH_CAMERA_DATA {
  NPC_INT iChannel = 0;
  NPC_INT iStreamNo = 0;
  NPC_DWORD dwCameraConnId = 0;
  NPC_INT iConnectState = 0;  // 0 idle, 1 waiting for the login, 2 connected
  NPC_INT iPlayState = 0;
  uint64_t ulStateTime = 0;   // ms
  uint64_t ulMediaTime = 0;   // ms
  npc::dp::NPC_C_PVM_DP_SavedOrder tOrder;
  std::vector<uint8_t> vMedia;
  npc::dp::NPC_C_PVM_DP_IFrameGate tGate;
  // Video words of the last I-frame, audio words of the last format record.
  NPC_DWORD dwVideoCodec = 0, dwWidth = 0, dwHeight = 0, dwWord5 = 0, dwFrameRate = 0;
  _NPC_S_PVM_DP_SZQH_SP_AUDIO_STATE tAudio;
  // Backlog rule.
  NPC_DWORD dwRate = 0, dwGroupLen = 0, dwAvgFrameSize = 0, dwFrameCount = 0;
  uint64_t ulByteCount = 0;
  bool bCacheCleared = false;
  // Playback.
  std::string sFileName;
  uint64_t ulPlayTime = 0;
  NPC_DWORD dwFileStart = 0, dwFileEnd = 0, dwPosition = 0;
  std::deque<_NPC_S_PVM_DP_SZQH_PLAY_FRAME> qFrames;
  size_t uQueuedBytes = 0;       // payload bytes in qFrames
  bool bQueueCapLogged = false;  // the queue's bound was met; logged once until it drains
  NPC_DWORD dwLastWord5 = 0;
  NPC_DWORD dwTimerId = 0;
  NPC_HANDLE hTickQueue = nullptr;
  NPC_DWORD dwPeriodMs = 0;
  uint64_t ulMoreFramesSec = 0;
  // Talk.
  std::vector<uint8_t> vEncoded, vPcm;
  adpcm_state_t tAdpcm;
  // Configuration flows.
  bool bAlarmReport = false;
  NPC_DWORD dwCfiOrder = 0;
  std::vector<uint8_t> vPwdOrder;  // the 100 order bytes from the camera id on
  NPC_INT iCfiState = 0;           // 0 entering, 1 reading, 2 storing
  uint64_t ulCfiTime = 0;          // ms
  std::vector<std::vector<uint8_t>> vCfiStore;  // originals, as the device sent them
  bool bCfiDone = false;
  size_t uCfiItem = 0;  // next item of the alarm-on sequence
  bool bUnaskedLogged = false;  // an unasked item was logged in this order
};

struct _NPC_S_PVM_DP_SZQH_DEV_DATA {
  std::string sDevId, sAddress, sUser, sPassword;
  NPC_WORD usPort = 0;
  NPC_DWORD dwOrderProTcpConnId = 0;
  NPC_INT iDevLoginState = 0;
  uint64_t ulLoginTime = 0;      // ms
  uint64_t ulKeepAliveTime = 0;  // ms
  bool bHasCamera = false;
  _NPC_S_PVM_DP_SZQH_CAMERA_DATA tCamera;
  NPC_INT iDevType = 0;
  std::vector<uint8_t> vPack;  // PACK reassembly
};

class NPC_C_PVM_DP_SZQH_Protocol final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_C_PVM_DP_SZQH_Protocol();
  ~NPC_C_PVM_DP_SZQH_Protocol();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  // The folder where the original alarm settings of a device are kept
  // while alarm reporting has them changed (default: the user's state
  // folder, $XDG_STATE_HOME or ~/.local/state, then vigil/szqh).
  static void SetConfigKeepDir(const std::string& dir);
  static std::string ConfigKeepDir();

  // For tests.
  size_t DeviceCount() const { return const_cast<Devs&>(devs_).Used(); }
  size_t ConnCount() const { return const_cast<Conns&>(conns_).Used(); }

 private:
  using Devs = npc::dp::SlotTable<_NPC_S_PVM_DP_SZQH_DEV_DATA, 256>;
  using Conns = npc::dp::SlotTable<_NPC_S_PVM_DP_SZQH_LOGIC_TCP_CONN_DATA, 256>;
  using Dev = Devs::Slot;
  using Conn = Conns::Slot;
  using Camera = _NPC_S_PVM_DP_SZQH_CAMERA_DATA;

  // Links and sending.
  void DeleteConn(NPC_DWORD connId, bool tellBus);
  bool SendToDev(Dev& d, const NPC_BYTE* data, NPC_INT len);

  Dev* FindCameraDev(NPC_DWORD cameraConnId);
  void DeleteDevData(NPC_DWORD devId);
  void DeleteCameraData(Dev& d);
  void SendDevAllCameraConnRespMsg(Dev& d, NPC_INT result);

  // Net messages.
  void DoNetTcpConnect(const uint8_t* msg, size_t len);
  void DoNetTcpDisconnect(const uint8_t* msg, size_t len);
  void DoNetSendData(const uint8_t* msg, size_t len);
  void DoNetRedirect(const uint8_t* msg, size_t len);
  void DoSingleProPacket(NPC_DWORD connId, const uint8_t* p, size_t len);

  // Device packets.
  void DoPretest(Dev& d, const uint8_t* p, size_t len);
  void DoLoginRsp(Conn& c, Dev& d, NPC_DWORD cmd, const uint8_t* p, size_t len);
  void DoMonitorRsp(Dev& d);
  void DoMonitorData(Dev& d, const uint8_t* p, size_t len);
  void DoSubPacketData(Dev& d, const uint8_t* p, size_t len);
  void DoSearchRsp(Dev& d, NPC_DWORD cmd, const uint8_t* p, size_t len);
  void DoTalkRsp(Dev& d, NPC_DWORD cmd);
  void DoAlarmData(Dev& d, NPC_DWORD cmd);
  void DoCfiEnter(Dev& d, NPC_DWORD cmd);
  void DoCfiGet(Dev& d, NPC_DWORD cmd, const uint8_t* p, size_t len);
  void DoCfiSet(Dev& d, NPC_DWORD cmd);
  bool SendCfiRecAlarm(Dev& d, NPC_WORD item);
  bool SendCfiStopAlarm(Dev& d);
  void FinishCfi(Dev& d, NPC_INT result);
  std::string KeepFilePath(const Dev& d) const;
  bool SaveKeepFile(const Dev& d);
  // Appends one kept original to the keep file (one write per item).
  bool AppendKeepFile(const Dev& d, const std::vector<uint8_t>& item);
  // False when a keep file exists but is over its bound or does not read:
  // the kept originals are then unknown, which the order reports.
  bool LoadKeepFile(Dev& d);

  // Orders.
  void DoCameraConnect(const uint8_t* msg, size_t len);
  void DoOpenRealplay(Dev& d, const uint8_t* msg, size_t len);
  void DoPtz(Dev& d, const uint8_t* msg, size_t len);
  void DoSearch(Dev& d, const uint8_t* msg, size_t len);
  void DoStartPlay(Dev& d, const uint8_t* msg, size_t len);
  void DoCtrlPlay(Dev& d, const uint8_t* msg, size_t len);
  void DoStartTalk(Dev& d, const uint8_t* msg, size_t len);
  void DoTalkAudio(Dev& d, const uint8_t* msg, size_t len);
  void DoCfiOrder(Dev& d, const uint8_t* msg, size_t len, NPC_DWORD orderId);

  // Playback.
  void StopPacing(Camera& cam);
  void DoRecordBackplayTimer(Dev& d);
  void SendMediaDataToUp(Camera& cam, const _NPC_S_MON_MEDIA_FRAME_HEAD& head, const uint8_t* data, size_t len);

  void DoDevTimer(Dev& d, uint64_t nowMs);
  void DoCameraTimer(Dev& d, uint64_t nowMs);

  void Log(const char* text) const;
  void Info(const char* text) const;

  npc::dp::NPC_C_PVM_DP_Sender out_;
  Devs devs_;
  Conns conns_;
  NPC_BYTE* pPacket_ = nullptr;
  NPC_INT iPacketCap_ = 0, iPacketLen_ = 0;
  std::vector<NPC_BYTE> work_;
  NPC_DWORD dwBacklogFactor_ = 20;
  std::array<NPC_DWORD, 256> ptzCodes_{};
  NPC_HANDLE hTimerServer_ = nullptr;
  // Extractor payload buffer, reused.
  NPC_BYTE* pPayload_ = nullptr;
  NPC_INT iPayloadCap_ = 0, iPayloadLen_ = 0;
};
