// The record window's logic under the offscreen platform: the day's
// recordings found in the recording folder and its subfolders (files made by
// ffmpeg, sizes checked with ffprobe), the reading of recording names, the
// list's notice that plays a file, and the movie view's transport over a
// player that plays nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QResizeEvent>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/AVMovieView.h"
#include "app/DisplayManager.h"
#include "app/SmallViews.h"
#include "app/RecPlayViewController.h"
#include "app/RecQueryViewController.h"
#include "app/RecordController.h"
#include "app/RecordWindowController.h"
#include "app/ZVRecordViewController.h"
#include "app/VXLocalFolderEntity.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/FakeMoviePlayer.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/TestPaths.h"

using namespace vigil;
using npc::test::media::Quote;
using npc::test::media::RunOutput;
using npc::test::media::RunShell;

namespace {

std::string DateText(const _NPC_S_TD_DATE_TIME& t) {
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.usYear, t.usMonth, t.ucDay, t.ucHour,
                t.ucMinute, t.ucSecond);
  return b;
}

struct NameCase {
  const char* name;
  bool read;
  const char* start;  // when read
};

TEST(RecordNames, TheStartIsReadFromTheNamesEnding) {
  const NameCase cases[] = {
      {"Cam1-20240102-101500.mp4", true, "2024-01-02 10:15:00"},
      // A device name with hyphens of its own.
      {"Front-Door-20240102-101500.mp4", true, "2024-01-02 10:15:00"},
      {"门口-东-20241231-235959.MOV", true, "2024-12-31 23:59:59"},
      // No hyphen: read from the second character on.
      {"x20240102_101500.mp4", true, "2024-01-02 10:15:00"},
      {"20240102_101500.mp4", true, "0240-10-02 01:50:00"},
      // No date ending: read after the first hyphen, as far as it goes.
      {"Cam-2024x102-101500.mp4", true, "2024-00-02 10:15:00"},
      {"Front-Door.mp4", false, ""},
      {"ab.mp4", false, ""},
  };
  for (const NameCase& c : cases) {
    _NPC_S_TD_DATE_TIME t{};
    const bool read = VXLocalFolderEntity::readRecordName(QString::fromUtf8(c.name), &t);
    EXPECT_EQ(read, c.read) << c.name;
    if (read && c.read) {
      EXPECT_EQ(DateText(t), c.start) << c.name;
    }
  }
}

class LocalRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_NEED_TOOL(npc::test::HaveTool("ffmpeg") && npc::test::HaveTool("ffprobe"), "ffmpeg");
    root = sandbox.dir.filePath("Record").toStdString();
    npc::platform::FilePathManager::saveVideoFolderPath(QString::fromStdString(root));
    npc::platform::FilePathManager::saveImageFolderPath(sandbox.dir.filePath("Image"));
    mkdir(root.c_str(), 0700);
  }

  std::string Make(const std::string& rel) {
    const std::string path = root + "/" + rel;
    const std::string dir = path.substr(0, path.rfind('/'));
    RunShell("mkdir -p " + Quote(dir));
    EXPECT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 1 "
                       "-c:v libx264 -pix_fmt yuv420p -f mp4 " + Quote(path)),
              0);
    return path;
  }

  static long ProbeSize(const std::string& path) {
    return std::stol(RunOutput("ffprobe -v error -show_entries format=size -of csv=p=0 " + Quote(path)));
  }

  void Search(RecQueryViewController& q, QDate day) {
    q.startDatePicker()->setDate(day);
    q.searchBt()->click();
  }

  test::AppSandbox sandbox;
  std::string root;
};

TEST_F(LocalRecords, ADaysRecordingsAreListedFromEveryFolderWithTheirStartTimes) {
  const std::string a = Make("Cam1-20240102-101500.mp4");
  const std::string b = Make("sub/deeper/Front-Door-20240102-111500.mp4");
  const std::string c = Make("Cam2-20240102-235959.MP4");
  Make("Cam1-20240102-121500.Mp4");  // case matters
  Make("Cam1-20240103-101500.mp4");  // another day
  Make("real/Cam9-20240102-131500.mp4");
  // Neither a folder nor a link named like a recording is listed.
  mkdir((root + "/Dir-20240102-141500.mp4").c_str(), 0700);
  ASSERT_EQ(symlink((root + "/real/Cam9-20240102-131500.mp4").c_str(),
                    (root + "/Link-20240102-151500.mp4").c_str()), 0);
  ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/linked-folder").c_str()), 0);

  RecordWindowController window;
  RecQueryViewController& q = *window.queryViewController();
  Search(q, QDate(2024, 1, 2));
  LocalRecordTableModel& m = *q.fileModel();
  struct Row {
    std::string name, start, path;
  };
  const std::vector<Row> want = {
      {"Cam1-20240102-101500.mp4", "2024-01-02 10:15:00", a},
      {"Cam2-20240102-235959.MP4", "2024-01-02 23:59:59", c},
      {"Cam9-20240102-131500.mp4", "2024-01-02 13:15:00", root + "/real/Cam9-20240102-131500.mp4"},
      {"Front-Door-20240102-111500.mp4", "2024-01-02 11:15:00", b},
  };
  ASSERT_EQ(m.rowCount({}), static_cast<int>(want.size()));
  for (int r = 0; r < m.rowCount({}); ++r) {
    EXPECT_EQ(m.data(m.index(r, 0), Qt::DisplayRole).toString().toStdString(), want[r].name);
    EXPECT_EQ(m.data(m.index(r, 1), Qt::DisplayRole).toString().toStdString(), want[r].start);
    const LocalRecFile& f = q.localFiles()[static_cast<size_t>(r)];
    EXPECT_EQ(f.fullPath(), want[r].path);
    EXPECT_EQ(static_cast<long>(f.fileSize), ProbeSize(want[r].path)) << want[r].name;
    EXPECT_EQ(f.recordType, 1);
    EXPECT_EQ(f.fileCount, 1u);
    EXPECT_EQ(f.endTime.usYear, 0);
  }
  EXPECT_TRUE(sandbox.alerts->messages.isEmpty());

  // A day without recordings says so and keeps the list.
  Search(q, QDate(2024, 1, 5));
  ASSERT_EQ(sandbox.alerts->messages.size(), 1);
  EXPECT_EQ(sandbox.alerts->messages[0], QStringLiteral("No local record file"));
  EXPECT_EQ(m.rowCount({}), static_cast<int>(want.size()));
}

TEST_F(LocalRecords, ChoosingARowPlaysItsWholePathEvenWhenTheRecordCutsIt) {
  test::FakeMoviePlayers players;
  // A path of more than 127 bytes.
  const std::string longDir(60, 'f');
  const std::string path = Make(longDir + "/" + longDir + "/Cam1-20240102-101500.mp4");
  ASSERT_GE(path.size(), 128u);
  RecordWindowController window;
  RecQueryViewController& q = *window.queryViewController();
  Search(q, QDate(2024, 1, 2));
  ASSERT_EQ(q.localFiles().size(), 1u);
  const LocalRecFile& f = q.localFiles()[0];
  EXPECT_EQ(std::string(f.name), path.substr(0, 127));
  EXPECT_EQ(f.fullPath(), path);

  std::vector<std::string> heard;
  npc::platform::NotificationCenter& c = npc::platform::NotificationCenter::defaultCenter();
  npc::platform::ObserverToken token(
      c, c.addObserver(npc::platform::Notifications::kStartLocalRecord,
                       [&heard](const npc::platform::Notification& n) {
                         heard.push_back(std::any_cast<LocalRecFile>(n.userInfo.at("recordfile")).fullPath());
                       }));
  q.fileTableView()->selectRow(0);
  ASSERT_EQ(heard, std::vector<std::string>{path});
  // The window's player opened it over the grid and plays it.
  RecPlayViewController& play = *window.playViewController();
  ASSERT_NE(play.movieView(), nullptr);
  ASSERT_NE(players.last, nullptr);
  EXPECT_EQ(players.last->opened, std::vector<std::string>{path});
  EXPECT_EQ(players.last->rate(), 1.0);
  EXPECT_EQ(play.movieView()->geometry(), play.displayManager()->geometry());
}

TEST_F(LocalRecords, OneChoiceStartsTheFileInTheRecordWindowAndInThePlaybackTab) {
  test::FakeMoviePlayers players;
  const std::string path = Make("Cam1-20240102-101500.mp4");
  ZVRecordViewController tab(nullptr);
  tab.resize(1100, 700);
  QResizeEvent e(tab.size(), QSize());  // never shown (its panes are GL)
  QApplication::sendEvent(&tab, &e);
  RecordWindowController window;
  RecQueryViewController& q = *window.queryViewController();
  EXPECT_EQ(q.controller(), window.playViewController()->controller().get());
  Search(q, QDate(2024, 1, 2));
  ASSERT_EQ(q.localFiles().size(), 1u);
  q.fileTableView()->selectRow(0);
  ASSERT_EQ(players.made, 2);
  for (RecordController* c : {tab.recordController().get(), window.playViewController()->controller().get()}) {
    ASSERT_NE(c->movieView(), nullptr);
    EXPECT_EQ(c->movieView()->movieURL(), path);
    EXPECT_EQ(c->movieView()->parentWidget(), c->displayManager());
    EXPECT_EQ(c->movieView()->geometry(), c->displayManager()->rect());
  }
  // The movie view stays and follows the grid; the next file reuses it.
  RecordController& own = *window.playViewController()->controller();
  AVMovieView* kept = own.movieView();
  // Never shown (its panes are GL): the grid's new size reaches it by hand.
  DisplayManager* grid = own.displayManager();
  const QSize old = grid->size();
  grid->resize(500, 300);
  QResizeEvent resized(grid->size(), old);
  QApplication::sendEvent(grid, &resized);
  EXPECT_EQ(kept->geometry(), QRect(0, 0, 500, 300));
  q.fileTableView()->clearSelection();
  q.fileTableView()->selectRow(0);
  EXPECT_EQ(players.made, 2);
  EXPECT_EQ(own.movieView(), kept);
}

TEST(RecordPane, PositionsShowAsHoursMinutesAndSeconds) {
  test::AppSandbox sandbox;
  EXPECT_EQ(RecPlayViewController::stringFromSecond(0), QStringLiteral("00:00:00"));
  EXPECT_EQ(RecPlayViewController::stringFromSecond(3725), QStringLiteral("01:02:05"));
  EXPECT_EQ(RecPlayViewController::stringFromSecond(359999), QStringLiteral("99:59:59"));
  RecPlayViewController pane;
  EXPECT_EQ(pane.displayManager()->curLayout(), 4);
  pane.feedback(10, 600, 75);
  EXPECT_EQ(pane.timeSlider()->minimum(), 10);
  EXPECT_EQ(pane.timeSlider()->maximum(), 600);
  EXPECT_EQ(pane.timeSlider()->value(), 75);
  EXPECT_EQ(pane.startTimeLabel()->text(), QStringLiteral("00:01:15"));
  EXPECT_EQ(pane.endTimeLabel()->text(), QStringLiteral("00:10:00"));
}

// ---- the movie view's transport

struct Press {
  const char* button;  // "play", "ff", "rew"
  double rate;         // the rate after it
  const char* image;   // the play/pause button's image after it
};

TEST(MovieView, TheButtonsStepTheRateAsTheyShould) {
  test::FakeMoviePlayers players;
  AVMovieView view;
  view.resize(640, 400);
  view.setMovieURL("/nowhere/Cam1-20240102-101500.mp4");
  view.setupPlayer();  // plays at once
  test::FakeMoviePlayer& p = *players.last;
  EXPECT_EQ(p.opened, std::vector<std::string>{"/nowhere/Cam1-20240102-101500.mp4"});
  EXPECT_EQ(p.rate(), 1.0);
  const std::vector<Press> presses = {
      {"ff", 2, "player_play.png"},   {"ff", 4, "player_play.png"},
      {"ff", 6, "player_play.png"},   {"play", 1, "player_pause.png"},
      {"play", 0, "player_play.png"}, {"ff", 2, "player_play.png"},
      {"rew", -2, "player_play.png"}, {"rew", -4, "player_play.png"},
      {"ff", 2, "player_play.png"},   {"play", 1, "player_pause.png"},
  };
  for (const Press& press : presses) {
    const std::string b = press.button;
    (b == "ff" ? view.fastForwardButton() : b == "rew" ? view.rewindButton() : view.playOrPauseButton())
        ->click();
    EXPECT_EQ(p.rate(), press.rate) << b;
    EXPECT_EQ(view.playOrPauseImage().toStdString(), press.image) << b;
  }
}

TEST(MovieView, TheSliderSpansTheFileAndPlayAtTheEndStartsAgain) {
  test::FakeMoviePlayers players;
  AVMovieView view;
  view.resize(640, 400);
  view.show();
  view.setMovieURL("/nowhere/a.mp4");
  view.setupPlayer();
  test::FakeMoviePlayer& p = *players.last;
  EXPECT_EQ(view.duration(), 0.0);  // not ready yet
  p.becomeReady(12.5);
  EXPECT_EQ(view.timeSliderMaximum(), 12.5);
  // The slider seeks to whole seconds.
  view.timeSliderChange(7.6);
  EXPECT_EQ(p.seeks.back(), 8.0);
  // The periodic update brings the position to the slider.
  p.seek(3.25);
  ASSERT_TRUE(test::WaitFor([&] { return view.timeSliderValue() == 3.25; }));
  // At the end the player stops; play starts from 0.
  p.reachEnd();
  EXPECT_EQ(view.playOrPauseImage(), QStringLiteral("player_play.png"));
  const size_t seeks = p.seeks.size();
  view.playOrPauseButton()->click();
  ASSERT_EQ(p.seeks.size(), seeks + 1);
  EXPECT_EQ(p.seeks.back(), 0.0);
  EXPECT_EQ(p.rate(), 1.0);
  // Pausing and playing in the middle does not seek.
  p.seek(5);
  view.playOrPauseButton()->click();
  view.playOrPauseButton()->click();
  EXPECT_EQ(p.seeks.back(), 5.0);
  EXPECT_EQ(p.rate(), 1.0);
  // The view is laid out as the bar at the bottom and the picture above.
  EXPECT_EQ(view.controlView()->geometry(), QRect(0, 400 - 31, 640, 31));
  EXPECT_EQ(view.playerView()->geometry(), QRect(0, 0, 640, 400 - 31));
  EXPECT_EQ(view.timeSlider()->geometry(), QRect(30, 4, 640 - 90, 23));
  EXPECT_EQ(view.rewindButton()->geometry(), QRect(610, 4, 27, 23));
}

}  // namespace
