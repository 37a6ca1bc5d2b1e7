// A small stand-in for the protocol bus, for tests of the ZVSP module.
//
// It owns one module, drives its five slots and records everything the
// module sends through its callback. In manual mode the test plays the bus
// itself (answers connects, injects bytes). In loopback mode the fake bus
// does what the real bus does for direct TCP links, the way the bus does
// it: what the module sends is queued and handled after the module's call
// returns, as the bus worker handles its module-event queue; every
// NET_TCP_CONNECT gets the two answers (setting up with the bus connection
// id at once, finished on a later pass); links are found by the bus
// connection id (a disconnect that names none, by the module's id), and a
// message naming an unknown link is dropped; bytes arrive in reads of at
// most 8192 bytes; a closed socket, and the module's own disconnect of an
// up link, reach the module as NET_TCP_DISCONNECT.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_Protocol.h"

namespace npc::test {

using Bytes = std::vector<uint8_t>;

class ZvspFakeBus {
 public:
  explicit ZvspFakeBus(bool loopback = false);
  ~ZvspFakeBus();
  ZvspFakeBus(const ZvspFakeBus&) = delete;
  ZvspFakeBus& operator=(const ZvspFakeBus&) = delete;

  NPC_C_PVM_DP_ZVSP_Protocol& Module() { return *module_; }

  // Slots 2-4.
  void Order(const Bytes& m);
  void Net(const Bytes& m);
  void Timer();

  // What the module sent, in order (manual mode keeps every net message;
  // loopback mode keeps them too, after acting on them).
  std::vector<Bytes> net;
  std::vector<Bytes> up;
  // Upward messages with this order id (and camera id when nonzero).
  std::vector<Bytes> Up(NPC_DWORD orderId, NPC_DWORD cameraId = 0) const;
  // Net messages of this type.
  std::vector<Bytes> NetOf(NPC_DWORD type) const;
  // The ZVSP messages the module sent on its connection (NET_SEND_DATA payloads).
  std::vector<Bytes> SentOn(NPC_DWORD moduleConnId) const;
  void Clear() {
    net.clear();
    up.clear();
  }

  // Manual mode helpers: one answer of the bus to a connect request (by
  // default the final one); both answers as the bus gives them (setting up,
  // then finished with the result); device bytes.
  Bytes ConnectAnswer(const Bytes& request, NPC_INT result, NPC_DWORD busId,
                      NPC_DWORD detail = NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT,
                      NPC_DWORD state = NPC_D_PVM_NET_CONNECT_STATE_FINISHED) const;
  void AnswerConnect(const Bytes& request, NPC_INT result, NPC_DWORD busId);
  void DeviceBytes(NPC_DWORD moduleConnId, NPC_DWORD busId, const Bytes& data, NPC_DWORD backlog = 0);
  void DeviceClosed(NPC_DWORD moduleConnId, NPC_DWORD busId);

  // Loopback mode: one pass (net requests, socket reads, timer); RunUntil
  // repeats passes until pred holds or the time runs out (real time).
  void Pump(int waitMs = 5);
  bool RunUntil(const std::function<bool()>& pred, int timeoutMs);
  // Result given to every later connect request (0: connect for real).
  NPC_INT forceConnectResult = 0;
  // Bytes received from the devices.
  size_t bytesIn = 0;
  // Messages the module sent naming a link the bus does not have (dropped).
  int unknownLinkMessages = 0;
  // Links open now.
  size_t OpenLinks() const { return links_.size(); }

 private:
  static void Callback(void* user, NPC_INT cls, NPC_DWORD vendor, const NPC_BYTE* msg, NPC_INT len);
  void HandleNet(const Bytes& m);

  NPC_C_PVM_DP_ZVSP_Protocol* module_;
  bool loopback_;
  std::vector<Bytes> pending_;
  struct Link {
    int fd = -1;
    NPC_DWORD moduleConnId = 0;
    bool up = false;  // its final answer was given
  };
  std::map<NPC_DWORD, Link> links_;  // by bus connection id
  std::vector<Bytes> finalAnswers_;  // given on the next pass
  NPC_DWORD nextBusId_ = 0x1000;
};

// Order builders (little-endian fields at their offsets).
Bytes MakeOrder(NPC_DWORD orderId, NPC_DWORD cameraId, size_t bodyLen, NPC_DWORD transId = 0x80000001u);
void PutLe32(Bytes& m, size_t off, uint32_t v);
void PutLe16(Bytes& m, size_t off, uint16_t v);
uint32_t GetLe32(const Bytes& m, size_t off);
uint16_t GetLe16(const Bytes& m, size_t off);
void PutText(Bytes& m, size_t off, size_t size, const std::string& text);
// A ZVSP message from the device: the head written, the body zero.
Bytes MakeDevMsg(uint16_t msgId, size_t total, uint8_t flags, uint8_t result = 0, uint32_t transId = 0);
// 0x201 with its 588-byte body.
Bytes MakeConnectOrder(NPC_DWORD cameraId, const std::string& addr, int port, const std::string& user,
                       const std::string& pwd, int ch, int stream, const std::string& vendor1 = "",
                       NPC_DWORD clientFlag = 0, NPC_DWORD mediaMode = 0, const std::string& devId = "");

// The standard output of a shell command (its errors dropped), and a whole file.
std::string Shell(const std::string& cmd);
Bytes ReadFile(const std::string& path);

}  // namespace npc::test
