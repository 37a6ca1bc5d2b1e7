// Module of OWSP devices (vendor id 1004): live view and PTZ. Per device one
// TCP link, the command connection; opening live play sends the login on
// it, and the device then streams H.264 frames on the same link as TLV
// records (a big-endian length, a little-endian word, then records of u16
// type, u16 length and the value). Everything runs on the bus worker, one
// call at a time; the module holds no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"

inline constexpr size_t NPC_D_PVM_DP_OWSP_MAX_PACKET = 0x1FFFFF;
inline constexpr size_t NPC_D_PVM_DP_OWSP_MAX_CAMERAS = 32;

inline constexpr uint16_t NPC_D_PVM_DP_OWSP_TLV_LOGIN_ANSWER = 42;
inline constexpr uint16_t NPC_D_PVM_DP_OWSP_TLV_I_FRAME = 100;
inline constexpr uint16_t NPC_D_PVM_DP_OWSP_TLV_P_FRAME = 102;
inline constexpr uint16_t NPC_D_PVM_DP_OWSP_TLV_STREAM_FORMAT = 199;

inline constexpr NPC_INT NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_LOGIN_SENT = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_OWSP_DEV_LOGIN_STATE_LOGGED_IN = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_OWSP_REALPLAY_FLOW_STATE_MEDIA_CONNECTING = 1;

// The requests, byte for byte. The login needs a user of at most 32 bytes
// and a password of at most 16 (empty otherwise).
std::vector<uint8_t> NPC_F_PVM_DP_OWSP_BuildLogin(const std::string& user, const std::string& password);
std::vector<uint8_t> NPC_F_PVM_DP_OWSP_BuildPtz(int channel, uint32_t code);

struct _NPC_S_PVM_DP_OWSP_LOGIC_TCP_CONN_DATA {
  NPC_DWORD dwBusConnId = 0;
  NPC_DWORD dwDevId = 0;
  npc::dp::NPC_C_PVM_DP_RecvBuffer tRecv{NPC_D_PVM_DP_OWSP_MAX_PACKET + 64 * 1024};
};

struct _NPC_S_PVM_DP_OWSP_CAMERA_DATA {
  bool bUsed = false;
  NPC_INT iChannel = 0;
  NPC_INT iStream = 0;
  NPC_DWORD dwCameraConnId = 0;
  NPC_INT iConnectState = 0;  // 0 none, 1 connecting, 2 connected
  NPC_INT iRealplayState = 0;
  uint64_t ulStateTime = 0;
  npc::dp::NPC_C_PVM_DP_SavedOrder tOrder;
  uint32_t dwPtzCode = 0;
  bool bPtz = false;
  NPC_INT iFrameRate = 0;
  uint64_t ulPFrames = 0, ulBytes = 0, ulAvgFrame = 0;
  bool bClearCacheSent = false;
};

struct _NPC_S_PVM_DP_OWSP_DEV_DATA {
  std::string sDevId, sAddress, sUser, sPassword;
  NPC_WORD usPort = 0;
  NPC_DWORD dwCmdConnId = 0;
  bool bLinkUp = false;
  NPC_INT iLoginState = 0;
  uint64_t ulStateTime = 0;
  // The camera that opened live play: it receives the link's frames.
  NPC_INT iPlayCamera = -1;
  std::array<_NPC_S_PVM_DP_OWSP_CAMERA_DATA, NPC_D_PVM_DP_OWSP_MAX_CAMERAS> aCameras{};
};

class NPC_C_PVM_DP_OWSP_Protocol final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_C_PVM_DP_OWSP_Protocol();
  ~NPC_C_PVM_DP_OWSP_Protocol();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  size_t DeviceCount() const { return const_cast<Devs&>(devs_).Used(); }
  uint32_t PtzCode(uint32_t command) const { return command < ptz_.size() ? ptz_[command] : 0; }

 private:
  using Devs = npc::dp::SlotTable<_NPC_S_PVM_DP_OWSP_DEV_DATA, 256>;
  using Conns = npc::dp::SlotTable<_NPC_S_PVM_DP_OWSP_LOGIC_TCP_CONN_DATA, 256>;
  using Dev = Devs::Slot;
  using Conn = Conns::Slot;
  using Camera = _NPC_S_PVM_DP_OWSP_CAMERA_DATA;

  void CoventPTZCmdcodeInit();
  bool FindCamera(NPC_DWORD cameraConnId, Dev** d, size_t* slot);
  void DeleteCamera(Dev& d, size_t slot);
  void DeleteDev(NPC_DWORD devId);
  void AnswerConnecting(Dev& d, NPC_INT result);
  bool StartLogin(Dev& d);
  bool Send(Dev& d, const std::vector<uint8_t>& packet);

  void DoConnectAnswer(const uint8_t* msg, size_t len);
  void DoDisconnect(const uint8_t* msg, size_t len);
  void DoRedirect(const uint8_t* msg, size_t len);
  void DoRecvData(const uint8_t* msg, size_t len);
  // False when the device went (nothing more of the bytes is handled).
  bool DoPacket(NPC_DWORD devId, const uint8_t* p, size_t len);

  void DoCameraConnect(const uint8_t* msg, size_t len);
  void DoOpenRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoPtz(const uint8_t* msg, size_t len, NPC_DWORD camId);

  void Log(const char* text) const;

  npc::dp::NPC_C_PVM_DP_Sender out_;
  Devs devs_;
  Conns conns_;
  std::array<uint32_t, 256> ptz_{};
  uint64_t backlogFactor_ = 20;
};
