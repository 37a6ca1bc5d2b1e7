// Module of GZQH devices (vendor id 2140): live H.264 video with the
// device's audio, and simple pan and tilt, over one TCP link per camera with
// 23-byte heads ("MO_O" commands, "MO_V" media). There is no login: the
// device counts as logged in once its link is up. Everything runs on the bus
// worker, one call at a time; the module holds no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"

inline constexpr uint32_t NPC_D_PVM_DP_GZQH_MAGIC_ORDER = 0x4F5F4F4D;  // "MO_O"
inline constexpr uint32_t NPC_D_PVM_DP_GZQH_MAGIC_MEDIA = 0x565F4F4D;  // "MO_V"
inline constexpr size_t NPC_D_PVM_DP_GZQH_HEAD_SIZE = 23;
// Packets this long or longer are not waited for; garbage is held up to it.
inline constexpr size_t NPC_D_PVM_DP_GZQH_MAX_PACKET = 0x200000;
inline constexpr uint32_t NPC_D_PVM_DP_GZQH_AUDIO_CODEC = 26;

inline constexpr uint16_t NPC_D_PVM_DP_GZQH_OP_VIDEO_DATA = 1;
inline constexpr uint16_t NPC_D_PVM_DP_GZQH_OP_AUDIO_DATA = 2;
inline constexpr uint16_t NPC_D_PVM_DP_GZQH_OP_VIDEO_START = 4;
inline constexpr uint16_t NPC_D_PVM_DP_GZQH_OP_VIDEO_START_ANSWER = 5;
inline constexpr uint16_t NPC_D_PVM_DP_GZQH_OP_VIDEO_END = 6;
inline constexpr uint16_t NPC_D_PVM_DP_GZQH_OP_AUDIO_START = 8;
inline constexpr uint16_t NPC_D_PVM_DP_GZQH_OP_AUDIO_END = 10;
inline constexpr uint16_t NPC_D_PVM_DP_GZQH_OP_DEVICE_CONTROL = 250;
inline constexpr uint16_t NPC_D_PVM_DP_GZQH_OP_KEEPALIVE = 255;

inline constexpr NPC_INT NPC_D_PVM_DP_GZQH_DEV_LOGIN_STATE_IDLE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_GZQH_DEV_LOGIN_STATE_CONNECTING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_GZQH_DEV_LOGIN_STATE_LOGGED_IN = 3;

inline constexpr NPC_INT NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_NONE = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_WAIT_START = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_REALPLAYING = 3;
inline constexpr NPC_INT NPC_D_PVM_DP_GZQH_REALPLAY_FLOW_STATE_STOPPING = 4;

// The 23-byte head: magic, opcode at +4, body length at +15 (unaligned).
struct _NPC_S_PVM_DP_GZQH_MSG_HEAD {
  uint32_t dwMagic = NPC_D_PVM_DP_GZQH_MAGIC_ORDER;
  uint16_t usOpcode = 0;
  uint32_t dwBodyLen = 0;

  static constexpr size_t kSize = NPC_D_PVM_DP_GZQH_HEAD_SIZE;
  void Write(uint8_t* out) const;
  static bool Read(const uint8_t* p, size_t len, _NPC_S_PVM_DP_GZQH_MSG_HEAD* out);
};

// A request: the head and its body.
std::vector<uint8_t> NPC_F_PVM_DP_GZQH_BuildRequest(uint16_t opcode, const std::vector<uint8_t>& body = {});
bool NPC_F_PVM_DP_GZQH_IsMagic(uint32_t magic);
// A position at which a whole packet starts and the magic after it follows;
// npos when there is none in the bytes held.
size_t NPC_F_PVM_DP_GZQH_FindPacketHead(const uint8_t* p, size_t len);
// The frame type (NPC_D_MON_FRAME_TYPE_I / _P) of the first start code
// (00 00 01 or 00 00 00 01) with NAL type 1 or 5 in an H.264 payload; 0 when
// none.
uint32_t NPC_F_PVM_DP_GZQH_VideoFrameType(const uint8_t* p, size_t len);

struct _NPC_S_PVM_DP_GZQH_LOGIC_TCP_CONN_DATA {
  NPC_DWORD dwBusConnId = 0;
  NPC_DWORD dwDevId = 0;
  npc::dp::NPC_C_PVM_DP_RecvBuffer tHistory{NPC_D_PVM_DP_GZQH_MAX_PACKET + 64 * 1024};
};

struct _NPC_S_PVM_DP_GZQH_CAMERA_DATA {
  NPC_INT iChannel = 0;
  NPC_INT iStreamNo = 0;
  NPC_DWORD dwCameraConnId = 0;
  NPC_INT iConnectState = 0;  // 0 idle, 1 waiting for the link, 2 connected
  NPC_INT iRealplayFlowState = 0;
  uint64_t ulStateTime = 0;
  npc::dp::NPC_C_PVM_DP_SavedOrder tOrder;
  npc::dp::NPC_C_PVM_DP_IFrameGate tGate;
  bool bResync = false;
  // The camera goes once its stop is answered (a disconnect while playing).
  bool bDeleteAfterStop = false;
};

struct _NPC_S_PVM_DP_GZQH_DEV_DATA {
  std::string sDevId, sAddress, sUser, sPassword;
  NPC_WORD usPort = 0;
  NPC_DWORD dwConnId = 0;
  NPC_INT iLoginState = 0;
  uint64_t ulStateTime = 0;
  uint64_t ulKeepaliveSent = 0;
  uint64_t ulKeepaliveAnswer = 0;  // 0: none yet
  bool bHasCamera = false;
  _NPC_S_PVM_DP_GZQH_CAMERA_DATA tCamera;
};

class NPC_C_PVM_DP_GZQH_Protocol final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_C_PVM_DP_GZQH_Protocol() = default;
  ~NPC_C_PVM_DP_GZQH_Protocol();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  size_t DeviceCount() const { return const_cast<Devs&>(devs_).Used(); }
  size_t ConnCount() const { return const_cast<Conns&>(conns_).Used(); }

 private:
  using Devs = npc::dp::SlotTable<_NPC_S_PVM_DP_GZQH_DEV_DATA, 256>;
  using Conns = npc::dp::SlotTable<_NPC_S_PVM_DP_GZQH_LOGIC_TCP_CONN_DATA, 256>;
  using Dev = Devs::Slot;
  using Conn = Conns::Slot;
  using Camera = _NPC_S_PVM_DP_GZQH_CAMERA_DATA;

  Dev* FindCameraDev(NPC_DWORD cameraConnId);
  void DeleteDev(NPC_DWORD devId, bool sendDisconnect = true);
  bool Send(Dev& d, uint16_t opcode, const std::vector<uint8_t>& body = {});

  void DoConnectAnswer(const uint8_t* msg, size_t len);
  void DoDisconnect(const uint8_t* msg, size_t len);
  void DoRedirect(const uint8_t* msg, size_t len);
  void DoRecvProData(const uint8_t* msg, size_t len);
  void DoSingleProPacket(Dev& d, const uint8_t* p, size_t len);
  void DoVideo(Dev& d, const uint8_t* p, size_t len);
  void DoAudio(Dev& d, const uint8_t* p, size_t len);

  void DoCameraConnect(const uint8_t* msg, size_t len);
  void DoCameraDisconnect(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoOpenRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoCloseRealplay(const uint8_t* msg, size_t len, NPC_DWORD camId);
  void DoPtz(const uint8_t* msg, size_t len, NPC_DWORD camId);
  bool StopRealplay(Dev& d);

  // False when the device went.
  bool DoDevTimer(Dev& d, uint64_t now);
  void DoCameraTimer(Dev& d, uint64_t now);

  void Log(const char* text) const;

  npc::dp::NPC_C_PVM_DP_Sender out_;
  Devs devs_;
  Conns conns_;
};
