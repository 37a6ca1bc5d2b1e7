// End to end through the real protocol bus against tests/peers/alrs_device.py:
// the login, live frames and audio from numbered packets equal to the source,
// a lost packet costing one frame, PTZ and a refused login.
#include <gtest/gtest.h>

#include <string>

#include "tests/protocols/DpBusFixture.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;
using namespace npc::test::kit;

namespace {

class AlrsBus : public DpBusFixture {
 protected:
  AlrsBus() : DpBusFixture(2150) {}
};

TEST_F(AlrsBus, LiveFramesAndAudioEqualTheSource) {
  const std::string dir = MakeScratchDir("alrs_bus_media");
  const std::string clip = MakeClip(dir), tone = dir + "/tone.al";
  Shell("sox -n -r 8000 -c 1 -t al " + tone + " synth 2 sine 440");
  const Bytes alaw = ReadFile(tone);
  ASSERT_EQ(alaw.size(), 16000u) << "sox is installed by scripts/setup";
  PeerProcess dev("alrs_device.py", {"--password", "pw", "--video", clip, "--audio", tone, "--packet-size", "500",
                                     "--split", "333", "--close-at-end"});
  ASSERT_TRUE(dev.started());
  BusSink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "pw", 4), 0) << Log(dev);
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8)), 0) << Log(dev);
  EXPECT_TRUE(dev.WaitForLine("realplay ch=4 stream=0", 3000));
  ASSERT_TRUE(sink.Wait([](BusSink& s) { return !s.states.empty(); }, 20000)) << Log(dev);
  {
    std::lock_guard<std::mutex> lk(sink.mu);
    EXPECT_EQ(sink.states[0], 1u);
    ASSERT_EQ(sink.video.size(), 50u);
    Bytes pcm;
    for (const Bytes& a : sink.audio) pcm.insert(pcm.end(), a.begin() + 64, a.end());
    EXPECT_EQ(pcm, Bytes(alaw.begin(), alaw.begin() + 25 * 320));
  }
  const Bytes es = sink.VideoStream();
  EXPECT_EQ(es, ReadFile(clip));
  WriteBytes(dir + "/received.h264", es);
  EXPECT_EQ(FrameMd5(dir + "/received.h264"), FrameMd5(clip));
}

TEST_F(AlrsBus, ALostPacketCostsItsFrameAndPtzAndRefusalsArrive) {
  const std::string dir = MakeScratchDir("alrs_bus_lost");
  const std::string clip = MakeClip(dir);
  PeerProcess dev("alrs_device.py", {"--password", "pw", "--video", clip, "--packet-size", "200",
                                     "--skip-packet-at", "25"});
  ASSERT_TRUE(dev.started());
  BusSink& sink = NewSink();
  NPC_DWORD cam = NewCamera(sink);
  ASSERT_EQ(Connect(cam, dev.port(), "admin", "pw", 1), 0);
  EXPECT_EQ(Call(NPC_D_PVM_ORDER_PTZ, Body(cam, 8, {{4, 22}})), 0);
  EXPECT_TRUE(dev.WaitForLine("ptz ch=1 code=2 stop=0 kind=4", 3000));
  ASSERT_EQ(Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 8)), 0);
  ASSERT_TRUE(dev.WaitForLine("stream end frames=50", 10000));
  // Frame 25 (an I-frame) is lost with its packet; the P-frames after it wait
  // for the next I-frame, which the 2 s clip does not have.
  EXPECT_TRUE(sink.Wait([](BusSink& s) { return s.video.size() == 25; }, 5000));
  PeerProcess refusing("alrs_device.py", {"--password", "pw", "--refuse-result", "9"});
  ASSERT_TRUE(refusing.started());
  NPC_DWORD other = NewCamera(NewSink());
  EXPECT_EQ(Connect(other, refusing.port(), "admin", "bad"), 9);
}

}  // namespace
