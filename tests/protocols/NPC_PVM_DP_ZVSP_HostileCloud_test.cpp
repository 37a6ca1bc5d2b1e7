// A hostile ZVSP device behind the cloud beside a good camera, through the
// real bus in the NAT test network (tests/net/natnet-run): the device
// simulator misbehaves on command (tests/peers/hostile.py) behind the TCP
// relay, the punched path or the UDP relay (tests/protocols/ZvspCloudRig.h),
// while a well-behaved camera plays over a direct link to the servers'
// namespace. For each link kind and each misbehaviour the process's resident
// memory stays within that link's bound plus a margin, the good camera keeps
// getting frames, and nothing faults (the sanitizer builds run it too).
//
// The good camera is not behind the same relay: the relay and agent
// simulators forward with blocking writes in one loop, so a device that
// never reads would stall the simulator itself, not the client.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/protocols/ZvspCloudRig.h"
#include "tests/protocols/ZvspFakeBus.h"
#include "tests/protocols/HostileKit.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ReExec.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;

namespace {

constexpr int kLongMs = 30000;
constexpr int kMiB = 1024;  // in KiB
// The port of the hostile device in the servers' namespace: each case's
// device takes it again, so the device's link end stays as it is.
constexpr int kHostilePort = 34600;

// What one misbehaving camera may make the client hold beyond its start,
// by the rows of the bounds table (docs/architecture.md): the module's frame
// list (64 MiB of payload); the TCP relay port that carries both of the
// camera's links (4 MiB unsent, one packet of at most 0x13FFFFF being
// received), or a reliable-UDP connection for each of the two links (4 MiB
// unsent, one packet under 20 MiB being received, each); and 16 MiB of
// allocator slack.
long BoundKb(CloudPath path) {
  const long frameList = 64 * kMiB, slack = 16 * kMiB;
  const long perCarrier = 4 * kMiB + 20 * kMiB;
  return frameList + slack + (path == CloudPath::kTcpRelay ? 1 : 2) * perCarrier;
}

class ZvspHostileCloud : public ::testing::TestWithParam<CloudPath> {
 protected:
  static void SetUpTestSuite() {
    dir_ = MakeScratchDir("zvsp_hostile_cloud");
    clip_ = dir_ + "/clip.h264";
    Shell(HostileClipCommand(clip_));
  }
  void TearDown() override {
    for (NPC_DWORD c : cams_) NPC_F_NXTP_SYN_DeleteCameraData(rig_.syn, c);
    rig_.StopBus();
  }
  NPC_INT Call(NPC_DWORD orderId, const Bytes& body, int waitMs) {
    NPC_INT result = 0, size = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(rig_.syn, orderId, NPC_D_PVM_VENDOR_ID_ZVSP, body.data(),
                                                 NPC_INT(body.size()), &result, &buf, &size, &len, waitMs);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    return r == 0 ? result : -1000 - r;
  }
  NPC_DWORD NewCamera(FrameCounter* c) {
    return NPC_F_NXTP_SYN_CreateCameraData(rig_.syn, FrameCounter::Media, c, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
  }
  // Connects the camera (directly, or by its cloud id) and opens live view.
  bool Play(NPC_DWORD cam, const std::string& addr, int port, const std::string& devId, int waitMs) {
    Bytes order = MakeConnectOrder(cam, addr, port, "admin", "123456", 0, 0, "", 0, 0, devId);
    if (Call(NPC_D_PVM_ORDER_CAMERA_CONNECT, Bytes(order.begin() + 24, order.end()), waitMs) != 0) return false;
    Bytes open(12, 0);
    PutLe32(open, 0, cam);
    return Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, open, waitMs) == 0;
  }
  std::vector<std::string> Device(std::vector<std::string> extra) {
    std::vector<std::string> a = {"--netns", NatNet() + "-s", "--bind", kCloudServerIp, "--password", "123456",
                                  "--video", clip_, "--width", "320", "--height", "240", "--loop"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  static std::string dir_, clip_;
  ZvspCloudRig rig_;
  std::vector<NPC_DWORD> cams_;
};
std::string ZvspHostileCloud::dir_, ZvspHostileCloud::clip_;

TEST_P(ZvspHostileCloud, MemoryStaysBoundedAndTheOtherCameraKeepsPlaying) {
  ASSERT_GT(ReadFile(clip_).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  const CloudPath path = GetParam();
  const long bound = BoundKb(path);
  ASSERT_NO_FATAL_FAILURE(
      rig_.Start(path, std::string(kCloudServerIp) + ":" + std::to_string(kHostilePort), "zvsp-bad"));
  PeerProcess good("zvsp_device.py", Device({}));
  ASSERT_TRUE(good.started());
  FrameCounter goodFrames;
  cams_.push_back(NewCamera(&goodFrames));
  ASSERT_TRUE(Play(cams_.back(), kCloudServerIp, good.port(), "", 20000));
  ASSERT_TRUE(goodFrames.WaitFor(25, kLongMs));
  for (const HostileCase& c : ZvspHostileCases()) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = Device(c.hostile);
    args.insert(args.end(), {"--port", std::to_string(kHostilePort)});
    PeerProcess bad("zvsp_device.py", args);
    ASSERT_TRUE(bad.started());
    const long before = ResidentKb();
    ASSERT_GT(before, 0);
    FrameCounter badFrames;
    const NPC_DWORD cam = NewCamera(&badFrames);
    // The address and port are the device's own business: the device's
    // link end takes every link to the hostile simulator.
    const bool plays = Play(cam, "192.168.1.10", 34567, "zvsp-bad", 10000);
    if (c.playsItself) {
      EXPECT_TRUE(plays);
    }
    ASSERT_TRUE(bad.WaitForLine(c.started, kLongMs));
    // While it misbehaves the good camera gets two more seconds of video,
    // and the memory is looked at all along.
    const Watched w = WatchWhilePlaying(goodFrames, 50, kLongMs);
    EXPECT_TRUE(w.played) << "the good camera stalled";
    EXPECT_LE(w.peakKb - before, bound) << "resident memory grew by " << (w.peakKb - before) << " KiB";
    std::printf("%s, %s: resident memory +%ld KiB at most (bound %ld KiB), %zu frames of the hostile camera\n",
                CloudPathName(path), c.what, w.peakKb - before, bound, badFrames.Count());
    // Gone before the next case's device takes the port, so that nothing of
    // this camera reaches it.
    NPC_F_NXTP_SYN_DeleteCameraData(rig_.syn, cam);
  }
  EXPECT_EQ(rig_.LinkEnd().CountPrinted(Contains("BAD")), 0u);
}

INSTANTIATE_TEST_SUITE_P(LinkKinds, ZvspHostileCloud,
                         ::testing::Values(CloudPath::kTcpRelay, CloudPath::kPunched, CloudPath::kUdpRelay),
                         [](const ::testing::TestParamInfo<CloudPath>& i) { return CloudPathName(i.param); });

}  // namespace

int main(int argc, char** argv) {
  if (NatNet().empty()) return ReExecThrough(SourceDir() + "/tests/net/natnet-run", argc, argv);
  NPC_F_LOG_SR_SetIfWriteLogToFile(0);
  NPC_F_LOG_SR_SetIfShowLog(0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
