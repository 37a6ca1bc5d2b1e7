// End to end through the real protocol bus: the bus creates the GZQH module
// from its vendor table, opens the link to tests/peers/gzqh_device.py on
// loopback and carries orders down and answers, frames and notices up to
// the camera's callbacks. The clip is made with ffmpeg at test time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/protocols/DpBusFixture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;
using namespace npc::test::kit;

namespace {

constexpr NPC_DWORD kVendor = 2140;

class GzqhBus : public DpBusFixture {
 protected:
  GzqhBus() : DpBusFixture(kVendor) {}
};

TEST_F(GzqhBus, LiveVideoAndAudioEqualTheSource) {
  std::string dir = MakeScratchDir("gzqh_bus_media");
  std::string clip = MakeClip(dir), tone = dir + "/tone.al";
  Shell("sox -n -r 8000 -c 1 -t al " + tone + " synth 2 sine 440");
  Bytes h264 = ReadFile(clip), alaw = ReadFile(tone);
  ASSERT_GT(h264.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  ASSERT_EQ(alaw.size(), 16000u) << "sox is installed by scripts/setup";
  PeerProcess dev("gzqh_device.py", {"--video", clip, "--audio", tone, "--split", "999", "--junk-every", "9",
                                     "--sps-only-first", "--close-at-end"});
  ASSERT_TRUE(dev.started());
  BusSink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port()), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8)), 0) << Log(dev);
  EXPECT_TRUE(dev.WaitForLine("audio start", 3000));
  ASSERT_TRUE(sink.Wait([](BusSink& s) { return !s.states.empty(); }, 20000)) << Log(dev);
  std::lock_guard<std::mutex> lk(sink.mu);
  EXPECT_EQ(sink.states[0], 1u);
  // Every access unit, in order (the junk before some of them is searched past
  // without losing the packet after it).
  ASSERT_EQ(sink.video.size(), 50u) << Log(dev);
  EXPECT_EQ(GetLe32(sink.video[0], 28), 1u);
  Bytes es;
  for (const Bytes& f : sink.video) es.insert(es.end(), f.begin() + 64, f.end());
  EXPECT_EQ(es, h264);
  std::string got = dir + "/received.h264";
  WriteBytes(got, es);
  EXPECT_EQ(FrameMd5(got), FrameMd5(clip));
  Bytes pcm;
  for (const Bytes& a : sink.audio) {
    EXPECT_EQ(GetLe32(a, 32), 26u);
    EXPECT_EQ(GetLe32(a, 40), 8000u);
    pcm.insert(pcm.end(), a.begin() + 64, a.end());
  }
  EXPECT_EQ(pcm, Bytes(alaw.begin(), alaw.begin() + 25 * 160));
}

TEST_F(GzqhBus, PtzAndCloseReachTheDevice) {
  PeerProcess dev("gzqh_device.py", {});
  ASSERT_TRUE(dev.started());
  BusSink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port()), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 8, {{4, 21}})), 0);
  EXPECT_TRUE(dev.WaitForLine("control value=1 param=4", 3000));
  EXPECT_TRUE(dev.WaitForLine("control value=4 param=4", 3000));
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8)), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CLOSE_REALPLAY, Body(cam, 4)), 0);
  EXPECT_TRUE(dev.WaitForLine("video end", 3000));
  EXPECT_TRUE(dev.WaitForLine("audio end", 3000));
  // A refused start is answered with the device's result.
  PeerProcess refusing("gzqh_device.py", {"--start-result", "7"});
  ASSERT_TRUE(refusing.started());
  NPC_DWORD other = NewCamera(sink);
  ASSERT_EQ(Connect(other, refusing.port()), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(other, 8)), 7);
}

}  // namespace
