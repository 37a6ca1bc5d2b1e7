// The P2P-bus camera end to end with both HZDH objects: the real bus and its
// transaction layer, the HZDH module, and the HZDH device simulator on
// loopback. Live H.264 from ffmpeg, framed as DHAV (vendor 2020) or ZLAV
// (vendor 2190), comes out of the camera's frame list as the clip itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

using kit::Bytes;
using kit::ReadFile;
using kit::Shell;

class CameraHzdh : public ::testing::TestWithParam<NPC_INT> {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0, nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override {
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  }
  NPC_HANDLE syn_ = nullptr;
};

TEST_P(CameraHzdh, GetMediaFrameGivesTheClipFromTheFirstIdr) {
  const NPC_INT vendor = GetParam();
  std::string dir = MakeScratchDir("camera_hzdh_" + std::to_string(vendor));
  std::string clip = dir + "/clip.h264";
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 "
        "-pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + clip);
  Bytes h264 = ReadFile(clip);
  ASSERT_GT(h264.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  PeerProcess dev("hzdh_device.py", {"--vendor", std::to_string(vendor), "--password", "123456", "--video", clip,
                                     "--width", "352", "--height", "288", "--start-on-p", "5"});
  ASSERT_TRUE(dev.started());
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, vendor, "", "127.0.0.1", NPC_USHORT(dev.port()), "admin",
                                            "123456", 0, 0);
  NPC_C_VPI_NXTP_Camera cam(syn_, "HZDH-1", NPC_DWORD(vendor), "admin", "123456", text, 1, 5000, 10);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_Connect(10000), 0);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_Play(0, 1), 0);
  Bytes es;
  int frames = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (frames < 50 && std::chrono::steady_clock::now() < deadline) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_GetMediaFrame(1);
    if (f == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (frames == 0) {
      EXPECT_EQ(f->tHead.dwFrameType, 1u) << "the gate lets an I-frame through first";
    }
    EXPECT_EQ(f->tHead.dwVideoCodec, 10u);
    if (f->pMediaData && f->iMediaDataLen > 0) es.insert(es.end(), f->pMediaData, f->pMediaData + f->iMediaDataLen);
    ++frames;
    cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }
  ASSERT_EQ(frames, 50);
  EXPECT_EQ(es, h264);
  cam.NPC_F_MPI_MON_Camera_Disconnect();
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 0);
}

INSTANTIATE_TEST_SUITE_P(Vendors, CameraHzdh, ::testing::Values(2020, 2190),
                         [](const auto& info) { return "Vendor" + std::to_string(info.param); });

}  // namespace
}  // namespace npc::test
