// A stand-in for the protocol bus for the tests of any device-protocol
// module.
//
// It owns one module, drives its five slots and records everything the
// module sends through its callback. In manual mode the test plays the bus
// (answers connects, injects device bytes). In loopback mode it does what
// the real bus does for direct TCP links: what the module sends is queued
// and handled after the module's call returns; every NET_TCP_CONNECT gets
// the two answers (setting up with the bus connection id at once, the
// outcome on a later pass); links are found by the bus connection id; a
// message naming an unknown link is counted and dropped; a closed socket,
// and the module's own disconnect of an up link, reach the module as
// NET_TCP_DISCONNECT.
//
// Both modes hand device bytes to the module in pieces cut by the split
// pattern (so a message may be split at any byte), with the backlog word
// set, and can re-route a link (NET_REDIRECT_DATA). UseManualClock puts the
// library clock under the test: Advance moves it and runs the timer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/bus/NPC_PVM_Msg.h"

namespace npc::test::kit {

using Bytes = std::vector<uint8_t>;

class DpFakeBus {
 public:
  // Takes the module (destroyed through destroy); init is called here.
  DpFakeBus(NPC_I_PVM_DevProtocol* module, std::function<void(NPC_I_PVM_DevProtocol*)> destroy,
            NPC_INT vendorId, bool loopback = false);
  ~DpFakeBus();
  DpFakeBus(const DpFakeBus&) = delete;
  DpFakeBus& operator=(const DpFakeBus&) = delete;

  template <class M>
  static std::unique_ptr<DpFakeBus> Make(NPC_INT vendorId, bool loopback = false) {
    return std::make_unique<DpFakeBus>(
        new M, [](NPC_I_PVM_DevProtocol* m) { delete static_cast<M*>(m); }, vendorId, loopback);
  }
  NPC_I_PVM_DevProtocol& Module() { return *module_; }
  NPC_INT VendorId() const { return vendorId_; }

  // Slots 2-4.
  void Order(const Bytes& m);
  void Net(const Bytes& m);
  void Timer();

  // What the module sent, in order.
  std::vector<Bytes> net;
  std::vector<Bytes> up;
  std::vector<Bytes> Up(NPC_DWORD orderId, NPC_DWORD cameraId = 0) const;
  std::vector<Bytes> NetOf(NPC_DWORD type) const;
  // NET_SEND_DATA payloads the module sent on its connection.
  std::vector<Bytes> SentOn(NPC_DWORD moduleConnId) const;
  void Clear() {
    net.clear();
    up.clear();
  }

  // Manual mode: a connect answer (by default the final one), both answers
  // as the bus gives them, device bytes (cut by the split pattern), a
  // closed link, a re-routed link.
  Bytes ConnectAnswer(const Bytes& request, NPC_INT result, NPC_DWORD busId,
                      NPC_DWORD detail = NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT,
                      NPC_DWORD state = NPC_D_PVM_NET_CONNECT_STATE_FINISHED) const;
  void AnswerConnect(const Bytes& request, NPC_INT result, NPC_DWORD busId,
                     NPC_DWORD detail = NPC_D_PVM_NET_CONNECT_DETAIL_DIRECT);
  void DeviceBytes(NPC_DWORD moduleConnId, NPC_DWORD busId, const Bytes& data);
  void DeviceClosed(NPC_DWORD moduleConnId, NPC_DWORD busId);
  void Redirect(NPC_DWORD moduleConnId, NPC_DWORD busId);

  // Piece sizes, used in turn (empty: whole reads of at most 8192 bytes).
  std::vector<size_t> split;
  // The backlog word given with received bytes.
  NPC_DWORD backlog = 0;

  // The library clock: manual until the bus is destroyed. Advance moves it
  // by ms and runs the timer once.
  void UseManualClock();
  void Advance(uint64_t ms);

  // Loopback mode: one pass (connect outcomes, net requests, socket reads,
  // timer); RunUntil repeats passes until pred holds or the time runs out.
  void Pump(int waitMs = 5);
  bool RunUntil(const std::function<bool()>& pred, int timeoutMs);
  // Result given to every later connect request (0: connect for real).
  NPC_INT forceConnectResult = 0;
  size_t bytesIn = 0;
  int unknownLinkMessages = 0;
  size_t OpenLinks() const { return links_.size(); }
  // Closes the socket of a link from the bus's side (as a lost link).
  bool DropLink(NPC_DWORD moduleConnId);

 private:
  static void Callback(void* user, NPC_INT cls, NPC_DWORD vendor, const NPC_BYTE* msg, NPC_INT len);
  void HandleNet(const Bytes& m);

  NPC_I_PVM_DevProtocol* module_;
  std::function<void(NPC_I_PVM_DevProtocol*)> destroy_;
  NPC_INT vendorId_;
  bool loopback_;
  bool manualClock_ = false;
  size_t splitAt_ = 0;
  std::vector<Bytes> pending_;
  struct Link {
    int fd = -1;
    NPC_DWORD moduleConnId = 0;
    bool up = false;
  };
  std::map<NPC_DWORD, Link> links_;
  std::vector<Bytes> finalAnswers_;
  NPC_DWORD nextBusId_ = 0x1000;
};

// Little-endian helpers and order builders.
void PutLe32(Bytes& m, size_t off, uint32_t v);
void PutLe16(Bytes& m, size_t off, uint16_t v);
uint32_t GetLe32(const Bytes& m, size_t off);
uint16_t GetLe16(const Bytes& m, size_t off);
void PutText(Bytes& m, size_t off, size_t size, const std::string& text);
Bytes MakeOrder(NPC_DWORD orderId, NPC_DWORD vendorId, NPC_DWORD cameraId, size_t bodyLen,
                NPC_DWORD transId = 0x80000001u);
// 0x201 with its 588-byte body.
Bytes MakeConnectOrder(NPC_DWORD vendorId, NPC_DWORD cameraId, const std::string& addr, int port,
                       const std::string& user, const std::string& pwd, int ch, int stream,
                       NPC_DWORD mediaMode = 0, const std::string& devId = "");
std::string Shell(const std::string& cmd);
Bytes ReadFile(const std::string& path);

}  // namespace npc::test::kit
