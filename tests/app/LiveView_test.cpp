// The live view's logic under the offscreen platform with fake players: the
// grid's cell rectangles and paging, the slots' titles, restart and replay,
// the tree's icons and double clicks, PTZ orders and the talk rules.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTest>
#include <QTreeView>

#include <atomic>
#include <map>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/DeviceViewController.h"
#include "app/DisplayManager.h"
#include "app/ImageWindowController.h"
#include "app/LiveLayoutMemory.h"
#include "app/LiveViewController.h"
#include "app/PlayerController.h"
#include "app/RecordWindowController.h"
#include "app/SmallViews.h"
#include "media/OpenDisplay.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "tests/app/AppTestSupport.h"

// Widgets holding GL panes (grids, live views) are never shown here: the
// offscreen platform has no GL to compose them with.
using namespace vigil;
using npc::platform::NotificationCenter;
namespace N = npc::platform::Notifications;

namespace {

// Runs the main queue until done, waiting for the global queue between turns.
template <class F>
bool Settle(F done, int ms = 5000) {
  // The condition is tested before the first event turn, so one that already holds returns at
  // once, and when the time runs out the caller gets false and must assert on it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Posted work runs here on the test's own thread, so a condition may read main-thread state
    // without a lock; data written by pool jobs still needs one.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each round lets the pool finish first and then runs what its jobs posted to the main queue.
// Three rounds cover a chain such as stop, notice, new start; a chain that hops between the queues
// more often needs Settle with a condition instead.
void Drain() {
  for (int i = 0; i < 3; ++i) {
    npc::platform::Dispatch::globalPool().waitIdle();
    QCoreApplication::processEvents();
  }
}

// One log is shared by every player of a fixture and held through shared_ptr, so it lasts as long
// as the last player. The plain fields at the end are answers a test sets before it makes the call
// that reads them.
struct FakeLog {
  // Guards ptz, which players append to while a test polls it. The made list is written under
  // Fakes::mu instead.
  std::mutex mu;
  std::vector<std::pair<int, int>> ptz;  // (command, speed)
  std::vector<std::string> made;          // device ids in the order players were made
  // These count calls, not players: a second stop of the same player is counted again, which is
  // why some tests ask for at least a number of stops.
  std::atomic<int> starts{0}, stops{0};
  int talkResult = 0;
  QString talkFailure;
  std::string photoPath;
};

// A player whose state moves to 2 on a stop and otherwise just when a test sets it. start() is
// merely counted, so a started fake stays at 4, the connecting state, until the test writes
// another.
class FakePlayer final : public LivePlayer {
 public:
  FakePlayer(VXSDevNodeRef item, std::shared_ptr<FakeLog> log) : _item(std::move(item)), _log(std::move(log)) {}
  int playerState() const override { return state.load(); }
  void start() override { ++_log->starts; }
  // The stop completes within the call, so state 2 afterwards is the tests' proof that the
  // controller really stopped this player.
  bool stopUntilDone() override {
    ++_log->stops;
    state = 2;
    return true;
  }
  void setMute(bool m) override { muted = m; }
  int ptzControlWithCmdEx(int cmd, int data) override {
    std::lock_guard<std::mutex> lock(_log->mu);
    _log->ptz.emplace_back(cmd, data);
    return 0;
  }
  int startPPTTalk() override { return _log->talkResult; }
  int stopPPTTalk() override { return 0; }
  QString talkFailure() const override { return _log->talkFailure; }
  std::string savePhotosToPath(const std::string&) override { return _log->photoPath; }
  bool isRecording() const override { return recording; }
  void startRecordToPath(const std::string&) override { recording = true; }
  // Gives a fixed name and writes no file; just the recording flag changes.
  std::string stopRecordToPath() override {
    recording = false;
    return "x.mp4";
  }
  VXSDevNodeRef item() const override { return _item; }
  // Atomic because the controller may start or stop players on the pool while the test thread
  // reads or writes the state.
  std::atomic<int> state{4};
  std::atomic<bool> muted{false};
  std::atomic<bool> recording{false};

 private:
  VXSDevNodeRef _item;
  std::shared_ptr<FakeLog> _log;
};

// Makes the players and keeps a reference to each, so a test can still look at one after the
// controller has dropped it.
struct Fakes {
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::mutex mu;
  std::vector<std::shared_ptr<FakePlayer>> players;
  // The returned function captures this, so the Fakes object must outlive every controller that
  // may still call it. The fixtures declare it before the controller or view for that reason.
  PlayerController::Factory factory() {
    return [this](const VXSDevNodeRef& item, std::shared_ptr<VXVideoOutput>) {
      auto p = std::make_shared<FakePlayer>(item, log);
      // One lock covers both lists, so the player at position i and the device id at position i
      // belong to the same call.
      std::lock_guard<std::mutex> lock(mu);
      players.push_back(p);
      log->made.push_back(item->devId);
      return std::static_pointer_cast<LivePlayer>(p);
    };
  }
  // Counts the players ever made, not those still playing: a restart of one pane raises it from 1
  // to 2.
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return players.size();
  }
};

// The types used here are 0 for a directory, 1 for a DVR, 2 for a channel of a DVR and 3 for a
// camera of its own. The child list is created empty, so callers can push into it without a null
// check.
VXSDevNodeRef Node(int type, uint32_t id, const std::string& name, const std::string& dev) {
  auto n = std::make_shared<VXSDevNodeItem>();
  n->nodeType = type;
  n->nodeId = id;
  n->nodeName = name;
  n->devId = dev;
  n->ifOnline = true;
  n->childNodes = std::make_shared<VXSDevNodeArray>();
  return n;
}

// ---- the grid

TEST(DisplayManager, CellRectanglesOfEachLayout) {
  struct Case {
    int layout;
    QRect area;
    int position;
    QRect cell;  // bottom-left origin
  };
  // Sizes are whole-number divisions and rows count up from the bottom, so spare points end at the
  // right and the top: 801 by 601 in layout 16 gives cells of 200 by 150, and the top row starts
  // at 3 * 150 = 450. Layouts 6 and 8 have one large cell at the top left; the others run down the
  // right side and then leftwards along the bottom, so position 5 of layout 6 is the bottom left
  // corner.
  const Case cases[] = {
      {1, {0, 0, 800, 600}, 0, {0, 0, 800, 600}},
      {4, {0, 0, 640, 480}, 0, {0, 240, 320, 240}},
      {4, {0, 0, 640, 480}, 3, {320, 0, 320, 240}},
      {9, {0, 0, 1000, 600}, 0, {0, 400, 333, 200}},  // the rightmost point stays black
      {9, {0, 0, 1000, 600}, 8, {666, 0, 333, 200}},
      {16, {0, 0, 801, 601}, 0, {0, 450, 200, 150}},
      {16, {0, 0, 801, 601}, 15, {600, 0, 200, 150}},
      {6, {0, 0, 300, 300}, 0, {0, 100, 200, 200}},
      {6, {0, 0, 300, 300}, 1, {200, 200, 100, 100}},
      {6, {0, 0, 300, 300}, 3, {200, 0, 100, 100}},
      {6, {0, 0, 300, 300}, 5, {0, 0, 100, 100}},
      {8, {0, 0, 400, 400}, 0, {0, 100, 300, 300}},
      {8, {0, 0, 400, 400}, 1, {300, 300, 100, 100}},
      {8, {0, 0, 400, 400}, 4, {300, 0, 100, 100}},
      {8, {0, 0, 400, 400}, 7, {0, 0, 100, 100}},
  };
  for (const Case& c : cases) {
    const auto r = DisplayManager::cellRects(c.layout, c.area, {});
    EXPECT_EQ(r[static_cast<size_t>(c.position)], c.cell) << "layout " << c.layout << " position " << c.position;
  }
}

// Widget geometry has its origin at the top left, so the cell rectangles are flipped on the way:
// position 8 has y 0 from the bottom and becomes 600 - 0 - 200 = 400, while position 0 has y 400
// and becomes 0.
TEST(DisplayManager, PanesArePlacedTopRowFirstAndOnlyTheLayoutsAreShown) {
  VXDisplayManager grid;
  grid.resize(1000, 600);
  grid.reshape();  // an unshown widget gets no resize event
  grid.setCurLayout(9);
  EXPECT_EQ(grid.displayAtChannel(0)->geometry(), QRect(0, 0, 333, 200));
  EXPECT_EQ(grid.displayAtChannel(8)->geometry(), QRect(666, 400, 333, 200));
  // isVisibleTo asks whether the pane would show if the grid did. Plain isVisible would be false
  // for all sixteen, as the grid itself is not shown.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(grid.displayAtChannel(i)->isVisibleTo(&grid), i < 9) << i;
  // Panes stay the grid's children whatever the layout.
  grid.setCurLayout(4);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(grid.displayAtChannel(i)->parentWidget(), &grid);
  // Layout 4 cuts 1000 by 600 into cells of 500 by 300. Point (700, 300) is in the right column
  // and on the first line of the lower row, hence position 3.
  EXPECT_EQ(grid.paneAt(QPoint(700, 300)), 3);
  EXPECT_EQ(grid.displayAtChannel(16), nullptr);
}

// Two rules are held here: a layout above the allowed maximum is cut down to it, and a selection
// that the new layout no longer shows moves to pane 0.
TEST(DisplayManager, LayoutChangesKeepOrMoveTheSelection) {
  VXDisplayManager grid;
  grid.resize(400, 400);
  grid.reshape();  // an unshown widget gets no resize event
  grid.setMaxDisplayNum(4);
  grid.setCurLayout(16);
  EXPECT_EQ(grid.curLayout(), 4);

  VXDisplayManager big;
  big.resize(400, 400);
  big.reshape();  // an unshown widget gets no resize event
  // Cells are 100 by 100, so (10, 399) is column 0 of row 3, and 3 * 4 + 0 = 12.
  QTest::mouseClick(&big, Qt::LeftButton, {}, QPoint(10, 399));  // pane 12: bottom row, left
  EXPECT_EQ(big.currentSelected(), 12u);
  EXPECT_TRUE(big.displayAtChannel(12)->isSelected());
  // Panes 0 to 3 remain, so 12 cannot stay selected. Going back to 16 does not restore it: the old
  // selection is not remembered.
  big.setCurLayout(4);
  EXPECT_EQ(big.currentSelected(), 0u);
  big.setCurLayout(16);
  EXPECT_EQ(big.currentSelected(), 0u);
  EXPECT_TRUE(big.displayAtChannel(0)->isSelected());
  // The number and the panes' own marks are kept separately, so the old mark must be cleared as
  // well as the new one set.
  EXPECT_FALSE(big.displayAtChannel(12)->isSelected());
}

TEST(DisplayManager, DoubleClickEnlargesAndTheLayoutButtonBringsTheGridBack) {
  VXDisplayManager grid;
  grid.resize(400, 400);
  grid.reshape();  // an unshown widget gets no resize event
  grid.setCurLayout(4);
  // Cells are 200 by 200, so (300, 300) is column 1 of row 1.
  QTest::mouseDClick(&grid, Qt::LeftButton, {}, QPoint(300, 300));  // pane 3
  EXPECT_TRUE(grid.isExclusiveMode());
  EXPECT_EQ(grid.currentSelected(), 3u);
  // The enlarged pane is the current one but bears no selection mark; the mark returns with the
  // grid.
  EXPECT_FALSE(grid.displayAtChannel(3)->isSelected());
  EXPECT_EQ(grid.displayAtChannel(3)->geometry(), QRect(0, 0, 400, 400));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(grid.displayAtChannel(i)->isVisibleTo(&grid), i == 3);
  // The layout number is already 4 here, so setCurLayout must not return early on an equal number
  // while one pane is enlarged.
  grid.setCurLayout(4);
  EXPECT_FALSE(grid.isExclusiveMode());
  EXPECT_EQ(grid.curLayout(), 4);
  EXPECT_TRUE(grid.displayAtChannel(3)->isSelected());
}

TEST(DisplayManager, PagingStaysWithinTheSixteenPanes) {
  VXDisplayManager grid;
  grid.resize(300, 300);
  grid.reshape();  // an unshown widget gets no resize event
  grid.setCurLayout(4);
  // A step moves by the four panes shown, and the selection follows to the first pane of the new
  // group.
  grid.nextGroup();
  EXPECT_EQ(grid.startIndex(), 4);
  EXPECT_EQ(grid.currentSelected(), 4u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(grid.displayAtChannel(i)->isVisibleTo(&grid), i >= 4 && i < 8) << i;
  // The first step back goes from 4 to 0, the second wraps round to the last group, 16 - 4 = 12.
  grid.previousGroup();
  grid.previousGroup();
  EXPECT_EQ(grid.startIndex(), 12);
  // Layout 9 pages by 8: the second group's ninth position has no pane.
  grid.setCurLayout(9);
  // Panes 8 to 15 now fill positions 0 to 7.
  grid.nextGroup();
  EXPECT_EQ(grid.startIndex(), 8);
  int shown = 0;
  for (int i = 0; i < 16; ++i) shown += grid.displayAtChannel(i)->isVisibleTo(&grid);
  EXPECT_EQ(shown, 8);
  // Cells are 100 by 100, so the point is in column 2 of row 2, position 8. That would be pane 8 +
  // 8 = 16, which does not exist, so the answer is -1 and not an index out of range.
  EXPECT_EQ(grid.paneAt(QPoint(250, 250)), -1);  // bottom right: position 8
  // 16 panes of 16: paging does nothing.
  grid.setCurLayout(16);
  grid.nextGroup();
  EXPECT_EQ(grid.startIndex(), 0);
  // Exclusive mode steps the selection.
  grid.changeSelectedToChannel(0);
  grid.exclusiveMode(true);
  // The step is one pane and wraps at both ends: 0 goes back to 15, and 15 goes on to 0.
  grid.previousGroup();
  EXPECT_EQ(grid.currentSelected(), 15u);
  grid.nextGroup();
  EXPECT_EQ(grid.currentSelected(), 0u);
}

TEST(DisplayManager, EscapeNeverEntersFullScreen) {
  VXDisplayManager grid;
  grid.resize(300, 300);
  grid.reshape();  // an unshown widget gets no resize event
  // The grid starts out of full screen, so a key handler that merely toggled the mode would enter
  // it here and fail the test.
  QTest::keyClick(&grid, Qt::Key_Escape);
  EXPECT_FALSE(grid.isFullScreen());
}

// ---- the slots

struct SlotFixture : ::testing::Test {
  // Members are destroyed in reverse order: the test's hold on the controller goes first, then the
  // grid, then the fakes its factory captured, and the sandbox last. Keep this order when adding
  // members.
  test::AppSandbox sandbox;
  Fakes fakes;
  std::unique_ptr<VXDisplayManager> grid = std::make_unique<VXDisplayManager>();
  std::shared_ptr<PlayerController> c = PlayerController::create(fakes.factory());
  void SetUp() override {
    grid->resize(400, 400);
    grid->reshape();
    // The two are linked both ways by raw pointers: the controller asks the grid for its
    // selection, and the grid tells the controller when the selection changes. Neither keeps the
    // other alive.
    c->setDisplayManager(grid.get());
    grid->setDelegate(c.get());
  }
  void TearDown() override {
    // The stop comes before the drain, so that the work it leaves queued runs while the grid and
    // the fakes still exist.
    c->onWaitStopAll();
    Drain();
  }
  void Start(int index, const std::string& dev) {
    // Starts go through the notification, the way the tree asks for them, and the player is made
    // later, so callers must wait for it. The values are stored as std::any: the node must be a
    // VXSDevNodeRef and the index an int, or the receiver's any_cast throws. With index -1 the
    // unsigned sum wraps to node id 9.
    NotificationCenter::defaultCenter().post(
        N::kNewPlayerStartLive, nullptr,
        {{"deviceNode", Node(3, 10 + static_cast<uint32_t>(index), "cam " + dev, dev)}, {"index", index}});
  }
  std::shared_ptr<FakePlayer> Fake(int index) {
    // The cast holds because the factory of this fixture makes nothing but FakePlayers. A free
    // slot gives null, so callers wait for the slot to fill before they use the result.
    return std::static_pointer_cast<FakePlayer>(c->playerAt(index));
  }
};

TEST_F(SlotFixture, TitleOfEachPlayerState) {
  // 0 and 9 are not among the states 1 to 5 and must yield an empty title.
  const std::pair<int, const char*> table[] = {
      {1, ""}, {2, ""}, {3, "Connect to server fail"}, {4, "Connect to server..."},
      {5, "Connect to server successfully"}, {0, ""}, {9, ""}};
  for (const auto& [state, title] : table)
    EXPECT_EQ(PlayerController::titleForState(state).toStdString(), title) << state;
}

TEST_F(SlotFixture, BusyPaneIsNotReplacedAndSelectedPaneIsUsed) {
  Start(2, "A");
  ASSERT_TRUE(Settle([&] { return c->playerAt(2) != nullptr; }));
  // Nothing is expected to follow from this start, so there is no condition to wait for; the drain
  // gives a wrong second player the time to appear.
  Start(2, "B");
  Drain();
  EXPECT_EQ(fakes.count(), 1u);
  grid->changeSelectedToChannel(5);
  // Index -1 stands for the selected pane, which is 5 at this moment.
  Start(-1, "C");
  ASSERT_TRUE(Settle([&] { return c->playerAt(5) != nullptr; }));
  EXPECT_EQ(c->playerAt(5)->item()->devId, "C");
  // Beyond the sixteen panes nothing is touched.
  Start(16, "D");
  Drain();
  EXPECT_EQ(fakes.count(), 2u);
  EXPECT_TRUE(c->hasTimer());
}

TEST_F(SlotFixture, TheTwentyFirstFailedTickRestartsThePane) {
  Start(0, "A");
  ASSERT_TRUE(Settle([&] { return c->playerAt(0) != nullptr; }));
  // Holding the first player keeps its address in use, so the later comparison cannot mistake a
  // new player for it.
  std::shared_ptr<FakePlayer> first = Fake(0);
  first->state = 3;
  // The status check is called directly, so the test need not wait for the timer. State 3 is the
  // failed connection; each such tick adds one, and after 20 of them there is still no restart.
  for (int i = 0; i < 20; ++i) c->handlePlayerStatus();
  EXPECT_EQ(c->reconnectTime(0), 20u);
  Drain();
  EXPECT_EQ(fakes.count(), 1u);
  // A playing tick in between would have reset the count; the 21st failed one restarts.
  c->handlePlayerStatus();
  EXPECT_EQ(c->reconnectTime(0), 0u);
  // All three parts are needed: the count rises inside the factory, before the slot is known to
  // hold the new player, and the slot may be empty between the stop and the new start.
  ASSERT_TRUE(Settle([&] { return fakes.count() == 2u && c->playerAt(0) != first && c->playerAt(0); }));
  EXPECT_EQ(c->playerAt(0)->item()->devId, "A");
  EXPECT_EQ(first->playerState(), 2);  // stopped before the new start
  // A playing tick resets the count.
  Fake(0)->state = 3;
  c->handlePlayerStatus();
  // The count went from 0 to 1 on the failed tick; state 1 must take it back to 0, or failures far
  // apart would add up to a restart.
  Fake(0)->state = 1;
  c->handlePlayerStatus();
  EXPECT_EQ(c->reconnectTime(0), 0u);
}

TEST_F(SlotFixture, StopAllFreesEverySlotAndStartAllReplaysTheStartedPanes) {
  Start(0, "A");
  Start(3, "B");
  Start(15, "C");
  ASSERT_TRUE(Settle([&] { return fakes.count() == 3u; }));
  c->onStopAll();
  // The stops do not finish within the call, so the test waits until all sixteen slots are empty
  // before it starts anything again.
  ASSERT_TRUE(Settle([&] {
    for (int i = 0; i < 16; ++i)
      if (c->playerAt(i)) return false;
    return true;
  }));
  EXPECT_EQ(fakes.log->stops.load(), 3);
  // The controller remembers which device each pane had, even though the slots are now empty.
  // Three replays on top of the first three players make six.
  c->startAll();
  ASSERT_TRUE(Settle([&] { return fakes.count() == 6u; }));
  // The sixth player is counted inside the factory, so this lets the controller finish placing it
  // before the slots are read.
  Drain();
  EXPECT_EQ(c->playerAt(0)->item()->devId, "A");
  EXPECT_EQ(c->playerAt(3)->item()->devId, "B");
  EXPECT_EQ(c->playerAt(15)->item()->devId, "C");
  for (int i : {1, 2, 4, 14}) EXPECT_EQ(c->playerAt(i), nullptr);
}

TEST_F(SlotFixture, SelectionMutesTheOldPaneAndFreePanesDoNothing) {
  Start(0, "A");
  Start(1, "B");
  ASSERT_TRUE(Settle([&] { return fakes.count() == 2u; }));
  // The controller learns of the change through the grid's delegate call, within this line, so the
  // flags can be read without waiting.
  grid->changeSelectedToChannel(1);
  EXPECT_TRUE(Fake(0)->muted.load());
  EXPECT_FALSE(Fake(1)->muted.load());
  grid->changeSelectedToChannel(7);  // a free pane
  // With no player in the selected pane talk reports -1, while photo and video return quietly:
  // none of the three raises an alert from the controller. The message for a failed talk comes
  // from the live view.
  EXPECT_EQ(c->onPPTTalk(-1), -1);
  c->onPhoto();
  c->onVideo();
  EXPECT_TRUE(sandbox.alerts->messages.isEmpty());
}

TEST_F(SlotFixture, AFailedSnapshotIsNeverReportedAsSaved) {
  Start(0, "A");
  ASSERT_TRUE(Settle([&] { return fakes.count() == 1u; }));
  // An empty path is the player's sign that no picture was written.
  fakes.log->photoPath = "";
  c->onPhoto();
  ASSERT_EQ(sandbox.alerts->messages.size(), 1);
  EXPECT_EQ(sandbox.alerts->messages[0], QStringLiteral("Image save failed"));
  fakes.log->photoPath = "/tmp/x/A-20260101-000000.jpg";
  c->onPhoto();
  ASSERT_EQ(sandbox.alerts->messages.size(), 2);
  // Success shows the file name without its folder, so "/tmp/x/" is gone from the message.
  EXPECT_EQ(sandbox.alerts->messages[1], QStringLiteral("A-20260101-000000.jpg"));
}

// ---- the tree

TEST(DeviceTree, IconOfEachKindAndState) {
  struct Case {
    int type;
    bool online, arming, ptz;
    int kind, mode;
    const char* icon;
  };
  // The order of the rules shows in the overlaps. Mode 1 wins over both offline and alarm: an
  // armed camera in mode 1 is plain "camera_online.png". In mode 0, kind 1 gives cameras and
  // channels the auth icons, while a DVR of that kind keeps its online icon even when offline.
  // Arming changes the camera's icon and not the DVR's, and the PTZ variants are shown here for
  // cameras that are online.
  const Case cases[] = {
      {-1, true, false, false, 0, 0, "camera_devicelist.png"},
      {0, false, false, false, 0, 0, "camera_devicelist.png"},
      {1, false, false, false, 0, 1, "dvr_online.png"},
      {3, false, false, false, 0, 1, "camera_online.png"},
      {1, false, false, false, 1, 0, "dvr_online.png"},
      {3, false, false, false, 1, 0, "camera_auth_offline.png"},
      {1, false, false, false, 0, 0, "dvr_offline.png"},
      {2, false, false, false, 0, 0, "camera_offline.png"},
      {3, true, true, false, 0, 0, "camera_alarm.png"},
      {3, true, true, true, 0, 0, "camera_alarmptz.png"},
      {3, true, true, false, 0, 1, "camera_online.png"},
      {1, true, true, false, 0, 0, "dvr_online.png"},
      {3, true, false, true, 1, 0, "camera_authptz.png"},
      {3, true, false, true, 0, 0, "camera_onlineptz.png"},
      {2, true, false, false, 1, 0, "camera_auth.png"},
      {2, true, false, false, 0, 0, "camera_online.png"},
  };
  for (const Case& c : cases) {
    // A fresh node for each row, so no flag is carried over from the row before.
    VXSDevNodeItem n;
    n.nodeType = c.type;
    n.ifOnline = c.online;
    n.ifArming = c.arming;
    n.ifPtz = c.ptz;
    n.nodeKind = static_cast<int8_t>(c.kind);
    EXPECT_EQ(DeviceItemImageName(n, c.mode).toStdString(), c.icon)
        << "type " << c.type << " online " << c.online << " arming " << c.arming << " ptz " << c.ptz
        << " kind " << c.kind << " mode " << c.mode;
  }
}

// Replaces the device source with one held in memory and listens for start notices in place of a
// player controller, so the tests see exactly what the tree asks for.
struct TreeFixture : ::testing::Test {
  test::AppSandbox sandbox;
  std::vector<VXSDevNodeRef> tree;
  std::vector<std::pair<std::string, int>> starts;  // device id, pane
  // Declared after starts and so released before it: the observer writes into that list.
  npc::platform::ObserverToken token;
  // Guards added and deleted, which the view's add and delete work may fill from another thread.
  // starts has no lock, as the tests trigger its notices from their own thread and read it
  // straight after.
  std::mutex mu;
  std::vector<VXSDevNodeItem> added;
  std::vector<uint32_t> deleted;
  std::atomic<int> deleteResult{0};
  void SetUp() override {
    auto shop = Node(0, 1, "Shop", "");
    auto dvr = Node(1, 2, "Front DVR", "DVR1");
    // Channel 2 (node id 5) gets an empty device id, so the DVR has a gap between usable channels.
    for (int ch = 0; ch < 4; ++ch)
      dvr->childNodes->push_back(Node(2, 3 + static_cast<uint32_t>(ch), "Camera", ch == 2 ? "" : "DVR1-" + std::to_string(ch)));
    auto big = Node(1, 20, "Big DVR", "DVR2");
    // Twenty channels, node ids 30 to 49, are more than the sixteen panes can take.
    for (int ch = 0; ch < 20; ++ch)
      big->childNodes->push_back(Node(2, 30 + static_cast<uint32_t>(ch), "Ch", "DVR2-" + std::to_string(ch)));
    shop->childNodes->push_back(dvr);
    shop->childNodes->push_back(big);
    shop->childNodes->push_back(Node(3, 9, "Door IPC", "IPC1"));
    tree = {shop};
    DeviceTreeSource src;
    src.read = [this] { return tree; };
    src.loginMode = [] { return 0; };
    src.addDeviceNodeEx = [this](const VXSDevNodeItem& n) {
      std::lock_guard<std::mutex> lock(mu);
      added.push_back(n);
      return 0;
    };
    src.deleteDeviceNode = [this](const VXSDevNodeItem& n) {
      std::lock_guard<std::mutex> lock(mu);
      deleted.push_back(n.nodeId);
      return deleteResult.load();
    };
    src.devInfoWindow = [](QWidget*, const VXSDevNodeRef& item, VXSDevNodeRef* out) {
      // Without an item the dialog answers 1 and hands out a new node, as if the user had filled
      // in the form and confirmed. With an existing item it answers 0 and leaves the output alone.
      if (item) return 0;
      *out = Node(3, 0xFFFFFFFFu, "New IPC", "NEW1");
      return 1;
    };
    // The source is shared by the whole program and its functions point into this fixture, which
    // is why TearDown replaces it with an empty one.
    DeviceTreeSource::setShared(src);
    auto& nc = NotificationCenter::defaultCenter();
    token = npc::platform::ObserverToken(nc, nc.addObserver(N::kNewPlayerStartLive, [this](const npc::platform::Notification& n) {
      const auto node = std::any_cast<VXSDevNodeRef>(n.userInfo.at("deviceNode"));
      starts.emplace_back(node->devId, std::any_cast<int>(n.userInfo.at("index")));
    }));
  }
  void TearDown() override { DeviceTreeSource::setShared({}); }
};

TEST_F(TreeFixture, DoubleClickOnADvrStartsItsChannelsAndOnACameraTheSelectedPane) {
  DeviceViewController view;
  view.resize(300, 400);
  // Unlike the grids, this view holds no GL pane and can be shown. The double click below needs
  // real row rectangles, which come from a laid-out view.
  view.show();
  EXPECT_EQ(view.model()->rowCount({}), 1);  // the root, "Device List"
  view.setBLiveDevice(true);
  ASSERT_TRUE(view.selectNode(2));
  view.onConnectDevice();
  // Each channel goes to the pane with its own number. The channel without a device id is skipped
  // but leaves its place free: the last one starts in pane 3, not 2. The notices arrive within the
  // call, so no wait is needed.
  const std::vector<std::pair<std::string, int>> dvr{{"DVR1-0", 0}, {"DVR1-1", 1}, {"DVR1-3", 3}};
  EXPECT_EQ(starts, dvr);
  starts.clear();
  ASSERT_TRUE(view.selectNode(9));
  // Through the outline's own double click.
  QCoreApplication::processEvents();
  const QModelIndex idx = view.outlineView()->currentIndex();
  const QRect r = view.outlineView()->visualRect(idx);
  ASSERT_TRUE(r.isValid()) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
  // A plain click before the double click selects the row and must start nothing: one start is
  // expected from both together.
  QTest::mouseClick(view.outlineView()->viewport(), Qt::LeftButton, {}, r.center());
  QTest::mouseDClick(view.outlineView()->viewport(), Qt::LeftButton, {}, r.center());
  ASSERT_EQ(starts.size(), 1u);
  // Index -1 leaves the choice of the pane to the receiver, which takes the selected one.
  EXPECT_EQ(starts[0], std::make_pair(std::string("IPC1"), -1));
  starts.clear();
  // More channels than panes: only the first 16 are started.
  ASSERT_TRUE(view.selectNode(20));
  view.onConnectDevice();
  ASSERT_EQ(starts.size(), 16u);
  EXPECT_EQ(starts.back().second, 15);
  // Directories start nothing; neither does a tree view outside the live view.
  starts.clear();
  ASSERT_TRUE(view.selectNode(1));
  view.onConnectDevice();
  // The same camera that started a player above must now start none, so just the flag makes the
  // difference.
  view.setBLiveDevice(false);
  ASSERT_TRUE(view.selectNode(9));
  view.onConnectDevice();
  EXPECT_TRUE(starts.empty());
}

TEST_F(TreeFixture, ActionsCheckTheSelectionAndReportTheirResults) {
  DeviceViewController view;
  auto& alerts = sandbox.alerts->messages;
  // Nothing is selected yet; both actions must say so and stop before they open a dialog.
  view.onDeleteNode();
  view.onModifyName();
  ASSERT_EQ(alerts.size(), 2);
  EXPECT_EQ(alerts[0], QStringLiteral("Please choose a directory or device"));
  EXPECT_EQ(alerts[1], QStringLiteral("Please choose a directory or device"));
  // A device is no directory to add into; a DVR's channel has no connection of its own.
  ASSERT_TRUE(view.selectNode(9));
  view.onAddCamera();
  // Node 3 is the first channel of the front DVR.
  ASSERT_TRUE(view.selectNode(3));
  view.onModifyConnectParam();
  ASSERT_EQ(alerts.size(), 4);
  EXPECT_EQ(alerts[2], QStringLiteral("Please choose the directory"));
  EXPECT_EQ(alerts[3], QStringLiteral("Please choose a device(except the channel of dvr)"));
  // "Add Camera" under the root gives the new node the parent id 0.
  ASSERT_TRUE(view.selectNode(0));
  view.onAddCamera();
  // The result is reported after the call has returned, so the alert is waited for.
  ASSERT_TRUE(Settle([&] { return alerts.size() == 5; }));
  EXPECT_EQ(alerts[4], QStringLiteral("Add Success"));
  {
    // The lock is confined to this block because the delete function of the source takes the same
    // mutex later in the test; holding it on would block that call.
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].parentNodeId, 0u);
    EXPECT_EQ(added[0].devId, "NEW1");
  }
  // Delete asks first: "Cancel" keeps the node, "Delete" removes it; a refusal says so.
  ASSERT_TRUE(view.selectNode(9));
  // Builds a runner that answers the next question box by clicking the button with the given text.
  // It first checks that the dialog is a message box and names the right node, so a wrong question
  // fails even if the button exists.
  auto press = [](const char* which) {
    return std::make_shared<npc::platform::ScriptedDialogRunner>([which](QDialog& d) {
      auto* box = dynamic_cast<QMessageBox*>(&d);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->informativeText(), QStringLiteral("Node:Door IPC,Are You Sure Delete the Node"));
      for (QAbstractButton* b : box->buttons())
        if (b->text() == QLatin1String(which)) b->click();
    });
  };
  npc::platform::DialogRunner::setShared(press("Cancel"));
  // The cancelled delete must add no alert; if it did, the sixth message checked below would be
  // the wrong one.
  view.onDeleteNode();
  npc::platform::DialogRunner::setShared(press("Delete"));
  view.onDeleteNode();
  ASSERT_TRUE(Settle([&] { return alerts.size() == 6; }));
  EXPECT_EQ(alerts[5], QStringLiteral("Delete Success"));
  // Any result other than 0 stands for a refusal here. Node 9 can be deleted again because this
  // source records the request and leaves its tree as it is.
  deleteResult = 7;
  view.onDeleteNode();
  ASSERT_TRUE(Settle([&] { return alerts.size() == 7; }));
  EXPECT_EQ(alerts[6], QStringLiteral("Delete Failed"));
  std::lock_guard<std::mutex> lock(mu);
  // Three questions were asked but two requests reached the source: the cancelled one did not, the
  // refused one did.
  EXPECT_EQ(deleted, (std::vector<uint32_t>{9, 9}));
}

TEST_F(TreeFixture, ReloadsOnTheTreeUpdateWithACopyOfItsOwn) {
  DeviceViewController view;
  const QModelIndex root = view.model()->index(0, 0, {});
  // The top row is the "Device List" root and the shop is its first child, so the shop's own
  // children are two levels of index further down.
  const QModelIndex shop = view.model()->index(0, 0, root);
  EXPECT_EQ(view.model()->rowCount(shop), 3);
  tree[0]->childNodes->push_back(Node(3, 50, "Yard IPC", "IPC2"));
  EXPECT_EQ(view.model()->rowCount(view.model()->index(0, 0, view.model()->index(0, 0, {}))), 4)
      << "the test's source hands out its own nodes";
  // A source that copies: the bridge's; here the notice alone must reload.
  NotificationCenter::defaultCenter().post(N::kDeviceUpdate);
  // The indexes are built anew at each poll, because those taken before a reload may no longer be
  // valid after it.
  ASSERT_TRUE(Settle([&] {
    return view.model()->rowCount(view.model()->index(0, 0, view.model()->index(0, 0, {}))) == 4;
  }));
  EXPECT_EQ(view.model()->data(view.model()->index(0, 0, {}), Qt::DisplayRole).toString(),
            QStringLiteral("Device List"));
}

// ---- the tab

struct LiveFixture : ::testing::Test {
  test::AppSandbox sandbox;
  Fakes fakes;
  std::unique_ptr<ZVLiveViewController> view;
  void SetUp() override {
    // An empty device list is enough here: players are started by notices that carry their own
    // nodes.
    DeviceTreeSource src;
    src.read = [] { return std::vector<VXSDevNodeRef>{}; };
    src.loginMode = [] { return 0; };
    DeviceTreeSource::setShared(src);
    view = std::make_unique<ZVLiveViewController>(nullptr, fakes.factory());
    view->resize(1000, 700);
    // The grid is sized by hand because an unshown view does not pass its size on through resize
    // events.
    view->displayManager()->resize(770, 660);
    view->displayManager()->reshape();
  }
  void TearDown() override {
    // The view goes first, then the work it left behind is run out, and the source is cleared last
    // because that work might still ask for it.
    view.reset();
    Drain();
    DeviceTreeSource::setShared({});
  }
  void Start(int index, const std::string& dev) {
    NotificationCenter::defaultCenter().post(
        N::kNewPlayerStartLive, nullptr, {{"deviceNode", Node(3, 10, dev, dev)}, {"index", index}});
  }
};

TEST_F(LiveFixture, PtzPressSendsTheDirectionWithTheStoredSpeedAndReleaseTheStop) {
  // A speed chosen for the test, so that the orders show whether the setting was read.
  sandbox.settings->set(QStringLiteral("serverptzspeed"), 7);
  Start(0, "A");
  ASSERT_TRUE(Settle([&] { return view->playerController()->playerAt(0) != nullptr; }));
  // Each number is both the button's tag and the command expected from it; the list order is the
  // order of the presses.
  const std::vector<int> codes{21, 22, 23, 24, 25, 26, 27, 28, 11, 12, 13, 14, 15, 16};
  for (int tag : codes) {
    VXButton* b = view->ptzViewController()->directionButton(tag);
    ASSERT_NE(b, nullptr) << tag;
    QTest::mousePress(b, Qt::LeftButton);
    QTest::mouseRelease(b, Qt::LeftButton);
  }
  // The step box changes nothing of what is sent.
  view->ptzViewController()->stepBox()->setCurrentIndex(2);
  // Every button gives two orders, so 14 codes make 28 entries. The predicate releases the lock
  // between polls, which lets the orders still on their way be logged.
  ASSERT_TRUE(Settle([&] {
    std::lock_guard<std::mutex> lock(fakes.log->mu);
    return fakes.log->ptz.size() == 2 * codes.size();
  }));
  std::lock_guard<std::mutex> lock(fakes.log->mu);
  // Press and release alternate in the log: button i is at 2i and 2i + 1, so the first pair is
  // (21, 7) then (0, 7). The order matters: a stop that overtook its direction would leave the
  // camera moving.
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(fakes.log->ptz[2 * i], std::make_pair(codes[i], 7));
    EXPECT_EQ(fakes.log->ptz[2 * i + 1], std::make_pair(0, 7));
  }
}

TEST_F(LiveFixture, TalkRunsOnOnePaneAtATime) {
  Start(3, "A");
  Start(5, "B");
  ASSERT_TRUE(Settle([&] { return fakes.count() == 2u; }));
  VXDisplayManager* grid = view->displayManager();
  grid->changeSelectedToChannel(3);
  view->onTalk();
  // talkTag is the pane that talks, or -1 for none. It is kept apart from the selection, which may
  // move on while the talk goes on.
  EXPECT_EQ(view->talkTag(), 3);
  grid->changeSelectedToChannel(5);
  view->onTalk();
  // The second talk is refused, not switched over: pane 3 keeps talking and the user is told to
  // end it first.
  EXPECT_EQ(view->talkTag(), 3);
  ASSERT_EQ(sandbox.alerts->messages.size(), 1);
  EXPECT_EQ(sandbox.alerts->messages[0], QStringLiteral("Please first turn off the talk"));
  // The talk ends when the button is used with the talking pane selected again.
  grid->changeSelectedToChannel(3);
  view->onTalk();
  EXPECT_EQ(view->talkTag(), -1);
  // A free pane: the controller says -1, the button stays off.
  grid->changeSelectedToChannel(9);
  view->onTalk();
  EXPECT_EQ(view->talkTag(), -1);
  ASSERT_EQ(sandbox.alerts->messages.size(), 2);
  EXPECT_EQ(sandbox.alerts->messages[1],
            QStringLiteral("Operating Talk Failed\nNo camera plays in the selected pane."));
}

// A failed talk says why: the player's reason under the failure.
TEST_F(LiveFixture, AFailedTalkSaysWhy) {
  Start(2, "A");
  ASSERT_TRUE(Settle([&] { return fakes.count() == 1u; }));
  view->displayManager()->changeSelectedToChannel(2);
  const struct {
    const char* reason;
    QString shown;
  } cases[] = {
      {"No audio input device (no microphone, or no sound server).",
       QStringLiteral("Operating Talk Failed\nNo audio input device (no microphone, or no sound server).")},
      {"The camera refused to talk (busy).",
       QStringLiteral("Operating Talk Failed\nThe camera refused to talk (busy).")},
      {"", QStringLiteral("Operating Talk Failed")},
  };
  // The failing result holds for all three rows; just the reason changes.
  fakes.log->talkResult = -1;
  for (const auto& c : cases) {
    fakes.log->talkFailure = QString::fromUtf8(c.reason);
    // Cleared for each row, so that message 0 belongs to this attempt.
    sandbox.alerts->messages.clear();
    view->onTalk();
    EXPECT_EQ(view->talkTag(), -1);
    ASSERT_EQ(sandbox.alerts->messages.size(), 1);
    // The last row has no reason, and then the message must end after its first line with no
    // trailing line break.
    EXPECT_EQ(sandbox.alerts->messages[0], c.shown);
  }
}

TEST_F(LiveFixture, LayoutButtonsAndTheMainWindowsOwnResizes) {
  // click() runs the button's handler before it returns, so the layout can be read on the next
  // line.
  view->layoutButton(4)->click();
  EXPECT_EQ(view->displayManager()->curLayout(), 4);
  view->layoutButton(6)->click();
  EXPECT_EQ(view->displayManager()->curLayout(), 6);
  // Pressing the current layout's button brings one enlarged pane back to the grid.
  view->displayManager()->exclusiveMode(true);
  view->layoutButton(6)->click();
  EXPECT_FALSE(view->displayManager()->isExclusiveMode());
  EXPECT_EQ(view->displayManager()->curLayout(), 6);
  // The main window's own resize notice leaves the bar alone; any other lays it out.
  const QRect bar = view->controlBar()->geometry();
  view->resize(1200, 800);  // unshown: no resize event
  // The view is already wider than the bar's layout, so a bar that reacted to this notice would
  // change its geometry and show it.
  NotificationCenter::defaultCenter().post(N::kWindowDidResize, nullptr,
                                           {{"resizeType", std::string("one")}});
  EXPECT_EQ(view->controlBar()->geometry(), bar);
  NotificationCenter::defaultCenter().post(N::kWindowDidResize);
  const QRect laidOut = view->controlBar()->geometry();
  // The device tree's side takes the first 230 points, and 1200 - 230 = 970 remain for the bar.
  EXPECT_EQ(laidOut.x(), 230);
  EXPECT_EQ(laidOut.width(), 970);
  // QRect::bottom() is top plus height minus 1, so 799 is the last line of a view 800 high. For
  // the same reason the grid's bottom needs 1 added to meet the bar's top.
  EXPECT_EQ(laidOut.bottom(), 799);  // under the grid, at the bottom
  EXPECT_EQ(view->displayManager()->geometry().bottom() + 1, laidOut.top());
}

// At any width from the main window's minimum on, every button of the
// control bar shows its whole text inside the bar, none over another.
TEST_F(LiveFixture, TheControlBarCutsNoButtonFromTheMinimumSizeOn) {
  for (int w : {980, 1000, 1100, 1280, 1600}) {
    view->resize(w, 600);
    // Called directly, since the unshown view gets no resize event that would do it.
    view->resizeControlBar();
    QWidget* bar = view->controlBar();
    std::vector<QRect> seen;
    for (QPushButton* b : bar->findChildren<QPushButton*>()) {
      const QRect r = b->geometry();
      // The text width comes from the button's own font, so the check holds whatever font the
      // platform supplies; 12 points are left for the frame and margins.
      EXPECT_GE(r.width(), b->fontMetrics().horizontalAdvance(b->text()) + 12)
          << w << " " << b->text().toStdString();
      EXPECT_TRUE(bar->rect().contains(r)) << w << " " << b->text().toStdString();
      // Each button is compared with those before it, which covers every pair once.
      for (const QRect& o : seen) EXPECT_FALSE(o.intersects(r)) << w << " " << b->text().toStdString();
      seen.push_back(r);
    }
    // Guards the loop itself: a bar with missing buttons would otherwise pass all the checks
    // above.
    EXPECT_EQ(seen.size(), 14u);
    EXPECT_EQ(view->displayManager()->geometry().bottom() + 1, bar->geometry().top()) << w;
  }
  // Wide enough, the bar is one row of the usual height.
  view->resize(1600, 600);
  view->resizeControlBar();
  EXPECT_EQ(view->controlBar()->height(), 40);
}

TEST_F(LiveFixture, TheViewerButtonsOpenANewWindowEachTime) {
  // Both folders point into the sandbox, so the viewers read the test's own directory and not the
  // user's.
  npc::platform::FilePathManager::saveImageFolderPath(sandbox.dir.filePath("Image"));
  npc::platform::FilePathManager::saveVideoFolderPath(sandbox.dir.filePath("Record"));
  // The null argument just carries the type to look for. Hidden windows are left out, so the
  // result is the number of open ones.
  auto count = [](auto* kind) {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      n += dynamic_cast<decltype(kind)>(w) != nullptr && w->isVisible();
    return n;
  };
  view->onViewImage();
  view->onViewImage();
  view->onViewRecord();
  EXPECT_EQ(count(static_cast<ImageWindowController*>(nullptr)), 2);
  EXPECT_EQ(count(static_cast<RecordWindowController*>(nullptr)), 1);
  EXPECT_TRUE(sandbox.alerts->messages.isEmpty());
  // topLevelWidgets returns a list of its own, so closing windows inside the loop does not disturb
  // the iteration. They must be closed here because no fixture owns them.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (dynamic_cast<ImageWindowController*>(w) != nullptr ||
        dynamic_cast<RecordWindowController*>(w) != nullptr)
      w->close();  // deletes itself
}

TEST_F(LiveFixture, GoingAwayWhileStopsRunLeavesNothingBehind) {
  for (int i = 0; i < 16; ++i) Start(i, "D" + std::to_string(i));
  ASSERT_TRUE(Settle([&] { return fakes.count() == 16u; }));
  // A weak pointer watches the controller without keeping it alive; a shared one would make the
  // final check fail by itself.
  std::weak_ptr<PlayerController> controller = view->playerController();
  view->stopBeforeRemoval();
  view.reset();  // stops may still be running; they hold the controller
  Drain();
  // Expired means that no job, timer or notification handler still holds the controller once the
  // queues are empty.
  EXPECT_TRUE(controller.expired());
  std::lock_guard<std::mutex> lock(fakes.mu);
  // The fakes keep every player, so each of the sixteen can be checked after the controller is
  // gone.
  for (const auto& p : fakes.players) EXPECT_EQ(p->playerState(), 2);
  EXPECT_GE(fakes.log->stops.load(), 16);
}

// ---- what the live view keeps for auto play

// The kept values as the settings file holds them, read with a plain INI parse.
std::map<std::string, std::string> IniValues(const QString& path) {
  std::map<std::string, std::string> out;
  QFile f(path);
  // A file that cannot be opened yields an empty map, so the comparisons in the caller fail with a
  // clear difference.
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return out;
  for (const QByteArray& raw : f.readAll().split('\n')) {
    const QByteArray line = raw.trimmed();
    const qsizetype eq = line.indexOf('=');
    // Drops section headers, lines without an equals sign (index -1) and lines without a key
    // (index 0). Sections are not told apart: the same key in two of them keeps the later value.
    if (line.startsWith('[') || eq <= 0) continue;
    // The split is at the first equals sign, so a value may contain more of them.
    out[line.left(eq).trimmed().toStdString()] = line.mid(eq + 1).trimmed().toStdString();
  }
  return out;
}

TEST_F(LiveFixture, TheLayoutAndThePlayingCamerasAreKeptAsTheUserChangesThem) {
  const QString ini = sandbox.settings->fileName();
  view->layoutButton(9)->click();
  Start(0, "A");
  Start(5, "B");
  // The panes are kept once their start has been served, not when the notice is posted.
  ASSERT_TRUE(Settle([&] { return LiveLayoutMemory::panes().size() == 2u; }));
  // Read from the file and not through the settings object, so this also proves that the values
  // were written out and did not just sit in memory.
  auto kept = IniValues(ini);
  EXPECT_EQ(kept["kLiveLayout"], "9");
  EXPECT_EQ(kept["kLivePane0"], "0:A");
  EXPECT_EQ(kept["kLivePane5"], "0:B");
  // Going away (the tab left, the program ending) keeps them.
  view->stopBeforeRemoval();
  Drain();
  ASSERT_TRUE(Settle([&] { return fakes.log->stops.load() >= 2; }));
  EXPECT_EQ(LiveLayoutMemory::panes().size(), 2u);
  // The user's stop all forgets them; the layout stays.
  Start(1, "C");
  ASSERT_TRUE(Settle([&] { return fakes.count() == 3u; }));
  view->onStopAll();
  Drain();
  kept = IniValues(ini);
  // count() is used because operator[] on a map would insert the missing key.
  EXPECT_EQ(kept.count("kLivePane0") + kept.count("kLivePane1") + kept.count("kLivePane5"), 0u);
  EXPECT_EQ(kept["kLiveLayout"], "9");
}

// Sets up the kept values of an earlier run before any view exists, as the view reads them when it
// is made.
struct AutoPlayFixture : ::testing::Test {
  test::AppSandbox sandbox;
  Fakes fakes;
  std::mutex mu;
  std::vector<VXSDevNodeRef> tree;
  std::unique_ptr<ZVLiveViewController> view;
  void SetUp() override {
    auto shop = Node(0, 1, "Shop", "");
    auto dvr = Node(1, 2, "Back DVR", "DVR1");
    dvr->childNodes->push_back(Node(2, 3, "Ch 1", "DVR1-0"));
    dvr->childNodes->push_back(Node(2, 4, "Ch 2", "DVR1-1"));
    shop->childNodes->push_back(dvr);
    shop->childNodes->push_back(Node(3, 5, "Door IPC", "IPC1"));
    tree = {shop};
    DeviceTreeSource src;
    // Locked because one test swaps the tree while the view's work may be reading it.
    src.read = [this] {
      std::lock_guard<std::mutex> lock(mu);
      return tree;
    };
    src.loginMode = [] { return 0; };
    DeviceTreeSource::setShared(src);
    // The last run: layout 4, the door camera in pane 0, a DVR channel in
    // pane 2, a camera since deleted in pane 3.
    LiveLayoutMemory::saveLayout(4);
    VXSDevNodeItem door, channel, gone;
    door.devId = "IPC1";
    channel.devId = "DVR1-1";
    gone.devId = "GONE";
    LiveLayoutMemory::savePane(0, door);
    LiveLayoutMemory::savePane(2, channel);
    LiveLayoutMemory::savePane(3, gone);
  }
  void TearDown() override {
    view.reset();
    Drain();
    DeviceTreeSource::setShared({});
  }
  // Not part of SetUp, so that a test can first switch auto play on or empty the tree.
  void Open() {
    view = std::make_unique<ZVLiveViewController>(nullptr, fakes.factory());
    view->resize(1000, 700);
  }
  std::string DeviceAt(int pane) {
    std::shared_ptr<LivePlayer> p = view->playerController()->playerAt(pane);
    // A free pane gives an empty string, so a missing player shows up as a failed comparison and
    // not as a crash.
    return p ? p->item()->devId : std::string();
  }
};

TEST_F(AutoPlayFixture, WithAutoPlayTheLastLayoutOpensAndItsCamerasStart) {
  npc::platform::ConfigParamTool::setIsAutoPlay(true);
  Open();
  EXPECT_EQ(view->displayManager()->curLayout(), 4);
  // Three panes are kept but two starts are expected, as the device of pane 3 is not in the tree.
  // The limit is 20 seconds, above the default 5.
  ASSERT_TRUE(Settle([&] { return fakes.log->starts.load() == 2; }, 20000));
  EXPECT_EQ(DeviceAt(0), "IPC1");
  EXPECT_EQ(DeviceAt(2), "DVR1-1");
  // The camera no longer in the tree is skipped and no longer kept.
  EXPECT_EQ(view->playerController()->playerAt(3), nullptr);
  const std::vector<RememberedPane> want{{0, "IPC1", 0}, {2, "DVR1-1", 0}};
  EXPECT_EQ(LiveLayoutMemory::panes(), want);
}

TEST_F(AutoPlayFixture, WithoutAutoPlayTheViewOpensAsAlways) {
  Open();
  // The kept layout was 4, so 16 shows that it was not applied.
  EXPECT_EQ(view->displayManager()->curLayout(), 16);
  // A later start is served first: no start of the kept cameras came before it.
  NotificationCenter::defaultCenter().post(N::kNewPlayerStartLive, nullptr,
                                           {{"deviceNode", Node(3, 9, "Other", "OTHER")}, {"index", 7}});
  ASSERT_TRUE(Settle([&] { return fakes.count() == 1u; }, 20000));
  Drain();
  EXPECT_EQ(fakes.count(), 1u);
  EXPECT_EQ(DeviceAt(7), "OTHER");
  // Panes 0, 2, 3 and 7. The deleted camera's pane is still kept: it is dropped when auto play
  // looks for it in the tree, and that did not run.
  EXPECT_EQ(LiveLayoutMemory::panes().size(), 4u);  // pane 7 joined the three kept ones
}

TEST_F(AutoPlayFixture, ATreeReadAfterTheViewOpensStartsTheCamerasOnce) {
  npc::platform::ConfigParamTool::setIsAutoPlay(true);
  std::vector<VXSDevNodeRef> later;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The swap leaves the source empty and keeps the nodes in a local for later.
    later.swap(tree);  // the bridge has no tree yet
  }
  Open();
  Drain();
  // An empty tree must not count as a finished auto play, or the kept cameras would be dropped as
  // deleted before the real tree arrives.
  EXPECT_EQ(fakes.count(), 0u);
  {
    std::lock_guard<std::mutex> lock(mu);
    tree = later;
  }
  NotificationCenter::defaultCenter().post(N::kDeviceUpdate);
  ASSERT_TRUE(Settle([&] { return fakes.count() == 2u; }, 20000));
  // A second reload starts nothing again: the panes are busy and the auto play is done.
  NotificationCenter::defaultCenter().post(N::kDeviceUpdate);
  // Empties the panes, so that the next reload cannot be held back merely by busy panes: what is
  // left to stop it is that auto play has already run.
  view->playerController()->onStopAll();
  ASSERT_TRUE(Settle([&] { return fakes.log->stops.load() >= 2; }, 20000));
  NotificationCenter::defaultCenter().post(N::kDeviceUpdate);
  // Queued behind that reload: once this start is served, the reload's would have been.
  npc::platform::Dispatch::main([] {
    NotificationCenter::defaultCenter().post(
        N::kNewPlayerStartLive, nullptr, {{"deviceNode", Node(3, 9, "Other", "OTHER")}, {"index", 9}});
  });
  // At least 3 and not exactly 3: with an unwanted extra start the wait still ends, and the exact
  // check after the drain reports it.
  ASSERT_TRUE(Settle([&] { return fakes.count() >= 3u; }, 20000));
  Drain();
  // Two cameras from auto play and the one start posted last.
  EXPECT_EQ(fakes.count(), 3u);
  EXPECT_EQ(DeviceAt(9), "OTHER");
}

}  // namespace
