// End to end through the real protocol bus against tests/peers/tbqs_device.py:
// the login on the camera's own link, live frames with the device's frame
// head equal to the source, close, refusals and a lost link.
#include <gtest/gtest.h>

#include <string>

#include "tests/protocols/DpBusFixture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;
using namespace npc::test::kit;

namespace {

class TbqsBus : public DpBusFixture {
 protected:
  TbqsBus() : DpBusFixture(1007) {}
};

TEST_F(TbqsBus, LiveFramesEqualTheSource) {
  const std::string dir = MakeScratchDir("tbqs_bus_media");
  const std::string clip = MakeClip(dir);
  const Bytes h264 = ReadFile(clip);
  ASSERT_GT(h264.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  PeerProcess dev("tbqs_device.py", {"--password", "pw", "--video", clip, "--split", "1000", "--junk-at", "30",
                                     "--close-at-end"});
  ASSERT_TRUE(dev.started());
  BusSink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "pw", 2, 1), 0) << Log(dev);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8, {{4, 0xFFFFFFFF}})), 0) << Log(dev);
  EXPECT_TRUE(dev.WaitForLine("open ch=2 stream=1", 3000));
  ASSERT_TRUE(sink.Wait([](BusSink& s) { return !s.states.empty(); }, 20000)) << Log(dev);
  std::lock_guard<std::mutex> lk(sink.mu);
  EXPECT_EQ(sink.states[0], 1u);
  // The junk before frame 30 costs the bytes buffered with it (the module
  // empties its buffer on a wrong front): the 30 frames before it arrive
  // whole and in order, later ones only once a read starts on a packet again.
  ASSERT_GE(sink.video.size(), 30u);
  ASSERT_LT(sink.video.size(), 50u);
  Bytes es;
  for (const Bytes& f : sink.video) {
    EXPECT_EQ(GetLe32(f, 8), 10u);
    EXPECT_EQ(GetLe32(f, 12), 352u);
    es.insert(es.end(), f.begin() + 64, f.end());
  }
  EXPECT_EQ(Bytes(es.begin(), es.begin() + 1000), Bytes(h264.begin(), h264.begin() + 1000));
  EXPECT_EQ(GetLe32(sink.video[0], 28), 1u);  // the device's I-frame mark
}

TEST_F(TbqsBus, WholeStreamWithoutJunkDecodesAsTheClip) {
  const std::string dir = MakeScratchDir("tbqs_bus_whole");
  const std::string clip = MakeClip(dir);
  PeerProcess dev("tbqs_device.py", {"--password", "pw", "--video", clip, "--close-at-end"});
  ASSERT_TRUE(dev.started());
  BusSink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "pw"), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8)), 0);
  ASSERT_TRUE(sink.Wait([](BusSink& s) { return !s.states.empty(); }, 20000)) << Log(dev);
  const Bytes es = sink.VideoStream();
  EXPECT_EQ(es, ReadFile(clip));
  WriteBytes(dir + "/received.h264", es);
  EXPECT_EQ(FrameMd5(dir + "/received.h264"), FrameMd5(clip));
}

TEST_F(TbqsBus, RefusalsAndClose) {
  PeerProcess dev("tbqs_device.py", {"--password", "pw", "--open-result", "5"});
  ASSERT_TRUE(dev.started());
  NPC_DWORD cam = NewCamera(NewSink());
  EXPECT_EQ(Connect(cam, dev.port(), "admin", "wrong"), 4);
  EXPECT_TRUE(dev.WaitForLine("login refused user=admin", 3000));
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(cam, 4)), 0);
  NPC_DWORD ok = NewCamera(NewSink());
  ASSERT_EQ(Connect(ok, dev.port(), "admin", "pw"), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(ok, 8)), 4);
  // Unreachable: the bus's failed link gives 2.
  NPC_DWORD none = NewCamera(NewSink());
  EXPECT_EQ(Connect(none, 1), 2);
  PeerProcess playing("tbqs_device.py", {"--password", "pw"});
  ASSERT_TRUE(playing.started());
  NPC_DWORD p = NewCamera(NewSink());
  ASSERT_EQ(Connect(p, playing.port(), "admin", "pw"), 0);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(p, 8)), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_CLOSE_REALPLAY, Body(p, 4)), 0);
  EXPECT_TRUE(playing.WaitForLine("close", 3000));
}

}  // namespace
