// The ZVSP module's talk, configuration and device commands on a fake bus
// played by the test, on the manual clock: the talk flow and its chunking,
// the 32-second limit, the configuration length table, type 21, the version
// gates, data answers (rights cut to 64) and unasked alarms.
#include <gtest/gtest.h>

#include <string>

#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_ProMsg.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/ZvspFakeBus.h"

using namespace npc::test;

namespace {

// The bus ids and the handle are arbitrary but distinct, so a value turning up in the wrong field
// shows. The channel is 2 and not 0, which lets a test tell a channel that was filled in from a
// block that was merely zeroed.
constexpr NPC_DWORD kCam = 0x80002345;
constexpr uint32_t kHandle = 0x0C0FFEE0;
constexpr int kChannel = 2;

// The version word at 46 is what the version gates in these tests go by, so Login passes it
// through here. The 32-digit text at 48 goes into the login digest, and the last test of this file
// computes its expected digests from the same digits.
Bytes VerAnswer(uint16_t version) {
  Bytes b = MakeDevMsg(0x0101, 112, 1, 0, 0);
  PutLe16(b, 46, version);
  PutText(b, 48, 60, "00112233445566778899aabbccddeeff");
  return b;
}

// Each field gets a value of its own, because the type 21 test reads them back from a block where
// they sit at other offsets. The text at 388 has no place in that block; if it showed up there,
// the copying would have run past a field.
Bytes LoginAnswer() {
  Bytes b = MakeDevMsg(0x0102, 548, 1, 0, 0);
  PutLe32(b, 308, kHandle);
  PutText(b, 312, 8, "ZV");
  PutText(b, 320, 36, "SIM-DVR-4");
  PutText(b, 356, 32, "serial-0042");
  PutText(b, 388, 32, "not in the block");
  PutText(b, 420, 36, "hw-1.2");
  PutText(b, 456, 32, "sw-3.4");
  b[512] = 9;
  for (int i = 0; i < 16; ++i) b[520 + i] = uint8_t(0xA0 + i);
  PutLe32(b, 536, 11);
  PutLe32(b, 540, 22);
  PutLe32(b, 544, 33);
  return b;
}

// A down-going media order: the frame head at 28 (stamp at 32, codec at 60),
// the payload from 92.
Bytes MediaOrder(NPC_DWORD codec, const Bytes& payload, NPC_DWORD stamp = 1234) {
  // MakeOrder's last argument counts the bytes after the first 24, so 68 plus the payload gives a
  // 92-byte head with the audio directly behind it. An empty payload leaves just the head.
  Bytes m = MakeOrder(NPC_D_PVM_ORDER_MEDIA_DATA, kCam, 68 + payload.size());
  PutLe32(m, 28, 2);
  PutLe32(m, 32, stamp);
  PutLe32(m, 60, codec);
  std::copy(payload.begin(), payload.end(), m.begin() + 92);
  return m;
}

// A repeatable sawtooth: the first samples are -10000 and -9926, and it wraps before it reaches
// 10000. A test can call it again with the same size and compare the result with what was sent.
// The last byte of an odd size stays zero.
Bytes Pcm(size_t bytes) {
  Bytes b(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) PutLe16(b, i, uint16_t(int16_t((i * 37) % 20000 - 10000)));
  return b;
}

// The fixture plays both the bus and the device. Login must come first, since it leaves the order
// connection's id in the field that Requests reads; StartTalk then builds the second connection on
// top of that login.
class ZvspTalkCmd : public ::testing::Test {
 protected:
  // With the manual clock, time moves just when a test calls Advance, so the limits can be checked
  // to the millisecond. TearDown goes back to the real clock so that later tests in the same
  // process are not left with a stopped one.
  void SetUp() override { npc::Clock::UseManual(); }
  void TearDown() override { npc::Clock::UseReal(); }

  // The module picks the connection id and puts it at 184 of its connect request; the test has to
  // use that id for whatever it plays afterwards. Without a request the result is 0 and req is
  // left as it was.
  NPC_DWORD LastConnect(Bytes* req = nullptr) {
    auto v = bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_CONNECT);
    if (v.empty()) return 0;
    if (req) *req = v.back();
    return GetLe32(v.back(), 184);
  }
  // The steps follow the module's own order: the connect order makes it ask for a TCP link, the
  // link's answer lets it send the version request, and the version and login answers end the
  // login. The ASSERT here leaves just this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Login(uint16_t version = 0x0210, const std::string& vendor = "") {
    bus.Order(MakeConnectOrder(kCam, "127.0.0.1", 34567, "admin", "123456", kChannel, 0, vendor));
    Bytes req;
    order = LastConnect(&req);
    bus.AnswerConnect(req, 0, kOrderBus);
    bus.DeviceBytes(order, kOrderBus, VerAnswer(version));
    bus.DeviceBytes(order, kOrderBus, LoginAnswer());
    ASSERT_EQ(LastResult(NPC_D_PVM_ORDER_CAMERA_CONNECT), 0);
  }
  // The result word is at 16 of an answer. With no answer yet the value is -99999, which none of
  // the expected codes equals, so a missing answer fails the comparison instead of reading past an
  // empty list.
  NPC_INT LastResult(NPC_DWORD orderId) {
    auto v = bus.Up(orderId, kCam);
    return v.empty() ? -99999 : NPC_INT(GetLe32(v.back(), 16));
  }
  size_t Answers(NPC_DWORD orderId) { return bus.Up(orderId, kCam).size(); }
  // Starts talk up to the device's answer; returns the talk connection id.
  NPC_DWORD StartTalk(uint32_t devCodec, uint8_t result = 0) {
    // Starting talk makes the module ask for a second link, and the talk request leaves once that
    // link is up. The checks are EXPECTs with an early return because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    bus.Order(MakeOrder(NPC_D_PVM_ORDER_START_TALK, kCam, 24));
    Bytes req;
    NPC_DWORD talk = LastConnect(&req);
    bus.AnswerConnect(req, 0, kTalkBus);
    auto sent = bus.SentOn(talk);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return talk;
    EXPECT_EQ(GetLe16(sent[0], 8), 0x0401);
    EXPECT_EQ(sent[0].size(), 44u);
    EXPECT_EQ(GetLe32(sent[0], 20), kHandle);
    EXPECT_EQ(GetLe32(sent[0], 24), uint32_t(kChannel));
    // The answer names the codec the device wants and two parameters that the module must repeat
    // in its audio frames. A result other than 0 makes it a refusal, yet the checks above still
    // hold, since the request has already been sent by then.
    Bytes ans = MakeDevMsg(0x0401, 44, 1, result, 0);
    PutLe32(ans, 28, devCodec);
    PutLe32(ans, 32, 0x1234);  // parameter A
    PutLe32(ans, 36, 8000);
    PutLe32(ans, 40, 1);       // parameter B
    bus.DeviceBytes(talk, kTalkBus, ans);
    return talk;
  }
  // Picks the audio frames out of the link's traffic by their id, because the talk request was
  // sent on the same connection and would otherwise be counted.
  std::vector<Bytes> AudioSent(NPC_DWORD talk) {
    std::vector<Bytes> out;
    for (const Bytes& m : bus.SentOn(talk))
      if (GetLe16(m, 8) == 0x0E02) out.push_back(m);
    return out;
  }
  // The buffer's unit depends on the device codec. For G.711 it holds coded bytes, so 1000 bytes
  // of PCM leave 500 - 320 = 180; for ADPCM it holds PCM that is not yet coded, so 3000 bytes
  // leave 3000 - 2 * 1010 = 980.
  size_t Waiting() { return bus.Module().TestCameraByConnId(kCam)->vTalkBuf.size(); }
  // The requests sent on the order connection with this id.
  std::vector<Bytes> Requests(uint16_t id) {
    std::vector<Bytes> out;
    for (const Bytes& m : bus.SentOn(order))
      if (GetLe16(m, 8) == id) out.push_back(m);
    return out;
  }

  // The bus side's own ids for the two links. They are given with each connect answer and each
  // piece of device data, next to the module's id, and differ so that talk data cannot pass for
  // order data.
  static constexpr NPC_DWORD kOrderBus = 0x7001;
  static constexpr NPC_DWORD kTalkBus = 0x7005;
  ZvspFakeBus bus;
  NPC_DWORD order = 0;
};

// ---------------------------------------------------------------- talk

TEST_F(ZvspTalkCmd, TalkStartsOnItsOwnConnectionAndLearnsTheDeviceCodec) {
  // The device names codec 3 in its answer, and the camera must keep that value, because later
  // audio is coded to it. The start order is answered once the device has agreed and not when the
  // link comes up.
  ASSERT_NO_FATAL_FAILURE(Login());
  NPC_DWORD talk = StartTalk(3);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_TALK), 0);
  auto* cam = bus.Module().TestCameraByConnId(kCam);
  EXPECT_EQ(cam->iTalkFlowState, NPC_D_PVM_DP_ZVSP_TALK_FLOW_STATE_TALKING);
  EXPECT_EQ(cam->iDevAudioCodecId, 3u);
  EXPECT_EQ(cam->dwTalkProTcpConnId, talk);
  // The talk connection was asked for as type 5's own link, apart from the order one.
  EXPECT_NE(talk, order);
}

TEST_F(ZvspTalkCmd, G711ChunkingKeepsTheRemainderForTheNextOrder) {
  ASSERT_NO_FATAL_FAILURE(Login());
  NPC_DWORD talk = StartTalk(2);
  // 1000 bytes of PCM are 500 samples and so 500 coded bytes: one frame of 320 leaves and 180
  // wait. The stamp 777 of the order must come back in the frame.
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_PCM, Pcm(1000), 777));
  auto frames = AudioSent(talk);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 32u + 320u);
  // The word at 20 packs the codec into its low four bits, the rate from bit 4 and the sample size
  // from bit 20. The next word holds the device's parameter A in its low half and parameter B in
  // its high half.
  EXPECT_EQ(GetLe32(frames[0], 20), 2u | (8000u << 4) | (16u << 20));
  EXPECT_EQ(GetLe32(frames[0], 24), 0x1234u | (1u << 16));
  EXPECT_EQ(GetLe32(frames[0], 28), 777u);
  // Word 12 is the number that the tests copy from a request into its answer so that the two are
  // matched. Audio frames get no answer and carry 0.
  EXPECT_EQ(GetLe32(frames[0], 12), 0u);
  EXPECT_EQ(Waiting(), 180u);
  // 140 more coded bytes complete the second frame exactly.
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_PCM, Pcm(280)));
  EXPECT_EQ(AudioSent(talk).size(), 2u);
  EXPECT_EQ(Waiting(), 0u);
}

TEST_F(ZvspTalkCmd, AdpcmChunkingSendsWholeBlocksAsOneFrame) {
  ASSERT_NO_FATAL_FAILURE(Login());
  NPC_DWORD talk = StartTalk(4);
  // A block takes 505 samples, or 1010 bytes of PCM, and codes them into 256 bytes. Of 3000 bytes
  // two blocks are used up and travel together as one 512-byte payload, while 980 bytes wait.
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_PCM, Pcm(3000)));
  auto frames = AudioSent(talk);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 32u + 512u);
  EXPECT_EQ(GetLe32(frames[0], 20) & 0xF, 4u);
  EXPECT_EQ(Waiting(), 980u);
  // Each block starts with its first sample unchanged.
  Bytes pcm = Pcm(3000);
  EXPECT_EQ(GetLe16(frames[0], 32), GetLe16(pcm, 0));
  // The second block begins at payload byte 256 and at PCM byte 1010. An encoder that split the
  // samples at another place would put a different first sample here.
  EXPECT_EQ(GetLe16(frames[0], 32 + 256), GetLe16(pcm, 1010));
  // 980 waiting bytes and these 20 make 1000, ten short of a block, so no frame may leave. The
  // next 600 bring it to 1600, which gives one block and leaves 590.
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_PCM, Pcm(20)));
  EXPECT_EQ(AudioSent(talk).size(), 1u) << "1000 bytes: still short of a block";
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_PCM, Pcm(600)));
  frames = AudioSent(talk);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].size(), 32u + 256u);
  EXPECT_EQ(Waiting(), 1600u - 1010u);
}

TEST_F(ZvspTalkCmd, AudioThatDoesNotFitTheDeviceIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Login());
  // The device takes u-law here. Nothing is converted from one coded format to another, so A-law,
  // raw and ADPCM orders produce no frame, and neither does PCM without samples.
  NPC_DWORD talk = StartTalk(3);
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_G711A, Bytes(320, 0xD5)));  // A-law to a u-law device
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_RAW, Bytes(320, 1)));
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_IMA_ADPCM, Bytes(256, 1)));
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_PCM, Bytes()));
  EXPECT_TRUE(AudioSent(talk).empty());
  // A-law as received goes unchanged to an A-law device.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_STOP_TALK, kCam, 4));
  talk = StartTalk(2);
  // Audio that already has the device's codec skips the chunking: 123 bytes leave as one frame of
  // 123 and do not wait for 320.
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_G711A, Bytes(123, 0xD5)));
  auto frames = AudioSent(talk);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size(), 32u + 123u);
}

TEST_F(ZvspTalkCmd, AudioBeforeTheDeviceAgreedIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Login());
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_START_TALK, kCam, 24));
  Bytes req;
  NPC_DWORD talk = LastConnect(&req);
  // The link is up but the device has not answered, so its codec is still unknown and the audio
  // cannot be coded. The start order stays unanswered as well, which shows that the link alone
  // does not count as success.
  bus.AnswerConnect(req, 0, kTalkBus);
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_PCM, Pcm(1000)));
  EXPECT_TRUE(AudioSent(talk).empty());
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_START_TALK), 0u);
}

TEST_F(ZvspTalkCmd, StopTwiceAnswersZeroBothTimesAndClosesTheTalkLink) {
  ASSERT_NO_FATAL_FAILURE(Login());
  NPC_DWORD talk = StartTalk(2);
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_STOP_TALK, kCam, 4));
  // The second stop finds no talk running and must still answer 0, so a caller may repeat it
  // without harm. It must not ask for another disconnect either, which the count of closes below
  // checks.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_STOP_TALK, kCam, 4));
  auto answers = bus.Up(NPC_D_PVM_ORDER_STOP_TALK, kCam);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(GetLe32(answers[0], 16), 0u);
  EXPECT_EQ(GetLe32(answers[1], 16), 0u);
  int closes = 0;
  // Adds 1 for each disconnect request whose connection id is the talk link's. A close of the
  // order link would not be counted here, but it would show in the connection count at the end.
  for (const Bytes& m : bus.NetOf(NPC_D_PVM_NET_MSG_NET_TCP_DISCONNECT)) closes += GetLe32(m, 20) == talk;
  EXPECT_EQ(closes, 1);
  auto* cam = bus.Module().TestCameraByConnId(kCam);
  EXPECT_EQ(cam->iTalkFlowState, 0);
  EXPECT_EQ(cam->iDevAudioCodecId, 0u);
  // The one connection left is the order link; stopping talk must not take the login down with it.
  EXPECT_EQ(bus.Module().TestConnCount(), 1);
}

TEST_F(ZvspTalkCmd, TalkFailuresAnswerTheHeldStart) {
  ASSERT_NO_FATAL_FAILURE(Login());
  // The talk link cannot be made: 1003.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_START_TALK, kCam, 24));
  Bytes req;
  LastConnect(&req);
  // A result other than 0 means the link was not made. The start order has been held since it came
  // in, and this is where it gets its answer.
  bus.AnswerConnect(req, 5, kTalkBus);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_TALK), 1003);
  // The device refuses (no permission): the mapped code.
  StartTalk(2, 5);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_TALK), 2005);
  EXPECT_EQ(bus.Module().TestCameraByConnId(kCam)->iTalkFlowState, 0);
  // No such camera: 1005 at once.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_START_TALK, kCam + 9, 24));
  EXPECT_EQ(GetLe32(bus.Up(NPC_D_PVM_ORDER_START_TALK, kCam + 9).back(), 16), 1005u);
  EXPECT_EQ(bus.Module().TestConnCount(), 1);
}

TEST_F(ZvspTalkCmd, TalkGivesUpAfter32SecondsInEveryWaitingState) {
  ASSERT_NO_FATAL_FAILURE(Login());
  // State 1 waits for the link and state 3 for the device's answer. The first pass leaves the
  // connect request unanswered, the second answers it and then stays silent.
  for (int state : {1, 3}) {
    bus.Order(MakeOrder(NPC_D_PVM_ORDER_START_TALK, kCam, 24));
    if (state == 3) {
      Bytes req;
      LastConnect(&req);
      bus.AnswerConnect(req, 0, kTalkBus);
    }
    EXPECT_EQ(bus.Module().TestCameraByConnId(kCam)->iTalkFlowState, state);
    // The count is taken first because the second pass already finds the 1007 of the first one;
    // looking at the last result alone would pass without a new answer.
    size_t before = Answers(NPC_D_PVM_ORDER_START_TALK);
    // Advance moves the clock, and the module notices on the next Timer call. At 31999 ms the
    // start is still held, and one millisecond later, at 32000, it is given up.
    npc::Clock::Advance(31999);
    bus.Timer();
    EXPECT_EQ(Answers(NPC_D_PVM_ORDER_START_TALK), before);
    npc::Clock::Advance(1);
    bus.Timer();
    ASSERT_EQ(Answers(NPC_D_PVM_ORDER_START_TALK), before + 1);
    EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_TALK), 1007);
    EXPECT_EQ(bus.Module().TestCameraByConnId(kCam)->iTalkFlowState, 0);
    EXPECT_EQ(bus.Module().TestConnCount(), 1);
  }
  // Talking has no limit.
  StartTalk(2);
  npc::Clock::Advance(600000);
  bus.Timer();
  EXPECT_EQ(bus.Module().TestCameraByConnId(kCam)->iTalkFlowState, 4);
}

TEST_F(ZvspTalkCmd, ADroppedTalkLinkEndsTalk) {
  ASSERT_NO_FATAL_FAILURE(Login());
  NPC_DWORD talk = StartTalk(2);
  bus.DeviceClosed(talk, kTalkBus);
  EXPECT_EQ(bus.Module().TestCameraByConnId(kCam)->iTalkFlowState, 0);
  // Audio may still arrive after the link is gone. It must not bring up a new connection, so just
  // the order link remains.
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_PCM, Pcm(1000)));
  EXPECT_EQ(bus.Module().TestConnCount(), 1);
}

TEST_F(ZvspTalkCmd, AReroutedTalkLinkLeavesLiveMediaAlone) {
  ASSERT_NO_FATAL_FAILURE(Login());
  NPC_DWORD talk = StartTalk(2);
  // The bus may report that a connection's data now takes another route. For live video that calls
  // for a fresh start of the decoder, but a talk link has no picture, so neither an upward frame
  // nor the resync flag may result.
  _NPC_S_PVM_NET_MSG_CONN_IDS m;
  m.dwMsgType = NPC_D_PVM_NET_MSG_NET_REDIRECT_DATA;
  m.dwModuleConnId = talk;
  m.dwBusConnId = kTalkBus;
  bus.Net(m.Encode());
  EXPECT_TRUE(bus.Up(NPC_D_PVM_ORDER_MEDIA_DATA, kCam).empty()) << "no reopen-decoder frame";
  EXPECT_FALSE(bus.Module().TestCameraByConnId(kCam)->bResync);
  // 640 bytes of PCM are 320 samples, exactly one G.711 frame, which proves that the talk link
  // still works after the message.
  bus.Order(MediaOrder(NPC_D_MON_AUDIO_CODEC_PCM, Pcm(640)));
  EXPECT_EQ(AudioSent(talk).size(), 1u);
}

// ---------------------------------------------------------------- configuration

struct CfgCase {
  bool set;
  NPC_DWORD type;
  size_t orderLen;
  NPC_INT answer;    // at once; -1: sent to the device
  size_t blockSent;  // block bytes of the request
};

TEST_F(ZvspTalkCmd, ConfigurationLengthTable) {
  ASSERT_NO_FATAL_FAILURE(Login());
  // Under 36 bytes the answer is 2002; a known type with a wrong block length gets 1001. A get may
  // leave the block out, a set of such a type may not. Type 6 takes 1724 bytes in the order but
  // sends 696. Type 99 is unknown: a get is refused with 2016, while a set passes its 14 bytes on
  // as they are.
  const CfgCase cases[] = {
      {false, 5, 36, -1, 268},   {false, 5, 304, -1, 268}, {false, 5, 305, 1001, 0},
      {true, 5, 304, -1, 268},   {true, 5, 36, 1001, 0},   {false, 6, 36, -1, 696},
      {false, 6, 1760, -1, 696}, {true, 6, 1760, -1, 696}, {true, 7, 599, 1001, 0},
      {true, 7, 30, 2002, 0},    {true, 7, 600, -1, 564},  {false, 7, 600, -1, 564},
      {false, 40, 44, -1, 8},    {true, 40, 45, 1001, 0},  {false, 50, 912, -1, 876},
      {false, 50, 36, -1, 876},  {false, 1, 40, -1, 4},    {false, 20, 36, -1, 0},
      {false, 99, 40, 2016, 0},  {true, 99, 50, -1, 14},   {true, 3, 36, -1, 0},
      {false, 1, 35, 2002, 0},
  };
  for (const CfgCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.set ? "set" : "get") << " type " << c.type << " length " << c.orderLen);
    NPC_DWORD id = c.set ? NPC_D_PVM_ORDER_SET_CONFIG : NPC_D_PVM_ORDER_GET_CONFIG;
    uint16_t req = c.set ? 0x0903 : 0x0902;
    Bytes o = MakeOrder(id, kCam, c.orderLen - 24);
    // The guards keep the writes inside short orders: the 30-byte row ends before the type word is
    // complete. The filler gives each byte its position, so a block copied from the wrong offset
    // is noticed.
    if (c.orderLen >= 32) PutLe32(o, 28, c.type);
    for (size_t i = 36; i < o.size(); ++i) o[i] = uint8_t(i);
    // Channel 1 is neither negative nor the camera's own 2, so it must arrive unchanged. A
    // negative number would be replaced, as the next test shows.
    if (c.orderLen >= 40) PutLe32(o, 36, 1);  // channel 1 in the block
    // Both counts are taken before the order goes out, since requests and answers of earlier rows
    // stay in the lists.
    size_t sent = Requests(req).size();
    size_t answers = Answers(id);
    bus.Order(o);
    if (c.answer >= 0) {
      EXPECT_EQ(Requests(req).size(), sent);
      ASSERT_EQ(Answers(id), answers + 1);
      EXPECT_EQ(LastResult(id), c.answer);
      continue;
    }
    EXPECT_EQ(Answers(id), answers);
    ASSERT_EQ(Requests(req).size(), sent + 1);
    Bytes r = Requests(req).back();
    ASSERT_EQ(r.size(), 32 + c.blockSent);
    EXPECT_EQ(GetLe32(r, 20), kHandle);
    EXPECT_EQ(GetLe32(r, 24), c.type);
    EXPECT_EQ(GetLe32(r, 28), 0u);
    if (c.orderLen == 36 && c.blockSent > 0) {
      // No block given: a zeroed one with the camera's channel.
      EXPECT_EQ(GetLe32(r, 32), uint32_t(kChannel));
      EXPECT_EQ(Bytes(r.begin() + 36, r.end()), Bytes(c.blockSent - 4, 0));
    } else if (c.blockSent > 0) {
      // The block moves four bytes forward, because the order's head is 36 bytes and the request's
      // 32. For type 6 this compares the first 696 bytes of the larger block.
      EXPECT_EQ(Bytes(r.begin() + 32, r.end()), Bytes(o.begin() + 36, o.begin() + 36 + long(c.blockSent)));
    }
  }
}

TEST_F(ZvspTalkCmd, ANegativeBlockChannelIsTheCamerasOwn) {
  ASSERT_NO_FATAL_FAILURE(Login());
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_SET_CONFIG, kCam, 304 - 24);
  PutLe32(o, 28, 5);
  // All bits set is -1 as a signed channel, and the module puts the camera's channel 2 in its
  // place. The byte after it must survive, so just the channel word is rewritten.
  PutLe32(o, 36, 0xFFFFFFFFu);
  o[40] = 0x5A;
  bus.Order(o);
  Bytes r = Requests(0x0903).back();
  EXPECT_EQ(GetLe32(r, 32), uint32_t(kChannel));
  EXPECT_EQ(r[36], 0x5A);
}

TEST_F(ZvspTalkCmd, ConfigurationAnswersCarryTheData) {
  ASSERT_NO_FATAL_FAILURE(Login());
  for (NPC_DWORD type : {5u, 6u}) {
    Bytes o = MakeOrder(NPC_D_PVM_ORDER_GET_CONFIG, kCam, 12);
    PutLe32(o, 28, type);
    bus.Order(o);
    Bytes r = Requests(0x0902).back();
    // Word 12 of the request is copied into the answer; without it the module could not tell which
    // order the data belongs to. The device sends 100 bytes of data for both types.
    Bytes ans = MakeDevMsg(0x0902, 32 + 100, 1, 0, GetLe32(r, 12));
    for (size_t i = 32; i < ans.size(); ++i) ans[i] = uint8_t(i * 3);
    bus.DeviceBytes(order, kOrderBus, ans);
    Bytes up = bus.Up(NPC_D_PVM_ORDER_GET_CONFIG, kCam).back();
    // For type 5 the camera gets the 100 bytes as they came. For type 6 they are padded with 1624
    // zero bytes to 1724, so the receiver can rely on a fixed size.
    size_t n = type == 6 ? 1724 : 100;  // type 6 always carries 1724 bytes
    ASSERT_EQ(up.size(), 36 + n);
    EXPECT_EQ(GetLe32(up, 4), uint32_t(NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE));
    EXPECT_EQ(GetLe32(up, 16), 0u);
    EXPECT_EQ(GetLe32(up, 20), n + 12);
    EXPECT_EQ(GetLe32(up, 28), type);
    EXPECT_EQ(GetLe32(up, 32), n);
    EXPECT_EQ(Bytes(up.begin() + 36, up.begin() + 136), Bytes(ans.begin() + 32, ans.end()));
    if (type == 6) {
      EXPECT_EQ(Bytes(up.begin() + 136, up.end()), Bytes(1624, 0));
    }
  }
}

TEST_F(ZvspTalkCmd, DeviceInformationIsAnsweredHereEvenWithoutTheOrderLink) {
  ASSERT_NO_FATAL_FAILURE(Login());
  // The block is built from what the login answer left behind, so it can still be given after the
  // link has gone. The alarm order at the end does need the device and gets 1005.
  bus.DeviceClosed(order, kOrderBus);
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_GET_CONFIG, kCam, 12);
  PutLe32(o, 28, 21);
  bus.Order(o);
  Bytes up = bus.Up(NPC_D_PVM_ORDER_GET_CONFIG, kCam).back();
  ASSERT_EQ(up.size(), 212u);
  EXPECT_EQ(GetLe32(up, 4), uint32_t(NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE));
  EXPECT_EQ(GetLe32(up, 16), 0u);
  // The length word counts what follows the first 24 bytes: 212 - 24 = 188. The block itself is
  // 212 - 36 = 176 bytes.
  EXPECT_EQ(GetLe32(up, 20), 188u);
  EXPECT_EQ(GetLe32(up, 32), 176u);
  // Text fields have a fixed width and are filled up with NULs, so the text is cut at the first
  // one. A field without a NUL gives its full width.
  auto text = [&](size_t off, size_t n) {
    std::string t(reinterpret_cast<const char*>(&up[36 + off]), n);
    return t.substr(0, t.find('\0'));
  };
  EXPECT_EQ(text(0, 8), "ZV");
  EXPECT_EQ(text(8, 36), "SIM-DVR-4");
  EXPECT_EQ(text(44, 32), "serial-0042");
  EXPECT_EQ(text(76, 36), "hw-1.2");
  EXPECT_EQ(text(112, 32), "sw-3.4");
  EXPECT_EQ(up[36 + 144], 0xA0);
  EXPECT_EQ(up[36 + 159], 0xAF);
  EXPECT_EQ(GetLe32(up, 36 + 160), 11u);
  EXPECT_EQ(GetLe32(up, 36 + 164), 22u);
  EXPECT_EQ(GetLe32(up, 36 + 168), 33u);
  EXPECT_EQ(GetLe32(up, 36 + 172), 9u);
  // Other orders need the link.
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_START_GET_ALARM, kCam, 4));
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_START_GET_ALARM), 1005);
}

// ---------------------------------------------------------------- commands

TEST_F(ZvspTalkCmd, RightsAnswerWithEightyEntriesIsCutToSixtyFour) {
  ASSERT_NO_FATAL_FAILURE(Login());
  Bytes o = MakeOrder(NPC_D_PVM_ORDER_UNS_GET_USER_POP, kCam, 300);
  PutText(o, 28, 32, "operator");
  bus.Order(o);
  Bytes r = Requests(0x0933).back();
  ASSERT_EQ(r.size(), 320u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[24])), "operator");
  // The device sends 80 entries of four bytes from 64 on. The answer to the camera has a fixed
  // size with room for 64, so the count must be cut along with the entries, or a reader would run
  // past the end.
  Bytes ans = MakeDevMsg(0x0933, 64 + 80 * 4, 1, 0, GetLe32(r, 12));
  PutLe32(ans, 56, 0x1F);
  PutLe32(ans, 60, 80);
  for (uint32_t i = 0; i < 80; ++i) PutLe32(ans, 64 + 4 * i, 1000 + i);
  bus.DeviceBytes(order, kOrderBus, ans);
  Bytes up = bus.Up(NPC_D_PVM_ORDER_UNS_GET_USER_POP, kCam).back();
  ASSERT_EQ(up.size(), 324u);
  EXPECT_EQ(GetLe32(up, 16), 0u);
  EXPECT_EQ(GetLe32(up, 60), 0x1Fu);
  EXPECT_EQ(GetLe32(up, 64), 64u);
  EXPECT_EQ(GetLe32(up, 68), 1000u);
  EXPECT_EQ(GetLe32(up, 68 + 63 * 4), 1063u);
  // An answer that claims more entries than it holds is not copied.
  bus.Order(o);
  r = Requests(0x0933).back();
  // The count says 80 but ten entries follow. The length is checked before the copy, the order
  // fails with 112, and the pending request is still released.
  ans = MakeDevMsg(0x0933, 64 + 10 * 4, 1, 0, GetLe32(r, 12));
  PutLe32(ans, 60, 80);
  bus.DeviceBytes(order, kOrderBus, ans);
  EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_UNS_GET_USER_POP), 112);
  EXPECT_EQ(bus.Module().TestTransCount(), 0);
}

TEST_F(ZvspTalkCmd, CustomCommandsToWembDevicesNeedVersion208) {
  for (uint16_t version : {0x0207, 0x0208}) {
    SCOPED_TRACE(version);
    // Answers and requests of the first pass would otherwise be taken for those of the second. The
    // disconnect at the end of the loop frees the camera id for the next login.
    bus.Clear();
    ASSERT_NO_FATAL_FAILURE(Login(version, "wemb"));
    // The order is 36 bytes of head and the five bytes of data, the closing NUL included. On the
    // wire the head is 28 bytes, so the request has 33.
    Bytes o = MakeOrder(NPC_D_PVM_ORDER_CUSTOM, kCam, 12 + 5);
    PutLe32(o, 28, 77);
    PutLe32(o, 32, 5);
    PutText(o, 36, 5, "ping");
    bus.Order(o);
    if (version == 0x0207) {
      EXPECT_EQ(LastResult(NPC_D_PVM_ORDER_CUSTOM), 2016);
      EXPECT_TRUE(Requests(0x0A01).empty());
    } else {
      ASSERT_EQ(Requests(0x0A01).size(), 1u);
      Bytes r = Requests(0x0A01)[0];
      EXPECT_EQ(r.size(), 28u + 5u);
      EXPECT_EQ(GetLe32(r, 20), 77u);
      EXPECT_EQ(GetLe32(r, 24), 5u);
    }
    bus.Order(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam, 4));
  }
}

TEST_F(ZvspTalkCmd, OldDevicesRefuseManagementButNotPasswordOrConfiguration) {
  // Version 0x0203 is too old for the eight orders listed, which are refused here with 2016.
  // Changing the password and arming alarms go out to the same device, so the gate belongs to the
  // order and not to the login.
  ASSERT_NO_FATAL_FAILURE(Login(0x0203));
  const NPC_DWORD refused[] = {NPC_D_PVM_ORDER_GET_DEF_CONFIG, NPC_D_PVM_ORDER_IEC_EXP_CONFIG,
                               NPC_D_PVM_ORDER_COM_CLOSE, NPC_D_PVM_ORDER_UNS_DEL_USER,
                               NPC_D_PVM_ORDER_RMY_QUERY_ABILITY, NPC_D_PVM_ORDER_RMY_REBOOT,
                               NPC_D_PVM_ORDER_RMY_STOP, NPC_D_PVM_ORDER_DUP_QUERY_PROGRESS};
  for (NPC_DWORD id : refused) {
    bus.Order(MakeOrder(id, kCam, 40));
    EXPECT_EQ(LastResult(id), 2016) << std::hex << id;
  }
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_MODIFY_DEV_PWD, kCam, 100));
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_START_GET_ALARM, kCam, 4));
  EXPECT_EQ(Requests(0x0901).size(), 1u);
  EXPECT_EQ(Requests(0x0501).size(), 1u);
  // The request has gone out and the device has not replied, so no answer may exist yet; a refusal
  // would have shown up here.
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_MODIFY_DEV_PWD), 0u);
}

TEST_F(ZvspTalkCmd, BodyChecksAnswerBeforeAnythingIsSent) {
  ASSERT_NO_FATAL_FAILURE(Login());
  // The first three rows have their fixed words but no data behind them and get 2002. The other
  // three are one byte short of their fixed length, for example 355 of 356, and get 1001.
  struct {
    NPC_DWORD id;
    size_t len;
    NPC_INT want;
  } cases[] = {
      {NPC_D_PVM_ORDER_IEC_IMP_CONFIG, 32, 2002},   {NPC_D_PVM_ORDER_COM_SEND_DATA, 40, 2002},
      {NPC_D_PVM_ORDER_DUP_UPGRADE_DATA, 36, 2002}, {NPC_D_PVM_ORDER_UNS_ADD_USER, 355, 1001},
      {NPC_D_PVM_ORDER_COM_OPEN, 51, 1001},         {NPC_D_PVM_ORDER_MODIFY_DEV_PWD, 123, 1001},
  };
  for (const auto& c : cases) {
    bus.Order(MakeOrder(c.id, kCam, c.len - 24));
    EXPECT_EQ(LastResult(c.id), c.want) << std::hex << c.id;
  }
  EXPECT_EQ(bus.SentOn(order).size(), 2u) << "the version and login requests only";
  EXPECT_EQ(bus.Module().TestTransCount(), 0);
}

TEST_F(ZvspTalkCmd, ALateAnswerIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Login());
  bus.Order(MakeOrder(NPC_D_PVM_ORDER_RMY_REBOOT, kCam, 4));
  Bytes r = Requests(0x0B02).back();
  // After two minutes the timer drops the waiting request without telling the camera. The device's
  // answer then carries a number that nobody waits for, and it must not turn into an answer
  // either.
  npc::Clock::Advance(120000);
  bus.Timer();
  EXPECT_EQ(bus.Module().TestTransCount(), 0);
  bus.DeviceBytes(order, kOrderBus, MakeDevMsg(0x0B02, 20, 1, 0, GetLe32(r, 12)));
  EXPECT_EQ(Answers(NPC_D_PVM_ORDER_RMY_REBOOT), 0u);
}

// ---------------------------------------------------------------- alarms

TEST_F(ZvspTalkCmd, AlarmsReachTheCameraOfTheirChannelWithTextsCut) {
  ASSERT_NO_FATAL_FAILURE(Login());
  const std::string longText(600, 'x');
  // The three report kinds hold the same facts at different offsets: channel and type lead in the
  // first, the second has no value word, and the third starts with a 32-byte source name. The
  // decoded alarms below must look alike all the same.
  Bytes up3 = MakeDevMsg(0x0503, 44 + longText.size() + 1, 0, 0, 0);
  PutLe32(up3, 20, kChannel);
  PutLe32(up3, 24, 7);
  PutLe16(up3, 28, 2026);
  PutLe16(up3, 30, 12);
  up3[32] = 26;
  up3[33] = 10;
  PutLe32(up3, 40, 99);
  PutText(up3, 44, longText.size() + 1, longText);
  Bytes up4 = MakeDevMsg(0x0504, 40 + 7, 0, 0, 0);
  PutLe32(up4, 20, kChannel);
  PutLe16(up4, 24, 2025);
  PutLe32(up4, 36, 8);
  PutText(up4, 40, 7, "motion");
  Bytes up5 = MakeDevMsg(0x0505, 72 + 4, 0, 0, 0);
  PutText(up5, 20, 32, std::string(40, 's'));  // no NUL in its field
  PutLe32(up5, 52, kChannel);
  PutLe16(up5, 56, 2024);
  PutLe32(up5, 68, 9);
  PutText(up5, 72, 4, "io1");
  // A copy of a good report with channel 3, so the channel is the sole reason for it to be
  // dropped.
  Bytes other = up4;
  PutLe32(other, 20, kChannel + 1);  // no camera on this channel
  bus.DeviceBytes(order, kOrderBus, up3);
  bus.DeviceBytes(order, kOrderBus, up4);
  bus.DeviceBytes(order, kOrderBus, up5);
  bus.DeviceBytes(order, kOrderBus, other);
  auto alarms = bus.Up(NPC_D_PVM_ORDER_ALARM_DATA, kCam);
  ASSERT_EQ(alarms.size(), 3u);
  // Counted over all cameras, which shows that the report for channel 3 did not go up under some
  // other id.
  EXPECT_EQ(bus.Up(NPC_D_PVM_ORDER_ALARM_DATA).size(), 3u);
  _NPC_S_PVM_ORDER_ALARM_DATA a;
  ASSERT_TRUE(_NPC_S_PVM_ORDER_ALARM_DATA::Decode(alarms[0].data(), alarms[0].size(), &a));
  EXPECT_EQ(a.iAlarmType, 7);
  EXPECT_EQ(a.iAlarmValue, 99);
  EXPECT_EQ(a.tAlarmTime.usYear, 2026);
  EXPECT_EQ(a.tAlarmTime.ucHour, 10);
  // 600 characters are cut to 511, which leaves room for a NUL in a field of 512. In the same way
  // the source name below is cut from 32 to 31.
  EXPECT_EQ(a.sAlarmText, std::string(511, 'x'));
  EXPECT_EQ(a.sSource, "");
  ASSERT_TRUE(_NPC_S_PVM_ORDER_ALARM_DATA::Decode(alarms[1].data(), alarms[1].size(), &a));
  EXPECT_EQ(a.iAlarmType, 8);
  EXPECT_EQ(a.iAlarmValue, 0);
  EXPECT_EQ(a.tAlarmTime.usYear, 2025);
  EXPECT_EQ(a.sAlarmText, "motion");
  ASSERT_TRUE(_NPC_S_PVM_ORDER_ALARM_DATA::Decode(alarms[2].data(), alarms[2].size(), &a));
  EXPECT_EQ(a.iAlarmType, 9);
  EXPECT_EQ(a.sSource, std::string(31, 's'));
  EXPECT_EQ(a.tAlarmTime.usYear, 2024);
  EXPECT_EQ(a.sAlarmText, "io1");
  EXPECT_EQ(a.dwWord1, 0u);
  EXPECT_EQ(a.dwWord2, 0u);
  // A report shorter than its fixed fields is dropped.
  bus.DeviceBytes(order, kOrderBus, MakeDevMsg(0x0505, 71, 0, 0, 0));
  EXPECT_EQ(bus.Up(NPC_D_PVM_ORDER_ALARM_DATA).size(), 3u);
}

// The vendor client's empty-password rule is a per-device setting.
TEST_F(ZvspTalkCmd, TheEmptyPasswordRuleCanBeTurnedOffPerDevice) {
  // The setting is kept by address and port and must be in place before the login digest is made,
  // so it comes ahead of the connect order.
  bus.Module().SetVendorEmptyPasswordRule("127.0.0.1", 34567, false);
  bus.Order(MakeConnectOrder(kCam, "127.0.0.1", 34567, "admin", "123456", 0, 0, "belqorak"));
  Bytes req;
  order = LastConnect(&req);
  bus.AnswerConnect(req, 0, kOrderBus);
  bus.DeviceBytes(order, kOrderBus, VerAnswer(0x0101));
  auto login = Requests(0x0102);
  ASSERT_EQ(login.size(), 1u);
  // With the rule on, a login for this vendor would be made from an empty password; with it off,
  // from the one in the order. Comparing with both digests shows which password was used.
  std::string withRule = NPC_F_PVM_ZVSP_MakeLoginDigest("00112233445566778899aabbccddeeff", "", 0, 0);
  std::string plain = NPC_F_PVM_ZVSP_MakeLoginDigest("00112233445566778899aabbccddeeff", "123456", 0, 0);
  std::string sent(reinterpret_cast<const char*>(&login[0][52]), 32);
  EXPECT_EQ(sent, plain);
  EXPECT_NE(sent, withRule);
}

}  // namespace
