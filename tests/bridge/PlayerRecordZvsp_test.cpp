// Recordings through the player end to end under Xvfb: the real bus, the ZVSP
// module and the ZVSP device simulator serving a catalogue made by ffmpeg.
// The player searches the device into record items and plays one into a GL
// pane, whose pixels are compared with ffmpeg's picture of the same frame;
// pause, resume and seek reach the device.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>


#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bridge/VXSClient.h"
#include "bridge/VXSPlayer.h"
#include "media/OpenDisplay.h"
#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_VendorTable.h"
#include "npc/camera/NPC_VPI_NXTP_Camera.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"
#include "tests/support/XvfbServer.h"

using namespace npc::test::media;
using npc::test::PeerProcess;

namespace {
bool g_display = false;

// The clip, the pane and the reference picture share this size, so pixels can be compared at equal
// coordinates without scaling.
constexpr int kW = 320, kH = 240;

// Stands in for the library's camera source by building cameras directly on the bus server. syn
// and port are read when a camera is created, so a test sets port before its first search or
// playback. The counter is atomic so that it can be read while another thread destroys a camera.
struct BusCameras : VXSCameraProvider {
  NPC_HANDLE syn = nullptr;
  int port = 0;
  std::atomic<int> destroyed{0};
  NPC_I_MPI_MON_Camera* createCamera(const char* id) override {
    char text[1024] = {};
    NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_ZVSP, "", "127.0.0.1",
                                              NPC_USHORT(port), "admin", "123456", 0, 0);
    // The caller gets a raw pointer and has to give it back through destroyCamera, which casts to
    // this same class before deleting.
    return new NPC_C_VPI_NXTP_Camera(syn, id, NPC_D_PVM_VENDOR_ID_ZVSP, "admin", "123456", text, 1,
                                     5000, 10);
  }
  void destroyCamera(NPC_I_MPI_MON_Camera* c) override {
    ++destroyed;
    delete static_cast<NPC_C_VPI_NXTP_Camera*>(c);
  }
  int lastErrorCode() override { return 0; }  // the library records nothing for cameras
};

// Every feedback is counted whatever its value. The playback test uses the count to see whether
// pictures are still arriving.
struct Pictures : VXPlayerDelegate {
  std::atomic<int> count{0};
  void playerFeedback(VXSPlayer*, int32_t) override { ++count; }
};

// The date is fixed to the day of the catalogue's records, so a test only has to choose the time
// of day.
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

// Waits on the GUI thread while running its events, so that work queued to that thread can make
// the condition true. The condition is tested before the deadline, and the short sleep keeps the
// loop from using a whole core.
template <class F>
bool PumpUntil(F done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Gives the share of pixels in r whose red, green and blue each differ by at most tol. stride
// counts pixels, not bytes: with 320, pixel (5, 31) starts at byte (31 * 320 + 5) * 3 = 29775.
double MatchShare(const QImage& a, const Bytes& rgb24, QRect r, int stride, int tol) {
  long good = 0, n = 0;
  // QRect's bottom and right are the last row and column inside it, hence the <=. A rectangle 210
  // high from row 30 covers rows 30 to 239.
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x, ++n) {
      const QRgb p = a.pixel(x, y);
      const uint8_t* q = rgb24.data() + (static_cast<size_t>(y) * stride + x) * 3;
      good += std::abs(qRed(p) - q[0]) <= tol && std::abs(qGreen(p) - q[1]) <= tol &&
              std::abs(qBlue(p) - q[2]) <= tol;
    }
  }
  // An empty rectangle counts as no match and also avoids dividing by zero.
  return n == 0 ? 0 : double(good) / n;
}

class PlayerRecordZvsp : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_NEED_TOOL(g_display, "Xvfb (or ffmpeg)");
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    dir_ = npc::test::MakeScratchDir("player_record_zvsp");
    // A still pattern, so any frame the pane shows is the reference frame;
    // long enough that a pause falls well inside it.
    clip_ = dir_ + "/bars.h264";
    // 500 frames at 25 per second make 20 seconds of video, with a key frame at least every 25
    // frames and no B-frames.
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i smptebars=size=320x240:rate=25 "
                       "-frames:v 500 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 " +
                       Quote(clip_)), 0);
    catalog_ = dir_ + "/catalog.json";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a simulator opens it. Both records use the same clip, and their lengths come from the
    // times given here: 90 and 30 minutes, not 20 seconds.
    std::ofstream(catalog_)
        << "[{\"name\": \"ch0-0800.rec\", \"start\": \"2026-12-26 08:00:00\", "
           "\"end\": \"2026-12-26 09:30:00\", \"video\": \"" << clip_ << "\", \"fps\": 25, "
           "\"width\": 320, \"height\": 240},"
           "{\"name\": \"ch0-1000.rec\", \"start\": \"2026-12-26 10:00:00\", "
           "\"end\": \"2026-12-26 10:30:00\", \"video\": \"" << clip_ << "\", \"fps\": 25, "
           "\"width\": 320, \"height\": 240}]";
    syn_ = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0, 0,
                                                  nullptr, nullptr);
    ASSERT_NE(syn_, nullptr);
    cams_ = std::make_shared<BusCameras>();
    cams_->syn = syn_;
    VXSSetCameraProvider(cams_);
    // No library behind the client: it counts as signed in while it holds a handle.
    VXSSetLibrary(VXSLibrary{});
  }
  void TearDown() override {
    // The playback tests hand the shared client the address of a local variable. It is gone by
    // now, so the client must let go of it before another test runs.
    VXSClient::shareClient().setClient(nullptr);
    VXSSetCameraProvider(nullptr);
    VXSSetLibrary(VXSLibraryFromNpc());
    // TearDown also runs when SetUp stopped early, so the bus server may never have been created.
    if (syn_) NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn_);
  }
  std::string dir_, clip_, catalog_;
  NPC_HANDLE syn_ = nullptr;
  std::shared_ptr<BusCameras> cams_;
};

TEST_F(PlayerRecordZvsp, SearchListsTheRecordsOfTheAskedTimes) {
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--version", "0x0206", "--catalog",
                                     catalog_});
  ASSERT_TRUE(dev.started());
  cams_->port = dev.port();
  auto player = VXSPlayer::initWithDeviceId("ZVSP-REC");
  ASSERT_NE(player, nullptr);
  // The whole day is asked for, so both records fall inside it.
  ASSERT_EQ(player->searchRecoreFile(Td(0, 0, 0), Td(23, 59, 59), 0), 0);
  std::vector<VXSRecFile> files = player->recordFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].fileName, "ch0-0800.rec");
  EXPECT_EQ(files[1].fileName, "ch0-1000.rec");
  EXPECT_EQ(files[0].devId, "ZVSP-REC");
  EXPECT_EQ(files[0].startTime.ucHour, 8);
  EXPECT_EQ(files[1].endTime.ucMinute, 30);
  // From 10:00 to 10:30 is 30 * 60 = 1800 seconds.
  EXPECT_EQ(files[1].recTimeLen, 1800u);
  // The camera stays connected: a second search on the same player serves
  // the new times (only the later record) from the same connection.
  ASSERT_EQ(player->searchRecoreFile(Td(9, 45, 0), Td(23, 59, 59), 0), 0);
  // files is a copy of the player's list and has to be fetched again after each search.
  files = player->recordFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].fileName, "ch0-1000.rec");
  // Times without records: an empty list and success.
  ASSERT_EQ(player->searchRecoreFile(Td(0, 0, 0), Td(7, 0, 0), 0), 0);
  EXPECT_TRUE(player->recordFiles().empty());
  EXPECT_TRUE(player->stopUntilDone());
}

TEST_F(PlayerRecordZvsp, AFailedSearchReportsItsCodeAndKeepsTheList) {
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--version", "0x0206", "--catalog",
                                     catalog_, "--query-result", "5"});
  ASSERT_TRUE(dev.started());
  cams_->port = dev.port();
  auto player = VXSPlayer::initWithDeviceId("ZVSP-REC");
  ASSERT_NE(player, nullptr);
  const int rc = player->searchRecoreFile(Td(0, 0, 0), Td(23, 59, 59), 0);
  EXPECT_NE(rc, 0);
  char text[512] = {};
  // The search must return the camera's own last error, which also requires that the camera is
  // still there after the failure.
  EXPECT_EQ(rc, player->pCamera()->NPC_F_MPI_MON_Camera_GetLastError(sizeof text, text)) << text;
  EXPECT_TRUE(player->recordFiles().empty());
  EXPECT_TRUE(player->stopUntilDone());
}

TEST_F(PlayerRecordZvsp, ASearchOnADeviceThatIsNotThereReportsItsCode) {
  cams_->port = 1;  // nothing listens there
  auto player = VXSPlayer::initWithDeviceId("ZVSP-REC");
  ASSERT_NE(player, nullptr);
  EXPECT_NE(player->searchRecoreFile(Td(0, 0, 0), Td(23, 59, 59), 0), 0);
  EXPECT_TRUE(player->stopUntilDone());
}

TEST_F(PlayerRecordZvsp, PlaybackShowsInAPanePausesResumesAndSeeks) {
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--version", "0x0206", "--catalog",
                                     catalog_});
  ASSERT_TRUE(dev.started());
  cams_->port = dev.port();
  Bytes ref422 = ReferenceYuyv(clip_);
  ASSERT_GE(ref422.size(), size_t(kW) * kH * 2);
  // Only the first picture is kept: 320 * 240 * 2 = 153600 bytes. That is enough because all
  // pictures of the clip look the same.
  ref422.resize(size_t(kW) * kH * 2);
  const Bytes paneRef = PaneRgbReference(dir_, ref422.data(), kW, kH, kW, kH);
  // The pane reference has three bytes per pixel, 230400 in all, as MatchShare expects.
  ASSERT_EQ(paneRef.size(), size_t(kW) * kH * 3);

  OpenDisplay view;
  view.resize(kW, kH);
  view.show();
  QApplication::processEvents();
  // view and pics are declared before the player, which is given their addresses, so they outlive
  // it.
  Pictures pics;
  auto player = VXSPlayer::initWithDeviceId("ZVSP-REC");
  ASSERT_NE(player, nullptr);
  player->setOpenDisplay(&view);
  player->setDelegate(&pics);
  ASSERT_EQ(player->searchRecoreFile(Td(0, 0, 0), Td(23, 59, 59), 0), 0);
  const std::vector<VXSRecFile> files = player->recordFiles();
  ASSERT_EQ(files.size(), 2u);

  // Not signed in: nothing is opened and the state stays.
  VXSClient::shareClient().setClient(nullptr);
  player->playRecord(files[0]);
  // Nothing signals that playback was refused, so the device's output is watched for half a second
  // to show that no record was opened.
  EXPECT_FALSE(dev.WaitForLine("open name=", 500));
  EXPECT_EQ(player->playerState(), 0);

  int handle = 1;
  VXSClient::shareClient().setClient(reinterpret_cast<NPC_HANDLE>(&handle));
  player->playRecord(files[0]);
  // The request is seen at the device first and the player's state changes afterwards, so the two
  // are waited for in that order.
  ASSERT_TRUE(dev.WaitForLine("open name=ch0-0800.rec zero=0 offset=0 found=1", 10000));
  ASSERT_TRUE(PumpUntil([&] { return player->playerState() == 1; }, 10000));
  ASSERT_TRUE(PumpUntil([&] { return pics.count.load() > 10; }, 20000));
  QImage shot;
  // A single grab could come before the pane has painted a picture, so the grab is repeated until
  // one matches or the time is up.
  ASSERT_TRUE(PumpUntil(
      [&] {
        view.update();
        QApplication::processEvents();
        shot = view.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        // The width is tested first: with an image of another width, MatchShare would compare the
        // wrong pixels or read outside the image. The rectangle leaves out the top 30 rows, and
        // more than 90 percent of the remaining 67200 pixels must match.
        return shot.width() == kW && MatchShare(shot, paneRef, QRect(0, 30, kW, kH - 30), kW, 8) > 0.9;
      },
      10000))
      << "pixels within 8 of ffmpeg's: " << MatchShare(shot, paneRef, QRect(0, 30, kW, kH - 30), kW, 8);
  shot.save(QString::fromStdString(dir_ + "/playback.png"));

  // Paused, the pictures stop well before the record's end; resumed, they go on.
  ASSERT_EQ(player->pause(), 0);
  EXPECT_EQ(player->playerState(), 2);
  EXPECT_EQ(player->pCamera()->NPC_F_MPI_MON_Camera_GetPlayState(), 2);
  // Pictures already on their way can still arrive after the pause, so the count must stay
  // unchanged for 600 ms, 15 picture times at 25 per second. Starting at -1 makes the first pass
  // count as a change and restart the clock.
  int last = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil(
      [&] {
        const int n = pics.count.load();
        if (n != last) {
          last = n;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(600);
      },
      15000));
  // The clip has 500 pictures, so a count below 400 shows that they stopped because of the pause
  // and not because the clip ended.
  EXPECT_LT(last, 400) << "the pictures ran on to the record's end";
  ASSERT_EQ(player->resume(), 0);
  EXPECT_EQ(player->playerState(), 1);
  // Asking for more than 20 new pictures shows that playback really goes on, not just that a late
  // one came in.
  ASSERT_TRUE(PumpUntil([&] { return pics.count.load() > last + 20; }, 20000))
      << "no pictures after resume: " << pics.count.load();

  // Seek to 01:02:03 of the record: 3723 seconds from its start.
  _NPC_S_TD_DATE_TIME at{};
  at.usYear = 1999;  // only the time of day counts
  at.ucHour = 1;
  at.ucMinute = 2;
  at.ucSecond = 3;
  // The time of day is taken as a distance into the record: 1 * 3600 + 2 * 60 + 3 = 3723, well
  // inside its 5400 seconds.
  EXPECT_EQ(player->seek(at), 0);
  EXPECT_TRUE(dev.WaitForLine("offset=3723", 10000));

  EXPECT_TRUE(player->stopRecord());
  // State 2 is also the paused state, so the missing camera and the cleared pane are what show
  // that playback has ended.
  EXPECT_EQ(player->playerState(), 2);
  EXPECT_EQ(player->pCamera(), nullptr);
  EXPECT_TRUE(view.isCleared());
}

TEST_F(PlayerRecordZvsp, AFailedConnectLeavesThePlayerWithoutACamera) {
  cams_->port = 1;
  int handle = 1;
  VXSClient::shareClient().setClient(reinterpret_cast<NPC_HANDLE>(&handle));
  auto player = VXSPlayer::initWithDeviceId("ZVSP-REC");
  ASSERT_NE(player, nullptr);
  VXSRecFile f;
  f.fileName = "ch0-0800.rec";
  player->playRecord(f);
  // The failed connect is noticed after playRecord has returned, so the test waits for the
  // provider to get the camera back. Exactly one destroy is expected.
  ASSERT_TRUE(PumpUntil([&] { return cams_->destroyed.load() == 1; }, 20000));
  EXPECT_EQ(player->pCamera(), nullptr);
  EXPECT_EQ(player->playerState(), 2);
}
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Software rendering and the virtual display must be in place before the QApplication is
  // constructed, since it connects to the display at that point.
  npc::test::UseSoftwareGl();
  npc::test::XvfbServer xvfb;
  g_display = xvfb.Start() && npc::test::HaveTool("ffmpeg");
  // Without a display a QApplication would abort the process, so the tests run without one and the
  // fixture's SetUp deals with the missing tool.
  if (!g_display) return RUN_ALL_TESTS();
  int rc;
  {
    // The inner scope destroys the application while the X server is still running; rc is declared
    // outside it to carry the result past that point.
    QApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
  }
  return rc;
}
