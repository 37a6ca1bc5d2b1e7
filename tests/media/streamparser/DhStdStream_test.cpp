// DHAV framing: real streams from ffmpeg-made access units against the
// source bytes and ffprobe's dhav demuxer, and the head's edge cases.
#include <gtest/gtest.h>

#include "media/streamparser/dhstdstream.h"
#include "tests/media/streamparser/StreamParserTestUtil.h"

namespace {

using namespace npc::test::sp;
using npc::test::media::ReadAll;

// Builds two 4-byte items: 0x80 carries the size in units of 8 pixels, 0x81 the codec code and
// frame rate. The default 320 x 240 becomes the bytes 40 and 30. A size that is no multiple of 8
// is rounded down, and one above 2040 does not fit the byte.
Bytes KeyExt(uint8_t codecCode, uint8_t fps = 25, int w = 320, int h = 240) {
  return {0x80, 0, uint8_t(w / 8), uint8_t(h / 8), 0x81, 0, codecCode, fps};
}
// The item stores channels before codec, while the parameters take codec first; swapping them here
// would still compile.
Bytes AudioExt(uint8_t codec, uint8_t channels, uint8_t rateCode) { return {0x83, channels, codec, rateCode}; }

struct RealCase {
  const char* name;
  const char* codec;
  const char* encode;  // ffmpeg video options
  // Suffix of the elementary stream's file name, not a head extension like the ones KeyExt makes.
  const char* ext;
  size_t lo, hi;       // chunk sizes
};

// googletest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class DhavRealStream : public ::testing::TestWithParam<RealCase> {};

// Access units of H.264 and H.265 with A-law audio come back byte for byte
// through any chunking, and ffprobe's dhav demuxer sees the same packets.
TEST_P(DhavRealStream, FramesMatchSourceAndFfprobe) {
  SP_REQUIRE_TOOLS(dir);
  const RealCase& c = GetParam();
  // The case name keeps the video, stream and index files of different cases apart.
  std::string base = *dir + "/" + c.name;
  std::string es = base + "." + c.ext, audio = *dir + "/audio.alaw", dav = base + ".dav", idx = base + ".idx";
  ASSERT_TRUE(Ffmpeg(std::string("-f lavfi -i testsrc=size=320x240:rate=25 -t 3 ") + c.encode + " " + es));
  ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -c:a pcm_alaw -f alaw " + audio));
  ASSERT_TRUE(Generate(std::string("dhav --codec ") + c.codec + " --video " + es + " --audio " + audio + " --out " +
                       dav + " --index " + idx));
  Bytes video = ReadAll(es), pcm = ReadAll(audio), stream = ReadAll(dav);
  std::vector<IndexEntry> index = ReadIndex(idx);
  // Guards the loop below against passing on an almost empty index. Three seconds at 25 fps are 75
  // pictures, so more than 100 entries also means that audio was interleaved.
  ASSERT_GT(index.size(), 100u);
  std::vector<ProbePacket> probe = ProbePackets(dav, "-f dhav");
  // The loop reads probe[i] with the index of the frame, so the counts must agree before it
  // starts.
  ASSERT_EQ(probe.size(), index.size());

  // A chunk in which detection recognises nothing is dropped, so getting every frame back also
  // requires that the first chunk already holds a whole head.
  DhStreamParser p;  // detected from the first chunk
  std::vector<Frame> frames = FeedRandom(p, stream, 4096, c.lo, c.hi, 7);
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_DHSTD);
  ASSERT_EQ(frames.size(), index.size());
  // These are the parser's codec numbers, not the codes in the head: HeadFieldsByTable shows head
  // code 2 giving 2 and head code 8 giving 4.
  int expectCodec = std::string(c.codec) == "h264" ? 2 : 4;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& f = frames[i];
    const IndexEntry& e = index[i];
    // The offset of an entry counts within its own source file, so the kind has to choose the
    // buffer before the offset is used.
    const Bytes& src = e.kind == 'v' ? video : pcm;
    // Must stop the test on a mismatch: the comparison below reads payload.size() bytes from the
    // source and has no end check of its own there.
    ASSERT_EQ(f.payload.size(), e.length);
    EXPECT_TRUE(std::equal(f.payload.begin(), f.payload.end(), src.begin() + long(e.offset)));
    EXPECT_EQ(f.payload.size(), probe[i].size);
    if (e.kind == 'v') {
      EXPECT_EQ(f.info.nType, DH_FRAME_TYPE_VIDEO);
      // Compares two booleans, so a P-frame reported as a key frame fails just as a missed key
      // frame does.
      EXPECT_EQ(f.info.nSubType == DH_FRAME_KEY, e.key);
      EXPECT_EQ(probe[i].kind, 'v');
      EXPECT_EQ(probe[i].key, e.key);
      EXPECT_EQ(f.info.nEncodeType, expectCodec);
      if (e.key) {
        EXPECT_EQ(f.info.nWidth, 320);
        EXPECT_EQ(f.info.nHeight, 240);
        EXPECT_EQ(f.info.nFrameRate, 25u);
      }
      // The expected clock is the same for every video frame although the clip runs for 3 s, so a
      // parser that advanced the time by frame position would fail here.
      EXPECT_EQ(f.info.nYear, 2026);
      EXPECT_EQ(f.info.nMonth, 12u);
      EXPECT_EQ(f.info.nDay, 26u);
      EXPECT_EQ(f.info.nHour, 18u);
      EXPECT_EQ(f.info.nMinute, 30u);
      EXPECT_EQ(f.info.nSecond, 5u);
    } else {
      EXPECT_EQ(f.info.nType, DH_FRAME_TYPE_AUDIO);
      EXPECT_EQ(probe[i].kind, 'a');
      EXPECT_EQ(f.info.nEncodeType, 14);
      EXPECT_EQ(f.info.nChannels, 1);
      EXPECT_EQ(f.info.nSamplesPerSecond, 8000);
      // A-law stores one byte per sample, yet 16 is expected: the number is not the stored width.
      // AudioDescriptionByTable has the same pair for codec 14.
      EXPECT_EQ(f.info.nBitsPerSample, 16);
    }
  }
}

// The encoder options give a key frame at least every 10 pictures and no B-frames, and put a
// delimiter at the start of each access unit. The small chunk limits matter most: at 1 to 40 bytes
// the 24-byte head is itself often split between calls. The lambda turns the case name into the
// test's suffix, so names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Streams, DhavRealStream,
    ::testing::Values(
        RealCase{"h264_big", "h264", "-c:v libx264 -g 10 -bf 0 -bsf:v h264_metadata=aud=insert -f h264", "h264", 1,
                 9000},
        RealCase{"h264_tiny", "h264", "-c:v libx264 -g 10 -bf 0 -bsf:v h264_metadata=aud=insert -f h264", "h264", 1,
                 40},
        RealCase{"h265", "h265",
                 "-c:v libx265 -x265-params log-level=none:keyint=10:bframes=0 -bsf:v hevc_metadata=aud=insert -f hevc",
                 "hevc", 1, 3000}),
    [](const ::testing::TestParamInfo<RealCase>& i) { return std::string(i.param.name); });

// Checks that a frame cut by the end of a chunk is held and finished by the next call, while the
// whole frame before it is handed out at once.
TEST(DhStdStream, FrameCompletedByTheNextChunk) {
  Bytes a = Dhav(0xFD, 1, KeyExt(2), Pattern(100, 1));
  Bytes b = Dhav(0xFC, 2, {}, Pattern(50, 2));
  Bytes all = Cat({a, b});
  DhStreamParser p;
  // Choosing type 0 by hand selects the DHAV parser without a scan, so these tests do not depend
  // on what detection makes of their first chunk.
  p.SetStreamType(0);
  // The whole first frame and the first 30 bytes of the second.
  std::vector<Frame> first = FeedSizes(p, Bytes(all.begin(), all.begin() + long(a.size() + 30)), {a.size() + 30});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].payload, Pattern(100, 1));
  // The second call starts inside frame b. Its 24-byte head and 6 payload bytes came with the
  // first call, so the parser must join both parts to return 50 bytes.
  Bytes rest(all.begin() + long(a.size() + 30), all.end());
  std::vector<Frame> second = FeedSizes(p, rest, {rest.size()});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].payload, Pattern(50, 2));
  EXPECT_EQ(second[0].info.nSubType, DH_FRAME_P);
}

// The frame has no successor, so this also fixes that a frame ending exactly with the held data
// counts as complete; a following "DHAV" sign is not required there.
TEST(DhStdStream, FrameInThreeChunksIsDeliveredOnceAfterTheThird) {
  Bytes a = Dhav(0xFD, 1, KeyExt(2), Pattern(3000, 3));
  DhStreamParser p;
  p.SetStreamType(0);
  size_t third = a.size() / 3;
  std::vector<size_t> counts;
  for (int i = 0; i < 3; ++i) {
    // The last piece runs to a.size() because the integer division may leave one or two bytes
    // over.
    size_t from = i * third, to = i == 2 ? a.size() : (i + 1) * third;
    Bytes chunk(a.begin() + long(from), a.begin() + long(to));
    p.InputData(chunk.data(), chunk.size());
    // Draining after each call is what makes the counts meaningful: 0, 0, 1 rules out both an
    // early partial frame and a second delivery.
    std::vector<Frame> got = Drain(p);
    counts.push_back(got.size());
    if (i == 2) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].payload, Pattern(3000, 3));
    }
  }
  EXPECT_EQ(counts, (std::vector<size_t>{0, 0, 1}));
}

// Fixes the calling order a user must keep: after each InputData, fetch frames until none is left.
// The next InputData discards whatever is still queued, here both a and b, and only the frame from
// c remains.
TEST(DhStdStream, FrameNotFetchedBeforeTheNextChunkIsLost) {
  Bytes a = Dhav(0xFD, 1, KeyExt(2), Pattern(100, 1));
  Bytes b = Dhav(0xFC, 2, {}, Pattern(60, 2));
  Bytes c = Dhav(0xFC, 3, {}, Pattern(70, 3));
  DhStreamParser p;
  p.SetStreamType(0);
  Bytes ab = Cat({a, b});
  p.InputData(ab.data(), ab.size());  // frame a complete; b complete too
  p.InputData(c.data(), c.size());
  std::vector<Frame> got = Drain(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, Pattern(70, 3));
}

TEST(DhStdStream, WrongChecksumMakesNoFrameAndTheNextHeadIsFound) {
  // The last argument spoils the checksum while the "DHAV" sign stays, so the head is found by the
  // search and then refused.
  Bytes bad = Dhav(0xFD, 1, KeyExt(2), Pattern(100, 1), /*badSum=*/true);
  Bytes good = Dhav(0xFD, 2, KeyExt(2), Pattern(80, 4));
  Bytes all = Cat({Dhav(0xFD, 9, KeyExt(2), Pattern(20, 9)), bad, good});
  DhStreamParser p;
  p.SetStreamType(0);
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  // The first frame is followed by a "DHAV" sign, so it is valid; the bad
  // head itself makes no frame and the search finds the good one after it.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, Pattern(20, 9));
  // The numbers go from 9 to 2 here and the key frame still has its full 80 bytes, so the one-byte
  // shortening after a gap does not apply to key frames.
  EXPECT_EQ(got[1].payload, Pattern(80, 4));
}

// A P-frame's number fits when it equals the last one or follows it by one; otherwise the parser
// takes the frame as one byte shorter than its length field says. The number is remembered after a
// gap too, which is why the second 8 and the 4 after 3 are full length again.
TEST(DhStdStream, SequenceGapShortensThePFrameByOneByte) {
  struct Case {
    uint32_t seq;
    size_t expect;
  };
  // After key frame 5: 6 follows (full length), 8 jumps (short), 8 again
  // (full), 3 is lower (short), 4 follows (full).
  const Case cases[] = {{6, 40}, {8, 39}, {8, 40}, {3, 39}, {4, 40}};
  Bytes all = Dhav(0xFD, 5, KeyExt(2), Pattern(10, 0));
  for (const Case& c : cases) {
    Bytes f = Dhav(0xFC, c.seq, {}, Pattern(40, uint8_t(c.seq)));
    // The byte removed belongs to the tail, and the length field still states the full size.
    // Payload size is worked out from the shortened total, so 40 becomes 39 and the last pattern
    // byte is left out.
    if (c.expect == 39) f.pop_back();  // the device sends such a frame one byte short
    all = Cat({all, f});
  }
  // Puts a "DHAV" sign behind the last P-frame, so its end is checked in the same way as the
  // others; it is also the second of the two extra frames counted below.
  all = Cat({all, Dhav(0xFD, 100, KeyExt(2), Pattern(10, 0))});
  DhStreamParser p;
  p.SetStreamType(0);
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  ASSERT_EQ(got.size(), 2 + std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Frame& f = got[1 + i];
    EXPECT_EQ(f.payload.size(), cases[i].expect);
    Bytes want = Pattern(40, uint8_t(cases[i].seq));
    want.resize(cases[i].expect);
    EXPECT_EQ(f.payload, want);
  }
}

// The bad head yields a record with length 0 that still reports the stated 20. Frame b sits in the
// same chunk behind it and is lost, because the parser gives up everything held at that point.
TEST(DhStdStream, LengthBelowTheHeadIsQueuedInvalidAndDropsWhatIsHeld) {
  Bytes a = Dhav(0xFD, 1, KeyExt(2), Pattern(30, 1));
  Bytes bad = Dhav(0xFC, 2, {}, Pattern(30, 2));
  bad[12] = 20;  // frame length 20 < 24
  bad[13] = bad[14] = bad[15] = 0;
  // The checksum is the 8-bit sum of bytes 0 to 22, kept in byte 23. It is redone after the edit,
  // since otherwise the head would be refused for its checksum and the length rule never reached.
  uint8_t sum = 0;
  for (int i = 0; i < 23; ++i) sum = uint8_t(sum + bad[i]);
  bad[23] = sum;
  Bytes b = Dhav(0xFC, 3, {}, Pattern(30, 3));
  Bytes all = Cat({a, bad, b});
  DhStreamParser p;
  p.SetStreamType(0);
  p.InputData(all.data(), all.size());
  std::vector<Frame> got = Drain(p);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, Pattern(30, 1));
  EXPECT_EQ(got[1].info.nLength, 0u);
  EXPECT_EQ(got[1].info.nFrameLength, 20u);
  EXPECT_EQ(p.GetNextFrame(), nullptr);
  // Nothing is left over: the next whole frame parses on its own.
  Bytes c = Dhav(0xFC, 3, {}, Pattern(30, 4));
  p.InputData(c.data(), c.size());
  got = Drain(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, Pattern(30, 4));
}

TEST(DhStdStream, LengthShorterThanHeadAndExtensionGivesAnEmptyFrame) {
  // Frame length 44 with a 20-byte extension: 44 - 32 - 20 < 0.
  Bytes ext = {0xFF, 0, 0x40, 0x01, 0xF0, 0x00, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 2, 25};
  Bytes f = Dhav(0xFD, 1, ext, {});
  // One byte is enough to change: without payload the real length is 24 + 20 + 8 = 52, so the
  // upper length bytes are already 0.
  f[12] = 44;
  uint8_t sum = 0;
  for (int i = 0; i < 23; ++i) sum = uint8_t(sum + f[i]);
  f[23] = sum;
  // Cuts off the 8-byte tail so that the next "DHAV" sign lies exactly 44 bytes after this one,
  // where the parser looks for it.
  f.resize(44);
  Bytes all = Cat({f, Dhav(0xFC, 2, {}, Pattern(10, 2))});
  DhStreamParser p;
  p.SetStreamType(0);
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  ASSERT_GE(got.size(), 1u);
  // 44 - 32 - 20 is -8, which must come out as an empty payload and not as a huge unsigned length.
  // The size fields are still filled from the extension.
  EXPECT_EQ(got[0].info.nLength, 0u);
  EXPECT_EQ(got[0].info.nWidth, 320);
  EXPECT_EQ(got[0].info.nHeight, 240);
}

TEST(DhStdStream, OversizeHeldDataIsDroppedWithTheChunk) {
  // Needs 260000 + 24 + 8 + 8 = 260040 bytes, so the first 200000 leave it incomplete and are
  // held.
  Bytes big = Dhav(0xFD, 1, KeyExt(2), Pattern(260000, 1));
  DhStreamParser p;
  p.SetStreamType(0);
  Bytes head(big.begin(), big.begin() + 200000);
  p.InputData(head.data(), head.size());
  EXPECT_EQ(Drain(p).size(), 0u);
  Bytes more(328197, 0x11);  // 200000 held + 328197 = 528197
  // The return value stays 0 although both the held data and the chunk are thrown away, so a
  // caller cannot learn of the loss from it. The sum is well above the 260040 bytes of the frame,
  // so the missing frame is due to the drop and not to waiting for more.
  EXPECT_EQ(p.InputData(more.data(), more.size()), 0);
  EXPECT_EQ(Drain(p).size(), 0u);
  Bytes next = Dhav(0xFD, 2, KeyExt(2), Pattern(50, 2));
  p.InputData(next.data(), next.size());
  std::vector<Frame> got = Drain(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, Pattern(50, 2));
}

// Extension items, audio descriptions and the frame types, one head each.
TEST(DhStdStream, HeadFieldsByTable) {
  struct Case {
    const char* name;
    uint8_t type;
    Bytes ext;
    // Expected nType, nSubType, nEncodeType, width and height, in this order.
    int kind, sub, codec, w, h;
    uint32_t fps;
  };
  // An item's tag fixes how far the walk steps: 4 bytes for 0x80 and 0x81, 8 for 0x82 and 0x88, 16
  // for 0xFF. After 0x99 the step is unknown, so the 80 x 80 item behind it is not read and the
  // size stays 0. A 0xFF item with just 4 of its 16 bytes is ignored, while the 0x81 before it
  // still counts. The B-frame has no codec item and no key frame before it, and reports codec 1.
  const Case cases[] = {
      {"tag80 tag81 h264", 0xFD, {0x80, 0, 88, 72, 0x81, 0, 2, 30}, 1, 0, 2, 704, 576, 30},
      {"tag82 size", 0xFD, {0x82, 0, 0, 0, 0x80, 0x07, 0x38, 0x04, 0x81, 0, 1, 12}, 1, 0, 1, 1920, 1080, 12},
      {"tag88 skipped", 0xFD, {0x88, 1, 2, 3, 4, 5, 6, 7, 0x81, 0, 5, 15}, 1, 0, 3, 0, 0, 15},
      {"tagFF", 0xFD, {0xFF, 0, 0x00, 0x05, 0xD0, 0x02, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 8, 20}, 1, 0, 4,
       1280, 720, 20},
      {"unknown tag ends the walk", 0xFD, {0x81, 0, 2, 25, 0x99, 0, 0, 0, 0x80, 0, 10, 10}, 1, 0, 2, 0, 0, 25},
      {"item cut off", 0xFD, {0x81, 0, 2, 25, 0xFF, 0, 0x00, 0x05}, 1, 0, 2, 0, 0, 25},
      {"B-frame", 0xFE, {}, 1, 2, 1, 0, 0, 0},
      {"other data", 0x33, {}, 3, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DhStreamParser p;
    p.SetStreamType(0);
    // The second frame is there for its "DHAV" sign, which confirms the end of the frame under
    // test.
    Bytes all = Cat({Dhav(c.type, 1, c.ext, Pattern(20, 5)), Dhav(0xFC, 2, {}, Pattern(5, 1))});
    std::vector<Frame> got = FeedSizes(p, all, {all.size()});
    ASSERT_GE(got.size(), 1u);
    const Frame& f = got[0];
    EXPECT_EQ(f.info.nType, c.kind);
    EXPECT_EQ(f.info.nSubType, c.sub);
    EXPECT_EQ(f.info.nEncodeType, c.codec);
    EXPECT_EQ(f.info.nWidth, c.w);
    EXPECT_EQ(f.info.nHeight, c.h);
    EXPECT_EQ(f.info.nFrameRate, c.fps);
    EXPECT_EQ(f.payload, Pattern(20, 5));
  }
}

TEST(DhStdStream, AudioDescriptionByTable) {
  struct Case {
    uint8_t codec, channels, rate;
    int wantCodec, wantRate, wantBits;
  };
  // Codec 10 is reported as 22; the other codecs keep their number. Rate codes are looked up: 1
  // gives 4000, 2 gives 8000, 4 gives 16000, 8 gives 44100 and 9 gives 48000. Codecs 7 and 30 are
  // the 8-bit ones here.
  const Case cases[] = {{14, 1, 2, 14, 8000, 16}, {10, 2, 4, 22, 16000, 16}, {7, 1, 9, 7, 48000, 8},
                        {30, 1, 8, 30, 44100, 8}, {22, 1, 1, 22, 4000, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.codec));
    DhStreamParser p;
    p.SetStreamType(0);
    Bytes all = Cat({Dhav(0xF0, 0, AudioExt(c.codec, c.channels, c.rate), Pattern(320, 3)),
                     Dhav(0xF0, 0, AudioExt(c.codec, c.channels, c.rate), Pattern(1, 3))});
    std::vector<Frame> got = FeedSizes(p, all, {all.size()});
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].info.nType, DH_FRAME_TYPE_AUDIO);
    EXPECT_EQ(got[0].info.nEncodeType, c.wantCodec);
    EXPECT_EQ(got[0].info.nChannels, c.channels);
    EXPECT_EQ(got[0].info.nSamplesPerSecond, c.wantRate);
    EXPECT_EQ(got[0].info.nBitsPerSample, c.wantBits);
    EXPECT_EQ(got[0].payload, Pattern(320, 3));
  }
}

// Codec code 9 has no mapping, so the first key frame is passed over and the search goes on to the
// second. A parser that kept waiting at the first head would return nothing.
TEST(DhStdStream, KeyFrameWithUnknownCodecIsSkippedNotWaitedFor) {
  Bytes all = Cat({Dhav(0xFD, 1, KeyExt(9), Pattern(40, 1)), Dhav(0xFD, 2, KeyExt(2), Pattern(40, 2)),
                   Dhav(0xFC, 3, {}, Pattern(40, 3))});
  DhStreamParser p;
  p.SetStreamType(0);
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].payload, Pattern(40, 2));
  EXPECT_EQ(p.GetNextFrame(), nullptr);
}

// The 0xFB head brings a size item but no 0x81 item, so its codec comes from the 0xFD frame before
// it, where code 8 gave 4. This is state kept between frames: the result depends on the order of
// the heads.
TEST(DhStdStream, KeyFrameOfTypeFBTakesTheLastKeyFramesCodec) {
  Bytes all = Cat({Dhav(0xFD, 1, KeyExt(8), Pattern(10, 1)), Dhav(0xFB, 2, {0x80, 0, 40, 30}, Pattern(10, 2)),
                   Dhav(0xFC, 3, {}, Pattern(10, 3))});
  DhStreamParser p;
  p.SetStreamType(0);
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].info.nSubType, DH_FRAME_KEY);
  EXPECT_EQ(got[1].info.nEncodeType, 4);
  EXPECT_EQ(got[1].info.nWidth, 320);
}

// The start moves on by 4 bytes but the length does not shrink: 24 bytes are read from byte 28.
// That gives the 20 pattern bytes and then the first 4 bytes of the tail, the letters "dhav".
TEST(DhStdStream, PayloadAfterTheMarkerByte) {
  // Byte 24 of a key frame head 0x72: the payload begins at byte 28.
  Bytes payload = Cat({Bytes{0x72, 1, 2, 3}, Pattern(20, 7)});
  Bytes all = Cat({Dhav(0xFB, 1, {}, payload), Dhav(0xFC, 2, {}, Pattern(3, 1))});
  DhStreamParser p;
  p.SetStreamType(0);
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  ASSERT_GE(got.size(), 1u);
  ASSERT_EQ(got[0].payload.size(), payload.size());
  Bytes want = Cat({Pattern(20, 7), Bytes{'d', 'h', 'a', 'v'}});
  EXPECT_EQ(got[0].payload, want);
}

// When more data follows a frame it must start with "DHAV"; otherwise the frame is queued with
// length 0. The search then steps over the 40 other bytes and finds the next head, whose number 2
// follows 1, so it keeps its full length.
TEST(DhStdStream, FrameFollowedByOtherBytesIsDeliveredEmpty) {
  Bytes a = Dhav(0xFD, 1, KeyExt(2), Pattern(30, 1));
  Bytes all = Cat({a, Pattern(40, 9), Dhav(0xFC, 2, {}, Pattern(30, 2))});
  DhStreamParser p;
  p.SetStreamType(0);
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].info.nLength, 0u);
  EXPECT_EQ(got[1].payload, Pattern(30, 2));
}

}  // namespace
