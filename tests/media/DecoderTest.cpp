// H.264 decoding to YUYV against ffmpeg's own conversion of the same streams,
// the decoder thread's hand-offs, and the two free functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "media/FfmpegH264Decoder.h"
#include "media/VXDecoderThread.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/TestPaths.h"
#include "tests/support/NeedTool.h"

using namespace npc::test::media;

namespace {

struct StreamCase {
  const char* name;
  const char* source;
  int frames;
  const char* extra;
  int width;
  int height;
};

const StreamCase kStreams[] = {
    {"vga", "testsrc2=size=640x480:rate=25", 50, "-pix_fmt yuv420p", 640, 480},
    {"hd1080", "testsrc2=size=1920x1080:rate=25", 25, "-pix_fmt yuv420p", 1920, 1080},
    {"slices4", "testsrc2=size=640x480:rate=25", 25, "-pix_fmt yuv420p -x264-params slices=4",
     640, 480},
    {"uhd4k", "testsrc2=size=3840x2160:rate=25", 3, "-pix_fmt yuv420p", 3840, 2160},
    {"fullrange", "testsrc2=size=640x480:rate=25", 25, "-pix_fmt yuvj420p", 640, 480},
    {"odd", "testsrc2=size=322x242:rate=25", 10, "-pix_fmt yuv420p", 322, 242},
};

class Streams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = ToolScratchDir("media_decoder"); }
  void SetUp() override {
    NPC_NEED_TOOL(dir_ != nullptr, "ffmpeg/ffprobe");
  }
  static std::string Encode(const StreamCase& c) {
    return CachedStream(*dir_, c.name, c.source, c.frames, c.extra);
  }
  static const std::string* dir_;
};
const std::string* Streams::dir_ = nullptr;

// Decodes every unit; returns the pictures in order.
struct Picture {
  int width;
  int height;
  Bytes yuyv;
};
std::vector<Picture> DecodeAll(const std::vector<Bytes>& units) {
  std::vector<Picture> pics;
  auto dec = FfmpegH264Decoder::create();
  if (!dec) return pics;
  std::vector<uint8_t> out;
  for (const Bytes& u : units) {
    int size = 0, w = 0, h = 0;
    if (dec->decode(u.data(), static_cast<int>(u.size()), out, &size, &w, &h) == 0) {
      pics.push_back({w, h, Bytes(out.begin(), out.begin() + size)});
    }
  }
  return pics;
}

void ExpectSameAsReference(const std::vector<Picture>& pics, const Bytes& ref, int w, int h,
                           size_t expectFrames) {
  const size_t frameBytes = static_cast<size_t>(w) * 2 * static_cast<size_t>(h);
  ASSERT_EQ(pics.size(), expectFrames);
  ASSERT_EQ(ref.size(), frameBytes * expectFrames);
  size_t exact = 0;
  double worst = INFINITY;
  for (size_t i = 0; i < pics.size(); ++i) {
    ASSERT_EQ(pics[i].width, w);
    ASSERT_EQ(pics[i].height, h);
    ASSERT_EQ(pics[i].yuyv.size(), YuyvRowBytes(w) * static_cast<size_t>(h));
    const uint8_t* r = ref.data() + i * frameBytes;
    if (std::memcmp(pics[i].yuyv.data(), r, frameBytes) == 0) {
      ++exact;
    } else {
      worst = std::min(worst, Psnr(pics[i].yuyv.data(), r, frameBytes));
    }
  }
  // The same libswscale with the same flags gives the same bytes.
  EXPECT_EQ(exact, pics.size()) << "worst PSNR of the others " << worst << " dB";
}

}  // namespace

class DecoderStreams : public Streams, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(DecoderStreams, YuyvEqualsFfmpegFastBilinear) {
  const StreamCase& c = GetParam();
  const std::string path = Encode(c);
  ASSERT_FALSE(path.empty());
  const auto units = CutAccessUnits(path);
  ASSERT_EQ(units.size(), static_cast<size_t>(c.frames));
  const Bytes ref = ReferenceYuyv(path);
  ExpectSameAsReference(DecodeAll(units), ref, c.width, c.height, static_cast<size_t>(c.frames));
}

INSTANTIATE_TEST_SUITE_P(Media, DecoderStreams, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Streams, SizeSwitchMidStreamRebuildsTheScaler) {
  const StreamCase a{"switch_a", "testsrc2=size=640x480:rate=25", 25, "-pix_fmt yuv420p", 640,
                     480};
  const StreamCase b{"switch_b", "testsrc2=size=352x288:rate=25", 25, "-pix_fmt yuv420p", 352,
                     288};
  const std::string pa = Encode(a), pb = Encode(b);
  ASSERT_FALSE(pa.empty());
  ASSERT_FALSE(pb.empty());
  auto units = CutAccessUnits(pa);
  const auto ub = CutAccessUnits(pb);
  units.insert(units.end(), ub.begin(), ub.end());
  const auto pics = DecodeAll(units);
  ASSERT_EQ(pics.size(), 50u);
  std::vector<Picture> first(pics.begin(), pics.begin() + 25), second(pics.begin() + 25,
                                                                       pics.end());
  ExpectSameAsReference(first, ReferenceYuyv(pa), 640, 480, 25);
  ExpectSameAsReference(second, ReferenceYuyv(pb), 352, 288, 25);
}

TEST(FfmpegH264Decoder, BrokenInputGivesNoPictureAndNoCrash) {
  auto dec = FfmpegH264Decoder::create();
  ASSERT_TRUE(dec);
  std::vector<uint8_t> out;
  int size = -7, w = -7, h = -7;
  EXPECT_EQ(dec->decode(nullptr, 10, out, &size, &w, &h), -1);
  const uint8_t zero[1] = {0};
  EXPECT_EQ(dec->decode(zero, 0, out, &size, &w, &h), -1);
  // Noise behind start codes: every NAL type, none decodable.
  uint32_t x = 12345;
  for (int round = 0; round < 50; ++round) {
    Bytes noise(2000);
    for (auto& b : noise) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    noise[0] = 0, noise[1] = 0, noise[2] = 0, noise[3] = 1;
    dec->decode(noise.data(), static_cast<int>(noise.size()), out, &size, &w, &h);
  }
  EXPECT_EQ(size, -7);  // no picture came out, the out parameters stayed
}

// ---- The decoder thread ----

namespace {

class UnitSource : public VXDecodeThreadDataSource {
 public:
  void Push(std::unique_ptr<MediaData_FRAME> f) {
    std::lock_guard<std::mutex> lock(mu_);
    q_.push_back(std::move(f));
  }
  void PushUnits(const std::vector<Bytes>& units, size_t from, size_t to, uint32_t codec = 0) {
    for (size_t i = from; i < to; ++i) {
      auto f = MediaData_FRAME::Make(units[i].data(), units[i].size());
      f->codecType = codec;
      f->pts = static_cast<NPC_DWORD>(1000 + i);
      Push(std::move(f));
    }
  }
  void PushKind(uint32_t kind) {
    auto f = std::make_unique<MediaData_FRAME>();
    f->kind = kind;
    Push(std::move(f));
  }
  std::unique_ptr<MediaData_FRAME> getVideoData() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls;
    if (q_.empty()) return nullptr;
    auto f = std::move(q_.front());
    q_.pop_front();
    return f;
  }
  bool Empty() {
    std::lock_guard<std::mutex> lock(mu_);
    return q_.empty();
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::deque<std::unique_ptr<MediaData_FRAME>> q_;
};

class Feedback : public VXDecodeThreadDelegate {
 public:
  void decodeFeedback(int32_t pts, int32_t total) override {
    std::lock_guard<std::mutex> lock(mu);
    ptss.push_back(pts);
    totals.push_back(total);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return ptss.size();
  }
  std::mutex mu;
  std::vector<int32_t> ptss;
  std::vector<int32_t> totals;
};

class FakeOutput : public VXVideoOutput {
 public:
  void resizeTexture(float w, float h) override {
    std::lock_guard<std::mutex> lock(mu);
    sizes.emplace_back(static_cast<int>(w), static_cast<int>(h));
  }
  void displayYUV422(const uint8_t* bytes, size_t length) override {
    std::lock_guard<std::mutex> lock(mu);
    pictures.emplace_back(bytes, bytes + length);
  }
  std::mutex mu;
  std::vector<std::pair<int, int>> sizes;
  std::vector<Bytes> pictures;
};

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {  // up to 30 s on a loaded machine
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace

TEST_F(Streams, ThreadFeedsDelegateAndViewAndResizesOnNewSize) {
  const StreamCase a{"switch_a", "testsrc2=size=640x480:rate=25", 25, "-pix_fmt yuv420p", 640,
                     480};
  const StreamCase b{"switch_b", "testsrc2=size=352x288:rate=25", 25, "-pix_fmt yuv420p", 352,
                     288};
  const auto ua = CutAccessUnits(Encode(a));
  const auto ub = CutAccessUnits(Encode(b));
  ASSERT_EQ(ua.size(), 25u);
  ASSERT_EQ(ub.size(), 25u);
  UnitSource source;
  Feedback feedback;
  auto output = std::make_shared<FakeOutput>();
  source.PushUnits(ua, 0, ua.size());
  source.PushUnits(ub, 0, ub.size());
  {
    VXDecoderThread thread;
    EXPECT_TRUE(thread.isExited());
    thread.setDataSource(&source);
    thread.setDelegate(&feedback);
    thread.setVideoOutput(output);
    thread.start();
    ASSERT_TRUE(WaitUntil([&] { return feedback.Count() == 50; }));
    EXPECT_EQ(thread.width(), 352);
    EXPECT_EQ(thread.height(), 288);
    // The snapshot is the last picture through the still-image conversion.
    const QImage img = thread.currentImage();
    ASSERT_EQ(img.width(), 352);
    ASSERT_EQ(img.height(), 288);
    std::vector<unsigned char> rgb(352 * 288 * 4);
    {
      std::lock_guard<std::mutex> lock(output->mu);
      Yuv422ToRgb32(output->pictures.back().data(), rgb.data(), 352, 288);
    }
    for (int y : {0, 100, 287}) {
      for (int x : {0, 1, 200, 351}) {
        const unsigned char* p = rgb.data() + (y * 352 + x) * 4;
        EXPECT_EQ(img.pixel(x, y), qRgb(p[1], p[2], p[3])) << x << "," << y;
      }
    }
    thread.stop();
    EXPECT_TRUE(thread.isExited());
  }
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(feedback.ptss[i], static_cast<int32_t>(1000 + i % 25));
  for (int32_t t : feedback.totals) EXPECT_EQ(t, -1);
  std::lock_guard<std::mutex> lock(output->mu);
  ASSERT_EQ(output->sizes.size(), 2u);
  EXPECT_EQ(output->sizes[0], std::make_pair(640, 480));
  EXPECT_EQ(output->sizes[1], std::make_pair(352, 288));
  ASSERT_EQ(output->pictures.size(), 50u);
  EXPECT_EQ(output->pictures[0].size(), 640u * 480 * 2);
  EXPECT_EQ(output->pictures[49].size(), 352u * 288 * 2);
  const Bytes refB = ReferenceYuyv(Encode(b));
  EXPECT_EQ(0, std::memcmp(output->pictures[49].data(), refB.data() + 24 * 352 * 288 * 2,
                           352 * 288 * 2));
}

TEST_F(Streams, ReopenAndCodecChangeRecreateTheDecoder) {
  // keyint 25: units 0 and 25 are IDR pictures with their parameter sets.
  const StreamCase c{"vga", "testsrc2=size=640x480:rate=25", 50, "-pix_fmt yuv420p", 640, 480};
  const auto units = CutAccessUnits(Encode(c));
  ASSERT_EQ(units.size(), 50u);
  for (uint32_t breaker : {uint32_t{MEDIADATA_KIND_REOPEN_DECODER}, uint32_t{1000}}) {
    UnitSource source;
    Feedback feedback;
    source.PushUnits(units, 0, 10);
    if (breaker == MEDIADATA_KIND_REOPEN_DECODER) {
      source.PushKind(MEDIADATA_KIND_REOPEN_DECODER);
    } else {
      source.PushUnits(units, 10, 11, /*codec*/ 1);  // a frame of another codec
    }
    // P-frames a fresh decoder cannot use, then the next IDR picture.
    source.PushUnits(units, 12, 50);
    VXDecoderThread thread;
    thread.setDataSource(&source);
    thread.setDelegate(&feedback);
    thread.start();
    ASSERT_TRUE(WaitUntil([&] { return source.Empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return feedback.Count() >= 35; }));
    thread.stop();
    std::lock_guard<std::mutex> lock(feedback.mu);
    ASSERT_EQ(feedback.ptss.size(), 35u) << "breaker " << breaker;
    EXPECT_EQ(feedback.ptss[9], 1009);
    EXPECT_EQ(feedback.ptss[10], 1025);  // nothing between the break and the next IDR
  }
}

TEST(VXDecoderThread, StopBeforeStartAndWithoutSourceReturnsAtOnce) {
  {
    VXDecoderThread t;
    const auto t0 = std::chrono::steady_clock::now();
    t.stop();
    EXPECT_TRUE(t.isExited());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  }
  {
    VXDecoderThread t;  // no data source: the loop idles
    t.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(t.isExited());
    EXPECT_TRUE(t.currentImage().isNull());
    t.stop();
    EXPECT_TRUE(t.isExited());
    t.start();  // a stopped thread does not run again
    EXPECT_TRUE(t.isExited());
  }
}

TEST(VXDecoderThread, EmptyFramesAreDroppedAndPolledAgain) {
  UnitSource source;
  for (int i = 0; i < 3; ++i) source.Push(std::make_unique<MediaData_FRAME>());
  Feedback feedback;
  VXDecoderThread t;
  t.setDataSource(&source);
  t.setDelegate(&feedback);
  t.start();
  ASSERT_TRUE(WaitUntil([&] { return source.calls.load() >= 5; }));
  t.stop();
  EXPECT_EQ(feedback.Count(), 0u);
  EXPECT_EQ(t.width(), 0);
}

// ---- The free functions ----

TEST(Yuv422ToRgb32, Table) {
  struct Case {
    uint8_t y0, u, y1, v;
    uint8_t r0, g0, b0, r1, g1, b1;
  };
  const Case cases[] = {
      {128, 128, 128, 128, 128, 128, 128, 128, 128, 128},  // mid grey
      {0, 128, 255, 128, 0, 0, 0, 255, 255, 255},          // black, white
      {100, 128, 100, 228, 237, 29, 100, 237, 29, 100},    // Cr +100: R 100+137.5, G 100-70.3
      {100, 228, 100, 128, 100, 65, 255, 100, 65, 255},    // Cb +100: B clamps, G 100-34.4
      {50, 0, 50, 0, 0, 184, 0, 0, 184, 0},                // Cb, Cr -128: R, B clamp to 0
      {16, 128, 235, 128, 16, 16, 16, 235, 235, 235},
  };
  for (const Case& c : cases) {
    const uint8_t yuv[4] = {c.y0, c.u, c.y1, c.v};
    uint8_t rgb[8] = {};
    EXPECT_EQ(Yuv422ToRgb32(yuv, rgb, 2, 1), 1);
    const uint8_t want[8] = {255, c.r0, c.g0, c.b0, 255, c.r1, c.g1, c.b1};
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(rgb[i], want[i]) << "byte " << i << " of Y0 " << int(c.y0) << " U " << int(c.u)
                                 << " Y1 " << int(c.y1) << " V " << int(c.v);
    }
  }
  // Rows advance by the row's bytes; the result counts rows.
  const uint8_t two[8] = {10, 128, 20, 128, 30, 128, 40, 128};
  uint8_t out[16];
  EXPECT_EQ(Yuv422ToRgb32(two, out, 2, 2), 2);
  EXPECT_EQ(out[1], 10);
  EXPECT_EQ(out[5], 20);
  EXPECT_EQ(out[9], 30);
  EXPECT_EQ(out[13], 40);
  EXPECT_EQ(Yuv422ToRgb32(two, out, 0, 2), 0);
}

TEST(IsIframe, Table) {
  struct Case {
    const char* what;
    Bytes data;
    bool want;
  };
  Bytes late(700, 0xAA);
  late[600] = 0, late[601] = 0, late[602] = 0, late[603] = 1, late[604] = 0x65;
  Bytes edge(700, 0xAA);
  edge[599] = 0, edge[600] = 0, edge[601] = 0, edge[602] = 1, edge[603] = 0x65;
  const Case cases[] = {
      {"IDR alone", {0, 0, 0, 1, 0x65, 0x88}, true},
      {"SPS PPS IDR", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88},
       true},
      {"P slice", {0, 0, 0, 1, 0x41, 0x9A}, false},
      {"3-byte start code", {0, 0, 1, 0x65, 0x88, 0x80}, false},
      {"exactly 4 bytes", {0, 0, 0, 1}, false},
      {"5 bytes", {0, 0, 0, 1, 0x65}, true},
      {"6 bytes", {0, 0, 0, 1, 0x65, 0}, true},
      {"start code at 599", edge, true},
      {"start code at 600", late, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isIframe(c.data.data(), static_cast<int>(c.data.size())), c.want) << c.what;
  }
  EXPECT_FALSE(isIframe(nullptr, 100));
}

TEST_F(Streams, PictureAbove8kUhdIsRefused) {
  // 8192 x 4352 is more pixels than 7680 x 4320: no picture, no buffer for it.
  const std::string path = CachedStream(*dir_, "oversize", "color=c=gray:size=8192x4352", 1);
  ASSERT_FALSE(path.empty());
  const Bytes unit = ReadAll(path);
  auto dec = FfmpegH264Decoder::create();
  ASSERT_TRUE(dec);
  std::vector<uint8_t> out;
  int size = 0, w = 0, h = 0;
  EXPECT_EQ(dec->decode(unit.data(), static_cast<int>(unit.size()), out, &size, &w, &h), -1);
  EXPECT_EQ(w, 0);
  EXPECT_TRUE(out.empty());
}
