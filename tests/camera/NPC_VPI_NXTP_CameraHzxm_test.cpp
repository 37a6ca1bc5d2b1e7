// The P2P-bus camera end to end with an XM device: the real bus and its
// transaction layer, the XM module and tests/peers/xm_device.py on loopback.
// Live H.264 and H.265 from ffmpeg, with A-law audio, come out of the
// camera's frame lists byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

Bytes Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class CameraHzxm : public ::testing::TestWithParam<const char*> {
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

TEST_P(CameraHzxm, GetMediaFrameGivesTheFramesEndToEnd) {
  const std::string codec = GetParam();
  const std::string dir = MakeScratchDir("camera_hzxm_" + codec);
  const std::string clip = dir + "/clip." + codec, tone = dir + "/tone.al";
  const std::string enc = codec == "h264" ? "-c:v libx264 -g 25 -bf 0 -f h264"
                                          : "-c:v libx265 -x265-params log-level=error:keyint=25:bframes=0 -f hevc";
  Sh("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -pix_fmt yuv420p " + enc + " " + clip);
  Sh("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:a pcm_alaw -f alaw " + tone);
  const Bytes video = Slurp(clip);
  ASSERT_GT(video.size(), 1000u) << "ffmpeg with libx264 and libx265 is installed by scripts/setup";
  PeerProcess dev("xm_device.py", {"--password", "123456", "--video", clip, "--codec", codec, "--width", "352",
                                   "--height", "288", "--audio", tone, "--cut", "random", "--seed", "9"});
  ASSERT_TRUE(dev.started());
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_HZXM, "", "127.0.0.1",
                                            NPC_USHORT(dev.port()), "admin", "123456", 0, 0);
  NPC_C_VPI_NXTP_Camera cam(syn_, "XM-1", NPC_D_PVM_VENDOR_ID_HZXM, "admin", "123456", text, 1, 5000, 10);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_Connect(10000), 0);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_Play(0, 0), 0);
  Bytes es;
  int videoFrames = 0, audioFrames = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((videoFrames < 50 || audioFrames < 50) && std::chrono::steady_clock::now() < deadline) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_GetMediaFrame(NPC_D_MPI_MON_FRAME_ANY);
    if (f == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (f->tHead.dwMediaType == 1) {
      EXPECT_EQ(f->tHead.dwAudioCodec, 30u);
      EXPECT_EQ(f->iMediaDataLen, 640);  // 320 A-law bytes as 16-bit samples
      ++audioFrames;
    } else {
      if (videoFrames == 0) {
        EXPECT_EQ(f->tHead.dwFrameType, 1u) << "an I-frame comes first";
      }
      EXPECT_EQ(f->tHead.dwVideoCodec, codec == "h264" ? 10u : 13u);
      if (f->pMediaData && f->iMediaDataLen > 0) es.insert(es.end(), f->pMediaData, f->pMediaData + f->iMediaDataLen);
      ++videoFrames;
    }
    cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }
  EXPECT_EQ(videoFrames, 50);
  EXPECT_EQ(audioFrames, 50);
  EXPECT_TRUE(es == video) << "the frames differ from the clip";
  const std::string got = dir + "/received." + codec;
  std::ofstream(got, std::ios::binary).write(reinterpret_cast<const char*>(es.data()), std::streamsize(es.size()));
  EXPECT_EQ(Sh("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height -of csv=p=0 " + got),
            "352,288,50\n");
  cam.NPC_F_MPI_MON_Camera_Disconnect();
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CameraHzxm, ::testing::Values("h264", "h265"));

}  // namespace
}  // namespace npc::test
