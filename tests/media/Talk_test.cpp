// Talk capture: blocks of the capture format encoded by talk type, handed on
// only while a data source is set, from a PCM file; the desktop codecs
// against sox; the clear error without an input device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "media/KXAudioRecorder.h"
#include "media/TalkCodec.h"
#include "tests/media/MediaTestUtil.h"
#include "tests/support/NeedTool.h"
#include "tests/support/TestPaths.h"

using namespace npc::test::media;

namespace {
// A sox-made tone as raw 16-bit native-order PCM at 8 kHz.
std::string Tone(const std::string& dir, int hz, double seconds) {
  const std::string path = dir + "/tone" + std::to_string(hz) + ".raw";
  const std::string cmd = "sox -n -r 8000 -c 1 -b 16 -e signed-integer -L " + Quote(path) +
                          " synth " + std::to_string(seconds) + " sine " + std::to_string(hz) +
                          " vol 0.5";
  EXPECT_EQ(RunShell(cmd), 0) << cmd;
  return path;
}

struct Collector : KXAudioDataSource {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<NPC_DWORD> types;
  std::atomic<int> count{0};
  void sendAudioData(MediaData_FRAME* f) override {
    std::lock_guard<std::mutex> lock(mu);
    blocks.emplace_back(f->data.get(), f->data.get() + f->length);
    types.push_back(f->codecType);
    ++count;
  }
};

void WaitFor(const std::function<bool()>& done) {
  // The capture thread reads a file: it ends on its own; bounded by the test's time-out.
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}
}  // namespace

TEST(TalkCodec, FixedValuesAndSizes) {
  EXPECT_EQ(linear2alaw(0), 0xD5);
  EXPECT_EQ(linear2alaw(-1), 0x55);
  EXPECT_EQ(linear2ulaw(0), 0xFF);
  EXPECT_EQ(linear2ulaw(-2), 0x7F);
  // 3 samples: 2 bytes, the last with an empty low nibble.
  const int16_t three[3] = {1000, -1000, 3000};
  uint8_t out[2] = {0xAA, 0xAA};
  adpcm_state_t st{};
  EXPECT_EQ(EncoderFrame(three, out, 3, &st), 2);
  EXPECT_EQ(out[1] & 0x0F, 0);
  EXPECT_EQ(EncoderFrame(nullptr, out, 3, &st), 0);
  EXPECT_EQ(EncoderFrame(three, out, 0, &st), 0);
  int16_t back[4];
  adpcm_state_t ds{};
  EXPECT_EQ(DecoderFrame(out, back, 2, &ds), 4);
  EXPECT_EQ(DecoderFrame(out, back, 0, &ds), 0);
  // Law to law keeps the sample.
  for (int c = 0; c < 256; ++c) {
    EXPECT_NEAR(ulaw2linear(alaw2ulaw(static_cast<uint8_t>(c))),
                alaw2linear(static_cast<uint8_t>(c)),
                std::abs(alaw2linear(static_cast<uint8_t>(c))) / 16 + 16)
        << c;
  }
}

// sox rounds before quantising (the module codec tests measure that against
// every sample value); its decoding of our codes must equal ours exactly.
TEST(TalkCodec, ALawBlocksDecodeAsSoxDecodesThem) {
  NPC_NEED_TOOL(npc::test::HaveTool("sox"), "sox");
  const std::string dir = npc::test::MakeScratchDir("talk_codec");
  const std::string pcm = Tone(dir, 440, 1.0);
  const Bytes in = ReadAll(pcm);
  ASSERT_EQ(in.size(), 16000u);
  std::vector<uint8_t> ours(in.size() / 2);
  int n = 0;
  ASSERT_EQ(g711a_Encode(in.data(), ours.data(), static_cast<int>(in.size()), &n), 1);
  EXPECT_EQ(n, 8000);
  std::vector<uint8_t> dec(in.size());
  ASSERT_EQ(g711a_Decode(ours.data(), dec.data(), n, &n), 1);
  EXPECT_EQ(n, 16000);
  const std::string al = dir + "/ours.al", soxPcm = dir + "/sox.raw";
  {
    FILE* f = std::fopen(al.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(ours.data(), 1, ours.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(RunShell("sox -D -t raw -r 8000 -c 1 -e a-law -b 8 " + Quote(al) +
                     " -t raw -e signed-integer -b 16 -L " + Quote(soxPcm)), 0);
  EXPECT_EQ(ReadAll(soxPcm), Bytes(dec.begin(), dec.end()));
  double err = 0, sig = 0;
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    int16_t a, b;
    std::memcpy(&a, in.data() + i, 2);
    std::memcpy(&b, dec.data() + i, 2);
    err += double(a - b) * (a - b);
    sig += double(a) * a;
  }
  EXPECT_GT(10 * std::log10(sig / err), 30.0);  // G.711 gives about 38 dB on a tone
}

// Every 16-bit sample: sox decodes our code as the middle of the step that
// holds the sample's magnitude (the code is chosen by magnitude alone, for
// negative samples too), and sox's own encoder, which rounds to the nearest
// step, never lands more than one step away.
TEST(TalkCodec, EverySampleCodesTheStepOfItsMagnitudeAsSoxReadsIt) {
  NPC_NEED_TOOL(npc::test::HaveTool("sox"), "sox");
  const std::string dir = npc::test::MakeScratchDir("talk_alaw_all");
  std::vector<uint8_t> pcm(65536 * 2);
  for (int i = 0; i < 65536; ++i) {
    const uint16_t v = uint16_t(i - 32768);
    pcm[2 * i] = uint8_t(v);
    pcm[2 * i + 1] = uint8_t(v >> 8);
  }
  std::vector<uint8_t> ours(65536);
  int n = 0;
  ASSERT_EQ(g711a_Encode(pcm.data(), ours.data(), int(pcm.size()), &n), 1);
  ASSERT_EQ(n, 65536);
  std::vector<uint8_t> codes(256);
  for (int c = 0; c < 256; ++c) codes[c] = uint8_t(c);
  const std::string all = dir + "/all.raw", soxAl = dir + "/sox.al", codeAl = dir + "/codes.al",
                    codePcm = dir + "/codes.raw";
  auto write = [](const std::string& path, const std::vector<uint8_t>& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  };
  write(all, pcm);
  write(codeAl, codes);
  ASSERT_EQ(RunShell("sox -D -t raw -r 8000 -c 1 -e a-law -b 8 " + Quote(codeAl) +
                     " -t raw -e signed-integer -b 16 -L " + Quote(codePcm)), 0);
  ASSERT_EQ(RunShell("sox -D -V1 -t raw -r 8000 -c 1 -e signed-integer -b 16 -L " + Quote(all) +
                     " -t raw -e a-law -b 8 " + Quote(soxAl)), 0);
  const Bytes dec = ReadAll(codePcm), soxCodes = ReadAll(soxAl);
  ASSERT_EQ(dec.size(), 512u);
  ASSERT_EQ(soxCodes.size(), 65536u);
  int outside = 0, far = 0;
  for (int i = 0; i < 65536; ++i) {
    const int s = i - 32768, c = ours[i];
    const int d = int16_t(dec[2 * c] | dec[2 * c + 1] << 8);
    const int step = (c ^ 0x55) & 0x7F, seg = step >> 4;
    const int width = seg < 2 ? 16 : 16 << (seg - 1);
    const int mag = std::min(std::abs(s), 32767);
    const bool signOk = s == 0 || (d < 0) == (s < 0);
    if (!signOk || mag < std::abs(d) - width / 2 || mag >= std::abs(d) + width / 2) {
      if (++outside <= 5) ADD_FAILURE() << "sample " << s << " code 0x" << std::hex << c;
    }
    const int soxStep = (soxCodes[i] ^ 0x55) & 0x7F;
    const bool sameSign = ((soxCodes[i] ^ c) & 0x80) == 0;
    if (!(sameSign && std::abs(soxStep - step) <= 1) && !(!sameSign && step == 0 && soxStep == 0)) ++far;
  }
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(far, 0);
  // The edge values: 0, -1, -16 (just above a step boundary) and -32768.
  const int16_t edge[4] = {0, -1, -16, -32768};
  uint8_t e[4];
  ASSERT_EQ(g711a_Encode(reinterpret_cast<const uint8_t*>(edge), e, 8, &n), 1);
  EXPECT_EQ(Bytes(e, e + 4), (Bytes{0xD5, 0x55, 0x54, 0x2A}));
}

struct TypeCase {
  int type;
  size_t blockBytes;
};

class TalkTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TalkTypes, EachBlockIsEncodedByTheTalkType) {
  NPC_NEED_TOOL(npc::test::HaveTool("sox"), "sox");
  const TypeCase c = GetParam();
  const std::string dir = npc::test::MakeScratchDir("talk_types_" + std::to_string(c.type));
  const std::string pcm = Tone(dir, 1000, 0.55);  // 8800 bytes: 20 blocks of 440
  const Bytes in = ReadAll(pcm);
  Collector sink;
  KXAudioRecorder rec(MakeFileAudioCaptureDevice(pcm, /*paced=*/false));
  rec.setDataSource(&sink);
  ASSERT_EQ(rec.start(c.type), 0);
  EXPECT_EQ(rec.start(c.type), -2);  // one recorder serves one talk
  rec.join();                        // the file's end ends the capture
  EXPECT_FALSE(rec.isRunning());
  ASSERT_EQ(sink.blocks.size(), 20u);
  for (size_t i = 0; i < sink.blocks.size(); ++i) {
    EXPECT_EQ(sink.blocks[i].size(), c.blockBytes) << i;
    EXPECT_EQ(sink.types[i], static_cast<NPC_DWORD>(c.type));
  }
  if (c.type == 10) {
    std::vector<uint8_t> joined;
    for (auto& b : sink.blocks) joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, in);
  }
  if (c.type == 15) {
    // Every block starts from a zero state: each decodes alone to the tone.
    double sumErr = 0, sumSig = 0;
    for (size_t i = 0; i < sink.blocks.size(); ++i) {
      int16_t out[220];
      adpcm_state_t st{};
      ASSERT_EQ(DecoderFrame(sink.blocks[i].data(), out, 110, &st), 220);
      for (int k = 20; k < 220; ++k) {  // past the step-size ramp of each block
        int16_t ref;
        std::memcpy(&ref, in.data() + i * 440 + 2 * k, 2);
        sumErr += double(out[k] - ref) * (out[k] - ref);
        sumSig += double(ref) * ref;
      }
    }
    EXPECT_GT(10 * std::log10(sumSig / sumErr), 15.0);
  }
}

INSTANTIATE_TEST_SUITE_P(All, TalkTypes,
                         ::testing::Values(TypeCase{10, 440}, TypeCase{11, 220}, TypeCase{15, 110},
                                           TypeCase{99, 0}));

TEST(KXAudioRecorder, NothingIsHandedOnAfterStop) {
  NPC_NEED_TOOL(npc::test::HaveTool("sox"), "sox");
  const std::string dir = npc::test::MakeScratchDir("talk_stop");
  const std::string pcm = Tone(dir, 1000, 30.0);
  Collector sink;
  KXAudioRecorder rec(MakeFileAudioCaptureDevice(pcm, /*paced=*/false));
  rec.setDataSource(&sink);
  ASSERT_EQ(rec.start(11), 0);
  WaitFor([&] { return sink.count.load() >= 3; });
  rec.stop();
  const int atStop = sink.count.load();
  rec.join();
  EXPECT_EQ(sink.count.load(), atStop);
  EXPECT_LT(atStop, 30 * 8000 * 2 / 440);  // it did stop before the file's end
  EXPECT_EQ(rec.start(11), -2);
}

TEST(KXAudioRecorder, WithoutADataSourceTheCaptureRunsAndHandsOnNothing) {
  NPC_NEED_TOOL(npc::test::HaveTool("sox"), "sox");
  const std::string dir = npc::test::MakeScratchDir("talk_nosource");
  const std::string pcm = Tone(dir, 1000, 0.2);
  KXAudioRecorder rec(MakeFileAudioCaptureDevice(pcm, false));
  ASSERT_EQ(rec.start(11), 0);
  rec.join();
}

// The device opens on the capture thread; a refusal there is start's
// result, with the device's reason, and no crash.
TEST(KXAudioRecorder, AMissingFileIsRefusedByStartWithItsReason) {
  Collector sink;
  KXAudioRecorder rec(MakeFileAudioCaptureDevice("/nonexistent/talk.raw", false));
  rec.setDataSource(&sink);
  ASSERT_EQ(rec.start(11), -3);
  EXPECT_EQ(rec.lastError(), "cannot open /nonexistent/talk.raw");
  rec.join();
  EXPECT_EQ(sink.count.load(), 0);
  EXPECT_FALSE(rec.isRunning());
}

TEST(CAXException, StatusTexts) {
  EXPECT_EQ((CAXException{"x", 0x666D743F}).formatStatus(), "'fmt?'");
  EXPECT_EQ((CAXException{"x", -50}).formatStatus(), "-50");
}
