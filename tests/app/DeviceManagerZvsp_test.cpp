// The Device Manager tab end to end under the test's own Xvfb with the real
// client and the ZVSP device simulator:
// - signed in to the account-server simulator: a directory, a cloud device
//   and an IP device (the ZVSP simulator) are added, the IP device renamed
//   and its connection changed, the cloud device deleted; each change is
//   seen in both open trees (the tab's and the live view's) and at the
//   simulator, and the IP device plays in the live view;
// - on the local lists (no server): a directory and the ZVSP simulator are
//   added in the main window's tab, and the device plays in its Live Play tab.
// Pixels of the panes are compared with ffmpeg's picture of the clip.
// Screenshots of the X screen land in <build>/test-scratch/device_manager_server/
// and .../device_manager_local/.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>


#include <cstdio>
#include <string>

#include "app/ClientFacade.h"
#include "app/DeviceViewController.h"
#include "app/DisplayManager.h"
#include "app/LiveViewController.h"
#include "app/MainWindowController.h"
#include "app/PlayerController.h"
#include "app/ZVDeviceConfigViewController.h"
#include "app/ZVDeviceViewController.h"
#include "app/ZVDirectoryViewController.h"
#include "app/ZVManagerViewController.h"
#include "bridge/VXSClient.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/PaneCheck.h"
#include "tests/app/XvfbAppMain.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test::media;
using npc::test::PeerProcess;
using namespace vigil;

namespace {
// Filled in through the pointer main hands to RunGlOnOwnXServer, and read by SetUp before a test
// does any work.
bool g_display = false;
// The picture size is repeated in the ffmpeg command and in the simulators' --width and --height
// arguments. All of them have to agree, since the pixels of a pane are compared with ref as kW by
// kH at two bytes a pixel.
constexpr int kW = 320, kH = 240;
// Limit for waits on what other processes, the pool or the event loop must deliver. It bounds a
// failing run; a condition that is met ends its wait earlier.
constexpr int kLong = 30000;

// Searches depth first, a node before its children, and returns the first match, or null when no
// node has the name. Duplicates are not told apart, so the tests give each node they add a name of
// its own. The result shares ownership of the node, which therefore stays readable after it has
// left the tree.
VXSDevNodeRef Find(const std::vector<VXSDevNodeRef>& nodes, const std::string& name) {
  for (const VXSDevNodeRef& n : nodes) {
    if (n->nodeName == name) return n;
    // A node may have no child array at all, so the pointer is tested before the recursion
    // dereferences it.
    if (n->childNodes)
      if (VXSDevNodeRef c = Find(*n->childNodes, name)) return c;
  }
  return nullptr;
}

// Handling one batch of events can queue further ones, such as layout followed by paint, so
// several rounds run before the picture is taken. A failed grab is reported but does not end the
// test.
void GrabScreen(const std::string& dir, const std::string& name) {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_FALSE(test::GrabScreen(dir + "/" + name).isNull()) << name;
}

// Sends key events to the field as a user would, where setText would bypass the input path and
// emit no textEdited. Selecting everything and pressing Backspace first removes what a template or
// an earlier step left there; in an empty field that does nothing.
void Type(QLineEdit* field, const QString& text) {
  field->setFocus();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClicks(field, text);
}

// Both trees show the node (or, absent, neither does).
bool InBothTrees(DeviceViewController* a, DeviceViewController* b, const std::string& name, bool present = true) {
  // Both trees are tested in the same poll, so a state where one has changed and the other has not
  // satisfies neither value of present. With present false the wait lasts until the name is
  // missing from both.
  return test::WaitFor([&] {
    return (Find(a->model()->devices(), name) != nullptr) == present &&
           (Find(b->model()->devices(), name) != nullptr) == present;
  }, kLong);
}

// The clip both devices stream, the scratch folder, the settings and the
// recorded alerts of one test.
class DeviceManagerZvsp : public ::testing::Test {
 protected:
  // The scratch setup is not done here because Prepare needs a folder name from the test; the test
  // body calls it first.
  void SetUp() override { NPC_NEED_TOOL(g_display, "Xvfb, ffmpeg and import"); }
  // Returns the scratch folder, and therefore checks with EXPECT: the ASSERT macros return without
  // a value and do not compile in a function that has one.
  std::string Prepare(const std::string& name) {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    const std::string dir = npc::test::MakeScratchDir(name);
    // Set before the test touches the client, so that data kept under the XDG path goes to the
    // scratch folder and not to the user's home. The last argument replaces a value already in the
    // environment.
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    // The shared store is replaced by one on a file in the scratch folder, so a test neither reads
    // nor changes the settings of the person running it.
    settings = std::make_shared<npc::platform::SettingsStore>(QString::fromStdString(dir + "/settings.ini"));
    npc::platform::SettingsStore::setShared(settings);
    // The fixture keeps its own reference to the sink, which lets a test read the messages while
    // the program reaches the same object through setShared.
    alerts = std::make_shared<test::RecordingAlertSink>();
    npc::platform::AlertSink::setShared(alerts);
    clip = dir + "/bars.h264";
    // 100 frames at 25 a second make a clip of 4 seconds with a key frame each second, and without
    // B-frames the frames are stored in display order. The colour bars stand still, so it does not
    // matter which frame a pane shows when it is compared. The -y lets a new run replace the old
    // clip.
    EXPECT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i smptebars=size=320x240:rate=25 "
                       "-frames:v 100 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 " + Quote(clip)),
              0);
    ref = ReferenceYuyv(clip);
    // One YUYV frame takes 320 * 240 * 2 = 153600 bytes. The pane checks read that many from
    // ref.data(), so a shorter buffer would be read past its end.
    EXPECT_GE(ref.size(), size_t(kW) * kH * 2);
    return dir;
  }
  // The order matters: first the pool finishes its jobs, then the results they queued for this
  // thread are delivered, and then the shared objects are taken away. The dialog runner is reset
  // here as well, because a failed ASSERT can leave a test while its scripted one is still
  // installed.
  void TearDown() override {
    npc::platform::Dispatch::globalPool().waitIdle();
    QApplication::processEvents();
    npc::platform::DialogRunner::setShared(nullptr);
    npc::platform::AlertSink::setShared(nullptr);
    npc::platform::SettingsStore::setShared(nullptr);
  }
  std::shared_ptr<npc::platform::SettingsStore> settings;
  std::shared_ptr<test::RecordingAlertSink> alerts;
  std::string clip;
  Bytes ref;
};

// The steps build on each other: Garage holds both new devices, the IP device is found again by
// its id after the rename, and the live view plays it at the end. An edit is first awaited in the
// two trees and then looked for in the lines the account simulator prints, so a change that stays
// inside the client fails.
TEST_F(DeviceManagerZvsp, EditsReachTheServerAndEveryTree) {
  const std::string dir = Prepare("device_manager_server");
  ASSERT_FALSE(HasFatalFailure());
  // The password has to equal the one typed into the form for Gate DVR further down. Looping keeps
  // the stream going, since the steps before playback can take longer than the 4 second clip.
  PeerProcess device("zvsp_device.py", {"--password", "123456", "--video", clip, "--width", "320",
                                         "--height", "240", "--fps", "25", "--loop"});
  ASSERT_TRUE(device.started());
  PeerProcess account("account_server/main.py", {"--demo"});
  ASSERT_TRUE(account.started());
  VXSClient::shareClient().setConnectMode(0);
  test::SignInDemo(account.port(), "device-manager-test");
  // An ASSERT that fails inside a helper leaves just that helper, so the test asks here whether it
  // should go on.
  ASSERT_FALSE(HasFatalFailure());
  {
    // The inner scope destroys both views before TearDown runs and while the simulator processes
    // are still alive.
    ZVManagerViewController tab;
    tab.setWindowTitle(QStringLiteral("Device Manager"));
    tab.setGeometry(0, 0, 1000, 640);
    tab.show();
    ZVLiveViewController live;
    live.setWindowTitle(QStringLiteral("Live Play"));
    // The tab covers the rows from 0 to 640 and this window starts at 660, so a picture of the
    // screen shows both trees without overlap.
    live.setGeometry(0, 660, 900, 340);
    live.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
    DeviceViewController* tree = tab.viewController();
    DeviceViewController* liveTree = live.deviceViewController();
    // Proves that the sign-in delivered a tree; without it the later steps would fail for reasons
    // that are hard to read.
    ASSERT_NE(Find(tree->model()->devices(), "Front DVR"), nullptr);  // the demo tree

    // A directory under the root.
    ASSERT_TRUE(tree->selectNode(0));
    QTest::mouseClick(tab.addDirButton(), Qt::LeftButton);
    ZVDirectoryViewController* dirPage = tab.directoryViewController();
    ASSERT_NE(dirPage, nullptr);
    Type(dirPage->nameTextField(), QStringLiteral("Garage"));
    EXPECT_EQ(tab.shownPage(), dirPage);
    GrabScreen(dir, "directory_page.png");
    QTest::mouseClick(dirPage->okButton(), Qt::LeftButton);
    // The alerts are added to the failure text because a refused edit explains itself there, while
    // the wait alone would just report that time ran out.
    ASSERT_TRUE(InBothTrees(tree, liveTree, "Garage")) << alerts->messages.join("; ").toStdString();
    const VXSDevNodeRef garage = Find(tree->model()->devices(), "Garage");
    // parent=0 corresponds to selectNode(0) above: the node selected when the button is clicked
    // becomes the parent.
    EXPECT_TRUE(account.WaitForLine("ADD_NODE login=1000 type=0 parent=0 name=Garage", kLong));

    // A cloud device in it.
    ASSERT_TRUE(tree->selectNode(garage->nodeId));
    QTest::mouseClick(tab.addP2PButton(), Qt::LeftButton);
    ZVDeviceViewController* form = tab.deviceViewController();
    // A cloud device is reached by its id, so the form hides the port. That is why the server line
    // below has port=0 and an empty addr.
    ASSERT_TRUE(form->portField()->isHidden());
    Type(form->nameField(), QStringLiteral("Cloud DVR"));
    Type(form->ipOrZVIDField(), QStringLiteral("ZV10090000001"));
    Type(form->passwordField(), QStringLiteral("cloud-pw"));
    Type(form->channelField(), QStringLiteral("2"));
    GrabScreen(dir, "add_p2p_device_form.png");
    QTest::mouseClick(form->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(InBothTrees(tree, liveTree, "Cloud DVR")) << alerts->messages.join("; ").toStdString();
    EXPECT_TRUE(account.WaitForLine("parent=" + std::to_string(garage->nodeId) + " name=Cloud DVR mode=2", kLong));
    // The user was not typed: admin comes from the template the form starts with. The 2 typed as
    // channel arrives as the channel count.
    EXPECT_TRUE(account.WaitForLine("cloud=ZV10090000001 addr= port=0 user=admin channels=2", kLong));

    // An IP device: the ZVSP simulator, one channel.
    ASSERT_TRUE(tree->selectNode(garage->nodeId));
    QTest::mouseClick(tab.addIPButton(), Qt::LeftButton);
    Type(form->nameField(), QStringLiteral("Gate DVR"));
    Type(form->ipOrZVIDField(), QStringLiteral("127.0.0.1"));
    // The port belongs to the running simulator process, so it is asked for and not written as a
    // constant.
    Type(form->portField(), QString::number(device.port()));
    Type(form->passwordField(), QStringLiteral("123456"));
    Type(form->channelField(), QStringLiteral("1"));
    QTest::mouseClick(form->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(InBothTrees(tree, liveTree, "Gate DVR")) << alerts->messages.join("; ").toStdString();
    // The form has no step for choosing a vendor here; it derives one from the port. The cloud id
    // stays empty, the reverse of the device added before.
    EXPECT_TRUE(account.WaitForLine("name=Gate DVR mode=0 vendor=1009 cloud= addr=127.0.0.1 port=" +
                                        std::to_string(device.port()) + " user=admin channels=1",
                                    kLong));

    // Rename it through its configuration page.
    const VXSDevNodeRef gate = Find(tree->model()->devices(), "Gate DVR");
    ASSERT_TRUE(tree->selectNode(gate->nodeId));
    ZVDeviceConfigViewController* cfg = tab.deviceCfgViewController();
    ASSERT_NE(cfg, nullptr);
    // Entries are picked by number: 10 opens the connection form, 11 the rename page, 12 the alarm
    // settings, and 14 deletes the node.
    QTest::mouseClick(cfg->entry(11), Qt::LeftButton);
    // Renaming uses the same page class as adding a directory. The cast gives null if another kind
    // of page is shown, which the next check catches.
    auto* rename = dynamic_cast<ZVDirectoryViewController*>(cfg->shownPage());
    ASSERT_NE(rename, nullptr);
    Type(rename->nameTextField(), QStringLiteral("Front Gate"));
    QTest::mouseClick(rename->okButton(), Qt::LeftButton);
    ASSERT_TRUE(InBothTrees(tree, liveTree, "Front Gate"));
    // The new name alone would also be found if a second node had been added, so the old one must
    // be gone too.
    EXPECT_TRUE(InBothTrees(tree, liveTree, "Gate DVR", false));
    EXPECT_TRUE(account.WaitForLine("node=" + std::to_string(gate->nodeId) + " name=Front Gate", kLong));

    // Its connection: the sub stream now.
    ASSERT_TRUE(tree->selectNode(gate->nodeId));
    QTest::mouseClick(cfg->entry(10), Qt::LeftButton);
    ZVDeviceViewController* change = nullptr;
    // The form need not be there when the click returns, so the shown page is polled until it has
    // the expected type.
    ASSERT_TRUE(test::WaitFor([&] {
      change = dynamic_cast<ZVDeviceViewController*>(cfg->shownPage());
      return change != nullptr;
    }, kLong));
    EXPECT_EQ(change->ipOrZVIDField()->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(change->portField()->text(), QString::number(device.port()));
    EXPECT_FALSE(change->channelField()->isEnabled());
    GrabScreen(dir, "configuration_connection.png");
    QTest::mouseClick(change->subStreamButton(), Qt::LeftButton);
    // The adds and the rename may already have left alerts, so the wait is for the count to grow;
    // the last message is then the one from this save.
    const int before = alerts->messages.size();
    QTest::mouseClick(change->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(test::WaitFor([&] { return alerts->messages.size() > before; }, kLong));
    EXPECT_EQ(alerts->messages.last(), QStringLiteral("Modify Success"));
    EXPECT_TRUE(account.WaitForLine("MODIFY_DEV_CONN_PARAM", kLong));
    EXPECT_TRUE(account.WaitForLine("addr=127.0.0.1 port=" + std::to_string(device.port()), kLong));
    // stream=0 is the sub stream chosen with the button above.
    EXPECT_TRUE(account.WaitForLine("stream=0 stream_change=1", kLong));

    // The alarm settings page and the LAN search page, as shown.
    QTest::mouseClick(cfg->entry(12), Qt::LeftButton);
    // The alarm and search pages are captured for a person to look at; nothing in them is
    // asserted.
    GrabScreen(dir, "configuration_alarm_settings.png");
    QTest::mouseClick(tab.searchButton(), Qt::LeftButton);
    GrabScreen(dir, "lan_search_page.png");

    // Delete the cloud device: asked, then gone from both trees and the server.
    npc::platform::DialogRunner::setShared(std::make_shared<npc::platform::ScriptedDialogRunner>([](QDialog& d) {
      auto* box = dynamic_cast<QMessageBox*>(&d);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->informativeText(), QStringLiteral("Device:Cloud DVR,Are You Sure Delete the Node"));
      for (QAbstractButton* b : box->buttons())
        if (b->text() == QLatin1String("Delete")) b->click();
    }));
    // Fetched before the delete, since afterwards the name is in neither tree. The reference keeps
    // the node alive for the id check below.
    const VXSDevNodeRef cloud = Find(tree->model()->devices(), "Cloud DVR");
    ASSERT_TRUE(tree->selectNode(cloud->nodeId));
    QTest::mouseClick(cfg->entry(14), Qt::LeftButton);
    EXPECT_TRUE(InBothTrees(tree, liveTree, "Cloud DVR", false));
    EXPECT_TRUE(account.WaitForLine("TREE del node=" + std::to_string(cloud->nodeId), kLong));
    // Removed at once, so that a later dialog does not meet a script that presses Delete.
    npc::platform::DialogRunner::setShared(nullptr);

    // The renamed device plays in the live view.
    const VXSDevNodeRef liveGate = Find(liveTree->model()->devices(), "Front Gate");
    ASSERT_NE(liveGate, nullptr);
    ASSERT_TRUE(liveTree->selectNode(liveGate->nodeId));
    liveTree->onConnectDevice();
    std::shared_ptr<PlayerController> players = live.playerController();
    // The slot can be empty until the connection has created its player, so the pointer is tested
    // before its state.
    ASSERT_TRUE(test::WaitFor(
        [&] { return players->playerAt(0) && players->playerAt(0)->playerState() == 1; }, kLong));
    std::string why;
    // A player can report state 1 before its first picture is on the pane, so the comparison is
    // repeated. An attempt can leave its reason in why, which is printed if the wait fails.
    EXPECT_TRUE(test::WaitFor(
        [&] {
          return test::PaneShowsClip(live.displayManager()->displayAtChannel(0), dir, ref.data(), kW, kH,
                                     "pane0", &why);
        },
        kLong))
        << why;
    GrabScreen(dir, "both_trees.png");
    {
      // Stores what the simulator printed beside the screenshots. The test does not depend on the
      // file, so failing to open it is ignored.
      FILE* f = std::fopen((dir + "/account_server.log").c_str(), "w");
      if (f != nullptr) {
        for (const std::string& l : account.LinesPrinted()) std::fprintf(f, "%s\n", l.c_str());
        std::fclose(f);
      }
    }
    // Playback stops first, then the pool is drained and its queued results are delivered, all
    // while the views they may refer to still exist.
    live.stopBeforeRemoval();
    npc::platform::Dispatch::globalPool().waitIdle();
    QApplication::processEvents();
  }
}

// The same add and play path without an account server. There is one tree to watch until Live Play
// opens, and the client's own tree is read directly where the other test asks the simulator.
TEST_F(DeviceManagerZvsp, AUserOfTheLocalListsAddsTheDemoDeviceAndPlaysIt) {
  const std::string dir = Prepare("device_manager_local");
  ASSERT_FALSE(HasFatalFailure());
  PeerProcess device("zvsp_device.py", {"--password", "demo-cam", "--video", clip, "--width", "320",
                                         "--height", "240", "--fps", "25", "--loop"});
  ASSERT_TRUE(device.started());

  // The program's local sign-in: no server, any name.
  std::shared_ptr<ClientFacade> client = MakeLocalListsClient();
  // The calls run in sequence: initialise, configure, start, sign in, fetch the list. Each of the
  // steps that return a result must give 0 before the window is built on the client.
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
    // The window takes the client by reference, so it lives in an inner scope and is destroyed
    // before the client is.
    ZV2MainWindowController window(*client);
    auto* tab = test::OpenTab<ZVManagerViewController>(window, 1270, 960, 1);  // "Device Manager"
    ASSERT_NE(tab, nullptr);
    DeviceViewController* tree = tab->viewController();
    // Starting from an empty list is what gives meaning to the size of 1 checked after the first
    // add.
    EXPECT_TRUE(tree->model()->devices().empty());

    // A directory under the root.
    ASSERT_TRUE(tree->selectNode(0));
    QTest::mouseClick(tab->addDirButton(), Qt::LeftButton);
    ZVDirectoryViewController* dirPage = tab->directoryViewController();
    ASSERT_NE(dirPage, nullptr);
    Type(dirPage->nameTextField(), QStringLiteral("Home"));
    QTest::mouseClick(dirPage->okButton(), Qt::LeftButton);
    ASSERT_TRUE(test::WaitFor([&] { return Find(tree->model()->devices(), "Home") != nullptr; }, kLong))
        << alerts->messages.join(QStringLiteral("; ")).toStdString();
    // Messages are read by position: 0 belongs to the directory and 1 to the device. value()
    // returns an empty string for a missing entry, so a missing alert fails the comparison instead
    // of crashing.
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
    Type(form->portField(), QString::number(device.port()));
    Type(form->passwordField(), QStringLiteral("demo-cam"));
    Type(form->channelField(), QStringLiteral("1"));
    GrabScreen(dir, "add_ip_device_form.png");
    QTest::mouseClick(form->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(test::WaitFor([&] { return Find(tree->model()->devices(), "Demo DVR") != nullptr; }, kLong))
        << alerts->messages.join(QStringLiteral("; ")).toStdString();
    EXPECT_EQ(alerts->messages.value(1), QStringLiteral("Add Success"));
    const VXSDevNodeRef dvr = Find(tree->model()->devices(), "Demo DVR");
    EXPECT_EQ(dvr->nodeType, kVXSNodeDvr);
    // The 1 typed as the channel count has become one channel node under the DVR.
    ASSERT_TRUE(dvr->childNodes && dvr->childNodes->size() == 1u);
    EXPECT_FALSE(form->isVisible());  // the form leaves the page after an add
    // Under the directory, and its connection as typed.
    {
      VXSClient& c = VXSClient::shareClient();
      VXSDevNodeArrayRef list = c.deviceList();
      // The tree is walked with its lock held, and the block ends before queryDeviceNodeInfo so
      // that the client is not called again under that lock.
      auto lock = c.lockTree();
      ASSERT_TRUE(list);
      VXSDevNodeRef h = Find(*list, "Home");
      ASSERT_TRUE(h && h->childNodes);
      ASSERT_EQ(h->childNodes->size(), 1u);
      EXPECT_EQ((*h->childNodes)[0]->nodeName, "Demo DVR");
    }
    // A copy, because the query writes the connection values into the item it is given and the
    // node in the tree should stay as it is.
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
    // The live tree is searched without a wait: the device was added before this page was opened.
    const VXSDevNodeRef liveDvr = Find(liveTree->model()->devices(), "Demo DVR");
    ASSERT_NE(liveDvr, nullptr);
    ASSERT_TRUE(liveTree->selectNode(liveDvr->nodeId));
    liveTree->onConnectDevice();
    std::shared_ptr<PlayerController> players = live->playerController();
    ASSERT_TRUE(test::WaitFor(
        [&] { return players->playerAt(0) && players->playerAt(0)->playerState() == 1; }, kLong));
    std::string why;
    EXPECT_TRUE(test::WaitFor(
        [&] {
          return test::PaneShowsClip(live->displayManager()->displayAtChannel(0), dir, ref.data(), kW,
                                     kH, "pane0", &why);
        },
        kLong))
        << why;
    // Confirms from the device's side that a play request reached the simulator.
    EXPECT_TRUE(device.WaitForLine("realplay open"));
    GrabScreen(dir, "live_play_screen.png");
    // This picture is rendered by Qt from the widgets, while GrabScreen captures the X screen, so
    // the two can differ for content drawn outside the widget painting.
    EXPECT_TRUE(window.grab().save(QString::fromStdString(dir + "/live_play_window.png"), "PNG"));
    window.tabViewDidSelectTabViewItem(0);
    // Background work ends and its queued results are delivered while the window and the client
    // still exist.
    npc::platform::Dispatch::globalPool().waitIdle();
    QApplication::processEvents();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The runner gets the address of the flag that SetUp reads and the names of the tools the tests
  // call.
  return vigil::test::RunGlOnOwnXServer(argc, argv, &g_display, {"ffmpeg", "import"});
}
