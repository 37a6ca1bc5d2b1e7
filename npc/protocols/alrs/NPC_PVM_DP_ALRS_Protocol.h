// Module of ALRS devices (vendor id 2150): per device one TCP command link
// (login with user name and password, a 5-second heartbeat, PTZ); per
// playing camera one more link to the same address on which the live
// stream arrives as numbered packets carrying "RSFm" frames (H.264 video,
// G.711 A-law audio). Everything runs on the bus worker, one call at a time;
// the module holds no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"

inline constexpr size_t NPC_D_PVM_DP_ALRS_HEAD_SIZE = 16;
inline constexpr size_t NPC_D_PVM_DP_ALRS_PACKET_HEAD_SIZE = 12;
inline constexpr size_t NPC_D_PVM_DP_ALRS_FRAME_START = 52;  // packet head + frame head
inline constexpr uint32_t NPC_D_PVM_DP_ALRS_FRAME_TAG = 0x6D465352;  // "RSFm"
inline constexpr size_t NPC_D_PVM_DP_ALRS_MAX_BUFFER = 2 * 1024 * 1024;
inline constexpr size_t NPC_D_PVM_DP_ALRS_MAX_FRAME = 4 * 1024 * 1024;
inline constexpr size_t NPC_D_PVM_DP_ALRS_MAX_CAMERAS = 32;

inline constexpr uint16_t NPC_D_PVM_DP_ALRS_MSG_LOGIN = 31;
inline constexpr uint16_t NPC_D_PVM_DP_ALRS_MSG_HEARTBEAT = 32;
inline constexpr uint16_t NPC_D_PVM_DP_ALRS_MSG_REALPLAY = 71;
inline constexpr uint16_t NPC_D_PVM_DP_ALRS_MSG_PTZ = 101;

inline constexpr NPC_INT NPC_D_PVM_DP_ALRS_LOGIN_CONN_TYPE_ORDER = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_ALRS_CONN_TYPE_MEDIA = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_WAIT_LOGIN_RESP = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_ALRS_DEV_LOGIN_STATE_LOGGED_IN = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_ALRS_REALPLAY_FLOW_STATE_MEDIA_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_ALRS_REALPLAY_FLOW_STATE_WAIT_REPLY = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_ALRS_REALPLAY_FLOW_STATE_PLAYING = 3;

// The requests, byte for byte; the login is empty when a text does not fit
// its 36-byte field with its terminating zero.
std::vector<uint8_t> NPC_F_PVM_DP_ALRS_BuildLogin(const std::string& user, const std::string& password);
std::vector<uint8_t> NPC_F_PVM_DP_ALRS_BuildHeartbeat();
std::vector<uint8_t> NPC_F_PVM_DP_ALRS_BuildRealplay(int channel, int stream, uint32_t loginId);
std::vector<uint8_t> NPC_F_PVM_DP_ALRS_BuildPtz(int channel, uint16_t code, uint32_t stop, uint32_t kind);
// The position of the first frame start (packet number 0 and "RSFm") that
// holds its 52 bytes; npos when none.
size_t NPC_F_PVM_ALRS_FindMediaFrameHead(const uint8_t* p, size_t len);

struct _NPC_S_PVM_DP_ALRS_LOGIC_TCP_CONN_DATA {
  NPC_DWORD dwBusConnId = 0;
  NPC_INT iConnType = 0;
  NPC_DWORD dwDevId = 0;
  NPC_INT iCameraSlot = -1;
  npc::dp::NPC_C_PVM_DP_RecvBuffer tRecv{NPC_D_PVM_DP_ALRS_MAX_BUFFER + 64 * 1024};
};

struct _NPC_S_PVM_DP_ALRS_CAMERA_DATA {
  bool bUsed = false;
  NPC_INT iChannel = 0;
  NPC_INT iStreamNo = 0;
  NPC_DWORD dwCameraConnId = 0;
  NPC_INT iConnectState = 0;
  NPC_INT iRealplayFlowState = 0;
  uint64_t ulStateTime = 0;
  npc::dp::NPC_C_PVM_DP_SavedOrder tOrder;
  NPC_DWORD dwMediaConnId = 0;
  uint16_t usLastPtzCode = 0;
  NPC_INT iLastPtzKind = 0;
  bool bIfSendPtzOrder = false;  // the last PTZ sent was a stop
  npc::dp::NPC_C_PVM_DP_IFrameGate tGate;
  _NPC_S_MON_MEDIA_FRAME_HEAD tHead;
  bool bResync = false;
  std::vector<uint8_t> vFrame;
  uint32_t dwExpectedPacket = 0;
  NPC_INT iFrameRate = 0;
  uint64_t ulGroupFrames = 0, ulAvgFrame = 0, ulFramesSinceI = 0, ulBytesSinceI = 0;
  bool bClearCacheSent = false;
};

struct _NPC_S_PVM_DP_ALRS_DEV_DATA {
  std::string sDevId, sAddress, sUser, sPassword;
  NPC_WORD usPort = 0;
  uint32_t dwLoginId = 0;
  NPC_DWORD dwOrderProTcpConnId = 0;
  NPC_INT iDevLoginState = 0;
  uint64_t ulStateTime = 0;
  uint64_t ulHeartbeatSent = 0;
  uint64_t ulHeartbeatReply = 0;  // 0 until the first reply
  std::array<_NPC_S_PVM_DP_ALRS_CAMERA_DATA, NPC_D_PVM_DP_ALRS_MAX_CAMERAS> aCameras{};
};

class NPC_C_PVM_DP_ALRS_Protocol final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_C_PVM_DP_ALRS_Protocol() = default;
  ~NPC_C_PVM_DP_ALRS_Protocol();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  size_t DeviceCount() const { return const_cast<Devs&>(devs_).Used(); }
  size_t ConnCount() const { return const_cast<Conns&>(conns_).Used(); }

 private:
  using Devs = npc::dp::SlotTable<_NPC_S_PVM_DP_ALRS_DEV_DATA, 256>;
  using Conns = npc::dp::SlotTable<_NPC_S_PVM_DP_ALRS_LOGIC_TCP_CONN_DATA, 256>;
  using Dev = Devs::Slot;
  using Conn = Conns::Slot;
  using Camera = _NPC_S_PVM_DP_ALRS_CAMERA_DATA;

  Conn* CreateConn(NPC_INT type, Dev& d, NPC_INT cameraSlot);
  void DeleteConn(NPC_DWORD id);
  bool Send(NPC_DWORD connId, const std::vector<uint8_t>& m);
  bool FindCamera(NPC_DWORD cameraConnId, Dev** d, size_t* slot);
  void DeleteCamera(Dev& d, size_t slot);
  void DeleteDev(NPC_DWORD devId);
  void AnswerWaiting(Dev& d, NPC_INT result);

  void DoConnectAnswer(const uint8_t* msg, size_t len);
  void DoDisconnect(const uint8_t* msg, size_t len);
  void DoRedirect(const uint8_t* msg, size_t len);
  void DoRecvData(const uint8_t* msg, size_t len);
  void DoCommandData(Conn& c, Dev& d);
  void DoMediaData(Conn& c, Dev& d, Camera& cam);
  void DoSingleMediaPacket(Camera& cam, const uint8_t* p, size_t len);

  void DoCameraConnect(const uint8_t* msg, size_t len);
  void DoOpenRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoPtz(const uint8_t* msg, size_t len, NPC_DWORD camId);

  void Log(const char* text) const;

  npc::dp::NPC_C_PVM_DP_Sender out_;
  Devs devs_;
  Conns conns_;
  uint64_t backlogFactor_ = 20;
};
