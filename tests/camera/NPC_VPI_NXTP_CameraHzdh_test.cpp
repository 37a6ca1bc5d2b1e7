// The P2P-bus camera end to end with both HZDH objects: the real bus and its
// transaction layer, the HZDH module, and the HZDH device simulator on
// loopback. Live H.264 from ffmpeg, framed as DHAV (vendor 2020) or ZLAV
// (vendor 2190), comes out of the camera's frame list as the clip itself;
// recordings are searched (over several record list pages) and played as a
// file and as a time section across two files, and ffmpeg decodes what the
// camera handed out into the clip's own pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The parameter is the vendor id. It selects the module through the connection text and is also
// passed to the device simulator, so both ends use the same framing.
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
  // 25 fps for 2 s gives 50 pictures, with a key frame at pictures 0 and 25 because of -g 25.
  // Without B-frames, stream order equals display order. The byte comparison and the picture
  // counts below rest on these numbers.
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 "
        "-pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + clip);
  Bytes h264 = ReadFile(clip);
  ASSERT_GT(h264.size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  // The stream is asked to start on a P-frame, yet the first frame taken must be an I-frame and
  // the bytes must equal the clip from its start. Whatever the device sends ahead of that I-frame
  // must therefore not show up in the list.
  PeerProcess dev("hzdh_device.py", {"--vendor", std::to_string(vendor), "--password", "123456", "--video", clip,
                                     "--width", "352", "--height", "288", "--start-on-p", "5"});
  ASSERT_TRUE(dev.started());
  char text[1024] = {};
  // The device has to be running first, because the connection text contains the port it reports.
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, vendor, "", "127.0.0.1", NPC_USHORT(dev.port()), "admin",
                                            "123456", 0, 0);
  NPC_C_VPI_NXTP_Camera cam(syn_, "HZDH-1", NPC_DWORD(vendor), "admin", "123456", text, 1, 5000, 10);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_Connect(10000), 0);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_Play(0, 1), 0);
  Bytes es;
  int frames = 0;
  // The loop ends at 50 frames or after 15 s, so a stalled stream fails at the frame count instead
  // of hanging the test.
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
    // The payload is copied out before the frame is released, as the pointer belongs to the frame.
    if (f->pMediaData && f->iMediaDataLen > 0) es.insert(es.end(), f->pMediaData, f->pMediaData + f->iMediaDataLen);
    ++frames;
    cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }
  ASSERT_EQ(frames, 50);
  // The joined payloads must equal the file exactly, so the camera may neither drop, add nor
  // reorder a byte within the 50 frames.
  EXPECT_EQ(es, h264);
  cam.NPC_F_MPI_MON_Camera_Disconnect();
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_GetState(), 0);
}

// The fixed day is the one on which the simulator's recordings start, so callers vary the time
// alone.
_NPC_S_TD_DATE_TIME Td(int h, int mi, int s) {
  _NPC_S_TD_DATE_TIME t{};
  t.usYear = 2026;
  t.usMonth = 12;
  t.ucDay = 26;
  t.ucHour = NPC_BYTE(h);
  t.ucMinute = NPC_BYTE(mi);
  t.ucSecond = NPC_BYTE(s);
  return t;
}

// The decoded pictures of an H.264 stream, one md5 line each.
std::vector<std::string> Pictures(const std::string& path) {
  // The framemd5 output has comment lines starting with # and then one comma-separated line per
  // picture with the hash last. Keeping just the hash drops the timestamps, so a picture compares
  // equal wherever it stands in a stream. The section test needs this, since its first picture is
  // the clip's number 25.
  std::vector<std::string> out;
  std::istringstream in(Shell("ffmpeg -v error -f h264 -i " + path + " -f framemd5 -"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
  return out;
}

// The result of draining one playback. If the deadline passes first, end stays false and the other
// fields hold what had arrived by then. positions has one entry per video frame.
struct Played {
  Bytes es;
  int frames = 0;
  bool end = false;
  std::vector<NPC_DWORD> positions;
};

// Takes frames until the end marker (head word 12 = 2).
Played TakeUntilEnd(NPC_C_VPI_NXTP_Camera& cam, int seconds) {
  Played p;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!p.end && std::chrono::steady_clock::now() < deadline) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_GetMediaFrame(1);
    if (f == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The marker frame sets the flag and adds neither data nor a count. Frames that are not video
    // are skipped, but like the marker they are still released below.
    if (f->tHead.dwEndMark == 2) {
      p.end = true;
    } else if (f->tHead.dwMediaType == 0) {
      if (p.frames == 0) {
        EXPECT_EQ(f->tHead.dwFrameType, 1u) << "an I-frame first";
      }
      if (f->pMediaData && f->iMediaDataLen > 0) p.es.insert(p.es.end(), f->pMediaData, f->pMediaData + f->iMediaDataLen);
      p.positions.push_back(f->tHead.dwPosition);
      ++p.frames;
    }
    cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }
  return p;
}

void WriteBytes(const std::string& path, const Bytes& b) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // ffmpeg opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

TEST_P(CameraHzdh, SearchAndPlayRecordingsDecodeToTheClip) {
  const NPC_INT vendor = GetParam();
  std::string dir = MakeScratchDir("camera_hzdh_rec_" + std::to_string(vendor));
  std::string clip = dir + "/clip.h264";
  Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v libx264 -g 25 -bf 0 "
        "-pix_fmt yuv420p -bsf:v h264_metadata=aud=insert -f h264 " + clip);
  ASSERT_GT(ReadFile(clip).size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
  const std::vector<std::string> source = Pictures(clip);
  ASSERT_EQ(source.size(), 50u);
  // Two 2-second recordings, one entry per record list page.
  PeerProcess dev("hzdh_device.py", {"--vendor", std::to_string(vendor), "--password", "123456", "--video", clip,
                                     "--width", "352", "--height", "288", "--record", "2026-12-26T08:00:00,2",
                                     "--record", "2026-12-26T08:00:02,2", "--page-size", "1"});
  ASSERT_TRUE(dev.started());
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, vendor, "", "127.0.0.1", NPC_USHORT(dev.port()), "admin",
                                            "123456", 0, 0);
  NPC_C_VPI_NXTP_Camera cam(syn_, "HZDH-REC", NPC_DWORD(vendor), "admin", "123456", text, 1, 5000, 10);
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_Connect(10000), 0);

  _NPC_S_TD_DATE_TIME from = Td(7, 0, 0), to = Td(9, 0, 0);
  NPC_HANDLE list = cam.NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&from, &to, 0);
  ASSERT_NE(list, nullptr);
  std::vector<_NPC_S_MPI_MON_REC_FILE> records;
  cam.NPC_F_MPI_MON_Camera_SearchColl_MoveFirst(list);
  _NPC_S_MPI_MON_REC_FILE r{};
  while (cam.NPC_F_MPI_MON_Camera_SearchColl_GetNextRecFile(list, &r) == 1) records.push_back(r);
  // The records were copied by value into the vector, so they stay usable for playback after the
  // list is released.
  cam.NPC_F_MPI_MON_Camera_SearchColl_Release(list);
  ASSERT_EQ(records.size(), 2u);
  // 08:00:03 is one second past the end of the first recording (08:00:00 plus 2 s). It falls
  // inside the second one, which runs to 08:00:04, so that one is still found.
  EXPECT_TRUE(dev.WaitForLine("record query ch=0 start=2026-12-26 08:00:03 type=0", 2000)) << "the second page";
  // rfind with position 0 is a starts-with test: it returns 0 if the name begins with the prefix.
  EXPECT_EQ(std::string(records[0].sFileName).rfind("RF_0_", 0), 0u) << records[0].sFileName;
  EXPECT_EQ(records[1].dwRecLenSec, 2u);
  EXPECT_EQ(records[1].tStartTime.ucSecond, 2);
  EXPECT_EQ(records[1].dwFileSize % 1024, 0u);

  // The second file, paced out through the camera: the clip's pictures.
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_StartPlayFile(&records[1], 1), 0);
  Played file = TakeUntilEnd(cam, 20);
  EXPECT_TRUE(file.end);
  EXPECT_EQ(file.frames, 50);
  EXPECT_TRUE(dev.WaitForLine("playback end frames=50", 2000));
  WriteBytes(dir + "/file.h264", file.es);
  // Decoded pictures are compared instead of bytes, so the check is on what a viewer would see.
  EXPECT_EQ(Pictures(dir + "/file.h264"), source);
  // front and back are undefined on an empty vector, hence the fatal check first.
  ASSERT_FALSE(file.positions.empty());
  EXPECT_EQ(file.positions.front(), 0u);
  // The last of the 50 frames starts at 49 / 25 = 1.96 s, which in whole seconds is position 1.
  EXPECT_EQ(file.positions.back(), 1u);
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_Stop(), 0);

  // 08:00:01 to 08:00:04: the second half of the first file, then all of the second.
  _NPC_S_TD_DATE_TIME s = Td(8, 0, 1), e = Td(8, 0, 4);
  // The 3 s section holds 75 pictures: 25 from the first file and 50 from the second. Starting one
  // second in lands on picture 25, a key frame, so decoding can begin there without earlier
  // pictures.
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_StartPlaybackByTimeSect(&s, &e, 1), 0);
  Played sect = TakeUntilEnd(cam, 30);
  EXPECT_TRUE(sect.end);
  EXPECT_EQ(sect.frames, 75);
  WriteBytes(dir + "/sect.h264", sect.es);
  // Both recordings hold the same clip, so the expected list is its pictures 25 to 49 followed by
  // 0 to 49.
  std::vector<std::string> want(source.begin() + 25, source.end());
  want.insert(want.end(), source.begin(), source.end());
  EXPECT_EQ(Pictures(dir + "/sect.h264"), want);
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_Stop(), 0);
  cam.NPC_F_MPI_MON_Camera_Disconnect();
}

// The suffix makes the vendor id visible in the test name, for example Vendor2020 instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Vendors, CameraHzdh, ::testing::Values(2020, 2190),
                         [](const auto& info) { return "Vendor" + std::to_string(info.param); });

}  // namespace
}  // namespace npc::test
