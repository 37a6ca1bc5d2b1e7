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
#include "tests/support/ClockSteps.h"
#include "tests/support/LoopbackTools.h"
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
  // A camera on the simulator at port, connected and playing stream 0 with
  // the media selector (0 video and audio, 1 video, 2 audio).
  std::unique_ptr<NPC_C_VPI_NXTP_Camera> ConnectAndPlay(int port, NPC_INT selector = 0) {
    std::string text = ConnText(port);
    auto cam = std::make_unique<NPC_C_VPI_NXTP_Camera>(syn_, "ZVSP-1", NPC_D_PVM_VENDOR_ID_ZVSP,
                                                       "admin", "123456", text.c_str(), 1, 5000, 10);
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Connect(10000), 0);
    EXPECT_EQ(cam->NPC_F_MPI_MON_Camera_Play(0, selector), 0);
    return cam;
  }
  // A-law bytes for the simulator's audio: any byte is a valid sample.
  static std::string MakeAudio(const std::string& dir, size_t bytes) {
    std::string path = dir + "/audio.alaw";
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) data[i] = char(0xD5 ^ (i & 0x0F));
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    return path;
  }
  // Takes video frames as they come until want arrived or the time is up.
  static int ReadVideo(NPC_C_VPI_NXTP_Camera& cam, int want, int seconds) {
    int frames = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (frames < want && std::chrono::steady_clock::now() < deadline) {
      _NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_GetMediaFrame(1);
      if (f == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      ++frames;
      cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
    }
    return frames;
  }
  NPC_HANDLE syn_ = nullptr;
};

TEST_F(CameraZvsp, LiveFramesFromTheFirstIdrDecode) {
  std::string dir = MakeScratchDir("camera_zvsp_live");
  std::string clip = MakeClip(dir, 352, 288);
  ASSERT_GT(ReadFile(clip).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  // 5 P-frames lead, then 40 frames from the first IDR on; then the device
  // closes the media link.
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--video", clip, "--width", "352",
                                     "--height", "288", "--fps", "50", "--start-on-p", "5",
                                     "--frames", "45", "--disconnect-at-end"});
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
  // The close comes behind the last frame on the same link, and the camera
  // hears of it behind every frame the module passed on before it.
  ASSERT_TRUE(WaitReal(
      [&] { return cam.NPC_F_MPI_MON_Camera_GetState() == NPC_D_MPI_MON_CAMERA_STATE_LOST; },
      kPeerWaitMs));
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetDisconnectCause(),
            NPC_D_MPI_MON_DISCONNECT_CAUSE_DEV_CLOSED);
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
  // The manual clock stands while the device plays: its last frame comes
  // at the clock's start.
  Clock::UseManual();
  auto camp = ConnectAndPlay(dev.port());
  ASSERT_FALSE(HasFailure());
  NPC_C_VPI_NXTP_Camera& cam = *camp;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cam.NPC_F_MPI_MON_Camera_GetResidualFrameNum(1) < 10 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_GetResidualFrameNum(1), 10);
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 2);
  // The media gap runs on the injectable clock, moved on in 500 ms steps,
  // each once the bus worker (whose second pass runs the watchdog) waits.
  const int64_t gap = StepClockUntil([&] { return cam.NPC_F_MPI_MON_Camera_GetState() == 3; }, 500,
                                     4 * NPC_D_VPI_NXTP_MEDIA_GAP_SEC * 1000, {"bus-worker"});
  EXPECT_GE(gap, NPC_D_VPI_NXTP_MEDIA_GAP_SEC * 1000);
  EXPECT_LE(gap, NPC_D_VPI_NXTP_MEDIA_GAP_SEC * 1000 + 1500);
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 3);
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetDisconnectCause(), 6);
  Clock::UseReal();
  cam.NPC_F_MPI_MON_Camera_Disconnect();
}

TEST_F(CameraZvsp, AudioNobodyReadsNeverShutsVideoOut) {
  std::string dir = MakeScratchDir("camera_zvsp_audio");
  std::string clip = MakeClip(dir, 176, 144);
  ASSERT_GT(ReadFile(clip).size(), 1000u);
  // One 320-byte audio frame beside every video frame, three times as many
  // as the frame list holds; only video is taken out.
  const int frames = 3 * NPC_D_VPI_NXTP_FRAME_LIST_SIZE;
  std::string audio = MakeAudio(dir, size_t(frames + 10) * 320);
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--video", clip, "--width", "176",
                                     "--height", "144", "--fps", "400", "--loop", "--frames",
                                     std::to_string(frames), "--audio", audio});
  ASSERT_TRUE(dev.started());
  auto camp = ConnectAndPlay(dev.port(), 0);
  ASSERT_FALSE(HasFailure());
  NPC_C_VPI_NXTP_Camera& cam = *camp;
  // The gate drops what comes before the first I-frame: nearly all arrive.
  int got = ReadVideo(cam, frames - 50, 60);
  EXPECT_GE(got, frames - 50) << "video kept its room in the list";
  EXPECT_LE(cam.NPC_F_MPI_MON_Camera_GetResidualFrameNum(2), NPC_D_VPI_NXTP_AUDIO_FRAME_CAP);
  EXPECT_GT(cam.NPC_F_MPI_MON_Camera_GetResidualFrameNum(2), 0) << "audio was sent and kept";
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 2);
  cam.NPC_F_MPI_MON_Camera_Disconnect();
}

TEST_F(CameraZvsp, VideoOnlyPlayQueuesNoAudio) {
  std::string dir = MakeScratchDir("camera_zvsp_video_only");
  std::string clip = MakeClip(dir, 176, 144);
  ASSERT_GT(ReadFile(clip).size(), 1000u);
  std::string audio = MakeAudio(dir, 200 * 320);
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--video", clip, "--width", "176",
                                     "--height", "144", "--fps", "100", "--frames", "45",
                                     "--audio", audio, "--disconnect-at-end"});
  ASSERT_TRUE(dev.started());
  auto camp = ConnectAndPlay(dev.port(), 1);
  ASSERT_FALSE(HasFailure());
  NPC_C_VPI_NXTP_Camera& cam = *camp;
  EXPECT_EQ(ReadVideo(cam, 45, 15), 45);
  // Each video frame has its audio frame behind it; the device's close comes
  // behind the last, so once the camera hears of it every audio frame has
  // been seen (and dropped).
  ASSERT_TRUE(WaitReal(
      [&] { return cam.NPC_F_MPI_MON_Camera_GetState() == NPC_D_MPI_MON_CAMERA_STATE_LOST; },
      kPeerWaitMs));
  EXPECT_TRUE(dev.WaitForLine("stream done frames=45", kPeerWaitMs));
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetResidualFrameNum(2), 0);
  cam.NPC_F_MPI_MON_Camera_Disconnect();
}

}  // namespace
}  // namespace npc::test
