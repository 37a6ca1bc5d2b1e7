// The video grid under its own Xvfb with Mesa: sixteen panes drawn by one GL
// surface, each fed a picture of its own (ffmpeg's test pattern, its hue
// turned by the pane's number) at the pane's own pixel size. After every
// layout change (16, 4, a double-click enlargement and its undo, full screen
// and back) the X screen (ImageMagick's import) shows in each pane the layout
// shows ffmpeg's RGB picture of that pane's own picture, and not another's.
// Screenshots land in <build>/test-scratch/grid_screen/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "app/DisplayManager.h"
#include "media/FfmpegH264Decoder.h"
#include "media/OpenDisplay.h"
#include "media/VideoSurface.h"
#include "tests/app/ScreenTestSupport.h"
#include "tests/app/XvfbAppMain.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/TestPaths.h"

using namespace npc::test::media;
using vigil::test::GrabScreen;
using vigil::test::MatchShare;
using vigil::test::PumpUntil;

namespace {

bool g_display = false;
std::string g_dir;

class GridScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_NEED_TOOL(g_display && npc::test::HaveTool("import"), "Xvfb, ffmpeg and ImageMagick's import");
  }

  // Pane i's picture at w x h (packed YUYV) and ffmpeg's RGB of it.
  struct Picture {
    Bytes yuyv, rgb;
  };
  const Picture& PictureOf(int i, int w, int h) {
    const auto key = std::make_tuple(i, w, h);
    auto it = pictures.find(key);
    if (it != pictures.end()) return it->second;
    const std::string path = g_dir + "/pane" + std::to_string(i) + "_" + std::to_string(w) + "x" +
                             std::to_string(h) + ".yuyv";
    RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
             std::to_string(h) + ":rate=25,hue=h=" + std::to_string(i * 360 / 16) +
             " -frames:v 1 -pix_fmt yuyv422 -f rawvideo " + Quote(path));
    Picture p;
    p.yuyv = ReadAll(path);
    if (p.yuyv.size() == YuyvRowBytes(w) * static_cast<size_t>(h))
      p.rgb = PaneRgbReference(g_dir, p.yuyv.data(), w, h, w, h);
    return pictures.emplace(key, std::move(p)).first->second;
  }

  // Every pane the layout shows gets its own picture at its own size.
  void FeedShown(vigil::DisplayManager& grid) {
    for (int i = 0; i < 16; ++i) {
      OpenDisplay* pane = grid.displayAtChannel(i);
      if (!pane->isVisible()) continue;
      int w = 0, h = 0;
      pane->videoOutput()->wantedPictureSize(&w, &h);
      const Picture& p = PictureOf(i, w, h);
      ASSERT_FALSE(p.rgb.empty()) << "pane " << i << " at " << w << "x" << h;
      pane->videoOutput()->resizeTexture(static_cast<float>(w), static_cast<float>(h));
      pane->videoOutput()->displayYUV422(p.yuyv.data(), p.yuyv.size());
    }
  }

  // The X screen shows each pane its own picture inside the pane's frame
  // (and pane i's cut does not look like pane i+1's picture).
  bool OwnPicturesOnScreen(vigil::DisplayManager& grid, const std::vector<int>& panes,
                           const std::string& name, std::string* why) {
    const QImage shot = GrabScreen(g_dir + "/" + name);
    if (shot.isNull()) {
      *why = "no screenshot";
      return false;
    }
    for (int i : panes) {
      OpenDisplay* pane = grid.displayAtChannel(i);
      const QRect r(pane->mapToGlobal(QPoint(0, 0)), pane->size());
      int w = 0, h = 0;
      pane->videoOutput()->wantedPictureSize(&w, &h);
      if (!pane->isVisible() || w < 40 || h < 40 || !shot.rect().contains(r)) {
        *why = "pane " + std::to_string(i) + " is not on the screen";
        return false;
      }
      // The selected pane's wider frame lies over the picture's outer pixels.
      const QImage inside = shot.copy(r.adjusted(1, 1, -1, -1));
      const QRect middle(1, 1, w - 2, h - 2);
      const double own = MatchShare(inside, PictureOf(i, w, h).rgb, middle, w, 6);
      const double other = MatchShare(inside, PictureOf((i + 1) % 16, w, h).rgb, middle, w, 6);
      if (own < 0.99 || other > 0.5) {
        *why = "pane " + std::to_string(i) + " matches its picture " + std::to_string(own) +
               ", the next pane's " + std::to_string(other);
        return false;
      }
    }
    return true;
  }

  void ExpectOnScreen(vigil::DisplayManager& grid, const std::vector<int>& panes,
                      const std::string& name) {
    FeedShown(grid);
    std::string why;
    EXPECT_TRUE(PumpUntil([&] { return OwnPicturesOnScreen(grid, panes, name, &why); }, 20000))
        << name << ": " << why;
  }

  // A grid filling a 1000x800 window at the screen's top left, shown.
  static vigil::VXDisplayManager* ShownGrid(QWidget& window) {
    window.resize(1000, 800);
    window.move(0, 0);
    auto* grid = new vigil::VXDisplayManager(&window);
    grid->setGeometry(window.rect());
    window.show();
    return grid;
  }

  static std::vector<int> Range(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
  }

  std::map<std::tuple<int, int, int>, Picture> pictures;
};

TEST_F(GridScreen, EveryPaneShowsItsOwnPictureAfterEachLayoutChange) {
  QWidget window;
  vigil::VXDisplayManager* grid = ShownGrid(window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // One surface draws all sixteen panes.
  VideoSurface* surface = grid->displayAtChannel(0)->surface();
  ASSERT_NE(surface, nullptr);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(grid->displayAtChannel(i)->surface(), surface) << i;

  grid->setCurLayout(16);
  ExpectOnScreen(*grid, Range(16), "layout_16.png");
  grid->setCurLayout(4);
  ExpectOnScreen(*grid, Range(4), "layout_4.png");
  grid->setCurLayout(16);
  ExpectOnScreen(*grid, Range(16), "layout_16_again.png");

  // A double click on pane 5 enlarges it over the grid; another brings the grid back.
  const QPoint at = grid->displayAtChannel(5)->geometry().center();
  QTest::mouseDClick(grid, Qt::LeftButton, Qt::NoModifier, at);
  ASSERT_TRUE(grid->isExclusiveMode());
  EXPECT_EQ(grid->currentSelected(), 5u);
  ExpectOnScreen(*grid, {5}, "enlarged.png");
  QTest::mouseDClick(grid, Qt::LeftButton, Qt::NoModifier, at);
  ASSERT_FALSE(grid->isExclusiveMode());
  ExpectOnScreen(*grid, Range(16), "enlarged_undone.png");

  // Full screen: the grid becomes a window of its own over the screen.
  grid->switchFullScreen();
  ASSERT_TRUE(PumpUntil([&] { return grid->isWindow() && grid->width() == 1280; }, 10000));
  ExpectOnScreen(*grid, Range(16), "full_screen.png");
  grid->switchFullScreen();
  ASSERT_TRUE(PumpUntil([&] { return !grid->isWindow() && grid->width() == 1000; }, 10000));
  ExpectOnScreen(*grid, Range(16), "full_screen_left.png");
}

// A redraw draws only the panes that changed: a new picture in one pane
// is presented with that pane alone, and the other panes keep their pixels
// on the screen.
TEST_F(GridScreen, ANewPictureRedrawsOnlyItsPane) {
  QWidget window;
  vigil::VXDisplayManager* grid = ShownGrid(window);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  grid->setCurLayout(16);
  ExpectOnScreen(*grid, Range(16), "before_one_new.png");
  struct Drawn : OpenDisplayUploadObserver {
    std::vector<OpenDisplay*> panes;
    void pictureUploaded(OpenDisplay*, const uint8_t*, int, int) override {}
    void paneDrawn(OpenDisplay* pane) override { panes.push_back(pane); }
  } drawn;
  OpenDisplay::setUploadObserver(&drawn);
  VideoSurface* surface = grid->displayAtChannel(0)->surface();
  const long before = surface->presents();
  OpenDisplay* three = grid->displayAtChannel(3);
  int w = 0, h = 0;
  three->videoOutput()->wantedPictureSize(&w, &h);
  const Picture& p = PictureOf(7, w, h);  // pane 7's picture, now in pane 3
  three->videoOutput()->displayYUV422(p.yuyv.data(), p.yuyv.size());
  EXPECT_TRUE(PumpUntil([&] { return surface->presents() > before; }, 10000));
  OpenDisplay::setUploadObserver(nullptr);
  EXPECT_EQ(drawn.panes, std::vector<OpenDisplay*>{three});
  std::string why;
  std::vector<int> others = Range(16);
  others.erase(others.begin() + 3);
  EXPECT_TRUE(PumpUntil([&] { return OwnPicturesOnScreen(*grid, others, "one_new.png", &why); }, 20000))
      << why;
  const QImage shot = GrabScreen(g_dir + "/one_new.png");
  const QImage inside = shot.copy(QRect(three->mapToGlobal(QPoint(1, 1)), QSize(w, h)));
  EXPECT_GE(MatchShare(inside, p.rgb, QRect(1, 1, w - 2, h - 2), w, 6), 0.99);
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = npc::test::MakeScratchDir("grid_screen");
  return vigil::test::RunGlOnOwnXServer(argc, argv, &g_display, {"ffmpeg"});
}
