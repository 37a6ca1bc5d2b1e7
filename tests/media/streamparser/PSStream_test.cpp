// MPEG-2 program streams made by ffmpeg (H.264 and MPEG-4 video with MPEG
// audio), and the pack-head and assembly rules.
#include <gtest/gtest.h>

#include "tests/media/streamparser/Mpeg4Fixture.h"

namespace {

using namespace npc::test::sp;
using npc::test::media::ReadAll;

struct PsCase {
  const char* name;
  const char* video;  // ffmpeg options making the video elementary stream
  const char* ext;
  int codec;
  size_t lo, hi;
};

void PrintTo(const PsCase& c, std::ostream* os) { *os << c.name; }

class PsRealStream : public ::testing::TestWithParam<PsCase> {};

// Every PES packet is cut out: the video payloads in order are the
// elementary stream, the audio payloads the MPEG audio stream.
TEST_P(PsRealStream, PacketsMatchTheSourceStreams) {
  SP_REQUIRE_TOOLS(dir);
  const PsCase& c = GetParam();
  std::string base = *dir + "/" + c.name;
  std::string es = base + "." + c.ext, mp2 = base + ".mp2", vob = base + ".vob", ps = base + ".ps",
              idx = base + ".idx";
  ASSERT_TRUE(Ffmpeg(std::string("-f lavfi -i testsrc=size=352x288:rate=25 -t 3 ") + c.video + " " + es));
  ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=sample_rate=48000 -t 3 -c:a mp2 " + mp2));
  ASSERT_TRUE(Ffmpeg("-i " + es + " -i " + mp2 + " -c copy -f vob " + vob));
  ASSERT_TRUE(Generate("psfix --in " + vob + " --out " + ps + " --index " + idx));
  Bytes video = ReadAll(es), audio = ReadAll(mp2), stream = ReadAll(ps);
  std::vector<IndexEntry> index = ReadIndex(idx);
  ASSERT_GT(index.size(), 20u);

  DhStreamParser p;
  std::vector<Frame> frames = FeedRandom(p, stream, 4096, c.lo, c.hi, 13);
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_PS);
  Bytes gotVideo, gotAudio;
  size_t usable = 0;
  for (const Frame& f : frames) {
    if (f.payload.empty()) continue;
    ++usable;
    Bytes& into = f.info.nType == DH_FRAME_TYPE_AUDIO ? gotAudio : gotVideo;
    into.insert(into.end(), f.payload.begin(), f.payload.end());
    if (f.info.nType == DH_FRAME_TYPE_VIDEO) {
      EXPECT_EQ(f.info.nEncodeType, c.codec);
      EXPECT_EQ(f.info.nParam1, 1);
    }
    if (f.info.nType == DH_FRAME_TYPE_AUDIO) {
      EXPECT_EQ(f.info.nEncodeType, c.codec == 4 ? 14 : 21);
    }
  }
  // The last packets are followed by padding or the end code, not by a
  // pack or video sign.
  EXPECT_GE(usable + 2, index.size());
  EXPECT_TRUE(std::equal(gotVideo.begin(), gotVideo.end(), video.begin()));
  EXPECT_TRUE(std::equal(gotAudio.begin(), gotAudio.end(), audio.begin()));
  EXPECT_GT(gotVideo.size(), video.size() * 9 / 10);
  EXPECT_GT(gotAudio.size(), audio.size() * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, PsRealStream,
    ::testing::Values(PsCase{"h264", "-c:v libx264 -g 10 -bf 0 -f h264", "h264", 4, 1, 6000},
                      PsCase{"h264_small", "-c:v libx264 -g 10 -bf 0 -f h264", "h264", 4, 1, 50},
                      PsCase{"mpeg4", "-c:v mpeg4 -g 10 -flags +bitexact -f m4v", "m4v", 1, 1, 6000}),
    [](const ::testing::TestParamInfo<PsCase>& i) { return std::string(i.param.name); });

Bytes PackHead() { return {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8}; }
Bytes SystemHead(size_t n) {
  Bytes b = {0, 0, 1, 0xBB, uint8_t(n >> 8), uint8_t(n)};
  b.resize(6 + n, 0xFF);
  return b;
}
Bytes Pes(uint8_t id, const Bytes& payload, uint16_t lengthField = 0, size_t headerData = 5) {
  size_t L = lengthField ? lengthField : payload.size() + 3 + headerData;
  Bytes b = {0, 0, 1, id, uint8_t(L >> 8), uint8_t(L), 0x81, 0x80, uint8_t(headerData)};
  b.resize(9 + headerData, 0x21);
  return Cat({b, payload});
}

TEST(PSStream, H264KeyFrameSizeCode) {
  // The key frame's pack is 80 bytes and more in front of the code byte: the
  // code and frame rate bytes sit in the system head's filler.
  Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E};
  Bytes key = Cat({PackHead(), SystemHead(80)});
  key[80] = 3;
  key[81] = 25;
  Bytes all = Cat({key, Pes(0xE0, Cat({sps, Pattern(100, 1)})), PackHead(), Pes(0xE0, Pattern(50, 2)), PackHead()});
  DhStreamParser p;
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_PS);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].info.nSubType, DH_FRAME_KEY);
  EXPECT_EQ(got[0].info.nEncodeType, 4);
  EXPECT_EQ(got[0].info.nParam2, 1);
  EXPECT_EQ(got[0].info.nWidth, 352);
  EXPECT_EQ(got[0].info.nHeight, 288);
  EXPECT_EQ(got[0].info.nFrameRate, 25u);
  EXPECT_EQ(got[0].payload, Cat({sps, Pattern(100, 1)}));
  EXPECT_EQ(got[1].info.nSubType, DH_FRAME_P);
  EXPECT_EQ(got[1].payload, Pattern(50, 2));
}

TEST(PSStream, MaximumLengthPacketIsAssembledWithItsContinuation) {
  // An MPEG-4 key frame in a PES of length 0xFFFC, then a continuation piece
  // with 1000 payload bytes: one frame, the first packet whole and the piece's
  // payload, from the assembly buffer.
  Bytes es = KeyUnit(0xFFFC - 3 - 5 - 34, 1);  // fills the packet
  Bytes first = Cat({PackHead(), SystemHead(6), Pes(0xE0, es, 0xFFFC)});
  Bytes piece = Pes(0xE0, Pattern(1000, 2));
  Bytes all = Cat({first, piece, PackHead(), Pes(0xE0, VopBody(20, 3)), PackHead()});
  DhStreamParser p;
  std::vector<Frame> got = FeedRandom(p, all, 4096, 100, 9000, 1);
  std::vector<Frame> usable;
  for (Frame& f : got)
    if (f.info.nFrameLength > 0 && f.info.nLength > 0) usable.push_back(std::move(f));
  ASSERT_EQ(usable.size(), 2u);
  EXPECT_EQ(usable[0].payload, Cat({first, Pattern(1000, 2)}));
  EXPECT_EQ(usable[0].info.nWidth, 320);
  EXPECT_EQ(usable[0].info.nHeight, 240);
  EXPECT_EQ(usable[1].payload, VopBody(20, 3));
}

TEST(PSStream, HeaderLongerThanThePacketGivesAnEmptyFrame) {
  Bytes all = Cat({PackHead(), Pes(0xE0, Pattern(10, 1), 6, 9), PackHead(), Pes(0xE0, Pattern(30, 2)), PackHead()});
  DhStreamParser p;
  std::vector<Frame> got = FeedSizes(p, all, {all.size()});
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].info.nLength, 0u);
}

}  // namespace
