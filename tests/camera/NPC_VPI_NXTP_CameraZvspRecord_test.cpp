// Recordings through the P2P-bus camera end to end: the real bus, the ZVSP
// module and the ZVSP device simulator with a catalogue made by ffmpeg.
// The camera searches the day, plays a file (frames taken from its list)
// and downloads one, whose bytes equal the source file.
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
#include "npc/bus/NPC_VPI_TOOLS_MediaFrameList.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/protocols/ZvspFakeBus.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

namespace npc::test {
namespace {

// Each test makes two clips of 2 s, lists them in a JSON catalogue as half-hour recordings, and
// lets a device process serve them to a real camera over loopback. The fixture prepares clips,
// catalogue and bus first. A test then starts the device on that catalogue and connects the
// camera, which needs the device's port. What arrives is copied out of each frame before the frame
// is released, then compared with the files on disk. The receiving loops run against steady_clock
// deadlines, so a missing end mark fails an expectation.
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

class CameraZvspRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    dir_ = MakeScratchDir("camera_zvsp_rec");
    std::string entries;
    const char* names[2] = {"0800", "0830"};
    for (int i = 0; i < 2; ++i) {
      std::string base = dir_ + "/" + names[i];
      // 25 frames a second for 2 s gives 50 frames, with a key frame every 25. Without B-frames
      // the stored order is also the display order. The playback test relies on both the count of
      // 50 and the exact bytes.
      Shell("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 "
            "-preset ultrafast -g 25 -bf 0 -pix_fmt yuv420p -f h264 " + base + ".h264");
      Shell("ffmpeg -loglevel error -y -f lavfi -i sine=f=500:r=8000 -t 2 -ac 1 -f alaw " + base + ".al");
      // Both streams are copied, not coded again, so the .mov wraps the same video and audio that
      // lie beside it as raw files.
      Shell("ffmpeg -loglevel error -y -i " + base + ".h264 -f alaw -ar 8000 -ac 1 -i " + base +
            ".al -c:v copy -c:a copy " + base + ".mov");
      // The first pass gives 08:00:00 to 08:30:00, the second 08:30:00 to 09:00:00. The leading 0
      // of the hour sits in the fixed text, and the comma goes before the second entry alone,
      // which keeps the array valid JSON.
      entries += std::string(i ? "," : "") + "{\"name\": \"ch0-" + names[i] + ".rec\", \"start\": \"2026-12-26 0" +
                 (i ? "8:30:00" : "8:00:00") + "\", \"end\": \"2026-12-26 0" + (i ? "9:00:00" : "8:30:00") +
                 "\", \"video\": \"" + base + ".h264\", \"audio\": \"" + base + ".al\", \"file\": \"" + base +
                 ".mov\", \"fps\": 25, \"width\": 320, \"height\": 240}";
    }
    catalog_ = dir_ + "/catalog.json";
    // The temporary stream closes at the end of this statement, so the catalogue is fully written
    // before a device opens it.
    std::ofstream(catalog_) << "[" << entries << "]";
    // The results of the ffmpeg runs are not looked at, so a failed run would show only as a
    // missing or tiny file. The last file made stands for all of them.
    ASSERT_GT(ReadFile(dir_ + "/0830.mov").size(), 1000u) << "ffmpeg with libx264 is installed by scripts/setup";
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                  nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
  }
  void TearDown() override {
    // The camera was built on the bus handle, so it goes first. The check below covers a SetUp
    // that stopped before the bus existed.
    cam_.reset();
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
    Clock::UseReal();
  }
  // The fixture keeps the camera, so the reference holds until TearDown or the next call, which
  // replaces it. A failed connect is recorded but does not stop the test.
  NPC_C_VPI_NXTP_Camera& Connect(int port) {
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_ZVSP, "", "127.0.0.1",
                                              NPC_USHORT(port), "admin", "123456", 0, 0);
    cam_ = std::make_unique<NPC_C_VPI_NXTP_Camera>(syn_, "ZVSP-REC", NPC_D_PVM_VENDOR_ID_ZVSP, "admin",
                                                   "123456", text, 1, 5000, 10);
    EXPECT_EQ(cam_->NPC_F_MPI_MON_Camera_Connect(10000), 0);
    return *cam_;
  }
  // Asks for one whole day and copies the records out by value, so the list can be released before
  // they are used. A failed search and a day without files both come back as an empty vector.
  std::vector<_NPC_S_MPI_MON_REC_FILE> Search(NPC_C_VPI_NXTP_Camera& cam) {
    _NPC_S_TD_DATE_TIME from = Td(0, 0, 0), to = Td(23, 59, 59);
    std::vector<_NPC_S_MPI_MON_REC_FILE> out;
    NPC_HANDLE list = cam.NPC_F_MPI_MON_Camera_SearchRecFileFromDev(&from, &to, 0);
    if (!list) return out;
    cam.NPC_F_MPI_MON_Camera_SearchColl_MoveFirst(list);
    _NPC_S_MPI_MON_REC_FILE r{};
    while (cam.NPC_F_MPI_MON_Camera_SearchColl_GetNextRecFile(list, &r) == 1) out.push_back(r);
    cam.NPC_F_MPI_MON_Camera_SearchColl_Release(list);
    return out;
  }

  std::string dir_, catalog_;
  NPC_HANDLE syn_ = nullptr;
  std::unique_ptr<NPC_C_VPI_NXTP_Camera> cam_;
};

TEST_F(CameraZvspRecord, SearchThenPlayAFileFromTheCamerasList) {
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--version", "0x0206", "--catalog", catalog_});
  ASSERT_TRUE(dev.started());
  NPC_C_VPI_NXTP_Camera& cam = Connect(dev.port());
  auto records = Search(cam);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_STREQ(records[0].sFileName, "ch0-0800.rec");
  EXPECT_STREQ(records[1].sFileName, "ch0-0830.rec");
  // The length comes from the catalogue's times: 08:30 to 09:00 is 30 * 60 = 1800 s, although the
  // clip itself runs 2 s.
  EXPECT_EQ(records[1].dwRecLenSec, 1800u);
  EXPECT_EQ(records[1].tStartTime.ucHour, 8);
  EXPECT_EQ(records[1].tStartTime.ucMinute, 30);
  EXPECT_EQ(records[1].usFileParam1, 1);
  // The size is reported in whole units of 1024 bytes, rounded up: 5000 bytes would give 6023 /
  // 1024 = 5 units, so 5120.
  EXPECT_EQ(records[1].dwFileSize, (ReadFile(dir_ + "/0830.mov").size() + 1023) / 1024 * 1024);

  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_StartPlayFile(&records[1], 1), 0);
  // The device's own line proves that the second file's name reached it and was found, before any
  // frame is counted.
  ASSERT_TRUE(dev.WaitForLine("open name=ch0-0830.rec zero=0 offset=0 found=1", 5000));
  Bytes es;
  int frames = 0;
  bool end = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!end && std::chrono::steady_clock::now() < deadline) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_GetMediaFrame(1);
    if (f == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (f->tHead.dwMediaType == NPC_D_MON_MEDIA_TYPE_VIDEO) {
      EXPECT_EQ(f->tHead.dwWidth, 320u);
      if (frames == 0) {
        EXPECT_EQ(f->tHead.dwFrameType, 1u);
      }
      // The bytes are appended before the release below, since the frame's buffer must not be read
      // after that.
      if (f->pMediaData && f->iMediaDataLen > 0) es.insert(es.end(), f->pMediaData, f->pMediaData + f->iMediaDataLen);
      ++frames;
      // The marked frame is itself counted and its data kept, so the 50 expected below include it.
      end = f->tHead.dwEndMark == 1;
    }
    cam.NPC_F_MPI_MON_Camera_ReleaseFrameData(f);
  }
  EXPECT_TRUE(end);
  EXPECT_EQ(frames, 50);
  EXPECT_EQ(es, ReadFile(dir_ + "/0830.h264")) << "the recording's video, frame by frame";
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_Stop(), 0);
  EXPECT_TRUE(dev.WaitForLine("connection closed", 5000));
}

TEST_F(CameraZvspRecord, DownloadThroughTheCameraEqualsTheSource) {
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--version", "0x0206", "--catalog", catalog_,
                                     "--file-data", "--chunk-frames", "3", "--file-chunk", "8000"});
  ASSERT_TRUE(dev.started());
  NPC_C_VPI_NXTP_Camera& cam = Connect(dev.port());
  NPC_DWORD id = 0;
  // This call gives 1 for success, where connect and play give 0. The id it fills in names the
  // download in each later call.
  ASSERT_EQ(cam.NPC_F_MPI_MON_Camera_RecFile_StartDown("ch0-0800.rec", 0, nullptr, nullptr, &id), 1);
  Bytes got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool end = false;
  while (!end && std::chrono::steady_clock::now() < deadline) {
    _NPC_S_MPI_MON_MEDIA_FRAME* f = cam.NPC_F_MPI_MON_Camera_RecFile_GetDownFrameData(id, 10);
    if (f == nullptr) continue;
    if (f->pMediaData && f->iMediaDataLen > 0) got.insert(got.end(), f->pMediaData, f->pMediaData + f->iMediaDataLen);
    end = f->tHead.dwEndMark == 1;
    NPC_F_VPI_TOOLS_MFL_ReleaseFrame(f);
  }
  ASSERT_TRUE(end);
  // A download delivers the container file, so the .mov is the reference here, while playback is
  // compared with the raw .h264.
  EXPECT_EQ(got, ReadFile(dir_ + "/0800.mov"));
  std::string out = dir_ + "/got.mov";
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(got.data()), std::streamsize(got.size()));
  EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out), "h264\npcm_alaw\n");
  // The state may reach 3 a little after the last frame was taken, so it is polled for up to 5 s
  // before it is checked.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cam.NPC_F_MPI_MON_Camera_RecFile_QueryDownState(id) != 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_RecFile_QueryDownState(id), 3);
  EXPECT_EQ(cam.NPC_F_MPI_MON_Camera_RecFile_GetDownPercent(id), 100);
  // The stop comes after the queries, because the camera forgets a stopped download.
  cam.NPC_F_MPI_MON_Camera_RecFile_StopDown(id);
}

}  // namespace
}  // namespace npc::test
