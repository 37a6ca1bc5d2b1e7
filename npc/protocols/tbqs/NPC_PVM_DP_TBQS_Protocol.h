// Module of TBQS devices (vendor id 1007). The devices speak the library's
// own packet format (the 40-byte packet front and a function id). One camera
// per TCP link: every connect order opens its own link and logs in on it;
// live video then arrives on the same link as whole frames whose 64-byte
// frame head the device fills in. Five orders are served: connect and
// disconnect a camera, open and close live play, and PTZ (answered without
// any action). Waits are guarded by 120-second limits. Everything runs on
// the bus worker, one call at a time; the module holds no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"

inline constexpr uint32_t NPC_D_PVM_DP_TBQS_FUNC_LOGIN = 0x60001;
inline constexpr uint32_t NPC_D_PVM_DP_TBQS_FUNC_LOGOUT = 0x60002;
inline constexpr uint32_t NPC_D_PVM_DP_TBQS_FUNC_OPEN_REALPLAY = 0x60003;
inline constexpr uint32_t NPC_D_PVM_DP_TBQS_FUNC_CLOSE_REALPLAY = 0x60004;
inline constexpr uint32_t NPC_D_PVM_DP_TBQS_FUNC_MEDIA_DATA = 0x60102;
// Media payloads start here (the front, a word, the 64-byte frame head).
inline constexpr size_t NPC_D_PVM_DP_TBQS_MEDIA_OFFSET = 108;
inline constexpr size_t NPC_D_PVM_DP_TBQS_MAX_PACKET = 0x13FFFFF;

inline constexpr NPC_INT NPC_D_PVM_DP_TBQS_CAMERA_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_TBQS_CAMERA_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_TBQS_CAMERA_STATE_LOGIN_SENT = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_TBQS_CAMERA_STATE_LOGGED_IN = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_TBQS_CAMERA_STATE_DISCONNECTING = 4;
inline constexpr NPC_INT NPC_D_PVM_DP_TBQS_CAMERA_STATE_LINK_LOST = 5;

inline constexpr NPC_INT NPC_D_PVM_DP_TBQS_REALPLAY_STATE_NONE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_TBQS_REALPLAY_STATE_OPEN_SENT = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_TBQS_REALPLAY_STATE_PLAYING = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_TBQS_REALPLAY_STATE_CLOSE_SENT = 3;

// A request packet: the 40-byte front (request, transaction 0) and the body.
std::vector<uint8_t> NPC_F_PVM_DP_TBQS_BuildPacket(uint32_t funcId, const std::vector<uint8_t>& body);
std::vector<uint8_t> NPC_F_PVM_DP_TBQS_BuildLogin(const std::string& user, const std::string& password);
std::vector<uint8_t> NPC_F_PVM_DP_TBQS_BuildOpenRealplay(uint32_t loginId, uint32_t channel, uint32_t stream);
std::vector<uint8_t> NPC_F_PVM_DP_TBQS_BuildCloseRealplay(uint32_t loginId);
std::vector<uint8_t> NPC_F_PVM_DP_TBQS_BuildLogout(uint32_t loginId);
// The framing-error report: the buffered length and at most the first 64
// bytes as "%2.2X ".
std::string NPC_F_PVM_DP_TBQS_FramingErrorText(const uint8_t* p, size_t len);

struct _NPC_S_PVM_DP_TBQS_CAMERA_DATA {
  std::string sDevId, sAddress, sUser, sPassword;
  NPC_WORD usPort = 0;
  NPC_INT iChannel = 0;
  NPC_INT iStream = 0;
  NPC_DWORD dwCameraConnId = 0;
  NPC_INT iCameraState = 0;
  NPC_INT iRealplayState = 0;
  uint64_t ulStateTime = 0;
  npc::dp::NPC_C_PVM_DP_SavedOrder tOrder;
  npc::dp::NPC_C_PVM_DP_RecvBuffer tRecv{NPC_D_PVM_DP_TBQS_MAX_PACKET + 64 * 1024};
  NPC_DWORD dwBusConnId = 0;
  uint32_t dwLoginId = 0;
  uint32_t dwLoginWord2 = 0;
};

class NPC_C_PVM_DP_TBQS_Protocol final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_C_PVM_DP_TBQS_Protocol() = default;
  ~NPC_C_PVM_DP_TBQS_Protocol();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  size_t CameraCount() const { return const_cast<Cameras&>(cams_).Used(); }

 private:
  // The slot's id is the module connection id of the camera's link.
  using Cameras = npc::dp::SlotTable<_NPC_S_PVM_DP_TBQS_CAMERA_DATA, 256>;
  using Cam = Cameras::Slot;

  Cam* FindByCameraConnId(NPC_DWORD cameraConnId);
  bool Send(Cam& c, const std::vector<uint8_t>& packet);
  void DoConnectAnswer(const uint8_t* msg, size_t len);
  void DoDisconnect(const uint8_t* msg, size_t len);
  void DoRecvData(const uint8_t* msg, size_t len);
  void DoPacket(Cam& c, const uint8_t* p, size_t len);
  void DoCameraConnect(const uint8_t* msg, size_t len);
  void Log(const char* text) const;

  npc::dp::NPC_C_PVM_DP_Sender out_;
  Cameras cams_;
  uint64_t lastTimerSec_ = 0;
};
