// MPEG-4 elementary streams (raw and in AVI) against ffprobe, and the key
// frame rules.
#include <gtest/gtest.h>

#include "media/streamparser/StdMp4Parse.h"
#include "tests/media/streamparser/Mpeg4Fixture.h"

namespace {

using namespace npc::test::sp;
using npc::test::media::ReadAll;

// The frames must tile the file: frame i has the size ffprobe gives for packet i and holds the
// bytes right behind packet i - 1. The floor of 50 packets (3 s at 25 pictures make about 75)
// stops the test when ffprobe gave nothing, before probe.size() - 1 is used.
TEST(RwStream, RawMpeg4MatchesFfprobe) {
  SP_REQUIRE_TOOLS(dir);
  std::string es = *dir + "/raw.m4v";
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v mpeg4 -g 10 -flags +bitexact -f m4v " + es));
  Bytes video = ReadAll(es);
  std::vector<ProbePacket> probe = ProbePackets(es, "-f m4v");
  ASSERT_GT(probe.size(), 50u);
  // Both runs open with a 20000-byte chunk. The second then goes on in pieces of 1 to 20 bytes, so
  // start codes and headers are split between InputData calls and the parser has to join them.
  for (auto [lo, hi] : {std::pair<size_t, size_t>{1, 9000}, {1, 20}}) {
    DhStreamParser p;
    std::vector<Frame> frames = FeedRandom(p, video, 20000, lo, hi, 5);
    EXPECT_EQ(p.GetStreamType(), DH_STREAM_MPEG4);
    ASSERT_EQ(frames.size(), probe.size() - 1);  // the last picture stays open
    size_t pos = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(frames[i].payload.size(), probe[i].size);
      EXPECT_TRUE(std::equal(frames[i].payload.begin(), frames[i].payload.end(), video.begin() + long(pos)));
      EXPECT_EQ(frames[i].info.nSubType == DH_FRAME_KEY, probe[i].key);
      EXPECT_EQ(frames[i].info.nEncodeType, 1);
      if (probe[i].key) {
        EXPECT_EQ(frames[i].info.nWidth, 320);
        EXPECT_EQ(frames[i].info.nHeight, 240);
      }
      // ffprobe's size moves the position, not the frame's own, so one wrong frame doesn't shift
      // the comparison of those behind it.
      pos += probe[i].size;
    }
  }
}

// Video and audio frames are paired with ffprobe's packets by index within their own kind, so the
// interleaving of the chunks doesn't matter. The payloads are compared with the file itself at
// ffprobe's packet offset.
TEST(RwStream, AviMatchesFfprobe) {
  SP_REQUIRE_TOOLS(dir);
  std::string avi = *dir + "/a.avi";
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=8000 -t 3 -c:v mpeg4 "
                     "-g 10 -flags +bitexact -c:a pcm_s16le -ac 1 -f avi " + avi));
  Bytes file = ReadAll(avi);
  std::vector<ProbePacket> probe = ProbePackets(avi, "");
  DhStreamParser p;
  std::vector<Frame> frames = FeedRandom(p, file, 30000, 1, 9000, 9);
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_MPEG4);
  std::vector<ProbePacket> pv, pa;
  for (const ProbePacket& k : probe) (k.kind == 'v' ? pv : pa).push_back(k);
  std::vector<const Frame*> fv, fa;
  // An "01wb" in the headers opens a frame of kind 3; the rest are media.
  for (const Frame& f : frames) {
    if (f.info.nType == DH_FRAME_TYPE_VIDEO) fv.push_back(&f);
    if (f.info.nType == DH_FRAME_TYPE_AUDIO) fa.push_back(&f);
  }
  ASSERT_GT(pv.size(), 50u);
  // The last picture runs into the index, whose entries hold "01wb".
  ASSERT_GE(fv.size(), pv.size() - 1);
  // The last picture is left out, since it runs on into the index and its length says nothing:
  // with 75 pictures the loop checks 0 to 73.
  for (size_t i = 0; i + 1 < pv.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& f = *fv[i];
    // A picture runs on to the next start code: over the next chunk's
    // 8-byte head (and a pad byte) when no audio chunk comes between.
    ASSERT_GE(f.payload.size(), pv[i].size);
    EXPECT_LE(f.payload.size(), pv[i].size + 9);
    EXPECT_TRUE(std::equal(file.begin() + pv[i].pos, file.begin() + pv[i].pos + long(pv[i].size), f.payload.begin()));
    EXPECT_EQ(f.info.nSubType == DH_FRAME_KEY, pv[i].key);
    if (pv[i].key) {
      EXPECT_EQ(f.info.nWidth, 320);
      EXPECT_EQ(f.info.nHeight, 240);
      EXPECT_EQ(f.info.nFrameRate, 25u);
    }
  }
  // If ffprobe found no audio, pa.size() - 1 wraps to the largest size_t and this line fails, so
  // the loop below can't pass by checking nothing.
  ASSERT_GE(fa.size(), pa.size() - 1);
  for (size_t i = 0; i + 1 < pa.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& f = *fa[i];
    EXPECT_EQ(f.info.nType, DH_FRAME_TYPE_AUDIO);
    EXPECT_EQ(f.info.nEncodeType, 31);
    EXPECT_EQ(f.info.nSamplesPerSecond, 8000);
    EXPECT_EQ(f.info.nBitsPerSample, 16);
    ASSERT_EQ(f.payload.size(), pa[i].size);
    EXPECT_TRUE(std::equal(f.payload.begin(), f.payload.end(), file.begin() + pa[i].pos));
  }
}

// Six units go in and five frames come out: a picture is closed by the next start code, so the
// last one, of 5 bytes, stays in the parser.
TEST(RwStream, KeyFrameBeginsAtTheSequenceHeader) {
  // Pictures before the first key frame carry nothing; the key frame starts
  // at the visual object sequence code; the frame before it ends there.
  Bytes es = Cat({VopBody(30, 1), VopBody(20, 2), VopBody(25, 3), KeyUnit(40, 4), VopBody(10, 5), VopBody(5, 6)});
  DhStreamParser p;
  std::vector<Frame> got = FeedSizes(p, es, {es.size()});
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_MPEG4);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].info.nLength, 0u);
    EXPECT_EQ(got[i].info.nSubType, DH_FRAME_P);
  }
  // nLength is 0 for this frame, but nFrameLength still tells where it ended: had it run on over
  // the key unit's headers, it would be longer than the 25-byte picture unit.
  EXPECT_EQ(got[2].info.nFrameLength, VopBody(25, 3).size());
  EXPECT_EQ(got[3].info.nSubType, DH_FRAME_KEY);
  EXPECT_EQ(got[3].payload, KeyUnit(40, 4));
  EXPECT_EQ(got[3].info.nWidth, 320);
  EXPECT_EQ(got[3].info.nHeight, 240);
  EXPECT_EQ(got[4].payload, VopBody(10, 5));
}

// The 50 filler bytes separate a full set of headers from the picture behind them, and that
// picture must come out as a P-frame. Four pictures go in; the last stays open, so there are three
// frames.
TEST(RwStream, HeadersTooFarBeforeThePictureMakeNoKeyFrame) {
  Bytes es = Cat({KeyUnit(10, 1), Vos(), VisualObject(), Vol320x240(), Pattern(50, 9), VopBody(10, 2),
                  VopBody(10, 3), VopBody(10, 4)});
  DhStreamParser p;
  std::vector<Frame> got = FeedSizes(p, es, {es.size()});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].info.nSubType, DH_FRAME_P);
}

TEST(RwStream, GroupOfVopTimeCode) {
  // 0x000001B3 time code 13:45:30: hours 5 bits, minutes 6, marker, seconds 6.
  uint32_t tc = (13u << 13) | (45u << 7) | (1u << 6) | 30u;  // 18 bits
  // The 18 bits are laid out from the top, 8 + 8 + 2. For 13:45:30 tc is 0x1B6DE, which gives the
  // bytes 6D, B7 and 80; the low six bits of the last byte stay zero.
  Bytes gov = {0, 0, 1, 0xB3, uint8_t(tc >> 10), uint8_t(tc >> 2), uint8_t((tc & 3) << 6)};
  Bytes es = Cat({Vos(), VisualObject(), Vol320x240(), gov, VopBody(20, 1), VopBody(10, 2), VopBody(10, 3),
                  VopBody(3, 4)});
  DhStreamParser p;
  std::vector<Frame> got = FeedSizes(p, es, {es.size()});
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].info.nHour, 13u);
  EXPECT_EQ(got[0].info.nMinute, 45u);
  EXPECT_EQ(got[0].info.nSecond, 30u);
  // The time stamp is the time of day in seconds: 46800 + 2700 + 30 = 49530.
  EXPECT_EQ(got[0].info.nTimeStamp, 13u * 3600 + 45 * 60 + 30);
}

TEST(StdMp4Parse, LayerHeaderSize) {
  int w = 0, h = 0, res = 0;
  Bytes vol = Vol320x240();
  EXPECT_EQ(Mpeg4_Analyse(vol.data(), int(vol.size()), &w, &h, &res), 0);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(res, 25);
  Bytes withHeaders = KeyUnit(10, 1);
  EXPECT_EQ(Mpeg4_Analyse(withHeaders.data(), int(withHeaders.size()), &w, &h, &res), 0);
  // Nine bytes keep the start of the layer header but end before it is complete, so the reader has
  // to notice the end of its input and give -1.
  Bytes cut(vol.begin(), vol.begin() + 9);
  EXPECT_EQ(Mpeg4_Analyse(cut.data(), int(cut.size()), &w, &h, &res), -1);
  Bytes vop = VopBody(20, 1);
  EXPECT_EQ(Mpeg4_Analyse(vop.data(), int(vop.size()), &w, &h, &res), -1);
  Bytes badType = vol;
  badType[5] = 0x02 << 1;  // video_object_type_indication 2 after random_accessible_vol 0... shifted
  // The type's eight bits straddle two bytes. Behind the leading bit, 0x01 supplies 0000001 and
  // the top bit of 0x04 supplies the last 0, which makes 00000010, type 2.
  badType[4] = 0x01;
  EXPECT_EQ(Mpeg4_Analyse(badType.data(), int(badType.size()), &w, &h, &res), -1);
}

TEST(StdMp4Parse, SequenceParameterSetFromFfmpeg) {
  SP_REQUIRE_TOOLS(dir);
  struct Case {
    int w, h;
    const char* extra;
    int fps;
  };
  const Case cases[] = {{320, 240, "", 25}, {640, 368, "", 30}, {176, 144, "-pix_fmt yuv420p -profile:v baseline", 15}};
  for (const Case& c : cases) {
    std::string es = *dir + "/sps.h264";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=" + std::to_string(c.w) + "x" + std::to_string(c.h) + ":rate=" +
                       std::to_string(c.fps) + " -frames:v 1 -c:v libx264 " + c.extra + " -f h264 " + es));
    Bytes b = ReadAll(es);
    size_t at = 0;
    // Type 7 in the low five bits marks a sequence parameter set. The three-byte search also finds
    // four-byte start codes, which end in the same bytes. The bound i + 4 < size keeps the
    // position behind the unit's head byte inside the buffer.
    for (size_t i = 0; i + 4 < b.size(); ++i)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1F) == 7) {
        at = i + 4;
        break;
      }
    ASSERT_GT(at, 0u);
    int w = 0, h = 0, fps = 0;
    // The call gets the data from behind the unit's head byte to the end of the file, not only the
    // parameter set. Success is 1 here, whereas Mpeg4_Analyse gives 0.
    EXPECT_EQ(H264_Analyse(b.data() + at, int(b.size() - at), &w, &h, &fps), 1);
    // H.264 codes whole 16 x 16 macroblocks, so the expected size is rounded up: 368 stays (383 /
    // 16 = 23, times 16 = 368), while 1080 would become 1088.
    EXPECT_EQ(w, (c.w + 15) / 16 * 16);
    EXPECT_EQ(h, (c.h + 15) / 16 * 16);
    EXPECT_EQ(fps, c.fps);
  }
}

}  // namespace
