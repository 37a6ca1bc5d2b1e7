// The P2P-bus camera end to end with an XM device: the real bus and its
// transaction layer, the XM module and tests/peers/xm_device.py on loopback.
// Live H.264 and H.265 from ffmpeg, with A-law audio, come out of the
// camera's frame lists byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>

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
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/support/ClockSteps.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs a command and returns its standard output. Errors are discarded and the exit status is not
// looked at, so a failed command shows up as empty output or a missing file; the tests check the
// clip's size for that reason.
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

// A file that cannot be opened gives an empty result, which the size checks of the callers catch.
Bytes Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The parameter is the codec name, for the TEST_P case alone. The TEST_F cases share the bus
// set-up but have no parameter, so they must not call GetParam.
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
  // Both encoders put a key frame every 25 pictures and use no B-frames, so frames leave the
  // device in display order. Any name other than h264 takes the H.265 branch, so a further codec
  // in the suite needs its own case here.
  const std::string enc = codec == "h264" ? "-c:v libx264 -g 25 -bf 0 -f h264"
                                          : "-c:v libx265 -x265-params log-level=error:keyint=25:bframes=0 -f hevc";
  Sh("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -pix_fmt yuv420p " + enc + " " + clip);
  // Two seconds at 8000 one-byte samples per second are 16000 bytes, or 50 blocks of 320. Each
  // block lasts 40 ms, as long as one picture at 25 fps, which is why 50 audio frames are expected
  // beside the 50 video frames.
  Sh("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:a pcm_alaw -f alaw " + tone);
  const Bytes video = Slurp(clip);
  ASSERT_GT(video.size(), 1000u) << "ffmpeg with libx264 and libx265 is installed by scripts/setup";
  // The fixed seed lets the random cuts repeat from run to run, so a failure can be reproduced.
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
  // Runs on while either kind is short of 50. Frames of the other kind are still counted
  // meanwhile, so a 51st one makes the equality checks below fail as well.
  while ((videoFrames < 50 || audioFrames < 50) && std::chrono::steady_clock::now() < deadline) {
    // This selector takes audio and video alike; the media type in the head then tells them apart.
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
      // Video alone is gathered, so the result can be compared with the clip file byte for byte.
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
  // A second check that does not rely on the comparison above: ffprobe has to decode the received
  // file and report width, height and frame count in that order.
  EXPECT_EQ(Sh("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height -of csv=p=0 " + got),
            "352,288,50\n");
  cam.NPC_F_MPI_MON_Camera_Disconnect();
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 0);
}


// Search, playback and download of a recording made by ffmpeg, through the
// camera's own operations.
TEST_F(CameraHzxm, SearchPlayAndDownloadARecording) {
  const std::string dir = MakeScratchDir("camera_hzxm_records");
  const std::string clip = dir + "/rec.h264";
  // Ten seconds at 25 fps make 250 pictures, the count expected of the download at the end.
  Sh("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 10 -pix_fmt yuv420p -c:v libx264 "
     "-g 25 -bf 0 -f h264 " + clip);
  const Bytes video = Slurp(clip);
  ASSERT_GT(video.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  // The same clip is offered twice, once as type R and once as type A, so the search masks below
  // must tell the recordings apart by type and not by content.
  PeerProcess dev("xm_device.py", {"--record", "R:" + clip, "--record", "A:" + clip});
  ASSERT_TRUE(dev.started());
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_HZXM, "", "127.0.0.1",
                                            NPC_USHORT(dev.port()), "admin", "", 0, 0);
  NPC_C_VPI_NXTP_Camera cam(syn_, "XM-1", NPC_D_PVM_VENDOR_ID_HZXM, "admin", "", text, 1, 5000, 10);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_Connect(10000), 0);
  _NPC_S_TD_DATE_TIME from{2026, 12, 26, 0, 0, 0, 0}, to{2026, 12, 26, 23, 59, 59, 0};
  // Alarm recordings only (mask 8): the second file.
  NPC_HANDLE list = cam.NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&from, &to, 8);
  ASSERT_NE(list, nullptr);
  _NPC_S_MPI_MON_REC_FILE rec{};
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_SearchColl_GetNextRecFile(list, &rec), 1);
  // Just the part from the closing bracket on is checked; what the name holds before it is left
  // open.
  EXPECT_NE(std::string(rec.sFileName).find("]/idea0/rec1_A.h264"), std::string::npos) << rec.sFileName;
  // The second call returns 0 for the end of the list, which shows that the mask let a single
  // recording through.
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_SearchColl_GetNextRecFile(list, &rec), 0);
  cam.NPC_F_MPI_MON_Camera_SearchColl_Release(list);
  // rec is overwritten with the first match for mask 1, the R recording. Playback and download
  // below both use it.
  list = cam.NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&from, &to, 1);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_SearchColl_GetNextRecFile(list, &rec), 1);
  cam.NPC_F_MPI_MON_Camera_SearchColl_Release(list);
  EXPECT_NE(std::string(rec.sFileName).find("]/idea0/rec0_R.h264"), std::string::npos) << rec.sFileName;
  EXPECT_EQ(rec.dwRecLenSec, 10u);
  EXPECT_EQ(rec.tStartTime.usYear, 2026);
  // Playback to the stop mark, paced at 25 fps: on the manual clock, moved on
  // by one 40 ms frame period at a time, each once the module's frame timer
  // and the bus worker wait, and only while the module holds a backlog (the
  // device has sent the whole file or been paused), so that the camera's
  // media watchdog never sees a gap the device did not make.
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_StartPlayFile(&rec, 0), 0);
  npc::Clock::UseManual();
  Bytes es;
  bool end = false;
  // Empties the frame list and reports whether the stop mark has come. A null frame means nothing
  // is queued at this moment, not that playback is over, so the function just returns and is
  // called again as the clock moves. Once end is set it takes no further frames.
  const auto drain = [&] {
    while (!end) {
      _NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_GetMediaFrame(NPC_D_MPI_MON_FRAME_ANY);
      if (f == nullptr) break;
      if (f->tHead.dwEndMark == 2)
        end = true;
      else if (f->pMediaData && f->iMediaDataLen > 0)
        es.insert(es.end(), f->pMediaData, f->pMediaData + f->iMediaDataLen);
      cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
    }
    return end;
  };
  // True once the device has printed the end of the file, or while it has been paused more often
  // than continued: two pauses and one continue mean it is paused now. Until then the clock must
  // stand still, since the device sends in real time and the manual clock would run ahead of it.
  const auto backlog = [&] {
    return dev.CountPrinted(StartsWith("playback end file=")) > 0 ||
           dev.CountPrinted(StartsWith("playback pause ")) > dev.CountPrinted(StartsWith("playback continue "));
  };
  // 250 frames of 40 ms need about 10 s of manual time, so the limit of 60000 ms leaves ample
  // room. The names are those of the threads that must be waiting before each step.
  EXPECT_GE(npc::test::StepClockUntil(drain, 40, 60000, {"timer-tick", "bus-worker"}, backlog), 0);
  // Real time must be back before the download, whose deadline and waits are meant in real time.
  // The check before this line is an EXPECT, so a failed playback still gets here.
  npc::Clock::UseReal();
  EXPECT_TRUE(end);
  EXPECT_TRUE(es == video) << "the played stream differs from the recording";
  cam.NPC_F_MPI_MON_Camera_Stop();
  // Download to 100%: the bytes decode.
  NPC_DWORD id = 0;
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_RecFile_StartDown(rec.sFileName, 0, nullptr, nullptr, &id), 1);
  Bytes down;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits up to 100 ms for a frame. The percentage is looked at after no frame came, because it
    // may reach 100 while frames are still queued; leaving the loop at that moment would cut off
    // the end of the file.
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(id, 100);
    if (f == nullptr) {
      if (cam.NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(id) == 100) break;
      continue;
    }
    if (f->pMediaData && f->iMediaDataLen > 0) down.insert(down.end(), f->pMediaData, f->pMediaData + f->iMediaDataLen);
    cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }
  // Tells a finished download from a loop that ran into its deadline. It has to be read before
  // StopDown ends the download.
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(id), 100);
  cam.NPC_F_MPI_MON_Camera_RecFile_StopDown(id);
  const std::string got = dir + "/downloaded.h264";
  std::ofstream(got, std::ios::binary).write(reinterpret_cast<const char*>(down.data()), std::streamsize(down.size()));
  EXPECT_EQ(Sh("ffprobe -v error -count_frames -show_entries stream=nb_read_frames,width,height -of csv=p=0 " + got),
            "320,240,250\n");
  cam.NPC_F_MPI_MON_Camera_Disconnect();
}

// Device configuration through the camera: the motion-detection record read,
// changed and read back (the device's object kept whole), the codec read
// with its channel, the device information.
TEST_F(CameraHzxm, ConfigurationReadChangeAndReadBack) {
  PeerProcess dev("xm_device.py", {});
  ASSERT_TRUE(dev.started());
  char text[1024] = {};
  // The second argument from the end is 1 here and 0 in the tests above. It is the channel, which
  // comes back as the first word of the record and as the [1] in the device's log line.
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_HZXM, "", "127.0.0.1",
                                            NPC_USHORT(dev.port()), "admin", "", 1, 0);
  NPC_C_VPI_NXTP_Camera cam(syn_, "XM-1", NPC_D_PVM_VENDOR_ID_HZXM, "admin", "", text, 1, 5000, 10);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_Connect(10000), 0);
  NPC_BYTE* data = nullptr;
  NPC_INT len = 0;
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_GetConfig(6, &data, &len), 0);
  ASSERT_EQ(len, 1724);
  // The record is copied so that the returned buffer can be freed at once. Each successful
  // GetConfig hands out a buffer the caller releases with std::free, even though data is reused
  // for the next call.
  Bytes rec(data, data + len);
  std::free(data);
  EXPECT_EQ(npc::RdLe32(rec.data()), 1u);  // the camera's channel
  EXPECT_EQ(npc::RdLe32(rec.data() + 36), 3u);
  // The word at offset 36 is the one the device knows as Level. It goes from 3 to 5 and the
  // remaining bytes are sent back as read, so the device must report /Level as the sole change.
  npc::WrLe32(rec.data() + 36, 5);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_SetConfig(6, rec.data(), NPC_INT(rec.size())), 0);
  EXPECT_TRUE(dev.WaitForLine("config stored Detect.MotionDetect.[1] changed=/Level", 3000));
  // Reading again shows that the new value comes from the device and not from the local copy in
  // rec.
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_GetConfig(6, &data, &len), 0);
  ASSERT_EQ(len, 1724);
  EXPECT_EQ(npc::RdLe32(data + 36), 5u);
  std::free(data);
  Bytes codec(268, 0);
  // This overload takes a request record as input. Its first word asks for channel 3, which
  // differs from the camera's own channel 1.
  npc::WrLe32(codec.data(), 3);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_GetConfig(5, codec.data(), NPC_INT(codec.size()), &data, &len), 0);
  ASSERT_EQ(len, 268);
  EXPECT_EQ(npc::RdLe32(data + 8 + 8), 10u);  // H.264
  std::free(data);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_GetConfig(21, &data, &len), 0);
  ASSERT_EQ(len, 176);
  // The record starts with a zero-terminated text, so it can be read as a C string from its first
  // byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data)), "DVR");
  std::free(data);
  // The device reports a problem with what it received by printing a line with BAD, so its whole
  // output so far is searched; a wrong request may otherwise go unnoticed on this side.
  for (const std::string& l : dev.LinesPrinted()) EXPECT_EQ(l.find("BAD"), std::string::npos) << l;
  cam.NPC_F_MPI_MON_Camera_Disconnect();
}

// The values serve as codec name, file extension and scratch directory suffix, so the two runs do
// not share files.
INSTANTIATE_TEST_SUITE_P(Codecs, CameraHzxm, ::testing::Values("h264", "h265"));

}  // namespace
}  // namespace npc::test
