// Container detection on the first chunk, its precedence, and the facade's
// re-scan, reset and type rules.
#include <gtest/gtest.h>

#include "tests/media/streamparser/StreamParserTestUtil.h"

namespace {

using namespace npc::test::sp;

// A start code: the prefix 00 00 01 and the code byte, which the tables below name by that last
// byte.
Bytes Code(uint8_t c) { return {0, 0, 1, c}; }
Bytes DhavHead() { return Dhav(0xFD, 1, {0x81, 0, 2, 25}, Pattern(40, 1)); }
// One picture start code with some data. Detection counts these, and a single one decides nothing.
Bytes Vop() { return Cat({Code(0xB6), Pattern(20, 2)}); }
// 0x44 starts with the bits 01 that mark an MPEG-2 pack head, and the low three bits of 0xF8 say
// that no stuffing follows.
Bytes Pack() { return Cat({Code(0xBA), Bytes{0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8}, Pattern(10, 3)}); }
// 0x000001F2 head: frame rate 25, 352 x 288.
Bytes ShHead(uint8_t rateByte = 25 << 3) {
  // The frame rate sits in the upper five bits of its byte: 25 << 3 is 200. Passing 7 therefore
  // means rate 0, which the detection table expects to be refused. The byte 36 is the height, 288
  // / 8.
  return Cat({Code(0xF2), Bytes{0, rateByte, 0xB0, 36, 0, 0, 0, 0, 1, 0, 0, 0}, Pattern(20, 4)});
}
// A 16-byte head with the size in units of 8 pixels, so the defaults are 352 x 288. The length
// bytes 20, 0, 0 must match the 20 payload bytes appended here.
Bytes NewKey(uint8_t widthBy8 = 44, uint8_t heightBy8 = 36) {
  return Cat({Code(0xFD), Bytes{0, 25, widthBy8, heightBy8, 0, 0, 0, 0, 20, 0, 0, 1}, Pattern(20, 5)});
}

Bytes AsfHeader(uint32_t packetSize) {
  Bytes h = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  h.resize(30, 0);  // size, object count, reserved
  Bytes fp = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  fp.resize(104, 0);
  // Writes the packet size little-endian into two neighbouring fields, so both hold the same
  // value: 3200 is 0x0C80 and gives 80 0C 00 00.
  for (int i = 0; i < 4; ++i) fp[92 + i] = fp[96 + i] = uint8_t(packetSize >> (8 * i));
  return Cat({h, fp, Pattern(40, 6)});
}

Bytes Riff() {
  // The size fields are left at 0, so detection has to go by the tags alone.
  Bytes r = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 'L', 'I', 'S', 'T', 0, 0, 0, 0, 'h', 'd', 'r', 'l'};
  return Cat({r, Pattern(30, 7)});
}

// The expected return value of InputData belongs to the row: 0 when a type was found, -1 when the
// chunk was not recognised.
struct ScanCase {
  const char* name;
  Bytes chunk;
  int rc;
  int type;
};

TEST(DhStreamParser, DetectionByTable) {
  Bytes dhav = DhavHead();
  // The checksum is byte 23, so 23 bytes hold the sign and the length but nothing to verify them
  // with.
  Bytes cut(dhav.begin(), dhav.begin() + 23);  // ends before the checksum byte
  Bytes badSum = Dhav(0xFD, 1, {0x81, 0, 2, 25}, Pattern(40, 1), true);
  // The DHAV head starts at 24 + 60000 = 60024, beyond the 51200 bytes scanned. Nearer the start
  // it would win over the pack, as the row "pack and DHAV" shows.
  Bytes late = Cat({Pack(), Bytes(60000, 0x20), dhav});
  // Rows with two formats fix the precedence: F2, DHAV, FD, pack, three pictures, F0. In most of
  // them the losing format comes first in the chunk, so position does not decide. Two pictures are
  // too few for MPEG-4, yet they still keep F0 from being chosen. The size rows use units of 8: 10
  // is 80 wide and 14 is 112 high. The "12 bytes left" after 00 00 01 are the code byte and 11
  // more.
  const ScanCase cases[] = {
      {"nothing", Pattern(500, 1), -1, DH_STREAM_UNKNOWN},
      {"DHAV cut before its checksum", cut, -1, DH_STREAM_UNKNOWN},
      {"DHAV head whole", dhav, 0, DH_STREAM_DHSTD},
      {"DHAV checksum wrong", badSum, -1, DH_STREAM_UNKNOWN},
      {"two pictures", Cat({Vop(), Vop()}), -1, DH_STREAM_UNKNOWN},
      {"three pictures", Cat({Vop(), Vop(), Vop()}), 0, DH_STREAM_MPEG4},
      {"pack", Pack(), 0, DH_STREAM_PS},
      {"pack and DHAV", Cat({Pack(), dhav}), 0, DH_STREAM_DHSTD},
      {"F2 head", ShHead(), 0, DH_STREAM_SH},
      {"F2 head with frame rate byte 7", ShHead(7), -1, DH_STREAM_UNKNOWN},
      {"FD head", NewKey(), 0, DH_STREAM_NEW},
      {"FD head 80 wide", NewKey(10), -1, DH_STREAM_UNKNOWN},
      {"FD head 112 high", NewKey(44, 14), -1, DH_STREAM_UNKNOWN},
      {"FA code", Cat({Code(0xFA), Pattern(20, 1)}), 0, DH_STREAM_NEW},
      {"FA code with 12 bytes left", Cat({Code(0xFA), Pattern(11, 1)}), -1, DH_STREAM_UNKNOWN},
      {"F0 code", Cat({Code(0xF0), Pattern(20, 1)}), 0, DH_STREAM_NEW_F0},
      {"ASF header", AsfHeader(3200), 0, DH_STREAM_ASF},
      {"RIFF AVI", Riff(), 0, DH_STREAM_MPEG4},
      {"F2 before DHAV", Cat({ShHead(), dhav}), 0, DH_STREAM_SH},
      {"DHAV before FD", Cat({NewKey(), dhav}), 0, DH_STREAM_DHSTD},
      {"FD before pack", Cat({Pack(), NewKey()}), 0, DH_STREAM_NEW},
      {"pack before pictures", Cat({Vop(), Vop(), Vop(), Pack()}), 0, DH_STREAM_PS},
      {"pictures before F0", Cat({Code(0xF0), Vop(), Vop(), Vop()}), 0, DH_STREAM_MPEG4},
      {"two pictures hide F0", Cat({Code(0xF0), Pattern(20, 1), Vop(), Vop()}), -1, DH_STREAM_UNKNOWN},
      {"scan stops 51200 bytes in", late, 0, DH_STREAM_PS},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parser for each row, since a type found once would otherwise carry over to the next
    // chunk.
    DhStreamParser p;
    Bytes chunk = c.chunk;
    EXPECT_EQ(p.InputData(chunk.data(), chunk.size()), c.rc);
    EXPECT_EQ(p.GetStreamType(), c.type);
  }
}

TEST(DhStreamParser, UndetectedChunksAreDroppedUntilOneIsRecognised) {
  DhStreamParser p;
  Bytes a = DhavHead();
  Bytes cut(a.begin(), a.begin() + 23);
  EXPECT_EQ(p.InputData(cut.data(), cut.size()), -1);
  EXPECT_EQ(p.GetNextFrame(), nullptr);
  // The frame is sent again from its first byte: the 23 bytes of the failed call were not kept, so
  // they could not be completed by sending the rest.
  Bytes all = Cat({a, Dhav(0xFC, 2, {}, Pattern(30, 2))});
  EXPECT_EQ(p.InputData(all.data(), all.size()), 0);
  std::vector<Frame> got = Drain(p);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, Pattern(40, 1));
}

// Type 6 is a provisional result. Later chunks are scanned again, and a 0x000001FD head then
// replaces it with the NewStream type.
TEST(DhStreamParser, TypeSixIsScannedAgain) {
  DhStreamParser p;
  // Two frames, each with an 8-byte head: code, codec, rate code and a 2-byte little-endian
  // length. The second one ends with the chunk and is not handed out, so one frame is expected.
  Bytes f0 = Cat({Code(0xF0), Bytes{14, 2, 4, 0}, Bytes{1, 2, 3, 4}, Code(0xF0), Bytes{14, 2, 1, 0}, Bytes{9}});
  EXPECT_EQ(p.InputData(f0.data(), f0.size()), 0);
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_NEW_F0);
  std::vector<Frame> got = Drain(p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, (Bytes{1, 2, 3, 4}));
  // Nothing recognised: dropped, but still fed to the type-6 parser.
  Bytes plain = Pattern(30, 1);
  EXPECT_EQ(p.InputData(plain.data(), plain.size()), -1);
  Bytes key = NewKey();
  EXPECT_EQ(p.InputData(key.data(), key.size()), 0);
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_NEW);
}

// Walks one parser through its states, so the order of the calls matters. In the calls below Reset
// returns -1 when there was no parser before the call, even if that very call makes one.
TEST(DhStreamParser, ResetAndSetStreamType) {
  DhStreamParser p;
  EXPECT_EQ(p.Reset(1, 0), -1);  // nothing detected yet
  EXPECT_EQ(p.Reset(0, 4), -1);  // but a NewStream is made
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_NEW);
  Bytes key = NewKey();
  EXPECT_EQ(p.InputData(key.data(), key.size()), 0);
  EXPECT_EQ(p.Reset(1, 0), 0);
  // The second 0 does not mean type 0 as it does in SetStreamType: the type goes back to unknown
  // and the next chunk is scanned.
  EXPECT_EQ(p.Reset(0, 0), 0);
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_UNKNOWN);
  Bytes plain = Pattern(30, 1);
  EXPECT_EQ(p.InputData(plain.data(), plain.size()), -1);  // scanned again, nothing found
  Bytes dhav = DhavHead();
  EXPECT_EQ(p.InputData(dhav.data(), dhav.size()), 0);
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_DHSTD);

  // A type set by hand takes effect at once and may replace one found by detection.
  EXPECT_EQ(p.SetStreamType(1), 1);
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_MPEG4);
  EXPECT_EQ(p.SetStreamType(0), 1);
  EXPECT_EQ(p.GetStreamType(), DH_STREAM_DHSTD);
  EXPECT_EQ(p.InputData(dhav.data(), dhav.size()), 0);
  // A type without a parser is accepted and reported back. The chunk that follows holds a good
  // DHAV head but is refused, so there is no fallback to detection.
  EXPECT_EQ(p.SetStreamType(5), 1);
  EXPECT_EQ(p.GetStreamType(), 5);
  EXPECT_EQ(p.InputData(dhav.data(), dhav.size()), -1);  // type 5 without a parser
  EXPECT_EQ(p.GetNextFrame(), nullptr);
  EXPECT_EQ(p.GetNextKeyFrame(), nullptr);
  EXPECT_EQ(p.InputData(nullptr, 10), -1);
}

// GetNextKeyFrame consumes the queue while it searches: the P- and B-frame in front are gone after
// the first call, and the second call uses up the rest before it returns null. Frames passed over
// cannot be fetched later with GetNextFrame.
TEST(DhStreamParser, NextKeyFramePassesOverOthers) {
  DhStreamParser p;
  p.SetStreamType(0);
  Bytes all = Cat({Dhav(0xFC, 1, {}, Pattern(10, 1)), Dhav(0xFE, 2, {}, Pattern(10, 2)),
                   Dhav(0xFD, 2, {0x81, 0, 2, 25}, Pattern(10, 3)), Dhav(0xFC, 3, {}, Pattern(10, 4))});
  p.InputData(all.data(), all.size());
  DH_FRAME_INFO* k = p.GetNextKeyFrame();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(Bytes(k->pContent, k->pContent + k->nLength), Pattern(10, 3));
  EXPECT_EQ(p.GetNextKeyFrame(), nullptr);  // the P-frame after it is dropped
  EXPECT_EQ(p.GetNextFrame(), nullptr);
}

}  // namespace
