// The 0x000001F2 packet stream: MPEG-4 from ffmpeg in 1024-byte packets
// with audio packets between them, and the sequence-gap rule.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/media/streamparser/Mpeg4Fixture.h"

namespace {

using namespace npc::test::sp;
using npc::test::media::ReadAll;

// A 0x000001F2 packet of 352 x 288 at 25 frames/s.
Bytes ShPacket(uint32_t seq, const Bytes& payload1024) {
  Bytes h = {0, 0, 1, 0xF2, 0, 25 << 3, 0xB0, 36, 0xAD, 0x07, 0x30, 0x6B};  // time 2026-12-26 18:30:05 UTC
  for (int i = 0; i < 4; ++i) h.push_back(uint8_t(seq >> (8 * i)));
  Bytes p = payload1024;
  p.resize(1024, 0);
  return Cat({h, p});
}

TEST(ShStream, Mpeg4InPacketsMatchesFfprobe) {
  SP_REQUIRE_TOOLS(dir);
  std::string es = *dir + "/sh.m4v", audio = *dir + "/sh.alaw", out = *dir + "/sh.bin", idx = *dir + "/sh.idx";
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=352x288:rate=25 -t 3 -c:v mpeg4 -g 10 -flags +bitexact -f m4v " + es));
  ASSERT_TRUE(Ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -c:a pcm_alaw -f alaw " + audio));
  ASSERT_TRUE(Generate("sh --width 352 --height 288 --video " + es + " --audio " + audio + " --out " + out +
                       " --index " + idx));
  Bytes video = ReadAll(es), pcm = ReadAll(audio), stream = ReadAll(out);
  std::vector<ProbePacket> probe = ProbePackets(es, "-f m4v");
  ASSERT_GT(probe.size(), 50u);
  DhStreamParser p;
  std::vector<Frame> frames = FeedRandom(p, stream, 20000, 1, 7000, 3);
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_SH);
  std::vector<Frame> vids;
  Bytes heard;
  for (Frame& f : frames) {
    if (f.info.nType == DH_FRAME_TYPE_VIDEO)
      vids.push_back(std::move(f));
    else if (f.info.nType == DH_FRAME_TYPE_AUDIO)
      heard.insert(heard.end(), f.payload.begin(), f.payload.end());
  }
  // The last picture stays open: nothing follows it.
  ASSERT_EQ(vids.size(), probe.size() - 1);
  size_t pos = 0;
  for (size_t i = 0; i < vids.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(vids[i].payload.size(), probe[i].size);
    EXPECT_TRUE(std::equal(vids[i].payload.begin(), vids[i].payload.end(), video.begin() + long(pos)));
    EXPECT_EQ(vids[i].info.nSubType == DH_FRAME_KEY, probe[i].key);
    if (probe[i].key) {
      EXPECT_EQ(vids[i].info.nWidth, 352);
      EXPECT_EQ(vids[i].info.nHeight, 288);
      EXPECT_EQ(vids[i].info.nFrameRate, 25u);
      EXPECT_EQ(vids[i].info.nYear, 2026);
      EXPECT_EQ(vids[i].info.nHour, 18u);
    }
    pos += vids[i].payload.size();
  }
  ASSERT_GT(heard.size(), 0u);
  EXPECT_TRUE(std::equal(heard.begin(), heard.end(), pcm.begin()));
}

// Frames already returned stay as they were returned while the parser keeps
// returning frames of the chunk: a caller may hold them all until the call
// that finds none.
TEST(ShStream, ReturnedFramesStayIntactUntilNoneIsLeft) {
  SP_REQUIRE_TOOLS(dir);
  std::string es = *dir + "/keep.m4v", out = *dir + "/keep.bin", idx = *dir + "/keep.idx";
  ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=352x288:rate=25 -t 2 -c:v mpeg4 -g 10 -flags +bitexact -f m4v " + es));
  ASSERT_TRUE(Generate("sh --width 352 --height 288 --video " + es + " --out " + out + " --index " + idx));
  Bytes stream = ReadAll(out);
  ASSERT_GT(stream.size(), 3 * 8192u);
  DhStreamParser p;
  size_t checked = 0;
  for (size_t off = 0; off < stream.size(); off += 8192) {
    Bytes chunk(stream.begin() + long(off), stream.begin() + long(std::min(stream.size(), off + 8192)));
    ASSERT_EQ(p.InputData(chunk.data(), chunk.size()), 0);
    std::vector<std::pair<DH_FRAME_INFO*, Frame>> held;
    while (DH_FRAME_INFO* f = p.GetNextFrame()) {
      held.emplace_back(f, Copy(f));
      for (auto& [ptr, copy] : held) {
        ASSERT_EQ(ptr->nLength, copy.info.nLength);
        ASSERT_TRUE(std::equal(copy.payload.begin(), copy.payload.end(), ptr->pContent)) << "chunk at " << off;
      }
    }
    checked += held.size();
  }
  EXPECT_GT(checked, 40u);
}

TEST(ShStream, SequenceJumpByTwoResetsTheInnerParser) {
  // Packet 3 holds the middle of the P-frames; the second key frame lies
  // wholly in packet 5.
  Bytes es = Cat({KeyUnit(1500, 1), VopBody(900, 2), VopBody(700, 3), VopBody(1000, 6), KeyUnit(600, 4),
                  VopBody(100, 5)});
  es.resize(6 * 1024, 0x20);
  struct Case {
    const char* name;
    uint32_t skip;  // the packet sequence number that is left out (0: none)
    size_t frames;
  };
  // Without a gap: key, P, P, P, key come out. With packet 3 missing the
  // sequence jumps by two: the partial frame is lost and pictures count again
  // only from the next key frame.
  const Case cases[] = {{"no gap", 0, 5}, {"packet 3 missing", 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream;
    for (uint32_t s = 1; s <= 6; ++s) {
      if (s == c.skip) continue;
      Bytes part(es.begin() + long((s - 1) * 1024), es.begin() + long(s * 1024));
      stream = Cat({stream, ShPacket(s, part)});
    }
    DhStreamParser p;
    std::vector<Frame> got = FeedSizes(p, stream, {stream.size()});
    EXPECT_EQ(p.GetStreamType(), DH_STREAM_SH);
    size_t usable = 0;
    for (const Frame& f : got)
      if (f.info.nType == DH_FRAME_TYPE_VIDEO && f.info.nLength > 0) ++usable;
    EXPECT_EQ(usable, c.frames);
    if (c.skip == 0) {
      ASSERT_EQ(got.size(), 5u);
      EXPECT_EQ(got[0].payload, KeyUnit(1500, 1));
      EXPECT_EQ(got[0].info.nWidth, 352);
      EXPECT_EQ(got[1].payload, VopBody(900, 2));
      EXPECT_EQ(got[4].payload, KeyUnit(600, 4));
    } else {
      EXPECT_EQ(got.back().payload, KeyUnit(600, 4));
    }
  }
}

}  // namespace
