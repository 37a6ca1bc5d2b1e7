// The TBQS module on the fake bus in manual mode: one link per camera with
// its login, live play of device-framed media, the 120 s limits, framing
// errors and lost links.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/tbqs/NPC_PVM_DP_TBQS_Protocol.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kVendor = 1007;
// LastResult, Answers and CamOrder take this camera unless told otherwise; only the table test at
// the end uses other ids.
constexpr NPC_DWORD kCam = 0x61;

// The front written here field by field, as the device does.
Bytes Packet(uint32_t func, const Bytes& body, int32_t result = 0) {
  // The length stands twice: at 4 with the 40 bytes of the front counted in, at 36 for the body
  // alone. A 72-byte login body gives 112 and 72. Words not set here stay zero.
  Bytes b(40);
  PutLe32(b, 0, 0xFFFFFFFF);
  PutLe32(b, 4, uint32_t(40 + body.size()));
  PutLe16(b, 16, 0x0100);
  // 1 marks an answer. Tests that compare a request built here put 0 over it.
  PutLe16(b, 18, 1);
  PutLe32(b, 20, func);
  PutLe32(b, 32, uint32_t(result));
  PutLe32(b, 36, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes LoginAnswer(uint32_t id, int32_t result = 0) {
  Bytes body(72, 0);
  // Byte 104 of the whole packet. The module has to keep this id, since an open sends it back as
  // its first word.
  PutLe32(body, 64, id);
  PutLe32(body, 68, 9);
  return Packet(0x60001, body, result);
}

Bytes Media(uint32_t frameType, const Bytes& payload) {
  // Four bytes, then a 64-byte frame head, then the payload. Word 2 of the head lies at 12 and
  // word 7 at 32. The head's last word, at 64, stays zero here but reaches the camera holding the
  // payload length.
  Bytes body(68, 0);
  PutLe32(body, 4 + 2 * 4, 10);
  PutLe32(body, 4 + 7 * 4, frameType);
  body.insert(body.end(), payload.begin(), payload.end());
  return Packet(0x60102, body);
}

class TbqsModule : public ::testing::Test {
 protected:
  // Some tests call this again halfway to start over with a new bus and module. Time then moves
  // only through Advance, so the 120 s limits cost no real waiting.
  void SetUp() override {
    bus_ = DpFakeBus::Make<NPC_C_PVM_DP_TBQS_Protocol>(kVendor);
    bus_->UseManualClock();
  }
  NPC_C_PVM_DP_TBQS_Protocol& Mod() { return static_cast<NPC_C_PVM_DP_TBQS_Protocol&>(bus_->Module()); }
  // Plays the bus finishing a TCP connect. The newest connect request carries the module's link
  // number at 184, which Device and SentOn need afterwards, so this must run before any device
  // bytes.
  NPC_DWORD Accept(NPC_INT result = 0) {
    auto c = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    EXPECT_FALSE(c.empty());
    link_ = GetLe32(c.back(), 184);
    bus_->AnswerConnect(c.back(), result, busId_);
    return link_;
  }
  // -1 means no answer came, so a missing answer fails a check for 0 as well as one for an error
  // code. Older answers to the same order are passed over.
  NPC_INT LastResult(NPC_DWORD orderId, NPC_DWORD cam = kCam) {
    auto u = bus_->Up(orderId, cam);
    return u.empty() ? -1 : NPC_INT(GetLe32(u.back(), 16));
  }
  size_t Answers(NPC_DWORD orderId, NPC_DWORD cam = kCam) { return bus_->Up(orderId, cam).size(); }
  // Offsets in words count from the start of the message, not of the body: 28 is the word right
  // after the camera id.
  Bytes CamOrder(NPC_DWORD id, size_t body, std::map<size_t, uint32_t> words = {}, NPC_DWORD cam = kCam) {
    Bytes m = MakeOrder(id, kVendor, cam, body);
    for (auto [off, v] : words) PutLe32(m, off, v);
    return m;
  }
  void Device(const Bytes& b) { bus_->DeviceBytes(link_, busId_, b); }
  // The ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
  // test as well.
  void LoggedIn(int ch = 3) {
    bus_->Order(MakeConnectOrder(kVendor, kCam, "10.2.2.2", 5000, "admin", "secret", ch, 0));
    Accept();
    Device(LoginAnswer(0xABCD));
    ASSERT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
  }
  void Playing() {
    ASSERT_NO_FATAL_FAILURE(LoggedIn());
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8, {{28, 0xFFFFFFFF}}));
    Device(Packet(0x60003, {}));
    ASSERT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 0);
  }

  std::unique_ptr<DpFakeBus> bus_;
  // link_ is the module's number for the link, read by Accept; busId_ is the number the fake bus
  // hands back for it. Device bytes need both.
  NPC_DWORD link_ = 0, busId_ = 0x900;
};

TEST_F(TbqsModule, ConnectLogsInOnItsOwnLink) {
  bus_->Order(MakeConnectOrder(kVendor, kCam, "10.2.2.2", 5000, "admin", "secret", 3, 1));
  // The order stays open through the link setup and the login; the link alone does not answer it.
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0u);
  Accept();
  auto sent = bus_->SentOn(link_);
  ASSERT_EQ(sent.size(), 1u);
  // User name at 0, password at 32, and zeros from 64 on, where the answer has the login id.
  Bytes body(72, 0);
  std::memcpy(body.data(), "admin", 5);
  std::memcpy(body.data() + 32, "secret", 6);
  Bytes want = Packet(0x60001, body);
  PutLe16(want, 18, 0);  // a request
  EXPECT_EQ(sent[0], want);
  Device(LoginAnswer(0xABCD));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
  // The open carries the login id, the channel and the camera's stream (1;
  // the order's -1 keeps it).
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8, {{28, 0xFFFFFFFF}}));
  Bytes open(24, 0);
  PutLe32(open, 0, 0xABCD);
  PutLe32(open, 4, 3);
  PutLe32(open, 8, 1);
  Bytes wantOpen = Packet(0x60003, open);
  PutLe16(wantOpen, 18, 0);
  EXPECT_EQ(bus_->SentOn(link_).back(), wantOpen);
}

TEST_F(TbqsModule, Refusals) {
  struct Case {
    const char* name;
    NPC_INT linkResult;
    int32_t loginResult;
    NPC_INT want;
  } cases[] = {{"link failed", 1003, 0, 2}, {"login refused", 0, 5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh module for each case; otherwise LastResult could return the answer of the case
    // before.
    SetUp();
    bus_->Order(MakeConnectOrder(kVendor, kCam, "10.2.2.2", 5000, "admin", "x", 0, 0));
    Accept(c.linkResult);
    if (c.linkResult == 0) Device(LoginAnswer(1, c.loginResult));
    // Neither the bus's 1003 nor the device's 5 is passed up: they come out as 2 and 4.
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), c.want);
    // Not logged in: an open is refused with 3.
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 3);
  }
  // A refused open: 4.
  SetUp();
  ASSERT_NO_FATAL_FAILURE(LoggedIn());
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
  Device(Packet(0x60003, {}, 1));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 4);
}

TEST_F(TbqsModule, TimeLimitsOf120Seconds) {
  bus_->Order(MakeConnectOrder(kVendor, kCam, "10.2.2.2", 5000, "admin", "x", 0, 0));
  // The link request is left unanswered here, so the limit also covers a connect the bus never
  // finishes. After 119 s there is still no answer; the 120th second brings the 3.
  for (int i = 0; i < 119; ++i) bus_->Advance(1000);
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0u);
  bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 3);
  // A device that never answers the login, then an open that is never answered.
  SetUp();
  bus_->Order(MakeConnectOrder(kVendor, kCam, "10.2.2.2", 5000, "admin", "x", 0, 0));
  Accept();
  for (int i = 0; i < 120; ++i) bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 3);
  SetUp();
  ASSERT_NO_FATAL_FAILURE(LoggedIn());
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
  for (int i = 0; i < 120; ++i) bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 3);
}

TEST_F(TbqsModule, MediaPassOnlyWhilePlayingWithTheDevicesHead) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn());
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
  Device(Media(2, {1, 2, 3}));  // before the open answer
  Device(Packet(0x60003, {}));
  // Split at every byte, and two packets in one piece, give the same frames.
  bus_->split = {1};
  // 40 + 68 + 5 = 113 bytes come in one at a time, and the module has to hold them until the
  // packet is whole.
  Device(Media(1, {0, 0, 0, 1, 0x65}));
  bus_->split.clear();
  Bytes two = Media(2, {0, 0, 0, 1, 0x41});
  Bytes more = Packet(0x60102, Bytes(64, 0));  // 104 bytes: no payload, dropped
  two.insert(two.end(), more.begin(), more.end());
  Device(two);
  auto up = bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam);
  // Only the 0x65 and the 0x41 frame count: the one sent before the open answer and the one
  // without payload leave no trace.
  ASSERT_EQ(up.size(), 2u);
  // The payload starts at 92: 28 bytes of message, then the 64-byte frame head.
  EXPECT_EQ(Bytes(up[0].begin() + 92, up[0].end()), (Bytes{0, 0, 0, 1, 0x65}));
  EXPECT_EQ(GetLe32(up[0], 28 + 7 * 4), 1u);  // the device's frame type, passed on
  EXPECT_EQ(GetLe32(up[0], 28 + 2 * 4), 10u);
  EXPECT_EQ(GetLe32(up[0], 88), 5u);
  // After the close order, nothing more.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CLOSE_REALPLAY, 4));
  // Sent before the device has answered the close, so it is the order itself that must stop the
  // frames.
  Device(Media(2, {9}));
  EXPECT_EQ(bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam).size(), 2u);
  Device(Packet(0x60004, {}, 7));  // any result closes
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CLOSE_REALPLAY), 0);
}

TEST_F(TbqsModule, AWrongFrontEmptiesTheBufferAndTheNextPacketIsTaken) {
  ASSERT_NO_FATAL_FAILURE(Playing());
  // 18 bytes are fewer than a front, yet must be thrown out at once. If the module kept them until
  // 40 were in, the media packet would be joined to them and lost with them.
  Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  Device(junk);
  Device(Media(1, {0, 0, 0, 1, 0x65}));
  EXPECT_EQ(bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam).size(), 1u);
  // The report shows at most 64 bytes.
  const Bytes big(500, 0xAB);
  const std::string text = NPC_F_PVM_DP_TBQS_FramingErrorText(big.data(), big.size());
  EXPECT_NE(text.find("iProRecvDataLen: 500."), std::string::npos);
  size_t hex = 0;
  for (size_t at = text.find("AB "); at != std::string::npos; at = text.find("AB ", at + 3)) ++hex;
  EXPECT_EQ(hex, 64u);
  // A packet announced over 0x13FFFFF bytes is not waited for.
  Bytes huge = Packet(0x60102, {});
  PutLe32(huge, 4, 0x1400000);
  Device(huge);
  Device(Media(2, {0, 0, 0, 1, 0x41}));
  EXPECT_EQ(bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam).size(), 2u);
}

TEST_F(TbqsModule, ALostLinkIsToldAndACloseAfterItSucceedsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Playing());
  bus_->DeviceClosed(link_, busId_);
  auto notes = bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(GetLe32(notes[0], 28), 1u);
  // Drops the sends made by Playing, so the empty checks below speak only of what follows the lost
  // link.
  bus_->Clear();
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CLOSE_REALPLAY, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CLOSE_REALPLAY), 0);
  EXPECT_TRUE(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_SEND_DATA).empty());
  // The disconnect deletes the record without asking the bus again.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_DISCONNECT), 0);
  EXPECT_TRUE(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).empty());
  EXPECT_EQ(Mod().CameraCount(), 0u);
}

TEST_F(TbqsModule, PtzIsAnsweredAndOtherOrdersRefusedAndTheTableBounded) {
  ASSERT_NO_FATAL_FAILURE(LoggedIn());
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_PTZ, 8, {{28, 21}}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PTZ), 0);
  // Stands for the orders this module does not know: they get an error answer instead of silence.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_FORCE_I_FRAME, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_FORCE_I_FRAME), NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
  SetUp();
  // None of these links is ever accepted, so a camera takes its place in the table with the order,
  // not with the login.
  for (NPC_DWORD i = 0; i < 256; ++i)
    bus_->Order(MakeConnectOrder(kVendor, 0x1000 + i, "10.2.2.2", 5000, "admin", "x", 0, 0));
  EXPECT_EQ(Mod().CameraCount(), 256u);
  // Camera 257 finds the table full and is answered at once, with the same 2 as a failed link.
  bus_->Order(MakeConnectOrder(kVendor, 0x2000, "10.2.2.2", 5000, "admin", "x", 0, 0));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x2000), 2);
}

}  // namespace
