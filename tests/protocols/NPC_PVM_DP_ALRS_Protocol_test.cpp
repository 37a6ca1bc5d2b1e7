// The ALRS module on the fake bus in manual mode: the command link with its
// login and heartbeat, the media link with numbered packets and "RSFm"
// frames, PTZ, the time limits and lost links.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/alrs/NPC_PVM_DP_ALRS_Protocol.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kVendor = 2150;
constexpr NPC_DWORD kCam = 0x81;

// Builds a whole command message: a 16-byte head with the result at offset 2, the type at 4 and
// the body length at 8, then the body. Bytes 6 and 7, where a PTZ request carries its code, stay
// zero.
Bytes Cmd(uint16_t type, const Bytes& body, uint16_t result = 0) {
  Bytes b(16, 0);
  PutLe16(b, 2, result);
  PutLe16(b, 4, type);
  PutLe32(b, 8, uint32_t(body.size()));
  for (uint8_t x : body) b.push_back(x);
  return b;
}

// The id sits at body offset 160, so at 176 of the message. The module must repeat it in its
// realplay request, which is why the tests use a recognisable value such as 0x1234.
Bytes LoginReply(uint16_t result, uint32_t id) {
  Bytes body(164, 0);
  PutLe32(body, 160, id);
  return Cmd(31, body, result);
}

// One packet: number n of count, with the frame head when n is 0.
Bytes Pkt(uint16_t count, uint16_t n, char kind, const Bytes& payload) {
  // The 12-byte head holds the packet count at 2, this packet's number at 8 and the body length at
  // 10. That length is 16 bits wide and includes the frame head: five payload bytes in packet 0
  // give 45.
  Bytes p(12, 0);
  PutLe16(p, 2, count);
  PutLe16(p, 8, n);
  Bytes body;
  if (n == 0) {
    body.assign(40, 0);
    std::memcpy(body.data(), "RSFm", 4);
    body[4] = uint8_t(kind);
    // For video this word packs the width in its low half and the height in its high half, 352 and
    // 288 here; for audio it is the sample rate.
    PutLe32(body, 32, kind == 'A' ? 8000u : (352u | (288u << 16)));
    body[36] = kind == 'A' ? 1 : 25;
    body[37] = 8;
  }
  for (uint8_t x : payload) body.push_back(x);
  PutLe16(p, 10, uint16_t(body.size()));
  for (uint8_t x : body) p.push_back(x);
  return p;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& x : parts)
    for (uint8_t y : x) b.push_back(y);
  return b;
}

// The two ids of one connection: mod is the module's own, read from its connect request, and bus
// is the one the test hands out. Injecting bytes or closing a link needs both.
struct Link {
  NPC_DWORD mod = 0, bus = 0;
};

class AlrsModule : public ::testing::Test {
 protected:
  // Tests also call this midway to start afresh. The assignment destroys the previous bus, and its
  // hold on the clock, before the new one takes the clock over. Links from before then are no
  // longer usable.
  void SetUp() override {
    bus_ = DpFakeBus::Make<NPC_C_PVM_DP_ALRS_Protocol>(kVendor);
    bus_->UseManualClock();
  }
  NPC_C_PVM_DP_ALRS_Protocol& Mod() { return static_cast<NPC_C_PVM_DP_ALRS_Protocol&>(bus_->Module()); }
  // Answers the newest connect request, so call it right after the order that makes the module
  // open a link. The module's connection id is at offset 184 of the request.
  Link Accept(NPC_INT result = 0) {
    auto c = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    EXPECT_FALSE(c.empty());
    Link l{GetLe32(c.back(), 184), nextBus_++};
    bus_->AnswerConnect(c.back(), result, l.bus);
    return l;
  }
  // Reads the newest answer to the order. -1 means that none has arrived, which keeps a missing
  // answer apart from success (0).
  NPC_INT LastResult(NPC_DWORD orderId, NPC_DWORD cam = kCam) {
    auto u = bus_->Up(orderId, cam);
    return u.empty() ? -1 : NPC_INT(GetLe32(u.back(), 16));
  }
  // The keys of words are offsets from the start of the whole message, not of its body.
  Bytes CamOrder(NPC_DWORD id, size_t body, std::map<size_t, uint32_t> words = {}, NPC_DWORD cam = kCam) {
    Bytes m = MakeOrder(id, kVendor, cam, body);
    for (auto [off, v] : words) PutLe32(m, off, v);
    return m;
  }
  Bytes Connect(NPC_DWORD cam = kCam, int ch = 2, const std::string& pwd = "pw") {
    return MakeConnectOrder(kVendor, cam, "10.4.4.4", 7000, "admin", pwd, ch, 0);
  }
  // Brings the default camera, channel 2 and stream 0, to the connected state and returns the
  // command link. Playing relies on this having run first.
  Link LoggedIn() {
    bus_->Order(Connect());
    Link order = Accept();
    bus_->DeviceBytes(order.mod, order.bus, LoginReply(0, 0x1234));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
    return order;
  }
  // Realplay opens a second link of its own, and the reply of type 71 arrives there. A nonzero
  // result must come back unchanged as the order's answer.
  Link Playing(uint16_t result = 0) {
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8));
    Link media = Accept();
    bus_->DeviceBytes(media.mod, media.bus, Cmd(71, {}, result));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY), result);
    return media;
  }
  std::vector<Bytes> Media() { return bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam); }

  std::unique_ptr<DpFakeBus> bus_;
  NPC_DWORD nextBus_ = 0xB00;
};

TEST_F(AlrsModule, LoginHeartbeatAndRealplayRequests) {
  bus_->Order(Connect());
  Link order = Accept();
  auto sent = bus_->SentOn(order.mod);
  ASSERT_EQ(sent.size(), 1u);
  // 96 is the 16-byte head plus an 80-byte body; the user name starts at 16 and the password 36
  // bytes later, at 52.
  ASSERT_EQ(sent[0].size(), 96u);
  EXPECT_EQ(GetLe16(sent[0], 4), 31u);
  EXPECT_EQ(GetLe32(sent[0], 8), 80u);
  EXPECT_EQ(std::string(sent[0].begin() + 16, sent[0].begin() + 21), "admin");
  EXPECT_EQ(std::string(sent[0].begin() + 52, sent[0].begin() + 54), "pw");
  bus_->DeviceBytes(order.mod, order.bus, LoginReply(0, 0x1234));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
  bus_->Advance(1000);
  EXPECT_EQ(bus_->SentOn(order.mod).back(), Cmd(32, {}));
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 8, {{28, 1}}));
  Link media = Accept();
  Bytes rp = Cmd(71, Bytes(12, 0));
  // The request names channel 2, then stream 1 as asked for in the order, then the id from the
  // login reply, which ties the media link to the login.
  PutLe32(rp, 16, 2);
  rp[20] = 1;
  PutLe32(rp, 24, 0x1234);
  EXPECT_EQ(bus_->SentOn(media.mod), std::vector<Bytes>{rp});
}

TEST_F(AlrsModule, ARealplayRefusalIsPassedOnAndPacketsStillFollow) {
  LoggedIn();
  Link media = Playing(5);
  // Reads alternate between 7 and 13 bytes, so the 12-byte packet heads and 40-byte frame heads
  // arrive in parts and must be reassembled.
  bus_->split = {7, 13};
  bus_->DeviceBytes(media.mod, media.bus,
                    Cat({Pkt(1, 0, 'P', {0, 0, 0, 1, 0x41}), Pkt(1, 0, 'A', Bytes(320, 0xD5)),
                         Pkt(2, 0, 'I', {0, 0, 0, 1, 0x65}), Pkt(2, 1, 'I', {7, 7}), Pkt(1, 0, 'A', Bytes(320, 0xD5)),
                         Pkt(1, 0, 'P', {0, 0, 0, 1, 0x41, 9})}));
  auto up = Media();
  ASSERT_EQ(up.size(), 3u);  // P-frame and audio before the first I-frame are dropped
  // Media bytes start at 92. The five bytes of packet 0 and the two of packet 1 come up joined as
  // one frame, without the frame head.
  EXPECT_EQ(Bytes(up[0].begin() + 92, up[0].end()), (Bytes{0, 0, 0, 1, 0x65, 7, 7}));
  EXPECT_EQ(GetLe32(up[0], 28 + 7 * 4), NPC_D_MON_FRAME_TYPE_I);
  EXPECT_EQ(GetLe32(up[0], 28 + 3 * 4), 352u);
  EXPECT_EQ(GetLe32(up[0], 28 + 4 * 4), 288u);
  EXPECT_EQ(GetLe32(up[1], 28), NPC_D_MON_MEDIA_TYPE_AUDIO);
  EXPECT_EQ(GetLe32(up[1], 28 + 8 * 4), 21u);
  EXPECT_EQ(GetLe32(up[1], 28 + 10 * 4), 8000u);
  EXPECT_EQ(up[1].size(), 92u + 320u);
}

TEST_F(AlrsModule, APacketNumberErrorDropsTheFrameUntilTheNextFrameStart) {
  LoggedIn();
  Link media = Playing();
  // Number 3 arrives where 2 is due, so the four-packet I-frame is given up.
  bus_->DeviceBytes(media.mod, media.bus,
                    Cat({Pkt(4, 0, 'I', {0, 0, 0, 1, 0x65}), Pkt(4, 1, 'I', {1}), Pkt(4, 3, 'I', {3}),
                         Pkt(1, 0, 'P', {0, 0, 0, 1, 0x41}), Pkt(1, 0, 'I', {0, 0, 0, 1, 0x65, 5})}));
  auto up = Media();
  ASSERT_EQ(up.size(), 1u);  // the broken I-frame lost; the P-frame after it waits for an I-frame
  EXPECT_EQ(Bytes(up[0].begin() + 92, up[0].end()), (Bytes{0, 0, 0, 1, 0x65, 5}));
  // Packet 0 shorter than its frame head, and a wrong tag, resynchronise too.
  Bytes shortPkt = {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 'R', 'S', 'F', 'm'};
  Bytes badTag = Pkt(1, 0, 'I', {1});
  // Offset 12 is the first byte after the packet head, the start of the "RSFm" tag.
  badTag[12] = 'X';
  bus_->DeviceBytes(media.mod, media.bus, Cat({shortPkt, badTag, Pkt(1, 0, 'I', {0, 0, 0, 1, 0x65, 6})}));
  // Earlier frames stay in the record, so two means that just the last, well-formed I-frame was
  // added.
  EXPECT_EQ(Media().size(), 2u);
}

TEST_F(AlrsModule, PtzCodesKindsAndTheStopRule) {
  Link order = LoggedIn();
  // The rows depend on their order, because the module remembers the last movement. Commands 21
  // and 28 become codes 1 and 8. The stop after 13 repeats code 13 with the stop word set, and a
  // second stop sends nothing. Command 30 has no code, yet is still answered 0.
  struct Case {
    uint32_t command;
    bool sent;
    uint16_t code;
    uint32_t stop, kind;
  } cases[] = {{0, true, 0, 1, 1},    {21, true, 1, 0, 4}, {28, true, 8, 0, 4},
               {13, true, 13, 0, 2},  {0, true, 13, 1, 1}, {0, false, 0, 0, 0},
               {30, false, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Sent messages accumulate, so each row is judged by how far the count grows.
    const size_t before = bus_->SentOn(order.mod).size();
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_PTZ, 8, {{28, c.command}}));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PTZ), 0);
    auto sent = bus_->SentOn(order.mod);
    ASSERT_EQ(sent.size(), before + (c.sent ? 1 : 0));
    if (!c.sent) continue;
    EXPECT_EQ(GetLe16(sent.back(), 6), c.code);
    EXPECT_EQ(GetLe32(sent.back(), 16), 2u);
    EXPECT_EQ(GetLe32(sent.back(), 20), c.stop);
    EXPECT_EQ(GetLe32(sent.back(), 24), c.kind);
  }
}

TEST_F(AlrsModule, LimitsAndRefusals) {
  // A password longer than the record's field is refused at the connect
  // (so no login text can outgrow its 36 bytes).
  bus_->Order(Connect(kCam, 2, std::string(32, 'p')));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 1);
  SetUp();
  bus_->Order(Connect());
  Accept();
  // Each step moves the clock by one second and runs the timer once, giving the module 120 chances
  // to notice the missing login reply.
  for (int i = 0; i < 120; ++i) bus_->Advance(1000);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 7);  // login sent, never answered
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  // A refused login passes the device's result on and ends the device.
  SetUp();
  bus_->Order(Connect());
  Link order = Accept();
  bus_->DeviceBytes(order.mod, order.bus, LoginReply(3, 0));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 3);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  // Same channel and stream: refused. Unserved orders: 2016.
  SetUp();
  LoggedIn();
  // A second camera on the same device with the channel and stream of the first gets 3 at once,
  // with no further link to answer.
  bus_->Order(Connect(0x82, 2));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x82), 3);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_FORCE_I_FRAME, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_FORCE_I_FRAME), NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP);
}

TEST_F(AlrsModule, HeartbeatSilenceAndLostLinks) {
  Link order = LoggedIn();
  // No reply ever: never timed out.
  for (int i = 0; i < 200; ++i) bus_->Advance(1000);
  EXPECT_EQ(Mod().DeviceCount(), 1u);
  // One heartbeat reply starts the silence check: the device that outlived 200 seconds without any
  // reply is now dropped within 120.
  bus_->DeviceBytes(order.mod, order.bus, Cmd(32, {}));
  for (int i = 0; i < 120; ++i) bus_->Advance(1000);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  ASSERT_EQ(bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam).size(), 1u);
  // A lost media link tells a playing camera (1); a lost command link tells
  // the connected ones (200).
  SetUp();
  // The link has to be taken again, since the old ids belonged to the bus that SetUp replaced.
  order = LoggedIn();
  Link media = Playing();
  bus_->DeviceClosed(media.mod, media.bus);
  auto notes = bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(GetLe32(notes[0], 28), 1u);
  // The command link outlives the lost media link, so closing it adds a second notice for the same
  // camera, found at index 1 because the record was not cleared.
  bus_->DeviceClosed(order.mod, order.bus);
  notes = bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, kCam);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(GetLe32(notes[1], 28), 200u);
}

}  // namespace
