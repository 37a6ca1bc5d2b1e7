// The 0x000001F0..0x000001FE framed stream: H.264 access units wrapped by
// the generator, and the head's edge cases.
#include <gtest/gtest.h>

#include "media/streamparser/newstream.h"
#include "tests/media/streamparser/StreamParserTestUtil.h"

namespace {

using namespace npc::test::sp;
using npc::test::media::ReadAll;

// Three bytes, lowest first; a length above 0xFFFFFF would lose its upper bits.
Bytes Le24(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}; }
// Makes the 16-byte head: code, one extra byte, rate and flags, width and height in units of 8, 4
// bytes of time, 3 of length and the sequence number. In byte 5 the low five bits are the rate and
// the upper three a second value: 25 | (2 << 5) is 89.
Bytes Key(uint8_t code, uint8_t w8, uint8_t h8, const Bytes& payload, uint8_t seq, uint32_t t = 0) {
  Bytes h = {0, 0, 1, code, 7, uint8_t(25 | (2 << 5)), w8, h8, uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16),
             uint8_t(t >> 24)};
  return Cat({h, Le24(uint32_t(payload.size())), Bytes{seq}, payload});
}
// The short 8-byte head has no size, rate or time, just the length and sequence number after the
// code.
Bytes PFrame(uint8_t code, const Bytes& payload, uint8_t seq) {
  return Cat({Bytes{0, 0, 1, code}, Le24(uint32_t(payload.size())), Bytes{seq}, payload});
}

TEST(NewStream, H264AccessUnitsComeBackThroughAnyChunking) {
  SP_REQUIRE_TOOLS(dir);
  std::string es = *dir + "/new.h264", audio = *dir + "/new.alaw", out = *dir + "/new.bin", idx = *dir + "/new.idx";
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -g 10 -bf 0 "
                     "-bsf:v h264_metadata=aud=insert -f h264 " + es));
  ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -c:a pcm_alaw -f alaw " + audio));
  ASSERT_TRUE(Generate("new --video " + es + " --audio " + audio + " --out " + out + " --index " + idx));
  Bytes video = ReadAll(es), pcm = ReadAll(audio), stream = ReadAll(out);
  std::vector<IndexEntry> index = ReadIndex(idx);
  ASSERT_GT(index.size(), 100u);
  // The second range, 1 to 30 bytes, makes many chunks too small for a 16-byte head and its
  // payload. Each range gets a new parser, so detection runs again as well.
  for (auto [lo, hi] : {std::pair<size_t, size_t>{1, 5000}, {1, 30}}) {
    DhStreamParser p;
    std::vector<Frame> frames = FeedRandom(p, stream, 2048, lo, hi, 11);
    EXPECT_EQ(p.GetStreamType(), DH_STREAM_NEW);
    ASSERT_EQ(frames.size(), index.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const IndexEntry& e = index[i];
      const Bytes& src = e.kind == 'v' ? video : pcm;
      // Stops the test before the comparison below, which would otherwise read the source with a
      // wrong length.
      ASSERT_EQ(frames[i].payload.size(), e.length);
      EXPECT_TRUE(std::equal(frames[i].payload.begin(), frames[i].payload.end(), src.begin() + long(e.offset)));
      if (e.kind == 'v') {
        EXPECT_EQ(frames[i].info.nSubType == DH_FRAME_KEY, e.key);
        // H.264 is reported as 4 in this framing, while the DHAV parser reports 2 for it. The
        // numbers cannot be compared across the two containers.
        EXPECT_EQ(frames[i].info.nEncodeType, 4);
        if (e.key) {
          EXPECT_EQ(frames[i].info.nWidth, 320);
          EXPECT_EQ(frames[i].info.nHeight, 240);
          EXPECT_EQ(frames[i].info.nYear, 2026);
          EXPECT_EQ(frames[i].info.nSecond, 5u);
        }
      } else {
        EXPECT_EQ(frames[i].info.nType, DH_FRAME_TYPE_AUDIO);
        EXPECT_EQ(frames[i].info.nEncodeType, 14);
        EXPECT_EQ(frames[i].info.nSamplesPerSecond, 8000);
      }
    }
  }
}

TEST(NewStream, KeyFrameHeadFields) {
  Bytes all = Cat({Key(0xFB, 88, 72, Pattern(30, 1), 1), Key(0xFE, 44, 36, Pattern(10, 2), 2),
                   PFrame(0xFA, Pattern(5, 3), 3), Key(0xFB, 88, 72, Pattern(30, 1), 4)});
  DhStreamParser p;
  // Makes the NewStream parser directly, so the test does not depend on which frame codes
  // detection accepts.
  p.Reset(0, 4);
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  ASSERT_EQ(got.size(), 4u);
  // 88 x 8 is 704 and 72 x 8 is 576.
  EXPECT_EQ(got[0].info.nWidth, 704);
  EXPECT_EQ(got[0].info.nHeight, 576);
  EXPECT_EQ(got[0].info.nFrameRate, 25u);
  // The upper three bits of byte 5 end up here, and byte 4 of the head, which is 7, in nParam2.
  EXPECT_EQ(got[0].info.nParam1, 2);
  EXPECT_EQ(got[0].info.nParam2, 7);
  EXPECT_EQ(got[0].info.nEncodeType, 1);
  // Counts the head too: 16 + 30 = 46, and for the P-frame below 8 + 5 = 13.
  EXPECT_EQ(got[0].info.nFrameLength, 46u);
  EXPECT_EQ(got[0].payload, Pattern(30, 1));
  EXPECT_EQ(got[1].info.nEncodeType, 3);
  EXPECT_EQ(got[1].info.nWidth, 352);
  EXPECT_EQ(got[2].info.nSubType, DH_FRAME_P);
  // The key frame just before has codec 3, yet this P-frame reports 1: the codec follows the
  // frame's own code 0xFA and is not inherited.
  EXPECT_EQ(got[2].info.nEncodeType, 1);
  EXPECT_EQ(got[2].info.nFrameLength, 13u);
}

// P-frame sequence numbers: a gap makes the frame one byte shorter (the
// device sends it so); 255 to 0 is no gap.
TEST(NewStream, SequenceNumbersByTable) {
  struct Case {
    uint8_t seq;
    bool gap;
  };
  // The key frame before has number 7. A repeated number, as in the second 11, is no gap, whereas
  // a lower one such as 10 after 11 is. Each number becomes the new reference even after a gap, so
  // 0 is compared with 255.
  const Case cases[] = {{8, false}, {9, false}, {11, true}, {11, false}, {10, true}, {255, true}, {0, false},
                        {1, false}};
  Bytes all = Key(0xFD, 44, 36, Pattern(10, 0), 7);
  for (const Case& c : cases) {
    Bytes f = PFrame(0xFC, Pattern(40, c.seq), c.seq);
    // This framing has no tail, so the missing byte is the last one of the payload itself while
    // the length field still says 40.
    if (c.gap) f.pop_back();
    all = Cat({all, f});
  }
  all = Cat({all, Key(0xFD, 44, 36, Pattern(10, 0), 2)});
  DhStreamParser p;
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  ASSERT_EQ(got.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Bytes want = Pattern(40, cases[i].seq);
    if (cases[i].gap) want.pop_back();
    EXPECT_EQ(got[1 + i].payload, want);
  }
}

// The jump from 7 to 9 would shorten a length of 0 to -1. The frame has to come out with length 0,
// and the search must not lose its place: number 10 then follows 9 and arrives with all 6 bytes.
TEST(NewStream, EmptyPFrameAfterAGapIsInvalid) {
  Bytes all = Cat({Key(0xFD, 44, 36, Pattern(10, 0), 7), PFrame(0xFC, {}, 9), PFrame(0xFC, Pattern(6, 1), 10),
                   Key(0xFD, 44, 36, Pattern(20, 0), 11)});
  DhStreamParser p;
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].info.nLength, 0u);
  EXPECT_EQ(got[2].payload, Pattern(6, 1));
}

TEST(NewStream, DataAndAudioForms) {
  // Kind 8 has a 12-byte head followed by a 4-byte little-endian length, here 5, and then the
  // data.
  Bytes data8 = Cat({Bytes{0, 0, 1, 0xF1, 8, 0, 0, 0, 0, 0, 0, 0}, Bytes{5, 0, 0, 0}, Pattern(5, 1)});
  // Kind 3 states no length. The 4 reported below is the number of bytes between the code and the
  // next head, and nFrameLength stays 0.
  Bytes data4 = {0, 0, 1, 0xF1, 3, 1, 2, 3};  // the next head follows the 4 bytes
  // Codec 10 is reported as 22, as with DHAV; rate code 7 stands for 32000, and the last two bytes
  // are the length 6.
  Bytes audio = Cat({Bytes{0, 0, 1, 0xF0, 10, 7, 6, 0}, Pattern(6, 3)});
  Bytes all = Cat({Key(0xFD, 44, 36, Pattern(10, 0), 1), data8, audio, data4, Key(0xFD, 44, 36, Pattern(3, 0), 2)});
  DhStreamParser p;
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[1].info.nType, DH_FRAME_TYPE_DATA);
  EXPECT_EQ(got[1].info.nLength, 5u);
  EXPECT_EQ(got[2].info.nType, DH_FRAME_TYPE_AUDIO);
  EXPECT_EQ(got[2].info.nEncodeType, 22);
  EXPECT_EQ(got[2].info.nSamplesPerSecond, 32000);
  EXPECT_EQ(got[2].payload, Pattern(6, 3));
  EXPECT_EQ(got[3].info.nType, DH_FRAME_TYPE_DATA);
  EXPECT_EQ(got[3].info.nFrameLength, 0u);
  EXPECT_EQ(got[3].info.nLength, 4u);
}

}  // namespace
