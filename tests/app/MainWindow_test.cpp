// The main window: tabs from the start page, a fresh feature on every switch,
// the last tab closing the window (and so the program), the tab style's
// drawing and geometry.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <any>
#include <string>
#include <vector>

#include "app/MainWindowController.h"
#include "app/TabBarStyle.h"
#include "app/ViewControllers.h"
#include "platform/NotificationCenter.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TestPaths.h"

using namespace vigil;
using vigil::test::AppSandbox;

namespace {

// A stand-in live view that says when it is built, stopped and destroyed.
std::vector<std::string> g_events;
int g_serial = 0;

class ProbeFeature : public ZVBaseViewController {
 public:
  explicit ProbeFeature(QWidget* parent) : ZVBaseViewController(parent), id(++g_serial) {
    g_events.push_back("build " + std::to_string(id));
  }
  ~ProbeFeature() override { g_events.push_back("destroy " + std::to_string(id)); }
  void stopBeforeRemoval() override { g_events.push_back("stop " + std::to_string(id)); }
  const int id;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_serial = 0;
    FeatureRegistry::shared().registerClass(QStringLiteral("ZVLiveViewController"),
                                            [](QWidget* p) { return new ProbeFeature(p); });
    sandbox.client->setUser(QStringLiteral("alice"));
    window = std::make_unique<ZV2MainWindowController>(*sandbox.client);
    window->resize(1100, 700);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    window.reset();
    FeatureRegistry::shared().unregisterClass(QStringLiteral("ZVLiveViewController"));
  }
  void click(int tag) {
    StartPageButton* b = window->startButton(tag);
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton);
  }
  ProbeFeature* probe() const { return dynamic_cast<ProbeFeature*>(window->currentViewController()); }

  AppSandbox sandbox;
  std::unique_ptr<ZV2MainWindowController> window;
};

TEST_F(MainWindowTest, LoadsWithTheStartPageAndTheGreeting) {
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Vigil"));
  EXPECT_EQ(window->userName()->text(), QStringLiteral("Welcome,alice"));
  ASSERT_EQ(window->tabBar()->count(), 1);
  const KXTabBarItem* first = window->tabBar()->item(0);
  EXPECT_EQ(first->title, QStringLiteral("Control Panel"));
  EXPECT_EQ(first->tag, -1);
  EXPECT_FALSE(first->hasCloseButton);
  EXPECT_TRUE(window->mainLayoutView()->isVisible());
  EXPECT_EQ(window->currentViewController(), nullptr);
  EXPECT_EQ(window->tabBar()->styleName(), QStringLiteral("KXTabBar"));
  EXPECT_EQ(window->tabBar()->tabRect(0).width(), 200);
}

TEST_F(MainWindowTest, TwoClicksGiveTwoTabsAndEverySwitchBuildsAFreshFeature) {
  click(0);
  click(0);
  KXTabBar* bar = window->tabBar();
  ASSERT_EQ(bar->count(), 3);
  EXPECT_EQ(bar->item(1)->title, QStringLiteral("Live Play"));
  EXPECT_EQ(bar->item(2)->title, QStringLiteral("Live Play"));
  EXPECT_TRUE(bar->item(2)->hasCloseButton);
  EXPECT_EQ(bar->currentIndex(), 2);
  EXPECT_EQ((std::vector<std::string>{"build 1", "stop 1", "destroy 1", "build 2"}), g_events);
  ASSERT_NE(probe(), nullptr);
  EXPECT_EQ(probe()->id, 2);
  EXPECT_FALSE(window->mainLayoutView()->isVisible());
  EXPECT_EQ(probe()->geometry(), window->mainView()->rect());

  g_events.clear();
  bar->setCurrentIndex(1);
  EXPECT_EQ((std::vector<std::string>{"stop 2", "destroy 2", "build 3"}), g_events);
  EXPECT_EQ(probe()->id, 3);

  // The start page takes the feature away and builds nothing.
  g_events.clear();
  bar->setCurrentIndex(0);
  EXPECT_EQ((std::vector<std::string>{"stop 3", "destroy 3"}), g_events);
  EXPECT_EQ(window->currentViewController(), nullptr);
  EXPECT_TRUE(window->mainLayoutView()->isVisible());
}

TEST_F(MainWindowTest, AFeatureNotInThisBuildGetsAPageNamingIt) {
  // "Device Manager" as a build without it: the next window registers it again.
  FeatureRegistry::shared().unregisterClass(QStringLiteral("ZVManagerViewController"));
  click(1);
  ZVBaseViewController* c = window->currentViewController();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->objectName(), QStringLiteral("placeholder"));
  bool named = false;
  for (QLabel* l : c->findChildren<QLabel*>()) named |= l->text() == QStringLiteral("Device Manager");
  EXPECT_TRUE(named);
  // The button titled "User Management" opens the user feature (row 5).
  click(5);
  EXPECT_EQ(window->tabBar()->item(window->tabBar()->currentIndex())->tag, 5);
}

TEST_F(MainWindowTest, ClosingABackgroundTabLeavesTheFeatureOnShow) {
  click(0);
  click(0);
  ProbeFeature* shown = probe();
  g_events.clear();
  // A click on the close button of the tab in the background.
  const QRect close = window->tabBar()->closeButtonRect(1);
  ASSERT_FALSE(close.isEmpty());
  QTest::mouseClick(window->tabBar(), Qt::LeftButton, {}, close.center());
  EXPECT_EQ(window->tabBar()->count(), 2);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(probe(), shown);
  // Closing the selected one stops it and shows its neighbour.
  window->closeTab(window->tabBar()->currentIndex());
  EXPECT_EQ((std::vector<std::string>{"stop 2", "destroy 2"}), g_events);
  EXPECT_EQ(window->tabBar()->count(), 1);
  EXPECT_TRUE(window->mainLayoutView()->isVisible());
}

TEST_F(MainWindowTest, ClosingTheLastTabClosesTheWindowAndEndsTheProgram) {
  click(0);
  int rc = -1;
  QTimer::singleShot(0, [&] {
    const QRect close = window->tabBar()->closeButtonRect(1);
    QTest::mouseClick(window->tabBar(), Qt::LeftButton, {}, close.center());
    // The start page has no close button: the tab bar's own close of the only tab.
    window->closeTab(0);
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(20000);
  rc = QCoreApplication::exec();
  EXPECT_EQ(rc, 0) << "the program did not end when its last window closed";
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->tabBar()->count(), 0);
  EXPECT_EQ((std::vector<std::string>{"build 1", "stop 1", "destroy 1"}), g_events);
}

TEST_F(MainWindowTest, ResizingTellsTheViewsWithResizeTypeOne) {
  int seen = 0;
  std::string type;
  auto& c = npc::platform::NotificationCenter::defaultCenter();
  npc::platform::ObserverToken t(
      c, c.addObserver(npc::platform::Notifications::kWindowDidResize,
                       [&](const npc::platform::Notification& n) {
                         ++seen;
                         type = std::any_cast<std::string>(n.userInfo.at("resizeType"));
                       }));
  window->resize(1200, 760);
  EXPECT_TRUE(vigil::test::WaitFor([&] { return seen > 0; }));
  EXPECT_EQ(type, "one");
}

// A view that follows the window's size, as the snapshot browser does.
class ResizeProbe : public BaseViewController {
 public:
  int seen = 0;

 protected:
  void _windowDidResize(const npc::platform::Notification&) override { ++seen; }
};

TEST_F(MainWindowTest, BaseViewsFollowResizesWhileTheyLive) {
  auto probe = std::make_unique<ResizeProbe>();
  window->resize(1150, 720);
  ASSERT_TRUE(vigil::test::WaitFor([&] { return probe->seen > 0; }));
  auto& c = npc::platform::NotificationCenter::defaultCenter();
  const size_t observers = c.observerCount(npc::platform::Notifications::kWindowDidResize);
  probe.reset();
  EXPECT_EQ(c.observerCount(npc::platform::Notifications::kWindowDidResize), observers - 1);
  window->resize(1120, 700);  // nobody left to call
  QCoreApplication::processEvents();
}

// ---- drawing

QColor At(const QImage& img, QPoint p) { return img.pixelColor(p); }

TEST_F(MainWindowTest, TabsAreDrawnInTheStyleColours) {
  click(1);
  click(0);
  window->tabBar()->setCurrentIndex(1);  // the start page and a live tab behind it
  KXTabBar* bar = window->tabBar();
  const QImage img = bar->grab().toImage();
  // For a look by eye.
  window->grab().save(QString::fromStdString(npc::test::MakeScratchDir("app_main_window") + "/tabs.png"));
  const QRect sel = bar->tabRect(1);
  const QRect other = bar->tabRect(0);
  // Corners of a tab are clear of its title and close button.
  EXPECT_EQ(At(img, sel.topLeft() + QPoint(3, 2)), QColor(221, 28, 41));
  EXPECT_EQ(At(img, sel.bottomLeft() + QPoint(3, -2)), QColor(221, 28, 41));
  const QColor bg = At(img, other.topLeft() + QPoint(3, 2));
  EXPECT_NE(bg, QColor(221, 28, 41));
  EXPECT_LT(bg.lightness(), 100) << "the bar behind unselected tabs is dark";
  // The bar beyond the last tab shows the background picture too.
  EXPECT_EQ(At(img, QPoint(bar->width() - 5, 2)), bg);
  // The title is light on both; the close button's cross is light on red.
  auto lightPixels = [&](const QRect& r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) n += At(img, QPoint(x, y)).lightness() > 200;
    return n;
  };
  EXPECT_GT(lightPixels(bar->titleRect(0)), 20);
  EXPECT_GT(lightPixels(bar->titleRect(1)), 20);
  const QRect close = bar->closeButtonRect(1);
  EXPECT_EQ(close.size(), QSize(16, 16));
  EXPECT_EQ(close.right(), sel.right() - 10);
  EXPECT_GT(lightPixels(close), 6);
  EXPECT_TRUE(bar->closeButtonRect(0).isEmpty());
  // A tab behind the selected one shows its close button too, and a divider.
  EXPECT_GT(lightPixels(bar->closeButtonRect(2)), 6);
  EXPECT_NE(At(img, bar->tabRect(2).topRight() + QPoint(0, 2)), bg);
}

TEST_F(MainWindowTest, TabsThatDoNotFitScrollBehindButtonsInTheBarsColours) {
  for (int i = 0; i < 7; ++i) click(i % 2 == 0 ? 0 : 2);
  KXTabBar* bar = window->tabBar();
  ASSERT_EQ(bar->count(), 8);
  ASSERT_GT(8 * 200, bar->width());
  // The new tab, the last, is selected and scrolled into sight.
  EXPECT_EQ(bar->currentIndex(), 7);
  EXPECT_TRUE(bar->rect().contains(bar->tabRect(7).center()));
  QToolButton* scroll = nullptr;
  for (QToolButton* b : bar->findChildren<QToolButton*>())
    if (b->isVisible()) scroll = b;
  ASSERT_NE(scroll, nullptr);
  const QImage img = scroll->grab().toImage();
  // With the last tab selected the style fills the button with its red picture.
  const QColor mid = img.pixelColor(1, 1);
  EXPECT_GT(mid.red(), 180);
  EXPECT_LT(mid.green(), 80);
  window->grab().save(QString::fromStdString(npc::test::MakeScratchDir("app_main_window_many") + "/tabs.png"));
}

// At the window's minimum size, the tab of every feature has room for its
// whole title (the bar scrolls when the tabs outgrow it).
TEST_F(MainWindowTest, EveryFeaturesTabShowsItsWholeTitleAtTheMinimumSize) {
  window->resize(window->minimumSize());
  int features = 0;
  for (int tag = 0; tag < 16; ++tag)
    if (window->startButton(tag) != nullptr) {
      click(tag);
      ++features;
    }
  ASSERT_GE(features, 5);
  KXTabBar* bar = window->tabBar();
  ASSERT_GE(bar->count(), 6);  // the start page and the five features
  for (int i = 0; i < bar->count(); ++i) {
    bar->setCurrentIndex(i);  // scrolled into sight
    TabCell cell;
    cell.item = bar->item(i);
    cell.selected = true;
    const TabTitleText t =
        TabBarStyleRegistry::shared().create(bar->styleName())->attributedStringValueForTabCell(cell);
    EXPECT_GE(bar->titleRect(i).width(), QFontMetrics(t.font).horizontalAdvance(t.text))
        << t.text.toStdString();
  }
  window->grab().save(
      QString::fromStdString(npc::test::MakeScratchDir("app_main_window_min") + "/tabs.png"));
}

TEST_F(MainWindowTest, AnOverlongTitleIsCutAtTheEndAndCentred) {
  click(0);
  KXTabBar* bar = window->tabBar();
  bar->item(1)->title = QStringLiteral("A title far too long for a tab of two hundred pixels");
  bar->update();
  const QImage img = bar->grab().toImage();
  const QRect title = bar->titleRect(1);
  const QRect close = bar->closeButtonRect(1);
  EXPECT_LE(title.right(), close.left());
  // The ink spans the title rect (cut, not shrunk) and stays inside it.
  int minX = INT32_MAX, maxX = -1;
  const QRect tab = bar->tabRect(1);
  for (int y = tab.top(); y <= tab.bottom(); ++y)
    for (int x = tab.left(); x < close.left() - 1; ++x)
      if (At(img, QPoint(x, y)).lightness() > 200) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
      }
  ASSERT_GE(maxX, 0);
  EXPECT_GE(minX, title.left());
  EXPECT_LE(maxX, title.right());
  EXPECT_GT(maxX - minX, title.width() * 85 / 100);
  // The last glyph is the ellipsis: three dots with gaps at the end.
  const int row = title.top() + title.height() * 3 / 4;
  int runs = 0;
  bool in = false;
  for (int x = maxX - 14; x <= maxX; ++x) {
    bool on = false;
    for (int y = row - 2; y <= row + 2; ++y) on |= At(img, QPoint(x, y)).lightness() > 200;
    if (on && !in) ++runs;
    in = on;
  }
  EXPECT_EQ(runs, 3);
}

// ---- geometry, with the rules' own numbers (bottom-left coordinates)

struct CloseCase {
  BLRect drawing;
  QSizeF image;
  bool shows;
  BLRect expected;
};

TEST(TabGeometry, CloseButtonRect) {
  const CloseCase cases[] = {
      {{10, 0, 180, 22}, {16, 16}, true, {174, 3, 16, 16}},   // centred, offset 3
      {{10, 0, 180, 22}, {16, 15}, true, {174, 4, 16, 15}},   // offset 3.5 rounds up
      {{10, 0, 180, 22}, {30, 44}, true, {175, 0, 15, 22}},   // scaled to the height: 15 x 22
      {{10, 0, 180, 22}, {16, 16}, false, {}},                 // no close button
      {{10, 0, 180, 22}, {0, 0}, true, {}},                    // no image
      {{10.5, 0.25, 180, 22}, {16, 16}, true, {174, 3, 17, 17}},  // made integral
  };
  for (const CloseCase& c : cases) {
    const BLRect r = tabCloseButtonRect(c.drawing, c.image, c.shows);
    EXPECT_EQ(r, c.expected) << r.x << "," << r.y << " " << r.w << "x" << r.h;
  }
}

TEST(TabGeometry, TitleRect) {
  const BLRect d{10, 0, 180, 22};
  EXPECT_EQ(tabTitleRect(d, 19, false, {174, 3, 16, 16}), (BLRect{10, 2, 164, 19}));
  EXPECT_EQ(tabTitleRect(d, 19, false, {}), (BLRect{10, 2, 180, 19}));
  EXPECT_EQ(tabTitleRect(d, 18.6, false, {}), (BLRect{10, 2, 180, 19}));
  EXPECT_EQ(tabTitleRect(d, 19, true, {}), BLRect{});
  // At the widget's edge: a 22-high tab puts the 2-up title one pixel from the top.
  EXPECT_EQ(toWidgetRect({10, 2, 164, 19}, 22), QRect(10, 1, 164, 19));
  EXPECT_EQ(toWidgetRect({174, 3, 16, 16}, 22), QRect(174, 3, 16, 16));
  EXPECT_EQ(fromWidgetRect(QRect(10, 1, 164, 19), 22), (BLRect{10, 2, 164, 19}));
}

TEST(TabGeometry, StylesComeByName) {
  auto& reg = TabBarStyleRegistry::shared();
  EXPECT_TRUE(reg.knows(QStringLiteral("KXTabBar")));
  EXPECT_TRUE(reg.knows(QStringLiteral("Native")));
  auto s = reg.create(QStringLiteral("KXTabBar"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name(), QStringLiteral("KXTabBar"));
  EXPECT_EQ(s->leftMarginForTabBarView(), 0);
  EXPECT_EQ(reg.create(QStringLiteral("NoSuchStyle")), nullptr);
  KXTabBarStyle style;
  const TabCell cell;
  EXPECT_EQ(style.closeButtonImageOfType(0, cell), &style.aquaCloseButton);
  EXPECT_EQ(style.closeButtonImageOfType(1, cell), &style.aquaCloseButtonOver);
  EXPECT_EQ(style.closeButtonImageOfType(2, cell), &style.aquaCloseButtonDown);
  EXPECT_EQ(style.closeButtonImageOfType(5, cell), &style.aquaCloseDirtyButtonDown);
  EXPECT_EQ(style.closeButtonImageOfType(6, cell), nullptr);
  EXPECT_EQ(ZV2MainWindowController::accessibilityStringForTabView(1), QStringLiteral("item"));
  EXPECT_EQ(ZV2MainWindowController::accessibilityStringForTabView(2), QStringLiteral("items"));
}

}  // namespace
