// End to end through the real protocol bus and its transaction layer: the
// bus creates the GZJK object from its vendor table, opens the direct TCP
// links to tests/peers/gzjk_device.py on loopback and carries orders down
// and answers, frames and notices up to the camera's callbacks. Media are
// made with ffmpeg and sox at test time and checked with ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;
using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kVendor = 2160;

struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> video, audio;  // 64-byte head then payload
  std::vector<std::pair<NPC_DWORD, std::string>> states;

  static void Media(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, const NPC_BYTE* head, const NPC_BYTE* payload,
                    NPC_INT len) {
    auto* s = static_cast<Sink*>(u);
    if (kind != NPC_D_NXTP_SYN_MEDIA_KIND_LIVE || head == nullptr) return;
    size_t n = payload && len > 0 ? size_t(len) : 0;
    Bytes f(64 + n);
    std::memcpy(f.data(), head, 64);
    if (n > 0) std::memcpy(f.data() + 64, payload, n);
    std::lock_guard<std::mutex> lk(s->mu);
    (GetLe32(f, 0) == 1 ? s->audio : s->video).push_back(std::move(f));
    s->cv.notify_all();
  }
  static void State(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, NPC_DWORD code, const NPC_CHAR* text) {
    auto* s = static_cast<Sink*>(u);
    if (kind != NPC_D_NXTP_SYN_STATE_KIND_DISCONNECT) return;
    std::lock_guard<std::mutex> lk(s->mu);
    s->states.emplace_back(code, text ? text : "");
    s->cv.notify_all();
  }
  template <class Pred>
  bool Wait(Pred pred, int ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(*this); });
  }
};

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The lines printed so far that begin with prefix, once at least atLeast
// of them have come.
int Count(PeerProcess& dev, const std::string& prefix, int atLeast = 0) {
  return int(dev.CountPrinted(StartsWith(prefix), size_t(atLeast)));
}

// Waits until at least n lines begin with prefix (the peer's output is read
// by a thread of its own).
bool WaitCount(PeerProcess& dev, const std::string& prefix, int n) {
  return dev.WaitForCount(StartsWith(prefix), size_t(n));
}

std::string AllLines(PeerProcess& dev) { return Joined(dev.LinesPrinted()); }

class GzjkBus : public ::testing::Test {
 protected:
  void SetUp() override {
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0, nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override {
    for (NPC_DWORD c : cams_) NPC_F_NXTP_SYN_DeleteCameraData(syn_, c);
    NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  }
  NPC_DWORD NewCamera(Sink* sink) {
    NPC_DWORD c = NPC_F_NXTP_SYN_CreateCameraData(syn_, Sink::Media, sink, nullptr, nullptr, nullptr, nullptr,
                                                  Sink::State, sink, nullptr, nullptr);
    cams_.push_back(c);
    return c;
  }
  Sink& NewSink() {
    sinks_.push_back(std::make_unique<Sink>());
    return *sinks_.back();
  }
  NPC_INT Call(NPC_DWORD orderId, const Bytes& body, Bytes* answer = nullptr, int waitMs = 10000) {
    NPC_INT result = 0, size = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn_, orderId, kVendor, body.data(), NPC_INT(body.size()), &result,
                                                 &buf, &size, &len, waitMs);
    if (answer && buf) answer->assign(buf, buf + len);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    return r == 0 ? result : -1000 - r;
  }
  NPC_INT Connect(NPC_DWORD cam, int port, const std::string& pwd, int ch = 0, const std::string& user = "admin") {
    Bytes order = MakeConnectOrder(kVendor, cam, "127.0.0.1", port, user, pwd, ch, 0);
    return Call(NPC_D_PVM_ORDER_CAMERA_CONNECT, Bytes(order.begin() + 24, order.end()));
  }
  Bytes Body(NPC_DWORD cam, size_t len, std::vector<std::pair<size_t, uint32_t>> words = {}) {
    Bytes b(len, 0);
    PutLe32(b, 0, cam);
    for (auto [off, v] : words) PutLe32(b, off, v);
    return b;
  }

  std::vector<std::unique_ptr<Sink>> sinks_;
  NPC_HANDLE syn_ = nullptr;
  std::vector<NPC_DWORD> cams_;
};

TEST_F(GzjkBus, PreambleLoginAndVerification) {
  {
    PeerProcess dev("gzjk_device.py", {"--password", "1234"});
    ASSERT_TRUE(dev.started());
    NPC_DWORD cam = NewCamera(&NewSink());
    ASSERT_EQ(Connect(cam, dev.port(), "1234"), 0) << AllLines(dev);
    for (const char* line : {"preamble short", "login", "verify ok user=admin", "param type=6", "param type=1",
                             "param type=2", "param type=4", "time "})
      EXPECT_TRUE(dev.WaitForLine(line, 3000)) << line;
    // A camera of another channel shares the logged-in device: no second login.
    NPC_DWORD cam2 = NewCamera(&NewSink());
    EXPECT_EQ(Connect(cam2, dev.port(), "1234", 1), 0);
    EXPECT_EQ(Count(dev, "login", 1), 1);
    EXPECT_EQ(Count(dev, "BAD"), 0) << AllLines(dev);
  }
  {
    PeerProcess dev("gzjk_device.py", {"--password", "1234"});
    ASSERT_TRUE(dev.started());
    NPC_DWORD cam = NewCamera(&NewSink());
    EXPECT_EQ(Connect(cam, dev.port(), "wrong"), 1);
    EXPECT_TRUE(dev.WaitForLine("verify refused user=admin", 3000));
    // The parameter queries and the time go out all the same.
    EXPECT_TRUE(dev.WaitForLine("time ", 3000));
  }
  {
    PeerProcess dev("gzjk_device.py", {"--password", "1234", "--login-result", "3"});
    ASSERT_TRUE(dev.started());
    NPC_DWORD cam = NewCamera(&NewSink());
    EXPECT_EQ(Connect(cam, dev.port(), "1234"), 1);
  }
  // Credentials the device cannot take are refused before any link.
  NPC_DWORD cam = NewCamera(&NewSink());
  EXPECT_EQ(Connect(cam, 1, std::string(14, 'p')), 1);
}

TEST_F(GzjkBus, MjpegFramesAreFfmpegsAndAudioIsDecoded) {
  const std::string dir = MakeScratchDir("gzjk_bus_mjpeg");
  const std::string clip = dir + "/clip.mjpeg", tone = dir + "/tone.al";
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=10 -t 2 -c:v mjpeg -q:v 3 -f mjpeg " + clip);
  Shell("sox -n -r 8000 -c 1 -t al " + tone + " synth 1 sine 440");
  const Bytes mjpeg = ReadFile(clip), alaw = ReadFile(tone);
  ASSERT_GT(mjpeg.size(), 2000u) << "ffmpeg is installed by scripts/setup";
  ASSERT_EQ(alaw.size(), 8000u) << "sox is installed by scripts/setup";
  PeerProcess dev("gzjk_device.py", {"--password", "1234", "--format", "MJPG", "--video", clip, "--audio", tone,
                                     "--chunk", "1000", "--disconnect-at-end"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port(), "1234"), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 12, {{4, 0xFFFFFFFF}})), 0);
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.states.empty(); }, 20000)) << AllLines(dev);
  std::lock_guard<std::mutex> lk(sink.mu);
  ASSERT_EQ(sink.video.size(), 20u) << AllLines(dev);
  Bytes all;
  for (const Bytes& f : sink.video) {
    EXPECT_EQ(GetLe32(f, 8), 12u);   // the picture codec word
    EXPECT_EQ(GetLe32(f, 28), 1u);   // every JPEG a key frame
    EXPECT_EQ(f[64], 0xFF);
    EXPECT_EQ(f[65], 0xD8);
    all.insert(all.end(), f.begin() + 64, f.end());
  }
  EXPECT_EQ(all, mjpeg);
  const std::string got = dir + "/received.mjpeg";
  WriteFile(got, all);
  EXPECT_EQ(Shell("ffmpeg -v error -f mjpeg -i " + got + " -f framemd5 -"),
            Shell("ffmpeg -v error -f mjpeg -i " + clip + " -f framemd5 -"));
  // The device's A-law as 16-bit PCM, equal to FFmpeg's decoding of it.
  Bytes pcm;
  for (const Bytes& f : sink.audio) {
    EXPECT_EQ(GetLe32(f, 32), 30u);
    EXPECT_EQ(GetLe32(f, 36), 16u);
    EXPECT_EQ(GetLe32(f, 40), 8000u);
    EXPECT_EQ(GetLe32(f, 44), 1u);
    pcm.insert(pcm.end(), f.begin() + 64, f.end());
  }
  const std::string ref = Shell("ffmpeg -v error -f alaw -ar 8000 -ac 1 -i " + tone + " -f s16le -acodec pcm_s16le -");
  EXPECT_EQ(std::string(pcm.begin(), pcm.end()), ref);
}

TEST_F(GzjkBus, H264FramesInPiecesAreDecodable) {
  const std::string dir = MakeScratchDir("gzjk_bus_h264");
  const std::string clip = dir + "/clip.h264";
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 "
        "-pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + clip);
  const Bytes h264 = ReadFile(clip);
  ASSERT_GT(h264.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  PeerProcess dev("gzjk_device.py", {"--password", "1234", "--video", clip, "--chunk", "700", "--start-on-p", "4",
                                     "--disconnect-at-end"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port(), "1234"), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 12)), 0);
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.states.empty(); }, 20000)) << AllLines(dev);
  std::lock_guard<std::mutex> lk(sink.mu);
  // The link closed under a playing camera: one notice, the media one.
  ASSERT_EQ(sink.states.size(), 1u);
  EXPECT_EQ(sink.states[0].first, 1u);
  EXPECT_EQ(sink.states[0].second, "媒体连接断开");
  // The leading P-frames are dropped; then every frame, whole, in order.
  ASSERT_EQ(sink.video.size(), 50u);
  EXPECT_EQ(GetLe32(sink.video[0], 28), 1u);
  Bytes es;
  for (const Bytes& f : sink.video) {
    EXPECT_EQ(GetLe32(f, 8), 10u);
    es.insert(es.end(), f.begin() + 64, f.end());
  }
  EXPECT_EQ(es, h264);
  const std::string got = dir + "/received.h264";
  WriteFile(got, es);
  EXPECT_EQ(Shell("ffmpeg -v error -i " + got + " -f framemd5 -"), Shell("ffmpeg -v error -i " + clip + " -f framemd5 -"));
}

TEST_F(GzjkBus, TalkGoesDownInMessagesOf1024Samples) {
  const std::string dir = MakeScratchDir("gzjk_bus_talk");
  const std::string pcmFile = dir + "/tone.s16", out = dir + "/talk.al";
  Shell("sox -n -r 8000 -c 1 -e signed -b 16 -L -t raw " + pcmFile + " synth 1 sine 440 vol 0.5");
  const Bytes pcm = ReadFile(pcmFile);
  ASSERT_EQ(pcm.size(), 16000u) << "sox is installed by scripts/setup";
  PeerProcess dev("gzjk_device.py", {"--password", "1234", "--talk-out", out});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "1234"), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_START_TALK, Body(cam, 8)), 0);
  ASSERT_TRUE(dev.WaitForLine("talk start byte=1", 3000));
  for (size_t off = 0; off < pcm.size(); off += 640) {
    Bytes m = MakeOrder(NPC_D_PVM_ORDER_MEDIA_DATA, kVendor, cam, 68 + 640, 0);
    std::copy(pcm.begin() + std::ptrdiff_t(off), pcm.begin() + std::ptrdiff_t(off + 640), m.begin() + 92);
    ASSERT_TRUE(NPC_F_NXTP_SYN_SendNoTransRequData(syn_, m.data(), NPC_INT(m.size())));
  }
  // 8,000 samples: seven whole messages, the rest waits for more.
  ASSERT_TRUE(WaitCount(dev, "talk n=1 len=1024", 7)) << AllLines(dev);
  // 192 samples of silence more make the rest one whole message, the eighth:
  // nothing came between the seventh and it.
  {
    Bytes m = MakeOrder(NPC_D_PVM_ORDER_MEDIA_DATA, kVendor, cam, 68 + 384, 0);
    ASSERT_TRUE(NPC_F_NXTP_SYN_SendNoTransRequData(syn_, m.data(), NPC_INT(m.size())));
  }
  int whole = 0;
  const auto talked = dev.LinesThrough(
      [&whole](const std::string& l) { return l == "talk n=1 len=1024" && ++whole == 8; });
  ASSERT_FALSE(talked.empty()) << AllLines(dev);
  EXPECT_EQ(Matching(talked, StartsWith("talk n=")).size(), 8u) << Joined(talked);
  const Bytes alaw = ReadFile(out);
  ASSERT_EQ(alaw.size(), 8u * 1024) << AllLines(dev);
  EXPECT_EQ(Count(dev, "BAD"), 0) << AllLines(dev);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_STOP_TALK, Body(cam, 8)), 0);
  // FFmpeg's decoding of what the device got lies within half a
  // quantisation step of what was spoken.
  const std::string dec = Shell("ffmpeg -v error -f alaw -ar 8000 -ac 1 -i " + out + " -f s16le -acodec pcm_s16le -");
  ASSERT_EQ(dec.size(), 8u * 2048);
  for (size_t i = 0; i < 8 * 1024; ++i) {
    const int x = 2 * i < pcm.size() ? int16_t(GetLe16(pcm, 2 * i)) : 0;  // then the silence
    const int y = int16_t(uint8_t(dec[2 * i]) | uint8_t(dec[2 * i + 1]) << 8);
    const int mag = std::abs(x);
    int seg = 0;
    while (seg < 7 && mag >= (256 << seg)) ++seg;
    ASSERT_LE(std::abs(x - y), seg == 0 ? 8 : 8 << (seg - 1)) << i;
  }
}

TEST_F(GzjkBus, PtzMovementsAndLensLevels) {
  PeerProcess dev("gzjk_device.py", {"--password", "1234"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "1234"), 0);
  // A round trip behind the parameter replies on the same link: once its
  // answer is back, the module has taken them.
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_GET_CONFIG, Body(cam, 12, {{4, 4}})), 0);
  struct Case {
    uint32_t cmd;
    const char* line;  // nullptr: nothing sent
  };
  const Case cases[] = {{22, "ptz move=2"}, {0, "ptz move=1"},  {0, nullptr},
                        {27, "ptz move=92"}, {11, "ptz param type=2 value=-"}, {0, nullptr},
                        {14, "ptz param type=4 value=5"}, {15, "ptz param type=1 value=60"}};
  // The device reported zoom 130 (level 11 as any unknown value): zoom in is
  // level 12, value 90; focus 10 is level 3, near is level 2 (5); iris 50 is
  // level 9, open is level 10 (60).
  // A case that sends nothing shows in the next one's line: it is the next
  // PTZ line the device printed after the last case's.
  size_t ptzLines = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 20, {{4, c.cmd}, {8, 5}})), 0) << c.cmd;
    if (c.line == nullptr) continue;
    std::string want = c.line;
    if (want == "ptz param type=2 value=-") want = "ptz param type=2 value=90";
    const auto lines = dev.LinesThrough(Equals(want));
    ASSERT_FALSE(lines.empty()) << want << "\n" << AllLines(dev);
    EXPECT_EQ(Matching(lines, StartsWith("ptz ")).size(), ++ptzLines) << want << "\n" << Joined(lines);
  }
  EXPECT_EQ(Count(dev, "BAD"), 0) << AllLines(dev);
}

TEST_F(GzjkBus, WifiListSetAndFixedRecord) {
  PeerProcess dev("gzjk_device.py",
                  {"--password", "1234", "--wifi", "home:MANAGED:WPA2_PSK_AES:-40;cafe:ADHOC:NONE:-75"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "1234"), 0);
  Bytes a;
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_GET_CONFIG, Body(cam, 12, {{4, 4}}), &a), 0);
  // Body offsets (the answer from +24): +8 length, +12 count, entries of 104 from +16.
  ASSERT_EQ(a.size(), 16u + 2 * 104);
  EXPECT_EQ(GetLe32(a, 8), 4u + 2 * 104);
  EXPECT_EQ(GetLe32(a, 12), 2u);
  auto text = [&](size_t off) { return std::string(reinterpret_cast<const char*>(&a[off])); };
  EXPECT_EQ(text(16), "home");
  EXPECT_EQ(text(16 + 32), "MANAGED");
  EXPECT_EQ(text(16 + 64), "WPA2_PSK_AES");
  EXPECT_EQ(int32_t(GetLe32(a, 16 + 96)), -40);
  EXPECT_EQ(text(120), "cafe");
  EXPECT_EQ(text(120 + 32), "ADHOC");
  EXPECT_EQ(text(120 + 64), "NONE");
  EXPECT_EQ(int32_t(GetLe32(a, 120 + 96)), -75);
  // Type 3: the fixed record, without asking the device. The device's next
  // line (but its keep-alives, which come at any time) is then the set's.
  const LineTest asked = [](const std::string& l) { return l != "keepalive"; };
  const size_t before = Matching(dev.LinesPrinted(), asked).size();
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_GET_CONFIG, Body(cam, 12, {{4, 3}}), &a), 0);
  ASSERT_EQ(a.size(), 12u + 276);
  EXPECT_EQ(GetLe32(a, 8), 276u);
  EXPECT_EQ(text(12 + 32), "00-00-00-00-00-00");
  EXPECT_EQ(text(12 + 228), "0.0.0.0");
  EXPECT_EQ(text(12 + 260), "0.0.0.0");
  // Set type 3.
  Bytes set = Body(cam, 12 + 276, {{4, 3}, {8, 276}});
  PutText(set, 12 + 0, 32, "MANAGED");
  PutText(set, 12 + 32, 32, "WPA2_PSK_AES");
  PutText(set, 12 + 68, 32, "office");
  PutText(set, 12 + 100, 32, "secret-key");
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_SET_CONFIG, set), 0);
  const auto lines =
      dev.LinesThrough(Equals("wifi set ssid=office key=secret-key mode=MANAGED auth=WPA2_PSK_AES"));
  ASSERT_FALSE(lines.empty()) << AllLines(dev);
  EXPECT_EQ(Matching(lines, asked).size(), before + 1) << Joined(lines);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_SET_CONFIG, Body(cam, 12 + 100, {{4, 3}, {8, 100}})), 3);
}

TEST_F(GzjkBus, WifiCountBeyondTheReplyIsRefused) {
  PeerProcess dev("gzjk_device.py", {"--password", "1234", "--wifi", "home:NULL:NONE:-1", "--wifi-overcount", "9"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "1234"), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_GET_CONFIG, Body(cam, 12, {{4, 4}})), 100);
}

TEST_F(GzjkBus, RecordListInParts) {
  PeerProcess dev("gzjk_device.py", {"--password", "1234", "--records", "r1.avi,r2.avi,r3.avi,r4.avi,r5.avi,r6.avi,r7.avi",
                                     "--rec-part", "3"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "1234"), 0);
  Bytes a;
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_QUERY_RECFILE, Body(cam, 36), &a), 0);
  EXPECT_TRUE(dev.WaitForLine("records parts=3", 3000));
  ASSERT_EQ(a.size(), 36u + 7 * 172);
  EXPECT_EQ(GetLe32(a, 32), 7u);
  for (size_t i = 0; i < 7; ++i)
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[36 + 172 * i])), "r" + std::to_string(i + 1) + ".avi");
}

TEST_F(GzjkBus, PasswordChangeOnItsOwnLink) {
  PeerProcess dev("gzjk_device.py", {"--password", "1234"});
  ASSERT_TRUE(dev.started());
  Sink& other = NewSink();
  NPC_DWORD cam = NewCamera(&NewSink()), cam2 = NewCamera(&other);
  ASSERT_EQ(Connect(cam, dev.port(), "1234"), 0);
  ASSERT_EQ(Connect(cam2, dev.port(), "1234", 1), 0);
  auto pwdBody = [&](const std::string& oldPwd, const std::string& newPwd) {
    Bytes b = Body(cam, 100);
    PutText(b, 4, 32, "admin");
    PutText(b, 36, 32, oldPwd);
    PutText(b, 68, 32, newPwd);
    return b;
  };
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_MODIFY_DEV_PWD, pwdBody("1234", "abcd")), 0) << AllLines(dev);
  EXPECT_TRUE(dev.WaitForLine("preamble long host=", 3000));
  EXPECT_TRUE(dev.WaitForLine("password change user=admin old=ok new=abcd", 3000));
  EXPECT_EQ(Count(dev, "login", 1), 1);  // no login on the password-change link
  // The device's other camera lost its record with the old device: it is told.
  EXPECT_TRUE(other.Wait([](Sink& s) { return !s.states.empty(); }, 3000));
  // A wrong old password is refused by the device.
  NPC_DWORD cam3 = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam3, dev.port(), "abcd"), 0);
  Bytes b = pwdBody("1234", "efgh");
  PutLe32(b, 0, cam3);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_MODIFY_DEV_PWD, b), 21);
  EXPECT_EQ(Count(dev, "BAD"), 0) << AllLines(dev);
}

TEST_F(GzjkBus, LostCommandLinkAndSharedLink) {
  PeerProcess dev("gzjk_device.py", {"--password", "1234", "--close-after-verify"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port(), "1234"), 0);
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.states.empty(); }, 5000));
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    EXPECT_EQ(sink.states[0].first, 200u);
    EXPECT_EQ(sink.states[0].second, "命令通道断开连接");
  }
  // Without its link the device refuses orders that need it.
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 20, {{4, 21}})), 2);
  // A new connect logs in again instead of answering 0 without a link.
  NPC_DWORD cam2 = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam2, dev.port(), "1234", 1), 0);
  EXPECT_TRUE(WaitCount(dev, "verify ok", 2));
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam2, 20, {{4, 21}})), 0);
  EXPECT_TRUE(dev.WaitForLine("ptz move=0", 3000));
  // Two cameras share the link: deleting one keeps it for the other.
  NPC_DWORD cam3 = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam3, dev.port(), "1234", 2), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(cam2, 4)), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam3, 20, {{4, 24}})), 0);
  EXPECT_TRUE(dev.WaitForLine("ptz move=6", 3000));
  EXPECT_EQ(Count(dev, "verify ok", 2), 2);
}

}  // namespace
