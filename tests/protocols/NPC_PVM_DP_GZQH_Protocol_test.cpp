// The GZQH module on the fake bus in manual mode: the link as its login,
// live play with the I-frame rule and audio, PTZ values, resynchronisation
// and the bounds, the time limits and lost links.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/gzqh/NPC_PVM_DP_GZQH_Protocol.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kVendor = 2140;
constexpr NPC_DWORD kCam = 0x55;

// Builds a device packet: a 23-byte head, then the body. The magic takes bytes 0 to 3, the op is
// little-endian at 4 and the length at 15 counts the body alone, so a two-byte body gives length 2
// and 25 bytes in all. The other head bytes stay zero.
Bytes Pkt(const char* magic, uint16_t op, const Bytes& body = {}) {
  Bytes b(23);
  std::memcpy(b.data(), magic, 4);
  PutLe16(b, 4, op);
  PutLe32(b, 15, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The elementary stream starts after 13 zero bytes of body, so the 19 bytes of kIdr make a body of
// 32.
Bytes Video(const Bytes& es) {
  Bytes body(13, 0);
  body.insert(body.end(), es.begin(), es.end());
  return Pkt("MO_V", 1, body);
}

// The body is 17 zero bytes, 160 bytes of sound and the sample rate in the last two, 179 in all.
Bytes Audio(uint16_t rate, uint8_t fill) {
  Bytes body(179, 0);
  for (size_t i = 17; i < 177; ++i) body[i] = fill;
  PutLe16(body, 177, rate);
  return Pkt("MO_V", 2, body);
}

// The low five bits of the byte after each start code give the NAL type: 0x67 is a parameter set
// (7) and 0x65 an IDR slice (5), while the 0x41 in kP is a non-IDR slice (1). That difference is
// what the I-frame gate is tested with.
const Bytes kIdr = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88, 0x84};
const Bytes kP = {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 0x9a};

// Each test puts orders in on the camera side with Order, plays the device with Accept and Device,
// and reads the results back from what the fake bus recorded. The records pile up until Clear, so
// counts include earlier steps while LastResult looks at the newest answer only.
class GzqhModule : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = DpFakeBus::Make<NPC_C_PVM_DP_GZQH_Protocol>(kVendor);
    // Time moves only through Advance, so a limit of 120 s costs no waiting and no timer runs
    // between two steps of a test.
    bus_->UseManualClock();
  }
  NPC_C_PVM_DP_GZQH_Protocol& Mod() { return static_cast<NPC_C_PVM_DP_GZQH_Protocol&>(bus_->Module()); }
  Bytes LastConnect() {
    auto c = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    return c.empty() ? Bytes() : c.back();
  }
  // Answers the newest connect request and keeps the link id found at offset 184 of it. Device and
  // Sent use that id, so every new connect must pass through here before they are used again.
  NPC_DWORD Accept(NPC_INT result = 0) {
    Bytes req = LastConnect();
    EXPECT_FALSE(req.empty());
    link_ = GetLe32(req, 184);
    bus_->AnswerConnect(req, result, busId_);
    return link_;
  }
  // Returns -1 when no answer has come up, so a missing answer can't pass for the success value 0.
  NPC_INT LastResult(NPC_DWORD orderId, NPC_DWORD cam = kCam) {
    auto u = bus_->Up(orderId, cam);
    return u.empty() ? -1 : NPC_INT(GetLe32(u.back(), 16));
  }
  size_t Answers(NPC_DWORD orderId, NPC_DWORD cam = kCam) { return bus_->Up(orderId, cam).size(); }
  // The address and device id stay the same whichever camera asks, which is how two cameras come
  // to compete for one device.
  Bytes ConnectOrder(NPC_DWORD cam = kCam, const std::string& devId = "QH-1") {
    return MakeConnectOrder(kVendor, cam, "10.1.1.1", 6000, "u", "p", 1, 0, 0, devId);
  }
  // Offsets in words count from the start of the message, not the body. The body starts at 24 with
  // the camera id, so offset 28 is its second word.
  Bytes CamOrder(NPC_DWORD id, size_t body, std::map<size_t, uint32_t> words = {}, NPC_DWORD cam = kCam) {
    Bytes m = MakeOrder(id, kVendor, cam, body);
    for (auto [off, v] : words) PutLe32(m, off, v);
    return m;
  }
  void Device(const Bytes& b) { bus_->DeviceBytes(link_, busId_, b); }
  // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test as well.
  void Connected() {
    bus_->Order(ConnectOrder());
    Accept();
    ASSERT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
  }
  void Playing() {
    ASSERT_NO_FATAL_FAILURE(Connected());
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
    Device(Pkt("MO_O", 5, {0, 0}));
    ASSERT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 0);
  }
  std::vector<Bytes> Media() { return bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam); }
  std::vector<Bytes> Sent() { return bus_->SentOn(link_); }

  std::unique_ptr<DpFakeBus> bus_;
  NPC_DWORD link_ = 0, busId_ = 0x700;
};

TEST_F(GzqhModule, TheLinkIsTheLoginAndASecondConnectToTheDeviceFails) {
  bus_->Order(ConnectOrder());
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0u);
  Accept();
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
  bus_->Order(ConnectOrder(0x56));
  // Refused at once, without a link answer from the test.
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x56), 2);
  // After the first camera goes (not playing), a new connect succeeds.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_DISCONNECT), 0);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  bus_->Order(ConnectOrder(0x56));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x56), 1u);  // still the 2 from before
  Accept();
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x56), 0);
}

TEST_F(GzqhModule, FailedLinksAndTheLinkTimeLimit) {
  bus_->Order(ConnectOrder());
  Accept(1003);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 3);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  // No final answer: 6 after 120 s, the device gone.
  bus_->Order(ConnectOrder());
  for (int i = 0; i < 119; ++i) bus_->Advance(1000);
  // The one answer counted here is the 3 from the failed link above; the second connect is still
  // open after 119 s.
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1u);
  bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 6);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  EXPECT_EQ(Mod().ConnCount(), 0u);
}

TEST_F(GzqhModule, LiveVideoFromTheFirstIFrameAndAudioBeside) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8, {{28, 1}}));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // The word at offset 28 of the order comes back as the one-byte body of both start packets.
  EXPECT_EQ(sent[0], Pkt("MO_O", 4, {1}));
  EXPECT_EQ(sent[1], Pkt("MO_O", 8, {1}));
  // Media before the start answer are not passed.
  Device(Video(kIdr));
  EXPECT_TRUE(Media().empty());
  Device(Pkt("MO_O", 5, {0, 0}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 0);
  bus_->split = {7, 1, 30};
  // Five packets go in and four come up. This leading P-frame is dropped, which also shows that
  // the I-frame sent before the start answer did not open the gate.
  Bytes stream = Video(kP);
  for (const Bytes& b : {Audio(8000, 0x11), Video(kIdr), Video(kP), Audio(16000, 0x22)})
    stream.insert(stream.end(), b.begin(), b.end());
  Device(stream);
  auto up = Media();
  ASSERT_EQ(up.size(), 4u);
  // The audio before the I-frame passes (no gate for audio).
  EXPECT_EQ(GetLe32(up[0], 28), NPC_D_MON_MEDIA_TYPE_AUDIO);
  // The 64-byte media head starts at 28, behind the camera id, so word 8 lies at 60 and the
  // payload at 92.
  EXPECT_EQ(GetLe32(up[0], 28 + 8 * 4), 26u);
  EXPECT_EQ(GetLe32(up[0], 28 + 10 * 4), 8000u);
  EXPECT_EQ(Bytes(up[0].begin() + 92, up[0].end()), Bytes(160, 0x11));
  EXPECT_EQ(Bytes(up[1].begin() + 92, up[1].end()), kIdr);
  EXPECT_EQ(GetLe32(up[1], 28 + 7 * 4), NPC_D_MON_FRAME_TYPE_I);
  EXPECT_EQ(GetLe32(up[1], 28 + 6 * 4), 25u);
  EXPECT_EQ(Bytes(up[2].begin() + 92, up[2].end()), kP);
  EXPECT_EQ(GetLe32(up[3], 28 + 10 * 4), 16000u);
}

TEST_F(GzqhModule, ARefusedStartAnswersItsResultAndFreesTheCamera) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
  // This answers the second open. The first is still waiting for the device, and the op 5 packet
  // below answers it.
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 3);  // not in play state 0
  Device(Pkt("MO_O", 5, {7, 0}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 7);
  // Another open may follow.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
  Device(Pkt("MO_O", 5, {0, 0}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 0);
}

TEST_F(GzqhModule, PtzSendsTheControlValues) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  struct Case {
    // One command may need several control packets, sent in the listed order. Command 25 sends
    // none and is still answered with 0.
    uint32_t command;
    std::vector<uint8_t> values;
  } cases[] = {{0, {0, 3}}, {21, {1, 4}}, {22, {2, 5}}, {23, {4}}, {24, {1}}, {25, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Sent is compared as a whole, so the packets of the previous case have to go first.
    bus_->Clear();
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_PTZ, 8, {{28, c.command}}));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PTZ), 0);
    std::vector<Bytes> want;
    for (uint8_t v : c.values) want.push_back(Pkt("MO_O", 250, {v, 4}));
    EXPECT_EQ(Sent(), want);
  }
}

TEST_F(GzqhModule, ParameterSetsOnlyAndGarbageGoThroughTheHeadSearch) {
  ASSERT_NO_FATAL_FAILURE(Playing());
  // A video packet of parameter sets only: dropped, the gate reset, and the
  // next bytes searched for a head confirmed by the magic after it.
  Device(Video(kIdr));
  Device(Video({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce}));
  Bytes stream = {'x', 'y', 'z'};
  for (const Bytes& b : {Video(kP), Video(kIdr), Video(kP)}) stream.insert(stream.end(), b.begin(), b.end());
  Device(stream);
  auto up = Media();
  // The P-frame right behind the junk is missing because the reset gate waits for a new I-frame.
  ASSERT_EQ(up.size(), 3u);  // the first I-frame, then (after the reset) the I- and P-frame
  EXPECT_EQ(Bytes(up[1].begin() + 92, up[1].end()), kIdr);
  EXPECT_EQ(Bytes(up[2].begin() + 92, up[2].end()), kP);
  // A head announcing 2 MB or more empties the history; 3 MB of garbage is
  // not kept.
  bus_->Clear();
  Bytes huge = Pkt("MO_V", 1);
  // 0x200000 is exactly 2 MB, the smallest length the rule above covers. Only the head is sent,
  // with no body behind it.
  PutLe32(huge, 15, 0x200000);
  Device(huge);
  // 0x5A is not the first letter of the magic, so no byte of the junk can begin a head.
  Bytes junk(3 * 1024 * 1024, 0x5A);
  Device(junk);
  for (const Bytes& b : {Video(kIdr), Video(kP)}) Device(b);
  up = Media();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(Bytes(up[0].begin() + 92, up[0].end()), kIdr);
}

TEST_F(GzqhModule, CloseAndDisconnectAreAnsweredByTheTimer) {
  ASSERT_NO_FATAL_FAILURE(Playing());
  // Drops the start packets, so that Sent holds only what the close produces.
  bus_->Clear();
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CLOSE_REALPLAY, 4));
  EXPECT_EQ(Sent(), (std::vector<Bytes>{Pkt("MO_O", 6), Pkt("MO_O", 10)}));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CLOSE_REALPLAY), 0u);
  bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CLOSE_REALPLAY), 0);
  // A disconnect while playing: stopped, answered by the timer, then gone.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
  Device(Pkt("MO_O", 5, {0, 0}));
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, 4));
  // Unlike the disconnect of an idle camera, which is answered within the order itself, this one
  // waits for the next timer pass.
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_CAMERA_DISCONNECT), 0u);
  bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_DISCONNECT), 0);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  EXPECT_EQ(Mod().ConnCount(), 0u);
}

TEST_F(GzqhModule, KeepAliveSilenceEndsTheDeviceAndTellsTheCamera) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  // No answer yet: never timed out by the keep-alive rule.
  for (int i = 0; i < 200; ++i) bus_->Advance(1000);
  EXPECT_EQ(Mod().DeviceCount(), 1u);
  int keepalives = 0;
  for (const Bytes& b : Sent()) keepalives += b == Pkt("MO_O", 255);
  // 200 s at one every 5 s makes 40.
  EXPECT_EQ(keepalives, 40);  // every 5 s
  // The first answer starts the silence count: the device is still there 119 s later and gone at
  // 120 s.
  Device(Pkt("MO_O", 255));
  for (int i = 0; i < 119; ++i) bus_->Advance(1000);
  EXPECT_EQ(Mod().DeviceCount(), 1u);
  bus_->Advance(1000);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  auto notes = bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(GetLe32(notes[0], 28), 1005u);
}

TEST_F(GzqhModule, ALostLinkAnswersOrTellsTheCamera) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
  bus_->DeviceClosed(link_, busId_);
  // An open still waiting for the device gets the lost link as its own answer, 4, in place of a
  // notice.
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), 4);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  ASSERT_NO_FATAL_FAILURE(Playing());
  bus_->DeviceClosed(link_, busId_);
  auto notes = bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam);
  // Nothing was cleared since the first lost link, so a single notice proves that the loss during
  // the pending open sent none.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(GetLe32(notes[0], 28), 1u);
  // A redirect restarts the decoder and the head search.
  ASSERT_NO_FATAL_FAILURE(Playing());
  bus_->Clear();
  bus_->Redirect(link_, busId_);
  auto up = Media();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(GetLe32(up[0], 28), NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER);
}

TEST_F(GzqhModule, OrdersItDoesNotServeAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Connected());
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_START_TALK, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_TALK), NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_PTZ, 8, {{28, 21}}, 0x999));
  // No camera 0x999 was ever connected, so the PTZ order is answered with 1 under that id.
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PTZ, 0x999), 1);
}

}  // namespace
