// A hostile ZVSP device beside a good one, through the real bus on
// loopback: the device simulator misbehaves on command (tests/peers/
// hostile.py) while both cameras play. For each misbehaviour the process's
// resident memory stays within the bound plus a margin, the good camera
// keeps getting frames, and nothing faults (the sanitizer builds run it
// too).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "tests/protocols/ZvspFakeBus.h"
#include "tests/protocols/ZvspHostileKit.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;

namespace {

constexpr int kLongMs = 30000;
// What one misbehaving device may make the client hold beyond its start:
// the bus's and the module's buffers of one device, and the allocator's slack.
constexpr long kBoundKb = 96 * 1024;

class ZvspHostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = MakeScratchDir("zvsp_hostile");
    clip_ = dir_ + "/clip.h264";
    Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 "
                          "-g 25 -bf 0 -pix_fmt yuv420p -f h264 " + clip_);
  }
  void SetUp() override {
    ASSERT_GT(ReadFile(clip_).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0, nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override {
    for (NPC_DWORD c : cams_) NPC_F_NXTP_SYN_DeleteCameraData(syn_, c);
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  }
  NPC_INT Call(NPC_DWORD orderId, const Bytes& body, int waitMs = 10000) {
    NPC_INT result = 0, size = 0, len = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn_, orderId, NPC_D_PVM_VENDOR_ID_ZVSP, body.data(),
                                                 NPC_INT(body.size()), &result, &buf, &size, &len, waitMs);
    NPC_F_NXTP_SYN_ReleaseDataBuf(buf);
    return r == 0 ? result : -1000 - r;
  }
  Bytes Body(NPC_DWORD cam, size_t len) {
    Bytes b(len, 0);
    PutLe32(b, 0, cam);
    return b;
  }
  // A camera of the device that plays; 0 when the connect or open failed.
  NPC_DWORD Play(FrameCounter* c, int port) {
    NPC_DWORD cam = NPC_F_NXTP_SYN_CreateCameraData(syn_, FrameCounter::Media, c, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
    cams_.push_back(cam);
    Bytes order = MakeConnectOrder(cam, "127.0.0.1", port, "admin", "123456", 0, 0);
    if (Call(NPC_D_PVM_ORDER_CAMERA_CONNECT, Bytes(order.begin() + 24, order.end())) != 0) return 0;
    if (Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 12)) != 0) return 0;
    return cam;
  }
  std::vector<std::string> Device(std::vector<std::string> extra) {
    std::vector<std::string> a = {"--password", "123456", "--video", clip_, "--width", "320", "--height", "240",
                                  "--loop"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  static std::string dir_, clip_;
  NPC_HANDLE syn_ = nullptr;
  std::vector<NPC_DWORD> cams_;
};
std::string ZvspHostile::dir_, ZvspHostile::clip_;

TEST_F(ZvspHostile, MemoryStaysBoundedAndTheOtherCameraKeepsPlaying) {
  PeerProcess good("zvsp_device.py", Device({}));
  ASSERT_TRUE(good.started());
  FrameCounter goodFrames;
  ASSERT_NE(Play(&goodFrames, good.port()), 0u);
  ASSERT_TRUE(goodFrames.WaitFor(25, kLongMs));
  for (const HostileCase& c : ZvspHostileCases()) {
    SCOPED_TRACE(c.what);
    PeerProcess bad("zvsp_device.py", Device(c.hostile));
    ASSERT_TRUE(bad.started());
    const long before = ResidentKb();
    ASSERT_GT(before, 0);
    FrameCounter badFrames;
    const NPC_DWORD cam = Play(&badFrames, bad.port());
    if (c.playsItself) {
      EXPECT_NE(cam, 0u);
    }
    ASSERT_TRUE(bad.WaitForLine(c.started, kLongMs));
    // While it misbehaves the good camera gets two more seconds of video,
    // and the memory is looked at all along.
    const Watched w = WatchWhilePlaying(goodFrames, 50, kLongMs);
    const long peak = w.peakKb;
    const bool played = w.played;
    EXPECT_TRUE(played) << "the good camera stalled";
    EXPECT_LE(peak - before, kBoundKb) << "resident memory grew by " << (peak - before) << " KiB";
    std::printf("%s: resident memory +%ld KiB at most, %zu frames of the hostile camera\n", c.what,
                peak - before, badFrames.Count());
    if (cam != 0) Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(cam, 4));
  }
}

}  // namespace
