// End to end through the real protocol bus and its transaction layer: the
// bus creates the SZQH module from its vendor table, opens the command
// link to tests/peers/szqh_device.py on loopback and carries orders down
// and answers, frames, alarms and notices up to the camera's callbacks.
// Media are made with ffmpeg and sox at test time; talk audio is decoded
// back with ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "npc/protocols/szqh/NPC_PVM_DP_SZQH_Protocol.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;
using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kVendor = 2170;

struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> video, audio, other;  // 64-byte head then payload
  std::vector<std::chrono::steady_clock::time_point> videoAt;
  std::vector<Bytes> alarms;
  std::vector<std::pair<NPC_DWORD, std::string>> states;

  static void Media(void* u, NPC_DWORD, NPC_INT, NPC_DWORD, const NPC_BYTE* head, const NPC_BYTE* payload,
                    NPC_INT len) {
    auto* s = static_cast<Sink*>(u);
    if (head == nullptr) return;
    size_t n = payload && len > 0 ? size_t(len) : 0;
    Bytes f(64 + n);
    std::memcpy(f.data(), head, 64);
    if (n > 0) std::memcpy(f.data() + 64, payload, n);
    std::lock_guard<std::mutex> lk(s->mu);
    const uint32_t kind = GetLe32(f, 0);
    if (kind == 0 && n > 0) {
      s->video.push_back(std::move(f));
      s->videoAt.push_back(std::chrono::steady_clock::now());
    } else if (kind == 1) {
      s->audio.push_back(std::move(f));
    } else {
      s->other.push_back(std::move(f));
    }
    s->cv.notify_all();
  }
  static void Alarm(void* u, NPC_DWORD, const NPC_BYTE* rec, NPC_INT len) {
    auto* s = static_cast<Sink*>(u);
    std::lock_guard<std::mutex> lk(s->mu);
    s->alarms.emplace_back(rec, rec + len);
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

int CountLines(PeerProcess& dev, const std::string& text, int atLeast = 0) {
  return int(dev.CountPrinted(Contains(text), size_t(atLeast)));
}

// Of the lines, those that contain text.
int CountIn(const std::vector<std::string>& lines, const std::string& text) {
  return int(Matching(lines, Contains(text)).size());
}

// Waits until the device printed text at least n times.
bool WaitCount(PeerProcess& dev, const std::string& text, int n) {
  return dev.WaitForCount(Contains(text), size_t(n));
}

Bytes TdTime(time_t t) {
  _NPC_S_TD_DATE_TIME d{};
  NPC_F_SYS_Timet_To_TdTime(t, &d);
  Bytes b(12);
  std::memcpy(b.data(), &d, 12);
  return b;
}

class SzqhBus : public ::testing::Test {
 protected:
  void SetUp() override {
    keep_ = MakeScratchDir("szqh_bus_keep");
    NPC_C_PVM_DP_SZQH_Protocol::SetConfigKeepDir(keep_);
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0, nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override { Restart(false); }
  void Restart(bool again) {
    for (NPC_DWORD c : cams_) NPC_F_NXTP_SYN_DeleteCameraData(syn_, c);
    cams_.clear();
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
    syn_ = again ? NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0, nullptr, nullptr)
                 : nullptr;
  }
  NPC_DWORD NewCamera(Sink* sink) {
    NPC_DWORD c = NPC_F_NXTP_SYN_CreateCameraData(syn_, Sink::Media, sink, Sink::Alarm, sink, nullptr, nullptr,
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
  NPC_INT Connect(NPC_DWORD cam, int port, const std::string& user, const std::string& pwd, int ch = 0) {
    Bytes order = MakeConnectOrder(kVendor, cam, "127.0.0.1", port, user, pwd, ch, 0);
    return Call(NPC_D_PVM_ORDER_CAMERA_CONNECT, Bytes(order.begin() + 24, order.end()));
  }
  Bytes Body(NPC_DWORD cam, size_t len, std::vector<std::pair<size_t, uint32_t>> words = {}) {
    Bytes b(len, 0);
    PutLe32(b, 0, cam);
    for (auto [off, v] : words) PutLe32(b, off, v);
    return b;
  }
  void Talk(NPC_DWORD cam, const Bytes& pcm, size_t off, size_t n) {
    Bytes m = MakeOrder(NPC_D_PVM_ORDER_MEDIA_DATA, kVendor, cam, 68 + n, 0);
    PutLe32(m, 88, uint32_t(n));
    std::copy(pcm.begin() + std::ptrdiff_t(off), pcm.begin() + std::ptrdiff_t(off + n), m.begin() + 92);
    ASSERT_TRUE(NPC_F_NXTP_SYN_SendNoTransRequData(syn_, m.data(), NPC_INT(m.size())));
  }

  std::string keep_;
  std::vector<std::unique_ptr<Sink>> sinks_;
  NPC_HANDLE syn_ = nullptr;
  std::vector<NPC_DWORD> cams_;
};

TEST_F(SzqhBus, GreetingAndLoginVariants) {
  struct Case {
    std::vector<std::string> args;
    std::string pwd;
    NPC_INT want;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{}, "123456", 0, "login ok user=admin form=plain"},
      {{"--type", "300"}, "123456", 0, "login ok user=admin form=300"},
      {{"--type", "104"}, "123456", 0, "login ok user=admin form=300"},
      {{"--type", "113"}, "123456", 0, "login ok user=admin form=300"},
      {{"--type", "114"}, "123456", 0, "login ok user=admin form=plain"},
      {{}, "wrong", 1, "login refused reason=2"},
      {{"--refuse", "3"}, "123456", 1, "login refused reason=3"},
      {{"--refuse", "4"}, "123456", 1, "login refused reason=4"},
      {{"--bad-greeting"}, "123456", 1, "greeting type=1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--password", "123456"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PeerProcess dev("szqh_device.py", args);
    ASSERT_TRUE(dev.started());
    NPC_DWORD cam = NewCamera(&NewSink());
    EXPECT_EQ(Connect(cam, dev.port(), "admin", c.pwd), c.want) << c.line;
    EXPECT_TRUE(dev.WaitForLine(c.line, 3000)) << c.line;
    if (&c == &cases[0]) {
      EXPECT_TRUE(dev.WaitForLine("keepalive", 8000));  // every 3 s once logged in
    }
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(cam, 4)), 0);
    for (const std::string& l : dev.LinesPrinted()) EXPECT_EQ(l.rfind("BAD", 0), std::string::npos) << l;
  }
  // Two cameras of one device: two links, two logins, each answered.
  PeerProcess dev("szqh_device.py", {"--password", "123456"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD a = NewCamera(&NewSink()), b = NewCamera(&NewSink());
  EXPECT_EQ(Connect(a, dev.port(), "admin", "123456", 0), 0);
  EXPECT_EQ(Connect(b, dev.port(), "admin", "123456", 1), 0);
  EXPECT_TRUE(WaitCount(dev, "login ok", 2));
  // No device listening: the link is not made.
  NPC_DWORD c = NewCamera(&NewSink());
  EXPECT_EQ(Connect(c, 1, "admin", "123456"), 3);
}

TEST_F(SzqhBus, LiveFramesEqualTheSourceAndPtzReachesTheDevice) {
  std::string dir = MakeScratchDir("szqh_bus_live");
  std::string clip = dir + "/clip.h264", tone = dir + "/tone.al";
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 "
        "-pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + clip);
  Shell("sox -n -r 8000 -c 1 -t al " + tone + " synth 2 sine 440");
  Bytes h264 = ReadFile(clip), alaw = ReadFile(tone);
  ASSERT_GT(h264.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  ASSERT_EQ(alaw.size(), 16000u) << "sox is installed by scripts/setup";
  PeerProcess dev("szqh_device.py", {"--password", "123456", "--video", clip, "--audio", tone, "--pack", "1000",
                                     "--split", "777"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456", 2), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8)), 0);
  EXPECT_TRUE(dev.WaitForLine("monitor ch=2 stream=0", 3000));
  // A second open while playing is refused.
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8)), 3);
  ASSERT_TRUE(dev.WaitForLine("live end frames=50", 10000));
  ASSERT_TRUE(sink.Wait([](Sink& s) { return s.video.size() >= 50 && s.audio.size() >= 50; }, 10000));
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    ASSERT_EQ(sink.video.size(), 50u);
    EXPECT_EQ(GetLe32(sink.video[0], 28), 1u);  // an I-frame first
    Bytes es;
    for (const Bytes& f : sink.video) {
      EXPECT_EQ(GetLe32(f, 8), 10u);
      EXPECT_EQ(GetLe32(f, 12), 352u);
      EXPECT_EQ(GetLe32(f, 16), 288u);
      EXPECT_EQ(GetLe32(f, 24), 25u);
      es.insert(es.end(), f.begin() + 64, f.end());
    }
    EXPECT_EQ(es, h264);
    std::string got = dir + "/received.h264";
    WriteFile(got, es);
    EXPECT_EQ(Shell("ffmpeg -v error -i " + got + " -f framemd5 -"), Shell("ffmpeg -v error -i " + clip + " -f framemd5 -"));
    Bytes pcm;
    for (const Bytes& f : sink.audio) {
      EXPECT_EQ(GetLe32(f, 32), 21u);    // A-law, from the audio format record
      EXPECT_EQ(GetLe32(f, 40), 8000u);  // its sample rate
      pcm.insert(pcm.end(), f.begin() + 64, f.end());
    }
    EXPECT_EQ(pcm, alaw);
  }
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CLOSE_REALPLAY, Body(cam, 8)), 0);
  EXPECT_TRUE(dev.WaitForLine("monitor stop main ch=2", 3000));
  struct Ptz {
    uint32_t cmd, speed;
    const char* line;
  };
  for (const Ptz& p : {Ptz{21, 15, "ptz ch=2 speed=4 code=3"}, Ptz{11, 0, "ptz ch=2 speed=0 code=12"},
                       Ptz{0, 8, "ptz ch=2 speed=2 code=0"}, Ptz{29, 255, "ptz ch=2 speed=4 code=29"}}) {
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 12, {{4, p.cmd}, {8, p.speed}})), 0);
    EXPECT_TRUE(dev.WaitForLine(p.line, 3000)) << p.line;
  }
}

TEST_F(SzqhBus, SearchNamesAndPacedPlaybackWithSeek) {
  std::string dir = MakeScratchDir("szqh_bus_play");
  std::string clip = dir + "/clip.h264";
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 "
        "-pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + clip);
  Bytes h264 = ReadFile(clip);
  ASSERT_GT(h264.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  const time_t t0 = 1700000000;
  const std::string recs = std::to_string(t0) + ":" + std::to_string(t0 + 2) + ":1:2;" + std::to_string(t0 + 100) +
                           ":" + std::to_string(t0 + 160) + ":1:8;" + std::to_string(t0) + ":" +
                           std::to_string(t0 + 9) + ":0:1";
  PeerProcess dev("szqh_device.py", {"--password", "123456", "--video", clip, "--records", recs, "--batch", "15"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456", 1), 0);
  auto search = [&](time_t from, time_t to, uint32_t type, Bytes* a) {
    Bytes body = Body(cam, 36);
    Bytes s = TdTime(from), e = TdTime(to);
    std::copy(s.begin(), s.end(), body.begin() + 4);
    std::copy(e.begin(), e.end(), body.begin() + 16);
    PutLe32(body, 28, type);
    NPC_INT r = Call(NPC_D_PVM_ORDER_QUERY_RECFILE, body, a);
    a->insert(a->begin(), 24, 0);  // the answer comes without its head: keep message offsets
    return r;
  };
  Bytes a;
  ASSERT_EQ(search(t0 - 10, t0 + 1000, 0, &a), 0);
  EXPECT_TRUE(dev.WaitForLine("search ch=1 type=-1", 3000));
  ASSERT_EQ(a.size(), 60u + 2 * 172);
  EXPECT_EQ(GetLe32(a, 56), 2u);
  const std::string name0 = std::to_string(t0) + "-" + std::to_string(t0 + 2) + "-ch1";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[60])), name0);
  EXPECT_EQ(GetLe32(a, 60 + 128), 2u);
  EXPECT_EQ(GetLe32(a, 60 + 136), 1u);        // device type 2 is the order's type 1
  EXPECT_EQ(GetLe32(a, 60 + 172 + 136), 8u);  // device type 8
  EXPECT_EQ(GetLe32(a, 60 + 172 + 128), 60u);
  EXPECT_EQ(Bytes(a.begin() + 60 + 140, a.begin() + 60 + 152), TdTime(t0));
  // The order's type 1 asks the device for its type 2; nothing in a range gives 60 bytes.
  ASSERT_EQ(search(t0 - 10, t0 + 1000, 1, &a), 0);
  EXPECT_TRUE(dev.WaitForLine("search ch=1 type=2", 3000));
  EXPECT_EQ(GetLe32(a, 56), 1u);
  ASSERT_EQ(search(t0 + 5000, t0 + 6000, 0, &a), 0);
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(GetLe32(a, 56), 0u);

  // Playback of the first file: every frame, in order, paced by the module.
  Bytes start = Body(cam, 4 + 128);
  std::copy(name0.begin(), name0.end(), start.begin() + 4);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_START_PLAY_RECFILE, start), 0);
  EXPECT_TRUE(dev.WaitForLine("play ch=1 start=" + std::to_string(t0), 3000));
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.other.empty(); }, 20000)) << "no end of the playback";
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    ASSERT_EQ(sink.video.size(), 50u);
    Bytes es;
    for (size_t i = 0; i < sink.video.size(); ++i) {
      const Bytes& f = sink.video[i];
      EXPECT_EQ(GetLe32(f, 20), uint32_t(i));           // word 5, the device's frame number
      EXPECT_EQ(GetLe32(f, 52), uint32_t(i / 25));      // seconds into the file
      EXPECT_EQ(GetLe32(f, 56), 2u);                    // the file's duration
      es.insert(es.end(), f.begin() + 64, f.end());
    }
    EXPECT_EQ(es, h264);
    EXPECT_EQ(GetLe32(sink.other.back(), 48), 2u);  // the empty frame that ends the playback
    // At most one frame per tick of 1000 / (25 + 8) = 30 ms: 49 gaps take 1.47 s or more
    // (a loaded machine can only make it slower).
    auto span = std::chrono::duration_cast<std::chrono::milliseconds>(sink.videoAt.back() - sink.videoAt.front());
    EXPECT_GE(span.count(), 49 * 30 * 9 / 10);
  }
  EXPECT_GE(CountLines(dev, "more frames word5=", 2), 2);  // batches of 15 needed more requests
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_STOP_PLAY_RECFILE, Body(cam, 4)), 0);
  EXPECT_TRUE(dev.WaitForLine("play stop", 3000));

  // Seek: pause, let the device's batch arrive, seek to second 1, resume: the
  // queued frames are gone and the first frame up is frame 25.
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    sink.video.clear();
    sink.other.clear();
    sink.videoAt.clear();
  }
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_START_PLAY_RECFILE, start), 0);
  ASSERT_TRUE(sink.Wait([](Sink& s) { return s.video.size() >= 3; }, 10000));
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, Body(cam, 12, {{4, 1}})), 0);
  // The seek must find the device done with its batch: a frame still on its
  // way would come up behind the seek. Paused, the module asks for no more
  // frames; a search it sends now reaches the device behind every request
  // for more, and a "play waits" after the last of them shows the device
  // has sent all they asked for. A second search, answered behind those
  // frames, shows the module has taken them.
  ASSERT_EQ(search(t0 + 7000, t0 + 7100, 0, &a), 0);
  const auto asked = dev.LinesThrough(Contains("start=" + std::to_string(t0 + 7000)));
  ASSERT_FALSE(asked.empty()) << Joined(dev.LinesPrinted());
  const LineTest idle = [](const std::string& l) {
    return l.rfind("play waits", 0) == 0 || l.rfind("play end", 0) == 0;
  };
  size_t lastAsk = 0;
  for (size_t i = 0; i < asked.size(); ++i)
    if (asked[i].rfind("play ch=", 0) == 0 || asked[i].rfind("more frames", 0) == 0) lastAsk = i;
  const size_t idleBefore = Matching({asked.begin(), asked.begin() + std::ptrdiff_t(lastAsk)}, idle).size();
  ASSERT_TRUE(dev.WaitForCount(idle, idleBefore + 1)) << Joined(dev.LinesPrinted());
  ASSERT_EQ(search(t0 + 8000, t0 + 8100, 0, &a), 0);
  size_t before;
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    before = sink.video.size();
  }
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, Body(cam, 12, {{4, 4}, {8, 1}})), 0);
  EXPECT_TRUE(dev.WaitForLine("from=25", 3000));
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CTRL_PLAY_RECFILE, Body(cam, 12, {{4, 2}})), 0);
  ASSERT_TRUE(sink.Wait([&](Sink& s) { return s.video.size() > before; }, 10000));
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    EXPECT_EQ(GetLe32(sink.video[before], 20), 25u);
  }
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.other.empty(); }, 20000));
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    EXPECT_EQ(GetLe32(sink.video.back(), 20), 49u);
    for (size_t i = before + 1; i < sink.video.size(); ++i)
      EXPECT_EQ(GetLe32(sink.video[i], 20), GetLe32(sink.video[i - 1], 20) + 1) << i;
  }
  // A file name of another form is refused.
  Bytes badName = Body(cam, 4 + 128);
  const std::string junk = "../../etc/passwd";
  std::copy(junk.begin(), junk.end(), badName.begin() + 4);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_START_PLAY_RECFILE, badName), 1);
}

// A camera waits for one order at a time: a second search while the first
// waits is refused at once (2), and the first still gets its own answer.
TEST_F(SzqhBus, ASecondOrderWhileOneWaitsIsRefusedAndTheFirstKeepsItsAnswer) {
  const time_t t0 = 1700000000;
  const std::string recs = std::to_string(t0) + ":" + std::to_string(t0 + 2) + ":0:2;" + std::to_string(t0 + 10) +
                           ":" + std::to_string(t0 + 20) + ":0:2";
  PeerProcess dev("szqh_device.py", {"--password", "123456", "--records", recs, "--hold-search"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456"), 0);
  auto searchBody = [&] {
    Bytes body = Body(cam, 36);
    Bytes s = TdTime(t0 - 10), e = TdTime(t0 + 1000);
    std::copy(s.begin(), s.end(), body.begin() + 4);
    std::copy(e.begin(), e.end(), body.begin() + 16);
    return body;
  };
  NPC_INT first = -1;
  Bytes firstAnswer;
  std::thread t([&] { first = Call(NPC_D_PVM_ORDER_QUERY_RECFILE, searchBody(), &firstAnswer, 20000); });
  ASSERT_TRUE(dev.WaitForLine("search answer held=1", 5000));
  Bytes secondAnswer;
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_QUERY_RECFILE, searchBody(), &secondAnswer), 2);
  // The PTZ order lets the device answer what it holds: the first search only.
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 12, {{4, 21}, {8, 15}})), 0);
  EXPECT_TRUE(dev.WaitForLine("search answers released=1", 5000));
  t.join();
  EXPECT_EQ(first, 0);
  firstAnswer.insert(firstAnswer.begin(), 24, 0);
  ASSERT_EQ(firstAnswer.size(), 60u + 2 * 172);
  EXPECT_EQ(GetLe32(firstAnswer, 56), 2u);
  EXPECT_EQ(CountLines(dev, "search ch=0"), 1) << "the refused search never reached the device";
  // Once the first is answered, the camera takes the next search.
  NPC_INT third = -1;
  std::thread t3([&] { third = Call(NPC_D_PVM_ORDER_QUERY_RECFILE, searchBody(), &secondAnswer, 20000); });
  ASSERT_TRUE(WaitCount(dev, "search answer held=1", 2));
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 12, {{4, 21}, {8, 15}})), 0);
  t3.join();
  EXPECT_EQ(third, 0);
}

TEST_F(SzqhBus, AlarmReportingChangesSixItemsAndRestoresThemEvenAfterARestart) {
  PeerProcess dev("szqh_device.py", {"--password", "123456", "--alarms", "--channels", "16"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(&sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456", 3), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_START_GET_ALARM, Body(cam, 8)), 0);
  const auto changed = dev.LinesThrough(Contains("cfg exit state=changed"));
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(CountIn(changed, "cfg get item="), 6);
  EXPECT_EQ(CountIn(changed, "changed"), 7);  // six stores and the exit
  for (const char* item : {"0x901", "0x902", "0x506", "0x801", "0x802", "0x504"})
    EXPECT_EQ(CountIn(changed, std::string("cfg set item=") + item + " changed"), 1) << item;
  // The alarms the device sends now reach the camera (0x9000004 is ignored).
  ASSERT_TRUE(sink.Wait([](Sink& s) { return s.alarms.size() >= 4; }, 5000));
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    ASSERT_EQ(sink.alarms.size(), 4u);
    const uint32_t types[] = {4, 2, 5, 5};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(GetLe32(sink.alarms[i], 4), types[i]) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sink.alarms[1][24])),
              std::string("\xD2\xC6\xB6\xAF\xD5\xEC\xB2\xE2\xB1\xA8\xBE\xAF"));  // GBK text
  }
  // The originals are kept in a file: a new module (as after a crash) restores them.
  EXPECT_NE(Shell("ls " + keep_), "");
  Restart(true);
  Sink& sink2 = NewSink();
  cam = NewCamera(&sink2);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456", 3), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_STOP_GET_ALARM, Body(cam, 8)), 0);
  const auto restored = dev.LinesThrough(Contains("cfg exit state=original"));
  ASSERT_FALSE(restored.empty());
  for (const char* item : {"0x901", "0x902", "0x506", "0x801", "0x802", "0x504"})
    EXPECT_EQ(CountIn(restored, std::string("cfg set item=") + item + " original"), 1) << item;
  EXPECT_EQ(Shell("ls " + keep_), "");
  // Alarm reporting is off: the device's alarms after this exit are not
  // passed on. It sends them right behind the exit, so they come before its
  // answer to a search asked for now, and what the module passes on reaches
  // the camera before the answer comes back.
  {
    Bytes search = Body(cam, 36);
    const time_t now = time(nullptr);
    Bytes s = TdTime(now - 10), e = TdTime(now + 1000);
    std::copy(s.begin(), s.end(), search.begin() + 4);
    std::copy(e.begin(), e.end(), search.begin() + 16);
    Bytes answer;
    ASSERT_EQ(Call(NPC_D_PVM_ORDER_QUERY_RECFILE, search, &answer), 0);
    ASSERT_TRUE(dev.WaitForLine("search ch=3"));
  }
  {
    std::lock_guard<std::mutex> lk(sink2.mu);
    EXPECT_TRUE(sink2.alarms.empty());
  }
  // Nothing to restore: answered at once.
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_STOP_GET_ALARM, Body(cam, 8)), 0);
  // A failing step is answered 1.
  PeerProcess failing("szqh_device.py", {"--password", "123456", "--cfg-fail", "set"});
  ASSERT_TRUE(failing.started());
  NPC_DWORD cam3 = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam3, failing.port(), "admin", "123456", 0), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_START_GET_ALARM, Body(cam3, 8)), 1);
}

// Bytes this process has written so far (every write call, files included).
uint64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v)
    if (key == "wchar:") return v;
  return 0;
}

// Unasked configuration items during an alarm-on order are neither kept nor
// written: the keep file holds the six originals, written once each. A keep
// file over its bound makes alarm-off a reported failure.
TEST_F(SzqhBus, UnaskedItemsAreNotKeptAndAnOversizedKeepFileFailsAlarmOff) {
  PeerProcess dev("szqh_device.py", {"--password", "123456", "--channels", "16", "--cfg-unasked", "200:65536"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456", 3), 0);
  const uint64_t before = WrittenBytes();
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_START_GET_ALARM, Body(cam, 8)), 0);
  const auto changed = dev.LinesThrough(Contains("cfg exit state=changed"));
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(CountIn(changed, "cfg unasked sent=200"), 1);
  EXPECT_EQ(CountIn(changed, "changed"), 7);  // the six asked items and the exit
  EXPECT_LT(WrittenBytes() - before, 1u << 20) << "200 x 64 KB unasked: nothing of it is written";
  const std::string file = Shell("ls " + keep_ + " | tr -d '\\n'");
  ASSERT_FALSE(file.empty());
  const std::string path = keep_ + "/" + file;
  const size_t kept = ReadFile(path).size();
  EXPECT_GT(kept, 2u * 21524);
  EXPECT_LT(kept, 70000u);  // the six originals of 16 channels
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_STOP_GET_ALARM, Body(cam, 8)), 0);
  ASSERT_FALSE(dev.LinesThrough(Contains("cfg exit state=original")).empty());

  // A keep file over its bound (the six items at their largest) is not
  // taken as "nothing to restore": alarm-off answers 1 and leaves it.
  Restart(true);
  cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456", 3), 0);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.seekp(std::streamoff(6 * 0x200000));
    f.put('\0');
  }
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_STOP_GET_ALARM, Body(cam, 8)), 1);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_START_GET_ALARM, Body(cam, 8)), 1);  // originals unknown: nothing changed
  EXPECT_EQ(ReadFile(path).size(), 6u * 0x200000 + 1);
  std::remove(path.c_str());
}

TEST_F(SzqhBus, PasswordChange) {
  PeerProcess dev("szqh_device.py", {"--password", "old-pass"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "old-pass"), 0);
  Bytes body = Body(cam, 100);
  PutText(body, 4, 32, "admin");
  PutText(body, 36, 32, "old-pass");
  PutText(body, 68, 32, "new-pass-7");
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_MODIFY_DEV_PWD, body), 0);
  EXPECT_TRUE(dev.WaitForLine("password changed", 3000));
  EXPECT_TRUE(dev.WaitForLine("cfg exit", 3000));
  NPC_DWORD a = NewCamera(&NewSink()), b = NewCamera(&NewSink());
  EXPECT_EQ(Connect(a, dev.port(), "admin", "new-pass-7"), 0);
  EXPECT_EQ(Connect(b, dev.port(), "admin", "old-pass"), 1);
  // A password longer than the device's field is refused.
  PutText(body, 68, 32, std::string(30, 'x'));
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_MODIFY_DEV_PWD, body), 1);
}

// Decoded samples within the codec's error of the input.
void ExpectClose(const Bytes& pcm, const Bytes& decoded, int divisor, int floor) {
  ASSERT_EQ(decoded.size(), pcm.size());
  int worst = 0;
  for (size_t i = 0; i < pcm.size(); i += 2) {
    int x = int16_t(GetLe16(pcm, i)), y = int16_t(GetLe16(decoded, i));
    worst = std::max(worst, std::abs(x - y) - std::max(floor, std::abs(x) / divisor));
  }
  EXPECT_LE(worst, 0);
}

TEST_F(SzqhBus, TalkInALawToPlainDevices) {
  std::string dir = MakeScratchDir("szqh_bus_talk_alaw");
  std::string pcmFile = dir + "/tone.s16", out = dir + "/talk.bin";
  Shell("sox -n -r 8000 -c 1 -e signed -b 16 -L -t raw " + pcmFile + " synth 1 sine 440 vol 0.5");
  Bytes pcm = ReadFile(pcmFile);
  ASSERT_EQ(pcm.size(), 16000u) << "sox is installed by scripts/setup";
  PeerProcess dev("szqh_device.py", {"--password", "123456", "--talk-out", out});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456"), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_START_TALK, Body(cam, 8)), 0);
  ASSERT_TRUE(dev.WaitForLine("talk audio marker=0 n=1024", 3000));  // the 1024 zero bytes
  // 16000 PCM bytes: 8000 A-law bytes, 7 whole requests of 1024.
  for (size_t off = 0; off < pcm.size(); off += 640) ASSERT_NO_FATAL_FAILURE(Talk(cam, pcm, off, 640));
  ASSERT_TRUE(WaitCount(dev, "talk audio marker=0 n=1024", 8));
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_STOP_TALK, Body(cam, 8)), 0);
  EXPECT_TRUE(dev.WaitForLine("talk stop", 3000));
  Bytes got = ReadFile(out);
  ASSERT_EQ(got.size(), 8u * 1024);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 1024), Bytes(1024, 0));
  std::string alaw = dir + "/talk.al", decoded = dir + "/decoded.s16";
  WriteFile(alaw, Bytes(got.begin() + 1024, got.end()));
  Shell("ffmpeg -v error -y -f alaw -ar 8000 -ac 1 -i " + alaw + " -f s16le " + decoded);
  ExpectClose(Bytes(pcm.begin(), pcm.begin() + 7 * 2048), ReadFile(decoded), 16, 32);
  // A refused talk is answered 1.
  PeerProcess refusing("szqh_device.py", {"--password", "123456", "--talk-refuse"});
  ASSERT_TRUE(refusing.started());
  NPC_DWORD cam2 = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam2, refusing.port(), "admin", "123456"), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_START_TALK, Body(cam2, 8)), 1);
}

TEST_F(SzqhBus, TalkInAdpcmBlocksToType300Devices) {
  std::string dir = MakeScratchDir("szqh_bus_talk_adpcm");
  std::string pcmFile = dir + "/tone.s16", out = dir + "/talk.bin";
  Shell("sox -n -r 8000 -c 1 -e signed -b 16 -L -t raw " + pcmFile + " synth 1 sine 440 vol 0.5");
  Bytes pcm = ReadFile(pcmFile);
  ASSERT_EQ(pcm.size(), 16000u) << "sox is installed by scripts/setup";
  PeerProcess dev("szqh_device.py", {"--password", "123456", "--type", "300", "--talk-out", out});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(&NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456"), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_START_TALK, Body(cam, 8)), 0);
  ASSERT_TRUE(dev.WaitForLine("talk audio marker=0 n=1024", 3000));
  // Five orders of 700 bytes: one 168-byte block each, one 840-byte request after the fifth.
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(Talk(cam, pcm, size_t(i) * 700, 700));
  ASSERT_NO_FATAL_FAILURE(Talk(cam, pcm, 2800, 700));
  // The request after the fifth is the first of its kind: none came before it.
  const auto talked = dev.LinesThrough(Contains("talk audio marker=1 n=840"));
  ASSERT_FALSE(talked.empty());
  EXPECT_EQ(CountIn(talked, "talk audio marker=1"), 1);
  // Nor after it: a PTZ order goes to the device on the same link behind
  // anything the five orders made.
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 12, {{4, 21}, {8, 15}})), 0);
  const auto later = dev.LinesThrough(StartsWith("ptz "));
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(CountIn(later, "talk audio marker=1"), 1);
  Bytes got = ReadFile(out);
  ASSERT_EQ(got.size(), 1024u + 840);
  // Each block: 00 01 52 00, the coder state after the block, 160 bytes of codes.
  Bytes codes;
  for (size_t b = 0; b < 5; ++b) {
    const size_t off = 1024 + 168 * b;
    EXPECT_EQ(Bytes(got.begin() + std::ptrdiff_t(off), got.begin() + std::ptrdiff_t(off + 4)), Bytes({0, 1, 0x52, 0}));
    EXPECT_LE(got[off + 6], 88);
    codes.insert(codes.end(), got.begin() + std::ptrdiff_t(off + 8), got.begin() + std::ptrdiff_t(off + 168));
  }
  // The codes as a headerless IMA stream, first sample in the high nibble:
  // FFmpeg's CRYO APC reader decodes exactly that form (its nibble order was
  // checked once: these codes decode to 22.5 dB against the input, the same
  // codes with their nibbles swapped to 3 dB).
  Bytes apc(32, 0);
  std::memcpy(apc.data(), "CRYO_APC1.20", 12);
  PutLe32(apc, 12, uint32_t(codes.size() * 2));
  PutLe32(apc, 16, 8000);
  apc.insert(apc.end(), codes.begin(), codes.end());
  std::string apcFile = dir + "/talk.apc", decoded = dir + "/decoded.s16";
  WriteFile(apcFile, apc);
  Shell("ffmpeg -v error -y -f apc -i " + apcFile + " -f s16le " + decoded);
  Bytes d = ReadFile(decoded);
  ASSERT_EQ(d.size(), 1600u * 2);
  // The last block's state word is the coder's last prediction: FFmpeg's
  // exact step arithmetic lands within a few steps of the classic one.
  EXPECT_NEAR(int16_t(GetLe16(got, 1024 + 168 * 4 + 4)), int16_t(GetLe16(d, d.size() - 2)), 64);
  double err = 0, sig = 0;
  for (size_t i = 0; i < d.size(); i += 2) {
    const double x = int16_t(GetLe16(pcm, i)), y = int16_t(GetLe16(d, i));
    err += (x - y) * (x - y);
    sig += x * x;
  }
  EXPECT_GT(10 * std::log10(sig / std::max(err, 1.0)), 20.0);  // IMA ADPCM keeps a sine well above 20 dB
}

}  // namespace
