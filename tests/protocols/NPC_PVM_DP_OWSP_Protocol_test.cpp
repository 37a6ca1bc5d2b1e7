// The OWSP module on the fake bus in manual mode: the command link, the
// login sent when live play opens, TLV frames to the camera that opened it,
// refusals, bounds and the time limits.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/owsp/NPC_PVM_DP_OWSP_Protocol.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kVendor = 1004;

Bytes Tlv(uint16_t type, const Bytes& v) {
  Bytes b = {uint8_t(type), uint8_t(type >> 8), uint8_t(v.size()), uint8_t(v.size() >> 8)};
  for (uint8_t x : v) b.push_back(x);
  return b;
}

Bytes Packet(const std::vector<Bytes>& records) {
  Bytes body = {1, 0, 0, 0};
  for (const Bytes& r : records)
    for (uint8_t x : r) body.push_back(x);
  const size_t n = body.size();
  Bytes b = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  for (uint8_t x : body) b.push_back(x);
  return b;
}

const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88};
const Bytes kP = {0, 0, 0, 1, 0x41, 0x9a};

class OwspModule : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = DpFakeBus::Make<NPC_C_PVM_DP_OWSP_Protocol>(kVendor);
    bus_->UseManualClock();
  }
  NPC_C_PVM_DP_OWSP_Protocol& Mod() { return static_cast<NPC_C_PVM_DP_OWSP_Protocol&>(bus_->Module()); }
  void Accept(NPC_INT result = 0) {
    auto c = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    ASSERT_FALSE(c.empty());
    link_ = GetLe32(c.back(), 184);
    bus_->AnswerConnect(c.back(), result, busId_);
  }
  NPC_INT LastResult(NPC_DWORD orderId, NPC_DWORD cam) {
    auto u = bus_->Up(orderId, cam);
    return u.empty() ? -1 : NPC_INT(GetLe32(u.back(), 16));
  }
  Bytes CamOrder(NPC_DWORD id, NPC_DWORD cam, size_t body, std::map<size_t, uint32_t> words = {}) {
    Bytes m = MakeOrder(id, kVendor, cam, body);
    for (auto [off, v] : words) PutLe32(m, off, v);
    return m;
  }
  Bytes Connect(NPC_DWORD cam, int ch, const std::string& user = "admin") {
    return MakeConnectOrder(kVendor, cam, "10.3.3.3", 6001, user, "pw", ch, 0);
  }
  void Device(const Bytes& b) { bus_->DeviceBytes(link_, busId_, b); }
  std::vector<Bytes> Media(NPC_DWORD cam) { return bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA, cam); }
  void Playing(NPC_DWORD cam) {
    bus_->Order(Connect(cam, 1));
    ASSERT_NO_FATAL_FAILURE(Accept());
    ASSERT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, cam), 0);
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, cam, 8));
    Device(Packet({Tlv(42, {1, 0})}));
    ASSERT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, cam), 0);
  }

  std::unique_ptr<DpFakeBus> bus_;
  NPC_DWORD link_ = 0, busId_ = 0xA00;
};

TEST_F(OwspModule, TheLoginGoesOutWhenLivePlayOpens) {
  bus_->Order(Connect(0x71, 2));
  ASSERT_NO_FATAL_FAILURE(Accept());
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x71), 0);
  EXPECT_TRUE(bus_->SentOn(link_).empty());
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x71, 8));
  auto sent = bus_->SentOn(link_);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& login = sent[0];
  ASSERT_EQ(login.size(), 76u);
  EXPECT_EQ(Bytes(login.begin(), login.begin() + 20),
            (Bytes{0, 0, 0, 72, 1, 0, 0, 0, 40, 0, 4, 0, 4, 0, 4, 0, 41, 0, 56, 0}));
  EXPECT_EQ(std::string(login.begin() + 20, login.begin() + 25), "admin");
  EXPECT_EQ(std::string(login.begin() + 52, login.begin() + 54), "pw");
  // No login answer: the first frame answers the open.
  Device(Packet({Tlv(199, Bytes(20, 0)), Tlv(100, kIdr)}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x71), 0);
  auto up = Media(0x71);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(Bytes(up[0].begin() + 92, up[0].end()), kIdr);
  EXPECT_EQ(GetLe32(up[0], 28 + 7 * 4), NPC_D_MON_FRAME_TYPE_I);
  // Twice without closing: 3.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x71, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x71), 3);
}

TEST_F(OwspModule, FramesGoToTheCameraThatPlaysAndStopAtTheClose) {
  ASSERT_NO_FATAL_FAILURE(Playing(0x72));
  bus_->Order(Connect(0x73, 2));  // the link is up: connected at once
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x73), 0);
  bus_->split = {3};
  Device(Packet({Tlv(101, {1, 2}), Tlv(102, kP), Tlv(97, Bytes(160, 0)), Tlv(102, {9, 9, 9, 9, 9})}));
  bus_->split.clear();
  auto up = Media(0x72);
  ASSERT_EQ(up.size(), 1u);  // the 101 record skipped, audio dropped, a value without start code dropped
  EXPECT_EQ(Bytes(up[0].begin() + 92, up[0].end()), kP);
  EXPECT_TRUE(Media(0x73).empty());
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CLOSE_REALPLAY, 0x72, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CLOSE_REALPLAY, 0x72), 0);
  Device(Packet({Tlv(100, kIdr)}));
  EXPECT_EQ(Media(0x72).size(), 1u);
  // Another camera of the device may play now.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x73, 8));
  Device(Packet({Tlv(42, {1, 0}), Tlv(100, kIdr)}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x73), 0);
  EXPECT_EQ(Media(0x73).size(), 1u);
}

TEST_F(OwspModule, ARefusedLoginEndsTheDeviceAndTellsItsCameras) {
  bus_->Order(Connect(0x74, 1));
  ASSERT_NO_FATAL_FAILURE(Accept());
  bus_->Order(Connect(0x75, 2));
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x74, 8));
  Device(Packet({Tlv(42, {2, 0}), Tlv(100, kIdr)}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x74), 1);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  EXPECT_EQ(bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, 0x75).size(), 1u);
  EXPECT_TRUE(Media(0x74).empty());
}

TEST_F(OwspModule, RefusalsAndBounds) {
  bus_->Order(Connect(0x76, 1));
  ASSERT_NO_FATAL_FAILURE(Accept());
  // Same channel and stream: refused, the first camera untouched.
  bus_->Order(Connect(0x77, 1));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x77), 3);
  // A user name longer than the record holds is refused at the connect; a
  // password that fits the record but not the login's 16 bytes fails the
  // open with 4 and no login goes out.
  bus_->Order(Connect(0x78, 3, std::string(33, 'u')));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x78), 1);
  bus_->Order(MakeConnectOrder(kVendor, 0x79, "10.3.3.3", 6001, "admin", std::string(20, 'p'), 3, 0));
  auto c = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
  link_ = GetLe32(c.back(), 184);
  bus_->AnswerConnect(c.back(), 0, 0xA01);
  busId_ = 0xA01;
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x79, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x79), 4);
  EXPECT_TRUE(bus_->SentOn(link_).empty());
  // A record search is refused at once; PTZ codes by the table.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_QUERY_RECFILE, 0x76, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_QUERY_RECFILE, 0x76), NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
  EXPECT_EQ(Mod().PtzCode(21), 9u);
  EXPECT_EQ(Mod().PtzCode(16), 14u);
  EXPECT_EQ(Mod().PtzCode(25), 0u);
}

TEST_F(OwspModule, OverlongPacketsAndShortRecordsAreDropped) {
  ASSERT_NO_FATAL_FAILURE(Playing(0x79));
  Bytes huge = {0x00, 0x30, 0x00, 0x00, 1, 0, 0, 0};  // announces 3 MB
  Device(huge);
  Device(Packet({Tlv(42, {})}));                   // a login answer without its value
  Device(Packet({Tlv(199, Bytes(5, 0)), Tlv(100, kIdr)}));  // a short format record ends the packet
  Device(Packet({Tlv(100, kIdr)}));
  auto up = Media(0x79);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(Mod().DeviceCount(), 1u);
}

TEST_F(OwspModule, TimeLimitsAndALostLink) {
  bus_->Order(Connect(0x7A, 1));
  for (int i = 0; i < 120; ++i) bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x7A), 6);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  // A login never answered: the open hears 1, the device goes at 120 s.
  bus_->Order(Connect(0x7B, 1));
  ASSERT_NO_FATAL_FAILURE(Accept());
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x7B, 8));
  for (int i = 0; i < 120; ++i) bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x7B), 1);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  // A lost command link: the playing camera is told (200), and a new open
  // cannot go out until a connect logs in again.
  ASSERT_NO_FATAL_FAILURE(Playing(0x7C));
  bus_->DeviceClosed(link_, busId_);
  auto notes = bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, 0x7C);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(GetLe32(notes[0], 28), 200u);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x7C, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x7C), 4);
  bus_->Clear();
  bus_->Order(Connect(0x7D, 2));
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), 1u);
}

}  // namespace
