// Text textures: the image made from a text with its colours, and changes.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>

#include "platform/TextTexture.h"

using npc::platform::TextTexture;

namespace {

// The style hint lets Qt pick another sans-serif face where this family is not installed. A size
// in pixels keeps the measurements independent of the screen's resolution.
QFont Font(int px) {
  QFont f(QStringLiteral("Helvetica"));
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(px);
  return f;
}

// Takes a plain function pointer, so the lambdas passed in must not capture anything.
int Count(const QImage& img, bool (*pred)(QRgb)) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) n += pred(img.pixel(x, y)) ? 1 : 0;
  }
  return n;
}

}  // namespace

TEST(TextTexture, ImageHoldsTheTextInItsColourOnItsBox) {
  TextTexture t(QStringLiteral("REC"), Font(16), Qt::red, QColor(0, 0, 255, 0), QColor(0, 0, 255, 0));
  const QSizeF m = TextTexture::measure(QStringLiteral("REC"), Font(16));
  EXPECT_GT(m.width(), 10);
  EXPECT_GE(m.height(), 16);
  EXPECT_GE(t.frameSize().width(), m.width());
  EXPECT_GE(t.frameSize().height(), m.height());
  const QImage img = t.image().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);  // a clear box
  // Glyph edges are smoothed into half-clear pixels, so only nearly opaque red ones count. More
  // than 20 of them prove that text was drawn without tying the test to one font's shapes.
  EXPECT_GT(Count(img, [](QRgb c) { return qAlpha(c) > 200 && qRed(c) > 200 && qBlue(c) < 60; }),
            20);
  // The box is blue but fully clear. No visible pixel may lean towards blue, or the box colour has
  // leaked into the text edges.
  EXPECT_EQ(Count(img, [](QRgb c) { return qAlpha(c) > 0 && qBlue(c) > qRed(c); }), 0);
}

TEST(TextTexture, BoxAndBorderColoursAndChangedText) {
  TextTexture t(QStringLiteral("a"), Font(10), Qt::white, QColor(0, 0, 0, 255),
                QColor(0, 255, 0, 255));
  QImage img = t.image().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(img.pixel(0, 0), qRgba(0, 255, 0, 255));  // the border
  EXPECT_EQ(img.pixel(1, 1), qRgba(0, 0, 0, 255));    // the box
  // Kept before the text changes, as the frame follows the text. Eighteen characters against one
  // leave ample room above the factor of 3, whatever the font and margins.
  const qreal narrow = t.frameSize().width();
  t.setString(QStringLiteral("a much longer text"), Font(10));
  EXPECT_EQ(t.string(), QStringLiteral("a much longer text"));
  EXPECT_GT(t.frameSize().width(), narrow * 3);
  t.setString(QString(), Font(10));
  EXPECT_GE(t.frameSize().width(), 1);  // an empty text still makes an image
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to be set before the application object is made, because Qt chooses its platform plugin
  // there. With this one the tests need no display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
