// The small views: fill colours, the label, the press-reporting button and
// slider, colours from 0-255 components, button title colours, the editing
// shortcuts and the tag table.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/SmallViews.h"
#include "app/ViewTags.h"

using namespace vigil;

namespace {

// Builds small widgets directly and checks what they paint, store or report. Painted colours are
// read back from a grabbed image, while presses and releases go through QTest and are collected in
// a log, so the order of the callbacks is compared along with their number. The last tests cover
// free functions that act on widgets handed to them: title colour, key handling and texts by tag.
// Each test builds its own widgets, so none depends on another.
TEST(SmallViews, BackgroundViewsFillWithTheirColour) {
  struct Case {
    std::unique_ptr<QWidget> view;
    QColor colour;
  };
  // The unique_ptr makes Case move-only, so the cases are pushed one by one; a braced initialiser
  // list would have to copy them.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<ColorView>(), QColor(52, 52, 52)});
  cases.push_back({std::make_unique<ColorWhiteView>(), QColor(255, 255, 255)});
  cases.push_back({std::make_unique<ColorGrayView>(), QColor(237, 237, 237)});
  cases.push_back({std::make_unique<ColorBorldView>(), QColor(222, 222, 222)});
  for (Case& c : cases) {
    c.view->resize(40, 30);
    const QImage img = c.view->grab().toImage();
    // In a 40 x 30 view the last pixel is (39, 29), so these are two opposite corners and the
    // middle: a fill that stops short of an edge fails.
    for (QPoint p : {QPoint(0, 0), QPoint(20, 15), QPoint(39, 29)})
      EXPECT_EQ(img.pixelColor(p), c.colour) << c.colour.name().toStdString();
  }
}

TEST(SmallViews, LabelIsReadOnlyPlainBlackText) {
  // The markup is there on purpose: under Qt's default AutoText this string would show as bold
  // text.
  FWLabel label(QStringLiteral("<b>cam 1</b>"));
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  EXPECT_EQ(label.textInteractionFlags(), Qt::NoTextInteraction);
  EXPECT_EQ(label.focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(label.autoFillBackground());
  EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(Qt::black));
}

TEST(SmallViews, ButtonReportsPressClickAndReleaseInOrder) {
  VXButton b;
  b.resize(80, 30);
  std::vector<std::string> log;
  QObject::connect(&b, &QPushButton::clicked, [&] { log.push_back("clicked"); });
  b.setTouchDownAction([&](VXButton* who) { log.push_back(who == &b ? "down" : "?"); });
  b.setTouchUpAction([&](VXButton* who) { log.push_back(who == &b ? "up" : "?"); });
  // One mouseClick is a press and a release. The button emits clicked while it handles the
  // release, so "up" has to come after the click was delivered.
  QTest::mouseClick(&b, Qt::LeftButton);
  EXPECT_EQ((std::vector<std::string>{"down", "clicked", "up"}), log);

  // Released outside: no click, but the press still ends.
  log.clear();
  QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(500, 500));
  EXPECT_EQ((std::vector<std::string>{"down", "up"}), log);
}

TEST(SmallViews, ButtonWithoutActionsIsAPlainButton) {
  VXButton b;
  b.resize(80, 30);
  int clicks = 0;
  QObject::connect(&b, &QPushButton::clicked, [&] { ++clicks; });
  QTest::mouseClick(&b, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
}

TEST(SmallViews, SliderReportsPressAndRelease) {
  VXSlider s(Qt::Horizontal);
  s.resize(200, 20);
  s.setRange(0, 100);
  std::vector<std::string> log;
  s.setTouchDownAction([&] { log.push_back("down"); });
  s.setTouchUpAction([&] { log.push_back("up:" + std::to_string(s.isSliderDown())); });
  // The slider stands at 0 with its handle at the left end, so this press in the middle of 200
  // pixels is not on the handle and must still report "down".
  QTest::mousePress(&s, Qt::LeftButton, {}, QPoint(100, 10));
  QTest::mouseRelease(&s, Qt::LeftButton, {}, QPoint(150, 10));
  EXPECT_EQ((std::vector<std::string>{"down", "up:0"}), log);
}

TEST(SmallViews, ColourFromComponents) {
  const QColor c = ColorRef::getColorFromRed(255, 0, 0, 128);
  EXPECT_DOUBLE_EQ(c.redF(), 1.0);
  EXPECT_DOUBLE_EQ(c.greenF(), 0.0);
  EXPECT_DOUBLE_EQ(c.blueF(), 0.0);
  // QColor keeps 16 bits per component, so 128/255 (about 0.50196) is compared with a tolerance.
  EXPECT_NEAR(c.alphaF(), 128.0 / 255.0, 1e-4);
  // Components are clamped, not wrapped: 300 becomes 255 and -5 becomes 0.
  EXPECT_EQ(ColorRef::getColorFromRed(300, -5, 52, 255), QColor(255, 0, 52));
}

TEST(SmallViews, ButtonTitleColourIsTheWholeTitlesColour) {
  QPushButton b(QStringLiteral("Save"));
  QFont f = b.font();
  f.setBold(true);
  b.setFont(f);
  setButtonColor(&b, QColor(221, 28, 41));
  EXPECT_EQ(b.palette().color(QPalette::Active, QPalette::ButtonText), QColor(221, 28, 41));
  // The inactive group counts too, or the title would change colour when its window loses the
  // focus.
  EXPECT_EQ(b.palette().color(QPalette::Inactive, QPalette::ButtonText), QColor(221, 28, 41));
  EXPECT_TRUE(b.font().bold());
  setButtonColor(nullptr, Qt::red);  // nothing to colour
}

TEST(SmallViews, EditingShortcutsTakeControlAlone) {
  struct Case {
    Qt::KeyboardModifiers mods;
    int key;
    EditAction want;
  };
  // The keypad flag is ignored, but Shift or Alt beside Control turns the shortcut off.
  const Case cases[] = {
      {Qt::ControlModifier, Qt::Key_X, EditAction::Cut},
      {Qt::ControlModifier, Qt::Key_C, EditAction::Copy},
      {Qt::ControlModifier, Qt::Key_V, EditAction::Paste},
      {Qt::ControlModifier, Qt::Key_A, EditAction::SelectAll},
      {Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_C, EditAction::Copy},
      {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_C, EditAction::None},
      {Qt::ControlModifier | Qt::AltModifier, Qt::Key_V, EditAction::None},
      {Qt::MetaModifier, Qt::Key_C, EditAction::None},
      {Qt::NoModifier, Qt::Key_C, EditAction::None},
      {Qt::ControlModifier, Qt::Key_Z, EditAction::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(editActionForKey(c.mods, c.key), c.want) << c.key << " " << c.mods.toInt();

  QLineEdit field(QStringLiteral("camera 7"));
  QKeyEvent selectAll(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, QStringLiteral("a"));
  EXPECT_TRUE(performKeyEquivalent(&field, &selectAll));
  EXPECT_EQ(field.selectedText(), QStringLiteral("camera 7"));
  QKeyEvent shifted(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier,
                    QStringLiteral("A"));
  EXPECT_FALSE(performKeyEquivalent(&field, &shifted));
}

TEST(ViewTags, TextsGoToTheTaggedControlsAndMissingTagsAreSkipped) {
  QWidget root;
  auto* label = new QLabel(&root);
  auto* button = new QPushButton(&root);
  setViewTag(label, 1);
  setViewTag(button, 7);
  // Three texts are given but no control has tag 2, so the count is 2.
  const int found = applyTexts(&root, {{1, "UserName"}, {2, "Password"}, {7, "Login"}});
  EXPECT_EQ(found, 2);
  EXPECT_EQ(label->text(), QStringLiteral("User name"));
  EXPECT_EQ(button->text(), QStringLiteral("Login"));
  EXPECT_EQ(viewWithTag(&root, 2), nullptr);
  EXPECT_EQ(viewWithTag(&root, 7), button);
}

}  // namespace
