// The SZQH module on the fake bus in manual mode: the test plays the bus
// and the device, and the library clock is manual, so the 120 s, 4 s and
// 3 s rules take no real time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/szqh/NPC_PVM_DP_SZQH_Protocol.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/TestPaths.h"

using namespace npc::test::kit;

// Freed blocks wait in a small quarantine under the address sanitizer, so
// resident memory stays a fair bound of what the module holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace {

constexpr NPC_DWORD kCam = 0x55;
constexpr NPC_INT kVendor = 2170;

Bytes Packet(uint32_t cmd, const Bytes& body = {}, uint32_t marker = 0) {
  Bytes p(24, 0);
  PutLe32(p, 0, 0x41414141);
  PutLe32(p, 4, uint32_t(body.size() + 16));
  PutLe32(p, 8, cmd);
  PutLe32(p, 12, marker);
  PutLe32(p, 16, 10);
  PutLe32(p, 20, uint32_t(body.size()));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

Bytes Greeting(uint32_t type) {
  Bytes g(64, 0);
  PutLe32(g, 0, 0x64616568);
  PutLe32(g, 8, type);
  PutLe32(g, 12, 10);
  PutLe32(g, 16, 3);
  return g;
}

Bytes Media(uint32_t kind, uint32_t frameType, const Bytes& payload, uint32_t fps = 25, uint32_t codec = 2) {
  Bytes r(60, 0);
  PutLe32(r, 0, frameType);
  PutLe32(r, 4, kind);
  PutLe32(r, 8, uint32_t(payload.size()));
  r[29] = uint8_t(fps);
  PutLe32(r, 36, codec);
  r.insert(r.end(), payload.begin(), payload.end());
  return Packet(0xA000001, r, 0xFFFFFFFF);
}

struct Link {
  NPC_DWORD mod = 0, bus = 0;
};

class SzqhModule : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_C_PVM_DP_SZQH_Protocol::SetConfigKeepDir(npc::test::MakeScratchDir("szqh_module_keep"));
    bus_ = DpFakeBus::Make<NPC_C_PVM_DP_SZQH_Protocol>(kVendor);
    bus_->UseManualClock();
  }
  NPC_C_PVM_DP_SZQH_Protocol& Mod() { return static_cast<NPC_C_PVM_DP_SZQH_Protocol&>(bus_->Module()); }
  Link Accept(NPC_INT result = 0) {
    auto c = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    EXPECT_FALSE(c.empty());
    Link l{GetLe32(c.back(), 184), nextBus_++};
    bus_->AnswerConnect(c.back(), result, l.bus);
    return l;
  }
  NPC_INT LastResult(NPC_DWORD orderId) {
    auto u = bus_->Up(orderId);
    return u.empty() ? -1 : NPC_INT(GetLe32(u.back(), 16));
  }
  size_t Answers(NPC_DWORD orderId) { return bus_->Up(orderId).size(); }
  Bytes CamOrder(NPC_DWORD id, size_t body, std::vector<std::pair<size_t, uint32_t>> words = {}) {
    Bytes m = MakeOrder(id, kVendor, kCam, body);
    for (auto [off, v] : words) PutLe32(m, off, v);
    return m;
  }
  Link LoggedIn(uint32_t type = 1) {
    bus_->Order(MakeConnectOrder(kVendor, kCam, "10.1.2.3", 5000, "admin", "pw", 0, 0));
    Link l = Accept();
    bus_->DeviceBytes(l.mod, l.bus, Greeting(type));
    bus_->DeviceBytes(l.mod, l.bus, Packet(0x10001, Bytes(4, 0)));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
    return l;
  }
  // Commands of the requests sent on a link, in order.
  std::vector<uint32_t> Sent(const Link& l) {
    std::vector<uint32_t> out;
    for (const Bytes& b : bus_->SentOn(l.mod)) out.push_back(b.size() >= 12 ? GetLe32(b, 8) : 0);
    return out;
  }

  std::unique_ptr<DpFakeBus> bus_;
  NPC_DWORD nextBus_ = 0x900;
};

TEST_F(SzqhModule, LoginTimesOutAfter120SecondsAndTheDeviceGoes) {
  bus_->Order(MakeConnectOrder(kVendor, kCam, "10.1.2.3", 5000, "admin", "pw", 0, 0));
  Accept();  // the link is up but the device never greets
  EXPECT_EQ(Mod().DeviceCount(), 1u);
  bus_->Advance(119000);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0u);
  bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 6);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1u);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).size(), 1u);
}

TEST_F(SzqhModule, RefusedLoginKeepsTheDeviceUntilItsTimeOut) {
  bus_->Order(MakeConnectOrder(kVendor, kCam, "10.1.2.3", 5000, "admin", "pw", 0, 0));
  Link l = Accept();
  bus_->DeviceBytes(l.mod, l.bus, Greeting(300));
  ASSERT_EQ(bus_->SentOn(l.mod).size(), 1u);
  EXPECT_EQ(bus_->SentOn(l.mod)[0].size(), 162u);  // the 300 variant
  Bytes reason(4);
  PutLe32(reason, 0, 3);
  bus_->DeviceBytes(l.mod, l.bus, Packet(0x10002, reason));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1);
  EXPECT_EQ(Mod().DeviceCount(), 1u);
  bus_->Advance(120000);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1u);  // answered once only
}

TEST_F(SzqhModule, KeepAliveEvery3SecondsAndLinkLoss) {
  Link l = LoggedIn();
  bus_->Clear();
  bus_->Advance(2999);
  EXPECT_TRUE(bus_->SentOn(l.mod).empty());
  bus_->Advance(1);
  auto sent = bus_->SentOn(l.mod);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Bytes({0x41, 0x41, 0x41, 0x41, 0, 0, 0, 0}));
  // The command link goes: the connected camera gets the notice, no disconnect goes back.
  bus_->Clear();
  bus_->DeviceClosed(l.mod, l.bus);
  auto n = bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(GetLe32(n[0], 24), kCam);
  EXPECT_EQ(GetLe32(n[0], 28), 200u);
  EXPECT_TRUE(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).empty());
  // Orders that need the link now answer 2.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_PTZ, 12, {{28, 21}}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PTZ), 2);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_DISCONNECT), 0);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
}

TEST_F(SzqhModule, LiveAnswerGateRedirectAndBacklog) {
  Link l = LoggedIn();
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_OPEN_REALPLAY), 0u);
  bus_->DeviceBytes(l.mod, l.bus, Media(1, 1, Bytes(10, 1)));  // the answer: its media is not used
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 0);
  EXPECT_TRUE(bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA).empty());
  bus_->DeviceBytes(l.mod, l.bus, Media(1, 0, Bytes(100, 2)));  // a P-frame before any I-frame
  EXPECT_TRUE(bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA).empty());
  for (int g = 0; g < 2; ++g) {
    bus_->DeviceBytes(l.mod, l.bus, Media(1, 1, Bytes(1000, 3)));
    for (int i = 0; i < 4; ++i) bus_->DeviceBytes(l.mod, l.bus, Media(1, 0, Bytes(1000, 4)));
  }
  EXPECT_EQ(bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA).size(), 10u);
  // Average 1000 bytes at 25 frames/s: a backlog of 500,000 bytes asks the bus to drop it, once.
  bus_->backlog = 499999;
  bus_->DeviceBytes(l.mod, l.bus, Media(1, 0, Bytes(1000, 4)));
  EXPECT_TRUE(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE).empty());
  bus_->backlog = 500000;
  bus_->DeviceBytes(l.mod, l.bus, Media(1, 0, Bytes(1000, 4)));
  bus_->DeviceBytes(l.mod, l.bus, Media(1, 0, Bytes(1000, 4)));
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE).size(), 1u);
  // A re-routed link: a reopen frame of 20 zero bytes.
  bus_->Clear();
  bus_->Redirect(l.mod, l.bus);
  auto up = bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(GetLe32(up[0], 28), 100u);
  EXPECT_EQ(GetLe32(up[0], 88), 20u);
  // Close: stop monitor, answered at once.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CLOSE_REALPLAY, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CLOSE_REALPLAY), 0);
  EXPECT_EQ(Sent(l).back(), 0x1203u);
}

TEST_F(SzqhModule, PackPiecesAreReassembled) {
  Link l = LoggedIn();
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
  bus_->DeviceBytes(l.mod, l.bus, Media(3, 0, {}));
  Bytes payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13);
  Bytes whole = Media(1, 1, payload);
  const uint32_t lenWord = GetLe32(whole, 4);
  uint32_t n = 1;
  for (size_t off = 8; off < whole.size(); off += 700, ++n) {
    Bytes part(whole.begin() + std::ptrdiff_t(off), whole.begin() + std::ptrdiff_t(std::min(whole.size(), off + 700)));
    Bytes body(12, 0);
    PutLe32(body, 0, n);
    body.insert(body.end(), part.begin(), part.end());
    Bytes piece = Packet(0x4B434150, body, 0xFFFFFFFF);
    PutLe32(piece, 20, lenWord);
    bus_->DeviceBytes(l.mod, l.bus, piece);
  }
  auto up = bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(Bytes(up[0].begin() + 92, up[0].end()), payload);
  // A piece that is not the first, with nothing begun, is dropped.
  Bytes stray(12, 0);
  PutLe32(stray, 0, 2);
  bus_->DeviceBytes(l.mod, l.bus, Packet(0x4B434150, stray));
  EXPECT_EQ(bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA).size(), 1u);
}

TEST_F(SzqhModule, ConfigurationStepTimesOutAfter4Seconds) {
  Link l = LoggedIn();
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_START_GET_ALARM, 8));
  bus_->DeviceBytes(l.mod, l.bus, Packet(0x40001));
  EXPECT_EQ(Sent(l).back(), 0x1403u);
  bus_->Advance(4000);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_START_GET_ALARM), 0u);
  bus_->Advance(1);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_GET_ALARM), 4);
  // A late item is not answered again.
  Bytes item(20 + 4 * 16, 0);
  PutLe16(item, 12, 0x901);
  bus_->DeviceBytes(l.mod, l.bus, Packet(0x40002, item));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_START_GET_ALARM), 1u);
}

TEST_F(SzqhModule, ItemTooShortForTheChannelFailsTheFlow) {
  bus_->Order(MakeConnectOrder(kVendor, kCam, "10.1.2.3", 5000, "admin", "pw", 9, 0));
  Link l = Accept();
  bus_->DeviceBytes(l.mod, l.bus, Greeting(1));
  bus_->DeviceBytes(l.mod, l.bus, Packet(0x10001, Bytes(4, 0)));
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_START_GET_ALARM, 8));
  bus_->DeviceBytes(l.mod, l.bus, Packet(0x40001));
  Bytes item(20 + 4 * 8, 0x33);  // eight channels only: channel 9 is outside
  PutLe16(item, 12, 0x901);
  bus_->Clear();
  bus_->DeviceBytes(l.mod, l.bus, Packet(0x40002, item));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_GET_ALARM), 1);
  EXPECT_TRUE(bus_->SentOn(l.mod).empty());  // nothing stored on the device
}

TEST_F(SzqhModule, SearchAnswersAreCheckedAndAnsweredOnce) {
  Link l = LoggedIn();
  Bytes order = CamOrder(NPC_D_PVM_ORDER_QUERY_RECFILE, 36);
  bus_->Order(order);
  EXPECT_EQ(Sent(l).back(), 0x1501u);
  Bytes body(16 + 24, 0);
  Bytes lie = Packet(0x50001, body);
  PutLe32(lie, 20, 16 + 24 * 1000);  // more entries than the packet holds
  PutLe32(lie, 4, uint32_t(lie.size() - 8));
  bus_->DeviceBytes(l.mod, l.bus, lie);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_QUERY_RECFILE), 1);
  bus_->DeviceBytes(l.mod, l.bus, Packet(0x50002));
  bus_->DeviceBytes(l.mod, l.bus, Packet(0x50001, body));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_QUERY_RECFILE), 1u);
  // Unknown orders are dropped without an answer.
  bus_->Clear();
  bus_->Order(CamOrder(0x777, 8));
  EXPECT_TRUE(bus_->up.empty());
}

// A device that goes on sending playback frames nobody takes (the paced
// hand-over never runs here) fills the queue to its byte bound only.
TEST_F(SzqhModule, PlaybackQueueIsBoundedInBytes) {
  Link l = LoggedIn();
  Bytes order = CamOrder(NPC_D_PVM_ORDER_START_PLAY_RECFILE, 4 + 128);
  const char name[] = "1000-2000-ch0";
  std::memcpy(order.data() + 28, name, sizeof name);
  bus_->Order(order);
  ASSERT_EQ(LastResult(NPC_D_PVM_ORDER_START_PLAY_RECFILE), 0);
  const long before = npc::test::ResidentKb();
  ASSERT_GT(before, 0);
  const Bytes frame = Media(1, 1, Bytes(1024 * 1024, 5));
  // 800 x 1 MB sent: 64 MB kept.
  for (int i = 0; i < 800; ++i) bus_->DeviceBytes(l.mod, l.bus, frame);
  EXPECT_LT(npc::test::ResidentKb() - before, 160 * 1024);
}

// A search entry that ends before it starts (start 0x80000000, end
// 0x7FFFFFFF) is left out of the answer; a good one keeps its length.
TEST_F(SzqhModule, SearchEntryEndingBeforeItStartsIsLeftOut) {
  Link l = LoggedIn();
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_QUERY_RECFILE, 36));
  Bytes body(16 + 2 * 24, 0);
  PutLe32(body, 16 + 8, 1);
  PutLe32(body, 16 + 16, 0x80000000u);
  PutLe32(body, 16 + 20, 0x7FFFFFFFu);
  PutLe32(body, 40 + 8, 1);
  PutLe32(body, 40 + 16, 1000);
  PutLe32(body, 40 + 20, 1600);
  bus_->DeviceBytes(l.mod, l.bus, Packet(0x50001, body));
  auto up = bus_->Up(NPC_D_PVM_ORDER_QUERY_RECFILE);
  ASSERT_EQ(up.size(), 1u);
  const Bytes& a = up.back();
  EXPECT_EQ(GetLe32(a, 16), 0u);
  ASSERT_EQ(GetLe32(a, 56), 1u);
  ASSERT_EQ(a.size(), 60u + 172u);
  EXPECT_EQ(GetLe32(a, 60 + 128), 600u);
}

}  // namespace
