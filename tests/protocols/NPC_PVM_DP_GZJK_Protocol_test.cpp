// The GZJK module on the fake bus with the library clock under the test:
// the login steps and their time-outs, the keep-alive, frame assembly and
// gating, device audio, talk buffering, PTZ levels, shared links and the
// answers that need no device.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/protocols/gzjk/NPC_PVM_DP_GZJK_Protocol.h"
#include "tests/protocols/DpFakeBus.h"

using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kVendor = 2160, kCam = 0x80000011, kCam2 = 0x80000012;
constexpr NPC_DWORD kBus = 7;

Bytes Msg(uint32_t magic, uint32_t op, const Bytes& body, uint32_t frameLen = 0, uint32_t type = 0) {
  Bytes m(36, 0);
  PutLe32(m, 0, magic);
  PutLe32(m, 8, op);
  PutLe32(m, 12, uint32_t(body.size()));
  PutLe32(m, 16, frameLen);
  PutLe32(m, 20, type);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
Bytes Reply(uint32_t op, const Bytes& body) { return Msg(0x4F5F4B4A, op, body); }

class GzjkModule : public ::testing::Test {
 protected:
  void SetUp() override {
    bus = DpFakeBus::Make<NPC_C_PVM_DP_GZJK_Protocol>(NPC_INT(kVendor));
    bus->UseManualClock();
  }
  NPC_C_PVM_DP_GZJK_Protocol& M() { return static_cast<NPC_C_PVM_DP_GZJK_Protocol&>(bus->Module()); }
  // Opcodes sent on the link, in order.
  std::vector<uint32_t> Ops() {
    std::vector<uint32_t> ops;
    for (const Bytes& m : bus->SentOn(link))
      if (m.size() >= 36 && (GetLe32(m, 0) == 0x4F5F4B4A || GetLe32(m, 0) == 0x565F4B4A)) ops.push_back(GetLe32(m, 8));
    return ops;
  }
  NPC_INT LastAnswer(NPC_DWORD order, NPC_DWORD cam = kCam) {
    auto v = bus->Up(order, cam);
    return v.empty() ? -1 : NPC_INT(GetLe32(v.back(), 16));
  }
  void Connect(NPC_DWORD cam = kCam, int ch = 0) {
    bus->Order(MakeConnectOrder(kVendor, cam, "10.0.0.5", 80, "admin", "pw", ch, 0));
  }
  void Login(const std::string& format = "H264") {
    Connect();
    auto req = bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    ASSERT_EQ(req.size(), 1u);
    link = GetLe32(req[0], 184);
    bus->AnswerConnect(req[0], 0, kBus);
    auto sent = bus->SentOn(link);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), NPC_F_PVM_DP_GZJK_ShortPreamble());
    bus->Advance(1000);
    ASSERT_EQ(Ops(), (std::vector<uint32_t>{0}));
    Bytes login(28, 0);
    std::copy(format.begin(), format.end(), login.begin() + 16);
    bus->DeviceBytes(link, kBus, Reply(1, login));
    ASSERT_EQ(Ops(), (std::vector<uint32_t>{0, 2}));
    bus->DeviceBytes(link, kBus, Reply(3, Bytes(4, 0)));
    ASSERT_EQ(LastAnswer(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
    ASSERT_EQ(Ops(), (std::vector<uint32_t>{0, 2, 22, 22, 22, 22, 26}));
    bus->Clear();
  }
  void Play() {
    bus->Order(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, kVendor, kCam, 12));
    bus->DeviceBytes(link, kBus, Reply(5, Bytes(8, 0)));
    ASSERT_EQ(LastAnswer(NPC_D_PVM_ORDER_OPEN_REALPLAY), 0);
    bus->Clear();
  }
  std::vector<Bytes> Frames(NPC_DWORD kind) {
    std::vector<Bytes> out;
    for (const Bytes& m : bus->Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam))
      if (GetLe32(m, 28) == kind) out.push_back(m);
    return out;
  }
  Bytes Video(const Bytes& piece, uint32_t total, bool key) { return Msg(0x565F4B4A, 1, piece, total, key ? 1 : 0); }
  Bytes Ptz(uint32_t cmd) {
    Bytes o = MakeOrder(NPC_D_PVM_ORDER_PTZ, kVendor, kCam, 20);
    PutLe32(o, 28, cmd);
    return o;
  }

  std::unique_ptr<DpFakeBus> bus;
  NPC_DWORD link = 0;
};

TEST_F(GzjkModule, LoginAndKeepAlive) {
  ASSERT_NO_FATAL_FAILURE(Login());
  bus->Advance(58000);
  EXPECT_TRUE(Ops().empty());
  bus->Advance(2000);
  EXPECT_EQ(Ops(), (std::vector<uint32_t>{255}));
}

TEST_F(GzjkModule, LoginTimeOutsAnswerAndDeleteTheDevice) {
  struct Case {
    int stage;  // 0 connect never answered, 1 connect refused, 2 login never answered, 3 verify never answered
    NPC_INT want;
  };
  for (const Case c : {Case{0, 6}, Case{1, 3}, Case{2, 7}, Case{3, 8}}) {
    SCOPED_TRACE(c.stage);
    SetUp();
    Connect();
    auto req = bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    ASSERT_EQ(req.size(), 1u);
    link = GetLe32(req[0], 184);
    if (c.stage >= 1) bus->AnswerConnect(req[0], c.stage == 1 ? 1003 : 0, kBus);
    if (c.stage >= 2) bus->Advance(1000);
    if (c.stage == 3) bus->DeviceBytes(link, kBus, Reply(1, Bytes(28, 0)));
    if (c.stage != 1) {
      // 60 s from the state change; the login request keeps the preamble's time.
      bus->Advance(c.stage == 2 ? 58000 : 59000);
      EXPECT_EQ(LastAnswer(NPC_D_PVM_ORDER_CAMERA_CONNECT), -1);
      bus->Advance(1000);
    }
    EXPECT_EQ(LastAnswer(NPC_D_PVM_ORDER_CAMERA_CONNECT), c.want);
    EXPECT_EQ(M().DeviceCount(), 0u);
    EXPECT_EQ(M().ConnCount(), 0u);
  }
}

TEST_F(GzjkModule, FramesAreAssembledAndGated) {
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_NO_FATAL_FAILURE(Play());
  Bytes f(3000);
  for (size_t i = 0; i < f.size(); ++i) f[i] = uint8_t(i * 7);
  // A P-frame before the first I-frame is dropped and leaves nothing behind.
  bus->DeviceBytes(link, kBus, Video(Bytes(f.begin(), f.begin() + 500), 500, false));
  EXPECT_TRUE(Frames(0).empty());
  // An I-frame of three packets goes up once, whole.
  bus->DeviceBytes(link, kBus, Video(Bytes(f.begin(), f.begin() + 1000), 3000, true));
  bus->DeviceBytes(link, kBus, Video(Bytes(f.begin() + 1000, f.begin() + 2000), 3000, true));
  EXPECT_TRUE(Frames(0).empty());
  bus->DeviceBytes(link, kBus, Video(Bytes(f.begin() + 2000, f.end()), 3000, true));
  auto v = Frames(0);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(GetLe32(v[0], 28 + 8), 10u);  // H.264
  EXPECT_EQ(GetLe32(v[0], 28 + 28), 1u);
  EXPECT_EQ(GetLe32(v[0], 88), 3000u);
  EXPECT_EQ(Bytes(v[0].begin() + 92, v[0].end()), f);
  // Audio between two pieces drops that frame; the next one passes.
  bus->Clear();
  bus->DeviceBytes(link, kBus, Video(Bytes(f.begin(), f.begin() + 100), 200, false));
  bus->DeviceBytes(link, kBus, Msg(0x565F4B4A, 2, Bytes(160, 0xD5)));
  bus->DeviceBytes(link, kBus, Video(Bytes(f.begin() + 100, f.begin() + 200), 200, false));
  EXPECT_TRUE(Frames(0).empty());
  EXPECT_EQ(Frames(1).size(), 1u);
  // The broken frame's tail overruns with the next frame (dropped too);
  // the one after passes.
  bus->DeviceBytes(link, kBus, Video(Bytes(f.begin(), f.begin() + 200), 200, false));
  EXPECT_TRUE(Frames(0).empty());
  bus->DeviceBytes(link, kBus, Video(Bytes(f.begin(), f.begin() + 200), 200, false));
  EXPECT_EQ(Frames(0).size(), 1u);
  // A frame longer than announced is dropped.
  bus->Clear();
  bus->DeviceBytes(link, kBus, Video(Bytes(f.begin(), f.begin() + 300), 200, false));
  EXPECT_TRUE(Frames(0).empty());
  // Assembly stops at 4 MB.
  for (int i = 0; i < 5; ++i) bus->DeviceBytes(link, kBus, Video(Bytes(1000000, 1), 0xFFFFFFF, true));
  bus->DeviceBytes(link, kBus, Video(Bytes(100, 2), 100, true));
  v = Frames(0);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(GetLe32(v[0], 88), 100u);
}

TEST_F(GzjkModule, BacklogAsksOnceToClearAndRedirectReopensTheDecoder) {
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_NO_FATAL_FAILURE(Play());
  bus->DeviceBytes(link, kBus, Reply(23, Bytes{6, 0}));  // 25 frames per second
  // Two groups: the average frame is 100 bytes once the second I-frame comes.
  for (bool key : {true, false, false, false, true}) bus->DeviceBytes(link, kBus, Video(Bytes(100, 3), 100, key));
  EXPECT_EQ(Frames(0).size(), 5u);
  bus->backlog = 100 * 25 * 20 - 1;
  bus->DeviceBytes(link, kBus, Video(Bytes(100, 3), 100, false));
  EXPECT_TRUE(bus->NetOf(NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE).empty());
  bus->backlog = 100 * 25 * 20;
  bus->DeviceBytes(link, kBus, Video(Bytes(100, 3), 100, false));
  bus->DeviceBytes(link, kBus, Video(Bytes(100, 3), 100, false));
  EXPECT_EQ(bus->NetOf(NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE).size(), 1u);
  // A re-routed link: the flag clears and the decoder is told to reopen.
  bus->Clear();
  bus->Redirect(link, kBus);
  auto v = Frames(100);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(GetLe32(v[0], 88), 20u);
  bus->DeviceBytes(link, kBus, Video(Bytes(100, 3), 100, false));
  EXPECT_EQ(bus->NetOf(NPC_D_PVM_NET_MSG_NET_REQU_CLEAR_CACHE).size(), 1u);
}

TEST_F(GzjkModule, VideoFormatGivesTheCodecWord) {
  for (auto [format, codec] : {std::pair{"MJPG", 12u}, std::pair{"MPG4", 11u}, std::pair{"H264", 10u}}) {
    SCOPED_TRACE(format);
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Login(format));
    ASSERT_NO_FATAL_FAILURE(Play());
    bus->DeviceBytes(link, kBus, Video(Bytes(64, 9), 64, true));
    auto v = Frames(0);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(GetLe32(v[0], 28 + 8), codec);
  }
}

TEST_F(GzjkModule, AudioGainSaturates) {
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_NO_FATAL_FAILURE(Play());
  Bytes on = MakeOrder(NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM, kVendor, kCam, 12);
  PutLe32(on, 28, 1);
  PutLe32(on, 32, 1);
  bus->Order(on);
  EXPECT_EQ(LastAnswer(NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM), 0);
  EXPECT_EQ(Ops(), (std::vector<uint32_t>{8}));
  bus->DeviceBytes(link, kBus, Reply(9, Bytes(8, 0)));
  bus->Clear();
  // 0xAA decodes to 32,256 and 0x2A to -32,256; 0xD5 to 8.
  bus->DeviceBytes(link, kBus, Msg(0x565F4B4A, 2, Bytes{0xAA, 0x2A, 0xD5}));
  auto a = Frames(1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(GetLe32(a[0], 28 + 32), 30u);
  ASSERT_EQ(GetLe32(a[0], 88), 6u);
  EXPECT_EQ(int16_t(GetLe16(a[0], 92)), 32767);
  EXPECT_EQ(int16_t(GetLe16(a[0], 94)), -32768);
  EXPECT_EQ(int16_t(GetLe16(a[0], 96)), 64);
  // A body beyond 5,120 bytes is decoded up to there.
  bus->Clear();
  bus->DeviceBytes(link, kBus, Msg(0x565F4B4A, 2, Bytes(6000, 0xD5)));
  a = Frames(1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(GetLe32(a[0], 88), 10240u);
}

TEST_F(GzjkModule, TalkIsSentInWholeMessages) {
  ASSERT_NO_FATAL_FAILURE(Login());
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_START_TALK, kVendor, kCam, 8));
  EXPECT_EQ(LastAnswer(NPC_D_PVM_ORDER_START_TALK), 0);
  EXPECT_EQ(Ops(), (std::vector<uint32_t>{11}));
  bus->Clear();
  auto talk = [&](size_t n) {
    Bytes m = MakeOrder(NPC_D_PVM_ORDER_MEDIA_DATA, kVendor, kCam, 68 + n, 0);
    bus->Order(m);
  };
  talk(3000);
  auto sent = bus->SentOn(link);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 1060u);
  EXPECT_EQ(GetLe32(sent[0], 0), 0x565F4B4Au);
  EXPECT_EQ(GetLe32(sent[0], 8), 3u);
  talk(1095);  // 952 + 1095 = 2047: not yet
  EXPECT_EQ(bus->SentOn(link).size(), 1u);
  talk(1);
  EXPECT_EQ(bus->SentOn(link).size(), 2u);
  // 52,000 bytes at once are refused and empty the buffer.
  talk(1000);
  talk(52000);
  talk(1048);
  EXPECT_EQ(bus->SentOn(link).size(), 2u);
  talk(1000);
  EXPECT_EQ(bus->SentOn(link).size(), 3u);
}

TEST_F(GzjkModule, PtzMovementStopAndLevels) {
  ASSERT_NO_FATAL_FAILURE(Login());
  // Eleven zoom-in steps from level 0 reach level 11, value 75.
  for (int i = 0; i < 11; ++i) bus->Order(Ptz(11));
  auto sent = bus->SentOn(link);
  ASSERT_EQ(sent.size(), 11u);
  EXPECT_EQ(GetLe32(sent.back(), 8), 15u);
  EXPECT_EQ(sent.back()[36], 2);
  EXPECT_EQ(sent.back()[37], 75);
  // Stop after a zoom step sends nothing; after a movement it sends 1; twice, once.
  bus->Clear();
  bus->Order(Ptz(0));
  EXPECT_TRUE(bus->SentOn(link).empty());
  EXPECT_EQ(LastAnswer(NPC_D_PVM_ORDER_PTZ), 0);
  bus->Order(Ptz(26));
  bus->Order(Ptz(0));
  bus->Order(Ptz(0));
  sent = bus->SentOn(link);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][36], 91);
  EXPECT_EQ(sent[1][36], 1);
  // A parameter reply of 130 sets the zoom level to 11: zoom out is level 10, 60.
  bus->Clear();
  bus->DeviceBytes(link, kBus, Reply(23, Bytes{2, 130}));
  bus->Order(Ptz(12));
  sent = bus->SentOn(link);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][37], 60);
  bus->Order(Ptz(99));
  EXPECT_EQ(bus->SentOn(link).size(), 1u);
}

TEST_F(GzjkModule, AnswersWithoutTheDevice) {
  ASSERT_NO_FATAL_FAILURE(Login());
  Bytes get = MakeOrder(NPC_D_PVM_ORDER_GET_CONFIG, kVendor, kCam, 12);
  PutLe32(get, 28, 3);
  bus->Order(get);
  EXPECT_TRUE(bus->SentOn(link).empty());
  auto a = bus->Up(NPC_D_PVM_ORDER_GET_CONFIG, kCam);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].size(), get.size() + 276);
  PutLe32(get, 28, 9);
  bus->Order(get);
  EXPECT_EQ(LastAnswer(NPC_D_PVM_ORDER_GET_CONFIG), 3);
  for (NPC_DWORD id : {NPC_D_PVM_ORDER_START_PLAY_RECFILE, NPC_D_PVM_ORDER_START_GET_ALARM}) {
    bus->Order(MakeOrder(id, kVendor, kCam, 8));
    EXPECT_EQ(LastAnswer(id), 1);
  }
  // An order id the module does not serve is never answered.
  bus->Clear();
  bus->Order(MakeOrder(0x777, kVendor, kCam, 8));
  EXPECT_TRUE(bus->up.empty());
  // Unknown camera.
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, kVendor, 0x1234, 12));
  EXPECT_EQ(LastAnswer(NPC_D_PVM_ORDER_OPEN_REALPLAY, 0x1234), 1);
}

TEST_F(GzjkModule, SharedLinkStaysUntilTheLastCamera) {
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_NO_FATAL_FAILURE(Play());
  Connect(kCam2, 1);
  EXPECT_EQ(LastAnswer(NPC_D_PVM_ORDER_CAMERA_CONNECT, kCam2), 0);  // at once: the device is logged in
  EXPECT_TRUE(bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT).empty());
  // The playing camera goes: its video stops, the link stays.
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kVendor, kCam, 8));
  EXPECT_EQ(Ops(), (std::vector<uint32_t>{6}));
  EXPECT_TRUE(bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).empty());
  EXPECT_EQ(M().ConnCount(), 1u);
  Bytes ptz = MakeOrder(NPC_D_PVM_ORDER_PTZ, kVendor, kCam2, 20);
  PutLe32(ptz, 28, 21);
  bus->Order(ptz);
  EXPECT_EQ(LastAnswer(NPC_D_PVM_ORDER_PTZ, kCam2), 0);
  // The last camera takes the device and its link with it.
  bus->Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kVendor, kCam2, 8));
  EXPECT_EQ(bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).size(), 1u);
  EXPECT_EQ(M().DeviceCount(), 0u);
  EXPECT_EQ(M().ConnCount(), 0u);
}

// One order waits per camera: a second order while the first waits is
// answered at once with no-resource (2) and sends nothing to the device; the
// first keeps its own answer when the device's comes, and each order is
// answered exactly once.
TEST_F(GzjkModule, SecondOrderWhileOneWaitsIsRefusedAndTheFirstKeepsItsAnswer) {
  const Bytes search = MakeOrder(NPC_D_PVM_ORDER_QUERY_RECFILE, kVendor, kCam, 36);
  const Bytes open = MakeOrder(NPC_D_PVM_ORDER_OPEN_REALPLAY, kVendor, kCam, 12);
  // A record-search answer part: last part, one entry.
  Bytes part(12 + 24, 0);
  part[9] = 1;
  part[10] = 1;
  const std::string file = "rec-0001.dav";
  std::copy(file.begin(), file.end(), part.begin() + 12);
  const Bytes searchAnswer = Reply(51, part), openAnswer = Reply(5, Bytes(8, 0));
  struct Case {
    const char* what;
    const Bytes& first;
    uint32_t firstOp;  // what the first sends to the device
    const Bytes& deviceAnswer;
    const Bytes& second;
  };
  const Case cases[] = {
      {"search, then search", search, 47, searchAnswer, search},
      {"search, then live open", search, 47, searchAnswer, open},
      {"live open, then search", open, 4, openAnswer, search},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // a fresh module for each case
    ASSERT_NO_FATAL_FAILURE(Login());
    const NPC_DWORD firstId = GetLe32(c.first, 0), secondId = GetLe32(c.second, 0);
    bus->Order(c.first);
    ASSERT_EQ(Ops(), (std::vector<uint32_t>{c.firstOp}));
    EXPECT_TRUE(bus->Up(firstId, kCam).empty());
    bus->Order(c.second);
    // Refused at once, and nothing more went to the device.
    ASSERT_EQ(bus->Up(secondId, kCam).size(), 1u);
    EXPECT_EQ(LastAnswer(secondId), 2);
    EXPECT_EQ(Ops(), (std::vector<uint32_t>{c.firstOp}));
    bus->Clear();
    bus->DeviceBytes(link, kBus, c.deviceAnswer);
    auto first = bus->Up(firstId, kCam);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(GetLe32(first[0], 16), 0u);
    if (firstId == NPC_D_PVM_ORDER_QUERY_RECFILE) {
      EXPECT_EQ(GetLe32(first[0], 56), 1u);
      EXPECT_EQ(first[0].size(), 60u + 172u);
    }
    if (secondId != firstId) {
      EXPECT_TRUE(bus->Up(secondId, kCam).empty());
    }
    // The same answer again is the device's own business: no second answer.
    bus->DeviceBytes(link, kBus, c.deviceAnswer);
    EXPECT_EQ(bus->Up(firstId, kCam).size(), 1u);
  }
}

TEST_F(GzjkModule, PasswordChangeRecordEndsAfterAMinute) {
  ASSERT_NO_FATAL_FAILURE(Login());
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_MODIFY_DEV_PWD, kVendor, kCam, 100);
  PutText(o, 28, 32, "admin");
  PutText(o, 60, 32, "pw");
  PutText(o, 92, 32, "new");
  bus->Order(o);
  EXPECT_EQ(bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT).size(), 1u);  // the old command link
  auto req = bus->NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
  ASSERT_EQ(req.size(), 1u);
  const NPC_DWORD pwdLink = GetLe32(req[0], 184);
  bus->AnswerConnect(req[0], 0, kBus + 1);
  auto sent = bus->SentOn(pwdLink);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), NPC_F_PVM_DP_GZJK_LongPreamble());
  bus->Advance(1000);
  sent = bus->SentOn(pwdLink);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(GetLe32(sent[1], 8), 27u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[1][64])), "new");
  // No reply: a minute later the record goes and the order is answered.
  bus->Advance(60000);
  EXPECT_EQ(LastAnswer(NPC_D_PVM_ORDER_MODIFY_DEV_PWD), 4);
  EXPECT_EQ(M().DeviceCount(), 0u);
}

}  // namespace
