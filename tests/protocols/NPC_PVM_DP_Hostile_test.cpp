// A hostile device beside a good one of the same module, through the real
// bus on loopback: the device simulator misbehaves on command (tests/peers/
// hostile.py) while both cameras play. For each module whose simulator
// takes the kit and each misbehaviour, the process's resident memory stays
// within the module's bound plus a margin, the good camera keeps getting
// frames, and nothing faults (the sanitizer builds run it too).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/protocols/HostileKit.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;
using namespace npc::test::kit;

namespace {

constexpr int kLongMs = 30000;
constexpr long kMiB = 1024;  // in KiB

// A module whose device simulator takes the hostile kit.
struct Module {
  const char* name;
  NPC_DWORD vendor;
  const char* script;
  // The simulator's options for a looping, paced good device (the clip
  // appended after them).
  std::vector<std::string> options;
  // What one misbehaving device may make the client hold beyond its start
  // (docs/architecture.md, Bounds): the bus's and the module's buffers of
  // one device, and the allocator's slack.
  long boundKb;
  std::vector<HostileCase> cases;
};

std::vector<Module> Modules() {
  return {
      // The camera's frame list (64 MiB of payload), the direct link's
      // unsent bytes (4 MiB) and the module's receive buffer.
      {"ZVSP", NPC_D_PVM_VENDOR_ID_ZVSP, "zvsp_device.py",
       {"--password", "123456", "--width", "320", "--height", "240", "--loop", "--video"}, 96 * kMiB,
       ZvspHostileCases()},
      // The frame list (64 MiB), the link's unsent bytes (4 MiB), one frame
      // being assembled (under 4 MiB) and 16 MiB of slack.
      {"GZJK", 2160, "gzjk_device.py", {"--password", "123456", "--fps-send", "25", "--loop", "--video"},
       88 * kMiB,
       {
           {"video flood", {"--hostile", "flood:kind=video"}, "hostile flood video", true},
           {"answer flood", {"--hostile", "flood:kind=answer"}, "hostile flood answer", true},
           {"unasked answers", {"--hostile", "unasked:kind=answer,every=1"}, "verify ok", true},
           {"huge piece lengths", {"--hostile", "huge-length:kind=video"}, "video start", false},
           {"split at every byte", {"--hostile", "split"}, "video start", true},
           {"reconnect loop", {"--hostile", "reconnect:after=200"}, "hostile closes", false},
           {"never reads", {"--hostile", "noread"}, "hostile stops reading", false},
       }},
      // The frame list (64 MiB); the command and the media connection, each
      // with its unsent bytes (4 MiB) and its reassembly (up to 20 MB); and
      // 16 MiB of slack.
      {"HZDH", 2020, "hzdh_device.py",
       {"--vendor", "2020", "--password", "123456", "--width", "320", "--height", "240", "--fps-send", "25",
        "--loop", "--video"},
       (64 + 2 * (4 + 20) + 16) * kMiB,
       {
           {"video flood", {"--hostile", "flood:kind=video"}, "hostile flood video", true},
           {"answer flood", {"--hostile", "flood:kind=answer"}, "hostile flood answer", true},
           {"unasked answers", {"--hostile", "unasked:kind=answer,every=1"}, "login ok", true},
           {"huge media lengths", {"--hostile", "huge-length:kind=video"}, "media start", false},
           {"split at every byte", {"--hostile", "split"}, "media start", true},
           {"reconnect loop", {"--hostile", "reconnect:after=200"}, "hostile closes", false},
           {"never reads", {"--hostile", "noread"}, "hostile stops reading", false},
       }},
      // The frame list (64 MiB); the command and the media connection, each
      // with its unsent bytes (4 MiB) and its receive buffer (4 MiB); the
      // frame being assembled (a picture under 20 MiB); and 16 MiB of slack.
      {"XM", NPC_D_PVM_VENDOR_ID_HZXM, "xm_device.py",
       {"--password", "123456", "--width", "320", "--height", "240", "--pace", "--loop", "--video"},
       (64 + 2 * (4 + 4) + 20 + 16) * kMiB,
       {
           {"video flood", {"--hostile", "flood:kind=video"}, "hostile flood video", true},
           {"answer flood", {"--hostile", "flood:kind=answer"}, "hostile flood answer", true},
           {"unasked answers", {"--hostile", "unasked:kind=answer,every=1"}, "login ok", true},
           {"huge media lengths", {"--hostile", "huge-length:kind=video"}, "monitor start", false},
           {"split at every byte", {"--hostile", "split"}, "monitor start", true},
           {"reconnect loop", {"--hostile", "reconnect:after=200"}, "hostile closes", false},
           {"never reads", {"--hostile", "noread"}, "hostile stops reading", false},
       }},
      // The frame list (64 MiB); the link's unsent bytes (4 MiB); a packet
      // being read and its copy, a PACK packet being joined (2 MiB each);
      // the media record buffer (4 MiB); and 16 MiB of slack.
      {"SZQH", NPC_D_PVM_VENDOR_ID_SZQH, "szqh_device.py",
       {"--password", "123456", "--width", "320", "--height", "240", "--fps-send", "25", "--loop", "--video"},
       (64 + 4 + 3 * 2 + 4 + 16) * kMiB,
       {
           {"video flood", {"--hostile", "flood:kind=video"}, "hostile flood video", true},
           {"answer flood", {"--hostile", "flood:kind=answer"}, "hostile flood answer", true},
           {"unasked answers", {"--hostile", "unasked:kind=answer,every=1"}, "login ok", true},
           {"huge media lengths", {"--hostile", "huge-length:kind=video"}, "monitor ch=", false},
           {"split at every byte", {"--hostile", "split"}, "monitor ch=", true},
           {"reconnect loop", {"--hostile", "reconnect:after=200"}, "hostile closes", false},
           {"never reads", {"--hostile", "noread"}, "hostile stops reading", false},
       }},
      // The frame list (64 MiB), the link's unsent bytes (4 MiB), the order
      // link's, the media link's and the camera's frame buffers (2 MiB each)
      // and 16 MiB of slack.
      {"BJHB", NPC_D_PVM_VENDOR_ID_BJHB, "bjhb_device.py",
       {"--password", "123456", "--fps-send", "25", "--loop", "--video"},
       (64 + 4 + 3 * 2 + 16) * kMiB,
       {
           {"video flood", {"--hostile", "flood:kind=video"}, "hostile flood video", true},
           {"answer flood", {"--hostile", "flood:kind=answer"}, "hostile flood answer", true},
           {"alarm flood", {"--hostile", "flood:kind=alarm"}, "hostile flood alarm", true},
           {"unasked answers", {"--hostile", "unasked:kind=answer,every=1"}, "login ok", true},
           {"huge frame lengths", {"--hostile", "huge-length:kind=video", "--form", "ff62"}, "monitor ch", false},
           {"split at every byte", {"--hostile", "split"}, "monitor ch", true},
           {"reconnect loop", {"--hostile", "reconnect:after=200"}, "hostile closes", false},
           {"never reads", {"--hostile", "noread"}, "hostile stops reading", false},
       }},
      // The frame list (64 MiB), the link's unsent bytes (4 MiB), the receive
      // buffer (one packet of 2 MiB and a read) and 16 MiB of slack.
      {"OWSP", NPC_D_PVM_VENDOR_ID_OWSP, "owsp_device.py",
       {"--password", "123456", "--fps-send", "25", "--loop", "--video"},
       (64 + 4 + 3 + 16) * kMiB,
       {
           {"video flood", {"--hostile", "flood:kind=video"}, "hostile flood video", true},
           {"answer flood", {"--hostile", "flood:kind=answer"}, "hostile flood answer", true},
           {"unasked answers", {"--hostile", "unasked:kind=answer,every=1"}, "login ok", true},
           {"huge packet lengths", {"--hostile", "huge-length:kind=video"}, "login ok", false},
           {"split at every byte", {"--hostile", "split"}, "login ok", true},
           {"reconnect loop", {"--hostile", "reconnect:after=200"}, "hostile closes", false},
           {"never reads", {"--hostile", "noread"}, "hostile stops reading", false},
       }},
      // The frame list (64 MiB), the link's unsent bytes (4 MiB), the
      // command and media links' receive buffers (2 MiB + 64 KiB each), one
      // frame being assembled (4 MiB) and 16 MiB of slack.
      {"ALRS", NPC_D_PVM_VENDOR_ID_ALRS, "alrs_device.py",
       {"--password", "123456", "--width", "320", "--height", "240", "--fps-send", "25", "--loop", "--video"},
       (64 + 4 + 2 * 3 + 4 + 16) * kMiB,
       {
           {"video flood", {"--hostile", "flood:kind=video"}, "hostile flood video", true},
           {"answer flood", {"--hostile", "flood:kind=answer"}, "hostile flood answer", true},
           {"unasked answers", {"--hostile", "unasked:kind=answer,every=1"}, "login ok", true},
           {"huge answer lengths", {"--hostile", "huge-length:kind=answer"}, "login ok", false},
           {"huge packet lengths", {"--hostile", "huge-length:kind=video"}, "realplay ch", false},
           {"huge packet counts", {"--hostile", "huge-count:kind=video"}, "realplay ch", false},
           {"split at every byte", {"--hostile", "split"}, "realplay ch", true},
           {"reconnect loop", {"--hostile", "reconnect:after=200"}, "hostile closes", false},
           {"never reads", {"--hostile", "noread"}, "hostile stops reading", false},
       }},
      // The frame list (64 MiB), the link's unsent bytes (4 MiB), the
      // receive buffer (2 MiB + 64 KiB) and 16 MiB of slack.
      {"GZQH", NPC_D_PVM_VENDOR_ID_GZQH, "gzqh_device.py", {"--fps-send", "25", "--loop", "--video"},
       (64 + 4 + 3 + 16) * kMiB,
       {
           {"video flood", {"--hostile", "flood:kind=video"}, "hostile flood video", true},
           {"answer flood", {"--hostile", "flood:kind=answer"}, "hostile flood answer", true},
           {"unasked answers", {"--hostile", "unasked:kind=answer,every=1"}, "video start", true},
           {"huge answer lengths", {"--hostile", "huge-length:kind=answer"}, "video start", false},
           {"huge packet lengths", {"--hostile", "huge-length:kind=video"}, "video start", false},
           {"split at every byte", {"--hostile", "split"}, "video start", true},
           {"reconnect loop", {"--hostile", "reconnect:after=200"}, "hostile closes", false},
           {"never reads", {"--hostile", "noread"}, "hostile stops reading", false},
       }},
      // The frame list (64 MiB), the link's unsent bytes (4 MiB), the
      // receive buffer (one packet under 20 MiB and a read) and 16 MiB of
      // slack.
      {"TBQS", NPC_D_PVM_VENDOR_ID_TBQS, "tbqs_device.py",
       {"--password", "123456", "--width", "320", "--height", "240", "--fps-send", "25", "--loop", "--video"},
       (64 + 4 + 21 + 16) * kMiB,
       {
           {"video flood", {"--hostile", "flood:kind=video"}, "hostile flood video", true},
           {"answer flood", {"--hostile", "flood:kind=answer"}, "hostile flood answer", true},
           {"unasked answers", {"--hostile", "unasked:kind=answer,every=1"}, "login ok", true},
           {"huge answer lengths", {"--hostile", "huge-length:kind=answer"}, "login ok", false},
           {"huge packet lengths", {"--hostile", "huge-length:kind=video"}, "open ch", false},
           {"split at every byte", {"--hostile", "split"}, "open ch", true},
           {"reconnect loop", {"--hostile", "reconnect:after=200"}, "hostile closes", false},
           {"never reads", {"--hostile", "noread"}, "hostile stops reading", false},
       }},
  };
}

class Hostile : public ::testing::TestWithParam<Module> {
 protected:
  static void SetUpTestSuite() {
    // Each module's part runs as a process of its own, side by side with
    // the others: each makes its clip in a folder of its own.
    dir_ = MakeScratchDir("hostile_modules-" + std::to_string(getpid()));
    clip_ = dir_ + "/clip.h264";
    Shell(HostileClipCommand(clip_));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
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
    NPC_INT r = NPC_F_NXTP_SYN_CallRemoteProcess(syn_, orderId, GetParam().vendor, body.data(),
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
    Bytes order = MakeConnectOrder(GetParam().vendor, cam, "127.0.0.1", port, "admin", "123456", 0, 0);
    if (Call(NPC_D_PVM_ORDER_CAMERA_CONNECT, Bytes(order.begin() + 24, order.end())) != 0) return 0;
    if (Call(NPC_D_PVM_ORDER_OPEN_REALPLAY, Body(cam, 12)) != 0) return 0;
    return cam;
  }
  std::vector<std::string> Device(std::vector<std::string> extra) {
    std::vector<std::string> a = GetParam().options;
    a.push_back(clip_);
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  static std::string dir_, clip_;
  NPC_HANDLE syn_ = nullptr;
  std::vector<NPC_DWORD> cams_;
};
std::string Hostile::dir_, Hostile::clip_;

TEST_P(Hostile, MemoryStaysBoundedAndTheOtherCameraKeepsPlaying) {
  const Module& m = GetParam();
  PeerProcess good(m.script, Device({}));
  ASSERT_TRUE(good.started());
  FrameCounter goodFrames;
  ASSERT_NE(Play(&goodFrames, good.port()), 0u);
  ASSERT_TRUE(goodFrames.WaitFor(25, kLongMs));
  for (const HostileCase& c : m.cases) {
    SCOPED_TRACE(c.what);
    PeerProcess bad(m.script, Device(c.hostile));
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
    EXPECT_TRUE(w.played) << "the good camera stalled";
    EXPECT_LE(w.peakKb - before, m.boundKb) << "resident memory grew by " << (w.peakKb - before) << " KiB";
    std::printf("%s, %s: resident memory +%ld KiB at most (bound %ld KiB), %zu frames of the hostile camera\n",
                m.name, c.what, w.peakKb - before, m.boundKb, badFrames.Count());
    if (cam != 0) Call(NPC_D_PVM_ORDER_CAMERA_DISCONNECT, Body(cam, 4));
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, Hostile, ::testing::ValuesIn(Modules()),
                         [](const ::testing::TestParamInfo<Module>& i) { return std::string(i.param.name); });

}  // namespace
