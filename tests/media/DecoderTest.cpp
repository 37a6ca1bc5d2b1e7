// H.264 decoding to YUYV against ffmpeg's own conversion of the same streams,
// the decoder thread's hand-offs, and the two free functions.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "media/FfmpegH264Decoder.h"
#include "media/VXDecoderThread.h"
#include "npc/runtime/NPC_SYS_Clock.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/ClockWatchdog.h"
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
    // An odd width and height (4:4:4, as 4:2:0 needs even sizes; testsrc2
    // makes only even sizes, testsrc any).
    {"odd721x481", "testsrc=size=721x481:rate=25", 5, "-pix_fmt yuv444p -profile:v high444",
     721, 481},
    // High profile with CABAC (no B-frames here: the one-call decode keeps
    // the order; B-frames below).
    {"high_cabac", "testsrc2=size=640x480:rate=25", 25,
     "-pix_fmt yuv420p -preset fast -profile:v high -x264-params cabac=1", 640, 480},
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

// Our picture against ffmpeg's raw YUYV frame: both in rows of whole pairs
// (an odd width ends in a pair of one pixel and its padding).
bool SameAsFfmpegFrame(const Bytes& ours, const uint8_t* ref, int w, int h) {
  const size_t bytes = YuyvRowBytes(w) * static_cast<size_t>(h);
  return ours.size() >= bytes && std::memcmp(ours.data(), ref, bytes) == 0;
}

void ExpectSameAsReference(const std::vector<Picture>& pics, const Bytes& ref, int w, int h,
                           size_t expectFrames) {
  const size_t frameBytes = YuyvRowBytes(w) * static_cast<size_t>(h);
  ASSERT_EQ(pics.size(), expectFrames);
  ASSERT_EQ(ref.size(), frameBytes * expectFrames);
  size_t exact = 0;
  double worst = INFINITY;
  for (size_t i = 0; i < pics.size(); ++i) {
    ASSERT_EQ(pics[i].width, w);
    ASSERT_EQ(pics[i].height, h);
    ASSERT_EQ(pics[i].yuyv.size(), YuyvRowBytes(w) * static_cast<size_t>(h));
    const uint8_t* r = ref.data() + i * frameBytes;
    if (SameAsFfmpegFrame(pics[i].yuyv, r, w, h)) {
      ++exact;
    } else {
      worst = std::min(worst, Psnr(pics[i].yuyv.data(), r, frameBytes));
    }
  }
  // The same libswscale with the same flags gives the same bytes.
  EXPECT_EQ(exact, pics.size()) << "worst PSNR of the others " << worst << " dB";
}

// The stepwise decoder over all units, unit i going in with time i, and the
// end of the stream; the pictures in the order they come out, with the time
// each came out with.
struct TimedPicture {
  Picture picture;
  int64_t time;
};
std::vector<TimedPicture> DecodeStepwise(const std::vector<Bytes>& units) {
  std::vector<TimedPicture> pics;
  auto dec = FfmpegH264Decoder::create();
  if (!dec) return pics;
  std::vector<uint8_t> out;
  auto take = [&] {
    int size = 0, w = 0, h = 0;
    int64_t t = -1;
    while (dec->receivePicture(out, &size, &w, &h, &t) == 0) {
      pics.push_back({{w, h, Bytes(out.begin(), out.begin() + size)}, t});
    }
  };
  for (size_t i = 0; i < units.size(); ++i) {
    dec->sendUnit(units[i].data(), static_cast<int>(units[i].size()), static_cast<int64_t>(i));
    take();
  }
  dec->sendEnd();
  take();
  return pics;
}

// The index of each unit (decode order) listed in display order: ffprobe's
// pictures, in the order it shows them, name the packet that carried each.
std::vector<int64_t> UnitsInDisplayOrder(const std::string& h264Path) {
  auto numbers = [](const std::string& text) {
    std::vector<long> v;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty()) v.push_back(std::atol(line.c_str()));
    }
    return v;
  };
  const std::vector<long> packets = numbers(RunOutput(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 " +
      Quote(h264Path)));
  const std::vector<long> frames = numbers(RunOutput(
      "ffprobe -v error -select_streams v:0 -show_entries frame=pkt_pos -of csv=p=0 " +
      Quote(h264Path)));
  std::vector<int64_t> order;
  for (long pos : frames) {
    const auto at = std::find(packets.begin(), packets.end(), pos);
    order.push_back(at == packets.end() ? -1 : static_cast<int64_t>(at - packets.begin()));
  }
  return order;
}

// n bytes that end where a page without access begins: a write past the end
// faults at once (the scaler's vector code is out of ASan's sight).
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t n) : n_(n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    total_ = (n + page - 1) / page * page + page;
    void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(m);
    if (mprotect(base_ + total_ - page, page, PROT_NONE) != 0) return;
    data_ = base_ + total_ - page - n;
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) munmap(base_, total_);
  }
  uint8_t* data() const { return data_; }
  size_t size() const { return n_; }

 private:
  size_t n_;
  size_t total_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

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


namespace {
// Widths whose packed row is not a multiple of the scaler's 32-byte blocks,
// landscape and portrait.
const StreamCase kScalerWidths[] = {
    {"w200", "testsrc2=size=200x200:rate=25", 3, "-pix_fmt yuv420p", 200, 200},
    {"w360", "testsrc2=size=360x640:rate=25", 3, "-pix_fmt yuv420p", 360, 640},
    {"w1000", "testsrc2=size=1000x562:rate=25", 3, "-pix_fmt yuv420p", 1000, 562},
    {"w1080", "testsrc2=size=1080x1920:rate=25", 3, "-pix_fmt yuv420p", 1080, 1920},
    {"w1288", "testsrc2=size=1288x724:rate=25", 3, "-pix_fmt yuv420p", 1288, 724},
};
}  // namespace

class ScalerWidths : public Streams, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(ScalerWidths, NothingIsWrittenPastThePicture) {
  const StreamCase& c = GetParam();
  const std::string path = Encode(c);
  ASSERT_FALSE(path.empty());
  const auto units = CutAccessUnits(path);
  ASSERT_EQ(units.size(), static_cast<size_t>(c.frames));
  const Bytes ref = ReferenceYuyv(path);
  // Through a caller's buffer of exactly the picture's bytes, ending at a
  // page no one may touch.
  const size_t bytes = YuyvRowBytes(c.width) * static_cast<size_t>(c.height);
  GuardedBuffer guarded(bytes);
  ASSERT_NE(guarded.data(), nullptr);
  auto dec = FfmpegH264Decoder::create();
  ASSERT_TRUE(dec);
  const size_t frameBytes = bytes;
  for (size_t i = 0; i < units.size(); ++i) {
    int size = 0, w = 0, h = 0;
    ASSERT_EQ(dec->decode(units[i].data(), static_cast<int>(units[i].size()), guarded.data(),
                          guarded.size(), &size, &w, &h),
              0);
    ASSERT_EQ(static_cast<size_t>(size), bytes);
    EXPECT_TRUE(SameAsFfmpegFrame(Bytes(guarded.data(), guarded.data() + bytes),
                                  ref.data() + i * frameBytes, c.width, c.height))
        << "picture " << i;
  }
  // A buffer one byte short takes nothing and says how large the picture is.
  GuardedBuffer shortBuf(bytes - 1);
  int size = -7, w = 0, h = 0;
  EXPECT_EQ(dec->decode(units[0].data(), static_cast<int>(units[0].size()), shortBuf.data(),
                        shortBuf.size(), &size, &w, &h),
            -1);
  EXPECT_EQ(size, -7);
  EXPECT_EQ(w, c.width);
  EXPECT_EQ(h, c.height);
  // And into a vector sized by the decoder (the heap block that was overrun).
  ExpectSameAsReference(DecodeAll(units), ref, c.width, c.height, units.size());
}

INSTANTIATE_TEST_SUITE_P(Media, ScalerWidths, ::testing::ValuesIn(kScalerWidths),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {
// High profile, CABAC, three B-frames (pyramid), an IDR picture every 25.
const StreamCase kBFrames{"bframes", "testsrc2=size=640x480:rate=25", 50,
                          "-pix_fmt yuv420p -preset fast -profile:v high -bf 3 "
                          "-x264-params cabac=1:b-pyramid=normal:open-gop=0:scenecut=0",
                          640, 480};
}  // namespace

TEST_F(Streams, BFramesComeOutInDisplayOrderWithTheTimeOfTheirUnit) {
  const std::string path = Encode(kBFrames);
  ASSERT_FALSE(path.empty());
  const auto units = CutAccessUnits(path);
  ASSERT_EQ(units.size(), 50u);
  const std::vector<int64_t> display = UnitsInDisplayOrder(path);
  ASSERT_EQ(display.size(), 50u);
  // The fixture really reorders.
  size_t moved = 0;
  for (size_t i = 0; i < display.size(); ++i) moved += display[i] != static_cast<int64_t>(i);
  ASSERT_GT(moved, 10u);
  const auto pics = DecodeStepwise(units);
  ASSERT_EQ(pics.size(), 50u);  // the end gives the pictures held back
  const Bytes ref = ReferenceYuyv(path);
  std::vector<Picture> inOrder;
  for (size_t i = 0; i < pics.size(); ++i) {
    EXPECT_EQ(pics[i].time, display[i]) << "picture " << i;
    inOrder.push_back(pics[i].picture);
  }
  ExpectSameAsReference(inOrder, ref, 640, 480, 50);
}

TEST_F(Streams, CorruptionMidStreamRecoversAtTheNextIdr) {
  const std::string path = Encode(kBFrames);
  ASSERT_FALSE(path.empty());
  auto units = CutAccessUnits(path);
  ASSERT_EQ(units.size(), 50u);
  // Noise over the second half of unit 10, unit 15 cut short, unit 18 lost.
  uint32_t x = 777;
  for (size_t i = units[10].size() / 2; i < units[10].size(); ++i) {
    x = x * 1103515245u + 12345u;
    units[10][i] = static_cast<uint8_t>(x >> 16);
  }
  units[15].resize(units[15].size() / 3);
  std::vector<Bytes> fed;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i != 18) fed.push_back(units[i]);
  }
  const auto pics = DecodeStepwise(fed);
  ASSERT_GE(pics.size(), 40u);
  // From the IDR picture at unit 25 on (fed index 24) every picture is
  // ffmpeg's own again.
  const Bytes ref = ReferenceYuyv(path);
  const std::vector<int64_t> display = UnitsInDisplayOrder(path);
  const size_t frameBytes = 640u * 2 * 480;
  size_t checked = 0;
  for (const TimedPicture& p : pics) {
    if (p.time < 24) continue;
    const int64_t unit = p.time + 1;  // fed index to unit index past the lost unit
    const auto at = std::find(display.begin(), display.end(), unit);
    ASSERT_NE(at, display.end());
    const size_t frame = static_cast<size_t>(at - display.begin());
    EXPECT_TRUE(SameAsFfmpegFrame(p.picture.yuyv, ref.data() + frame * frameBytes, 640, 480))
        << "unit " << unit;
    ++checked;
  }
  EXPECT_EQ(checked, 25u);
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
  void wantedPictureSize(int* w, int* h) override {
    std::lock_guard<std::mutex> lock(mu);
    *w = wanted.first;
    *h = wanted.second;
  }
  std::mutex mu;
  std::pair<int, int> wanted{0, 0};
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
    // The snapshot is the last picture in the pane's colours: ffmpeg's
    // conversion of it with the pane's range and chroma siting.
    const QImage img = thread.currentImage();
    ASSERT_EQ(img.width(), 352);
    ASSERT_EQ(img.height(), 288);
    Bytes want;
    {
      std::lock_guard<std::mutex> lock(output->mu);
      want = PaneRgbReference(*dir_, output->pictures.back().data(), 352, 288, 352, 288);
    }
    ASSERT_EQ(want.size(), 352u * 288 * 3);
    int worst = 0;
    for (int y = 0; y < 288; ++y) {
      for (int x = 0; x < 352; ++x) {
        const QRgb got = img.pixel(x, y);
        const uint8_t* w = &want[static_cast<size_t>((y * 352 + x) * 3)];
        worst = std::max({worst, std::abs(qRed(got) - w[0]), std::abs(qGreen(got) - w[1]),
                          std::abs(qBlue(got) - w[2])});
      }
    }
    EXPECT_LE(worst, 1);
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

// A pane smaller than the picture gets it scaled down to its own size, the
// same bytes as ffmpeg's bilinear scaler gives; a pane larger in one
// dimension gets the picture's own size there. The snapshot stays at the
// stream's size.
TEST_F(Streams, SmallerOutputGetsPicturesScaledToItsSize) {
  const StreamCase c{"vga", "testsrc2=size=640x480:rate=25", 50, "-pix_fmt yuv420p", 640, 480};
  const std::string path = Encode(c);
  const auto units = CutAccessUnits(path);
  ASSERT_EQ(units.size(), 50u);
  struct Case {
    std::pair<int, int> wanted;
    int w, h;
  };
  for (const Case& k : {Case{{318, 238}, 318, 238}, Case{{161, 900}, 161, 480}}) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
    UnitSource source;
    Feedback feedback;
    auto output = std::make_shared<FakeOutput>();
    output->wanted = k.wanted;
    source.PushUnits(units, 0, units.size());
    VXDecoderThread thread;
    thread.setDataSource(&source);
    thread.setDelegate(&feedback);
    thread.setVideoOutput(output);
    thread.start();
    ASSERT_TRUE(WaitUntil([&] { return feedback.Count() == 50; }));
    EXPECT_EQ(thread.width(), 640);
    EXPECT_EQ(thread.height(), 480);
    const QImage still = thread.currentImage();
    EXPECT_EQ(still.size(), QSize(640, 480));
    thread.stop();
    const Bytes ref = ReferenceYuyvScaled(path, k.w, k.h);
    const size_t bytes = YuyvRowBytes(k.w) * static_cast<size_t>(k.h);
    ASSERT_EQ(ref.size(), bytes * 50);
    std::lock_guard<std::mutex> lock(output->mu);
    ASSERT_EQ(output->sizes.size(), 1u);
    EXPECT_EQ(output->sizes[0], std::make_pair(k.w, k.h));
    ASSERT_EQ(output->pictures.size(), 50u);
    int exact = 0;
    double worst = INFINITY;
    for (size_t i = 0; i < 50; ++i) {
      ASSERT_EQ(output->pictures[i].size(), bytes);
      if (std::memcmp(output->pictures[i].data(), ref.data() + i * bytes, bytes) == 0) {
        ++exact;
      } else {
        worst = std::min(worst, Psnr(output->pictures[i].data(), ref.data() + i * bytes, bytes));
      }
    }
    EXPECT_EQ(exact, 50) << "worst PSNR of the others " << worst << " dB";
  }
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

// Frames of the devices' other codec words (MJPEG pictures, MPEG-4 Part 2
// video) reach the decoder thread too: it makes no decoder for them and
// skips them without a picture, then decodes the H.264 that follows.
std::vector<Bytes> CutAt(const Bytes& data, const Bytes& start) {
  std::vector<size_t> at;
  for (size_t i = 0; i + start.size() <= data.size(); ++i)
    if (std::equal(start.begin(), start.end(), data.begin() + static_cast<std::ptrdiff_t>(i))) at.push_back(i);
  at.push_back(data.size());
  std::vector<Bytes> out;
  for (size_t k = 0; k + 1 < at.size(); ++k)
    out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at[k]), data.begin() + static_cast<std::ptrdiff_t>(at[k + 1]));
  return out;
}

TEST_F(Streams, OtherCodecWordsAreSkippedCleanly) {
  const std::string mjpeg = *dir_ + "/skip.mjpeg", m4v = *dir_ + "/skip.m4v";
  ASSERT_EQ(RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 10 -c:v mjpeg -f mjpeg " +
                     Quote(mjpeg)), 0);
  ASSERT_EQ(RunShell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 10 -c:v mpeg4 -f m4v " +
                     Quote(m4v)), 0);
  const auto jpegs = CutAt(ReadAll(mjpeg), {0xFF, 0xD8, 0xFF});
  const auto vops = CutAt(ReadAll(m4v), {0x00, 0x00, 0x01, 0xB6});
  ASSERT_EQ(jpegs.size(), 10u);
  ASSERT_GE(vops.size(), 10u);
  const StreamCase c{"skip_h264", "testsrc2=size=352x288:rate=25", 25, "-pix_fmt yuv420p", 352, 288};
  const auto units = CutAccessUnits(Encode(c));
  ASSERT_EQ(units.size(), 25u);
  UnitSource source;
  Feedback feedback;
  source.PushUnits(jpegs, 0, jpegs.size(), /*codec word 12*/ 2);
  source.PushUnits(vops, 0, vops.size(), /*codec word 11*/ 1);
  source.PushUnits(units, 0, units.size());
  VXDecoderThread thread;
  thread.setDataSource(&source);
  thread.setDelegate(&feedback);
  thread.start();
  ASSERT_TRUE(WaitUntil([&] { return source.Empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return feedback.Count() >= 25; }));
  thread.stop();
  std::lock_guard<std::mutex> lock(feedback.mu);
  ASSERT_EQ(feedback.ptss.size(), 25u);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(feedback.ptss[i], static_cast<int32_t>(1000 + i));
  EXPECT_EQ(thread.width(), 352);
}

TEST_F(Streams, ThreadShowsEveryBFramePictureWithItsOwnTime) {
  const std::string path = Encode(kBFrames);
  ASSERT_FALSE(path.empty());
  const auto units = CutAccessUnits(path);
  ASSERT_EQ(units.size(), 50u);
  const std::vector<int64_t> display = UnitsInDisplayOrder(path);
  ASSERT_EQ(display.size(), 50u);
  const Bytes ref = ReferenceYuyv(path);
  const size_t frameBytes = 640u * 2 * 480;
  // The stream ends with an empty frame (a playback's end); once with a
  // reopen between the two groups of pictures, which also ends the first.
  for (bool reopen : {false, true}) {
    UnitSource source;
    Feedback feedback;
    auto output = std::make_shared<FakeOutput>();
    source.PushUnits(units, 0, 25);
    if (reopen) source.PushKind(MEDIADATA_KIND_REOPEN_DECODER);
    source.PushUnits(units, 25, 50);
    source.Push(std::make_unique<MediaData_FRAME>());
    VXDecoderThread thread;
    thread.setDataSource(&source);
    thread.setDelegate(&feedback);
    thread.setVideoOutput(output);
    thread.start();
    ASSERT_TRUE(WaitUntil([&] { return source.Empty() && feedback.Count() >= 50; }))
        << "reopen " << reopen << ": " << feedback.Count() << " pictures";
    thread.stop();
    std::lock_guard<std::mutex> lock(feedback.mu);
    ASSERT_EQ(feedback.ptss.size(), 50u);
    for (size_t i = 0; i < 50; ++i) {
      EXPECT_EQ(feedback.ptss[i], static_cast<int32_t>(1000 + display[i])) << "picture " << i;
    }
    std::lock_guard<std::mutex> lockOut(output->mu);
    ASSERT_EQ(output->pictures.size(), 50u);
    EXPECT_EQ(0, std::memcmp(output->pictures.back().data(), ref.data() + 49 * frameBytes,
                             frameBytes));
  }
}

TEST_F(Streams, OutputAttachedToARunningThreadGetsTheSizeFirst) {
  const StreamCase c{"vga", "testsrc2=size=640x480:rate=25", 50, "-pix_fmt yuv420p", 640, 480};
  const auto units = CutAccessUnits(Encode(c));
  ASSERT_EQ(units.size(), 50u);
  UnitSource source;
  Feedback feedback;
  auto first = std::make_shared<FakeOutput>();
  auto second = std::make_shared<FakeOutput>();
  VXDecoderThread thread;
  thread.setDataSource(&source);
  thread.setDelegate(&feedback);
  thread.setVideoOutput(first);
  thread.start();
  source.PushUnits(units, 0, 10);
  ASSERT_TRUE(WaitUntil([&] { return feedback.Count() == 10; }));
  thread.setVideoOutput(second);  // the size is the same as before
  source.PushUnits(units, 10, 20);
  ASSERT_TRUE(WaitUntil([&] { return feedback.Count() == 20; }));
  thread.setVideoOutput(nullptr);
  source.PushUnits(units, 20, 25);
  ASSERT_TRUE(WaitUntil([&] { return feedback.Count() == 25; }));
  thread.setVideoOutput(first);  // back again: told again
  source.PushUnits(units, 25, 30);
  ASSERT_TRUE(WaitUntil([&] { return feedback.Count() == 30; }));
  thread.stop();
  std::lock_guard<std::mutex> a(first->mu);
  std::lock_guard<std::mutex> b(second->mu);
  ASSERT_EQ(second->sizes.size(), 1u);
  EXPECT_EQ(second->sizes[0], std::make_pair(640, 480));
  EXPECT_EQ(second->pictures.size(), 10u);
  ASSERT_EQ(first->sizes.size(), 2u);
  EXPECT_EQ(first->pictures.size(), 15u);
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

namespace {

// A source the decoder thread waits on, as a camera's frame list is: the wait
// runs on the library clock, so under a standing manual clock only an
// arrival or a wake can end it.
class WaitingSource : public UnitSource {
 public:
  void Arrive(std::unique_ptr<MediaData_FRAME> f) {
    Push(std::move(f));
    std::lock_guard<std::mutex> lock(waitMu_);
    cv_.notify_all();
  }
  bool canWaitForVideoData() override { return true; }
  std::unique_ptr<MediaData_FRAME> waitVideoData(int waitMs) override {
    ++waits;
    {
      std::unique_lock<std::mutex> lock(waitMu_);
      npc::Clock::WaitFor(lock, cv_, waitMs, [this] { return woken_ || !Empty(); });
      woken_ = false;
    }
    return getVideoData();
  }
  void wakeVideoWait() override {
    std::lock_guard<std::mutex> lock(waitMu_);
    woken_ = true;
    cv_.notify_all();
  }
  std::atomic<int> waits{0};

 private:
  std::mutex waitMu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class StandingClock : public ::testing::Test {
 protected:
  void SetUp() override { npc::Clock::UseManual(); }
  void TearDown() override { npc::Clock::UseReal(); }
  npc::test::ClockWatchdog watchdog_;  // a wait nothing ends fails the test, not the suite
};

}  // namespace

// Each arrival wakes the decoder thread: with the clock standing still no
// time-out can end a wait, yet every frame comes out as a picture, and the
// thread waits about once per frame instead of polling.
TEST_F(StandingClock, ArrivalWakesTheDecoderAndStopEndsItsWait) {
  const std::string* dir = ToolScratchDir("media_decoder");
  NPC_NEED_TOOL(dir != nullptr, "ffmpeg/ffprobe");
  const StreamCase c{"wake", "testsrc2=size=320x240:rate=25", 10, "-pix_fmt yuv420p", 320, 240};
  const auto units = CutAccessUnits(CachedStream(*dir, c.name, c.source, c.frames, c.extra));
  ASSERT_EQ(units.size(), 10u);
  WaitingSource source;
  Feedback feedback;
  VXDecoderThread t;
  t.setDataSource(&source);
  t.setDelegate(&feedback);
  t.start();
  for (size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE(npc::Clock::AwaitBlocked(1));  // the thread waits for the next frame
    auto f = MediaData_FRAME::Make(units[i].data(), units[i].size());
    f->pts = static_cast<NPC_DWORD>(i);
    source.Arrive(std::move(f));
    ASSERT_TRUE(WaitUntil([&] { return feedback.Count() == i + 1; })) << "frame " << i;
  }
  EXPECT_LE(source.waits.load(), static_cast<int>(units.size()) + 1);
  EXPECT_EQ(t.width(), 320);
  // Stop ends the wait at once, with the clock still standing.
  ASSERT_TRUE(npc::Clock::AwaitBlocked(1));
  t.stop();
  EXPECT_TRUE(t.isExited());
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
  // AUD, SPS, PPS, 3000 bytes of SEI, then the IDR slice.
  Bytes longSei = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xEE,
                   0, 0, 0, 1, 0x06};
  longSei.insert(longSei.end(), 3000, 0x5A);
  for (uint8_t b : {0, 0, 1, 0x65, 0x88, 0x84}) longSei.push_back(b);
  Bytes edge(700, 0xAA);
  edge[599] = 0, edge[600] = 0, edge[601] = 0, edge[602] = 1, edge[603] = 0x65;
  const Case cases[] = {
      {"IDR alone", {0, 0, 0, 1, 0x65, 0x88}, true},
      {"SPS PPS IDR", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88},
       true},
      {"P slice", {0, 0, 0, 1, 0x41, 0x9A}, false},
      {"3-byte start code", {0, 0, 1, 0x65, 0x88, 0x80}, true},
      {"3-byte start codes after AUD and SPS",
       {0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}, true},
      {"P slice behind 3-byte start codes", {0, 0, 1, 0x09, 0x30, 0, 0, 1, 0x41, 0x9A}, false},
      {"SPS and PPS alone", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}, false},
      {"long SEI before the IDR slice", longSei, true},
      {"an IDR type byte inside a slice's data",
       {0, 0, 0, 1, 0x41, 0x9A, 0x65, 0, 0, 0x03, 0x01, 0x65}, false},
      {"exactly 4 bytes", {0, 0, 0, 1}, false},
      {"5 bytes", {0, 0, 0, 1, 0x65}, true},
      {"6 bytes", {0, 0, 0, 1, 0x65, 0}, true},
      {"start code at 599", edge, true},
      {"start code at 600", late, true},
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
