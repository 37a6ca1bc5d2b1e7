// Snapshots as JPEG (decoded back by ffmpeg), the speed meter's smoothing and
// the free disk space against df.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>

#include <cstdio>
#include <filesystem>
#include <string>

#include "media/VXImageSave.h"
#include "media/WBNetworkSpeed.h"
#include "platform/Dispatch.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/TestPaths.h"

using namespace npc::test::media;
namespace fs = std::filesystem;

namespace {
// Red climbs with x and green with y, e.g. x = 160 of 320 gives 160 * 255 / 320 = 127. Blue is x
// XOR y, which changes from pixel to pixel, so detail lost in the colour channels shows up in the
// comparison.
QImage TestImage(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, (x ^ y) & 0xFF));
  }
  return img;
}
}  // namespace

TEST(VXImageSave, AJpegThatDecodesToTheImage) {
  NPC_NEED_TOOL(npc::test::HaveTool("ffmpeg"), "ffmpeg");
  const std::string dir = npc::test::MakeScratchDir("snapshot");
  const QImage img = TestImage(320, 240);
  const std::string path = dir + "/Image-20261226-180000.jpeg";
  ASSERT_TRUE(VXImageSave::saveAsJpegWithName(QString::fromStdString(path), img));
  EXPECT_FALSE(fs::exists(path + ".part"));
  const std::string raw = dir + "/back.rgb";
  // rgb24 rawvideo has no header and no row padding, so the output is exactly width * height * 3
  // bytes and can be compared byte for byte.
  ASSERT_EQ(RunShell("ffmpeg -v error -y -i " + Quote(path) + " -f rawvideo -pix_fmt rgb24 " +
                     Quote(raw)), 0);
  const Bytes back = ReadAll(raw);
  const QImage rgb = img.convertToFormat(QImage::Format_RGB888);
  ASSERT_EQ(back.size(), 320u * 240u * 3u);
  Bytes want;
  // Copied row by row because QImage may pad its scan lines; 960 is 320 pixels of 3 bytes.
  for (int y = 0; y < 240; ++y) want.insert(want.end(), rgb.constScanLine(y), rgb.constScanLine(y) + 960);
  // JPEG is lossy, so equality can't be asked for. With a peak of 255, 38 dB means a mean squared
  // error of about 10.
  EXPECT_GT(Psnr(want.data(), back.data(), want.size()), 38.0);
  const std::string probe = RunOutput("ffprobe -v error -show_entries stream=width,height,pix_fmt "
                                      "-of compact=p=0 " + Quote(path));
  EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
  EXPECT_NE(probe.find("yuvj444p"), std::string::npos) << probe;  // no chroma subsampling
}

TEST(VXImageSave, FailuresAreReportedAndLeaveNothing) {
  EXPECT_FALSE(VXImageSave::saveAsJpegWithName(QStringLiteral("/nonexistent/dir/a.jpeg"),
                                               TestImage(8, 8)));
  const std::string dir = npc::test::MakeScratchDir("snapshot_fail");
  EXPECT_FALSE(VXImageSave::saveAsJpegWithName(QString::fromStdString(dir + "/a.jpeg"), QImage()));
  // An empty directory rules out a leftover temporary file as well as the target.
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(WBNetworkSpeed, SmoothsOncePerSecond) {
  WBNetworkSpeed s;
  npc::platform::ManualMainQueue q;
  npc::platform::Dispatch::setMainQueue(&q);  // the refresh timer is not started here
  for (int i = 0; i < 25; ++i) s.addVideoFrameSize(i < 24 ? 2560 : 2560);  // 64,000 bytes
  s._refreshVideoRate();
  // Each refresh averages the new second with the previous result: (64000 / 128 + 0) / 2 = 250,
  // and for frames (25 + 0) / 2 = 12 in whole numbers.
  EXPECT_FLOAT_EQ(s.getVideoRate(), 250.0f);
  EXPECT_EQ(s.dynamicFrameRate(), 12);
  for (int i = 0; i < 25; ++i) s.addVideoFrameSize(2560);
  s._refreshVideoRate();
  // (500 + 250) / 2 = 375 and (25 + 12) / 2 = 18; this holds only if the refresh before it cleared
  // the counters.
  EXPECT_FLOAT_EQ(s.getVideoRate(), 375.0f);
  EXPECT_EQ(s.dynamicFrameRate(), 18);
  s._refreshVideoRate();  // a second without frames halves both
  EXPECT_FLOAT_EQ(s.getVideoRate(), 187.5f);
  EXPECT_EQ(s.dynamicFrameRate(), 9);
  s.reset();
  EXPECT_FLOAT_EQ(s.dynamicNetworkSpeed(), 187.5f);  // the smoothed values stay
  EXPECT_EQ(s.getVideoRateWithFrameRate(25), 0);
  // Detach the queue before q, a local, goes out of scope, or Dispatch would keep a dangling
  // pointer.
  npc::platform::Dispatch::setMainQueue(nullptr);
}

TEST(WBNetworkSpeed, TheFirstFrameStartsTheTimerOnTheMainQueue) {
  int argc = 1;
  char name[] = "Snapshot_test";
  char* argv[] = {name, nullptr};
  // QCoreApplication keeps references to argc and argv, so they are declared first and outlive it.
  QCoreApplication app(argc, argv);
  npc::platform::ManualMainQueue q;
  npc::platform::Dispatch::setMainQueue(&q);
  {
    // The inner scope destroys the meter while its queue is still installed.
    WBNetworkSpeed s;
    s.addVideoFrameSize(1280);
    s.addVideoFrameSize(1280);
    EXPECT_FLOAT_EQ(s.getVideoRate(), 0.0f);  // nothing until the main queue runs
    EXPECT_EQ(q.pump(), 2u);
    // Both frames are counted before the first refresh. A second refresh in the same pump would
    // have halved the rate to 5.
    EXPECT_FLOAT_EQ(s.getVideoRate(), 10.0f);  // fired once at once: (2560/128 + 0) / 2
    s.addVideoFrameSize(1280);
    EXPECT_EQ(q.pump(), 1u);                   // the running timer is kept
    EXPECT_FLOAT_EQ(s.getVideoRate(), 10.0f);
  }
  npc::platform::Dispatch::setMainQueue(nullptr);
}

TEST(VXMobileInfo, FreeSpaceAgreesWithDf) {
  NPC_NEED_TOOL(npc::test::HaveTool("df"), "df");
  const double ours = VXMobileInfo::freeDiskSpaceAt("/tmp");
  // -B1 makes df report bytes, and tail drops the header line so that stod sees only the number.
  const std::string out = RunOutput("df -B1 --output=avail /tmp | tail -n 1");
  const double df = std::stod(out);
  EXPECT_NEAR(ours, df, 64.0 * 1024 * 1024);  // other writers may change it between the two
  const double mb = VXMobileInfo::freeDiskSpace() / 1000000.0;
  // The limit is in units of 1,000,000 bytes, so the free space may drift by up to 500,000 bytes
  // between the calls before either check flips.
  EXPECT_TRUE(VXMobileInfo::freeDiskSpaceLessThan(mb + 0.5));
  EXPECT_FALSE(VXMobileInfo::freeDiskSpaceLessThan(mb - 0.5));
  EXPECT_EQ(VXMobileInfo::minSpaceMB, 20);
  EXPECT_EQ(VXMobileInfo::freeDiskSpaceAt("/nonexistent"), 0.0);
}
