// Module of Hanbang devices (vendor id 2050).
//
// Per device: a short link that fetches the login id byte (the "MD5 code"),
// then the order link: login with the digest, keep-alive, PTZ, stop, the
// key-frame request and the stream-information polls. Per camera: a media
// link that carries the live stream in one of three forms, and a talk
// link. Alarm reports on the order link become 0x2A1 events. Everything
// runs on the bus worker, one call at a time; the module holds no lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/protocols/bjhb/NPC_PVM_DP_BJHB_ProPacket.h"
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"

// Link kinds.
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_LOGIN_CONN_TYPE_ORDER = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_CONN_TYPE_MEDIA = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_LOGIN_CONN_TYPE_GETMD5 = 4;
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_CONN_TYPE_TALK = 5;

// Device login states.
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_WAIT_LOGIN_RESP = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_LOGGED_IN = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_WAIT_MD5 = 4;
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_DEV_LOGIN_STATE_HAVE_MD5 = 5;

// Live-play states.
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_REALPLAY_FLOW_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_REALPLAY_FLOW_STATE_MEDIA_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_REALPLAY_FLOW_STATE_MONITOR_SENT = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_BJHB_REALPLAY_FLOW_STATE_PLAYING = 4;

inline constexpr size_t NPC_D_PVM_DP_BJHB_MAX_CAMERAS = 32;

struct _NPC_S_PVM_DP_BJHB_LOGIC_TCP_CONN_DATA {
  NPC_DWORD dwBusConnId = 0;
  NPC_INT iLogicConnType = 0;
  NPC_DWORD dwDevId = 0;     // id of the device record
  NPC_INT iCameraSlot = -1;  // media and talk links
  npc::dp::NPC_C_PVM_DP_RecvBuffer tRecv{NPC_D_PVM_DP_BJHB_MAX_BUFFER};
  uint64_t ulMd5SentTime = 0;  // MD5-code link
  bool bMd5Sent = false;
};

struct _NPC_S_PVM_DP_BJHB_CAMERA_DATA {
  bool bUsed = false;
  NPC_INT iChannel = 0;
  NPC_INT iStreamNo = 0;
  NPC_DWORD dwCameraConnId = 0;
  NPC_INT iConnectState = 0;  // 1 waiting for the login, 2 connected, 0 failed
  NPC_INT iRealplayFlowState = 0;
  uint64_t ulStateTime = 0;
  uint64_t ulCreateTime = 0;
  npc::dp::NPC_C_PVM_DP_SavedOrder tOrder;
  NPC_DWORD dwMediaConnId = 0;
  npc::dp::NPC_C_PVM_DP_RecvBuffer tMedia{NPC_D_PVM_DP_BJHB_MAX_BUFFER};
  npc::dp::NPC_C_PVM_DP_IFrameGate tGate;
  bool bClearCacheSent = false;
  NPC_INT iAvgFrameBytes = 0;
  NPC_INT iFramesSinceI = 0;
  NPC_INT iFrameRate = 0;
  NPC_INT iBytesSinceI = 0;
  uint64_t ulStreamInfoTime = 0;
  NPC_DWORD dwTalkConnId = 0;
  NPC_INT iTalkState = 0;  // 1 talk link being set up, 2 talking
  npc::dp::NPC_C_PVM_DP_SavedOrder tTalkOrder;
  bool bAlarm = false;
};

struct _NPC_S_PVM_DP_BJHB_DEV_DATA {
  std::string sDevId, sAddress, sUser, sPassword;
  NPC_WORD usPort = 0;
  uint8_t byLoginId = 0;
  NPC_DWORD dwOrderProTcpConnId = 0;  // before the login: the MD5-code link
  NPC_DWORD dwSessionId = 0;
  NPC_INT iDevLoginState = 0;
  uint64_t ulStateTime = 0;
  uint64_t ulKeepaliveTime = 0;
  uint64_t ulOpenOrderTime = 0;
  std::array<_NPC_S_PVM_DP_BJHB_CAMERA_DATA, NPC_D_PVM_DP_BJHB_MAX_CAMERAS> aCameras{};
};

class NPC_C_PVM_DP_BJHB_Protocol final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_C_PVM_DP_BJHB_Protocol();
  ~NPC_C_PVM_DP_BJHB_Protocol();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  // For tests: records in use.
  size_t DeviceCount() const { return const_cast<Devs&>(devs_).Used(); }
  size_t ConnCount() const { return const_cast<Conns&>(conns_).Used(); }
  // The device code of an order PTZ command (0: none).
  uint32_t PtzCode(uint32_t command) const { return command < ptz_.size() ? ptz_[command] : 0; }

 private:
  using Devs = npc::dp::SlotTable<_NPC_S_PVM_DP_BJHB_DEV_DATA, 256>;
  using Conns = npc::dp::SlotTable<_NPC_S_PVM_DP_BJHB_LOGIC_TCP_CONN_DATA, 256>;
  using Dev = Devs::Slot;
  using Conn = Conns::Slot;
  using Camera = _NPC_S_PVM_DP_BJHB_CAMERA_DATA;

  void CoventPTZCmdcodeInit();

  // Links.
  Conn* CreateConn(NPC_INT kind, Dev& d, NPC_INT cameraSlot);
  void DeleteConn(NPC_DWORD connId);
  bool Send(NPC_DWORD connId, const uint8_t* data, size_t len);

  // Devices and cameras.
  bool FindCamera(NPC_DWORD cameraConnId, Dev** dev, Camera** cam);
  void DeleteCamera(Dev& d, size_t slot);
  void DeleteDev(NPC_DWORD devId);
  void AnswerWaiting(Dev& d, NPC_INT result);
  void NotifyConnected(Dev& d, NPC_INT code, const char* text);

  // Login.
  bool StartLogin(Dev& d);
  bool OpenOrderLink(Dev& d);

  // Net messages.
  void DoConnectAnswer(const uint8_t* msg, size_t len);
  void DoDisconnect(const uint8_t* msg, size_t len);
  void DoRedirect(const uint8_t* msg, size_t len);
  void DoRecvData(const uint8_t* msg, size_t len);
  void DoPacket(NPC_DWORD connId, const uint8_t* p, size_t len);
  void DoMd5Reply(Conn& c, Dev& d, const uint8_t* p, size_t len);
  void DoLoginReply(Dev& d, const uint8_t* p, size_t len);
  void DoMonitorReply(Dev& d, Camera& cam, const uint8_t* p, size_t len);
  void DoTalkReply(Dev& d, Camera& cam, const uint8_t* p, size_t len);
  void DoStreamInfoReply(Dev& d, const uint8_t* p, size_t len);
  void DoAlarmReport(Dev& d, const uint8_t* p, size_t len);
  void DoMediaPacket(Dev& d, Camera& cam, const uint8_t* p, size_t len);

  // Orders.
  void DoCameraConnect(const uint8_t* msg, size_t len);
  void DoCameraDisconnect(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoOpenRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoCloseRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoPtz(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoStartTalk(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoAlarmFlag(const uint8_t* msg, size_t len, NPC_DWORD camId, bool on);

  // Timers.
  // False when the device went.
  bool DoDevTimer(Dev& d, uint64_t now);
  void DoCameraTimer(Dev& d, uint64_t now);

  void Log(const char* text) const;

  npc::dp::NPC_C_PVM_DP_Sender out_;
  Devs devs_;
  Conns conns_;
  std::vector<uint8_t> packet_;
  std::vector<uint8_t> work_;
  std::vector<uint8_t> frame_;
  std::array<uint32_t, 256> ptz_{};
  NPC_INT backlogFactor_ = 20;
};
