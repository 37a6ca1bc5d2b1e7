// The remote playback tab end to end under its own Xvfb: the real client signs
// in to the account-server simulator whose demo tree holds the cameras of a
// ZVSP device simulator keeping three recordings for today. The tab searches
// a channel's day, lists the device's files, plays them in four panes at once
// (their pixels, grabbed from the X screen, match ffmpeg's picture of the
// clip), the selected row's slider follows the device's frame times, a drag
// of the slider reaches the device as a seek to the chosen second, and a
// pause holds the picture. Screenshots land in
// <build>/test-scratch/remote_playback_zvsp/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTableWidget>
#include <QTest>


#include <string>

#include "app/ClientFacade.h"
#include "app/DeviceViewController.h"
#include "app/DisplayManager.h"
#include "app/MainWindowController.h"
#include "app/RecordController.h"
#include "app/ZVRecordViewController.h"
#include "app/ZVResultViewController.h"
#include "app/ZVSearchViewController.h"
#include "app/ZVTimelineView.h"
#include "bridge/VXSClient.h"
#include "media/OpenDisplay.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/ScreenTestSupport.h"
#include "tests/app/XvfbAppMain.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestPaths.h"

using namespace npc::test::media;
using npc::test::PeerProcess;
using namespace vigil;
using vigil::test::MatchShare;
using vigil::test::PumpUntil;

namespace {
bool g_display = false;
constexpr int kW = 320, kH = 240;
constexpr int kClipSeconds = 60;  // 1500 frames at 25 per second

VXSDevNodeRef FirstChannel(const std::vector<VXSDevNodeRef>& nodes) {
  for (const VXSDevNodeRef& n : nodes) {
    if (n->nodeType == kVXSNodeCamera && !n->devId.empty()) return n;
    if (n->childNodes)
      if (VXSDevNodeRef c = FirstChannel(*n->childNodes)) return c;
  }
  return nullptr;
}

// The device's lines holding text once at least atLeast of them came.
int Count(PeerProcess& p, const std::string& text, int atLeast = 0) {
  return int(p.CountPrinted(npc::test::Contains(text), size_t(atLeast)));
}

class RemotePlaybackZvsp : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_NEED_TOOL(g_display, "Xvfb, ffmpeg and ImageMagick's import");
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    dir = npc::test::MakeScratchDir("remote_playback_zvsp");
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    alerts = std::make_shared<vigil::test::RecordingAlertSink>();
    npc::platform::AlertSink::setShared(alerts);
    settings = std::make_shared<npc::platform::SettingsStore>(QString::fromStdString(dir + "/settings.ini"));
    npc::platform::SettingsStore::setShared(settings);
    // A still pattern: whatever frame a pane shows is the reference frame.
    clip = dir + "/bars.h264";
    ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i smptebars=size=320x240:rate=25 "
                       "-frames:v 1500 -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -f h264 " +
                       Quote(clip)), 0);
    Bytes ref = ReferenceYuyv(clip);
    ASSERT_GE(ref.size(), size_t(kW) * kH * 2);
    ref.resize(size_t(kW) * kH * 2);
    ref422 = ref;
    device = std::make_unique<PeerProcess>(
        "zvsp_device.py", std::vector<std::string>{"--password", "123456", "--video", clip, "--width",
                                                   "320", "--height", "240", "--fps", "25",
                                                   "--today-records", "3"});
    ASSERT_TRUE(device->started());
    account = std::make_unique<PeerProcess>(
        "account_server/main.py",
        std::vector<std::string>{"--demo", "--demo-zvsp",
                                 "127.0.0.1:" + std::to_string(device->port()) + ":admin:123456"});
    ASSERT_TRUE(account->started());
    vigil::test::SignInDemo(account->port(), "remote-playback-test");
  }
  void TearDown() override {
    npc::platform::Dispatch::globalPool().waitIdle();
    QApplication::processEvents();
    npc::platform::AlertSink::setShared(nullptr);
    npc::platform::SettingsStore::setShared(nullptr);
    account.reset();
    device.reset();
  }

  // What the X server shows, as the user sees it.
  QImage Screen(const std::string& name) {
    QApplication::processEvents();
    QImage shot = test::GrabScreen(dir + "/" + name);
    EXPECT_FALSE(shot.isNull()) << name;
    return shot;
  }

  // The pane's share of pixels, on the X screen, within 24 of the clip.
  double PaneMatch(const QImage& screen, OpenDisplay* pane) {
    const QPoint at = pane->mapToGlobal(QPoint(0, 0));
    const QImage part = screen.copy(QRect(at, pane->size()));
    const int w = part.width(), h = part.height();
    if (w < 40 || h < 60) return 0;
    const Bytes expect = PaneRgbReference(dir, ref422.data(), kW, kH, w, h);
    return MatchShare(part, expect, QRect(4, 24, w - 8, h - 48), w, 24);
  }

  std::string dir, clip;
  Bytes ref422;
  std::shared_ptr<vigil::test::RecordingAlertSink> alerts;
  std::shared_ptr<npc::platform::SettingsStore> settings;
  std::unique_ptr<PeerProcess> device, account;
};

TEST_F(RemotePlaybackZvsp, SearchADayPlayFourPanesFollowSeekAndPause) {
  BridgeClient client;
  ZV2MainWindowController window(client);
  auto* tab = test::OpenTab<ZVRecordViewController>(window, 1270, 980, 2);  // "Remote Playback"
  ASSERT_NE(tab, nullptr);
  ZVSearchViewController* form = tab->searchViewController();
  ZVResultViewController* list = tab->resultViewController();
  DeviceViewController* tree = form->deviceViewController();
  const VXSDevNodeRef channel = FirstChannel(tree->model()->devices());
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(tree->selectNode(channel->nodeId));
  Screen("query.png");

  // Today's files, as the device keeps them.
  form->searchButton()->click();
  ASSERT_TRUE(PumpUntil([&] { return list->tableView()->rowCount() == 3; }, 30000))
      << "rows: " << list->tableView()->rowCount();
  EXPECT_GE(Count(*device, "count=3", 1), 1);
  const char* names[] = {"ch0-0800.rec", "ch0-1000.rec", "ch0-1200.rec"};
  for (int r = 0; r < 3; ++r) EXPECT_EQ(list->tableView()->item(r, 0)->text(), QString(names[r]));
  ASSERT_TRUE(PumpUntil([&] { return alerts->messages.size() == 1; }, 10000));
  EXPECT_EQ(alerts->messages[0], QStringLiteral("Please Click The Tittle Search Result"));
  tab->sectionView2()->disclosureClicked();
  EXPECT_EQ(tab->sectionView1()->state(), 0u);

  // Four panes at once: each selected, then a row clicked.
  VXDisplayManager* grid = tab->displayManager();
  std::shared_ptr<RecordController> rc = tab->recordController();
  for (int pane = 0; pane < 4; ++pane) {
    grid->changeSelectedToChannel(static_cast<uint32_t>(pane));
    list->tableView()->clearSelection();
    list->tableView()->selectRow(pane % 3);
    ASSERT_TRUE(PumpUntil([&] { return rc->playerAt(pane) && rc->playerAt(pane)->playerState() == 1; }, 30000))
        << "pane " << pane;
  }
  EXPECT_EQ(Count(*device, "open name=ch0-0800.rec", 2), 2);
  EXPECT_EQ(Count(*device, "open name=ch0-1200.rec", 1), 1);
  double worst = 0;
  QImage screen;
  EXPECT_TRUE(PumpUntil(
      [&] {
        screen = Screen("four_panes.png");
        worst = 1;
        for (int i = 0; i < 4; ++i) worst = std::min(worst, PaneMatch(screen, grid->displayAtChannel(i)));
        return worst > 0.85;
      },
      30000))
      << "the worst pane matches " << worst;

  // The selected pane's row follows the device's frame times.
  grid->changeSelectedToChannel(0);
  ZVSlider* row0 = tab->timelineView()->slider1();
  const int w = tab->width() - 100;
  ASSERT_TRUE(PumpUntil([&] { return rc->positionAt(0) >= 2; }, 30000));
  ASSERT_TRUE(PumpUntil(
      [&] {
        const int pos = rc->positionAt(0);
        const int expect = static_cast<int>(static_cast<float>(w - 20) * pos / kClipSeconds);
        return pos >= 3 && std::abs(row0->value() - std::max(10, expect)) <= (w - 20) / kClipSeconds;
      },
      30000))
      << "slider " << row0->value() << " at " << rc->positionAt(0) << " s";
  EXPECT_EQ(row0->maximum(), w - 10);

  // A drag to three quarters of the row: the device seeks to 45 s into the file.
  const int y = row0->height() / 2;
  const int x0 = 37 / 2 + static_cast<int>(0.1 * (row0->width() - 37));
  const int x1 = 37 / 2 + static_cast<int>(0.75 * (row0->width() - 37));
  QTest::mousePress(row0, Qt::LeftButton, {}, QPoint(x0, y));
  QTest::mouseMove(row0, QPoint(x1, y));
  QTest::mouseRelease(row0, Qt::LeftButton, {}, QPoint(x1, y));
  const int chosen = static_cast<int>(std::clamp(double(row0->value()) / (w - 20), 0.0, 1.0) * kClipSeconds);
  EXPECT_GE(chosen, 44);
  EXPECT_LE(chosen, 46);
  EXPECT_TRUE(device->WaitForLine("offset=" + std::to_string(chosen), 15000)) << chosen;
  ASSERT_TRUE(PumpUntil([&] { return rc->positionAt(0) >= chosen; }, 15000)) << rc->positionAt(0);
  ASSERT_TRUE(PumpUntil([&] { return row0->value() >= (w - 20) * chosen / kClipSeconds - 2; }, 15000));
  Screen("after_seek.png");

  // Pause holds the picture: the position stays while another pane's stop
  // reaches the device, and the pane still shows the clip.
  grid->changeSelectedToChannel(1);
  ASSERT_TRUE(PumpUntil([&] { return rc->positionAt(1) >= 1; }, 30000));
  tab->pauseButton()->click();
  EXPECT_EQ(tab->pauseTag(), 2);
  ASSERT_TRUE(PumpUntil([&] { return rc->playerAt(1)->playerState() == 2; }, 30000));
  int held = rc->positionAt(1);
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (rc->positionAt(1) != held) {
          held = rc->positionAt(1);
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(1500);
      },
      30000));
  EXPECT_LT(held, kClipSeconds - 2) << "the pane ran on to the file's end";
  const int closes = Count(*device, "connection closed");
  grid->changeSelectedToChannel(3);
  tab->stopButton()->click();
  ASSERT_TRUE(PumpUntil([&] { return Count(*device, "connection closed") > closes && !rc->playerAt(3); }, 30000));
  EXPECT_EQ(rc->positionAt(1), held);
  // The stopped pane goes black on the screen; the paused one keeps its picture.
  OpenDisplay* stopped = grid->displayAtChannel(3);
  ASSERT_TRUE(PumpUntil([&] { return stopped->isCleared(); }, 10000));
  long lit = 0, all = 0;
  EXPECT_TRUE(PumpUntil(
      [&] {
        screen = Screen("paused.png");
        const QPoint at = stopped->mapToGlobal(QPoint(0, 0));
        lit = all = 0;
        for (int y = at.y() + 24; y < at.y() + stopped->height() - 24; y += 3)
          for (int x = at.x() + 4; x < at.x() + stopped->width() - 4; x += 3, ++all)
            lit += QColor(screen.pixel(x, y)).lightness() > 40;
        return all > 0 && lit * 100 < all;
      },
      10000))
      << lit << " of " << all << " pixels of the stopped pane are lit";
  EXPECT_GT(PaneMatch(screen, grid->displayAtChannel(1)), 0.85);
  // Play again: it goes on.
  grid->changeSelectedToChannel(1);
  tab->pauseButton()->click();
  EXPECT_EQ(tab->pauseTag(), 1);
  EXPECT_TRUE(PumpUntil([&] { return rc->positionAt(1) > held; }, 30000));

  // The start page while three panes play: the tab goes, its players stop.
  std::weak_ptr<RecordController> gone = rc;
  rc.reset();
  window.tabViewDidSelectTabViewItem(0);
  EXPECT_EQ(window.currentViewController(), nullptr);
  EXPECT_TRUE(PumpUntil(
      [&] {
        npc::platform::Dispatch::globalPool().waitIdle();
        return gone.expired();
      },
      30000));
  EXPECT_TRUE(PumpUntil([&] { return Count(*device, "connection closed") >= closes + 4; }, 30000));
}

}  // namespace

int main(int argc, char** argv) {
  return vigil::test::RunGlOnOwnXServer(argc, argv, &g_display, {"ffmpeg", "import"});
}
