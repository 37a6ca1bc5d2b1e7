// Module of the EPMY port relay (vendor id 1010). It speaks no device
// protocol: it relays TCP byte streams between a cloud device, reached
// through the bus, and either local TCP clients (a camera with a local
// port: a listener on 127.0.0.1, every accepted client with a bus link of
// its own) or the camera object itself (no local port: one device link
// whose bytes travel as port data, order 0x2A3 down and event 0x2A3 up).
//
// The module's sockets live on a socket engine without a thread of its own,
// pumped from the module timer on the bus worker; the engine's events pass
// through the module's queue only to leave the engine's pass before they
// are handled.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/protocols/kit/NPC_PVM_DP_Kit.h"

// Device states.
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_DEV_STATE_NEW = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_DEV_STATE_LINKING = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_DEV_STATE_READY = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_DEV_STATE_FAILED = 3;

// Port kinds and link states.
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_PORT_LISTEN = 0;
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_PORT_TCP = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_LINK_REQUESTED = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_LINK_CONNECTED = 2;

// Connect answers of this module.
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_RESULT_PARAM = 1;
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_RESULT_NO_DEVICE = 2;
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_RESULT_NOT_SAVED = 5;
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_RESULT_LINK = 6;
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_RESULT_LISTEN = 21;
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_RESULT_NO_PORT = 22;

inline constexpr size_t NPC_D_PVM_DP_EPMY_MAX_DEVICES = 256;
inline constexpr uint64_t NPC_D_PVM_DP_EPMY_LINK_LIMIT_SEC = 120;
inline constexpr size_t NPC_D_PVM_DP_EPMY_EVENT_QUEUE = 10000;
// Local clients one listener serves at a time, and the bytes one client may
// send before its link is up.
inline constexpr size_t NPC_D_PVM_DP_EPMY_MAX_CLIENTS = 64;
inline constexpr size_t NPC_D_PVM_DP_EPMY_MAX_PENDING = 1 << 20;
// The device's bytes one local client may leave unread in the relay; a
// client that falls further behind is closed with its link (a byte stream
// cannot drop a part).
inline constexpr NPC_INT NPC_D_PVM_DP_EPMY_MAX_CLIENT_BACKLOG = 4 << 20;
// The address the local listeners bind by default.
inline constexpr const char* NPC_D_PVM_DP_EPMY_LISTEN_ADDR = "127.0.0.1";

struct _NPC_S_PVM_DP_EPMY_DEV_DATA {
  NPC_DWORD dwDevKey = 0;  // slot | random << 16
  std::string sDevId;      // [32]
  NPC_INT iExtParam1 = 0;
  std::string sAddress;  // [16]
  NPC_USHORT usPort = 0;
  NPC_INT iExtParam2 = 0;
  NPC_USHORT usListenPort = 0;  // ExtParam3; 0: port data through the camera
  NPC_DWORD dwListenPortId = 0;
  NPC_INT iState = NPC_D_PVM_DP_EPMY_DEV_STATE_NEW;
  uint64_t ulStateTime = 0;
  npc::dp::NPC_C_PVM_DP_SavedOrder tOrder;
  NPC_DWORD dwCameraConnId = 0;
  NPC_DWORD dwDevLinkPortId = 0;
};

struct _NPC_S_PVM_DP_EPMY_PORT_DATA {
  NPC_DWORD dwPortId = 0;
  NPC_INT iKind = NPC_D_PVM_DP_EPMY_PORT_TCP;
  NPC_USHORT usLocalPort = 0;  // 0 for the device link
  std::string sPeerAddr;
  NPC_USHORT usPeerPort = 0;
  NPC_DWORD dwDevKey = 0;
  NPC_DWORD dwBusConnId = 0;
  NPC_INT iLinkState = 0;
  uint64_t ulRequestTime = 0;
  bool bNoLocalSocket = false;  // the device link
  std::vector<uint8_t> vPending;  // client bytes before the link was up
};

class NPC_C_PVM_DP_EPMY_Protocol final : public NPC_I_PVM_DevProtocol {
 public:
  NPC_C_PVM_DP_EPMY_Protocol() = default;
  ~NPC_C_PVM_DP_EPMY_Protocol();

  NPC_BOOL NPC_F_PVM_InitDevProtocolModule(NPC_INT vendorId, NPC_PVM_EventCallback callback,
                                           void* user) override;
  void NPC_F_PVM_UninitDevProtocolModule() override;
  void NPC_F_PVM_InputNetData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_InputUpOrderData(const NPC_BYTE* msg, NPC_INT len) override;
  void NPC_F_PVM_Timer() override;

  // The address local listeners bind (default 127.0.0.1); "0.0.0.0" opens
  // them to every host that reaches this machine.
  void SetListenAddress(const std::string& ip) { sListenAddr_ = ip; }

  // For tests.
  size_t DeviceCount() const;
  size_t PortCount() const { return ports_.size(); }
  const _NPC_S_PVM_DP_EPMY_DEV_DATA* TestDevice(NPC_DWORD cameraConnId) const;

  static void NPC_F_PVM_DP_EPMY_NETCOM_EventCallback(void* user, NPC_BYTE* event, NPC_INT len);

 private:
  using Dev = _NPC_S_PVM_DP_EPMY_DEV_DATA;
  using Port = _NPC_S_PVM_DP_EPMY_PORT_DATA;

  Dev* FindDev(NPC_DWORD devKey);
  Dev* FindDevByCamera(NPC_DWORD cameraConnId);
  Dev* FindDevByListenPort(NPC_USHORT port);
  Port* FindPort(NPC_DWORD portId);
  Port* CreatePort(NPC_DWORD portId);
  void DeletePort(NPC_DWORD portId);
  void DeleteDev(NPC_DWORD devKey);
  void AnswerDev(Dev& d, NPC_INT result);

  bool StartDevLink(Dev& d);
  bool ConnectPort(Port& p, const Dev& d);

  void DoCameraConnect(const uint8_t* msg, size_t len);
  void DoCameraDisconnect(const uint8_t* msg, size_t len);
  void DoPortDataDown(const uint8_t* msg, size_t len);

  void DoConnectAnswer(const uint8_t* msg, size_t len);
  void DoBusDisconnect(const uint8_t* msg, size_t len);
  void DoBusData(const uint8_t* msg, size_t len);

  void DoClientEvent(const uint8_t* block, size_t len);
  void DoClientConnect(const struct _NPC_S_NETCOM_DATA_HEAD& h);
  void DoClientData(const struct _NPC_S_NETCOM_DATA_HEAD& h, const uint8_t* data, size_t len);
  bool SendToBus(Port& p, const uint8_t* data, size_t len);

  void Log(const char* text) const;

  npc::dp::NPC_C_PVM_DP_Sender out_;
  std::vector<std::unique_ptr<Dev>> devs_ = std::vector<std::unique_ptr<Dev>>(NPC_D_PVM_DP_EPMY_MAX_DEVICES);
  // Keyed by the full port id: a local socket never takes another's entry.
  std::map<NPC_DWORD, Port> ports_;
  NPC_HANDLE hNetServer_ = nullptr;
  std::deque<std::vector<uint8_t>> events_;
  std::string sListenAddr_ = NPC_D_PVM_DP_EPMY_LISTEN_ADDR;
};
