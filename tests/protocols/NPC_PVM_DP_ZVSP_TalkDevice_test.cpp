// Talk and device commands against the ZVSP device simulator over loopback
// TCP, the fake bus opening the sockets: talk audio checked against sox
// (G.711 byte for byte) and decoded by ffmpeg and sox (IMA ADPCM), and one
// run over every configuration and command order, with the request bytes
// the simulator saw and the answer the camera got.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/protocols/ZvspFakeBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;

namespace {

constexpr NPC_DWORD kCam = 0x80000300;

// Binary mode keeps the bytes as they are on platforms that would translate line ends.
void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Reads two digits at a time, so a single digit left over at the end is ignored. A pair that does
// not start with a hex digit makes std::stoi throw, which fails the test.
Bytes Hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// The caller must make sure that off and n lie inside the buffer. The text ends at the first NUL,
// or after n bytes if there is none.
std::string Text(const Bytes& b, size_t off, size_t n) {
  std::string t(reinterpret_cast<const char*>(&b[off]), n);
  return t.substr(0, t.find('\0'));
}

// Signal-to-noise ratio of b against a over the first n samples, in dB.
double Snr(const Bytes& a, const Bytes& b, size_t n) {
  double sig = 0, err = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = int16_t(GetLe16(a, 2 * i)), y = int16_t(GetLe16(b, 2 * i));
    sig += x * x;
    err += (x - y) * (x - y);
  }
  return err == 0 ? 200.0 : 10.0 * std::log10(sig / err);
}

// A WAV file with an IMA ADPCM head around 256-byte blocks of 505 samples.
Bytes ImaWav(const Bytes& blocks) {
  // The device keeps bare blocks, which the decoders cannot read without a head. A block has a
  // 4-byte head with the first sample and two samples in each of the other 252 bytes: 1 + 504 =
  // 505.
  Bytes w(60, 0);
  auto put4 = [&](size_t off, const char* s) { std::copy(s, s + 4, w.begin() + long(off)); };
  put4(0, "RIFF");
  // The RIFF size leaves out the first eight bytes of the file: a 60-byte head less 8 gives 52,
  // plus the blocks.
  PutLe32(w, 4, uint32_t(52 + blocks.size()));
  put4(8, "WAVE");
  put4(12, "fmt ");
  PutLe32(w, 16, 20);
  PutLe16(w, 20, 0x11);  // IMA ADPCM
  PutLe16(w, 22, 1);
  PutLe32(w, 24, 8000);
  PutLe32(w, 28, 8000 * 256 / 505);
  PutLe16(w, 32, 256);
  PutLe16(w, 34, 4);
  PutLe16(w, 36, 2);
  PutLe16(w, 38, 505);
  put4(40, "fact");
  PutLe32(w, 44, 4);
  // The sample count is worked out from whole blocks: 31 blocks give 15655 samples. The tests
  // compare the decoders' output with this same number.
  PutLe32(w, 48, uint32_t(blocks.size() / 256 * 505));
  put4(52, "data");
  PutLe32(w, 56, uint32_t(blocks.size()));
  w.insert(w.end(), blocks.begin(), blocks.end());
  return w;
}

// Here a peer process plays the device, so answers arrive in their own time. The tests run the bus
// until a condition holds, where the tests on the manual clock feed in each answer themselves.
class ZvspTalkDevice : public ::testing::Test {
 protected:
  ZvspTalkDevice() : bus(true) {}

  // The password has to be the one Connect logs in with. Version 0x0210 is high enough for the
  // orders sent in this file.
  std::unique_ptr<PeerProcess> Start(std::vector<std::string> args) {
    args.insert(args.end(), {"--password", "123456", "--version", "0x0210"});
    auto p = std::make_unique<PeerProcess>("zvsp_device.py", args);
    EXPECT_TRUE(p->started());
    return p;
  }
  // The order id and camera id are read from the order itself. Answers are counted before it is
  // sent, so one left from an earlier order with the same id does not end the wait. A timeout
  // gives -1.
  NPC_INT OrderAndWait(const Bytes& order, int timeoutMs = 5000) {
    NPC_DWORD id = GetLe32(order, 0), cam = GetLe32(order, 24);
    size_t before = bus.Up(id, cam).size();
    bus.Order(order);
    if (!bus.RunUntil([&] { return bus.Up(id, cam).size() > before; }, timeoutMs)) return -1;
    return NPC_INT(GetLe32(bus.Up(id, cam).back(), 16));
  }
  NPC_INT Connect(PeerProcess& dev) {
    return OrderAndWait(MakeConnectOrder(kCam, "127.0.0.1", dev.port(), "admin", "123456", 0, 0));
  }
  // Talk PCM down in orders of `chunk` bytes.
  void SendPcm(const Bytes& pcm, size_t chunk) {
    for (size_t off = 0; off < pcm.size(); off += chunk) {
      size_t n = std::min(chunk, pcm.size() - off);
      Bytes m = MakeOrder(NPC_D_PVM_ORDER_MEDIA_DATA, kCam, 68 + n);
      PutLe32(m, 28, 2);
      PutLe32(m, 32, uint32_t(off / 16));
      PutLe32(m, 60, NPC_D_MON_AUDIO_CODEC_PCM);
      std::copy(pcm.begin() + long(off), pcm.begin() + long(off + n), m.begin() + 92);
      bus.Order(m);
      bus.Pump(0);
    }
  }
  // Talks pcm to a device of this codec; returns what the device kept.
  Bytes Talk(int codec, const Bytes& pcm, size_t expect, const std::string& dir) {
    std::string kept = dir + "/talk-" + std::to_string(codec) + ".bin";
    auto dev = Start({"--talk-codec", std::to_string(codec), "--talk-out", kept});
    EXPECT_EQ(Connect(*dev), 0);
    EXPECT_EQ(OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_START_TALK, kCam, 24)), 0);
    // 1000 bytes do not match a G.711 frame of 640 PCM bytes or an ADPCM block of 1010, so the
    // module has to carry a remainder from order to order.
    SendPcm(pcm, 1000);
    // Stopping talk before the file is complete could cut off frames still under way. If the bytes
    // never come, the wait ends after ten seconds and the caller's size check fails.
    bus.RunUntil([&] { return ReadFile(kept).size() >= expect; }, 10000);
    EXPECT_EQ(OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_STOP_TALK, kCam, 4)), 0);
    EXPECT_EQ(OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, kCam, 4)), 0);
    bus.RunUntil([&] { return bus.OpenLinks() == 0; }, 3000);
    // The simulator marks what it objects to with BAD, so a malformed request fails the test even
    // where the audio came out right.
    for (const std::string& l : dev->LinesPrinted()) EXPECT_EQ(l.find("BAD"), std::string::npos) << l;
    return ReadFile(kept);
  }

  ZvspFakeBus bus;
};

// Two seconds of a sox tone as 16-bit PCM.
Bytes SoxTone(const std::string& dir) {
  std::string raw = dir + "/tone.s16";
  Shell("sox -D -n -r 8000 -c 1 -b 16 -e signed-integer -t raw " + raw + " synth 2 sine 440 vol 0.6");
  return ReadFile(raw);
}

TEST_F(ZvspTalkDevice, G711TalkEqualsSoxByteForByte) {
  std::string dir = MakeScratchDir("zvsp_talk_g711");
  Bytes pcm = SoxTone(dir);
  ASSERT_EQ(pcm.size(), 32000u) << "sox is installed by scripts/setup";
  const std::string raw16 = "-t raw -r 8000 -c 1 -b 16 -e signed-integer ";
  // Codec 2 is A-law and 3 is u-law. Each pass starts a new device and logs in again, because the
  // device's codec is set when it starts.
  for (int codec : {2, 3}) {
    SCOPED_TRACE(codec);
    const std::string enc = codec == 2 ? "a-law" : "u-law";
    // The PCM sent is the tone as sox codes and decodes it: its samples sit
    // on the law's output levels, where sox rounds and the classic encoder
    // truncates to the same code. sox then codes it once more.
    const std::string coded = dir + "/tone-" + enc + ".raw", levels = dir + "/levels-" + enc + ".s16",
                      want = dir + "/want-" + enc + ".raw";
    Shell("sox -D " + raw16 + dir + "/tone.s16 -t raw -e " + enc + " -b 8 " + coded);
    Shell("sox -D -t raw -r 8000 -c 1 -e " + enc + " -b 8 " + coded + " " + raw16 + levels);
    Shell("sox -D " + raw16 + levels + " -t raw -e " + enc + " -b 8 " + want);
    Bytes sent = ReadFile(levels), expected = ReadFile(want);
    ASSERT_EQ(sent.size(), 32000u);
    ASSERT_EQ(expected.size(), 16000u);
    // 16000 coded bytes: exactly 50 frames of 320.
    Bytes got = Talk(codec, sent, 16000, dir);
    EXPECT_EQ(got.size(), 16000u);
    EXPECT_TRUE(got == expected) << enc << " payloads differ from sox";
  }
}

TEST_F(ZvspTalkDevice, AdpcmTalkDecodesWithFfmpegAndSox) {
  std::string dir = MakeScratchDir("zvsp_talk_adpcm");
  Bytes pcm = SoxTone(dir);
  ASSERT_EQ(pcm.size(), 32000u) << "sox is installed by scripts/setup";
  // 32000 bytes of PCM: 31 whole blocks leave, 690 bytes wait.
  Bytes blocks = Talk(4, pcm, 31 * 256, dir);
  ASSERT_EQ(blocks.size(), 31u * 256u);
  std::string wav = dir + "/talk-ima.wav";
  WriteFile(wav, ImaWav(blocks));
  const size_t samples = 31 * 505;
  Shell("ffmpeg -loglevel error -y -i " + wav + " -f s16le -acodec pcm_s16le " + dir + "/ff.s16");
  Shell("sox " + wav + " -t raw -e signed-integer -b 16 " + dir + "/sox.s16");
  Bytes ff = ReadFile(dir + "/ff.s16"), sx = ReadFile(dir + "/sox.s16");
  ASSERT_EQ(ff.size(), samples * 2) << "ffmpeg decoded a different length";
  ASSERT_EQ(sx.size(), samples * 2) << "sox decoded a different length";
  // ADPCM loses detail, so the audio is compared by its noise and not byte by byte. 25 dB means an
  // error power below about 1/316 of the signal's. Just the decoded samples are compared, not the
  // unsent rest.
  EXPECT_GT(Snr(pcm, ff, samples), 25.0);
  EXPECT_GT(Snr(pcm, sx, samples), 25.0);
}

// One row per order: the order as the camera sends it, the request the
// device must have seen (id, length, words) and the answer (length, words,
// a text).
struct OrderCase {
  const char* name;
  NPC_DWORD order;
  Bytes body;  // the order body after the camera id
  uint16_t request;
  size_t requestLen;
  std::vector<std::pair<size_t, uint32_t>> requestWords;
  size_t answerLen;
  std::vector<std::pair<size_t, uint32_t>> answerWords;
  // An empty text means that none is checked.
  size_t textAt = 0;
  std::string text = "";
};

// Each word is written with its lowest byte first. A total above the words' own length pads with
// zeros; a smaller one changes nothing and never cuts.
Bytes Words(std::initializer_list<uint32_t> w, size_t total = 0) {
  Bytes b;
  for (uint32_t v : w)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  if (b.size() < total) b.resize(total, 0);
  return b;
}

// The text goes in without a closing NUL, so its length is exactly what the length words in the
// table say.
Bytes Cat(Bytes a, const std::string& s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

TEST_F(ZvspTalkDevice, EveryOrderAgainstTheDevicesCannedAnswers) {
  auto dev = Start({"--rights-count", "4"});
  ASSERT_EQ(Connect(*dev), 0);
  const _NPC_S_PVM_DP_ZVSP_CAMERA_DATA* cam = bus.Module().TestCameraByConnId(kCam);
  ASSERT_NE(cam, nullptr);
  // The simulator hands out the login handle, so it is read from the module after the login and
  // then looked for in the requests.
  const uint32_t handle = bus.Module().TestDevice(cam->iDevPos)->dwLoginHandle;
  Bytes pwd(96, 0);
  PutText(pwd, 0, 32, "admin");
  PutText(pwd, 32, 32, "old");
  PutText(pwd, 64, 32, std::string(40, 'n'));  // cut to 31 on the wire
  // The layout is that of the order body after the camera id. In the request these fields sit 24
  // bytes further on: the word at 64 here is checked at 88 there.
  Bytes user(328, 0);
  PutText(user, 0, 32, "bob");
  PutText(user, 32, 32, "pw");
  PutLe32(user, 64, 0x33);
  PutLe32(user, 68, 2);
  PutLe32(user, 72, 0x101);
  Bytes pop(296, 0);
  PutText(pop, 0, 32, "bob");
  Bytes setPop = pop;
  PutLe32(setPop, 32, 0x44);
  PutLe32(setPop, 36, 1);
  PutLe32(setPop, 40, 0x202);
  // The block starts after the first two words, so 8 + 564 = 572 bytes of body make the 600-byte
  // order that type 7 needs. The negative channel must be replaced by the camera's channel 0.
  Bytes cfg7 = Words({7, 0, 0xFFFFFFFFu}, 572);  // type 7, 0, a block with a negative channel
  // The rows run in this order against one device, and some build on earlier ones: config 7 is set
  // before it is read back, and the upgrade request returns the 0x7788 that the rows after it
  // send.
  const std::vector<OrderCase> cases = {
      {"arm", NPC_D_PVM_ORDER_START_GET_ALARM, {}, 0x0501, 24, {{20, handle}}, 28, {}},
      {"disarm", NPC_D_PVM_ORDER_STOP_GET_ALARM, {}, 0x0502, 24, {{20, handle}}, 28, {}},
      {"get config 5", NPC_D_PVM_ORDER_GET_CONFIG, Words({5, 0}), 0x0902, 32 + 268,
       {{20, handle}, {24, 5}, {32, 0}}, 36 + 268, {{28, 5}, {32, 268}, {36, 0x1A130C05}}},
      {"set config 7", NPC_D_PVM_ORDER_SET_CONFIG, cfg7, 0x0903, 32 + 564, {{24, 7}, {32, 0}}, 600, {}},
      {"get config 7 back", NPC_D_PVM_ORDER_GET_CONFIG, Words({7, 0}), 0x0902, 32 + 564,
       {{24, 7}, {32, 0}}, 36 + 564, {{32, 564}, {36, 0}}},
      {"default config", NPC_D_PVM_ORDER_GET_DEF_CONFIG, Words({5, 1, 0}), 0x0904, 36,
       {{20, handle}, {24, 5}, {28, 1}}, 40 + 32, {{36, 32}}, 40, "default:"},
      {"import", NPC_D_PVM_ORDER_IEC_IMP_CONFIG, Cat(Words({0}), "file-bytes"), 0x0905, 28 + 10,
       {{20, handle}}, 42, {}},
      {"export", NPC_D_PVM_ORDER_IEC_EXP_CONFIG, Words({0}), 0x0906, 28, {{20, handle}}, 32 + 10,
       {{28, 10}}, 32, "file-bytes"},
      {"password", NPC_D_PVM_ORDER_MODIFY_DEV_PWD, pwd, 0x0901, 116, {}, 124, {}},
      {"serial open", NPC_D_PVM_ORDER_COM_OPEN, Words({1, 2, 3, 4, 5, 6}), 0x0921, 48,
       {{20, handle}, {24, 1}, {44, 6}}, 52, {}},
      {"serial close", NPC_D_PVM_ORDER_COM_CLOSE, Words({7, 8}), 0x0922, 32, {{24, 7}, {28, 8}}, 36, {}},
      {"serial data", NPC_D_PVM_ORDER_COM_SEND_DATA, Cat(Words({7, 8, 5}), "hello"), 0x0923, 36 + 5,
       {{24, 7}, {28, 8}, {32, 5}}, 45, {}},
      {"add user", NPC_D_PVM_ORDER_UNS_ADD_USER, user, 0x0931, 352, {{88, 0x33}, {92, 2}, {96, 0x101}}, 356, {}},
      {"delete user", NPC_D_PVM_ORDER_UNS_DEL_USER, Bytes(pop.begin(), pop.begin() + 32), 0x0932, 56,
       {{20, handle}}, 60, {}},
      {"user rights", NPC_D_PVM_ORDER_UNS_GET_USER_POP, pop, 0x0933, 320, {{20, handle}}, 324,
       {{60, 0x1F}, {64, 4}, {68, 1}, {80, 4}, {84, 0}}},
      {"set rights", NPC_D_PVM_ORDER_UNS_SET_USER_POP, setPop, 0x0934, 320, {{56, 0x44}, {60, 1}, {64, 0x202}},
       324, {}},
      {"custom", NPC_D_PVM_ORDER_CUSTOM, Cat(Words({77, 4}), "ping"), 0x0A01, 32, {{20, 77}, {24, 4}}, 36 + 9,
       {{32, 9}}, 36, "echo:ping"},
      {"ability", NPC_D_PVM_ORDER_RMY_QUERY_ABILITY, Words({3, 0}), 0x0B01, 32, {{20, handle}, {24, 3}},
       36 + 10, {{32, 10}}, 36, "ability-3"},
      {"reboot", NPC_D_PVM_ORDER_RMY_REBOOT, {}, 0x0B02, 24, {{20, handle}}, 28, {}},
      {"stop", NPC_D_PVM_ORDER_RMY_STOP, {}, 0x0B03, 24, {{20, handle}}, 28, {}},
      {"version info", NPC_D_PVM_ORDER_DUP_QUERY_DEV_VER_INFO, Words({0, 0, 0, 0, 0, 0}), 0x0B21, 48,
       {{20, handle}}, 52, {}, 28, "SIMVER-012345678"},
      {"upgrade request", NPC_D_PVM_ORDER_DUP_REQU_UPGRADE, Words({0x00020001, 99, 0}), 0x0B22, 36,
       {{20, handle}, {24, 0x00020001}, {28, 99}}, 40, {{36, 0x7788}}},
      {"progress", NPC_D_PVM_ORDER_DUP_QUERY_PROGRESS, Words({0x7788, 0}), 0x0B23, 28, {{20, 0x7788}}, 36,
       {{32, 42}}},
      {"transfer position", NPC_D_PVM_ORDER_DUP_QUERY_TRANS_POS, Words({0x7788, 0}), 0x0B24, 28,
       {{20, 0x7788}}, 36, {{32, 4096}}},
      {"upgrade data", NPC_D_PVM_ORDER_DUP_UPGRADE_DATA, Cat(Words({0x7788, 6}), "chunk!"), 0x0B25, 28 + 6,
       {{20, 0x7788}, {24, 6}}, 36, {{20, 12}, {32, 0}}},
  };
  // Counts how often each request id has been used. The id 0x0902 occurs twice, and the second row
  // must wait for the second line instead of reading the first one again.
  std::map<uint16_t, size_t> seen;
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes order = MakeOrder(c.order, kCam, 4 + c.body.size());
    std::copy(c.body.begin(), c.body.end(), order.begin() + 28);
    // Any result but 0 ends the test, because the answer's fields are worth checking just for an
    // order that worked and later rows may depend on it.
    ASSERT_EQ(OrderAndWait(order), 0);
    Bytes answer = bus.Up(c.order, kCam).back();
    // The request as the device saw it (its line may come after the answer).
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "cmd 0x%04x ", c.request);
    const size_t want = ++seen[c.request];
    // The bus is pumped during the wait, so the module's sockets go on working while the test
    // looks at the simulator's output.
    const auto lines = dev->WaitForLines(StartsWith(prefix), want, kPeerWaitMs, [&] { bus.Pump(5); });
    ASSERT_GE(lines.size(), want);
    const std::string& line = lines[want - 1];
    const Bytes req = Hex(line.substr(line.find("hex=") + 4));
    ASSERT_EQ(req.size(), c.requestLen);
    EXPECT_EQ(GetLe32(req, 0), 0xFFFFEEEEu);
    // The request's length word counts the whole message with its head. The answer's word at 20
    // leaves out the first 24 bytes, so the two checks differ.
    EXPECT_EQ(GetLe32(req, 4), c.requestLen);
    for (auto [off, v] : c.requestWords) EXPECT_EQ(GetLe32(req, off), v) << "request word at " << off;
    // The answer the camera got.
    EXPECT_EQ(answer.size(), c.answerLen);
    EXPECT_EQ(GetLe32(answer, 4), uint32_t(NPC_D_PVM_ORDER_MSG_TYPE_RESPONSE));
    EXPECT_EQ(GetLe32(answer, 20), answer.size() - 24);
    for (auto [off, v] : c.answerWords) EXPECT_EQ(GetLe32(answer, off), v) << "answer word at " << off;
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answer[c.textAt]), c.text.size()), c.text);
    }
    if (c.request == 0x0901) {
      // This request carries no login handle, so the three names start at 20 directly after the
      // head, 32 bytes apart. The 40 letters of the new password arrive as 31 with a NUL behind
      // them.
      EXPECT_EQ(Text(req, 20, 32), "admin");
      EXPECT_EQ(Text(req, 52, 32), "old");
      EXPECT_EQ(Text(req, 84, 32), std::string(31, 'n'));
    }
    if (c.request == 0x0923) {
      EXPECT_EQ(Text(req, 36, 5), "hello");
    }
  }
  // Each order has had its answer, so a request still waiting here would be one that was never
  // released.
  EXPECT_EQ(bus.Module().TestTransCount(), 0);
  for (const std::string& l : dev->LinesPrinted()) EXPECT_EQ(l.find("BAD"), std::string::npos) << l;
}

TEST_F(ZvspTalkDevice, ArmedDevicesReportAlarmsUnasked) {
  // Each alarm argument gives the report id, the channel, the type, the value and the text. The
  // camera sits on channel 0, so the last one, for channel 3, must not come through.
  auto dev = Start({"--alarm", "0x0503,0,5,77,door", "--alarm", "0x0504,0,6,0,*600", "--alarm",
                    "0x0505,0,7,0,io", "--alarm", "0x0503,3,5,1,elsewhere"});
  ASSERT_EQ(Connect(*dev), 0);
  ASSERT_EQ(OrderAndWait(MakeOrder(NPC_D_PVM_ORDER_START_GET_ALARM, kCam, 4)), 0);
  ASSERT_TRUE(dev->WaitForLine("alarm sent 0x0503", 3000));
  bus.RunUntil([&] { return bus.Up(NPC_D_PVM_ORDER_ALARM_DATA).size() >= 3; }, 3000);
  // The condition never holds, so this simply runs the bus for another 100 ms. Without it the test
  // could count three alarms before a wrongly forwarded fourth had arrived.
  bus.RunUntil([] { return false; }, 100);
  auto alarms = bus.Up(NPC_D_PVM_ORDER_ALARM_DATA);
  ASSERT_EQ(alarms.size(), 3u) << "the report for channel 3 has no camera";
  std::vector<_NPC_S_PVM_ORDER_ALARM_DATA> a(3);
  // The alarms are expected in the order in which the device was told to send them, so the index
  // picks the report kind. ASSERT stops at one that cannot be decoded, before its fields are read.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(_NPC_S_PVM_ORDER_ALARM_DATA::Decode(alarms[i].data(), alarms[i].size(), &a[i]));
  EXPECT_EQ(a[0].dwCameraConnId, kCam);
  EXPECT_EQ(a[0].iAlarmType, 5);
  EXPECT_EQ(a[0].iAlarmValue, 77);
  EXPECT_EQ(a[0].sAlarmText, "door");
  EXPECT_EQ(a[0].tAlarmTime.usYear, 2026);
  EXPECT_EQ(a[0].tAlarmTime.ucSecond, 30);
  EXPECT_EQ(a[1].iAlarmType, 6);
  EXPECT_EQ(a[1].sAlarmText.size(), 511u);
  EXPECT_EQ(a[2].iAlarmType, 7);
  // The 0x0505 report is the kind with a source field, so the name is checked on this alarm.
  EXPECT_EQ(a[2].sSource, "src-0");
  EXPECT_EQ(a[2].sAlarmText, "io");
}

}  // namespace
