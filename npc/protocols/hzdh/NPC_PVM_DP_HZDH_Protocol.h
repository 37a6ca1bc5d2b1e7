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
#include <string>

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

struct _NPC_S_PVM_DP_HZDH_LOGIC_TCP_CONN_DATA {
  NPC_DWORD dwBusConnId = 0;
  NPC_INT iConnKind = 0;
  NPC_DWORD dwDevId = 0;  // id of the device record
  npc::dp::NPC_C_PVM_DP_RecvBuffer tRecv{npc::hzdh::kMaxMessage};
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

  // Live view.
  void StopPlayFlow(Dev& d);
  void FailPlay(Dev& d, NPC_INT result, const char* what);
  void DoMediaConnected(Dev& d, NPC_INT result);
  void DoSetupAnswer(Dev& d, const uint8_t* m, size_t len);
  void DoRecvMediaData(Dev& d, const uint8_t* data, size_t len);
  void AddFrameToMediaQueue(Camera& cam, const _NPC_S_MON_MEDIA_FRAME_HEAD& head, const uint8_t* payload,
                            size_t len);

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

  npc::dp::NPC_C_PVM_DP_Sender out_;
  Devs devs_;
  Conns conns_;
};
