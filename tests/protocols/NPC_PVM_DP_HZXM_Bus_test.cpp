// The XM module through the real protocol bus: the bus creates the module
// from its vendor table, opens the direct TCP links to the XM device
// simulator on loopback and carries orders down and answers, frames and
// notices up to the camera's callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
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
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_Protocol.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/ClockSteps.h"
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
  std::vector<Bytes> downloaded;  // download frames: 64-byte head then payload
  std::vector<std::pair<NPC_INT, NPC_DWORD>> downloadStates;  // (kind, value)
  std::vector<Bytes> alarms;  // 96-byte alarm records

  static void Media(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, const NPC_BYTE* head, const NPC_BYTE* payload,
                    NPC_INT len) {
    auto* s = static_cast<Sink*>(u);
    if ((kind != NPC_D_NXTP_SYN_MEDIA_KIND_LIVE && kind != NPC_D_NXTP_SYN_MEDIA_KIND_DOWNLOAD) || head == nullptr)
      return;
    size_t n = payload && len > 0 ? size_t(len) : 0;
    Bytes f(64 + n);
    std::memcpy(f.data(), head, 64);
    if (n > 0) std::memcpy(f.data() + 64, payload, n);
    std::lock_guard<std::mutex> lk(s->mu);
    if (kind == NPC_D_NXTP_SYN_MEDIA_KIND_DOWNLOAD)
      s->downloaded.push_back(std::move(f));
    else
      (npc::RdLe32(f.data()) == 1 ? s->audio : s->video).push_back(std::move(f));
    s->cv.notify_all();
  }
  static void Alarm(void* u, NPC_DWORD, const NPC_BYTE* record, NPC_INT len) {
    auto* s = static_cast<Sink*>(u);
    std::lock_guard<std::mutex> lk(s->mu);
    s->alarms.emplace_back(record, record + len);
    s->cv.notify_all();
  }
  static void State(void* u, NPC_DWORD, NPC_INT kind, NPC_DWORD, NPC_DWORD code, const NPC_CHAR* text) {
    auto* s = static_cast<Sink*>(u);
    std::lock_guard<std::mutex> lk(s->mu);
    if (kind == NPC_D_NXTP_SYN_STATE_KIND_DISCONNECT)
      s->states.emplace_back(code, text ? text : "");
    else if (kind == NPC_D_NXTP_SYN_STATE_KIND_DOWNLOAD_1 || kind == NPC_D_NXTP_SYN_STATE_KIND_DOWNLOAD_2)
      s->downloadStates.emplace_back(kind, code);
    s->cv.notify_all();
  }
  template <class Pred>
  bool Wait(Pred pred, int ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(*this); });
  }
};

// The device's time record of a record search.
Bytes Td(int y, int mo, int d, int h, int mi, int s) {
  Bytes t(12, 0);
  npc::WrLe16(t.data(), uint16_t(y));
  npc::WrLe16(t.data() + 2, uint16_t(mo));
  t[4] = uint8_t(d);
  t[5] = uint8_t(h);
  t[6] = uint8_t(mi);
  t[7] = uint8_t(s);
  return t;
}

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
    NPC_DWORD c = NPC_F_NXTP_SYN_CreateCameraData(syn_, Sink::Media, &sink, Sink::Alarm, &sink, nullptr, nullptr,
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
  // A record search of a day, which the device answers on the camera's
  // command link: once its answer is back, the module has handled all the
  // device sent on that link before it, and passed on what it passes on.
  void RoundTrip(NPC_DWORD cam) {
    Bytes b = Body(cam, 36);
    Bytes from = Td(2026, 12, 26, 0, 0, 0), to = Td(2026, 12, 26, 23, 59, 59);
    std::copy(from.begin(), from.end(), b.begin() + 4);
    std::copy(to.begin(), to.end(), b.begin() + 16);
    npc::WrLe32(b.data() + 28, 1);
    ASSERT_EQ(Call(NPC_D_PVM_ORDER_QUERY_RECFILE, b), 0);
  }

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
  // The module's every 5 s, on the manual clock in one-second steps, each
  // once the bus worker waits.
  npc::Clock::UseManual();
  const auto sent = [&] { return dev.CountPrinted(StartsWith("keepalive from client sid=0x0000001A ok")) > 0; };
  EXPECT_GE(StepClockUntil(sent, 1000, 3 * NPC_D_PVM_DP_HZXM_KEEPALIVE_PERIOD_MS, {"bus-worker"}), 0);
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
  // Each step once the bus worker waits: its timer pass then sees the whole
  // step, and once it waits again the pass after the step has run.
  ASSERT_TRUE(npc::Clock::AwaitBlocked("bus-worker", kPeerWaitMs));
  npc::Clock::Advance(119000);
  ASSERT_TRUE(npc::Clock::AwaitBlocked("bus-worker", kPeerWaitMs));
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

// Information frames (0xF9) in the media, cut anywhere across packets, and
// heads in the garbage whose packets would reach into the good packet sent
// behind them (the simulator pauses after the packet's first bytes, so that
// a read mostly ends between the false head and its declared end): every
// video frame arrives.
TEST_F(HzxmBus, InformationFramesAndFalseHeadsLoseNoFrame) {
  const std::string dir = MakeScratchDir("hzxm_bus_info");
  Clip clip = MakeClip(dir, "h264");
  const Bytes video = ReadFile(clip.video);
  ASSERT_GT(video.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"information frames cut anywhere",
       {"--info-every", "2", "--info-len", "300", "--cut", "random", "--max-body", "700", "--seed", "5"}},
      {"false heads behind garbage", {"--garbage", "5", "--garbage-every", "4", "--false-heads", "--cut", "frame"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--video", clip.video, "--disconnect-at-end"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PeerProcess dev("xm_device.py", args);
    ASSERT_TRUE(dev.started()) << c.name;
    Sink& sink = NewSink();
    NPC_DWORD cam = NewCamera(sink);
    ASSERT_EQ(Connect(cam, dev.port(), ""), 0) << c.name;
    ASSERT_EQ(Open(cam), 0) << c.name;
    ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.states.empty(); }, 20000)) << c.name;
    EXPECT_TRUE(dev.WaitForLine("stream end video=50", 2000)) << c.name;
    std::lock_guard<std::mutex> lk(sink.mu);
    Bytes es;
    for (const Bytes& f : sink.video) es.insert(es.end(), f.begin() + 64, f.end());
    EXPECT_EQ(sink.video.size(), 50u) << c.name;
    EXPECT_TRUE(es == video) << c.name;
  }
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

// ---------------------------------------------------------------- PTZ, alarms, serial port, talk

TEST_F(HzxmBus, PtzSerialPortAndAlarmsReachTheDevice) {
  PeerProcess dev("xm_device.py", {"--alarm", "VideoMotion:Stop:0", "--alarm", "LocalIO:Start:0", "--alarm",
                                   "VideoLoss:Start:5"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), ""), 0);
  struct Case {
    uint32_t cmd, p1, p3;
    const char* log;  // null: nothing reaches the device
  };
  const Case cases[] = {
      {21, 6, 0, "ptz cmd=DirectionUp ch=0 preset=65535 step=6 tour=0"},
      {0, 0, 0, "ptz cmd=DirectionUp ch=0 preset=-1 step=6 tour=0"},
      {0, 0, 0, nullptr},
      {39, 2, 0, "ptz cmd=GotoPreset ch=0 preset=2 step=1 tour=0"},
      {30, 1, 9, "ptz cmd=AddTour ch=0 preset=9 step=4 tour=1"},
      {29, 0, 0, "ptz cmd=AutoPanOn ch=0 preset=0 step=0 tour=0"},
      {0, 0, 0, "ptz cmd=AutoPanOff ch=0 preset=-1 step=0 tour=0"},
  };
  for (const Case& c : cases) {
    Bytes b = Body(cam, 20);
    npc::WrLe32(b.data() + 4, c.cmd);
    npc::WrLe32(b.data() + 8, c.p1);
    npc::WrLe32(b.data() + 16, c.p3);
    const size_t before = dev.LinesPrinted().size();  // the last case's line was waited for
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, b), 0);
    if (c.log) {
      EXPECT_TRUE(dev.WaitForLine(c.log, 3000)) << c.log;
    } else {
      // The next command's line follows the previous one directly.
      Call(NPC_D_PVM_ORDER_PTZ, b);  // still nothing
      Bytes up = Body(cam, 20);
      npc::WrLe32(up.data() + 4, 22);
      npc::WrLe32(up.data() + 8, 1);
      EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, up), 0);
      std::vector<std::string> lines =
          dev.LinesThrough(Contains("ptz cmd=DirectionDown ch=0 preset=65535 step=1 tour=0"));
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.size(), before + 1) << lines.back();
      EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 20)), 0);  // its stop
      EXPECT_TRUE(dev.WaitForLine("ptz cmd=DirectionDown ch=0 preset=-1 step=1 tour=0", 3000));
    }
  }
  // The serial port: opened, bytes through, closed.
  Bytes open = Body(cam, 28);
  npc::WrLe32(open.data() + 4, 1);
  npc::WrLe32(open.data() + 12, 115200);
  npc::WrLe32(open.data() + 16, 8);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_COM_OPEN, open), 0);
  EXPECT_TRUE(dev.WaitForLine("serial start port=RS485", 3000));
  EXPECT_TRUE(dev.WaitForLine("config set Uart.RS485.[0] attribute=115200,None,8,1", 3000));
  Bytes data = Body(cam, 16);
  for (uint8_t v : {0xA0, 0x01, 0x00, 0xFF, 0x5A}) data.push_back(v);
  npc::WrLe32(data.data() + 12, 5);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_COM_SEND_DATA, data), 0);
  EXPECT_TRUE(dev.WaitForLine("serial data hex=a00100ff5a", 3000));
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_COM_CLOSE, Body(cam, 12)), 0);
  EXPECT_TRUE(dev.WaitForLine("serial stop port=RS232", 3000));
  // Alarms: the two of channel 0 reach the camera, channel 5 has none.
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_START_GET_ALARM, Body(cam, 4)), 0);
  ASSERT_TRUE(dev.WaitForCount(StartsWith("alarm pushed"), 3));
  ASSERT_TRUE(sink.Wait([](Sink& s) { return s.alarms.size() >= 2; }, 5000));
  // No third: the device pushed all three before it answers a search.
  ASSERT_NO_FATAL_FAILURE(RoundTrip(cam));
  std::vector<std::string> gbk;
  for (const std::string& l : Matching(dev.LinesPrinted(), StartsWith("alarm pushed")))
    gbk.push_back(l.substr(l.find("gbk=") + 4));
  ASSERT_EQ(gbk.size(), 3u);
  std::lock_guard<std::mutex> lk(sink.mu);
  ASSERT_EQ(sink.alarms.size(), 2u);
  const uint32_t types[] = {2, 5}, values[] = {1, 0};
  for (size_t i = 0; i < 2; ++i) {
    const Bytes& a = sink.alarms[i];
    ASSERT_EQ(a.size(), 96u);
    EXPECT_EQ(npc::RdLe32(a.data() + 4), types[i]);
    EXPECT_EQ(npc::RdLe16(a.data() + 8), 2026);
    EXPECT_EQ(npc::RdLe32(a.data() + 20), values[i]);
    const std::string text(reinterpret_cast<const char*>(a.data() + 24));
    // The text the device's GBK names, converted by iconv.
    EXPECT_EQ(Sh("printf '%s' '" + text + "' | iconv -f UTF-8 -t GBK | od -An -tx1 | tr -d ' \\n'"), gbk[i]) << text;
  }
}

TEST_F(HzxmBus, TalkToneReachesTheDevice) {
  const std::string dir = MakeScratchDir("hzxm_bus_talk");
  const std::string kept = dir + "/kept.al";
  PeerProcess dev("xm_device.py", {"--talk-out", kept});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), ""), 0);
  Bytes start = Body(cam, 24);
  npc::WrLe32(start.data() + 4, 30);
  npc::WrLe32(start.data() + 8, 8000);
  npc::WrLe32(start.data() + 12, 16);
  npc::WrLe32(start.data() + 20, 1);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_START_TALK, start), 0);
  EXPECT_TRUE(dev.WaitForLine("talk claim ok", 3000));
  ASSERT_TRUE(dev.WaitForLine("talk start", 3000));
  // The device's own voice comes up as PCM.
  ASSERT_TRUE(sink.Wait([](Sink& s) { return !s.audio.empty(); }, 5000));
  // The accepted talk request may follow the claim answer: once a later
  // answer of the device is back, the module has taken it and talks.
  ASSERT_NO_FATAL_FAILURE(RoundTrip(cam));
  // One second of 1 kHz made by sox, sent in 40 ms frames.
  const std::string tone = dir + "/tone.s16";
  Sh("sox -n -r 8000 -c 1 -b 16 -e signed-integer -t raw " + tone + " synth 1 sine 1000 vol 0.5");
  const Bytes pcm = ReadFile(tone);
  ASSERT_EQ(pcm.size(), 16000u) << "sox is installed by scripts/setup";
  for (size_t off = 0; off < pcm.size(); off += 640) {
    Bytes o = Body(cam, 68);
    npc::WrLe32(o.data() + 4, 1);
    npc::WrLe32(o.data() + 4 + 8 * 4, 30);
    npc::WrLe32(o.data() + 4 + 15 * 4, 640);
    o.insert(o.end(), pcm.begin() + off, pcm.begin() + off + 640);
    NPC_DWORD trans = 0;
    ASSERT_TRUE(NPC_F_NXTP_SYN_SendRequData(syn_, NPC_D_PVM_ORDER_MEDIA_DATA, NPC_D_PVM_VENDOR_ID_HZXM, o.data(),
                                            NPC_INT(o.size()), &trans, 1000));
  }
  for (int i = 0; i < 100 && ReadFile(kept).size() < 8000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ReadFile(kept).size(), 8000u);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_STOP_TALK, Body(cam, 4)), 0);
  EXPECT_TRUE(dev.WaitForLine("talk stop", 3000));
  // sox decodes what the device kept; against the tone it gives at least 30 dB.
  const std::string back = dir + "/back.s16";
  Sh("sox -t al -r 8000 -c 1 " + kept + " -t raw -e signed-integer -b 16 " + back);
  const Bytes dec = ReadFile(back);
  ASSERT_EQ(dec.size(), pcm.size());
  double sig = 0, noise = 0;
  for (size_t i = 0; i < pcm.size(); i += 2) {
    const double a = int16_t(npc::RdLe16(pcm.data() + i)), b = int16_t(npc::RdLe16(dec.data() + i));
    sig += a * a;
    noise += (a - b) * (a - b);
  }
  ASSERT_GT(noise, 0.0);
  EXPECT_GT(10.0 * std::log10(sig / noise), 30.0);
}

// ---------------------------------------------------------------- record search, playback, download

class HzxmBusRecords : public HzxmBus {
 protected:
  void SetUp() override {
    HzxmBus::SetUp();
    dir_ = MakeScratchDir("hzxm_bus_records");
    clip_ = dir_ + "/rec.h264";
    Sh("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 10 -pix_fmt yuv420p -c:v libx264 "
       "-g 25 -bf 0 -f h264 " + clip_);
  }
  // A search for the day with this mask: the answer's result and records.
  NPC_INT Search(NPC_DWORD cam, uint32_t mask, std::vector<std::string>* names, int waitMs = 10000) {
    Bytes b = Body(cam, 36);
    Bytes from = Td(2026, 12, 26, 0, 0, 0), to = Td(2026, 12, 26, 23, 59, 59);
    std::copy(from.begin(), from.end(), b.begin() + 4);
    std::copy(to.begin(), to.end(), b.begin() + 16);
    npc::WrLe32(b.data() + 28, mask);
    Bytes answer;
    NPC_INT r = Call(NPC_D_PVM_ORDER_QUERY_RECFILE, b, &answer, waitMs);
    if (r == 0 && names && answer.size() >= 36) {
      const uint32_t n = npc::RdLe32(answer.data() + 32);
      for (uint32_t i = 0; i < n && 36 + (i + 1) * 172 <= answer.size(); ++i)
        names->emplace_back(reinterpret_cast<const char*>(answer.data() + 36 + i * 172));
    }
    return r;
  }
  std::string dir_, clip_;
};

TEST_F(HzxmBusRecords, SearchPlayAndDownload) {
  ASSERT_GT(ReadFile(clip_).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  PeerProcess dev("xm_device.py", {"--record", "R:" + clip_, "--record", "M:" + clip_, "--max-body", "4096"});
  ASSERT_TRUE(dev.started());
  Sink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), ""), 0);
  struct Case {
    uint32_t mask;
    const char* event;
    size_t files;
  };
  for (const Case& c : {Case{1, "R", 1}, Case{2, "M", 1}, Case{4, "H", 0}, Case{0xFF, "*", 2}}) {
    std::vector<std::string> names;
    ASSERT_EQ(Search(cam, c.mask, &names), 0) << Joined(dev.LinesPrinted());
    EXPECT_TRUE(dev.WaitForLine(std::string("file search ch=0 event=") + c.event + " type=h264", 3000));
    EXPECT_EQ(names.size(), c.files) << c.mask;
  }
  std::vector<std::string> names;
  ASSERT_EQ(Search(cam, 1, &names), 0);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(names[0].size() - 19), "]/idea0/rec0_R.h264");
  // Playback of the file to its end: every frame, then the stop mark.
  Bytes play = Body(cam, 160);
  std::memcpy(play.data() + 4, names[0].data(), names[0].size());
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_START_PLAY_RECFILE, play), 0);
  EXPECT_TRUE(dev.WaitForLine("playback claim file=/idea0/rec0_R.h264 mode=ByName", 3000));
  EXPECT_TRUE(dev.WaitForLine("playback start file=/idea0/rec0_R.h264 ch=0", 3000));
  // Paced at 25 fps: the ten seconds take ten seconds of the manual clock,
  // moved on by one 40 ms frame period at a time, each once the module's
  // frame timer and the bus worker wait, and only while the module holds a
  // backlog: the device has sent the whole file or been paused (it sends as
  // fast as it can until the module pauses it).
  npc::Clock::UseManual();
  const auto backlog = [&] {
    return dev.CountPrinted(StartsWith("playback end file=")) > 0 ||
           dev.CountPrinted(StartsWith("playback pause ")) > dev.CountPrinted(StartsWith("playback continue "));
  };
  const int64_t played = StepClockUntil([&] {
    std::lock_guard<std::mutex> lk(sink.mu);
    return !sink.video.empty() && npc::RdLe32(sink.video.back().data() + 48) == 2;
  }, 40, 60000, {"timer-tick", "bus-worker"}, backlog);
  npc::Clock::UseReal();
  ASSERT_GE(played, 0) << "no stop mark in 60 s of the clock";
  EXPECT_GE(played, 250 * 40 - 40) << "one frame a period";
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    ASSERT_EQ(sink.video.size(), 251u);
    Bytes es;
    for (size_t i = 0; i + 1 < sink.video.size(); ++i) es.insert(es.end(), sink.video[i].begin() + 64, sink.video[i].end());
    EXPECT_TRUE(es == ReadFile(clip_)) << "the played stream differs from the recording";
    EXPECT_EQ(npc::RdLe32(sink.video.back().data() + 56), 10u);  // the duration
  }
  EXPECT_TRUE(dev.WaitForLine("playback stop file=/idea0/rec0_R.h264", 3000));
  // Download of the same file: 100% and a stream that ffprobe decodes.
  Bytes down = Body(cam, 164);
  std::memcpy(down.data() + 4, names[0].data(), names[0].size());
  Bytes answer;
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_REC_DOWNLOAD_START, down, &answer), 0);
  ASSERT_GE(answer.size(), 164u);
  const NPC_DWORD id = npc::RdLe32(answer.data() + 160);
  ASSERT_TRUE(sink.Wait([](Sink& s) {
    for (auto& st : s.downloadStates) if (st.second == 100) return true;
    return false;
  }, 20000));
  EXPECT_TRUE(dev.WaitForLine("download end file=/idea0/rec0_R.h264", 3000));
  Bytes stop = Body(cam, 8);
  npc::WrLe32(stop.data() + 4, id);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_REC_DOWNLOAD_STOP, stop), 0);
  std::lock_guard<std::mutex> lk(sink.mu);
  Bytes es;
  for (const Bytes& f : sink.downloaded) es.insert(es.end(), f.begin() + 64, f.end());
  const std::string got = dir_ + "/downloaded.h264";
  WriteFile(got, es);
  EXPECT_EQ(Sh("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height -of csv=p=0 " + got),
            "320,240,250\n");
}

TEST_F(HzxmBusRecords, AMutedDeviceEndsTheSearchWithItsFailure) {
  PeerProcess dev("xm_device.py", {"--record", "R:" + clip_, "--mute-search"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), ""), 0);
  std::atomic<NPC_INT> result{-1};
  std::thread t([&] { result = Search(cam, 1, nullptr, 600000); });
  ASSERT_TRUE(dev.WaitForLine("file search ignored", 5000));
  // A second search meanwhile is refused.
  EXPECT_EQ(Search(cam, 1, nullptr), 1);
  // One-second steps, each once the bus worker waits, up to the 20 s rule.
  npc::Clock::UseManual();
  EXPECT_GE(StepClockUntil([&] { return result.load() != -1; }, 1000, 3 * NPC_D_PVM_DP_HZXM_FILE_QUERY_TIMEOUT_MS,
                           {"bus-worker"}),
            0);
  if (result.load() == -1) npc::Clock::Advance(1000000000);  // ends the search's wait: the test fails below
  t.join();
  npc::Clock::UseReal();
  EXPECT_EQ(result.load(), NPC_D_PVM_ERRORCODE_OPERATION_TIMEOUT);
}
