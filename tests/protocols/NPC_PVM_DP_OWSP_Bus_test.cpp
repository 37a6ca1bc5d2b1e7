// End to end through the real protocol bus against tests/peers/owsp_device.py:
// the login sent at the open, TLV frames equal to the source, PTZ codes, a
// refused login and a lost link.
#include <gtest/gtest.h>

#include <string>

#include "tests/protocols/DpBusFixture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;
using namespace npc::test::kit;

namespace {

class OwspBus : public DpBusFixture {
 protected:
  OwspBus() : DpBusFixture(1004) {}
};

TEST_F(OwspBus, LiveFramesEqualTheSource) {
  const std::string dir = MakeScratchDir("owsp_bus_media");
  const std::string clip = MakeClip(dir);
  ASSERT_GT(ReadFile(clip).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  PeerProcess dev("owsp_device.py", {"--password", "pw", "--video", clip, "--split", "777", "--bad-tlv",
                                     "--close-at-end"});
  ASSERT_TRUE(dev.started());
  BusSink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "pw"), 0) << Log(dev);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8)), 0) << Log(dev);
  EXPECT_TRUE(dev.WaitForLine("login ok user=admin", 3000));
  ASSERT_TRUE(sink.Wait([](BusSink& s) { return !s.states.empty(); }, 20000)) << Log(dev);
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    EXPECT_EQ(sink.states[0], 200u);
    ASSERT_EQ(sink.video.size(), 50u);
    EXPECT_EQ(GetLe32(sink.video[0], 28), 1u);
    EXPECT_TRUE(sink.audio.empty());
  }
  const Bytes es = sink.VideoStream();
  EXPECT_EQ(es, ReadFile(clip));
  WriteBytes(dir + "/received.h264", es);
  EXPECT_EQ(FrameMd5(dir + "/received.h264"), FrameMd5(clip));
}

TEST_F(OwspBus, PtzRefusalAndAStreamWithoutLoginAnswer) {
  PeerProcess dev("owsp_device.py", {"--password", "pw"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(NewSink());
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "pw", 3), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 8, {{4, 23}})), 0);
  EXPECT_TRUE(dev.WaitForLine("ptz ch=3 code=11", 3000));
  // A wrong password: the device refuses and the open hears 1.
  NPC_DWORD bad = NewCamera(NewSink());
  ASSERT_EQ(Connect(bad, dev.port(), "admin", "nope"), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(bad, 8)), 1);
  // A device that streams without answering the login: the first frame answers.
  const std::string dir = MakeScratchDir("owsp_bus_noanswer");
  const std::string clip = MakeClip(dir);
  PeerProcess quiet("owsp_device.py", {"--password", "pw", "--video", clip, "--no-login-answer"});
  ASSERT_TRUE(quiet.started());
  BusSink& sink = NewSink();
  NPC_DWORD q = NewCamera(sink);
  ASSERT_EQ(Connect(q, quiet.port(), "admin", "pw"), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(q, 8)), 0);
  EXPECT_TRUE(sink.Wait([](BusSink& s) { return s.video.size() == 50; }, 10000));
}

}  // namespace
