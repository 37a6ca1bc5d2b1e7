// The live view end to end under its own Xvfb: the real client signs in to the
// account-server simulator with the demo account whose tree holds the
// cameras of a ZVSP device simulator; a double click on the DVR fills four
// panes, then sixteen panes play; every pane's pixels on the X screen (what
// the user sees, grabbed with ImageMagick's import) are compared with
// ffmpeg's picture of the clip: after every layout button, a double click and
// its undo, full screen and Escape, driven by xdotool. PTZ press and release
// reach the device as direction and stop orders with the stored speed; stop
// all frees every slot; the view goes while sixteen panes play. A device that
// goes away shows its failure in every pane and plays again once it is back;
// a recording plays at the camera's speed and ends by time. Screenshots land
// in <build>/test-scratch/live_view_zvsp/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QFontMetrics>
#include <QImage>
#include <QScreen>
#include <QTest>


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "app/ClientFacade.h"
#include "app/DeviceViewController.h"
#include "app/MainWindowController.h"
#include "app/DisplayManager.h"
#include "app/LiveLayoutMemory.h"
#include "app/LiveViewController.h"
#include "app/PlayerController.h"
#include "app/SmallViews.h"
#include "bridge/VXSClient.h"
#include "media/OpenDisplay.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "tests/app/XvfbAppMain.h"
#include "tests/app/ScreenTestSupport.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test::media;
using npc::test::PeerProcess;
using namespace vigil;
using vigil::test::GrabScreen;
using vigil::test::MatchShare;
using vigil::test::PumpUntil;

namespace {
bool g_display = false;
constexpr int kW = 320, kH = 240;
// How long a relayout may take to reach the screen with the pictures. A pane
// that went black stayed black until the window was resized, so the long
// time-out tells the fault apart as well as a short one would, and holds on a
// busy machine; the time each took is printed (about half a second here).
constexpr int kOnScreenMs = 20000;

uint32_t FindNode(const std::vector<VXSDevNodeRef>& nodes, const std::string& name) {
  for (const VXSDevNodeRef& n : nodes) {
    if (n->nodeName == name) return n->nodeId;
    if (n->childNodes) {
      const uint32_t id = FindNode(*n->childNodes, name);
      if (id != 0xFFFFFFFFu) return id;
    }
  }
  return 0xFFFFFFFFu;
}

void CollectCameras(const std::vector<VXSDevNodeRef>& nodes, std::vector<VXSDevNodeRef>* out) {
  for (const VXSDevNodeRef& n : nodes) {
    if ((n->nodeType == kVXSNodeCamera || n->nodeType == kVXSNodeIpc) && !n->devId.empty())
      out->push_back(n);
    if (n->childNodes) CollectCameras(*n->childNodes, out);
  }
}

// Counts the pictures each pane puts into its texture (GUI thread).
struct Uploads : OpenDisplayUploadObserver {
  std::map<OpenDisplay*, int> count;
  void pictureUploaded(OpenDisplay* view, const uint8_t*, int, int) override { ++count[view]; }
};

int Count(PeerProcess& p, const std::string& text, int atLeast = 0) {
  return int(p.CountPrinted(npc::test::Contains(text), size_t(atLeast)));
}

class LiveViewZvsp : public ::testing::Test {
 protected:
  // The peers and the sign-in are the program's: made by the first test.
  void SetUp() override {
    NPC_NEED_TOOL(g_display, "Xvfb (or ffmpeg)");
    if (!ready) {
      ASSERT_NO_FATAL_FAILURE(BringUp());
      if (HasFatalFailure()) return;
      ready = true;
    }
    npc::platform::SettingsStore::setShared(settings);
  }
  void BringUp() {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    dir = npc::test::MakeScratchDir("live_view_zvsp");
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    settings = std::make_shared<npc::platform::SettingsStore>(QString::fromStdString(dir + "/settings.ini"));
    npc::platform::SettingsStore::setShared(settings);
    settings->set(QStringLiteral("serverptzspeed"), 5);
    // A still pattern: whatever frame a pane shows is the reference frame.
    clip = dir + "/bars.h264";
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i smptebars=size=320x240:rate=25 "
                       "-frames:v 100 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 " +
                       Quote(clip)), 0);
    Bytes ref = ReferenceYuyv(clip);
    ASSERT_GE(ref.size(), size_t(kW) * kH * 2);
    ref.resize(size_t(kW) * kH * 2);
    ref422 = ref;
    device = std::make_unique<PeerProcess>(
        "zvsp_device.py", std::vector<std::string>{"--password", "123456", "--video", clip,
                                                   "--width", "320", "--height", "240", "--fps",
                                                   "25", "--loop"});
    ASSERT_TRUE(device->started());
    account = std::make_unique<PeerProcess>(
        "account_server/main.py",
        std::vector<std::string>{"--demo", "--demo-zvsp",
                                 "127.0.0.1:" + std::to_string(device->port()) + ":admin:123456"});
    ASSERT_TRUE(account->started());
    vigil::test::SignInDemo(account->port(), "live-view-test");
  }
  void TearDown() override {
    npc::platform::Dispatch::globalPool().waitIdle();
    QApplication::processEvents();
    npc::platform::SettingsStore::setShared(nullptr);
  }

  // The X screen as the user sees it, saved under the name.
  QImage Screen(const std::string& name) {
    QApplication::processEvents();
    return GrabScreen(dir + "/" + name);
  }
  static QRect OnScreen(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }
  // ffmpeg's picture of the clip at a pane's size.
  const Bytes& Reference(QSize size) {
    auto it = refs.find({size.width(), size.height()});
    if (it == refs.end())
      it = refs.emplace(std::make_pair(size.width(), size.height()),
                        PaneRgbReference(dir, ref422.data(), kW, kH, size.width(), size.height()))
               .first;
    return it->second;
  }
  // The panes show the clip on the X screen (their middle, away from the
  // overlays); the screen is saved under the name.
  bool PanesOnScreen(VXDisplayManager* grid, const std::vector<int>& panes, std::string* why,
                     const std::string& name) {
    const QImage shot = Screen(name);
    if (shot.isNull()) {
      *why = "no screenshot";
      return false;
    }
    for (int i : panes) {
      OpenDisplay* pane = grid->displayAtChannel(i);
      const QRect r = OnScreen(pane);
      if (!pane->isVisible() || r.width() < 40 || r.height() < 60 ||
          !shot.rect().contains(r)) {
        *why = "pane " + std::to_string(i) + " is not on the screen";
        return false;
      }
      const QImage cut = shot.copy(r);
      const Bytes& expect = Reference(r.size());
      const double share =
          MatchShare(cut, expect, QRect(4, 24, r.width() - 8, r.height() - 48), r.width(), 24);
      if (share < 0.85) {
        *why = "pane " + std::to_string(i) + " matches " + std::to_string(share) + " on the screen";
        return false;
      }
    }
    return true;
  }
  bool PanesShowTheClip(ZVLiveViewController& view, int panes, std::string* why) {
    std::vector<int> list;
    for (int i = 0; i < panes; ++i) list.push_back(i);
    return PanesOnScreen(view.displayManager(), list, why, "panes_last.png");
  }
  void SaveScreen(QWidget&, const std::string& name) { EXPECT_FALSE(Screen(name).isNull()) << name; }

  // Real input through the X server, as a user gives it.
  static void ClickAt(QPoint global, int clicks = 1) {
    ASSERT_EQ(RunShell("xdotool mousemove " + std::to_string(global.x()) + " " +
                       std::to_string(global.y()) + " click --repeat " + std::to_string(clicks) +
                       " --delay 80 1"),
              0);
  }
  static void Click(const QWidget* w, int clicks = 1) {
    ClickAt(w->mapToGlobal(w->rect().center()), clicks);
  }
  static void Key(const std::string& key) { ASSERT_EQ(RunShell("xdotool key " + key), 0); }

  // Pixels of a pane's area on the screen that pass a test.
  static int CountPixels(const QImage& shot, QRect r, bool (*test)(QRgb)) {
    int n = 0;
    r = r.intersected(shot.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) n += test(shot.pixel(x, y));
    return n;
  }

  // A live view at the top left of the screen, shown; its four first panes
  // play the DVR's channels (chosen with the layout button first, before
  // any video).
  std::unique_ptr<ZVLiveViewController> FourPlaying() {
    auto view = std::make_unique<ZVLiveViewController>();
    view->resize(1270, 900);
    view->move(0, 0);
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    DeviceViewController* tree = view->deviceViewController();
    const uint32_t dvr = FindNode(tree->model()->devices(), "Front DVR");
    EXPECT_NE(dvr, 0xFFFFFFFFu);
    Click(view->layoutButton(4));
    EXPECT_TRUE(PumpUntil([&] { return view->displayManager()->curLayout() == 4; }, 10000));
    EXPECT_TRUE(tree->selectNode(dvr));
    tree->onConnectDevice();
    EXPECT_TRUE(PumpUntil([&] { return AllPlaying(*view->playerController(), 4); }, 30000));
    return view;
  }
  // The slots are gone (their stops ended) within the long time-out.
  static bool Released(const std::weak_ptr<PlayerController>& players) {
    return PumpUntil(
        [&] {
          npc::platform::Dispatch::globalPool().waitIdle();
          return players.expired();
        },
        30000);
  }
  static bool AllPlaying(const PlayerController& players, int n) {
    for (int i = 0; i < n; ++i)
      if (!players.playerAt(i) || players.playerAt(i)->playerState() != 1) return false;
    return true;
  }

  static void TearDownTestSuite() {
    account.reset();
    device.reset();
    settings.reset();
  }
  static inline bool ready = false;
  static inline std::string dir, clip;
  static inline Bytes ref422;
  static inline std::map<std::pair<int, int>, Bytes> refs;
  static inline std::shared_ptr<npc::platform::SettingsStore> settings;
  static inline std::unique_ptr<PeerProcess> device, account;
};

TEST_F(LiveViewZvsp, FourAndSixteenPanesPlayPtzReachesTheDeviceAndTheViewGoesWhilePlaying) {
  auto view = std::make_unique<ZVLiveViewController>();
  view->setWindowTitle(QStringLiteral("Live Play"));
  view->resize(1270, 900);
  view->move(0, 0);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  DeviceViewController* tree = view->deviceViewController();
  ASSERT_EQ(tree->model()->rowCount({}), 1);
  const uint32_t dvr = FindNode(tree->model()->devices(), "Front DVR");
  ASSERT_NE(dvr, 0xFFFFFFFFu);
  std::vector<VXSDevNodeRef> cameras;
  CollectCameras(tree->model()->devices(), &cameras);
  ASSERT_EQ(cameras.size(), 5u);  // four channels and the IPC

  // Four panes: a double click on the DVR starts its channels in panes 0 to 3.
  view->layoutButton(4)->click();
  ASSERT_TRUE(tree->selectNode(dvr));
  tree->onConnectDevice();
  std::shared_ptr<PlayerController> players = view->playerController();
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (int i = 0; i < 4; ++i)
          if (!players->playerAt(i) || players->playerAt(i)->playerState() != 1) return false;
        return true;
      },
      30000));
  std::string why;
  EXPECT_TRUE(PumpUntil([&] { return PanesShowTheClip(*view, 4, &why); }, 20000)) << why;
  EXPECT_GE(Count(*device, "realplay open", 4), 4);
  SaveScreen(*view, "four_panes.png");

  // PTZ on the selected pane's camera: press, then release, with the stored speed.
  view->displayManager()->changeSelectedToChannel(1);
  VXButton* up = view->ptzViewController()->directionButton(21);
  ASSERT_NE(up, nullptr);
  QTest::mousePress(up, Qt::LeftButton);
  QTest::mouseRelease(up, Qt::LeftButton);
  EXPECT_TRUE(PumpUntil([&] { return Count(*device, "ptz ch=1") >= 2; }, 15000));
  {
    const std::vector<std::string> ptz =
        npc::test::Matching(device->LinesPrinted(), npc::test::Contains("ptz "));
    ASSERT_EQ(ptz.size(), 2u);
    EXPECT_NE(ptz[0].find("ptz ch=1 cmd=21 p=5,"), std::string::npos) << ptz[0];
    EXPECT_NE(ptz[1].find("ptz ch=1 cmd=0 p=5,"), std::string::npos) << ptz[1];
  }

  // Sixteen panes: the same cameras again, each pane with a player of its own.
  view->layoutButton(16)->click();
  for (int i = 4; i < 16; ++i)
    npc::platform::NotificationCenter::defaultCenter().post(
        npc::platform::Notifications::kNewPlayerStartLive, nullptr,
        {{"deviceNode", cameras[static_cast<size_t>(i) % cameras.size()]}, {"index", i}});
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (int i = 0; i < 16; ++i)
          if (!players->playerAt(i) || players->playerAt(i)->playerState() != 1) return false;
        return true;
      },
      60000));
  EXPECT_TRUE(PumpUntil([&] { return PanesShowTheClip(*view, 16, &why); }, 30000)) << why;
  PumpUntil([] { return false; }, 700);  // a status tick or so for the titles
  SaveScreen(*view, "sixteen_panes.png");

  // Full screen takes the grid over the whole screen; Escape brings it back.
  VXDisplayManager* grid = view->displayManager();
  view->onFullScreen();
  EXPECT_TRUE(PumpUntil([&] { return grid->isWindow() && grid->width() == 1280; }, 10000))
      << grid->width() << "x" << grid->height();
  EXPECT_TRUE(grid->isFullScreen());
  EXPECT_EQ(grid->displayAtChannel(0)->width(), 1280 / 4);
  QTest::keyClick(grid, Qt::Key_Escape);
  EXPECT_FALSE(grid->isFullScreen());
  EXPECT_EQ(grid->parentWidget(), view.get());
  EXPECT_TRUE(PumpUntil([&] { return PanesShowTheClip(*view, 16, &why); }, 30000)) << why;

  // Stop all frees every slot.
  view->onStopAll();
  EXPECT_TRUE(PumpUntil(
      [&] {
        for (int i = 0; i < 16; ++i)
          if (players->playerAt(i)) return false;
        return true;
      },
      30000));
  // Start all brings the sixteen back; then the view goes while they play, as at a tab switch.
  view->onStartAll();
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (int i = 0; i < 16; ++i)
          if (!players->playerAt(i) || players->playerAt(i)->playerState() != 1) return false;
        return true;
      },
      60000));
  std::weak_ptr<PlayerController> gone = players;
  players.reset();
  view->stopBeforeRemoval();
  view.reset();
  EXPECT_TRUE(Released(gone));
}

// Every layout button, a double click and its undo, full screen and Escape,
// each by real input: within moments the X screen shows the picture in every
// playing pane that the layout shows.
TEST_F(LiveViewZvsp, EveryRelayoutKeepsThePicturesOnTheScreen) {
  NPC_NEED_TOOL(npc::test::HaveTool("xdotool") && npc::test::HaveTool("import"),
                "xdotool and ImageMagick's import");
  std::unique_ptr<ZVLiveViewController> view = FourPlaying();
  ASSERT_FALSE(HasFailure());
  VXDisplayManager* grid = view->displayManager();
  std::string why;
  // The layout was chosen before any video: the first pictures on the screen.
  ASSERT_TRUE(PumpUntil([&] { return PanesOnScreen(grid, {0, 1, 2, 3}, &why, "layout_4_first.png"); },
                        20000))
      << why;
  // The playing panes a layout shows.
  auto shown = [&](int layout) {
    std::vector<int> panes;
    for (int i = 0; i < std::min(layout, 4); ++i) panes.push_back(i);
    return panes;
  };
  auto expectOnScreen = [&](const std::vector<int>& panes, const std::string& name) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(PumpUntil([&] { return PanesOnScreen(grid, panes, &why, name); }, kOnScreenMs))
        << name << ": " << why;
    std::printf("%s: on the screen after %lld ms\n", name.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
  };
  for (int layout : {1, 4, 6, 8, 9, 16, 4}) {
    Click(view->layoutButton(layout));
    ASSERT_TRUE(PumpUntil([&] { return grid->curLayout() == layout; }, 10000)) << layout;
    expectOnScreen(shown(layout), "layout_" + std::to_string(layout) + ".png");
  }
  // A double click enlarges pane 1; another brings the grid back.
  Click(grid->displayAtChannel(1), 2);
  ASSERT_TRUE(PumpUntil([&] { return grid->isExclusiveMode(); }, 10000));
  EXPECT_EQ(grid->currentSelected(), 1u);
  expectOnScreen({1}, "enlarged.png");
  EXPECT_EQ(OnScreen(grid->displayAtChannel(1)).size(), grid->size());
  Click(grid->displayAtChannel(1), 2);
  ASSERT_TRUE(PumpUntil([&] { return !grid->isExclusiveMode(); }, 10000));
  expectOnScreen({0, 1, 2, 3}, "enlarged_undone.png");
  // Full screen: the grid over the whole screen; Escape brings it back.
  Click(view->fullScreenButton());
  ASSERT_TRUE(PumpUntil([&] { return grid->isWindow() && grid->width() == 1280; }, 10000))
      << grid->width() << "x" << grid->height();
  expectOnScreen({0, 1, 2, 3}, "full_screen.png");
  EXPECT_EQ(OnScreen(grid->displayAtChannel(0)).size(), QSize(640, 512));
  Key("Escape");
  ASSERT_TRUE(PumpUntil([&] { return !grid->isFullScreen(); }, 10000));
  EXPECT_EQ(grid->parentWidget(), view.get());
  expectOnScreen({0, 1, 2, 3}, "full_screen_left.png");
  view.reset();
}

// The device goes away while four panes play: every pane shows the failure
// title on the screen; back on the same port, every pane plays again by
// itself.
TEST_F(LiveViewZvsp, ALostDeviceShowsItsFailureAndPlaysAgainOnceBack) {
  NPC_NEED_TOOL(npc::test::HaveTool("xdotool") && npc::test::HaveTool("import"),
                "xdotool and ImageMagick's import");
  std::unique_ptr<ZVLiveViewController> view = FourPlaying();
  ASSERT_FALSE(HasFailure());
  VXDisplayManager* grid = view->displayManager();
  std::shared_ptr<PlayerController> players = view->playerController();
  std::string why;
  ASSERT_TRUE(PumpUntil([&] { return PanesOnScreen(grid, {0, 1, 2, 3}, &why, "before_loss.png"); },
                        20000))
      << why;
  const int port = device->port();
  device.reset();  // killed
  // Within the failed ticks before a restart (21 ticks of 0.5 s), each pane
  // reports the failure and shows its title: white text in the top-left.
  const QString fail = PlayerController::titleForState(3);
  const QFontMetrics fm(QFont(QStringLiteral("Helvetica"), 10));
  const QRect titleBox(3, 3, fm.horizontalAdvance(fail) + 6, 18);
  auto whiteText = [](QRgb p) { return qRed(p) > 225 && qGreen(p) > 225 && qBlue(p) > 225; };
  EXPECT_TRUE(PumpUntil(
      [&] {
        for (int i = 0; i < 4; ++i)
          if (!players->playerAt(i) || players->playerAt(i)->playerState() != 3) return false;
        const QImage shot = Screen("device_lost.png");
        for (int i = 0; i < 4; ++i) {
          const QRect pane = OnScreen(grid->displayAtChannel(i));
          if (CountPixels(shot, titleBox.translated(pane.topLeft()), whiteText) < 15) return false;
        }
        return true;
      },
      10000))
      << "the failure is not on the screen";
  // The device comes back on the same port: no click, every pane plays again.
  device = std::make_unique<PeerProcess>(
      "zvsp_device.py",
      std::vector<std::string>{"--port", std::to_string(port), "--password", "123456", "--video",
                               clip, "--width", "320", "--height", "240", "--fps", "25", "--loop"},
      false);
  ASSERT_TRUE(device->started());
  Uploads uploads;
  OpenDisplay::setUploadObserver(&uploads);
  // Fresh pictures in every pane (not the last one before the loss), the
  // clip on the screen and the failure title gone from it.
  EXPECT_TRUE(PumpUntil(
      [&] {
        if (!AllPlaying(*players, 4)) return false;
        for (int i = 0; i < 4; ++i)
          if (uploads.count[grid->displayAtChannel(i)] < 10) return false;
        if (!PanesOnScreen(grid, {0, 1, 2, 3}, &why, "device_back.png")) return false;
        const QImage shot = Screen("device_back.png");
        for (int i = 0; i < 4; ++i) {
          const QRect pane = OnScreen(grid->displayAtChannel(i));
          if (CountPixels(shot, titleBox.translated(pane.topLeft()), whiteText) > 2) return false;
        }
        return true;
      },
      30000))
      << why;
  OpenDisplay::setUploadObserver(nullptr);
  view.reset();
}

// A recording by the record button of a 25 fps camera, limited to 10 s by
// the settings: it ends by itself after 10 s of wall time, plays for as long
// at 25 frames a second, and its record mark leaves the screen.
TEST_F(LiveViewZvsp, ARecordingPlaysAtTheCamerasSpeedAndEndsByTime) {
  NPC_NEED_TOOL(npc::test::HaveTool("xdotool") && npc::test::HaveTool("import") &&
                    npc::test::HaveTool("ffprobe"),
                "xdotool, ImageMagick's import and ffprobe");
  const std::string recDir = dir + "/Record";
  std::filesystem::remove_all(recDir);
  settings->set(QStringLiteral("kRecordPath"), QString::fromStdString(recDir));
  settings->set(QStringLiteral("kMaxMinRecord"), 10);
  std::unique_ptr<ZVLiveViewController> view = FourPlaying();
  ASSERT_FALSE(HasFailure());
  VXDisplayManager* grid = view->displayManager();
  std::shared_ptr<PlayerController> players = view->playerController();
  Click(grid->displayAtChannel(2));
  ASSERT_TRUE(PumpUntil([&] { return grid->currentSelected() == 2; }, 10000));
  // The mark: red text at the pane's top right (the clip has no red there).
  const QRect pane = OnScreen(grid->displayAtChannel(2));
  const QRect markBox(pane.right() - 110, pane.top() + 2, 100, 24);
  auto red = [](QRgb p) { return qRed(p) > 200 && qGreen(p) < 80 && qBlue(p) < 80; };
  const auto t0 = std::chrono::steady_clock::now();
  Click(view->recordButton());
  ASSERT_TRUE(PumpUntil([&] { return players->playerAt(2) && players->playerAt(2)->isRecording(); },
                        10000));
  EXPECT_TRUE(PumpUntil([&] { return CountPixels(Screen("recording.png"), markBox, red) >= 20; },
                        10000))
      << "no record mark on the screen";
  ASSERT_TRUE(PumpUntil([&] { return !players->playerAt(2)->isRecording(); }, 30000));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(PumpUntil([&] { return CountPixels(Screen("recording_ended.png"), markBox, red) == 0; },
                        10000))
      << "the record mark stayed on the screen";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(recDir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const Probe pr = ProbeFile(files[0]);
  EXPECT_EQ(pr.rFrameRate, "25/1");
  const double duration = std::stod(pr.duration);
  EXPECT_NEAR(duration, 10.0, 0.5) << "recorded for " << wall << " s of wall time";
  EXPECT_LE(duration, wall + 0.5);
  view.reset();
  settings->remove(QStringLiteral("kMaxMinRecord"));
}

// Auto play: the cameras that played in a layout of four when the program
// last ended play again in the same panes at the next start: the main window
// made after the sign-in opens on its "Live Play" tab, from the settings file
// alone, with no click; a kept camera no longer in the tree is skipped.
TEST_F(LiveViewZvsp, AutoPlayStartsTheLastLayoutsCamerasAtTheNextStart) {
  NPC_NEED_TOOL(npc::test::HaveTool("import"), "ImageMagick's import");
  struct AutoPlayOff {
    ~AutoPlayOff() { npc::platform::ConfigParamTool::setIsAutoPlay(false); }
  } off;
  {
    std::unique_ptr<ZVLiveViewController> last = FourPlaying();
    ASSERT_FALSE(HasFailure());
    VXSDevNodeItem gone;
    gone.devId = "NO-SUCH-CAMERA";
    LiveLayoutMemory::savePane(9, gone);
    npc::platform::ConfigParamTool::setIsAutoPlay(true);
    last->stopBeforeRemoval();  // the program ends
  }
  npc::platform::Dispatch::globalPool().waitIdle();
  // The next start reads the settings file afresh.
  auto next = std::make_shared<npc::platform::SettingsStore>(settings->fileName());
  npc::platform::SettingsStore::setShared(next);
  BridgeClient client;
  ZV2MainWindowController window(client);
  window.resize(1270, 1000);
  window.move(0, 0);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* view = dynamic_cast<ZVLiveViewController*>(window.currentViewController());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->displayManager()->curLayout(), 4);
  ASSERT_TRUE(PumpUntil([&] { return AllPlaying(*view->playerController(), 4); }, 30000));
  std::string why;
  EXPECT_TRUE(PumpUntil([&] { return PanesShowTheClip(*view, 4, &why); }, 20000)) << why;
  SaveScreen(window, "auto_play.png");
  EXPECT_EQ(view->playerController()->playerAt(9), nullptr);
  EXPECT_FALSE(next->contains(QStringLiteral("kLivePane9")));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(next->contains(QStringLiteral("kLivePane%1").arg(i))) << i;
  std::weak_ptr<PlayerController> players = view->playerController();
  window.tabViewDidSelectTabViewItem(0);  // the start page
  EXPECT_TRUE(Released(players));
  window.closeTab(1);
  npc::platform::SettingsStore::setShared(settings);
}

// As the user does it: the main window's "Live Play" tab, sixteen panes, then
// the start page and back while they play, and the tab closed.
TEST_F(LiveViewZvsp, TabSwitchesWhileSixteenPanesPlay) {
  BridgeClient client;
  ZV2MainWindowController window(client);
  window.resize(1270, 1000);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (int round = 0; round < 3; ++round) {
    window.onMenuAction(0);  // "Live Play"
    auto* view = dynamic_cast<ZVLiveViewController*>(window.currentViewController());
    ASSERT_NE(view, nullptr);
    std::vector<VXSDevNodeRef> cameras;
    CollectCameras(view->deviceViewController()->model()->devices(), &cameras);
    ASSERT_EQ(cameras.size(), 5u);
    for (int i = 0; i < 16; ++i)
      npc::platform::NotificationCenter::defaultCenter().post(
          npc::platform::Notifications::kNewPlayerStartLive, nullptr,
          {{"deviceNode", cameras[static_cast<size_t>(i) % cameras.size()]}, {"index", i}});
    std::weak_ptr<PlayerController> players = view->playerController();
    // Some panes playing, some still connecting: the tab goes now.
    ASSERT_TRUE(PumpUntil(
        [&] {
          auto p = players.lock();
          return p && p->playerAt(0) && p->playerAt(0)->playerState() == 1;
        },
        30000));
    if (round == 2) {
      std::string why;
      EXPECT_TRUE(PumpUntil([&] { return PanesShowTheClip(*view, 16, &why); }, 30000)) << why;
      SaveScreen(window, "main_window_sixteen_panes.png");
    }
    window.tabViewDidSelectTabViewItem(0);  // the start page
    EXPECT_EQ(window.currentViewController(), nullptr);
    EXPECT_TRUE(Released(players));
    window.closeTab(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return vigil::test::RunGlOnOwnXServer(argc, argv, &g_display, {"ffmpeg"});
}
