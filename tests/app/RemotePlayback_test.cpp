// The remote playback screen's logic under the offscreen platform with fake
// players: the palette's section frames, its animation and header clicks, the
// timeline's ruler, rows and knob, the record search and its notices, the
// result list, starting, pausing, seeking and stopping panes, and the position
// reports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QResizeEvent>
#include <QTest>
#include <QTreeView>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/DeviceViewController.h"
#include "app/DisplayManager.h"
#include "app/PXPaletteContainer.h"
#include "app/RecordController.h"
#include "app/ZVRecordViewController.h"
#include "app/ZVResultViewController.h"
#include "app/ZVSearchViewController.h"
#include "app/ZVSliderCell.h"
#include "app/ZVSliderView.h"
#include "app/ZVStackCell.h"
#include "app/ZVTimelineView.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "tests/app/AppTestSupport.h"

using namespace vigil;
using npc::platform::NotificationCenter;
namespace N = npc::platform::Notifications;

namespace {

// Milliseconds. This is the longest a test waits for an event it expects, not a delay: a wait ends
// as soon as its condition holds, so a generous limit costs time only when a test fails.
constexpr int kLong = 10000;

// Waits on the test's own thread while running its event loop, so work that finishes on another
// thread and comes back as a queued event can arrive. The condition is tested before the clock,
// which means one that holds already returns true without handling a single event, and one that
// came true during the last slice still counts. On a timeout it returns false and leaves the
// assertion to the caller.
template <class F>
bool Settle(F done, int ms = kLong) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The date is fixed and just the time of day varies, so two values differ by their seconds since
// midnight. A file from 23:50 to 00:10 therefore ends before it starts, which
// FilesWithoutAScaleGiveNoReport relies on. Fields not set here are zero, and the arguments are
// narrowed to bytes without a range check.
_NPC_S_TD_DATE_TIME Td(int h, int mi, int s) {
  _NPC_S_TD_DATE_TIME t{};
  t.usYear = 2026;
  t.usMonth = 12;
  t.ucDay = 27;
  t.ucHour = static_cast<NPC_BYTE>(h);
  t.ucMinute = static_cast<NPC_BYTE>(mi);
  t.ucSecond = static_cast<NPC_BYTE>(s);
  return t;
}

// The device id is the one Channel() gives its node, so files and node belong together.
VXSRecFile File(const std::string& name, _NPC_S_TD_DATE_TIME start, _NPC_S_TD_DATE_TIME end) {
  VXSRecFile f;
  f.fileName = name;
  f.startTime = start;
  f.endTime = end;
  f.devId = "DEV1";
  return f;
}

// ---- the palette

struct Palette {
  // Builds a container 200 wide with titled sections, each around an empty widget. The sections
  // start open: the header click test closes just the second and finds the first in state 1.
  explicit Palette(int sections, int height = 300) : container(QRect(0, 0, 200, height)) {
    for (int i = 0; i < sections; ++i) {
      auto* s = new PXPaletteSectionView(new QWidget, QStringLiteral("S%1").arg(i));
      list.push_back(s);
    }
    container.setSectionViews(list);
  }
  PXPaletteContainer container;
  // Keeps the order of creation, while the container's own sectionViews() is sorted by index. The
  // pointers are for access and nothing here deletes them.
  std::vector<PXPaletteSectionView*> list;
};

// A closed section is 34 high, its header. An open one gets the container's height less one
// header, 300 - 34 = 266, however many sections there are. The next section starts at the bottom
// of an open one but one pixel up into a closed one. So {1, 0, 0} gives tops 0, 266 and 266 + 33 =
// 299, and a content height of 299 + 34 = 333.
TEST(PaletteContainer, SectionFramesByState) {
  struct Case {
    std::vector<unsigned> states;
    std::vector<QRect> frames;
    int contentHeight;
  };
  const Case cases[] = {
      {{1, 0}, {QRect(0, 0, 200, 266), QRect(0, 266, 200, 34)}, 300},
      {{0, 1}, {QRect(0, 0, 200, 34), QRect(0, 33, 200, 266)}, 299},
      {{0, 0}, {QRect(0, 0, 200, 34), QRect(0, 33, 200, 34)}, 67},
      // One open and two closed: taller than the container.
      {{1, 0, 0}, {QRect(0, 0, 200, 266), QRect(0, 266, 200, 34), QRect(0, 299, 200, 34)}, 333},
  };
  for (const Case& c : cases) {
    Palette p(static_cast<int>(c.states.size()));
    // States are set before the single layout call, which then has to place the sections at once,
    // with no animation to wait for.
    for (size_t i = 0; i < c.states.size(); ++i) p.list[i]->setState(c.states[i]);
    p.container.layoutSubviewsAnimated(false);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(p.container.frameForSectionAtIndex(i), c.frames[i]) << "section " << i;
      EXPECT_EQ(p.list[i]->geometry(), c.frames[i]) << "section " << i;
    }
    EXPECT_EQ(p.container.boundsForContent(), QRect(0, 0, 200, c.contentHeight));
    EXPECT_EQ(p.container.contentView()->geometry(), QRect(0, 0, 200, c.contentHeight));
    // Past the end: under every section, as high as the last.
    const QRect past = p.container.frameForSectionAtIndex(c.states.size());
    EXPECT_EQ(past.height(), c.frames.back().height());
  }
}

// Creation order and index order differ on purpose: the indexes 2, 0, 1 must sort the sections as
// second, third, first. The open one has index 0, so it takes the top 266 pixels although it was
// created second.
TEST(PaletteContainer, SectionsAreLaidOutInTheOrderOfTheirIndex) {
  Palette p(3);
  p.list[0]->setIndex(2);
  p.list[1]->setIndex(0);
  p.list[2]->setIndex(1);
  p.list[1]->setState(1);
  p.list[0]->setState(0);
  p.list[2]->setState(0);
  p.container.layoutSubviewsAnimated(false);
  const auto& sorted = p.container.sectionViews();
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0], p.list[1]);
  EXPECT_EQ(sorted[1], p.list[2]);
  EXPECT_EQ(sorted[2], p.list[0]);
  EXPECT_EQ(p.list[1]->geometry(), QRect(0, 0, 200, 266));
  EXPECT_EQ(p.list[2]->geometry(), QRect(0, 266, 200, 34));
  EXPECT_EQ(p.list[0]->geometry(), QRect(0, 299, 200, 34));
  // The comparison gives the sign of the index difference: 2 against 0 is 1, 0 against 1 is -1,
  // and a section against itself is 0.
  EXPECT_EQ(p.list[0]->compare(*p.list[1]), 1);
  EXPECT_EQ(p.list[1]->compare(*p.list[2]), -1);
  EXPECT_EQ(p.list[1]->compare(*p.list[1]), 0);
}

// Keeps one entry per call, repeats included, so the size of the list is the number of notices and
// its entries tell which header was clicked.
struct CountingDelegate : PXPaletteSectionViewDelegate {
  std::vector<PXPaletteSectionView*> touched;
  void didTouchHeadViewWith(PXPaletteSectionView* s) override { touched.push_back(s); }
};

TEST(PaletteContainer, AHeaderClickOnlyOpensAndAlwaysAnimates) {
  Palette p(2);
  CountingDelegate d;
  for (auto* s : p.list) s->setDelegate(&d);
  p.list[1]->setState(0);
  p.container.layoutSubviewsAnimated(false);
  p.container.show();
  // The open section's header: nothing.
  QTest::mouseClick(p.list[0]->headView()->button(), Qt::LeftButton);
  EXPECT_TRUE(d.touched.empty());
  EXPECT_EQ(p.list[0]->state(), 1u);
  EXPECT_FALSE(p.container.animationRunning());
  // The closed one opens (animated, though animations are off) and the delegate hears of it.
  EXPECT_FALSE(p.container.useAnimations());
  QTest::mouseClick(p.list[1]->headView()->button(), Qt::LeftButton);
  ASSERT_EQ(d.touched.size(), 1u);
  EXPECT_EQ(d.touched[0], p.list[1]);
  EXPECT_EQ(p.list[1]->state(), 1u);
  // Has to be read before events are handled again, since Settle would let the animation run to
  // its end. The frames below are final only after that.
  EXPECT_TRUE(p.container.animationRunning());
  ASSERT_TRUE(Settle([&] { return !p.container.animationRunning(); }));
  // The container lets both sections stay open, each 266 high, so the content grows to 532 in a
  // container of 300. Keeping just one open is the tab's doing, see AccordionGridAndTimeline.
  EXPECT_EQ(p.list[1]->geometry(), QRect(0, 266, 200, 266));
  // The document view ends as high as the content.
  EXPECT_EQ(p.container.contentView()->height(), 532);
  // A state set "without" animation animates all the same.
  p.container.setStateForSection(0, p.list[0], false);
  EXPECT_TRUE(p.container.animationRunning());
  ASSERT_TRUE(Settle([&] { return !p.container.animationRunning(); }));
  EXPECT_EQ(p.list[0]->geometry(), QRect(0, 0, 200, 34));
  EXPECT_EQ(p.list[1]->geometry(), QRect(0, 33, 200, 266));
  // The first section was closed just above, so toggling it yields the opposite state, 1.
  EXPECT_EQ(p.container.toggleStateFor(p.list[0]), 1u);
}

TEST(PaletteContainer, HeaderTitleAndGrey) {
  ZVHeadView head;
  head.resize(200, ZVHeadView::headViewHeight());
  head.setTitle(QString());
  EXPECT_EQ(head.title(), QString(""));
  head.setTitle(QStringLiteral("Query"));
  EXPECT_EQ(head.title(), QStringLiteral("Query"));
  const QImage img = head.grab().toImage();
  // Row 2 lies above the text field, which begins at row 5, so the title's glyphs cannot change
  // the sampled colour.
  EXPECT_EQ(QColor(img.pixel(195, 2)), QColor(181, 181, 181));
  EXPECT_EQ(head.textField()->geometry(), QRect(15, 5, 185, 22));
}

// ---- the timeline

TEST(Timeline, AlwaysOneHundredThirtyHighWithFourLabelledRows) {
  // The heights asked for lie below, at and above 130, and are tried both in the constructor and
  // in a later resize, because either path could let another height through.
  for (int h : {0, 40, 130, 600}) {
    ZVTimelineView t(QRect(0, 0, 520, h));
    EXPECT_EQ(t.height(), 130) << h;
    t.resize(520, h);
    EXPECT_EQ(t.height(), 130) << h;
  }
  ZVTimelineView t(QRect(0, 0, 520, 50));
  for (int row = 0; row < 4; ++row) {
    // Rows start at 30, 55, 80 and 105, directly under the ruler's 30 pixels. The last one ends at
    // 105 + 24 = 129, inside the fixed height of 130.
    const int y = 5 + 25 * (row + 1);
    EXPECT_EQ(t.rowLabel(row)->text(), QString::asprintf("Window%02d", row + 1));
    EXPECT_EQ(t.rowLabel(row)->geometry(), QRect(0, y, 99, 24));
    // Sliders share the ruler's left edge and width, 520 - 100 = 420, so a knob can be read
    // against the ticks above it.
    EXPECT_EQ(t.sliderAt(row)->geometry(), QRect(100, y, 420, 24));
    EXPECT_EQ(t.sliderAt(row)->numberOfTickMarks(), 11);
    EXPECT_EQ(t.sliderAt(row)->tickPosition(), row % 2 == 0 ? QSlider::TicksBelow : QSlider::TicksAbove);
  }
  // A row outside 0 to 3 gives null instead of a slider, on both sides of the range. Callers that
  // take a row from elsewhere have to check for it.
  EXPECT_EQ(t.sliderAt(4), nullptr);
  EXPECT_EQ(t.sliderAt(-1), nullptr);
  EXPECT_EQ(t.timingView()->geometry(), QRect(100, 0, 420, 30));
  const QImage img = t.grab().toImage();
  // This point is left of the ruler and above the first label, so it shows the timeline's own
  // background.
  EXPECT_EQ(QColor(img.pixel(50, 10)), QColor(10, 8, 9));
}

TEST(Timeline, RulerTicksAndLabels) {
  ZVTimingView ruler;
  ruler.resize(220, 30);
  // Ten steps fit between margins of 10 pixels on either side: (220 - 20) / 10 = 20. That puts
  // eleven ticks at 10, 30 and so on up to 210, as many as the sliders have.
  EXPECT_DOUBLE_EQ(ruler.stepWidth(), 20.0);
  const QImage img = ruler.grab().toImage();
  for (int x = 10; x <= 210; x += 20) {
    EXPECT_EQ(QColor(img.pixel(x, 20)), QColor(Qt::white)) << "tick at " << x;
    // The gap is sampled half a step to the right of each tick. After the last one, 210 + 10 = 220
    // would lie outside the image, whose last column is 219, so the sample moves back to 205.
    EXPECT_EQ(QColor(img.pixel(x + 10 > 219 ? x - 5 : x + 10, 20)), QColor(Qt::black)) << "between at " << x;
  }
  // Some label pixels above the ticks are lit; none below the ticks' end.
  int lit = 0;
  for (int y = 0; y < 15; ++y)
    for (int x = 0; x < 220; ++x) lit += QColor(img.pixel(x, y)).lightness() > 128;
  EXPECT_GT(lit, 20);
  for (int x = 0; x < 220; ++x) EXPECT_EQ(QColor(img.pixel(x, 28)), QColor(Qt::black)) << x;
}

// The knob is 37 x 16, so in a cell 24 high it sits at y = (24 - 16) / 2 = 4 for any value,
// flipped or not. Its left edge travels from 0 at the minimum to 300 - 37 = 263 at the maximum.
TEST(Timeline, KnobStaysCentredAndAVerticalCellHasNone) {
  for (double v : {0.0, 10.0, 55.5, 100.0}) {
    for (bool flipped : {false, true}) {
      const ZVSliderCell cell(QSize(300, 24), 0, 100, v, false);
      const QRect k = cell.knobRectFlipped(flipped);
      EXPECT_EQ(k.size(), QSize(37, 16));
      EXPECT_EQ(k.y(), 4) << v;
      EXPECT_EQ(cell.barRectFlipped(flipped), QRect(0, 0, 300, 24));
    }
  }
  EXPECT_EQ(ZVSliderCell(QSize(300, 24), 0, 100, 0, false).knobRectFlipped(true).x(), 0);
  EXPECT_EQ(ZVSliderCell(QSize(300, 24), 0, 100, 100, false).knobRectFlipped(true).x(), 263);
  QImage img(40, 200, QImage::Format_RGB32);
  // A new QImage has undefined pixels. Without a known fill the check for an untouched image would
  // mean nothing.
  img.fill(Qt::black);
  {
    // The inner block ends the painter before the image is read.
    QPainter p(&img);
    const ZVSliderCell vertical(QSize(40, 200), 0, 100, 50, true);
    vertical.drawKnob(p, vertical.knobRectFlipped(true));
  }
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(QColor(img.pixel(x, y)), QColor(Qt::black));
}

TEST(Timeline, StackCellAndSliderBackground) {
  ZVStackCell cell(nullptr, QStringLiteral("unused"));
  cell.resize(180, 100);
  // Qt holds back the resize event of a widget that has not been shown, so the event is sent by
  // hand to make the cell lay out its header. The header then sits at 100 - 32 = 68.
  QResizeEvent e(cell.size(), QSize());
  QApplication::sendEvent(&cell, &e);
  EXPECT_EQ(cell.headView()->geometry(), QRect(0, 68, 180, 32));  // along the bottom edge
  EXPECT_EQ(cell.contentView(), nullptr);
  ZVSliderView back;
  back.resize(20, 20);
  EXPECT_EQ(QColor(back.grab().toImage().pixel(10, 10)), QColor(201, 201, 201));
}

// ---- the record controller with fake players

struct FakeWorld {
  // Guards the log and the files to hand out, and the fixture's list of players as well, since
  // players may be made and called on pool threads while a test looks on. It is not recursive:
  // add() must not be called with it held.
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<VXSRecFile> nextFiles;
  int searchResult = 0;
  bool makeNone = false;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(s);
  }
  // Matches the start of a line, so "play " counts the plays of all players. A player's number
  // needs a space after it where longer numbers can occur: "search 1" would also match "search 100
  // ...".
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const auto& s : log) n += s.rfind(prefix, 0) == 0;
    return n;
  }
  // Returns a copy, so a test can walk through the lines while players go on adding to the log.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu);
    return log;
  }
};

// Each call writes a line with the player's number to the shared world and takes effect at once.
// State 1 is playing and 2 is paused or stopped. It sends no positions of its own: the tests call
// the controller's positionReport in its place.
class FakeRecordPlayer final : public RecordPlayer {
 public:
  FakeRecordPlayer(int id, std::shared_ptr<FakeWorld> w) : id(id), _w(std::move(w)) {}
  int playerState() const override { return state.load(); }
  int searchRecoreFile(const _NPC_S_TD_DATE_TIME& s, const _NPC_S_TD_DATE_TIME& e, uint32_t t) override {
    // Logged before the lock is taken, because add() takes the same mutex.
    _w->add(QString::asprintf("search %d %02d:%02d:%02d-%02d:%02d:%02d type=%u", id, s.ucHour,
                              s.ucMinute, s.ucSecond, e.ucHour, e.ucMinute, e.ucSecond, t)
                .toStdString());
    std::lock_guard<std::mutex> lock(_w->mu);
    // The files are copied whatever the result is, so what the controller does with them after a
    // failure is its own decision.
    _files = _w->nextFiles;
    return _w->searchResult;
  }
  std::vector<VXSRecFile> recordFiles() const override { return _files; }
  void playRecord(const VXSRecFile& f) override {
    // Here and in pause and resume the line is logged before the state changes. A test that has
    // waited for the new state can therefore count the line without another wait.
    _w->add("play " + std::to_string(id) + " " + f.fileName);
    state = 1;
  }
  int pause() override {
    _w->add("pause " + std::to_string(id));
    state = 2;
    return 0;
  }
  int resume() override {
    _w->add("resume " + std::to_string(id));
    state = 1;
    return 0;
  }
  int seek(const _NPC_S_TD_DATE_TIME& at) override {
    _w->add(QString::asprintf("seek %d %02d:%02d:%02d", id, at.ucHour, at.ucMinute, at.ucSecond).toStdString());
    return 0;
  }
  bool stopUntilDone() override {
    _w->add("stop " + std::to_string(id));
    state = 2;
    return true;
  }
  void setMute(bool m) override { muted = m; }
  void setSmooth(bool) override {}
  const int id;
  std::atomic<int> state{0};
  std::atomic<bool> muted{false};

 private:
  std::shared_ptr<FakeWorld> _w;
  std::vector<VXSRecFile> _files;
};

// Keeps each report in the order of arrival. The list has no lock, so it depends on feedback
// coming in on the thread that runs the test.
struct Reports : RecordControllerDelegate {
  struct R {
    int start, end, current, tag;
  };
  std::vector<R> got;
  void feedback(int start, int end, int current, int tag) override { got.push_back({start, end, current, tag}); }
};

// Gives each test a controller whose players come from a factory of fakes. Requests go in as
// notifications or direct calls. Results come back through the world's log, the reports, and the
// counts of finished and failed searches.
class RecordFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    world = std::make_shared<FakeWorld>();
    // The factory keeps the world alive by a shared pointer but reaches the fixture through this,
    // so no call to it may outlast the fixture. TearDown sees to that by waiting for the pool.
    controller = RecordController::create(
        [w = world, this](const std::string&, std::shared_ptr<VXVideoOutput>, std::weak_ptr<RecordController>)
            -> std::shared_ptr<RecordPlayer> {
          if (w->makeNone) return nullptr;
          // Players are numbered from 1 in the order they are made, for searches and for playback
          // alike. A test that expects "play 2" thus also says how many players came before.
          auto p = std::make_shared<FakeRecordPlayer>(++made, w);
          std::lock_guard<std::mutex> lock(w->mu);
          players.push_back(p);
          return p;
        });
    controller->setDelegate(&reports);
    auto& nc = NotificationCenter::defaultCenter();
    finish = npc::platform::ObserverToken(
        nc, nc.addObserver(N::kSearchRecordFileFinish, [this](const npc::platform::Notification&) { ++finished; }));
    failed = npc::platform::ObserverToken(
        nc, nc.addObserver(kSearchRecordFileFailed, [this](const npc::platform::Notification&) { ++failures; }));
  }
  void TearDown() override {
    // The order matters: first no more notices to the fixture, then no new requests to the
    // controller, then the work already in the pool, and last the events that work has queued for
    // this thread. Any of these left over would run against a fixture that is gone.
    finish.reset();
    failed.reset();
    controller->removeObservers();
    npc::platform::Dispatch::globalPool().waitIdle();
    QCoreApplication::processEvents();
  }
  // Sends a request for the whole day the way the search form does, as a notification. It returns
  // without a result: the tests wait for the finish or failure notice. The values travel untyped,
  // so the types put in here, such as uint32_t for the file type, belong to the contract with the
  // receiver.
  void Search(const VXSDevNodeRef& node, uint32_t type = 255) {
    NotificationCenter::defaultCenter().post(N::kSearchRecordFile, nullptr,
                                             {{"devicenode", node},
                                              {"starttime", Td(0, 0, 0)},
                                              {"endtime", Td(23, 59, 59)},
                                              {"filetype", type}});
  }
  // Gives null when no player of that number has been made, which the tests assert against before
  // using it.
  std::shared_ptr<FakeRecordPlayer> Player(int id) {
    std::lock_guard<std::mutex> lock(world->mu);
    for (auto& p : players)
      if (p->id == id) return p;
    return nullptr;
  }
  // Makes a new node on each call. A test that compares the controller's node by identity has to
  // keep the one it sent.
  VXSDevNodeRef Channel() {
    auto n = std::make_shared<VXSDevNodeItem>();
    n->nodeType = kVXSNodeCamera;
    n->devId = "DEV1";
    n->nodeName = "Ch1";
    return n;
  }
  // Declared first and so destroyed last, after the controller and the players.
  vigil::test::AppSandbox sandbox;
  std::shared_ptr<FakeWorld> world;
  std::vector<std::shared_ptr<FakeRecordPlayer>> players;
  std::atomic<int> made{0};
  std::shared_ptr<RecordController> controller;
  Reports reports;
  int finished = 0, failures = 0;
  npc::platform::ObserverToken finish, failed;
};

TEST_F(RecordFixture, ASecondSearchReplacesTheListAndTheSearchPlayer) {
  world->nextFiles = {File("a.rec", Td(8, 0, 0), Td(8, 30, 0)), File("b.rec", Td(10, 0, 0), Td(10, 5, 0))};
  const VXSDevNodeRef node = Channel();
  Search(node, 4);
  ASSERT_TRUE(Settle([&] { return finished == 1; }));
  ASSERT_EQ(controller->searchRecFiles().size(), 2u);
  EXPECT_EQ(controller->searchRecFiles()[1].fileName, "b.rec");
  EXPECT_EQ(controller->deviceNodeItem(), node);
  EXPECT_EQ(world->count("search 1 00:00:00-23:59:59 type=4"), 1);
  auto first = controller->searchPlayer();

  world->nextFiles = {File("c.rec", Td(12, 0, 0), Td(12, 1, 0))};
  Search(node);
  ASSERT_TRUE(Settle([&] { return finished == 2; }));
  // One file and not three: the second result takes the place of the first and is not appended to
  // it.
  ASSERT_EQ(controller->searchRecFiles().size(), 1u);
  EXPECT_EQ(controller->searchRecFiles()[0].fileName, "c.rec");
  EXPECT_NE(controller->searchPlayer(), first);
  EXPECT_EQ(world->count("stop 1"), 1);  // the old search player is stopped first
  EXPECT_EQ(world->count("search 2 "), 1);
  EXPECT_TRUE(sandbox.alerts->messages.isEmpty());
}

TEST_F(RecordFixture, EveryControllerAnswersEverySearch) {
  // A second screen's controller: one request, two searches, two finish notices.
  auto other = RecordController::create([w = world](const std::string&, std::shared_ptr<VXVideoOutput>,
                                                    std::weak_ptr<RecordController>) {
    return std::static_pointer_cast<RecordPlayer>(std::make_shared<FakeRecordPlayer>(100, w));
  });
  world->nextFiles = {File("a.rec", Td(8, 0, 0), Td(8, 30, 0))};
  Search(Channel());
  // The fixture's observer does not ask who sent a notice, so it counts those of both controllers.
  ASSERT_TRUE(Settle([&] { return finished == 2; }));
  EXPECT_EQ(world->count("search 1 "), 1);
  EXPECT_EQ(world->count("search 100 "), 1);
  EXPECT_EQ(other->searchRecFiles().size(), 1u);
  EXPECT_EQ(controller->searchRecFiles().size(), 1u);
  // TearDown looks after the fixture's own controller only, so this one has to drop its observers
  // and let its work end before it goes out of scope.
  other->removeObservers();
  npc::platform::Dispatch::globalPool().waitIdle();
}

TEST_F(RecordFixture, AFailedSearchAlertsKeepsTheListAndPostsNoFinish) {
  world->nextFiles = {File("a.rec", Td(8, 0, 0), Td(8, 30, 0))};
  Search(Channel());
  ASSERT_TRUE(Settle([&] { return finished == 1; }));
  // Any result but 0 stands for failure. The files to hand out are cleared too, so a controller
  // that took them despite the failure would show an empty list instead of the old one.
  world->searchResult = 7;
  world->nextFiles.clear();
  Search(Channel());
  // The notice and the alert are separate events, so both are waited for before either is
  // examined.
  ASSERT_TRUE(Settle([&] { return failures == 1 && !sandbox.alerts->messages.isEmpty(); }));
  EXPECT_EQ(sandbox.alerts->messages, QStringList{QStringLiteral("Search Fail:")});
  EXPECT_EQ(sandbox.alerts->titles, QStringList{QStringLiteral("Note")});
  EXPECT_EQ(finished, 1);
  ASSERT_EQ(controller->searchRecFiles().size(), 1u);
  // No player for the device: no files and success.
  world->makeNone = true;
  // The search result is still 7 here, but with no player there is nobody to return it, so the
  // search finishes normally and empties the list.
  Search(Channel());
  ASSERT_TRUE(Settle([&] { return finished == 2; }));
  EXPECT_TRUE(controller->searchRecFiles().empty());
}

TEST_F(RecordFixture, PositionReportsPauseSeekAndStop) {
  // A report before any file: nothing to place.
  controller->setcontrolValue();
  EXPECT_TRUE(reports.got.empty());
  const VXSRecFile f = File("a.rec", Td(8, 0, 0), Td(8, 10, 0));
  controller->startPlayerAtIndex(0, nullptr, f);
  // The first report is made within the start call itself, so no wait is needed. Times are seconds
  // since midnight: the file runs from 28800 to 29400.
  ASSERT_EQ(reports.got.size(), 1u);
  EXPECT_EQ(reports.got[0].start, 8 * 3600);
  EXPECT_EQ(reports.got[0].end, 8 * 3600 + 600);
  EXPECT_EQ(reports.got[0].current, 8 * 3600);
  EXPECT_EQ(reports.got[0].tag, 0);
  auto p = Player(1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(world->count("play 1 a.rec"), 1);
  EXPECT_FALSE(p->muted.load());  // the selected pane
  EXPECT_TRUE(controller->hasTimer());
  // A start on a busy pane is ignored.
  controller->startPlayerAtIndex(0, nullptr, File("b.rec", Td(9, 0, 0), Td(9, 1, 0)));
  EXPECT_EQ(world->count("play "), 1);

  // A burst of pictures from the decoder: coalesced, the last position wins.
  reports.got.clear();
  // 3126 reports, one per 40 ms of video. The thread is joined before this one handles events, so
  // the reports pile up and must be merged into a few. The last is exactly 125000 ms, which makes
  // second 125 the final position.
  std::thread decoder([&] {
    for (int ms = 0; ms <= 125000; ms += 40) controller->positionReport(p.get(), ms);
  });
  decoder.join();
  ASSERT_TRUE(Settle([&] { return !reports.got.empty() && reports.got.back().current == 8 * 3600 + 125; }));
  EXPECT_LT(reports.got.size(), 10u);
  EXPECT_EQ(controller->positionAt(0), 125);
  // Another pane's report moves nothing.
  controller->startPlayerAtIndex(1, nullptr, File("b.rec", Td(9, 0, 0), Td(9, 1, 0)));
  auto q = Player(2);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->muted.load());
  reports.got.clear();
  controller->positionReport(q.get(), 30000);
  // This report from the selected pane follows the other one and is the event waited for. Pane 1
  // sent no feedback, yet its position was kept, as the 30 seconds show.
  controller->positionReport(p.get(), 126000);
  ASSERT_TRUE(Settle([&] { return !reports.got.empty(); }));
  EXPECT_EQ(reports.got.back().tag, 0);
  EXPECT_EQ(reports.got.back().current, 8 * 3600 + 126);
  EXPECT_EQ(controller->positionAt(1), 30);

  // Pause only while playing, play only while paused.
  controller->onPlay();
  controller->onPause();
  ASSERT_TRUE(Settle([&] { return p->state.load() == 2; }));
  controller->onPause();
  controller->onPlay();
  ASSERT_TRUE(Settle([&] { return p->state.load() == 1; }));
  npc::platform::Dispatch::globalPool().waitIdle();
  EXPECT_EQ(world->count("pause 1"), 1);
  EXPECT_EQ(world->count("resume 1"), 1);

  // A seek three quarters along a slider of width 520 (scale 500): 450 s into the file.
  controller->onSeek(0, 375, 520);
  ASSERT_TRUE(Settle([&] { return world->count("seek 1 00:07:30") == 1; }));
  // The far end of the scale: 500 / 500 of a file one minute long is 00:01:00. The time handed to
  // the player is an offset into the file, not a time of day.
  controller->onSeek(1, 500, 520);
  ASSERT_TRUE(Settle([&] { return world->count("seek 2 00:01:00") == 1; }));
  controller->onSeek(2, 100, 520);  // a free pane: nothing
  controller->onSeek(0, 100, 20);   // no scale: nothing

  // Stop frees the selected pane; a stop of all frees the rest.
  controller->onStop();
  ASSERT_TRUE(Settle([&] { return !controller->playerAt(0); }));
  // With a null target the call just asks whether the pane has a file.
  EXPECT_FALSE(controller->fileAt(0, nullptr));
  controller->stopAll();
  ASSERT_TRUE(Settle([&] { return !controller->playerAt(1); }));
  npc::platform::Dispatch::globalPool().waitIdle();
  EXPECT_EQ(world->count("stop "), 2);
  // The two calls that had to do nothing, on the free pane and with a width of 20, are checked
  // here, once the pool has run dry and no late seek can turn up.
  EXPECT_EQ(world->count("seek "), 2);
  // With every pane free a stop of all changes nothing.
  controller->stopAll();
  npc::platform::Dispatch::globalPool().waitIdle();
  EXPECT_EQ(world->count("stop "), 2);
}

TEST_F(RecordFixture, FilesWithoutAScaleGiveNoReport) {
  struct Case {
    const char* what;
    _NPC_S_TD_DATE_TIME start, end;
  };
  const Case cases[] = {
      {"end at start", Td(8, 0, 0), Td(8, 0, 0)},
      {"across midnight", Td(23, 50, 0), Td(0, 10, 0)},
  };
  // Pane 3 has a file with a scale: its report is the later event waited for.
  controller->startPlayerAtIndex(3, nullptr, File("ok.rec", Td(9, 0, 0), Td(9, 10, 0)));
  int pane = 0;
  for (const Case& c : cases) {
    // The pane with the odd file is selected while it starts and reports, because an unselected
    // pane would be silent anyway and prove nothing.
    controller->selectChangeFrom(3, pane);
    reports.got.clear();
    controller->startPlayerAtIndex(pane, nullptr, File("x.rec", c.start, c.end));
    ASSERT_NE(controller->playerAt(pane), nullptr) << c.what;
    controller->positionReport(controller->playerAt(pane).get(), 5000);
    controller->positionReport(nullptr, 5000);
    controller->selectChangeFrom(pane, 3);
    // The position differs in each round, 7 and then 8 seconds, so the wait cannot be met by a
    // report left from the round before.
    controller->positionReport(controller->playerAt(3).get(), (7 + pane) * 1000);
    ASSERT_TRUE(Settle([&] {
      return !reports.got.empty() && reports.got.back().current == 9 * 3600 + 7 + pane;
    })) << c.what;
    for (const Reports::R& r : reports.got) EXPECT_EQ(r.tag, 3) << c.what;
    ++pane;
  }
}

TEST_F(RecordFixture, SelectingAFileStopsThePaneThenPlaysItThere) {
  const VXSDevNodeRef node = Channel();
  controller->startPlayerAtIndex(2, node, File("old.rec", Td(8, 0, 0), Td(8, 1, 0)));
  controller->selectChangeFrom(0, 2);
  EXPECT_EQ(controller->currentSelected(), 2);
  NotificationCenter::defaultCenter().post(
      N::kStartRemoteRecord, nullptr,
      {{"recordfile", File("new.rec", Td(9, 0, 0), Td(9, 1, 0))}, {"devicenode", node}});
  ASSERT_TRUE(Settle([&] { return world->count("play 2 new.rec") == 1; }));
  const std::vector<std::string> lines = world->lines();
  // The exact log shows that the old player was stopped before the new one played, and that
  // nothing else was called.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "play 1 old.rec");
  EXPECT_EQ(lines[1], "stop 1");
  EXPECT_EQ(lines[2], "play 2 new.rec");
  VXSRecFile f;
  ASSERT_TRUE(controller->fileAt(2, &f));
  EXPECT_EQ(f.fileName, "new.rec");
  EXPECT_EQ(controller->deviceNodeItem(), node);
  // A start without its file is dropped.
  NotificationCenter::defaultCenter().post(N::kStartRemoteRecord, nullptr, {{"devicenode", node}});
  // Nothing is expected to happen, so there is no event to wait for. Emptying the pool and the
  // event queue gives a wrong start the chance to show itself.
  npc::platform::Dispatch::globalPool().waitIdle();
  QCoreApplication::processEvents();
  EXPECT_EQ(world->count("play "), 2);
}

// ---- the tab

VXSDevNodeRef Node(int type, uint32_t id, const std::string& name, const std::string& dev) {
  auto n = std::make_shared<VXSDevNodeItem>();
  n->nodeType = type;
  n->nodeId = id;
  n->nodeName = name;
  n->devId = dev;
  n->ifOnline = true;
  // The list of children is never null, not even for a channel, so the fixture can add to it
  // straight away. In its tree type 0 is a directory, 1 a DVR and 2 a channel.
  n->childNodes = std::make_shared<VXSDevNodeArray>();
  return n;
}

// Adds a whole tab on top of the base fixture, with a small device tree of one directory, one DVR
// and one channel. The tab makes its own controller but draws its players from the same numbering
// and log.
class TabFixture : public RecordFixture {
 protected:
  void SetUp() override {
    RecordFixture::SetUp();
    auto dir = Node(0, 1, "Shop", "");
    auto dvr = Node(1, 2, "DVR", "DVR1");
    dvr->childNodes->push_back(Node(2, 3, "Ch1", "DVR1-0"));
    dir->childNodes->push_back(dvr);
    tree = {dir};
    DeviceTreeSource src;
    src.read = [this] { return tree; };
    src.loginMode = [] { return 0; };
    DeviceTreeSource::setShared(src);
    // If both controllers listened, each search would run twice and the player numbers in the
    // tests would no longer fit.
    controller->removeObservers();  // the tab's own controller answers
    auto w = world;
    tab = std::make_unique<ZVRecordViewController>(
        nullptr, [w, this](const std::string&, std::shared_ptr<VXVideoOutput>, std::weak_ptr<RecordController>)
                     -> std::shared_ptr<RecordPlayer> {
          auto p = std::make_shared<FakeRecordPlayer>(++made, w);
          std::lock_guard<std::mutex> lock(w->mu);
          players.push_back(p);
          return p;
        });
    tab->resize(1100, 700);
    // Never shown (its panes are GL): the size reaches it by hand.
    QResizeEvent e(tab->size(), QSize());
    QApplication::sendEvent(tab.get(), &e);
  }
  void TearDown() override {
    // The tab goes first, while the tree source and the world it uses still exist. The source is
    // then cleared because its callback points into this fixture.
    tab.reset();
    DeviceTreeSource::setShared({});
    RecordFixture::TearDown();
  }
  std::vector<VXSDevNodeRef> tree;
  std::unique_ptr<ZVRecordViewController> tab;
};

TEST_F(TabFixture, AccordionGridAndTimeline) {
  EXPECT_EQ(tab->sectionView1()->title(), QStringLiteral("Query"));
  EXPECT_EQ(tab->sectionView2()->title(), QStringLiteral("Search Result"));
  EXPECT_EQ(tab->sectionView1()->state(), 1u);
  EXPECT_EQ(tab->sectionView2()->state(), 0u);
  EXPECT_EQ(tab->displayManager()->maxDisplayNum(), 4u);
  EXPECT_EQ(tab->displayManager()->curLayout(), 4);
  EXPECT_EQ(tab->pauseTag(), 1);
  EXPECT_EQ(tab->timelineView()->height(), 130);
  EXPECT_EQ(tab->timelineView()->width(), 1100);
  // Opening "Search Result" closes "Query": exactly one open.
  tab->sectionView2()->disclosureClicked();
  EXPECT_EQ(tab->sectionView2()->state(), 1u);
  EXPECT_EQ(tab->sectionView1()->state(), 0u);
  ASSERT_TRUE(Settle([&] { return !tab->inspectorPalette()->animationRunning(); }));
  EXPECT_EQ(tab->sectionView1()->geometry().height(), 34);
  // The palette is as high as the tab less the timeline, 700 - 130 = 570, so the open section gets
  // 570 - 34. It starts at 33, one pixel into the closed header above.
  EXPECT_EQ(tab->sectionView2()->geometry(), QRect(0, 33, 260, 570 - 34));
  tab->sectionView2()->disclosureClicked();  // open already: nothing
  EXPECT_EQ(tab->sectionView1()->state(), 0u);
  tab->sectionView1()->disclosureClicked();
  EXPECT_EQ(tab->sectionView1()->state(), 1u);
  EXPECT_EQ(tab->sectionView2()->state(), 0u);

  // The pause button toggles between pause and play.
  tab->onPause();
  EXPECT_EQ(tab->pauseTag(), 2);
  tab->onPause();
  EXPECT_EQ(tab->pauseTag(), 1);
}

// The share is (current - start) / (end - start) and the scale is 1000 - 20 = 980. For 133 between
// 100 and 200 that is 0.33 x 980 = 323.4, cut to 323. Tags outside 0 to 3 belong to no row and
// must leave all four sliders alone.
TEST_F(TabFixture, PositionReportsMoveTheRowOfTheirPaneOnly) {
  // w = 1100 - 100: the scale runs from 10 to 990, the value is (w - 20) x share.
  struct Case {
    int start, end, current, tag;
    int row, value;  // row -1: no slider moves
  };
  const Case cases[] = {
      {100, 200, 150, 0, 0, 490},
      {100, 200, 200, 3, 3, 980},
      {100, 200, 100, 1, 1, 10},  // 0 lies under the minimum
      {100, 200, 133, 2, 2, 323},
      {100, 200, 150, 4, -1, 0},
      {100, 200, 150, 9, -1, 0},
      {100, 200, 150, -1, -1, 0},
  };
  ZVTimelineView* t = tab->timelineView();
  for (const Case& c : cases) {
    std::array<int, 4> before{};
    for (int r = 0; r < 4; ++r) before[static_cast<size_t>(r)] = t->sliderAt(r)->value();
    tab->feedback(c.start, c.end, c.current, c.tag);
    for (int r = 0; r < 4; ++r) {
      if (r == c.row) {
        EXPECT_EQ(t->sliderAt(r)->minimum(), 10);
        EXPECT_EQ(t->sliderAt(r)->maximum(), 990);
        EXPECT_EQ(t->sliderAt(r)->value(), c.value) << "tag " << c.tag;
      } else {
        EXPECT_EQ(t->sliderAt(r)->value(), before[static_cast<size_t>(r)]) << "tag " << c.tag << " row " << r;
      }
    }
  }
}

TEST_F(TabFixture, SearchFormResultListAndPlayback) {
  ZVSearchViewController* form = tab->searchViewController();
  ZVResultViewController* list = tab->resultViewController();
  EXPECT_EQ(form->startDatePicker()->dateTime().time(), QTime(0, 0, 0));
  EXPECT_EQ(form->endDatePicker()->dateTime().time(), QTime(23, 59, 59));
  EXPECT_EQ(form->startDatePicker()->date(), QDate::currentDate());
  ASSERT_EQ(form->fileTypeComboBox()->count(), 5);
  const uint32_t values[] = {255, 1, 2, 4, 8};
  for (int i = 0; i < 5; ++i) {
    form->fileTypeComboBox()->setCurrentIndex(i);
    EXPECT_EQ(form->fileType(), values[i]);
  }
  form->fileTypeComboBox()->setCurrentIndex(0);
  // Asks isHidden() and not isVisible(): the tab is never shown, so isVisible() would be false for
  // the indicator whether it is on or off.
  EXPECT_TRUE(form->searchProcess()->isHidden());
  EXPECT_FALSE(list->downloadButton()->isEnabled());
  EXPECT_EQ(list->downloadButton()->text(), QStringLiteral("Download"));

  // Nothing chosen, a directory, a DVR: the form asks for a channel.
  DeviceViewController* devices = form->deviceViewController();
  form->onSearch();
  ASSERT_TRUE(devices->selectNode(1));
  form->onSearch();
  ASSERT_TRUE(devices->selectNode(2));
  form->onSearch();
  ASSERT_TRUE(Settle([&] { return sandbox.alerts->messages.size() == 3; }));
  for (const QString& m : sandbox.alerts->messages) EXPECT_EQ(m, QStringLiteral("Please first choose the device"));
  EXPECT_EQ(world->count("search"), 0);

  // A channel: the search runs, the hint follows, the list fills.
  sandbox.alerts->messages.clear();
  world->nextFiles = {File("a.rec", Td(8, 0, 0), Td(8, 10, 0)), File("b.rec", Td(10, 0, 0), Td(10, 10, 0)),
                      File("c.rec", Td(12, 0, 0), Td(12, 10, 0))};
  ASSERT_TRUE(devices->selectNode(3));
  form->fileTypeComboBox()->setCurrentIndex(2);
  form->onSearch();
  // The indicator is on as soon as the request is sent. The result can end it only once events are
  // handled again, in the wait below.
  EXPECT_FALSE(form->searchProcess()->isHidden());
  ASSERT_TRUE(Settle([&] { return list->tableView()->rowCount() == 3; }));
  ASSERT_TRUE(Settle([&] { return sandbox.alerts->messages.size() == 1; }));
  EXPECT_EQ(sandbox.alerts->messages[0], QStringLiteral("Please Click The Tittle Search Result"));
  EXPECT_TRUE(form->searchProcess()->isHidden());
  EXPECT_EQ(world->count("search 1 00:00:00-23:59:59 type=2"), 1);
  EXPECT_EQ(list->tableView()->item(1, 0)->text(), QStringLiteral("b.rec"));

  // A row plays in the selected pane.
  tab->displayManager()->changeSelectedToChannel(1);
  ASSERT_EQ(tab->recordController()->currentSelected(), 1);
  list->tableView()->selectRow(2);
  ASSERT_TRUE(Settle([&] { return world->count("play 2 c.rec") == 1; }));
  ASSERT_NE(tab->recordController()->playerAt(1), nullptr);

  // A failed search: the alert and the indicator ends; the list stays.
  world->searchResult = 5;
  sandbox.alerts->messages.clear();
  form->onSearch();
  ASSERT_TRUE(Settle([&] { return form->searchProcess()->isHidden() && sandbox.alerts->messages.size() == 1; }));
  EXPECT_EQ(sandbox.alerts->messages[0], QStringLiteral("Search Fail:"));
  EXPECT_EQ(list->tableView()->rowCount(), 3);

  // A newer, shorter search: the list shows it and a click plays the row shown.
  world->searchResult = 0;
  world->nextFiles = {File("z.rec", Td(14, 0, 0), Td(14, 10, 0))};
  form->onSearch();
  ASSERT_TRUE(Settle([&] { return list->tableView()->rowCount() == 1; }));
  tab->displayManager()->changeSelectedToChannel(0);
  list->tableView()->selectRow(0);
  // Player 5, because each search and each playback takes a new number: the first search was 1,
  // c.rec 2, the failed search 3 and the newer search 4. The total of two plays shows that
  // refilling the list starts nothing by itself.
  ASSERT_TRUE(Settle([&] { return world->count("play 5 z.rec") == 1; }));
  EXPECT_EQ(world->count("play "), 2);
}

}  // namespace
