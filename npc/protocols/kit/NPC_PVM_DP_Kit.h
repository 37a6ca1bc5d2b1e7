// Pieces shared by the device-protocol modules, so that each module keeps
// only what is its own protocol.
//
// - SlotTable: a fixed table of records named by ids that carry the slot in
//   their low 16 bits and a per-creation generation in the high 16 bits;
//   an id finds its record only while that very record lives.
// - NPC_C_PVM_DP_Sender: the module's way out (vendor id, callback, user):
//   net requests (connect, disconnect, send data, clear cache), order
//   answers, the 0x2A0 media event (one reused buffer) and the 0x2A2
//   disconnect notice.
// - NPC_C_PVM_DP_SavedOrder: a copy of an order that is answered later,
//   exactly once. It holds one order at a time: while one waits, a second
//   is refused at once (RefuseIfBusy) and never overwrites the first.
// - NPC_C_PVM_DP_IFrameGate: drops every frame until the first I-frame.
// - NPC_C_PVM_DP_RecvBuffer: a receive buffer with a hard bound.
// - NPC_C_PVM_DP_RepeatLog: one line for a run of the same message, so a
//   device that repeats a fault cannot flood the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "npc/bus/NPC_MON_MediaFrameHead.h"
#include "npc/bus/NPC_PVM_DevProtocol.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/runtime/NPC_SYS_Random.h"
#include "npc/runtime/NPC_TypeDefs.h"

namespace npc::dp {

// A fresh nonzero generation for the high 16 bits of an id.
uint16_t NewGeneration();

template <class T, size_t N>
class SlotTable {
  static_assert(N > 0 && N <= 0x10000);

 public:
  struct Slot {
    NPC_DWORD id = 0;  // 0: free
    T rec{};
  };

  // The first free slot, its record reset and given a new id; nullptr when
  // the table is full.
  Slot* Create() {
    for (size_t i = 0; i < N; ++i) {
      if (slots_[i].id != 0) continue;
      slots_[i].rec = T{};
      slots_[i].id = NPC_DWORD(i) | (NPC_DWORD(NewGeneration()) << 16);
      return &slots_[i];
    }
    return nullptr;
  }
  // The live record named by exactly this id; id 0 names nothing.
  Slot* Find(NPC_DWORD id) {
    if (id == 0) return nullptr;
    size_t i = id & 0xFFFF;
    if (i >= N || slots_[i].id != id) return nullptr;
    return &slots_[i];
  }
  Slot* At(size_t i) { return i < N && slots_[i].id != 0 ? &slots_[i] : nullptr; }
  void Free(NPC_DWORD id) {
    if (Slot* s = Find(id)) {
      s->id = 0;
      s->rec = T{};
    }
  }
  size_t Used() const {
    size_t n = 0;
    for (const Slot& s : slots_) n += s.id != 0;
    return n;
  }
  static constexpr size_t Capacity() { return N; }

  // Every live slot, in slot order; f may free the slot it is given.
  template <class F>
  void ForEach(F&& f) {
    for (size_t i = 0; i < N; ++i)
      if (slots_[i].id != 0) f(slots_[i]);
  }

 private:
  std::vector<Slot> slots_ = std::vector<Slot>(N);
};

// The connection parameters of a camera connect order (0x201: the text at
// +28, 512 bytes). The password is wiped when the object goes.
struct NPC_S_PVM_DP_CONNECT_PARAMS {
  std::string sDevId, sAddress, sUser, sPassword;
  NPC_WORD usPort = 0;
  NPC_INT iChannel = 0;
  NPC_INT iStream = 0;
  NPC_S_PVM_DP_CONNECT_PARAMS() = default;
  NPC_S_PVM_DP_CONNECT_PARAMS(const NPC_S_PVM_DP_CONNECT_PARAMS&) = delete;
  NPC_S_PVM_DP_CONNECT_PARAMS& operator=(const NPC_S_PVM_DP_CONNECT_PARAMS&) = delete;
  ~NPC_S_PVM_DP_CONNECT_PARAMS();
};

// False when the order is too short, its text does not read, or a value is
// longer than the device records hold (device id and user 31 characters,
// the password maxPassword): such values are refused, never cut.
bool NPC_F_PVM_DP_ReadConnectOrder(const uint8_t* msg, size_t len, NPC_S_PVM_DP_CONNECT_PARAMS* out,
                                   size_t maxPassword = 31);

// A device record (fields sDevId, sAddress, usPort, sUser, sPassword) and
// the connection parameters: the same device when all five are equal.
template <class R>
bool NPC_F_PVM_DP_SameDevice(const R& r, const NPC_S_PVM_DP_CONNECT_PARAMS& p) {
  return r.sDevId == p.sDevId && r.sAddress == p.sAddress && r.usPort == p.usPort && r.sUser == p.sUser &&
         r.sPassword == p.sPassword;
}
template <class R>
void NPC_F_PVM_DP_KeepDevice(R& r, const NPC_S_PVM_DP_CONNECT_PARAMS& p) {
  r.sDevId = p.sDevId;
  r.sAddress = p.sAddress;
  r.usPort = p.usPort;
  r.sUser = p.sUser;
  r.sPassword = p.sPassword;
}

// The device of the table (a SlotTable of records as above) with these
// parameters, or a new record made for them (*made set); nullptr when the
// table is full.
template <class Table>
typename Table::Slot* NPC_F_PVM_DP_FindOrMakeDevice(Table& devs, const NPC_S_PVM_DP_CONNECT_PARAMS& p,
                                                     bool* made) {
  typename Table::Slot* d = nullptr;
  devs.ForEach([&](typename Table::Slot& x) {
    if (!d && NPC_F_PVM_DP_SameDevice(x.rec, p)) d = &x;
  });
  if (made != nullptr) *made = false;
  if (d != nullptr) return d;
  d = devs.Create();
  if (d == nullptr) return nullptr;
  NPC_F_PVM_DP_KeepDevice(d->rec, p);
  if (made != nullptr) *made = true;
  return d;
}

class NPC_C_PVM_DP_Sender {
 public:
  void Init(NPC_INT vendorId, NPC_PVM_EventCallback cb, void* user) {
    vendorId_ = vendorId;
    cb_ = cb;
    user_ = user;
  }
  void Reset() { Init(0, nullptr, nullptr); }
  bool Ready() const { return cb_ != nullptr; }
  NPC_INT VendorId() const { return vendorId_; }

  // Net requests to the bus. False when no callback is set or the
  // arguments are empty.
  bool Connect(const std::string& devId, const std::string& address, NPC_WORD port,
               NPC_DWORD moduleConnId, NPC_BYTE mediaTransMode);
  bool Disconnect(NPC_DWORD moduleConnId, NPC_DWORD busConnId);
  bool SendData(NPC_DWORD moduleConnId, NPC_DWORD busConnId, const uint8_t* data, size_t len);
  bool ClearCache(NPC_DWORD moduleConnId, NPC_DWORD busConnId);
  // Any net request the module encoded itself.
  bool SendNet(const uint8_t* msg, size_t len) { return Net(NPC_PVM_BYTES(msg, msg + len)); }

  // Order messages upward. The answer is the order's bytes with kind 1,
  // this module's vendor id and the result.
  bool AnswerOrder(const uint8_t* order, size_t len, NPC_INT result);
  bool SendUp(const uint8_t* msg, size_t len);
  // 0x2A0: camera id, the head's first 60 bytes, the payload length and the payload.
  bool SendMedia(NPC_DWORD cameraConnId, const _NPC_S_MON_MEDIA_FRAME_HEAD& head,
                 const uint8_t* payload, size_t len);
  // 0x2A2: camera id, the code and a text of at most 63 bytes.
  bool SendDisconnectNotice(NPC_DWORD cameraConnId, NPC_INT code, const std::string& text);

 private:
  bool Net(const NPC_PVM_BYTES& m);

  NPC_INT vendorId_ = 0;
  NPC_PVM_EventCallback cb_ = nullptr;
  void* user_ = nullptr;
  NPC_PVM_BYTES media_;  // reused for every media event
};

class NPC_C_PVM_DP_SavedOrder {
 public:
  // False when the order is too short or another order still waits for its
  // answer: the waiting order is kept, never overwritten.
  bool Save(const uint8_t* order, size_t len);
  // True when an order still waits: the new order is then answered at once
  // with busyResult (and logged), so that each order gets exactly one
  // answer. Call it before the new order changes any state. An order that
  // has waited kStaleMs or more is answered with staleResult instead and the
  // new order goes ahead (false), so a device that never answers cannot
  // hold the camera's orders for good.
  static constexpr uint64_t kStaleMs = 120000;
  bool RefuseIfBusy(NPC_C_PVM_DP_Sender& out, const uint8_t* order, size_t len, NPC_INT busyResult,
                    NPC_INT staleResult);
  bool Pending() const { return !bytes_.empty(); }
  NPC_DWORD OrderId() const;
  // Answers the saved order once; nothing saved sends nothing (false).
  bool Answer(NPC_C_PVM_DP_Sender& out, NPC_INT result);
  void Drop() { bytes_.clear(); }
  // The saved bytes, for answers that carry data written in place.
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t savedMs_ = 0;
};

class NPC_C_PVM_DP_IFrameGate {
 public:
  // True when the frame may go up: once a video I-frame has been seen.
  bool Pass(const _NPC_S_MON_MEDIA_FRAME_HEAD& head) {
    if (!seen_ && head.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO &&
        head.dwFrameType == NPC_D_MON_FRAME_TYPE_I)
      seen_ = true;
    return seen_;
  }
  bool Seen() const { return seen_; }
  void Reset() { seen_ = false; }

 private:
  bool seen_ = false;
};

class NPC_C_PVM_DP_RecvBuffer {
 public:
  explicit NPC_C_PVM_DP_RecvBuffer(size_t limit = 0x1400000) : limit_(limit) {}
  // False (nothing appended) when the held bytes would pass the bound.
  bool Append(const uint8_t* data, size_t len);
  // Drops the first n bytes (all when n >= size).
  void Consume(size_t n);
  // Keeps only the last n bytes.
  void KeepTail(size_t n);
  void Clear() {
    buf_.clear();
    buf_.shrink_to_fit();
  }
  const uint8_t* Data() const { return buf_.data(); }
  size_t Size() const { return buf_.size(); }
  size_t Limit() const { return limit_; }

 private:
  size_t limit_;
  std::vector<uint8_t> buf_;
};

// Lets the first line of a run of the same text through and holds the
// repeats; the run ends with another text or once 10 s (monotonic clock)
// have passed since its first line, and its repeats are then told in one
// line ("... repeated N times") before the next line goes out.
class NPC_C_PVM_DP_RepeatLog {
 public:
  static constexpr uint64_t kRunMs = 10000;
  // Writes text (level as NPC_F_LOG_SR_WriteLog) unless it repeats the run.
  void Write(const std::string& text, int level);
  // The held repeats of the current run (tests).
  uint64_t Held() const {
    std::lock_guard<std::mutex> lk(mu_);
    return held_;
  }

 private:
  mutable std::mutex mu_;
  std::string last_;
  int lastLevel_ = 0;
  uint64_t runStartMs_ = 0;
  uint64_t held_ = 0;
};

}  // namespace npc::dp
