// The Hanbang module on the fake bus in manual mode: the test plays the bus
// and the device, and the library clock is manual. Login with its two
// links, live play, the alarm priority, the stream information and the
// backlog rule, lost links, the time limits and broken media.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/bjhb/NPC_PVM_DP_BJHB_Protocol.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kVendor = 2050;
constexpr uint32_t kSession = 0x778899AA;

// Lays out a little-endian "SDVR" packet: magic at 0, session at 4, command at 8, body length at
// 10, result at 12, error at 14, then the body. The default result 1 suits the device's successful
// replies; a packet compared with one the module sent must pass 0.
Bytes Sdvr(uint32_t session, uint16_t cmd, const Bytes& body, uint16_t result = 1, uint16_t error = 0) {
  Bytes b(16);
  PutLe32(b, 0, 0x52564453);
  PutLe32(b, 4, session);
  PutLe16(b, 8, cmd);
  PutLe16(b, 10, uint16_t(body.size()));
  PutLe16(b, 12, result);
  PutLe16(b, 14, error);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// The word at +4 packs three values: the head length 16 in bits 0-8, the payload length from bit 9
// and the kind (3 video, 1 audio) from bit 28. A 160-byte audio payload gives 0x10014010. Payloads
// must stay under 512 KB or the length runs into the kind. A video packet without the key flag is
// a P-frame.
Bytes Hbms(bool video, bool key, const Bytes& payload) {
  Bytes b(16);
  std::memcpy(b.data(), "HBMS", 4);
  PutLe32(b, 4, 16u | (uint32_t(payload.size()) << 9) | (uint32_t(video ? 3 : 1) << 28));
  b[8] = key ? 1 : 0;
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// One TCP link under its two ids: the one the module chose in its connect request and the one the
// test assigned when answering. Bytes from the device need both, while looking up what was sent
// needs just the module's.
struct Link {
  NPC_DWORD mod = 0, bus = 0;
};

// Each test follows one pattern: an order goes in, the module asks the bus for a link, Accept
// answers it, DeviceBytes plays the device's reply and Results or Up reads what came back. The
// helpers build on each other: ToLoginRequest stops before the login reply, LoggedIn adds that
// reply and Playing needs a camera that is logged in.
class BjhbModule : public ::testing::Test {
 protected:
  // Also called by hand inside a test to get a fresh bus and module for each case. It leaves
  // nextBus_ and md5_ as they were.
  void SetUp() override {
    bus_ = DpFakeBus::Make<NPC_C_PVM_DP_BJHB_Protocol>(kVendor);
    bus_->UseManualClock();
  }
  // The unchecked cast holds because SetUp creates the bus with exactly this module class.
  NPC_C_PVM_DP_BJHB_Protocol& Mod() { return static_cast<NPC_C_PVM_DP_BJHB_Protocol&>(bus_->Module()); }

  Bytes LastConnect() {
    auto c = bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    return c.empty() ? Bytes() : c.back();
  }
  size_t Connects() { return bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(); }
  // Answers the newest connect request only, so it must be called after each order that opens a
  // link and before another link is requested. The module's own link id is read from offset 184 of
  // the request; the bus ids count up from 0x600, so no two links share one.
  Link Accept(NPC_INT result = 0) {
    Bytes req = LastConnect();
    EXPECT_FALSE(req.empty());
    Link l{GetLe32(req, 184), nextBus_++};
    bus_->AnswerConnect(req, result, l.bus);
    return l;
  }
  // Collects the result code at offset 16 of the answers to one order, so a test can check both
  // the value and how many answers were given.
  std::vector<NPC_INT> Results(NPC_DWORD orderId, NPC_DWORD cam = 0) {
    std::vector<NPC_INT> r;
    for (const Bytes& u : bus_->Up(orderId, cam)) r.push_back(NPC_INT(GetLe32(u, 16)));
    return r;
  }
  // A missing answer gives -1, which keeps it from passing for the success code 0.
  NPC_INT LastResult(NPC_DWORD orderId, NPC_DWORD cam = 0) {
    auto r = Results(orderId, cam);
    return r.empty() ? -1 : r.back();
  }
  // Address, port and user are fixed, so connects for several cameras meet on the same device and
  // share its login.
  Bytes Connect(NPC_DWORD cam, int ch, int stream = 0, const std::string& pwd = "123456") {
    return MakeConnectOrder(kVendor, cam, "10.0.0.9", 8101, "admin", pwd, ch, stream);
  }
  // The keys of words are offsets from the start of the whole message, not of its body; {28, 1}
  // writes the value 1 at byte 28.
  Bytes CamOrder(NPC_DWORD id, NPC_DWORD cam, size_t body, std::map<size_t, uint32_t> words = {}) {
    Bytes m = MakeOrder(id, kVendor, cam, body);
    for (auto [off, v] : words) PutLe32(m, off, v);
    return m;
  }
  // Up to the order link's login request; returns the order link.
  Link ToLoginRequest(uint8_t loginId = 0x5C) {
    // The first link only fetches the MD5 code. It is kept in md5_ so that a test can check later
    // that the module closes it.
    md5_ = Accept();
    auto sent = bus_->SentOn(md5_.mod);
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) {
      // The request carries session 0, as no login exists yet, and result 0.
      EXPECT_EQ(sent[0], Sdvr(0, 64, {}, 0));
    }
    // The first body byte is the login id that goes into the digest.
    bus_->DeviceBytes(md5_.mod, md5_.bus, Sdvr(0, 64, {loginId, 0, 0, 0}));
    EXPECT_EQ(Connects(), 1u);  // the order link waits a second
    bus_->Advance(1000);
    // The count covers everything recorded so far, so this helper fits only the first login on a
    // fresh bus.
    EXPECT_EQ(Connects(), 2u);
    return Accept();
  }
  Link LoggedIn(NPC_DWORD cam, int ch) {
    bus_->Order(Connect(cam, ch));
    Link order = ToLoginRequest();
    // The session in the head of this reply is the one the module must put into its later
    // requests.
    bus_->DeviceBytes(order.mod, order.bus, Sdvr(kSession, 0, {}));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, cam), 0);
    return order;
  }
  Link Playing(NPC_DWORD cam) {
    // Live play gets a TCP link of its own, separate from the order link, and the answer to the
    // order comes only with the device's reply to command 2.
    bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, cam, 8));
    Link media = Accept();
    bus_->DeviceBytes(media.mod, media.bus, Sdvr(kSession, 2, {}));
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, cam), 0);
    return media;
  }
  // In these messages the frame head starts at offset 28 with the media type, its eighth word (28
  // + 7 * 4 = 56) is the frame type, and the data start at 92.
  std::vector<Bytes> MediaUp(NPC_DWORD cam) { return bus_->Up(NPC_D_PVM_ORDER_MEDIA_DATA, cam); }

  std::unique_ptr<DpFakeBus> bus_;
  NPC_DWORD nextBus_ = 0x600;
  Link md5_;
};

TEST_F(BjhbModule, TwoChannelsShareOneLoginWithTheDigest) {
  bus_->Order(Connect(0x11, 1));
  // Both orders arrive before any login, so the second must join the waiting device instead of
  // opening another.
  bus_->Order(Connect(0x12, 2));
  EXPECT_EQ(Mod().DeviceCount(), 1u);
  Link order = ToLoginRequest(0x5C);
  auto sent = bus_->SentOn(order.mod);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 72u);
  uint8_t digest[16];
  // The expected digest uses the same login id and password that the helpers fed to the module.
  HB_MD5_enc(0x5C, "123456", digest);
  EXPECT_EQ(Bytes(sent[0].begin() + 48, sent[0].begin() + 64), Bytes(digest, digest + 16));
  EXPECT_EQ(std::string(sent[0].begin() + 16, sent[0].begin() + 21), "admin");
  // Neither camera may be answered before the device has accepted the login.
  EXPECT_TRUE(Results(NPC_D_PVM_ORDER_CAMERA_CONNECT).empty());
  bus_->DeviceBytes(order.mod, order.bus, Sdvr(kSession, 0, {}));
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x11), std::vector<NPC_INT>{0});
  EXPECT_EQ(Results(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x12), std::vector<NPC_INT>{0});
  // A second connect for channel 1, stream 0: 3 at once; a third channel is answered at once.
  bus_->Order(Connect(0x13, 1));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x13), 3);
  bus_->Order(Connect(0x14, 3));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x14), 0);
  // The first keep-alive right after the login, then every 10 s.
  bus_->Advance(100);
  // With the step before, 10.1 s pass after the login: enough for the first keep-alive and the one
  // 10 s later, too little for a third. It also takes the MD5-code link past its 10 s.
  bus_->Advance(5000);
  bus_->Advance(5000);
  int keepalives = 0;
  // Whole packets are compared, so the login request on the same link is not counted.
  for (const Bytes& b : bus_->SentOn(order.mod)) keepalives += b == Sdvr(kSession, 255, {}, 0);
  EXPECT_EQ(keepalives, 2);
  // The MD5-code link is closed 10 s after its request.
  bool md5Closed = false;
  // Offset 20 of a disconnect request holds the module's id of the link.
  for (const Bytes& d : bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT)) md5Closed |= GetLe32(d, 20) == md5_.mod;
  EXPECT_TRUE(md5Closed);
}

// The stages build on each other: each one plays the device a step further and then lets it fall
// silent or refuse. Without a login reply the camera is answered with 7 within 8 s, well before
// its own 32 s limit.
TEST_F(BjhbModule, TimeLimitsOfTheLoginAndOfAWaitingCamera) {
  struct Case {
    const char* name;
    int stage;  // 0: no connect answer, 1: no MD5 reply, 2: no login reply, 3: login refused
    uint64_t advanceMs;
    NPC_INT want;
  } cases[] = {
      // A camera waits 32 s at most, whatever the device's state.
      {"link never up", 0, 32000, 4},
      {"no MD5 code", 1, 32000, 4},
      {"no login reply", 2, 8000, 7},
      {"login refused", 3, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a new module; a device or timer left from the case before would change the
    // result.
    SetUp();
    bus_->Order(Connect(0x21, 1));
    if (c.stage >= 1) md5_ = Accept();
    if (c.stage >= 2) {
      bus_->DeviceBytes(md5_.mod, md5_.bus, Sdvr(0, 64, {1, 0, 0, 0}));
      bus_->Advance(1000);
      Link order = Accept();
      if (c.stage == 3) bus_->DeviceBytes(order.mod, order.bus, Sdvr(0, 0, {}, 0));
    }
    // Time moves in steps of a second, so the module gets its turn between them as it would with a
    // running clock.
    for (uint64_t t = 0; t < c.advanceMs; t += 1000) bus_->Advance(1000);
    // Comparing the whole list also catches a second answer to the same order.
    EXPECT_EQ(Results(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x21), std::vector<NPC_INT>{c.want});
    if (c.stage != 3) {
      EXPECT_EQ(Mod().DeviceCount(), 0u);
    }
  }
}

TEST_F(BjhbModule, LivePlayPassesFramesFromTheFirstIFrame) {
  Link order = LoggedIn(0x31, 2);
  // The word at offset 28 asks for the sub stream.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x31, 8, {{28, 1}}));
  Link media = Accept();
  auto monitor = bus_->SentOn(media.mod);
  ASSERT_EQ(monitor.size(), 1u);
  // 16 bytes of head and 21 of body.
  EXPECT_EQ(monitor[0].size(), 37u);
  EXPECT_EQ(monitor[0][16], 2);  // the channel unchanged
  EXPECT_EQ(monitor[0][17], 1);  // the sub stream of the order
  // A second open while this one runs: 2.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x31, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x31), 2);
  bus_->DeviceBytes(media.mod, media.bus, Sdvr(kSession, 2, {}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x31), 0);
  // The key-frame request on the order link.
  EXPECT_EQ(bus_->SentOn(order.mod).back(), Sdvr(kSession, 6, {}, 0));
  // P-frame and audio before the first I-frame go nowhere; an I-frame that
  // starts with its SPS gets a start code.
  bus_->split = {5, 3, 11};
  // The stream holds P, audio, I, P, audio. The first two come before an I-frame and are dropped,
  // which leaves three messages.
  Bytes stream = Hbms(true, false, {0x41, 1, 2});
  Bytes more = Hbms(false, false, Bytes(160, 0xD5));
  stream.insert(stream.end(), more.begin(), more.end());
  more = Hbms(true, true, {0x67, 0x42, 0x00, 0x1e});
  stream.insert(stream.end(), more.begin(), more.end());
  more = Hbms(true, false, {0x41, 9});
  stream.insert(stream.end(), more.begin(), more.end());
  more = Hbms(false, false, Bytes(160, 0xD5));
  stream.insert(stream.end(), more.begin(), more.end());
  bus_->DeviceBytes(media.mod, media.bus, stream);
  auto up = MediaUp(0x31);
  ASSERT_EQ(up.size(), 3u);
  // 0x67 is an H.264 SPS, so the 4 payload bytes come up as 8 with the start code in front. The
  // P-frame after it goes up unchanged.
  EXPECT_EQ(Bytes(up[0].begin() + 92, up[0].end()), (Bytes{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e}));
  EXPECT_EQ(GetLe32(up[0], 28 + 7 * 4), NPC_D_MON_FRAME_TYPE_I);
  EXPECT_EQ(Bytes(up[1].begin() + 92, up[1].end()), (Bytes{0x41, 9}));
  EXPECT_EQ(GetLe32(up[2], 28), NPC_D_MON_MEDIA_TYPE_AUDIO);
  EXPECT_EQ(up[2].size(), 92u + 160u);
}

TEST_F(BjhbModule, ARefusedMonitorKeepsTheCameraWaiting) {
  LoggedIn(0x32, 1);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x32, 8));
  Link media = Accept();
  // Result 0 with error 5 is a refusal, which the order reports as 3.
  bus_->DeviceBytes(media.mod, media.bus, Sdvr(kSession, 2, {}, 0, 5));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x32), 3);
  // Still in its monitor state: a new open is refused with 2, media pass nowhere.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x32, 8));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x32), 2);
  // An I-frame is used because it would pass if the camera were playing.
  bus_->DeviceBytes(media.mod, media.bus, Hbms(true, true, {0x65, 1}));
  EXPECT_TRUE(MediaUp(0x32).empty());
}

TEST_F(BjhbModule, ClosingTheOnlyCameraStopsLogsOutAndEndsTheDevice) {
  Link order = LoggedIn(0x33, 4);
  Link media = Playing(0x33);
  // Drops the record of the login and the play, so the counts below cover only what the close
  // causes.
  bus_->Clear();
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_CLOSE_REALPLAY, 0x33, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CLOSE_REALPLAY, 0x33), 0);
  auto sent = bus_->SentOn(order.mod);
  ASSERT_EQ(sent.size(), 2u);
  // The stop request counts channels from 0, unlike the monitor request, which carries the channel
  // unchanged: channel 4 is sent as 3.
  EXPECT_EQ(sent[0], Sdvr(kSession, 3, {3, 0, 0, 0}, 0));  // channel - 1
  // Login and logout share command 0; the logout has the session and an empty body.
  EXPECT_EQ(sent[1], Sdvr(kSession, 0, {}, 0));            // the logout
  std::vector<NPC_DWORD> closed;
  for (const Bytes& d : bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT)) closed.push_back(GetLe32(d, 20));
  EXPECT_NE(std::find(closed.begin(), closed.end(), media.mod), closed.end());
  EXPECT_NE(std::find(closed.begin(), closed.end(), order.mod), closed.end());
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  EXPECT_EQ(Mod().ConnCount(), 0u);
  // A following connect starts a new login.
  bus_->Order(Connect(0x34, 4));
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), 1u);
}

// The body is read as blocks of 128 flags indexed by channel: sensor at 0, loss at 128, motion at
// 256, blind at 384, and the device fault from 512. When several flags are set, one report goes
// up: motion wins over sensor, and blind over loss.
TEST_F(BjhbModule, AlarmReportsFollowTheKindOrder) {
  Link order = LoggedIn(0x41, 2);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_START_GET_ALARM, 0x41, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_GET_ALARM, 0x41), 0);
  struct Case {
    const char* name;
    std::vector<size_t> flags;  // offsets into the 528-byte body
    size_t bodyLen;
    NPC_INT type;
    NPC_DWORD camera;
    const char* text;
  } cases[] = {
      {"motion and sensor on channel 2", {256 + 2, 0 + 2}, 528, 2, 0x41, "移动侦测报警"},
      {"video blind before loss", {128 + 2, 384 + 2}, 528, 3, 0x41, "视频遮挡报警"},
      {"loss on channel 7: no camera", {128 + 7}, 528, 4, 0, "视频丢失报警"},
      {"sensor", {2}, 528, 5, 0x41, "探头报警"},
      {"device fault", {512 + 2}, 528, 1, 0x41, "设备故障报警"},
      {"no flag", {}, 528, 0, 0, ""},
      {"another length", {2}, 100, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus_->Clear();
    Bytes body(c.bodyLen, 0);
    for (size_t f : c.flags) body[f] = 1;
    // Reports share command 255 with the keep-alive reply; here session 0 marks the report.
    bus_->DeviceBytes(order.mod, order.bus, Sdvr(0, 255, body, 0));
    auto up = bus_->Up(NPC_D_PVM_ORDER_ALARM_DATA);
    // A body without flags or of another length still sends one report, with type 0, camera 0 and
    // no text.
    ASSERT_EQ(up.size(), 1u);
    _NPC_S_PVM_ORDER_ALARM_DATA a;
    ASSERT_TRUE(_NPC_S_PVM_ORDER_ALARM_DATA::Decode(up[0].data(), up[0].size(), &a));
    EXPECT_EQ(a.iAlarmType, c.type);
    EXPECT_EQ(a.dwCameraConnId, c.camera);
    EXPECT_EQ(a.sAlarmText, c.text);
    EXPECT_EQ(a.dwVendorId, kVendor);
  }
  // Alarms switched off: the camera id is no longer given.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_STOP_GET_ALARM, 0x41, 4));
  bus_->Clear();
  Bytes body(528, 0);
  body[256 + 2] = 1;
  bus_->DeviceBytes(order.mod, order.bus, Sdvr(0, 255, body, 0));
  _NPC_S_PVM_ORDER_ALARM_DATA a;
  auto up = bus_->Up(NPC_D_PVM_ORDER_ALARM_DATA);
  ASSERT_EQ(up.size(), 1u);
  ASSERT_TRUE(_NPC_S_PVM_ORDER_ALARM_DATA::Decode(up[0].data(), up[0].size(), &a));
  // The report itself still goes up; only the link to the camera is gone.
  EXPECT_EQ(a.dwCameraConnId, 0u);
  // A keep-alive reply (with the session) is no alarm.
  bus_->Clear();
  bus_->DeviceBytes(order.mod, order.bus, Sdvr(kSession, 255, {}));
  EXPECT_TRUE(bus_->Up(NPC_D_PVM_ORDER_ALARM_DATA).empty());
}

TEST_F(BjhbModule, StreamInformationSetsTheBacklogLimit) {
  Link order = LoggedIn(0x51, 1);
  Link media = Playing(0x51);
  // The poll every 30 s from the camera's creation.
  for (int i = 0; i < 30; ++i) bus_->Advance(1000);
  auto sent = bus_->SentOn(order.mod);
  // The poll's body is 30 bytes with the channel in the first.
  Bytes poll(30, 0);
  poll[0] = 1;
  EXPECT_NE(std::find(sent.begin(), sent.end(), Sdvr(kSession, 44, poll, 0)), sent.end());
  // A failed reply: frame rate 10. Frames of 100 bytes on average.
  Bytes reply(30, 0);
  // The reply names channel 1 in the same place, and its result 0 makes it a failed one.
  reply[0] = 1;
  bus_->DeviceBytes(order.mod, order.bus, Sdvr(kSession, 44, reply, 0));
  bus_->DeviceBytes(media.mod, media.bus, Hbms(true, true, Bytes(100, 0x65)));
  bus_->DeviceBytes(media.mod, media.bus, Hbms(true, false, Bytes(100, 0x41)));
  bus_->DeviceBytes(media.mod, media.bus, Hbms(true, true, Bytes(100, 0x65)));
  // Limit 100 x 10 x 20 = 20,000 bytes held at the peer.
  bus_->backlog = 19999;
  // One byte below the limit, so no request to clear the cache.
  bus_->DeviceBytes(media.mod, media.bus, Hbms(true, false, Bytes(100, 0x41)));
  EXPECT_TRUE(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE).empty());
  // Reaching the limit exactly is enough. The second frame sent at this backlog must not cause a
  // second request.
  bus_->backlog = 20000;
  bus_->DeviceBytes(media.mod, media.bus, Hbms(true, false, Bytes(100, 0x41)));
  bus_->DeviceBytes(media.mod, media.bus, Hbms(true, false, Bytes(100, 0x41)));
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE).size(), 1u);  // once until redirected
  // The redirect restarts the decoder and the wait for an I-frame.
  bus_->Clear();
  bus_->backlog = 0;
  bus_->Redirect(media.mod, media.bus);
  auto up = MediaUp(0x51);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(GetLe32(up[0], 28), NPC_D_MON_MEDIA_TYPE_REOPEN_DECODER);
  EXPECT_EQ(up[0].size(), 92u + 20u);
  // A P-frame straight after the redirect is held back, so the count stays at the one reopen
  // message.
  bus_->DeviceBytes(media.mod, media.bus, Hbms(true, false, Bytes(10, 0x41)));
  EXPECT_EQ(MediaUp(0x51).size(), 1u);
}

TEST_F(BjhbModule, LostLinksAreReported) {
  // The media link of a playing camera: a disconnect notice, the camera gone.
  Link order = LoggedIn(0x61, 1);
  // The second camera keeps the device alive when the first one is lost, so the order link can be
  // tested afterwards.
  bus_->Order(Connect(0x62, 2));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x62), 0);
  Link media = Playing(0x61);
  bus_->DeviceClosed(media.mod, media.bus);
  auto notes = bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, 0x61);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(GetLe32(notes[0], 28), 1005u);
  // The answer 1, the one for an unknown camera, shows that 0x61 was removed and not just stopped.
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_PTZ, 0x61, 8, {{28, 11}}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_PTZ, 0x61), 1);
  // The order link: the device ends and its other camera hears it.
  bus_->DeviceClosed(order.mod, order.bus);
  // Camera 0x62 never played, yet it is told, because it depended on the order link.
  ASSERT_EQ(bus_->Up(NPC_D_PVM_ORDER_NOTIFY_DISCONNECT, 0x62).size(), 1u);
  EXPECT_EQ(Mod().DeviceCount(), 0u);
  // A new connect logs in again.
  bus_->Clear();
  bus_->Order(Connect(0x63, 1));
  EXPECT_EQ(bus_->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).size(), 1u);
}

TEST_F(BjhbModule, BrokenMediaNeverHangsAndTheStreamResumes) {
  LoggedIn(0x71, 1);
  Link media = Playing(0x71);
  Bytes zero = Hbms(true, true, {});
  PutLe32(zero, 4, 3u << 28);  // head and payload length 0
  bus_->DeviceBytes(media.mod, media.bus, zero);
  // After the broken head the module waits for an I-frame again, so this P-frame is dropped and
  // the I-frame after it is the only one to go up.
  bus_->DeviceBytes(media.mod, media.bus, Hbms(true, false, {0x41, 1}));
  bus_->DeviceBytes(media.mod, media.bus, Hbms(true, true, {0x65, 1}));
  auto up = MediaUp(0x71);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(Bytes(up[0].begin() + 92, up[0].end()), (Bytes{0x65, 1}));
}

TEST_F(BjhbModule, OrdersItDoesNotServeAreRefusedAtOnce) {
  LoggedIn(0x81, 1);
  // The camera is logged in, so the refusal comes from the kind of order and not from a missing
  // camera.
  for (NPC_DWORD id : {NPC_D_PVM_ORDER_STOP_TALK, NPC_D_PVM_ORDER_QUERY_RECFILE, NPC_D_PVM_ORDER_GET_CONFIG}) {
    bus_->Order(CamOrder(id, 0x81, 8));
    EXPECT_EQ(LastResult(id, 0x81), NPC_D_PVM_ERRORCODE_NOT_SUPPORT_OP) << id;
  }
  // Unknown cameras: 1.
  for (NPC_DWORD id : {NPC_D_PVM_ORDER_OPEN_REALPLAY, NPC_D_PVM_ORDER_CLOSE_REALPLAY, NPC_D_PVM_ORDER_PTZ,
                       NPC_D_PVM_ORDER_START_TALK, NPC_D_PVM_ORDER_START_GET_ALARM}) {
    bus_->Order(CamOrder(id, 0x999, 8));
    EXPECT_EQ(LastResult(id, 0x999), 1) << id;
  }
  EXPECT_EQ(Mod().PtzCode(11), 0x10014u);
  EXPECT_EQ(Mod().PtzCode(29), 0x1001Cu);
  // A command with no entry in the table gives 0.
  EXPECT_EQ(Mod().PtzCode(1), 0u);
}

TEST_F(BjhbModule, TalkOpensWithOnePacketOfSilence) {
  LoggedIn(0x91, 1);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_START_TALK, 0x91, 8));
  Link talk = Accept();
  ASSERT_EQ(bus_->SentOn(talk.mod).size(), 1u);
  // Talk has its own link too, opened by command 27 with an empty body.
  EXPECT_EQ(bus_->SentOn(talk.mod)[0], Sdvr(kSession, 27, {}, 0));
  bus_->DeviceBytes(talk.mod, talk.bus, Sdvr(kSession, 27, {}));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_TALK, 0x91), 0);
  auto sent = bus_->SentOn(talk.mod);
  ASSERT_EQ(sent.size(), 2u);
  // The silence follows as soon as the device accepts: a 24-byte head and 160 bytes of data. The
  // word at +4 holds both lengths, 24 | (160 << 9) = 0x14018.
  ASSERT_EQ(sent[1].size(), 24u + 160u);
  EXPECT_EQ(GetLe32(sent[1], 0), 0xFF620068u);
  EXPECT_EQ(GetLe32(sent[1], 4), 24u | (160u << 9));
  // Refused: 2.
  bus_->Order(Connect(0x92, 2));
  // The device is already logged in, so this camera is answered without a new login.
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT, 0x92), 0);
  bus_->Order(CamOrder(NPC_D_PVM_ORDER_START_TALK, 0x92, 8));
  Link refused = Accept();
  bus_->DeviceBytes(refused.mod, refused.bus, Sdvr(kSession, 27, {}, 0));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_TALK, 0x92), 2);
}

}  // namespace
