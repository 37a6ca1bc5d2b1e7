// The P2P-bus camera end to end: the real bus and its transaction layer, the
// ZVSP module, and the ZVSP device simulator on loopback. Live H.264 from
// ffmpeg goes through the frame list and is checked with ffprobe; a device
// that goes quiet trips the camera's media watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/ZvspFakeBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

std::string ConnText(int port) {
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_ZVSP, "", "127.0.0.1",
                                            NPC_USHORT(port), "admin", "123456", 0, 0);
  return text;
}

class CameraZvsp : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                  nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override {
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
    Clock::UseReal();
  }
  // A 2 s clip of w x h from ffmpeg with libx264, one IDR a second.
  static std::string MakeClip(const std::string& dir, int w, int h) {
    std::string clip = dir + "/clip.h264";
    Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" +
          std::to_string(h) + ":rate=25 -t 2 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 " +
          clip);
    return clip;
  }
  // A camera on the simulator at port, connected and playing stream 0.
  std::unique_ptr<NPC_C_VPI_NXTP_Camera> ConnectAndPlay(int port) {
    std::string text = ConnText(port);
    auto cam = std::make_unique<NPC_C_VPI_NXTP_Camera>(syn_, "ZVSP-1", NPC_D_PVM_VENDOR_ID_ZVSP,
                                                       "admin", "123456", text.c_str(), 1, 5000, 10);
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(10000), 0);
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, 0), 0);
    return cam;
  }
  NPC_HANDLE syn_ = nullptr;
};

TEST_F(CameraZvsp, LiveFramesFromTheFirstIdrDecode) {
  std::string dir = MakeScratchDir("camera_zvsp_live");
  std::string clip = MakeClip(dir, 352, 288);
  ASSERT_GT(ReadFile(clip).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  // 5 P-frames lead, then 40 frames from the first IDR on.
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--video", clip, "--width", "352",
                                     "--height", "288", "--fps", "50", "--start-on-p", "5",
                                     "--frames", "45"});
  ASSERT_TRUE(dev.started());
  auto camp = ConnectAndPlay(dev.port());
  ASSERT_FALSE(HasFailure());
  NPC_C_VPI_NXTP_Camera& cam = *camp;
  Bytes es;
  int frames = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (frames < 40 && std::chrono::steady_clock::now() < deadline) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_GetMediaFrame(1);
    if (f == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    EXPECT_EQ(f->tHead.dwWidth, 352u);
    EXPECT_EQ(f->tHead.dwHeight, 288u);
    if (frames == 0) {
      EXPECT_EQ(f->tHead.dwFrameType, 1u) << "the gate lets an I-frame through first";
    }
    if (f->pMediaData && f->iMediaDataLen > 0)
      es.insert(es.end(), f->pMediaData, f->pMediaData + f->iMediaDataLen);
    ++frames;
    cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }
  ASSERT_EQ(frames, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetResidualFrameNum(1), 0) << "no frame beyond those sent";
  std::string got = dir + "/received.h264";
  std::ofstream(got, std::ios::binary)
      .write(reinterpret_cast<const char*>(es.data()), std::streamsize(es.size()));
  EXPECT_EQ(Shell("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height "
                  "-of csv=p=0 " + got),
            "352,288,40\n");
  cam.NPC_F_MPI_MON_Camera_Disconnect();
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 0);
}

TEST_F(CameraZvsp, ADeviceThatGoesQuietTripsTheMediaWatchdog) {
  std::string dir = MakeScratchDir("camera_zvsp_quiet");
  std::string clip = MakeClip(dir, 176, 144);
  ASSERT_GT(ReadFile(clip).size(), 1000u);
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--video", clip, "--width", "176",
                                     "--height", "144", "--fps", "50", "--silence-after", "10"});
  ASSERT_TRUE(dev.started());
  auto camp = ConnectAndPlay(dev.port());
  ASSERT_FALSE(HasFailure());
  NPC_C_VPI_NXTP_Camera& cam = *camp;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cam.NPC_F_MPI_MON_Camera_GetResidualFrameNum(1) < 10 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_GetResidualFrameNum(1), 10);
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 2);
  // The media gap runs on the injectable clock: scaled, its seconds pass in
  // milliseconds.
  Clock::UseScaled(100.0);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cam.NPC_F_MPI_MON_Camera_GetState() != 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 3);
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetDisconnectCause(), 6);
  Clock::UseReal();
  cam.NPC_F_MPI_MON_Camera_Disconnect();
}

}  // namespace
}  // namespace npc::test
