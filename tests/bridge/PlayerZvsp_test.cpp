// The live player end to end under Xvfb: the real bus and its transaction
// layer, the ZVSP module and the ZVSP device simulator streaming an
// ffmpeg-made clip with audio beside it. The pane's pixels are compared with
// ffmpeg's picture of the same frame, a recording ended by its 4 s limit with ffprobe and
// the source's frame hashes, the snapshot with the source by PSNR; a
// screenshot of the pane with its overlays is saved for people to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>


#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/VXSPlayer.h"
#include "media/KXAudioRecorder.h"
#include "media/OpenDisplay.h"
#include "npc/bus/NPC_MPI_MON_VCP_ConnParam.h"
#include "npc/bus/NPC_NXTP_SynServer.h"
#include "npc/bus/NPC_PVM_Msg.h"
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

constexpr int kW = 320, kH = 240;

std::string ConnText(int port) {
  char text[1024] = {};
  NPC_F_MPI_MON_VCP_P2PGeneral_SetConnParam(text, NPC_D_PVM_VENDOR_ID_ZVSP, "", "127.0.0.1",
                                            NPC_USHORT(port), "admin", "123456", 0, 0);
  return text;
}

struct BusCameras : VXSCameraProvider {
  NPC_HANDLE syn = nullptr;
  int port = 0;
  NPC_I_MPI_MON_Camera* createCamera(const char* id) override {
    const std::string text = ConnText(port);
    return new NPC_C_VPI_NXTP_Camera(syn, id, NPC_D_PVM_VENDOR_ID_ZVSP, "admin", "123456",
                                     text.c_str(), 1, 5000, 10);
  }
  void destroyCamera(NPC_I_MPI_MON_Camera* c) override {
    delete static_cast<NPC_C_VPI_NXTP_Camera*>(c);
  }
  int lastErrorCode() override { return 0; }
};

struct Finished : VXPlayerDelegate {
  std::mutex mu;
  std::string path;
  std::atomic<int> pictures{0};
  void playerFeedback(VXSPlayer*, int32_t) override { ++pictures; }
  void playerFeedbackFinishRecord(VXSPlayer*, const std::string& p) override {
    std::lock_guard<std::mutex> lock(mu);
    path = p;
  }
};

// Runs the GUI's events until done or the time is up (real time).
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

// The share of pixels of r whose channels are all within tol of the reference
// (the pane's exactness is the view test's; here a column at a bar's edge may differ).
double MatchShare(const QImage& a, const Bytes& rgb24, QRect r, int stride, int tol) {
  long good = 0, n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x, ++n) {
      const QRgb p = a.pixel(x, y);
      const uint8_t* q = rgb24.data() + (static_cast<size_t>(y) * stride + x) * 3;
      good += std::abs(qRed(p) - q[0]) <= tol && std::abs(qGreen(p) - q[1]) <= tol &&
              std::abs(qBlue(p) - q[2]) <= tol;
    }
  }
  return n == 0 ? 0 : double(good) / n;
}
}  // namespace

TEST(PlayerZvsp, APaneShowsTheCameraRecordsAndSnapshots) {
  NPC_NEED_TOOL(g_display, "Xvfb (or ffmpeg)");
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  const std::string dir = npc::test::MakeScratchDir("player_zvsp");
  // A still pattern, so any frame the pane shows is the reference frame.
  const std::string clip = dir + "/bars.h264";
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i smptebars=size=320x240:rate=25 "
                     "-frames:v 100 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 " +
                     Quote(clip)), 0);
  // ffmpeg's YUYV picture of the first frame, made with the decoder's own scaler.
  Bytes ref422 = ReferenceYuyv(clip);
  ASSERT_GE(ref422.size(), size_t(kW) * kH * 2);
  ref422.resize(size_t(kW) * kH * 2);
  const Bytes paneRef = PaneRgbReference(dir, ref422.data(), kW, kH, kW, kH);
  ASSERT_EQ(paneRef.size(), size_t(kW) * kH * 3);
  // Audio beside the video: the player asks for video only, so it never fills the list.
  const std::string audio = dir + "/audio.alaw";
  {
    std::string a(8000 * 60, '\0');
    for (size_t i = 0; i < a.size(); ++i) a[i] = char(0xD5 ^ (i & 0x0F));
    std::ofstream(audio, std::ios::binary).write(a.data(), std::streamsize(a.size()));
  }
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--video", clip, "--width", "320",
                                     "--height", "240", "--fps", "100", "--loop", "--audio",
                                     audio});
  ASSERT_TRUE(dev.started());
  NPC_HANDLE syn = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0,
                                                          0, nullptr, nullptr);
  ASSERT_NE(syn, nullptr);
  auto cams = std::make_shared<BusCameras>();
  cams->syn = syn;
  cams->port = dev.port();
  VXSSetCameraProvider(cams);
  {
    OpenDisplay view;
    view.resize(kW, kH);
    view.setTitle(QStringLiteral("Shop / Door"));
    view.show();
    QApplication::processEvents();
    Finished fb;
    auto player = VXSPlayer::initWithDeviceId("ZVSP-1");
    ASSERT_NE(player, nullptr);
    player->setOpenDisplay(&view);
    player->setItemName("Door");
    player->setDelegate(&fb);
    player->start();
    ASSERT_TRUE(PumpUntil([&] { return player->playerState() == 1; }, 20000))
        << "state " << player->playerState();
    ASSERT_TRUE(PumpUntil([&] { return fb.pictures.load() > 30; }, 20000));
    // The pane shows the picture: its middle, away from the title overlay.
    QImage shot;
    ASSERT_TRUE(PumpUntil(
        [&] {
          view.update();
          QApplication::processEvents();
          shot = view.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
          shot.save(QString::fromStdString(dir + "/pane.png"));
          return shot.width() == kW &&
                 MatchShare(shot, paneRef, QRect(0, 30, kW, kH - 30), kW, 8) > 0.9;
        },
        10000))
        << "pixels within 8 of ffmpeg's: " << MatchShare(shot, paneRef, QRect(0, 30, kW, kH - 30), kW, 8);
    // A recording from the first I-frame, stamped at the camera's 100 frames
    // a second, ended by itself once it holds 4 s of them.
    const std::string recDir = dir + "/Record";
    player->setMaxRecordTime(4);
    player->startRecordToPath(recDir);
    QApplication::processEvents();
    view.update();
    QApplication::processEvents();
    shot = view.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    shot.save(QString::fromStdString(dir + "/pane_recording.png"));
    ASSERT_TRUE(PumpUntil(
        [&] {
          std::lock_guard<std::mutex> lock(fb.mu);
          return !fb.path.empty();
        },
        60000));
    EXPECT_FALSE(player->isRecording());
    const Probe pr = ProbeFile(fb.path);
    EXPECT_EQ(pr.rFrameRate, "100/1");
    EXPECT_NEAR(std::stod(pr.duration), 4.0, 0.02);
    EXPECT_EQ(pr.frames, 400);
    EXPECT_EQ(pr.width, kW);
    EXPECT_EQ(RunOutput("ffmpeg -nostdin -v error -i " + Quote(fb.path) + " -f null - 2>&1"), "");
    // Its pictures are the source's: the still pattern in every frame.
    const std::vector<std::string> recHashes = FrameMd5(fb.path);
    const std::vector<std::string> srcHashes = FrameMd5(clip);
    ASSERT_FALSE(recHashes.empty());
    ASSERT_FALSE(srcHashes.empty());
    for (const std::string& h : recHashes) {
      EXPECT_NE(std::find(srcHashes.begin(), srcHashes.end(), h), srcHashes.end()) << h;
    }
    // The snapshot: a JPEG of the picture shown.
    const std::string img = player->savePhotosToPath(dir + "/Image");
    ASSERT_FALSE(img.empty());
    const std::string back = dir + "/snapshot.rgb";
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -i " + Quote(img) +
                       " -f rawvideo -pix_fmt rgb24 " + Quote(back)), 0);
    const Bytes snap = ReadAll(back);
    ASSERT_EQ(snap.size(), size_t(kW) * kH * 3);
    EXPECT_GT(Psnr(snap.data(), paneRef.data(), snap.size()), 30.0);
    // Audio never held the list: video is still flowing after all this.
    const int before = fb.pictures.load();
    EXPECT_TRUE(PumpUntil([&] { return fb.pictures.load() > before + 50; }, 20000));
    EXPECT_EQ(player->pCamera()->NPC_F_MPI_MON_Camera_GetResidualFrameNum(2), 0);
    EXPECT_TRUE(player->stopUntilDone());
    EXPECT_EQ(player->playerState(), 2);
    EXPECT_TRUE(view.isCleared());
  }
  VXSSetCameraProvider(nullptr);
  NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn);
}

TEST(PlayerZvsp, TalkFromThePcmCaptureReachesTheCameraInItsCodec) {
  NPC_NEED_TOOL(g_display, "Xvfb (or ffmpeg)");
  NPC_NEED_TOOL(npc::test::HaveTool("sox"), "sox");
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  const std::string dir = npc::test::MakeScratchDir("player_zvsp_talk");
  const std::string clip = dir + "/bars.h264", tone = dir + "/tone.raw", kept = dir + "/kept.alaw",
                    back = dir + "/back.raw";
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i smptebars=size=320x240:rate=25 "
                     "-frames:v 50 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 " + Quote(clip)), 0);
  // One second of a tone as the microphone would give it.
  ASSERT_EQ(RunShell("sox -D -n -r 8000 -c 1 -b 16 -e signed-integer -L -t raw " + Quote(tone) +
                     " synth 1 sine 440 vol 0.5"), 0);
  // The device takes talk in G.711 A-law and keeps what it hears.
  PeerProcess dev("zvsp_device.py", {"--password", "123456", "--video", clip, "--width", "320", "--height",
                                     "240", "--loop", "--talk-codec", "2", "--talk-out", kept});
  ASSERT_TRUE(dev.started());
  NPC_HANDLE syn = NPC_F_NXTP_SYN_CreateProtocolBusServer(0, "", 0, "", 0, "", 0, 0, "", 0, "", 0,
                                                          0, nullptr, nullptr);
  ASSERT_NE(syn, nullptr);
  auto cams = std::make_shared<BusCameras>();
  cams->syn = syn;
  cams->port = dev.port();
  VXSSetCameraProvider(cams);
  {
    OpenDisplay view;
    view.resize(kW, kH);
    view.show();
    QApplication::processEvents();
    auto player = VXSPlayer::initWithDeviceId("ZVSP-1");
    ASSERT_NE(player, nullptr);
    player->setOpenDisplay(&view);
    player->start();
    ASSERT_TRUE(PumpUntil([&] { return player->playerState() == 1; }, 20000));
    player->setTalkCaptureDevice(MakeFileAudioCaptureDevice(tone, false));
    ASSERT_EQ(player->startPPTTalk(), 0);
    ASSERT_TRUE(dev.WaitForLine("talk frame len=320", 10000));
    // The whole second, less what the last frame of 320 codes does not hold.
    ASSERT_TRUE(PumpUntil([&] { return ReadAll(kept).size() >= 7680; }, 20000)) << ReadAll(kept).size();
    EXPECT_EQ(player->stopPPTTalk(), 0);
    EXPECT_TRUE(player->stopUntilDone());
  }
  VXSSetCameraProvider(nullptr);
  NPC_F_NXTP_SYN_DestroyProtocolBusServer(syn);
  // sox's decoding of what the device kept is the tone, to A-law's precision.
  ASSERT_EQ(RunShell("sox -D -t raw -r 8000 -c 1 -e a-law " + Quote(kept) +
                     " -t raw -b 16 -e signed-integer -L " + Quote(back)), 0);
  const Bytes in = ReadAll(tone), out = ReadAll(back);
  ASSERT_GE(out.size(), 7680u * 2);
  double signal = 0, noise = 0;
  for (size_t i = 0; i + 1 < std::min(in.size(), out.size()); i += 2) {
    const double a = int16_t(in[i] | in[i + 1] << 8), b = int16_t(out[i] | out[i + 1] << 8);
    signal += a * a;
    noise += (a - b) * (a - b);
  }
  EXPECT_GT(10 * std::log10(signal / std::max(noise, 1.0)), 30.0);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  npc::test::UseSoftwareGl();
  npc::test::XvfbServer xvfb;
  g_display = xvfb.Start() && npc::test::HaveTool("ffmpeg");
  if (!g_display) return RUN_ALL_TESTS();
  int rc;
  {
    QApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
  }
  return rc;
}
