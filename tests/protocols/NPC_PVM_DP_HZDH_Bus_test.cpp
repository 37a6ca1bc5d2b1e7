// End to end through the real protocol bus and its transaction layer: the
// bus creates both HZDH objects from its vendor table, opens the direct TCP
// links to tests/peers/hzdh_device.py on loopback and carries orders down
// and answers, frames and notices up to the camera's callbacks. Media are
// made with ffmpeg and sox at test time and checked with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/support/LoopbackTools.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;
using namespace npc::test::kit;

namespace {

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

class HzdhBus : public ::testing::TestWithParam<NPC_DWORD> {
 protected:
  void SetUp() override {
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0, nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override {
    for (NPC_DWORD c : cams_) NPC_F_NXTP_SYN_DeleteCameraData(syn_, c);
    NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  }
  NPC_DWORD Vendor() const { return GetParam(); }
  std::string VendorArg() const { return std::to_string(Vendor()); }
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
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn_, orderId, Vendor(), body.data(), NPC_INT(body.size()), &result,
                                                 &buf, &size, &len, waitMs);
    if (answer && buf) answer->assign(buf, buf + len);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    return r == 0 ? result : -1000 - r;
  }
  NPC_INT Connect(NPC_DWORD cam, int port, const std::string& user, const std::string& pwd, int ch = 0) {
    Bytes order = MakeConnectOrder(Vendor(), cam, "127.0.0.1", port, user, pwd, ch, 0);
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

TEST_P(HzdhBus, LoginAnswersAndHeartbeat) {
  struct Case {
    std::vector<std::string> args;
    std::string user, pwd;
    NPC_INT want;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{}, "admin", "123456", 0, "login ok user=admin form=fields"},
      {{}, "admin", "wrong", 2004, "login refused 1,0"},
      {{}, "nobody", "123456", 2003, "login refused 1,1"},
      {{"--refuse", "1,4"}, "admin", "123456", 2010, "login refused 1,4"},
      {{"--refuse", "3,0"}, "admin", "123456", 2010, "login refused 3,0"},
      {{"--password", "longer-pwd"}, "admin", "longer-pwd", 0, "login ok user=admin form=ext"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--vendor", VendorArg(), "--password", "123456"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PeerProcess dev("hzdh_device.py", args);
    ASSERT_TRUE(dev.started());
    NPC_DWORD cam = NewCamera(&NewSink());
    EXPECT_EQ(Connect(cam, dev.port(), c.user, c.pwd), c.want) << c.line;
    EXPECT_TRUE(dev.WaitForLine(c.line, 3000)) << c.line;
    if (c.want != 0) {
      // No retry of a refused login while the camera stays. On the manual
      // clock the bus's worker is stepped past the 2 s a retry waits, once
      // it is blocked; when it is blocked again it has made a pass (module
      // timers included) and started every connection asked for in it. No
      // connection to the device is then open, and a login the device saw
      // came on a connection it answered, so it has been printed.
      struct RealClockAfter {
        ~RealClockAfter() { npc::Clock::UseReal(); }
      } real;
      npc::Clock::UseManual();
      ASSERT_TRUE(npc::Clock::AwaitBlocked("bus-worker", kPeerWaitMs)) << c.line;
      npc::Clock::Advance(3000);
      ASSERT_TRUE(npc::Clock::AwaitBlocked("bus-worker", kPeerWaitMs)) << c.line;
      EXPECT_EQ(OpenConnectsTo(dev.port()), 0) << c.line;
      EXPECT_EQ(dev.CountPrinted(StartsWith("login"), 1), 1u) << c.line;
    }
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(cam, 4)), 0);
  }
  // A logged-in device gets a heartbeat every 5 s.
  PeerProcess dev("hzdh_device.py", {"--vendor", VendorArg(), "--password", "123456"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456"), 0);
  EXPECT_TRUE(dev.WaitForLine("heartbeat", 12000));
  Bytes mode;
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE, Body(cam, 8), &mode), 0);
  ASSERT_GE(mode.size(), 8u);
  EXPECT_EQ(GetLe32(mode, 4), 3u);  // a direct TCP link
}

TEST_P(HzdhBus, LiveVideoAndAudioReachTheCamera) {
  std::string dir = MakeScratchDir("hzdh_bus_media_" + VendorArg());
  std::string clip = dir + "/clip.h264", tone = dir + "/tone.al", sent = dir + "/sent.av";
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 "
        "-pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + clip);
  Shell("sox -n -r 8000 -c 1 -t al " + tone + " synth 2 sine 440");
  Bytes h264 = ReadFile(clip), alaw = ReadFile(tone);
  ASSERT_GT(h264.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  ASSERT_EQ(alaw.size(), 16000u) << "sox is installed by scripts/setup";
  PeerProcess dev("hzdh_device.py",
                  {"--vendor", VendorArg(), "--password", "123456", "--video", clip, "--audio", tone, "--width",
                   "352", "--height", "288", "--start-on-p", "5", "--media-chunk", "3000", "--split", "777",
                   "--stream-out", sent, "--disconnect-at-end"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456", 2), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 12, {{4, 0xFFFFFFFF}})), 0);
  EXPECT_TRUE(dev.WaitForLine("media start ch=2 stream=0 form=bytes", 3000));
  bool ended = sink.Wait([](Sink& s) { return !s.states.empty(); }, 20000);
  ASSERT_TRUE(ended) << Joined(dev.LinesPrinted());
  std::lock_guard<std::mutex> lk(sink.mu);
  EXPECT_EQ(sink.states[0].first, 1005u);
  // Nothing before the first I-frame; then every frame, in order.
  ASSERT_EQ(sink.video.size(), 50u);
  EXPECT_EQ(GetLe32(sink.video[0], 28), 1u);
  Bytes es;
  for (const Bytes& f : sink.video) {
    EXPECT_EQ(GetLe32(f, 8), 10u);
    es.insert(es.end(), f.begin() + 64, f.end());
  }
  EXPECT_EQ(es, h264);
  std::string got = dir + "/received.h264";
  WriteFile(got, es);
  EXPECT_EQ(Shell("ffmpeg -v error -i " + got + " -f framemd5 -"), Shell("ffmpeg -v error -i " + clip + " -f framemd5 -"));
  Bytes pcm;
  for (const Bytes& f : sink.audio) {
    EXPECT_EQ(GetLe32(f, 32), 21u);
    pcm.insert(pcm.end(), f.begin() + 64, f.end());
  }
  EXPECT_EQ(pcm, alaw);
  if (Vendor() == 2020) {
    // The simulator's stream is DHAV as FFmpeg's own demuxer reads it; the
    // demuxer, too, begins the video with the first frame that describes it
    // (the I-frame), so the 5 leading P-frames are not counted.
    EXPECT_EQ(Shell("ffprobe -v error -f dhav -count_packets -select_streams v -show_entries "
                    "stream=codec_name,width,height,nb_read_packets -of csv=p=0 " + sent),
              "h264,352,288,50\n");
  }
}

TEST_P(HzdhBus, PtzBytesReachTheDevice) {
  PeerProcess dev("hzdh_device.py", {"--vendor", VendorArg(), "--password", "123456"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456", 1), 0);
  struct Case {
    uint32_t cmd;
    const char* line;
  };
  const Case cases[] = {{21, "ptz stop=0 ch=1 cmd=0 p1=0 p2=5 p3=0"},
                        {0, "ptz stop=1 ch=1 cmd=0 p1=0 p2=5 p3=0"},
                        {26, "ptz stop=0 ch=1 cmd=35 p1=5 p2=5 p3=0"},
                        {11, "ptz stop=0 ch=1 cmd=4 p1=0 p2=2 p3=0"},
                        {0, "ptz stop=1 ch=1 cmd=4 p1=0 p2=2 p3=0"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 20, {{4, c.cmd}, {8, 5}})), 0);
    EXPECT_TRUE(dev.WaitForLine(c.line, 3000)) << c.line;
  }
}

TEST_P(HzdhBus, TalkAudioReachesTheDeviceAsALaw) {
  std::string dir = MakeScratchDir("hzdh_bus_talk_" + VendorArg());
  std::string pcmFile = dir + "/tone.s16", frames = dir + "/talk.zlav";
  Shell("sox -n -r 8000 -c 1 -e signed -b 16 -L -t raw " + pcmFile + " synth 1 sine 440 vol 0.5");
  Bytes pcm = ReadFile(pcmFile);
  ASSERT_EQ(pcm.size(), 16000u) << "sox is installed by scripts/setup";
  // The device's voice rides in its talk answer; one I-frame of live video
  // opens the camera's frame gate first, so that the voice comes up.
  std::string idr = dir + "/idr.h264", voice = dir + "/voice.al";
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 1 -c:v libx264 "
        "-pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + idr);
  Shell("sox -n -r 8000 -c 1 -t al " + voice + " synth 0.1 sine 440");
  ASSERT_GT(ReadFile(idr).size(), 100u) << "ffmpeg with libx264 is installed by scripts/setup";
  PeerProcess dev("hzdh_device.py",
                  {"--vendor", VendorArg(), "--password", "123456", "--talk-frames-out", frames, "--video", idr,
                   "--width", "352", "--height", "288", "--frames", "1", "--audio", voice, "--talk-echo"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456"), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 12, {{4, 0xFFFFFFFF}})), 0);
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.video.empty(); }, kPeerWaitMs)) << Joined(dev.LinesPrinted());
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_START_TALK, Body(cam, 8)), 0);
  ASSERT_TRUE(dev.WaitForLine("talk request start", 3000));
  // The start is answered once the device took the claim; the module talks
  // once it has taken the device's talk answer, and the voice in that
  // answer goes up right behind the switch.
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.audio.empty(); }, kPeerWaitMs)) << Joined(dev.LinesPrinted());
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    ASSERT_EQ(sink.audio.size(), 1u);
    EXPECT_EQ(GetLe32(sink.audio[0], 32), 21u);
    const Bytes said = ReadFile(voice);
    ASSERT_GE(said.size(), 160u);
    EXPECT_EQ(Bytes(sink.audio[0].begin() + 64, sink.audio[0].end()), Bytes(said.begin(), said.begin() + 160));
  }
  for (size_t off = 0; off < pcm.size(); off += 640) {
    Bytes m = MakeOrder(NPC_D_PVM_ORDER_MEDIA_DATA, Vendor(), cam, 68 + 640, 0);
    std::copy(pcm.begin() + std::ptrdiff_t(off), pcm.begin() + std::ptrdiff_t(off + 640), m.begin() + 92);
    ASSERT_TRUE(NPC_F_NXTP_SYN_SendNoTransRequData(syn_, m.data(), NPC_INT(m.size())));
  }
  // The device prints each frame once it is in the file.
  ASSERT_TRUE(dev.WaitForCount(StartsWith("talk frame n="), 25)) << Joined(dev.LinesPrinted());
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_STOP_TALK, Body(cam, 8)), 0);
  EXPECT_TRUE(dev.WaitForLine("talk claim stop", 3000));
  EXPECT_TRUE(dev.WaitForLine("talk request stop", 3000));
  Bytes z = ReadFile(frames);
  ASSERT_EQ(z.size(), 25u * (320 + 44));
  // The frames with their signs swapped back to DHAV are FFmpeg's to read.
  for (size_t off = 0; off < z.size(); off += 364) {
    std::memcpy(&z[off], "DHAV", 4);
    unsigned sum = 0;
    for (int i = 0; i < 23; ++i) sum += z[off + size_t(i)];
    z[off + 23] = uint8_t(sum);
    std::memcpy(&z[off + 356], "dhav", 4);
  }
  std::string dhav = dir + "/talk.dhav", decoded = dir + "/decoded.s16", ref = dir + "/ref.s16";
  WriteFile(dhav, z);
  EXPECT_EQ(Shell("ffprobe -v error -f dhav -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " + dhav),
            "pcm_alaw,8000,1\n");
  Shell("ffmpeg -v error -y -f dhav -i " + dhav + " -f s16le " + decoded);
  // The reference: the same tone through sox's A-law and back.
  Shell("sox -t raw -r 8000 -c 1 -e signed -b 16 -L " + pcmFile + " -t al - | sox -t al -r 8000 -c 1 - -t raw -e "
        "signed -b 16 -L " + ref);
  // A-law keeps about five bits of each sample's magnitude: the decoded
  // samples lie within one quantisation step of the input and of sox's own
  // A-law round trip.
  Bytes d = ReadFile(decoded), r = ReadFile(ref);
  ASSERT_EQ(d.size(), pcm.size());
  ASSERT_EQ(r.size(), pcm.size());
  int worst = 0, differ = 0;
  for (size_t i = 0; i < pcm.size(); i += 2) {
    int x = int16_t(GetLe16(pcm, i)), y = int16_t(GetLe16(d, i)), z = int16_t(GetLe16(r, i));
    int step = std::max(32, std::abs(x) / 16);
    worst = std::max(worst, std::abs(x - y) - step);
    EXPECT_LE(std::abs(y - z), 2 * step) << i;
    differ += y != z;
  }
  EXPECT_LE(worst, 0);
  EXPECT_LT(differ, 8000 / 10);
}

TEST_P(HzdhBus, DeviceRefusalsAndCloses) {
  {
    PeerProcess dev("hzdh_device.py", {"--vendor", VendorArg(), "--password", "123456", "--setup-refuse"});
    ASSERT_TRUE(dev.started());
    NPC_DWORD cam = NewCamera(&NewSink());
    ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456"), 0);
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 12)), 1003);
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 20, {{4, 22}})), 0);  // the device itself is still there
  }
  {
    PeerProcess dev("hzdh_device.py", {"--vendor", VendorArg(), "--password", "123456", "--talk-refuse"});
    ASSERT_TRUE(dev.started());
    NPC_DWORD cam = NewCamera(&NewSink());
    ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456"), 0);
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_START_TALK, Body(cam, 8)), 2007);
  }
  {
    // The device drops the command link after each login: the module logs
    // in again (2 s later) while the camera stays connected.
    PeerProcess dev("hzdh_device.py", {"--vendor", VendorArg(), "--password", "123456", "--close-after-login"});
    ASSERT_TRUE(dev.started());
    NPC_DWORD cam = NewCamera(&NewSink());
    ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456"), 0);
    EXPECT_TRUE(dev.WaitForCount(StartsWith("login ok"), 2));
  }
}

INSTANTIATE_TEST_SUITE_P(Vendors, HzdhBus, ::testing::Values(2020u, 2190u),
                         [](const auto& info) { return "Vendor" + std::to_string(info.param); });

}  // namespace
