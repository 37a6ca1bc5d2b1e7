// End to end through the real protocol bus and its transaction layer: the
// bus creates the Hanbang module from its vendor table, opens the links to
// tests/peers/bjhb_device.py on loopback and carries orders down and
// answers, frames, alarms and notices up to the camera's callbacks. The
// clip is made with ffmpeg at test time; what arrives is decoded by ffmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocols/DpBusFixture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;
using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kVendor = 2050;

class BjhbBus : public DpBusFixture {
 protected:
  BjhbBus() : DpBusFixture(kVendor) {}
  NPC_INT Connect(NPC_DWORD cam, int port, const std::string& user, const std::string& pwd, int ch = 1) {
    return DpBusFixture::Connect(cam, port, user, pwd, ch);
  }
  static int Count(PeerProcess& p, const std::string& prefix, int atLeast = 0) {
    return int(p.CountPrinted(StartsWith(prefix), size_t(atLeast)));
  }
};

TEST_F(BjhbBus, LoginAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::string user, pwd;
    NPC_INT want;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{}, "admin", "123456", 0, "login ok user=admin"},
      {{}, "admin", "wrong", 1, "login refused user=admin reason=digest"},
      {{}, "nobody", "123456", 1, "login refused user=nobody reason=user"},
      // A device keeping another fixed value refuses every digest.
      {{"--digest-value", "00112233445566778899aabbccddeeff"}, "admin", "123456", 1,
       "login refused user=admin reason=digest"},
      {{"--md5-refuse"}, "admin", "123456", 1, "md5 id="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {"--password", "123456"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PeerProcess dev("bjhb_device.py", args);
    ASSERT_TRUE(dev.started());
    NPC_DWORD cam = NewCamera(NewSink());
    EXPECT_EQ(Connect(cam, dev.port(), c.user, c.pwd), c.want) << Log(dev);
    EXPECT_TRUE(dev.WaitForLine(c.line, 3000)) << Log(dev);
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(cam, 4)), 0);
  }
}

TEST_F(BjhbBus, KeepAliveFollowsTheLoginAndTwoChannelsShareOneLogin) {
  PeerProcess dev("bjhb_device.py", {"--password", "123456"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD a = NewCamera(NewSink()), b = NewCamera(NewSink());
  NPC_INT ra = -1, rb = -1;
  std::thread t([&] { ra = Connect(a, dev.port(), "admin", "123456", 1); });
  rb = Connect(b, dev.port(), "admin", "123456", 2);
  t.join();
  EXPECT_EQ(ra, 0);
  EXPECT_EQ(rb, 0);
  EXPECT_EQ(Count(dev, "login ok", 1), 1) << Log(dev);
  EXPECT_TRUE(dev.WaitForLine("keepalive", 3000));
  // The same channel and stream again: refused, the first camera untouched.
  NPC_DWORD c = NewCamera(NewSink());
  EXPECT_EQ(Connect(c, dev.port(), "admin", "123456", 1), 3);
  // Closing the last camera logs out.
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(a, 4)), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(b, 4)), 0);
  EXPECT_TRUE(dev.WaitForLine("logout", 3000)) << Log(dev);
}

class BjhbBusForms : public BjhbBus, public ::testing::WithParamInterface<const char*> {};

TEST_P(BjhbBusForms, LiveVideoAndAudioEqualTheSource) {
  const std::string form = GetParam();
  std::string dir = MakeScratchDir("bjhb_bus_media_" + form);
  std::string clip = MakeClip(dir), tone = dir + "/tone.al";
  Shell("sox -n -r 8000 -c 1 -t al " + tone + " synth 2 sine 440");
  Bytes h264 = ReadFile(clip), alaw = ReadFile(tone);
  ASSERT_GT(h264.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  ASSERT_EQ(alaw.size(), 16000u) << "sox is installed by scripts/setup";
  PeerProcess dev("bjhb_device.py", {"--password", "123456", "--form", form, "--video", clip, "--audio", tone,
                                     "--split", "777", "--junk-every", "7", "--close-media-at-end"});
  ASSERT_TRUE(dev.started());
  BusSink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456", 3), 0) << Log(dev);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8, {{4, 1}})), 0) << Log(dev);
  EXPECT_TRUE(dev.WaitForLine("monitor ch=3 stream=1", 3000));
  EXPECT_TRUE(dev.WaitForLine("keyframe", 3000));
  // The media link closes at the end of the clip: the camera hears it.
  ASSERT_TRUE(sink.Wait([](BusSink& s) { return !s.states.empty(); }, 20000)) << Log(dev);
  std::lock_guard<std::mutex> lk(sink.mu);
  EXPECT_EQ(sink.states[0], 1005u);
  ASSERT_EQ(sink.video.size(), 50u) << Log(dev);
  EXPECT_EQ(GetLe32(sink.video[0], 28), 1u);  // the first is an I-frame
  Bytes es;
  for (const Bytes& f : sink.video) {
    EXPECT_EQ(GetLe32(f, 8), 10u);
    Bytes payload(f.begin() + 64, f.end());
    // "MSV2" counts its payload in words: the simulator pads with zeros.
    if (form == "msv2")
      while (!payload.empty() && payload.back() == 0) payload.pop_back();
    es.insert(es.end(), payload.begin(), payload.end());
  }
  // (x264's frames end in a nonzero byte, the slice's stop bit, so only the
  // padding is taken off.)
  EXPECT_EQ(es, h264);
  std::string got = dir + "/received.h264";
  WriteBytes(got, es);
  EXPECT_EQ(FrameMd5(got), FrameMd5(clip));
  Bytes pcm;
  for (const Bytes& f : sink.audio) {
    EXPECT_EQ(GetLe32(f, 32), 21u);
    pcm.insert(pcm.end(), f.begin() + 64, f.end());
  }
  // 320 bytes after every second frame.
  EXPECT_EQ(pcm, Bytes(alaw.begin(), alaw.begin() + 25 * 320));
}

INSTANTIATE_TEST_SUITE_P(Forms, BjhbBusForms, ::testing::Values("msv2", "hbms", "ff62"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(BjhbBus, PtzStopAndLogoutReachTheDevice) {
  PeerProcess dev("bjhb_device.py", {"--password", "123456"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456", 2), 0);
  struct Case {
    uint32_t cmd;
    const char* line;
  } cases[] = {{11, "ptz ch=1 code=0x10014 speed=200"},
               {21, "ptz ch=1 code=0x1000c speed=200"},
               {29, "ptz ch=1 code=0x1001c speed=200"},
               {0, "ptz ch=1 code=0x10028 speed=200"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 12, {{4, c.cmd}})), 0);
    EXPECT_TRUE(dev.WaitForLine(c.line, 3000)) << c.line << "\n" << Log(dev);
  }
  // A command without a device code is answered 0 and sends nothing.
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 12, {{4, 99}})), 0);
  // Open and close live play of the only camera: the stop, then the logout.
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8)), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CLOSE_REALPLAY, Body(cam, 8)), 0);
  EXPECT_TRUE(dev.WaitForLine("stop ch=1 stream=0", 3000)) << Log(dev);
  // The logout comes after every command of the camera.
  const auto lines = dev.LinesThrough(Contains("logout"));
  ASSERT_FALSE(lines.empty()) << Log(dev);
  EXPECT_EQ(Matching(lines, StartsWith("ptz ")).size(), 4u) << Joined(lines);
  // The device went with its last camera: a new connect logs in again.
  NPC_DWORD again = NewCamera(NewSink());
  EXPECT_EQ(Connect(again, dev.port(), "admin", "123456", 2), 0);
  EXPECT_EQ(Count(dev, "login ok", 2), 2) << Log(dev);
}

TEST_F(BjhbBus, AlarmReportsReachTheCameraInTheirOrder) {
  PeerProcess dev("bjhb_device.py", {"--password", "123456", "--alarm-delay", "1", "--alarm", "motion:2",
                                     "--alarm", "loss:2", "--alarm", "sensor:5"});
  ASSERT_TRUE(dev.started());
  BusSink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456", 2), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_START_GET_ALARM, Body(cam, 4)), 0);
  ASSERT_TRUE(dev.WaitForLine("alarm sent kind=sensor ch=5", 10000)) << Log(dev);
  // Channel 2 is this camera's slot: its motion and loss reports reach it;
  // channel 5's has no camera and goes to the client.
  ASSERT_TRUE(sink.Wait([](BusSink& s) { return s.alarms.size() >= 2; }, 5000));
  std::lock_guard<std::mutex> lk(sink.mu);
  ASSERT_EQ(sink.alarms.size(), 2u);
  EXPECT_EQ(GetLe32(sink.alarms[0], 4), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sink.alarms[0].data() + 24)), "移动侦测报警");
  EXPECT_EQ(GetLe32(sink.alarms[1], 4), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sink.alarms[1].data() + 24)), "视频丢失报警");
}

TEST_F(BjhbBus, ALostOrderLinkIsReported) {
  PeerProcess dev("bjhb_device.py", {"--password", "123456", "--close-order-after-login"});
  ASSERT_TRUE(dev.started());
  BusSink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "123456"), 0);
  ASSERT_TRUE(sink.Wait([](BusSink& s) { return !s.states.empty(); }, 5000)) << Log(dev);
  std::lock_guard<std::mutex> lk(sink.mu);
  EXPECT_EQ(sink.states[0], 1005u);
}

}  // namespace
