// A user of the local lists (no server) under the test's own Xvfb: in the
// Device Manager tab a directory is added, then the ZVSP device simulator
// as an IP device in it; the tree shows both, and in the Live Play tab the
// device's channel plays the simulator's clip (pixels compared with
// ffmpeg's picture of it). Screenshots of the X screen and of the panes
// land in <build>/test-scratch/device_manager_local/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <dlfcn.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/ClientFacade.h"
#include "app/DeviceViewController.h"
#include "app/DisplayManager.h"
#include "app/LiveViewController.h"
#include "app/MainWindowController.h"
#include "app/PlayerController.h"
#include "app/ZVDeviceViewController.h"
#include "app/ZVDirectoryViewController.h"
#include "app/ZVManagerViewController.h"
#include "bridge/VXSClient.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/PaneCheck.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"
#include "tests/support/XvfbServer.h"

using namespace npc::test::media;
using npc::test::PeerProcess;
using namespace vigil;

namespace {
// Set once in main() before the tests run; the test consults it before it touches a widget,
// because without a display there is no QApplication.
bool g_display = false;
// Must agree with the size given to ffmpeg and to the simulator, since the reference picture is
// compared using these dimensions.
constexpr int kW = 320, kH = 240;
constexpr int kLong = 30000;

// Searches depth first, testing a node before its children, and returns the first match or null.
// Names must therefore be unique in the tree for the result to be clear. A node may have no child
// list at all, hence the test before descending.
VXSDevNodeRef Find(const std::vector<VXSDevNodeRef>& nodes, const std::string& name) {
  for (const VXSDevNodeRef& n : nodes) {
    if (n->nodeName == name) return n;
    if (n->childNodes)
      if (VXSDevNodeRef c = Find(*n->childNodes, name)) return c;
  }
  return nullptr;
}

// The X screen as the user sees it.
void GrabScreen(const std::string& dir, const std::string& name) {
  // Lets pending paints happen first, or the capture could show an older state of the window.
  QApplication::processEvents();
  EXPECT_EQ(RunShell("import -window root " + Quote(dir + "/" + name)), 0) << name;
}

// Replaces the field's present text with simulated key presses instead of setText(), so the input
// passes through the widget's own key handling as a user's would.
void Type(QLineEdit* field, const QString& text) {
  field->setFocus();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, text);
}

TEST(DeviceManagerLocal, AUserOfTheLocalListsAddsTheDemoDeviceAndPlaysIt) {
  NPC_NEED_TOOL(g_display, "Xvfb, ffmpeg and import");
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  const std::string dir = npc::test::MakeScratchDir("device_manager_local");
  // Set before the client is made, so data placed by this variable goes to the scratch directory
  // and not to the home of whoever runs the test.
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  auto settings = std::make_shared<npc::platform::SettingsStore>(QString::fromStdString(dir + "/settings.ini"));
  npc::platform::SettingsStore::setShared(settings);
  auto alerts = std::make_shared<test::RecordingAlertSink>();
  npc::platform::AlertSink::setShared(alerts);
  const std::string clip = dir + "/bars.h264";
  // 100 frames at 25 a second make a clip of four seconds, which the simulator loops. A key frame
  // at least every 25 frames lets a player that joins midway start within about a second, and
  // there are no B-frames to reorder.
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i smptebars=size=320x240:rate=25 "
                     "-frames:v 100 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 " + Quote(clip)),
            0);
  Bytes ref = ReferenceYuyv(clip);
  // YUYV takes two bytes a pixel, so one picture is 320 * 240 * 2 = 153600 bytes; less would let
  // the later comparison read past the end.
  ASSERT_GE(ref.size(), size_t(kW) * kH * 2);
  PeerProcess device("zvsp_device.py", {"--password", "demo-cam", "--video", clip, "--width", "320",
                                         "--height", "240", "--fps", "25", "--loop"});
  ASSERT_TRUE(device.started());

  // The program's local sign-in: no server, any name.
  std::shared_ptr<ClientFacade> client = MakeLocalListsClient();
  ASSERT_EQ(client->initClient(), 0);
  client->setAddress(QStringLiteral("127.0.0.1"));  // the settings' server, never reached
  client->setPort(8300);
  client->setLanguage(QStringLiteral("English"));
  client->setCustomFlag(QStringLiteral("macclient"));
  client->setDeviceFlag(QStringLiteral("device-manager-local-test"));
  ASSERT_EQ(client->startServer(), 0);
  ASSERT_EQ(client->loginWithUser(QStringLiteral("demo"), QStringLiteral("x")), 0);
  ASSERT_EQ(client->fetchDeviceList(), 0);
  {
    // The window holds a reference to the client and lives in an inner scope, so it is gone before
    // the client and before the shared alert sink and settings are cleared.
    ZV2MainWindowController window(*client);
    window.resize(1270, 960);
    window.move(0, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.onMenuAction(1);  // "Device Manager"
    // The cast gives null if another kind of page is current, and the check below then stops the
    // test before it is used.
    auto* tab = dynamic_cast<ZVManagerViewController*>(window.currentViewController());
    ASSERT_NE(tab, nullptr);
    DeviceViewController* tree = tab->viewController();
    // The later check for exactly one top-level node depends on starting from an empty list.
    EXPECT_TRUE(tree->model()->devices().empty());

    // A directory under the root.
    ASSERT_TRUE(tree->selectNode(0));
    // The selection made just before decides where the new node goes: node 0 is the root here, and
    // the directory's own id is selected before the device is added.
    QTest::mouseClick(tab->addDirButton(), Qt::LeftButton);
    ZVDirectoryViewController* dirPage = tab->directoryViewController();
    ASSERT_NE(dirPage, nullptr);
    Type(dirPage->nameTextField(), QStringLiteral("Home"));
    QTest::mouseClick(dirPage->okButton(), Qt::LeftButton);
    // The add does not finish within the click, so the tree is polled with the event loop running.
    // If time runs out, the alerts shown so far are printed, as they may tell why.
    ASSERT_TRUE(test::WaitFor([&] { return Find(tree->model()->devices(), "Home") != nullptr; }, kLong))
        << alerts->messages.join(QStringLiteral("; ")).toStdString();
    // value() gives an empty string when there is no such entry, so a missing alert fails the
    // check instead of crashing. The directory's alert is entry 0 and the device's entry 1.
    EXPECT_EQ(alerts->messages.value(0), QStringLiteral("Add Success"));
    const VXSDevNodeRef home = Find(tree->model()->devices(), "Home");
    EXPECT_EQ(home->nodeType, kVXSNodeDirectory);
    EXPECT_EQ(tree->model()->devices().size(), 1u);  // the one directory, once

    // The demo device in it, by address and port: a DVR of one channel.
    ASSERT_TRUE(tree->selectNode(home->nodeId));
    QTest::mouseClick(tab->addIPButton(), Qt::LeftButton);
    ZVDeviceViewController* form = tab->deviceViewController();
    ASSERT_NE(form, nullptr);
    ASSERT_EQ(tab->shownPage(), form);
    Type(form->nameField(), QStringLiteral("Demo DVR"));
    Type(form->ipOrZVIDField(), QStringLiteral("127.0.0.1"));
    // The port is taken from the running simulator, so it must be started before the form is
    // filled in.
    Type(form->portField(), QString::number(device.port()));
    // Has to match the password the simulator was started with.
    Type(form->passwordField(), QStringLiteral("demo-cam"));
    Type(form->channelField(), QStringLiteral("1"));
    // Taken before saving, because the form is hidden once the add succeeds.
    GrabScreen(dir, "add_ip_device_form.png");
    QTest::mouseClick(form->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(test::WaitFor([&] { return Find(tree->model()->devices(), "Demo DVR") != nullptr; }, kLong))
        << alerts->messages.join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(alerts->messages.value(1), QStringLiteral("Add Success"));
    const VXSDevNodeRef dvr = Find(tree->model()->devices(), "Demo DVR");
    EXPECT_EQ(dvr->nodeType, kVXSNodeDvr);
    ASSERT_TRUE(dvr->childNodes && dvr->childNodes->size() == 1u);
    EXPECT_FALSE(form->isVisible());  // the form leaves the page after an add
    // Under the directory, and its connection as typed.
    {
      // Looks at the client's own list instead of the view's model, to show that the device was
      // stored beneath the directory. The tree lock covers the reading of the nodes and ends with
      // this block, before the query that follows.
      VXSClient& c = VXSClient::shareClient();
      VXSDevNodeArrayRef list = c.deviceList();
      auto lock = c.lockTree();
      ASSERT_TRUE(list);
      VXSDevNodeRef h = Find(*list, "Home");
      ASSERT_TRUE(h && h->childNodes);
      ASSERT_EQ(h->childNodes->size(), 1u);
      EXPECT_EQ((*h->childNodes)[0]->nodeName, "Demo DVR");
    }
    // The query fills in the item it is given, so it gets a copy and the node shown in the tree
    // stays as it was.
    VXSDevNodeItem info = *dvr;
    ASSERT_EQ(VXSClient::shareClient().queryDeviceNodeInfo(info), 0);
    EXPECT_EQ(info.iVendorId, 1009);
    EXPECT_EQ(info.sAddress, "127.0.0.1");
    EXPECT_EQ(info.iPort, device.port());
    // Its configuration page, on selecting it.
    ASSERT_TRUE(tree->selectNode(dvr->nodeId));
    EXPECT_EQ(tab->shownPage(), reinterpret_cast<QWidget*>(tab->deviceCfgViewController()));
    GrabScreen(dir, "device_manager_tree.png");

    // Live Play: the new device is in its tree and its channel plays.
    window.onMenuAction(0);
    auto* live = dynamic_cast<ZVLiveViewController*>(window.currentViewController());
    ASSERT_NE(live, nullptr);
    DeviceViewController* liveTree = live->deviceViewController();
    // Live Play has a tree and model of its own, so the device is looked up again here rather than
    // reusing the node from the other tab.
    const VXSDevNodeRef liveDvr = Find(liveTree->model()->devices(), "Demo DVR");
    ASSERT_NE(liveDvr, nullptr);
    ASSERT_TRUE(liveTree->selectNode(liveDvr->nodeId));
    // Connecting acts on the selected node, so the selection has to come first.
    liveTree->onConnectDevice();
    std::shared_ptr<PlayerController> players = live->playerController();
    // The player may not exist yet just after connecting, so the pointer is tested before its
    // state on each round.
    ASSERT_TRUE(test::WaitFor(
        [&] { return players->playerAt(0) && players->playerAt(0)->playerState() == 1; }, kLong));
    std::string why;
    // Repeated until the pane matches, since the first pictures may arrive after the player has
    // changed state. The reason for a mismatch is left in why and printed on failure, and the test
    // goes on so that the screenshots are still taken.
    EXPECT_TRUE(test::WaitFor(
        [&] {
          return test::PaneShowsClip(live->displayManager()->displayAtChannel(0), dir, ref.data(), kW,
                                     kH, "pane0", &why);
        },
        kLong))
        << why;
    const std::vector<std::string> lines = device.Lines();
    // The simulator's own output confirms that a live stream was requested from it. More than one
    // opening is accepted, as only the first matters here.
    EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("realplay open") != std::string::npos; }),
              1);
    // One picture is of the X screen and the next is the window as Qt renders it; comparing them
    // helps to tell a drawing fault from a display one.
    GrabScreen(dir, "live_play_screen.png");
    EXPECT_TRUE(window.grab().save(QString::fromStdString(dir + "/live_play_window.png"), "PNG"));
    window.tabViewDidSelectTabViewItem(0);
    // Background jobs finish and their queued events are delivered while the window and the client
    // still exist.
    npc::platform::Dispatch::globalPool().waitIdle();
    QApplication::processEvents();
  }
  npc::platform::AlertSink::setShared(nullptr);
  npc::platform::SettingsStore::setShared(nullptr);
}

}  // namespace

// The X server has to be up before QApplication is made, as that connects to the display.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  npc::test::UseSoftwareGl();
#if defined(__SANITIZE_ADDRESS__)
  // RTLD_NODELETE keeps these libraries mapped until the program ends, so that the sanitizer's
  // report at exit can still resolve addresses inside them. A path that does not exist just makes
  // dlopen return null, which is ignored.
  for (const char* dri : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                          "/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0"}) {
    dlopen(dri, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
  }
#endif
  npc::test::XvfbServer xvfb;
  // The tools are looked for only if the server started; one missing piece is enough to turn the
  // display test off.
  g_display = xvfb.Start() && npc::test::HaveTool("ffmpeg") && npc::test::HaveTool("import");
  // Runs without a QApplication, whose construction would abort the program when there is no
  // display.
  if (!g_display) return RUN_ALL_TESTS();
  int rc;
  {
    QApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
    // Pool jobs may still post to the application, so they are awaited before it is destroyed at
    // the end of this block; the X server, declared outside, outlives both.
    npc::platform::Dispatch::globalPool().waitIdle();
  }
  return rc;
}
