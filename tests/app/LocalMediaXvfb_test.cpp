// The record window and the snapshot browser on a real X server. A recording
// written the way the live
// view writes one (the MP4 recorder at the live view's 8 frames a second)
// is found for its day, plays in the movie view with the length ffprobe
// reads, fast forward and rewind move the position forwards and backwards,
// rewind stops at the start, and play at the end starts again. The X screen
// shows the clip's colour bars. The snapshot browser's thumbnails reach the
// screen. Screenshots land in <build>/test-scratch/local_media_xvfb/.
#include <algorithm>
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>


#include <fstream>
#include <string>

#include "app/AVMovieView.h"
#include "app/ImageWindowController.h"
#include "app/LocalImageViewControllerEx.h"
#include "app/RecPlayViewController.h"
#include "app/RecQueryViewController.h"
#include "app/RecordWindowController.h"
#include "media/MP4Maker.h"
#include "platform/Dispatch.h"
#include "platform/MoviePlayer.h"
#include "platform/Settings.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/ScreenTestSupport.h"
#include "tests/app/XvfbAppMain.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/TestPaths.h"

using namespace vigil;
using namespace npc::test::media;

namespace {
bool g_display = false;
constexpr int kFrames = 80;
constexpr int kRecordFps = 8;  // what the live view's recorder writes
constexpr int kWaitMs = 30000;

// Pixels of the X screen within 40 of a colour on every channel.
int CountNear(const QImage& img, QColor c) {
  int n = 0;
  for (int y = 0; y < img.height(); y += 2)
    for (int x = 0; x < img.width(); x += 2) {
      const QColor p = img.pixelColor(x, y);
      n += std::abs(p.red() - c.red()) < 40 && std::abs(p.green() - c.green()) < 40 &&
           std::abs(p.blue() - c.blue()) < 40;
    }
  return n;
}

class LocalMediaXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_NEED_TOOL(g_display, "Xvfb, ffmpeg and ImageMagick's import");
    static const std::string top = npc::test::MakeScratchDir("local_media_xvfb");
    dir = top + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    RunShell("rm -rf " + Quote(dir) + " && mkdir -p " + Quote(dir));
    npc::platform::FilePathManager::saveVideoFolderPath(QString::fromStdString(dir + "/Record"));
    npc::platform::FilePathManager::saveImageFolderPath(QString::fromStdString(dir + "/Image"));
    RunShell("mkdir -p " + Quote(dir + "/Record/Front-Door"));
  }

  // The recorder's file of an ffmpeg clip of colour bars.
  std::string Record(const std::string& name) {
    const std::string clip =
        EncodeStream(dir, "bars", "smptebars=size=320x240:rate=25", kFrames, "-pix_fmt yuv420p");
    EXPECT_FALSE(clip.empty());
    MP4Maker maker;
    const std::string path = dir + "/Record/Front-Door/" + name;
    maker.startEx(path);
    for (const Bytes& unit : CutAccessUnits(clip)) {
      maker.initMP4Ex(kRecordFps, 320, 240);
      maker.addH264FrameEx(unit.data(), static_cast<uint32_t>(unit.size()));
    }
    EXPECT_EQ(maker.stopEx(), path);
    return path;
  }

  QImage Screen(const std::string& name) {
    return test::GrabScreen(dir + "/" + name + ".png");
  }

  test::AppSandbox sandbox;
  std::string dir;
};

TEST_F(LocalMediaXvfb, ARecordingPlaysWithItsLengthAndTheTransportMovesIt) {
  const std::string path = Record("Front-Door-20240102-101500.mp4");
  const double probed =
      std::stod(RunOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(path)));
  EXPECT_NEAR(probed, double(kFrames) / kRecordFps, 0.2);

  RecordWindowController window;
  window.move(0, 0);
  window.show();
  RecQueryViewController& q = *window.queryViewController();
  q.startDatePicker()->setDate(QDate(2024, 1, 2));
  q.searchBt()->click();
  ASSERT_EQ(q.localFiles().size(), 1u);
  q.fileTableView()->selectRow(0);
  AVMovieView* view = window.playViewController()->movieView();
  ASSERT_NE(view, nullptr);
  npc::platform::MoviePlayer& p = view->player();
  auto state = [&p] {
    return "at " + std::to_string(p.currentTime()) + " s, rate " + std::to_string(p.rate()) +
           ", status " + std::to_string(static_cast<int>(p.status()));
  };

  // Ready with ffprobe's length, and playing.
  ASSERT_TRUE(test::WaitFor([&] { return view->duration() > 0; }, kWaitMs));
  EXPECT_NEAR(view->duration(), probed, 0.15);
  EXPECT_NEAR(view->timeSliderMaximum(), view->duration(), 0.002);
  ASSERT_TRUE(test::WaitFor([&] { return p.currentTime() > 0.5; }, kWaitMs)) << state();
  EXPECT_EQ(view->playOrPauseImage(), QStringLiteral("player_pause.png"));

  // The picture reaches the X screen: smptebars' yellow and cyan bars.
  QImage shot;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        shot = Screen("playing");
        return CountNear(shot, QColor(192, 192, 0)) > 1500 && CountNear(shot, QColor(0, 192, 192)) > 1500;
      },
      kWaitMs))
      << "see " << dir << "/playing.png";
  // So does the transport bar, above the grid's panes: its grey face along
  // the movie view's bottom edge.
  const QRect bar(view->mapToGlobal(QPoint(0, view->height() - AVMovieView::kBarHeight)),
                  QSize(view->width(), AVMovieView::kBarHeight));
  const int samples = (bar.width() / 2) * (bar.height() / 2);
  EXPECT_GT(CountNear(shot.copy(bar), QColor(128, 128, 128)), samples / 3)
      << "the bar at " << bar.x() << "," << bar.y() << " is not on the screen; see " << dir
      << "/playing.png";

  // Fast forward runs on; rewind runs back and stops at the start.
  view->fastForwardButton()->click();
  EXPECT_EQ(p.rate(), 2.0);
  double from = p.currentTime();
  ASSERT_TRUE(test::WaitFor([&] { return p.currentTime() > from + 1.0; }, kWaitMs)) << state();
  view->rewindButton()->click();
  EXPECT_EQ(p.rate(), -2.0);
  from = p.currentTime();
  ASSERT_TRUE(test::WaitFor([&] { return p.currentTime() < from - 0.5; }, kWaitMs)) << state();
  ASSERT_TRUE(test::WaitFor([&] { return p.rate() == 0.0; }, kWaitMs)) << state();
  EXPECT_EQ(p.currentTime(), 0.0);
  EXPECT_EQ(view->playOrPauseImage(), QStringLiteral("player_play.png"));

  // Near the end, play runs to it and stops; play again starts from 0.
  view->timeSliderChange(view->duration() - 1.0);
  view->playOrPauseButton()->click();
  ASSERT_TRUE(test::WaitFor([&] { return p.rate() == 0.0; }, kWaitMs)) << state();
  EXPECT_EQ(p.currentTime(), view->duration());
  view->playOrPauseButton()->click();
  EXPECT_EQ(p.rate(), 1.0);
  const double end = view->duration();
  // The position comes back from the end and runs on from there. The lowest
  // position seen is kept: on a busy machine the movie may have run on (even
  // to its end again) between two looks.
  double lowest = end;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const double t = p.currentTime();
        lowest = std::min(lowest, t);
        return lowest < end - 0.5 && (t > lowest + 0.2 || p.rate() == 0.0);
      },
      kWaitMs))
      << state() << " lowest " << lowest;
  Screen("restarted");
}

TEST_F(LocalMediaXvfb, AFileThatHoldsNoMovieNeverBecomesReady) {
  std::ofstream(dir + "/Record/Front-Door/Bad-20240102-111500.mp4") << "not a movie";
  RecordWindowController window;
  window.show();
  RecQueryViewController& q = *window.queryViewController();
  q.startDatePicker()->setDate(QDate(2024, 1, 2));
  q.searchBt()->click();
  ASSERT_EQ(q.localFiles().size(), 1u);
  q.fileTableView()->selectRow(0);
  AVMovieView* view = window.playViewController()->movieView();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(test::WaitFor(
      [&] { return view->player().status() == npc::platform::MoviePlayer::Status::Failed; }, kWaitMs));
  EXPECT_EQ(view->duration(), 0.0);
  EXPECT_EQ(view->timeSliderMaximum(), 0.0);  // the range it had
}

TEST_F(LocalMediaXvfb, TheSnapshotBrowserShowsEveryFilesThumbnail) {
  RunShell("mkdir -p " + Quote(dir + "/Image"));
  // Three pictures of one colour each, as the live view's snapshots are named.
  const char* colours[] = {"red", "lime", "blue"};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(RunShell(std::string("ffmpeg -nostdin -v error -y -f lavfi -i color=c=") + colours[i] +
                       ":size=640x480 -frames:v 1 " +
                       Quote(dir + "/Image/Image-20240102-10150" + std::to_string(i) + ".jpeg")),
              0);
  ImageWindowController window;
  window.move(0, 0);
  window.show();
  ASSERT_EQ(window.imageViewController()->images().size(), 3u);
  QImage shot;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        shot = Screen("images");
        return CountNear(shot, QColor(255, 0, 0)) > 1000 && CountNear(shot, QColor(0, 255, 0)) > 1000 &&
               CountNear(shot, QColor(0, 0, 255)) > 1000;
      },
      kWaitMs))
      << "see " << dir << "/images.png";
}

}  // namespace

int main(int argc, char** argv) {
  npc::platform::useMovieBackend();
  return vigil::test::RunGlOnOwnXServer(argc, argv, &g_display, {"ffmpeg", "ffprobe", "import"});
}
