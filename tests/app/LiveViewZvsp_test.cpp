// The live view end to end under its own Xvfb: the real client signs in to the
// account-server simulator with the demo account whose tree holds the
// cameras of a ZVSP device simulator; a double click on the DVR fills four
// panes, then sixteen panes play; every pane's pixels are compared with
// ffmpeg's picture of the clip. PTZ press and release reach the device as
// direction and stop orders with the stored speed; stop all frees every slot;
// the view goes while sixteen panes play. Screenshots land in
// <build>/test-scratch/live_view_zvsp/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/ClientFacade.h"
#include "app/DeviceViewController.h"
#include "app/MainWindowController.h"
#include "app/DisplayManager.h"
#include "app/LiveViewController.h"
#include "app/PlayerController.h"
#include "app/SmallViews.h"
#include "bridge/VXSClient.h"
#include "media/OpenDisplay.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"
#include "tests/support/XvfbServer.h"

using namespace npc::test::media;
using npc::test::PeerProcess;
using namespace vigil;

namespace {
bool g_display = false;
constexpr int kW = 320, kH = 240;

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

// The share of pixels of r within tol of the reference on every channel.
double MatchShare(const QImage& a, const Bytes& rgb24, QRect r, int stride, int tol) {
  long good = 0, n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x, ++n) {
      const QRgb p = a.pixel(x, y);
      const uint8_t* q = rgb24.data() + (static_cast<size_t>(y) * stride + x) * 3;
      good += std::abs(qRed(p) - q[0]) <= tol && std::abs(qGreen(p) - q[1]) <= tol &&
              std::abs(qBlue(p) - q[2]) <= tol;
    }
  return n == 0 ? 0 : double(good) / n;
}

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
    VXSClient& c = VXSClient::shareClient();
    ASSERT_EQ(c.initClient(), 0);
    c.setAddress("127.0.0.1");
    c.setPort(static_cast<uint32_t>(account->port()));
    c.setLanguage("English");
    c.setCustomFlag("macclient");
    c.setDeviceFlag("live-view-test");
    c.startServer();
    ASSERT_EQ(c.loginWithUser("demo", "demo1234"), 0);
    ASSERT_EQ(c.fetchDeviceList(), 0);
  }
  void TearDown() override {
    npc::platform::Dispatch::globalPool().waitIdle();
    QApplication::processEvents();
    npc::platform::SettingsStore::setShared(nullptr);
  }

  // Every pane of the list shows the clip (its middle, away from the overlays).
  bool PanesShowTheClip(ZVLiveViewController& view, int panes, std::string* why) {
    for (int i = 0; i < panes; ++i) {
      OpenDisplay* pane = view.displayManager()->displayAtChannel(i);
      pane->update();
      QApplication::processEvents();
      const QImage shot = pane->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
      const int w = shot.width(), h = shot.height();
      if (w < 40 || h < 60) {
        *why = "pane " + std::to_string(i) + " is " + std::to_string(w) + "x" + std::to_string(h);
        return false;
      }
      const Bytes expect = PaneRgbReference(dir, ref422.data(), kW, kH, w, h);
      const double share = MatchShare(shot, expect, QRect(4, 24, w - 8, h - 48), w, 24);
      if (share < 0.85) {
        *why = "pane " + std::to_string(i) + " matches " + std::to_string(share);
        shot.save(QString::fromStdString(dir + "/pane" + std::to_string(i) + "_last.png"));
        return false;
      }
    }
    return true;
  }

  // The view as drawn, its GL panes included (a grab of the X screen shows
  // the panes black: they are composed inside the program).
  void SaveScreen(QWidget& view, const std::string& name) {
    QApplication::processEvents();
    const QPixmap shot = view.grab();
    EXPECT_TRUE(shot.save(QString::fromStdString(dir + "/" + name), "PNG")) << name;
  }

  static void TearDownTestSuite() {
    account.reset();
    device.reset();
    settings.reset();
  }
  static inline bool ready = false;
  static inline std::string dir, clip;
  static inline Bytes ref422;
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
  EXPECT_TRUE(PumpUntil(
      [&] {
        npc::platform::Dispatch::globalPool().waitIdle();
        return gone.expired();
      },
      30000));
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
    EXPECT_TRUE(PumpUntil(
        [&] {
          npc::platform::Dispatch::globalPool().waitIdle();
          return players.expired();
        },
        30000));
    window.closeTab(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  npc::test::UseSoftwareGl();
#if defined(__SANITIZE_ADDRESS__)
  for (const char* dri : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                          "/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0"}) {
    dlopen(dri, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
  }
#endif
  npc::test::XvfbServer xvfb;
  g_display = xvfb.Start() && npc::test::HaveTool("ffmpeg");
  if (!g_display) return RUN_ALL_TESTS();
  int rc;
  {
    QApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
    npc::platform::Dispatch::globalPool().waitIdle();
  }
  return rc;
}
