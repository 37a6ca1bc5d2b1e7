// The OpenGL video view under Xvfb with Mesa's software renderer: pictures
// read back and compared with ffmpeg's RGB conversion of the same frame, the
// frame colours, the overlays, and the hand-off from other threads.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/DisplayRootView.h"
#include "media/OpenDisplay.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/TestPaths.h"
#include "tests/support/NeedTool.h"
#include "tests/support/XvfbServer.h"

using namespace npc::test::media;

namespace {

bool g_haveDisplay = false;
std::string g_dir;

void Pump() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

struct Frame {
  int w = 0, h = 0;
  Bytes yuyv;
  Bytes rgb;  // ffmpeg's conversion of the same YUYV picture, as the pane shows it
};

const Frame& KnownFrame() {
  static Frame f = [] {
    Frame k;
    k.w = 320;
    k.h = 240;
    const std::string yuyv = g_dir + "/frame.yuyv";
    RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 1 "
             "-pix_fmt yuyv422 -f rawvideo " + Quote(yuyv));
    k.yuyv = ReadAll(yuyv);
    if (k.yuyv.size() == 320u * 240 * 2) k.rgb = PaneRgbReference(g_dir, k.yuyv.data(), 320, 240, 320, 240);
    return k;
  }();
  return f;
}

class View : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_NEED_TOOL(g_haveDisplay, "Xvfb (or ffmpeg)");
  }
  std::unique_ptr<OpenDisplay> MakeView(int w, int h) {
    auto v = std::make_unique<OpenDisplay>();
    v->resize(w, h);
    v->show();
    Pump();
    return v;
  }
  static QImage Grab(OpenDisplay& v) {
    Pump();
    return v.grabFramebuffer().convertToFormat(QImage::Format_RGB32);
  }
  static int CountPixels(const QImage& img, QRect r, bool (*pred)(QRgb)) {
    int n = 0;
    r = r.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y) {
      for (int x = r.left(); x <= r.right(); ++x) n += pred(img.pixel(x, y)) ? 1 : 0;
    }
    return n;
  }
};

bool IsBlack(QRgb c) { return qRed(c) == 0 && qGreen(c) == 0 && qBlue(c) == 0; }
bool IsRed(QRgb c) { return qRed(c) > 150 && qGreen(c) < 90 && qBlue(c) < 90; }
bool IsWhite(QRgb c) { return qRed(c) > 150 && qGreen(c) > 150 && qBlue(c) > 150; }
bool IsCyan(QRgb c) { return qRed(c) < 100 && qGreen(c) > 130 && qBlue(c) > 130; }

void ExpectFrameColour(const QImage& img, QRgb want) {
  const int W = img.width(), H = img.height();
  for (QPoint p : {QPoint(0, 0), QPoint(W / 2, 0), QPoint(W - 1, 0), QPoint(0, H / 2),
                   QPoint(W - 1, H / 2), QPoint(0, H - 1), QPoint(W / 2, H - 1),
                   QPoint(W - 1, H - 1)}) {
    EXPECT_EQ(img.pixel(p), want) << p.x() << "," << p.y();
  }
}

// Mean and worst channel difference of the picture inside the view's
// one-pixel frame against an RGB reference of its size.
struct Diff {
  double mean;
  int worst;
};
Diff CompareInside(const QImage& img, const Bytes& rgb, int w, int h) {
  long sum = 0;
  int worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const QRgb got = img.pixel(x + 1, y + 1);
      const uint8_t* want = &rgb[static_cast<size_t>((y * w + x) * 3)];
      for (int c : {std::abs(qRed(got) - want[0]), std::abs(qGreen(got) - want[1]),
                    std::abs(qBlue(got) - want[2])}) {
        sum += c;
        worst = std::max(worst, c);
      }
    }
  }
  return {static_cast<double>(sum) / (w * h * 3), worst};
}

}  // namespace

TEST_F(View, EmptyViewDrawsOnlyItsFrame) {
  auto v = MakeView(200, 150);
  EXPECT_TRUE(v->isCleared());
  QImage img = Grab(*v);
  ASSERT_EQ(img.size(), QSize(200, 150));
  ExpectFrameColour(img, qRgb(204, 204, 204));
  EXPECT_EQ(CountPixels(img, QRect(1, 1, 198, 148), IsBlack), 198 * 148);
  v->setSelected(true);
  img = Grab(*v);
  ExpectFrameColour(img, qRgb(0, 255, 0));
  // The selected frame is two pixels wide: easy to find.
  for (QPoint p : {QPoint(1, 1), QPoint(100, 1), QPoint(1, 75), QPoint(198, 148)})
    EXPECT_EQ(img.pixel(p), qRgb(0, 255, 0)) << p.x() << "," << p.y();
  EXPECT_EQ(CountPixels(img, QRect(2, 2, 196, 146), IsBlack), 196 * 146);
}

TEST_F(View, PictureMatchesFfmpegRgbAndClearHidesIt) {
  const Frame& f = KnownFrame();
  ASSERT_EQ(f.yuyv.size(), static_cast<size_t>(f.w * f.h * 2));
  ASSERT_EQ(f.rgb.size(), static_cast<size_t>(f.w * f.h * 3));
  auto v = MakeView(f.w + 2, f.h + 2);  // one picture pixel per view pixel inside the frame
  v->resizeTexture(QSizeF(f.w, f.h));
  v->displayYUV422(f.yuyv.data());
  QImage img = Grab(*v);
  EXPECT_FALSE(v->isCleared());
  ExpectFrameColour(img, qRgb(204, 204, 204));
  long sum = 0;
  int worst = 0, over6 = 0;
  for (int y = 0; y < f.h; ++y) {
    for (int x = 0; x < f.w; ++x) {
      const QRgb got = img.pixel(x + 1, y + 1);
      const uint8_t* want = &f.rgb[static_cast<size_t>((y * f.w + x) * 3)];
      const int d[3] = {std::abs(qRed(got) - want[0]), std::abs(qGreen(got) - want[1]),
                        std::abs(qBlue(got) - want[2])};
      for (int c : d) {
        sum += c;
        worst = std::max(worst, c);
        over6 += c > 6 ? 1 : 0;
      }
    }
  }
  const double mean = static_cast<double>(sum) / (f.w * f.h * 3);
  std::printf("view against ffmpeg rgb24 (co-sited chroma, interpolated): mean |diff| %.3f, worst %d, channels over 6: %d\n",
              mean, worst, over6);
  EXPECT_LT(mean, 1.5);
  EXPECT_LE(worst, 6);
  EXPECT_EQ(over6, 0);
  img.save(QString::fromStdString(g_dir + "/picture.png"));

  v->clear();
  img = Grab(*v);
  EXPECT_TRUE(v->isCleared());
  EXPECT_EQ(v->texSize(), QSizeF(f.w, f.h));  // the texture keeps its size
  EXPECT_EQ(CountPixels(img, QRect(1, 1, f.w, f.h), IsBlack), f.w * f.h);
}

TEST_F(View, ScaledPictureFiltersLumaLikeABilinearScaler) {
  // A grey picture (neutral chroma), shown at twice its size inside the frame,
  // against ffmpeg's bilinear scaler of the same bytes.
  const std::string yuyv = g_dir + "/grey.yuyv";
  const std::string ref = g_dir + "/grey2x.rgb";
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                     "-frames:v 1 -vf hue=s=0 -pix_fmt yuyv422 -f rawvideo " + Quote(yuyv)),
            0);
  ASSERT_EQ(RunShell("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuyv422 -s 320x240 -i " +
                     Quote(yuyv) +
                     " -vf scale=640:480:flags=bilinear -pix_fmt rgb24 -f rawvideo " + Quote(ref)),
            0);
  const Bytes picture = ReadAll(yuyv);
  const Bytes want = ReadAll(ref);
  ASSERT_EQ(picture.size(), static_cast<size_t>(320 * 240 * 2));
  ASSERT_EQ(want.size(), static_cast<size_t>(640 * 480 * 3));
  auto v = MakeView(642, 482);
  v->resizeTexture(QSizeF(320, 240));
  v->displayYUV422(picture.data());
  const QImage img = Grab(*v);
  long sum = 0;
  int worst = 0;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      const QRgb got = img.pixel(x + 1, y + 1);
      const uint8_t* w = &want[static_cast<size_t>((y * 640 + x) * 3)];
      for (int c : {std::abs(qRed(got) - w[0]), std::abs(qGreen(got) - w[1]),
                    std::abs(qBlue(got) - w[2])}) {
        sum += c;
        worst = std::max(worst, c);
      }
    }
  }
  const double mean = static_cast<double>(sum) / (640 * 480 * 3);
  std::printf("scaled grey view against ffmpeg bilinear: mean |diff| %.3f, worst %d\n", mean,
              worst);
  // Nearest-pixel sampling would miss by half a step at every bar edge.
  EXPECT_LT(mean, 2.5);
  EXPECT_LE(worst, 6);
}

TEST_F(View, ScaledColourPictureFiltersChromaLikeLuma) {
  // The colour bars and gradients of testsrc2 at twice their size, against
  // ffmpeg's bilinear scaler with interpolated chroma: point-sampled chroma
  // would leave two-pixel colour steps at every edge.
  const Frame& f = KnownFrame();
  ASSERT_EQ(f.yuyv.size(), static_cast<size_t>(f.w * f.h * 2));
  const Bytes want = PaneRgbReference(g_dir, f.yuyv.data(), f.w, f.h, 2 * f.w, 2 * f.h);
  ASSERT_EQ(want.size(), static_cast<size_t>(4 * f.w * f.h * 3));
  auto v = MakeView(2 * f.w + 2, 2 * f.h + 2);
  v->resizeTexture(QSizeF(f.w, f.h));
  v->displayYUV422(f.yuyv.data());
  const QImage img = Grab(*v);
  const Diff d = CompareInside(img, want, 2 * f.w, 2 * f.h);
  std::printf("scaled colour view against ffmpeg bilinear: mean |diff| %.3f, worst %d\n", d.mean,
              d.worst);
  EXPECT_LT(d.mean, 1.0);
  EXPECT_LE(d.worst, 6);
  ASSERT_TRUE(img.save(QString::fromStdString(g_dir + "/scaled-colour.png")));
}

TEST_F(View, PictureSurvivesAMoveToAnotherWindow) {
  const Frame& f = KnownFrame();
  QWidget first, second;
  first.resize(400, 300);
  second.resize(400, 300);
  auto* v = new OpenDisplay(&first);
  v->setGeometry(0, 0, f.w + 2, f.h + 2);
  v->setTitle(QStringLiteral("Moved"));
  first.show();
  Pump();
  v->resizeTexture(QSizeF(f.w, f.h));
  v->displayYUV422(f.yuyv.data());
  const QImage before = Grab(*v);
  EXPECT_LT(CountPixels(before, QRect(1, 1, f.w, f.h), IsBlack), f.w * f.h / 2);
  // A new top-level window: the view gets a new context and must upload again.
  v->setParent(&second);
  v->setGeometry(0, 0, f.w + 2, f.h + 2);
  v->show();
  second.show();
  Pump();
  EXPECT_EQ(Grab(*v), before);
  delete v;
}

// The upload observer (the latency benchmark's hook): told once of each new
// picture, with its bytes, not of a redraw or of the same picture uploaded
// again into a new context, and not at all once unset.
TEST_F(View, UploadObserverIsToldOfEachNewPictureOnce) {
  const Frame& f = KnownFrame();
  ASSERT_EQ(f.yuyv.size(), static_cast<size_t>(f.w * f.h * 2));
  struct Seen : OpenDisplayUploadObserver {
    std::vector<OpenDisplay*> views;
    bool sameBytes = true;
    const Bytes* want = nullptr;
    int w = 0, h = 0;
    void pictureUploaded(OpenDisplay* view, const uint8_t* bytes, int width, int height) override {
      views.push_back(view);
      w = width;
      h = height;
      sameBytes = sameBytes && std::equal(want->begin(), want->end(), bytes);
    }
  } seen;
  seen.want = &f.yuyv;
  QWidget first, second;
  first.resize(400, 300);
  second.resize(400, 300);
  auto* v = new OpenDisplay(&first);
  v->setGeometry(0, 0, f.w + 2, f.h + 2);
  first.show();
  Pump();
  OpenDisplay::setUploadObserver(&seen);
  v->resizeTexture(QSizeF(f.w, f.h));
  v->displayYUV422(f.yuyv.data());
  Grab(*v);
  ASSERT_EQ(seen.views.size(), 1u);
  EXPECT_EQ(seen.views[0], v);
  EXPECT_EQ(seen.w, f.w);
  EXPECT_EQ(seen.h, f.h);
  EXPECT_TRUE(seen.sameBytes);
  v->update();  // a redraw with no new picture
  Grab(*v);
  EXPECT_EQ(seen.views.size(), 1u);
  v->setParent(&second);  // a new context: the same picture goes up again
  v->setGeometry(0, 0, f.w + 2, f.h + 2);
  v->show();
  second.show();
  Grab(*v);
  EXPECT_EQ(seen.views.size(), 1u);
  v->displayYUV422(f.yuyv.data());
  Grab(*v);
  EXPECT_EQ(seen.views.size(), 2u);
  OpenDisplay::setUploadObserver(nullptr);
  v->displayYUV422(f.yuyv.data());
  Grab(*v);
  EXPECT_EQ(seen.views.size(), 2u);
  EXPECT_FALSE(v->isCleared());
  delete v;
}

TEST_F(View, OverlaysTitleDeviceNameAndRecordMark) {
  auto v = MakeView(320, 240);
  const QRect titleArea(5, 5, 100, 20);
  const QRect nameArea(320 - 120, 240 - 25, 120, 25);
  const QRect markArea(320 - 100, 5, 80, 25);
  QImage img = Grab(*v);
  EXPECT_EQ(CountPixels(img, titleArea, IsWhite), 0);
  EXPECT_EQ(CountPixels(img, markArea, IsRed), 0);

  v->setTitle(QStringLiteral("Connecting"));
  v->setDeviceName(QStringLiteral("Camera 1"));
  img = Grab(*v);
  EXPECT_GT(CountPixels(img, titleArea, IsWhite), 15);
  EXPECT_GT(CountPixels(img, nameArea, IsCyan), 15);
  EXPECT_EQ(CountPixels(img, QRect(1, 1, 318, 238), IsRed), 0);

  v->setShowTitle(false);  // hides the device name only
  img = Grab(*v);
  EXPECT_GT(CountPixels(img, titleArea, IsWhite), 15);
  EXPECT_EQ(CountPixels(img, nameArea, IsCyan), 0);
  v->setShowTitle(true);

  std::thread([&] { v->setRecording(true); }).join();  // may come from the decoder thread
  img = Grab(*v);
  EXPECT_GT(CountPixels(img, markArea, IsRed), 15);
  EXPECT_EQ(CountPixels(img, QRect(0, 120, 320, 120), IsRed), 0);

  const QImage before = Grab(*v);
  v->setIndex(7);
  EXPECT_EQ(Grab(*v), before);

  v->setRecording(false);
  img = Grab(*v);
  EXPECT_EQ(CountPixels(img, markArea, IsRed), 0);

  v->setTitle(QStringLiteral(""));
  img = Grab(*v);
  EXPECT_EQ(CountPixels(img, titleArea, IsWhite), 0);
}

// On a bright picture the title and the device name stay readable: each
// sits on a dark backing, and an empty text draws none.
TEST_F(View, TitlesOnABrightPictureHaveADarkBacking) {
  auto v = MakeView(320, 240);
  Bytes white(static_cast<size_t>(320 * 240 * 2));
  for (size_t i = 0; i < white.size(); i += 2) {
    white[i] = 235;      // Y: video-range white
    white[i + 1] = 128;  // U or V: no colour
  }
  v->resizeTexture(QSizeF(320, 240));
  v->displayYUV422(white.data());
  auto dark = [](QRgb c) { return qRed(c) < 110 && qGreen(c) < 110 && qBlue(c) < 110; };
  const QRect titleArea(5, 5, 60, 12);
  const QRect nameArea(320 - 60, 240 - 14, 50, 12);
  v->setTitle(QString());
  v->setDeviceName(QString());
  QImage img = Grab(*v);
  EXPECT_EQ(CountPixels(img, titleArea, dark), 0);
  EXPECT_EQ(CountPixels(img, nameArea, dark), 0);
  v->setTitle(QStringLiteral("Connect to server fail"));
  v->setDeviceName(QStringLiteral("Camera 1"));
  img = Grab(*v);
  img.save(QString::fromStdString(g_dir + "/titles_on_white.png"));
  EXPECT_GT(CountPixels(img, titleArea, dark), titleArea.width() * titleArea.height() / 3);
  EXPECT_GT(CountPixels(img, titleArea, IsWhite), 15);
  EXPECT_GT(CountPixels(img, nameArea, dark), nameArea.width() * nameArea.height() / 3);
  EXPECT_GT(CountPixels(img, nameArea, IsCyan), 15);
}

TEST_F(View, ScreenshotWithPictureAndOverlays) {
  const Frame& f = KnownFrame();
  auto v = MakeView(2 * f.w, 2 * f.h);  // scaled up: filtered luma
  v->setSelected(true);
  v->resizeTexture(QSizeF(f.w, f.h));
  v->displayYUV422(f.yuyv.data());
  v->setTitle(QStringLiteral("Playing"));
  v->setDeviceName(QStringLiteral("Front door"));
  v->setRecording(true);
  const QImage img = Grab(*v);
  ExpectFrameColour(img, qRgb(0, 255, 0));
  const std::string png = g_dir + "/view.png";
  ASSERT_TRUE(img.save(QString::fromStdString(png)));
  EXPECT_GT(ReadAll(png).size(), 1000u);
}

TEST_F(View, HandOffFromOtherThreadsAndAfterTheViewIsGone) {
  const Frame& f = KnownFrame();
  auto v = MakeView(f.w + 2, f.h + 2);
  std::shared_ptr<VXVideoOutput> out = v->videoOutput();
  std::atomic<bool> run{true};
  std::atomic<int> handed{0};
  std::thread producer([&] {
    out->resizeTexture(static_cast<float>(f.w), static_cast<float>(f.h));
    out->displayYUV422(f.yuyv.data(), 100);  // short of the picture size: dropped
    while (run.load()) {
      out->displayYUV422(f.yuyv.data(), f.yuyv.size());
      ++handed;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int i = 0; i < 20; ++i) Grab(*v);
  v.reset();  // the pane closes while pictures still come
  // Pictures handed over after it has gone.
  const int atClose = handed.load();
  for (int i = 0; i < 12000 && handed.load() < atClose + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(handed.load(), atClose + 2);
  run.store(false);
  producer.join();
  out->displayYUV422(f.yuyv.data(), f.yuyv.size());
  SUCCEED();
}

namespace {
// Hands out the units it is given, one per call, from any thread.
class UnitFeed : public VXDecodeThreadDataSource {
 public:
  explicit UnitFeed(const std::vector<Bytes>& u) : units(u) {}
  std::unique_ptr<MediaData_FRAME> getVideoData() override {
    ++calls;
    const size_t i = next.load();
    if (i >= allowed.load() || i >= units.size()) return nullptr;
    next.store(i + 1);
    return MediaData_FRAME::Make(units[i].data(), units[i].size());
  }
  const std::vector<Bytes>& units;
  std::atomic<size_t> next{0};
  std::atomic<size_t> allowed{SIZE_MAX};
  std::atomic<size_t> calls{0};  // every call, also those that found nothing
};

// Counts the pictures a decoder thread has shown.
struct ShownCount : VXDecodeThreadDelegate {
  void decodeFeedback(int32_t, int32_t) override { ++shown; }
  std::atomic<size_t> shown{0};
};

// Pumps the GUI thread until done() or about 20 s.
bool PumpUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 4000 && !done(); ++i) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Pump();
  return done();
}
}  // namespace

TEST_F(View, DecoderThreadDrawsIntoTheViewAndTheSnapshotLooksTheSame) {
  const std::string h264 = EncodeStream(g_dir, "pane", "testsrc2=size=320x240:rate=25", 10);
  ASSERT_FALSE(h264.empty());
  const auto units = CutAccessUnits(h264);
  ASSERT_EQ(units.size(), 10u);
  UnitFeed source(units);
  auto v = MakeView(322, 242);
  QImage snapshot;
  {
    VXDecoderThread t;
    ShownCount count;
    t.setDataSource(&source);
    t.setDelegate(&count);
    t.setOpenDisplay(v.get());
    EXPECT_EQ(t.openDisplay(), v.get());
    t.start();
    ASSERT_TRUE(PumpUntil([&] { return count.shown.load() == units.size() && t.width() > 0; }));
    // The thread asks for more once it has handed the last picture to the
    // view; the pump then takes it into the pane.
    const size_t asked = source.calls.load();
    ASSERT_TRUE(PumpUntil([&] { return source.calls.load() > asked; }));
    Pump();
    snapshot = t.currentImage();
    t.stop();
  }
  const QImage img = Grab(*v);
  EXPECT_EQ(v->texSize(), QSizeF(320, 240));
  EXPECT_LT(CountPixels(img, QRect(1, 1, 320, 240), IsBlack), 320 * 240 / 2);
  // The snapshot of the last picture has the pane's colours, pixel for pixel.
  ASSERT_EQ(snapshot.size(), QSize(320, 240));
  int worst = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      const QRgb a = snapshot.pixel(x, y);
      const QRgb b = img.pixel(x + 1, y + 1);
      worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                        std::abs(qBlue(a) - qBlue(b))});
    }
  }
  std::printf("snapshot against the pane: worst channel difference %d\n", worst);
  EXPECT_LE(worst, 2);
  ASSERT_TRUE(snapshot.save(QString::fromStdString(g_dir + "/snapshot.png")));
  ASSERT_TRUE(img.save(QString::fromStdString(g_dir + "/pane-of-snapshot.png")));
  v->clear();
  EXPECT_EQ(CountPixels(Grab(*v), QRect(1, 1, 320, 240), IsBlack), 320 * 240);
}

// A stream larger than the view: the decoder hands the view its pictures
// scaled down to the view's pixels, and the X screen shows ffmpeg's bilinear
// picture of that size in the pane's colours; the snapshot keeps the
// stream's size.
TEST_F(View, SmallerViewGetsThePictureScaledAndTheScreenShowsIt) {
  const std::string h264 = EncodeStream(g_dir, "pane640", "testsrc2=size=640x480:rate=25", 10);
  ASSERT_FALSE(h264.empty());
  const auto units = CutAccessUnits(h264);
  ASSERT_EQ(units.size(), 10u);
  constexpr int kW = 256, kH = 192;  // inside the one-pixel frame
  const Bytes scaled = ReferenceYuyvScaled(h264, kW, kH);
  const size_t frameBytes = size_t{kW} * kH * 2;
  ASSERT_EQ(scaled.size(), frameBytes * 10);
  const Bytes want = PaneRgbReference(g_dir, scaled.data() + 9 * frameBytes, kW, kH, kW, kH);
  ASSERT_EQ(want.size(), size_t{kW} * kH * 3);
  UnitFeed source(units);
  auto v = MakeView(kW + 2, kH + 2);
  v->move(40, 30);
  Pump();
  QImage snapshot;
  VXDecoderThread t;
  t.setDataSource(&source);
  t.setOpenDisplay(v.get());
  t.start();
  ASSERT_TRUE(PumpUntil([&] { return source.next.load() == units.size() && t.width() > 0; }));
  // The last picture reached the view when the screen shows it: wait for
  // the screen to match (a busy machine may take a while).
  const std::string shot = g_dir + "/scaled-pane-screen.png";
  Diff d{255, 255};
  QImage cut;
  const bool shown = PumpUntil([&] {
    if (RunShell("import -window root " + Quote(shot)) != 0) return false;
    cut = QImage(QString::fromStdString(shot))
              .convertToFormat(QImage::Format_RGB32)
              .copy(QRect(v->mapToGlobal(QPoint(0, 0)), v->size()));
    if (cut.size() != v->size()) return false;
    d = CompareInside(cut, want, kW, kH);
    return d.mean < 1.0 && d.worst <= 6;
  });
  snapshot = t.currentImage();
  t.stop();
  EXPECT_EQ(v->texSize(), QSizeF(kW, kH));
  EXPECT_EQ(t.width(), 640);
  EXPECT_EQ(t.height(), 480);
  std::printf("scaled-down pane on the X screen against ffmpeg's bilinear picture: mean |diff| "
              "%.3f, worst %d\n", d.mean, d.worst);
  EXPECT_TRUE(shown) << "mean " << d.mean << ", worst " << d.worst;
  EXPECT_EQ(snapshot.size(), QSize(640, 480));
  ASSERT_TRUE(cut.save(QString::fromStdString(g_dir + "/scaled-pane.png")));
}

TEST_F(View, ViewAttachedToARunningDecoderShowsThePicture) {
  const std::string h264 = EncodeStream(g_dir, "pane", "testsrc2=size=320x240:rate=25", 10);
  ASSERT_FALSE(h264.empty());
  const auto units = CutAccessUnits(h264);
  ASSERT_EQ(units.size(), 10u);
  UnitFeed source(units);
  source.allowed.store(5);
  auto v = MakeView(322, 242);
  VXDecoderThread t;
  t.setDataSource(&source);
  t.start();
  // Pictures decoded without a view: their size is known before the view is.
  ASSERT_TRUE(PumpUntil([&] { return source.next.load() == 5 && t.width() == 320; }));
  t.setOpenDisplay(v.get());
  source.allowed.store(units.size());
  ASSERT_TRUE(PumpUntil([&] { return source.next.load() == units.size(); }));
  const bool shown = PumpUntil([&] {
    return CountPixels(Grab(*v), QRect(1, 1, 320, 240), IsBlack) < 320 * 240 / 2;
  });
  t.stop();
  EXPECT_TRUE(shown);
  EXPECT_EQ(v->texSize(), QSizeF(320, 240));
}

TEST_F(View, DisplayRootViewForwardsToItsLabelsAndView) {
  DisplayRootView root;
  root.setDisplayArea(QRect(0, 0, 200, 160));
  root.show();
  Pump();
  EXPECT_EQ(root.displayView()->geometry(), QRect(0, 0, 200, 160));
  root.setDeviceName(QStringLiteral("Cam"));
  root.setTitle(QStringLiteral("Live"));
  root.setIndex(3);
  EXPECT_EQ(root.deviceLabel()->text(), QStringLiteral("Cam"));
  EXPECT_EQ(root.statusLabel()->text(), QStringLiteral("Live"));
  EXPECT_EQ(root.indexLabel()->text(), QStringLiteral("3"));
  root.setRecording(true);
  EXPECT_TRUE(root.recordLabel()->isVisible());
  root.setRecording(false);
  EXPECT_FALSE(root.recordLabel()->isVisible());
  root.setShowTitle(false);
  EXPECT_FALSE(root.statusLabel()->isVisible());
  root.setSelected(true);
  EXPECT_TRUE(root.displayView()->isSelected());
  const Frame& f = KnownFrame();
  root.resizeTexture(QSizeF(f.w, f.h));
  root.displayYUV422(f.yuyv.data());
  EXPECT_FALSE(root.indexLabel()->isVisible());
  root.clear();
  Pump();
  EXPECT_TRUE(root.displayView()->isCleared());
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  npc::test::UseSoftwareGl();
  npc::test::XvfbServer xvfb;
  g_haveDisplay = xvfb.Start() && npc::test::HaveTool("ffmpeg");
  if (!g_haveDisplay) {
    std::fprintf(stderr, "no Xvfb (or no ffmpeg): the view tests skip\n");
    return RUN_ALL_TESTS();
  }
  g_dir = npc::test::MakeScratchDir("media_view");
  int rc;
  {
    QApplication app(argc, argv);
    rc = RUN_ALL_TESTS();
  }
  return rc;
}
