// The XM module through the real protocol bus: the bus creates the module
// from its vendor table, opens the direct TCP links to the XM device
// simulator on loopback and carries orders down and answers, frames and
// notices up to the camera's callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;

namespace {

using Bytes = std::vector<uint8_t>;

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// What reaches one camera's callbacks.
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
    (npc::RdLe32(f.data()) == 1 ? s->audio : s->video).push_back(std::move(f));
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

class HzxmBus : public ::testing::Test {
 protected:
  void SetUp() override {
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0, nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override {
    npc::Clock::UseReal();
    for (NPC_DWORD c : cams_) NPC_F_NXTP_SYN_DeleteCameraData(syn_, c);
    NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  }
  Sink& NewSink() {
    sinks_.push_back(std::make_unique<Sink>());
    return *sinks_.back();
  }
  NPC_DWORD NewCamera(Sink& sink) {
    NPC_DWORD c = NPC_F_NXTP_SYN_CreateCameraData(syn_, Sink::Media, &sink, nullptr, nullptr, nullptr, nullptr,
                                                  Sink::State, &sink, nullptr, nullptr);
    cams_.push_back(c);
    return c;
  }
  // An order through the transaction layer: the answer's result, or the
  // layer's own failure as a negative value.
  NPC_INT Call(NPC_DWORD orderId, const Bytes& body, Bytes* answer = nullptr, int waitMs = 10000) {
    NPC_INT result = 0, size = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn_, orderId, NPC_D_PVM_VENDOR_ID_HZXM, body.data(),
                                                 NPC_INT(body.size()), &result, &buf, &size, &len, waitMs);
    if (answer && buf) answer->assign(buf, buf + len);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    return r == 0 ? result : -1000 - r;
  }
  static Bytes Body(NPC_DWORD cam, size_t len) {
    Bytes b(len, 0);
    npc::WrLe32(b.data(), cam);
    return b;
  }
  static Bytes ConnectBody(NPC_DWORD cam, int port, const std::string& pwd, int ch = 0) {
    Bytes b = Body(cam, 588);
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_HZXM, "", "127.0.0.1", NPC_USHORT(port),
                                              "admin", pwd.c_str(), ch, 0);
    std::memcpy(b.data() + 4, text, std::min<size_t>(std::strlen(text), 511));
    return b;
  }
  NPC_INT Connect(NPC_DWORD cam, int port, const std::string& pwd, int waitMs = 10000) {
    return Call(NPC_D_PVM_ORDER_CAMERA_CONNECT, ConnectBody(cam, port, pwd), nullptr, waitMs);
  }
  NPC_INT Open(NPC_DWORD cam) { return Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 12)); }

  std::vector<std::unique_ptr<Sink>> sinks_;
  NPC_HANDLE syn_ = nullptr;
  std::vector<NPC_DWORD> cams_;
};

struct Clip {
  std::string video, audio;
};

Clip MakeClip(const std::string& dir, const std::string& codec) {
  Clip c{dir + "/clip." + codec, dir + "/tone.al"};
  const std::string enc = codec == "h264" ? "-c:v libx264 -g 25 -bf 0 -f h264"
                                          : "-c:v libx265 -x265-params log-level=error:keyint=25:bframes=0 -f hevc";
  Sh("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 2 -pix_fmt yuv420p " + enc + " " + c.video);
  Sh("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:a pcm_alaw -f alaw " + c.audio);
  return c;
}

class HzxmBusLive : public HzxmBus, public ::testing::WithParamInterface<const char*> {};

TEST_P(HzxmBusLive, FramesReachTheCameraAndDecode) {
  const std::string codec = GetParam();
  const std::string dir = MakeScratchDir("hzxm_bus_" + codec);
  Clip clip = MakeClip(dir, codec);
  const Bytes video = ReadFile(clip.video), tone = ReadFile(clip.audio);
  ASSERT_GT(video.size(), 1000u) << "ffmpeg with libx264 and libx265 is installed by scripts/setup";
  ASSERT_EQ(tone.size(), 16000u);
  PeerProcess dev("xm_device.py", {"--password", "123456", "--video", clip.video, "--codec", codec, "--width", "640",
                                   "--height", "360", "--audio", clip.audio, "--cut", "random", "--seed", "3",
                                   "--disconnect-at-end"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), "123456"), 0);
  EXPECT_TRUE(dev.WaitForLine("login ok user=admin", 2000));
  ASSERT_EQ(Open(cam), 0);
  EXPECT_TRUE(dev.WaitForLine("claim ch=0 stream=Main", 2000));
  // The device drops the media connection after its last frame.
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.states.empty(); }, 20000));
  std::lock_guard<std::mutex> lk(sink.mu);
  EXPECT_EQ(sink.states[0].first, 1u);
  ASSERT_EQ(sink.video.size(), 50u);
  Bytes es;
  size_t iframes = 0;
  for (const Bytes& f : sink.video) {
    EXPECT_EQ(npc::RdLe32(f.data() + 8), codec == "h264" ? 10u : 13u);
    if (npc::RdLe32(f.data() + 28) == 1) {
      ++iframes;
      EXPECT_EQ(npc::RdLe32(f.data() + 12), 640u);
      EXPECT_EQ(npc::RdLe32(f.data() + 16), 360u);
      EXPECT_EQ(npc::RdLe32(f.data() + 24), 25u);
      EXPECT_NE(npc::RdLe32(f.data() + 4), 0u);  // the packed time
    }
    es.insert(es.end(), f.begin() + 64, f.end());
  }
  EXPECT_EQ(iframes, 2u);
  EXPECT_EQ(npc::RdLe32(sink.video[0].data() + 28), 1u);
  EXPECT_TRUE(es == video) << "the dumped Annex B differs from the clip";
  const std::string got = dir + "/received." + codec;
  WriteFile(got, es);
  EXPECT_EQ(Sh("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height -of csv=p=0 " + got),
            "640,360,50\n");
  // A-law went up as 16-bit PCM: compare with ffmpeg's own decoding.
  ASSERT_EQ(sink.audio.size(), 50u);
  Bytes pcm;
  for (const Bytes& f : sink.audio) {
    EXPECT_EQ(npc::RdLe32(f.data() + 32), 30u);
    pcm.insert(pcm.end(), f.begin() + 64, f.end());
  }
  const std::string ref = dir + "/ref.s16";
  Sh("ffmpeg -loglevel error -y -f alaw -ar 8000 -ac 1 -i " + clip.audio + " -f s16le " + ref);
  EXPECT_TRUE(pcm == ReadFile(ref)) << "decoded audio differs";
}

INSTANTIATE_TEST_SUITE_P(Codecs, HzxmBusLive, ::testing::Values("h264", "h265"));

TEST_F(HzxmBus, LoginResults) {
  struct Case {
    std::vector<std::string> args;
    const char* pwd;
    NPC_INT want;
  };
  const Case cases[] = {
      {{}, "123456", 0},
      {{}, "wrong", 2004},  // the device answers 203
      {{"--login-ret", "106"}, "123456", 2004},
      {{"--login-ret", "205"}, "123456", 2003},
      {{"--login-ret", "117"}, "123456", 1009},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--password", "123456"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PeerProcess dev("xm_device.py", args);
    ASSERT_TRUE(dev.started());
    NPC_DWORD cam = NewCamera(NewSink());
    EXPECT_EQ(Connect(cam, dev.port(), c.pwd), c.want) << c.pwd << " " << (c.args.empty() ? "" : c.args[1]);
    Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(cam, 4));
  }
  // A device that is not there.
  NPC_DWORD cam = NewCamera(NewSink());
  PeerProcess gone("xm_device.py", {});
  ASSERT_TRUE(gone.started());
  int port = gone.port();
  gone.Stop();
  NPC_INT r = Connect(cam, port, "");
  EXPECT_TRUE(r == 1002 || r == 1003) << r;
}

TEST_F(HzxmBus, KeepAlivesBothWays) {
  PeerProcess dev("xm_device.py", {"--password", "pw", "--device-keepalive", "0x1234"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "pw"), 0);
  // The device's own keep-alive is answered with its head's session id.
  EXPECT_TRUE(dev.WaitForLine("keepalive echo session=0x1234 sid=0x0000001A ret=100", 3000));
  // The module's every 5 s, on a clock that runs 50 times faster.
  npc::Clock::UseScaled(50);
  EXPECT_TRUE(dev.WaitForLine("keepalive from client sid=0x0000001A ok", 5000));
  npc::Clock::UseReal();
}

TEST_F(HzxmBus, SilentLoginGivesOperationTimeoutAt120Seconds) {
  PeerProcess dev("xm_device.py", {"--no-answer"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(NewSink());
  std::atomic<NPC_INT> result{-1};
  std::thread t([&] { result = Connect(cam, dev.port(), "", 600000); });
  // The login request has gone out: the device waits for its answer.
  ASSERT_TRUE(dev.WaitForLine("login ignored", 5000));
  npc::Clock::UseManual();
  npc::Clock::Advance(119000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(result, -1);  // not before 120 s
  npc::Clock::Advance(2000);
  t.join();
  npc::Clock::UseReal();
  EXPECT_EQ(result, 1007);
}

TEST_F(HzxmBus, DisconnectMidStreamGivesTheNotice) {
  const std::string dir = MakeScratchDir("hzxm_bus_cut");
  Clip clip = MakeClip(dir, "h264");
  PeerProcess dev("xm_device.py", {"--video", clip.video, "--disconnect-after", "10"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), ""), 0);
  ASSERT_EQ(Open(cam), 0);
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.states.empty(); }, 10000));
  std::lock_guard<std::mutex> lk(sink.mu);
  EXPECT_EQ(sink.states[0].first, 1u);
  EXPECT_EQ(sink.video.size(), 10u);
}

TEST_F(HzxmBus, GarbageAndAnImpossibleHeadLoseOnlyWhatTheyHide) {
  const std::string dir = MakeScratchDir("hzxm_bus_garbage");
  Clip clip = MakeClip(dir, "h264");
  // 30 garbage bytes before every 4th packet; the simulator also sends a
  // head declaring almost 4 GiB first.
  PeerProcess dev("xm_device.py", {"--video", clip.video, "--garbage", "30", "--garbage-every", "4", "--oversize",
                                   "--cut", "frame", "--disconnect-at-end"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), ""), 0);
  ASSERT_EQ(Open(cam), 0);
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.states.empty(); }, 10000));
  std::lock_guard<std::mutex> lk(sink.mu);
  // A packet behind garbage is found once the next one begins: nothing is
  // lost (the last packet follows no garbage).
  EXPECT_TRUE(dev.WaitForLine("sent oversized head", 1000));
  Bytes es;
  for (const Bytes& f : sink.video) es.insert(es.end(), f.begin() + 64, f.end());
  EXPECT_EQ(sink.video.size(), 50u);
  EXPECT_TRUE(es == ReadFile(clip.video));
}

TEST_F(HzxmBus, RefusedClaimAnswersFourAndTheNextOpenTriesAgain) {
  PeerProcess dev("xm_device.py", {"--claim-ret", "103"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), ""), 0);
  EXPECT_EQ(Open(cam), 4);
  EXPECT_EQ(Open(cam), 4);  // not 3: the failed start left the camera idle
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CLOSE_REALPLAY, Body(cam, 4)), 0);
}

TEST_F(HzxmBus, ImmediateAnswers) {
  PeerProcess dev("xm_device.py", {});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), ""), 0);
  struct Case {
    NPC_DWORD order;
    NPC_INT want;
  };
  const Case cases[] = {
      {NPC_D_PVM_ORDER_GET_VIDEO_QUALITY_LEVEL, 205}, {NPC_D_PVM_ORDER_CTRL_MEDIA_STREAM, 0},
      {NPC_D_PVM_ORDER_ONLY_I_FRAME, 0},              {NPC_D_PVM_ORDER_MODIFY_DEV_PWD, 1},
      {NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(c.order, Body(cam, 12)), c.want) << std::hex << c.order;
  Bytes answer;
  Bytes sw = Body(cam, 8);
  npc::WrLe32(sw.data() + 4, 0xFFFFFFFFu);  // both halves keep their value
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_SWITCH_CHANNEL, sw, &answer), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_QUERY_CUR_CHSTREAMNO, Body(cam, 8), &answer), 0);
  ASSERT_GE(answer.size(), 8u);
  EXPECT_EQ(npc::RdLe32(answer.data() + 4), 0u);
  // Unknown cameras.
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(0x7777, 12)), 1);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CAMERA_QUERY_CONN_MODE, Body(0x7777, 8)), 2014);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CLOSE_REALPLAY, Body(0x7777, 4)), 0);
  // Not served at all: the wait runs out.
  EXPECT_LT(Call(NPC_D_PVM_ORDER_FORCE_I_FRAME, Body(cam, 8), nullptr, 300), 0);
}

TEST_F(HzxmBus, ThreeHundredCyclesLeaveEverySlotFree) {
  const std::string dir = MakeScratchDir("hzxm_bus_cycles");
  Clip clip = MakeClip(dir, "h264");
  PeerProcess dev("xm_device.py", {"--video", clip.video, "--frames", "3"});
  ASSERT_TRUE(dev.started());
  // 300 devices one after another: more than the 256 device and connection slots.
  for (int i = 0; i < 300; ++i) {
    NPC_DWORD cam = NewCamera(NewSink());
    ASSERT_EQ(Connect(cam, dev.port(), ""), 0) << "cycle " << i;
    ASSERT_EQ(Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(cam, 4)), 0);
    NPC_F_NXTP_SYN_DeleteCameraData(syn_, cam);
    cams_.pop_back();
  }
  // 300 media connections on one camera.
  NPC_DWORD cam = NewCamera(NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), ""), 0);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(Open(cam), 0) << "open " << i;
    ASSERT_EQ(Call(NPC_D_PVM_ORDER_CLOSE_REALPLAY, Body(cam, 4)), 0);
  }
}

}  // namespace
