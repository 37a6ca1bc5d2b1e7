// Audio codecs against sox and ffmpeg: G.711 on every 16-bit sample value
// and on a sox-made tone, IMA ADPCM blocks in WAV files decoded by both
// tools, and the stream form's round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "tests/support/TestPaths.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

class AudioCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(npc::test::HaveTool("sox")) << "sox is installed by scripts/setup";
    ASSERT_TRUE(npc::test::HaveTool("ffmpeg")) << "ffmpeg is installed by scripts/setup";
    dir_ = npc::test::MakeScratchDir(std::string("audio-") +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void Run(const std::string& cmd) {
    int rc = std::system((cmd + " 2>/dev/null").c_str());
    ASSERT_EQ(rc, 0) << cmd;
  }
  static Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  static void WriteFile(const std::string& path, const void* data, size_t n) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), std::streamsize(n));
  }
  static Samples ToSamples(const Bytes& b) {
    Samples s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(uint16_t(b[2 * i] | (b[2 * i + 1] << 8)));
    return s;
  }
  std::string dir_;
};

const char* kRaw16 = "-t raw -r 8000 -e signed -b 16 -c 1";

// Position of a code on the ordered scale of its law's 256 output levels.
int ALawLevel(uint8_t c) {
  int x = c ^ 0x55;
  return (x & 0x80) ? (x & 0x7F) : -((x & 0x7F) + 1);
}
int ULawLevel(uint8_t c) {
  int x = ~c & 0xFF;
  return (x & 0x80) ? -((x & 0x7F) + 1) : (x & 0x7F);
}

TEST(G711, PartEdgeCases) {
  int16_t s = 0;
  uint8_t c = 0xD5;
  EXPECT_EQ(g711a_decode(&s, &c, 1), 2);
  EXPECT_EQ(s, 8);
  c = 0x55;
  g711a_decode(&s, &c, 1);
  EXPECT_EQ(s, -8);
  c = 0xFF;
  g711u_decode(&s, &c, 1);
  EXPECT_EQ(s, 0);
  c = 0x7F;
  g711u_decode(&s, &c, 1);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(linear2ulaw(32767), 0x80);
  EXPECT_EQ(linear2ulaw(-32768), 0x00);
  EXPECT_EQ(g711a_decode(&s, &c, 0), 0);
  EXPECT_EQ(g711a_encode(&c, &s, 0), 0);
  // -1..-7 take the smallest negative code, as -8 does.
  for (int v = -8; v <= -1; ++v) EXPECT_EQ(linear2alaw(int16_t(v)), 0x55) << v;
  EXPECT_EQ(linear2alaw(0), 0xD5);
}

TEST(G711, EncodeInPlace) {
  Samples in = {0, 1000, -1000, 32767, -32768, 77};
  Samples work = in;
  uint8_t* out = reinterpret_cast<uint8_t*>(work.data());
  ASSERT_EQ(g711a_encode(out, work.data(), int(work.size())), int(work.size()));
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], linear2alaw(in[i])) << i;
  // Decoding back into the same memory works too.
  ASSERT_EQ(g711a_decode(work.data(), out, int(in.size())), int(2 * in.size()));
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(work[i], alaw2linear(linear2alaw(in[i])));
}

// Decoding is exact: every code against both tools, byte for byte.
TEST_F(AudioCodec, G711DecodeMatchesSoxAndFfmpeg) {
  Bytes codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = uint8_t(i);
  WriteFile(Path("codes.raw"), codes.data(), codes.size());
  struct Law {
    const char* sox;
    const char* ffmpeg;
    int (*decode)(int16_t*, const uint8_t*, int);
  } laws[] = {{"a-law", "alaw", g711a_decode}, {"u-law", "mulaw", g711u_decode}};
  for (const Law& law : laws) {
    Samples ours(256);
    law.decode(ours.data(), codes.data(), 256);
    std::string soxOut = Path(std::string("sox-") + law.ffmpeg + ".raw");
    std::string ffOut = Path(std::string("ff-") + law.ffmpeg + ".raw");
    ASSERT_NO_FATAL_FAILURE(Run("sox -D -t raw -r 8000 -e " + std::string(law.sox) + " -b 8 -c 1 " +
                                Path("codes.raw") + " " + kRaw16 + " " + soxOut));
    ASSERT_NO_FATAL_FAILURE(Run("ffmpeg -loglevel error -y -f " + std::string(law.ffmpeg) +
                                " -ar 8000 -ac 1 -i " + Path("codes.raw") + " -f s16le " + ffOut));
    EXPECT_EQ(ToSamples(ReadFile(soxOut)), ours) << law.sox;
    EXPECT_EQ(ToSamples(ReadFile(ffOut)), ours) << law.ffmpeg;
  }
}

// Encoding: sox and ffmpeg round before quantising (and disagree with each
// other near decision levels), while the classic encoder truncates into its
// decision intervals. Every output level is encoded byte for byte like both
// tools; every other sample lands on the tools' level or the next one, within
// half a quantisation step of its own level.
TEST_F(AudioCodec, G711EncodeAgainstSoxAndFfmpegOnEverySample) {
  Samples all(65536);
  for (int i = 0; i < 65536; ++i) all[i] = int16_t(i - 32768);
  WriteFile(Path("all.raw"), all.data(), all.size() * 2);
  struct Law {
    const char* sox;
    const char* ffmpeg;
    int (*encode)(uint8_t*, const int16_t*, int);
    int16_t (*decode1)(uint8_t);
    int (*level)(uint8_t);
  } laws[] = {{"a-law", "alaw", g711a_encode, alaw2linear, ALawLevel},
              {"u-law", "mulaw", g711u_encode, ulaw2linear, ULawLevel}};
  for (const Law& law : laws) {
    Bytes ours(all.size());
    law.encode(ours.data(), all.data(), int(all.size()));
    // Decoded value of each of the 256 levels, and half the widest gap
    // between a level and its neighbours.
    std::vector<int> value(256), halfGap(256);
    for (int c = 0; c < 256; ++c) value[size_t(law.level(uint8_t(c)) + 128)] = law.decode1(uint8_t(c));
    for (size_t k = 0; k < 256; ++k) {
      int left = k > 0 ? value[k] - value[k - 1] : 0;
      int right = k < 255 ? value[k + 1] - value[k] : 0;
      halfGap[k] = std::max(left, right) / 2;
    }
    std::string soxOut = Path(std::string("sox-") + law.ffmpeg + ".raw");
    std::string ffOut = Path(std::string("ff-") + law.ffmpeg + ".raw");
    ASSERT_NO_FATAL_FAILURE(Run("sox -D " + std::string(kRaw16) + " " + Path("all.raw") + " -t raw -e " + law.sox + " -b 8 " + soxOut));
    ASSERT_NO_FATAL_FAILURE(Run("ffmpeg -loglevel error -y -f s16le -ar 8000 -ac 1 -i " + Path("all.raw") +
                                " -f " + law.ffmpeg + " " + ffOut));
    for (const std::string& toolOut : {soxOut, ffOut}) {
      Bytes tool = ReadFile(toolOut);
      ASSERT_EQ(tool.size(), ours.size()) << toolOut;
      size_t same = 0;
      for (size_t i = 0; i < all.size(); ++i) {
        if (ours[i] == tool[i]) {
          ++same;
          continue;
        }
        int x = all[i];
        ASSERT_LE(std::abs(law.level(ours[i]) - law.level(tool[i])), 1) << toolOut << " sample " << x;
        // Our error stays within half the widest gap beside our level (the
        // negative half is shifted by 8 in the classic form).
        int errOurs = std::abs(law.decode1(ours[i]) - x);
        ASSERT_LE(errOurs, halfGap[size_t(law.level(ours[i]) + 128)] + 8) << toolOut << " sample " << x;
      }
      EXPECT_GE(double(same) / double(all.size()), 0.97) << toolOut;
      // The output levels themselves: byte for byte.
      for (int c = 0; c < 256; ++c) {
        int16_t v = law.decode1(uint8_t(c));
        size_t idx = size_t(int(v) + 32768);
        EXPECT_EQ(ours[idx], tool[idx]) << toolOut << " level " << v;
      }
    }
  }
}

TEST_F(AudioCodec, G711OnASoxTone) {
  ASSERT_NO_FATAL_FAILURE(Run("sox -D -n " + std::string(kRaw16) + " " + Path("tone.raw") + " synth 1 sine 440 vol 0.7"));
  ASSERT_NO_FATAL_FAILURE(Run("sox -D " + std::string(kRaw16) + " " + Path("tone.raw") + " -t raw -e a-law -b 8 " + Path("tone.al")));
  ASSERT_NO_FATAL_FAILURE(Run("sox -D " + std::string(kRaw16) + " " + Path("tone.raw") + " -t raw -e u-law -b 8 " + Path("tone.ul")));
  Samples tone = ToSamples(ReadFile(Path("tone.raw")));
  ASSERT_EQ(tone.size(), 8000u);
  Bytes soxA = ReadFile(Path("tone.al")), soxU = ReadFile(Path("tone.ul"));
  Bytes a(tone.size()), u(tone.size());
  g711a_encode(a.data(), tone.data(), int(tone.size()));
  g711u_encode(u.data(), tone.data(), int(tone.size()));
  size_t sameA = 0, sameU = 0;
  for (size_t i = 0; i < tone.size(); ++i) {
    sameA += a[i] == soxA[i];
    sameU += u[i] == soxU[i];
    EXPECT_LE(std::abs(ALawLevel(a[i]) - ALawLevel(soxA[i])), 1) << i;
    EXPECT_LE(std::abs(ULawLevel(u[i]) - ULawLevel(soxU[i])), 1) << i;
  }
  EXPECT_GE(sameA, tone.size() * 95 / 100);
  EXPECT_GE(sameU, tone.size() * 95 / 100);
}

// ---- IMA ADPCM block form ----------------------------------------------

// A mono WAV file of IMA ADPCM blocks (format 0x11).
Bytes MakeImaWav(const Bytes& blocks, int blockAlign, int samplesPerBlock, int totalSamples) {
  Bytes w;
  auto u16 = [&](uint32_t v) {
    w.push_back(uint8_t(v));
    w.push_back(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) w.push_back(uint8_t(t[i]));
  };
  tag("RIFF");
  u32(uint32_t(4 + 8 + 20 + 8 + 4 + 8 + blocks.size()));
  tag("WAVE");
  tag("fmt ");
  u32(20);
  u16(0x11);
  u16(1);
  u32(8000);
  u32(uint32_t(8000 * blockAlign / samplesPerBlock));
  u16(uint16_t(blockAlign));
  u16(4);
  u16(2);
  u16(uint16_t(samplesPerBlock));
  tag("fact");
  u32(4);
  u32(uint32_t(totalSamples));
  tag("data");
  u32(uint32_t(blocks.size()));
  for (uint8_t b : blocks) w.push_back(b);
  return w;
}

Samples SynthSignal(size_t n) {
  Samples s(n);
  for (size_t i = 0; i < n; ++i) {
    double t = double(i) / 8000.0;
    s[i] = int16_t(9000 * std::sin(2 * M_PI * 440 * t) + 4000 * std::sin(2 * M_PI * 1270 * t) +
                   (i % 97 == 0 ? 12000 : 0));
  }
  return s;
}

double SnrDb(const Samples& ref, const Samples& got) {
  double sig = 0, noise = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    sig += double(ref[i]) * ref[i];
    double d = double(ref[i]) - got[i];
    noise += d * d;
  }
  return 10 * std::log10(sig / std::max(noise, 1.0));
}

TEST(ImaAdpcmBlock, PartEdgeCases) {
  Samples in = SynthSignal(505);
  adpcm_hdr state;
  Bytes block(256 + 16, 0xAB);  // guard bytes behind the block
  uint64_t r = ima_adpcm_encoder(0, 0, &state, in.data(), block.data(), 505, 1);
  EXPECT_EQ(uint32_t(r), 256u);
  EXPECT_EQ(uint32_t(r >> 32), uint32_t(state.index));
  for (size_t i = 256; i < block.size(); ++i) EXPECT_EQ(block[i], 0xAB) << "wrote past the block";
  EXPECT_EQ(int16_t(uint16_t(block[0] | (block[1] << 8))), in[0]);
  EXPECT_EQ(block[3], 0);

  std::vector<int16_t> out(505 + 4, 0x5A5A);
  EXPECT_EQ(ima_adpcm_decoder(0, block.data(), out.data(), 505, 1), 505);
  EXPECT_EQ(out[0], in[0]);
  for (size_t i = 505; i < out.size(); ++i) EXPECT_EQ(out[i], 0x5A5A) << "wrote past the output";

  // Stereo interleave: each sample fills both channels, nothing beyond 2n.
  std::vector<int16_t> stereo(2 * 505 + 2, 0x5A5A);
  ima_adpcm_decoder(0, block.data(), stereo.data(), 505, 2);
  for (int i = 0; i < 505; ++i) {
    EXPECT_EQ(stereo[2 * i], out[i]);
    EXPECT_EQ(stereo[2 * i + 1], out[i]);
  }
  EXPECT_EQ(stereo[1010], 0x5A5A);

  // A step index from a device beyond 88 is clamped, not used as is.
  Bytes hostile = Bytes(block.begin(), block.begin() + 256);
  hostile[2] = 200;
  Bytes clamped = hostile;
  clamped[2] = 88;
  std::vector<int16_t> a(505), b(505);
  ima_adpcm_decoder(0, hostile.data(), a.data(), 505, 1);
  ima_adpcm_decoder(0, clamped.data(), b.data(), 505, 1);
  EXPECT_EQ(a, b);

  // With compressMuLaw each slot holds the sample's u-law code twice.
  std::vector<int16_t> mu(505);
  ima_adpcm_decoder(1, block.data(), mu.data(), 505, 1);
  for (int i = 0; i < 505; ++i) {
    uint8_t code = alaw_compress(out[i]);
    EXPECT_EQ(uint16_t(mu[i]), uint16_t(code << 8 | code)) << i;
  }
  EXPECT_EQ(ima_adpcm_decoder(0, nullptr, out.data(), 505, 1), 0);
  EXPECT_EQ(ima_adpcm_encoder(0, 0, &state, in.data(), block.data(), 0, 1), 0u);
}

TEST(ImaAdpcmBlock, MuLawHelpers) {
  EXPECT_EQ(alaw_dec(0x80), 8031);
  EXPECT_EQ(alaw_dec(0x00), -8032);
  EXPECT_EQ(alaw_dec(0xFF), 0);
  // Compression inverts the expansion of every code (14-bit range, so x 4).
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(alaw_compress(alaw_dec(uint8_t(c)) * 4), c) << c;
  }
}

TEST(ImaAdpcmBlock, EightBitInputs) {
  Bytes pcm8(505), mu(505);
  for (int i = 0; i < 505; ++i) {
    pcm8[i] = uint8_t(int8_t(100 * std::sin(i / 9.0)));
    mu[i] = uint8_t(i * 7);
  }
  adpcm_hdr st;
  Bytes block(256);
  ima_adpcm_encoder(0, 1, &st, pcm8.data(), block.data(), 505, 1);
  EXPECT_EQ(int16_t(uint16_t(block[0] | block[1] << 8)), int16_t(int8_t(pcm8[0]) * 256));
  adpcm_hdr st2;
  ima_adpcm_encoder(1, 1, &st2, mu.data(), block.data(), 505, 1);
  EXPECT_EQ(int16_t(uint16_t(block[0] | block[1] << 8)), alaw_dec(mu[0]));
  // Stride: every second sample of a stereo buffer.
  Samples stereo(1010);
  Samples left(505);
  Samples sig = SynthSignal(505);
  for (int i = 0; i < 505; ++i) stereo[2 * i] = left[i] = sig[i], stereo[2 * i + 1] = -1;
  Bytes b1(256), b2(256);
  adpcm_hdr s1, s2;
  ima_adpcm_encoder(0, 0, &s1, stereo.data(), b1.data(), 505, 2);
  ima_adpcm_encoder(0, 0, &s2, left.data(), b2.data(), 505, 1);
  EXPECT_EQ(b1, b2);
}

TEST_F(AudioCodec, ImaBlocksDecodedByFfmpegAndSox) {
  const int kBlocks = 16, kN = 505;
  Samples in = SynthSignal(size_t(kBlocks * kN));
  adpcm_hdr state;
  Bytes blocks(size_t(kBlocks) * 256);
  Samples ours(in.size());
  for (int b = 0; b < kBlocks; ++b) {
    uint64_t r = ima_adpcm_encoder(0, 0, &state, in.data() + b * kN, blocks.data() + b * 256, kN, 1);
    ASSERT_EQ(uint32_t(r), 256u);
    ASSERT_EQ(ima_adpcm_decoder(0, blocks.data() + b * 256, ours.data() + b * kN, kN, 1), kN);
  }
  Bytes wav = MakeImaWav(blocks, 256, kN, int(in.size()));
  WriteFile(Path("ours.wav"), wav.data(), wav.size());
  ASSERT_NO_FATAL_FAILURE(Run("ffmpeg -loglevel error -y -i " + Path("ours.wav") + " -f s16le -acodec pcm_s16le " + Path("ff.raw")));
  ASSERT_NO_FATAL_FAILURE(Run("sox -D " + Path("ours.wav") + " " + kRaw16 + " " + Path("sox.raw")));
  // sox reconstructs each difference as the reference coder does (step/8
  // plus step, step/2, step/4 for the bits set): byte for byte.
  EXPECT_EQ(ToSamples(ReadFile(Path("sox.raw"))), ours);
  // ffmpeg computes the difference as one product, (2 * code + 1) * step / 8,
  // which rounds differently by a unit or two per sample: it must start
  // every block on the same sample and stay close.
  Samples ff = ToSamples(ReadFile(Path("ff.raw")));
  ASSERT_EQ(ff.size(), ours.size());
  int maxDiff = 0;
  for (size_t i = 0; i < ff.size(); ++i) {
    if (i % kN == 0) {
      EXPECT_EQ(ff[i], ours[i]) << "block " << i / kN;
    }
    maxDiff = std::max(maxDiff, std::abs(ff[i] - ours[i]));
  }
  EXPECT_GT(SnrDb(ours, ff), 40.0);
  EXPECT_LT(maxDiff, 64);
  EXPECT_GT(SnrDb(in, ours), 20.0);
}

// Blocks made by another encoder (sox with 256-byte blocks, ffmpeg with
// 1024-byte ones) decode in our decoder exactly as sox decodes them.
TEST_F(AudioCodec, ForeignImaBlocksDecodeLikeSox) {
  ASSERT_NO_FATAL_FAILURE(Run("sox -D -n " + std::string(kRaw16) + " " + Path("tone.raw") + " synth 0.5 sine 300-2000 vol 0.6"));
  ASSERT_NO_FATAL_FAILURE(Run("sox -D " + std::string(kRaw16) + " " + Path("tone.raw") + " -e ima-adpcm " + Path("sox.wav")));
  ASSERT_NO_FATAL_FAILURE(Run("ffmpeg -loglevel error -y -f s16le -ar 8000 -ac 1 -i " + Path("tone.raw") +
                              " -c:a adpcm_ima_wav " + Path("ff.wav")));
  for (const char* name : {"sox.wav", "ff.wav"}) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(Run("sox -D " + Path(name) + " " + kRaw16 + " " + Path(std::string(name) + ".raw")));
    Samples sox = ToSamples(ReadFile(Path(std::string(name) + ".raw")));
    Bytes wav = ReadFile(Path(name));
    // The data chunk and the block align of the file.
    size_t pos = 12, dataAt = 0, dataLen = 0;
    int blockAlign = 0;
    while (pos + 8 <= wav.size()) {
      uint32_t len = uint32_t(wav[pos + 4] | wav[pos + 5] << 8 | wav[pos + 6] << 16 | wav[pos + 7] << 24);
      if (std::equal(wav.begin() + long(pos), wav.begin() + long(pos) + 4, "fmt ")) {
        blockAlign = wav[pos + 8 + 12] | wav[pos + 8 + 13] << 8;
      } else if (std::equal(wav.begin() + long(pos), wav.begin() + long(pos) + 4, "data")) {
        dataAt = pos + 8;
        dataLen = std::min<size_t>(len, wav.size() - dataAt);
        break;
      }
      pos += 8 + len + (len & 1);
    }
    ASSERT_GE(blockAlign, 256);
    const int n = (blockAlign - 4) * 2 + 1;
    size_t whole = dataLen / size_t(blockAlign);
    ASSERT_GT(whole, 0u);
    ASSERT_GE(sox.size(), whole * size_t(n));
    for (size_t b = 0; b < whole; ++b) {
      Samples ours(static_cast<size_t>(n));
      ASSERT_EQ(ima_adpcm_decoder(0, wav.data() + dataAt + b * size_t(blockAlign), ours.data(), n, 1), n);
      ASSERT_TRUE(std::equal(ours.begin(), ours.end(), sox.begin() + long(b * size_t(n)))) << "block " << b;
    }
  }
}

// ---- IMA/DVI stream form -------------------------------------------------

TEST(ImaAdpcmStream, CoderAndDecoderAgree) {
  Samples in = SynthSignal(320);
  Bytes out(160 + 4, 0xCC);
  adpcm_state_t enc;
  adpcm_coder(in.data(), out.data(), 320, &enc);
  for (size_t i = 160; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCC);

  // The coder's reconstruction: decode with the state it started from.
  adpcm_state_t dec;
  Samples back(320);
  adpcm_decoder(out.data(), back.data(), 320, &dec);
  EXPECT_EQ(dec.valprev, enc.valprev);
  EXPECT_EQ(dec.index, enc.index);
  EXPECT_EQ(back.back(), enc.valprev);
  EXPECT_GT(SnrDb(in, back), 15.0);

  // Two halves with the state carried across equal one call.
  adpcm_state_t e1, d1;
  Bytes halves(160);
  adpcm_coder(in.data(), halves.data(), 160, &e1);
  adpcm_coder(in.data() + 160, halves.data() + 80, 160, &e1);
  EXPECT_EQ(halves, Bytes(out.begin(), out.begin() + 160));
  Samples b2(320);
  adpcm_decoder(halves.data(), b2.data(), 160, &d1);
  adpcm_decoder(halves.data() + 80, b2.data() + 160, 160, &d1);
  EXPECT_EQ(b2, back);

  // An odd count leaves the last code in the high nibble of one more byte.
  Bytes odd(2, 0);
  adpcm_state_t eo;
  adpcm_coder(in.data(), odd.data(), 3, &eo);
  EXPECT_EQ(odd[1] & 0x0F, 0);
  // A hostile state index is clamped.
  adpcm_state_t bad;
  bad.index = 120;
  adpcm_decoder(out.data(), back.data(), 320, &bad);
  EXPECT_LE(bad.index, 88);
  EXPECT_GE(bad.index, 0);
}

}  // namespace
