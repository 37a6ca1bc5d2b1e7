// The Qihan wire format: every request byte for byte, the splitter with its
// limits and resynchronisation, the media record extractor, search answers
// and the two configuration editors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "npc/protocols/szqh/NPC_PVM_DP_SZQH_ProPacket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores v least significant byte first, whatever the host byte order. The vector grows with zero
// bytes when the word would run past its end, so a short buffer can be filled at any offset.
void Put32(Bytes& b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A packet as the device sends it: magic, length, command, marker, 10, body length, body.
Bytes Packet(uint32_t cmd, const Bytes& body, uint32_t marker = 0) {
  Bytes p(24);
  Put32(p, 0, 0x41414141);
  // The length word counts what follows the first eight bytes: 16 bytes of head plus the body. A
  // 4-byte body gives 20 here and a packet of 28 bytes, which the splitter finds again as length +
  // 8.
  Put32(p, 4, uint32_t(body.size() + 16));
  Put32(p, 8, cmd);
  Put32(p, 12, marker);
  Put32(p, 16, 10);
  Put32(p, 20, uint32_t(body.size()));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// The 0xEE fill marks each byte that is not set here, so a field read from the wrong offset cannot
// pass for a zero. Changing w12 or w16 from 10 and 3 makes a greeting that is readable but not
// valid.
Bytes Greeting(uint32_t type, uint32_t w12 = 10, uint32_t w16 = 3) {
  Bytes g(64, 0xEE);
  Put32(g, 0, 0x64616568);
  Put32(g, 8, type);
  Put32(g, 12, w12);
  Put32(g, 16, w16);
  return g;
}

// ---- builders ------------------------------------------------------------------

struct BuilderCase {
  const char* name;
  // Each lambda binds its own arguments, so builders with different parameters can go through one
  // checking loop.
  std::function<NPC_BYTE*(NPC_BYTE*, NPC_INT*)> build;
  size_t total;
  uint32_t cmd, marker;
  std::map<size_t, Bytes> fields;  // offset -> bytes; everything else after the head is 0
};

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// The low half goes first, so the eight bytes are the little-endian form of v.
Bytes Le64(uint64_t v) {
  Bytes b = Le32(uint32_t(v)), h = Le32(uint32_t(v >> 32));
  b.insert(b.end(), h.begin(), h.end());
  return b;
}
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SzqhBuilders, EveryRequestByteForByte) {
  const Bytes audio(700, 0x5A);
  const std::vector<BuilderCase> cases = {
      {"login", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C1_LOGIN_REQ("admin", "pw1", o, n); },
       144, 0x1101, 0, {{24, Le32(2)}, {32, Str("admin")}, {68, Str("pw1")}, {140, Le32(10)}}},
      {"login 300", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_300_LOGIN_REQ("root", "secret", o, n); },
       162, 0x1101, 0, {{24, Le32(2)}, {32, Str("root")}, {68, Str("secret")}, {158, Le32(10)}}},
      {"login cut to 31",
       [](NPC_BYTE* o, NPC_INT* n) {
         // The temporary strings live until the call returns, so their pointers stay good. Of 40
         // characters 31 are kept, and bytes 63 and 99 are then expected to be zero, which proves
         // that both names are terminated.
         return NPC_F_PVM_DP_SZQH_PGT_Generate_C1_LOGIN_REQ(std::string(40, 'u').c_str(), std::string(40, 'p').c_str(), o, n);
       },
       144, 0x1101, 0, {{24, Le32(2)}, {32, Bytes(31, 'u')}, {68, Bytes(31, 'p')}, {140, Le32(10)}}},
      {"monitor main ch3", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C14_MONITOR_REQ(3, 0, o, n); },
       60, 0x1201, 0, {{24, Le32(1)}, {28, {4}}}},
      {"monitor sub ch0", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C14_MONITOR_REQ(0, 1, o, n); },
       60, 0x1201, 0, {{36, {1}}}},
      {"stop monitor main ch7", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C14_StopMONITOR_REQ(7, 0, o, n); },
       60, 0x1203, 0, {{35, {1}}}},
      {"stop monitor sub ch2", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C14_StopMONITOR_REQ(2, 1, o, n); },
       60, 0x1203, 0, {{38, {1}}}},
      {"stop monitor ch8 stays inside", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C14_StopMONITOR_REQ(8, 1, o, n); },
       60, 0x1203, 0, {}},
      {"search any type ch1",
       [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_SEARCHREC_REQ(1, 1000, 2000, -1, o, n); },
       68, 0x1501, 0, {{24, Le32(3)}, {28, Le32(1)}, {32, Le64(2)}, {40, Le64(2)}, {48, Le32(1000)}, {52, Le32(2000)}, {60, Le32(0xFFFFFFFF)}}},
      {"search alarm type ch31 sign-widened",
       [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_SEARCHREC_REQ(31, 5, 6, 4, o, n); },
       68, 0x1501, 0, {{24, Le32(2)}, {28, Le32(1)}, {32, Le64(0xFFFFFFFF80000000ull)}, {40, Le64(0xFFFFFFFF80000000ull)}, {48, Le32(5)}, {52, Le32(6)}, {60, Le32(4)}}},
      {"play ch0", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_PLAY(0, 7, 9, o, n); },
       68, 0x1502, 0, {{24, Le32(0xFFFFFFFF)}, {28, Le32(1)}, {32, Le64(1)}, {40, Le64(1)}, {48, Le32(7)}, {52, Le32(9)}, {60, Le32(0xFFFFFFFF)}}},
      {"stop play", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_STOP_PLAY(o, n); },
       68, 0x1507, 0, {{28, Le32(1)}}},
      {"more frames", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_REC_PROFRAME(0xABCD, o, n); },
       68, 0x150B, 0, {{28, Le32(1)}, {56, Le32(0xABCD)}}},
      {"ptz", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_PTZ_REQ(2, 4, 3, o, n); },
       40, 0x1702, 0, {{24, Le32(2)}, {28, Le32(4)}, {32, Le32(3)}}},
      {"talk begin", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_BEGIN(o, n); },
       24, 0x1B01, 0xFFFFFFFF, {}},
      {"talk stop", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_STOP(o, n); },
       24, 0x1B03, 0xFFFFFFFF, {}},
      {"talk audio",
       [&](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_SEND_MEDIA(audio.data(), 700, o, n); },
       784, 0x1B02, 0, {{28, Le32(7)}, {32, Le32(700)}, {60, Le32(512)}, {84, audio}}},
      {"talk audio DVR",
       [&](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_SEND_MEDIA_DVR(audio.data(), 700, o, n); },
       784, 0x1B02, 0xFFFFFFFF, {{28, Le32(7)}, {32, Le32(700)}, {60, Le32(512)}, {84, audio}}},
      {"cfi enter", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_ENTER(o, n); }, 24, 0x1401, 0, {}},
      {"cfi exit", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_EXIT(o, n); }, 24, 0x1402, 0, {}},
      {"cfi user", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_GETUserInfo(o, n); },
       32, 0x1403, 0, {{24, {0x16, 0x01}}}},
      {"cfi item 0x902", [](NPC_BYTE* o, NPC_INT* n) { return NPC_F_PVM_DP_SZQH_PGT_Generate_C13_CFI_RecAlarm(0x902, o, n); },
       32, 0x1403, 0, {{24, {0x02, 0x09}}}},
  };
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(NPC_D_PVM_DP_SZQH_WORK_BUF_SIZE, 0xCC);  // a dirty work buffer: the builder clears what it writes
    NPC_INT n = -1;
    // A builder returns the buffer it was given on success and nullptr on refusal, so the pointer
    // is the success flag.
    ASSERT_EQ(c.build(out.data(), &n), out.data());
    ASSERT_EQ(size_t(n), c.total);
    // Starting from zeros means that a byte not listed in the fields must have been cleared by the
    // builder; a 0xCC left over from the work buffer fails the comparison.
    Bytes want(c.total, 0);
    Put32(want, 0, 0x41414141);
    // Both lengths follow from the total: a 144-byte login carries 136 here and 120 as its body
    // length at offset 20.
    Put32(want, 4, uint32_t(c.total - 8));
    Put32(want, 8, c.cmd);
    Put32(want, 12, c.marker);
    Put32(want, 16, 10);
    Put32(want, 20, uint32_t(c.total - 24));
    // The fields go on last, over the finished head and zero body. There is no bounds check, so a
    // new case must keep offset plus size within its total: the audio case ends exactly at 84 +
    // 700 = 784.
    for (const auto& [off, bytes] : c.fields) std::memcpy(want.data() + off, bytes.data(), bytes.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want);
  }
  Bytes out(NPC_D_PVM_DP_SZQH_WORK_BUF_SIZE);
  NPC_INT n = -1;
  // The keep-alive is checked outside the table because it is only magic and a zero length, eight
  // bytes in all, while the loop above expects a full 24-byte head.
  NPC_F_PVM_DP_SZQH_PGT_Generate_C1_KEEPALIVE_REQ(out.data(), &n);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes({0x41, 0x41, 0x41, 0x41, 0, 0, 0, 0}));
  // Audio that would not fit the work buffer is refused.
  Bytes big(4096);
  // The audio starts at offset 84, so 4013 bytes would make a 4097-byte packet and are refused,
  // while 4012 bytes make exactly 4096 and pass. A refusal also sets the length to 0, so the
  // caller has nothing to send.
  EXPECT_EQ(NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_SEND_MEDIA(big.data(), 4096 - 83, out.data(), &n), nullptr);
  EXPECT_EQ(n, 0);
  EXPECT_NE(NPC_F_PVM_DP_SZQH_PGT_Generate_C13_TALK_SEND_MEDIA(big.data(), 4096 - 84, out.data(), &n), nullptr);
}

TEST(SzqhBuilders, ChannelMaskAndPtzSpeed) {
  EXPECT_EQ(NPC_F_PVM_DP_SZQH_ChannelMask(0), 1u);
  EXPECT_EQ(NPC_F_PVM_DP_SZQH_ChannelMask(30), 0x40000000u);
  // Bit 31 is the sign bit of a 32-bit value, and widening it to 64 bits fills the upper half with
  // ones. The search request for channel 31 expects these same eight bytes, so a plain 64-bit
  // shift would change the wire format.
  EXPECT_EQ(NPC_F_PVM_DP_SZQH_ChannelMask(31), 0xFFFFFFFF80000000ull);
  // A channel outside 0..31 gives an empty mask instead of a shift by an invalid count.
  EXPECT_EQ(NPC_F_PVM_DP_SZQH_ChannelMask(32), 0u);
  EXPECT_EQ(NPC_F_PVM_DP_SZQH_ChannelMask(-1), 0u);
  // s1 = integer part of s / 15 * 8 in 1..8, then s1 * 8 / 15.
  const std::pair<uint32_t, uint32_t> speeds[] = {{0, 0}, {1, 0}, {2, 0}, {4, 1}, {7, 1}, {8, 2},
                                                  {10, 2}, {12, 3}, {14, 3}, {15, 4}, {255, 4}, {0xFFFFFFFF, 4}};
  // Speed 8 gives 8 * 8 / 15 = 4, then 4 * 8 / 15 = 2. Speed 1 gives 0, is raised to 1 and ends as
  // 0; speed 255 gives 136, is held at 8 and ends as 4. The largest 32-bit value must not wrap on
  // the way.
  for (auto [s, want] : speeds) EXPECT_EQ(NPC_F_PVM_DP_SZQH_PtzSpeed(s), want) << s;
}

// ---- splitter ------------------------------------------------------------------

struct Splitter {
  // Holds the stream bytes not yet consumed, with the oldest first. The parser works on them in
  // place, and what it leaves must start at the front again.
  Bytes hist;
  NPC_BYTE* pkt = nullptr;
  NPC_INT cap = 0, len = 0;
  // The parser gets the packet buffer, its capacity and its length by address and keeps them from
  // call to call, so the same three are handed back for release once at the end.
  ~Splitter() { NPC_F_PVM_DP_SZQH_PPR_ReleasePacketBuf(&pkt, &cap, &len); }
  void Add(const Bytes& b) { hist.insert(hist.end(), b.begin(), b.end()); }
  // Every packet the splitter yields now.
  std::vector<Bytes> Take() {
    std::vector<Bytes> out;
    for (;;) {
      NPC_INT held = NPC_INT(hist.size());
      // An empty vector may have a null data pointer, so the parser is not called for it.
      if (held == 0) break;
      // The count goes in as the bytes held and comes back as the bytes left.
      NPC_INT r = NPC_F_PVM_DP_SZQH_PPR_ParserNextProPacket(hist.data(), &held, &pkt, &cap, &len);
      // The cut comes before the result is looked at, because a call that yields no packet can
      // still have dropped junk or emptied the history.
      hist.resize(size_t(held));
      if (!r) break;
      // The bytes are copied out because the next round passes the same packet buffer to the
      // parser again.
      out.emplace_back(pkt, pkt + len);
    }
    return out;
  }
};

// A greeting has its own magic and a fixed size of 64 bytes, with no length word to go by. The
// packet behind it must survive the first cut and come out on the next round.
TEST(SzqhSplitter, GreetingThenPacketInOneBuffer) {
  Splitter s;
  Bytes g = Greeting(300), p = Packet(0x10001, Bytes(4, 1));
  s.Add(g);
  s.Add(p);
  auto got = s.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], g);
  EXPECT_EQ(got[1], p);
  EXPECT_TRUE(s.hist.empty());
}

// The parser runs after every single byte, so each incomplete prefix must be left alone. The 64 +
// 324 + 8 bytes must give exactly three packets, the last being a head with length 0 and no
// command word.
TEST(SzqhSplitter, WaitsForTheWholePacketByteByByte) {
  Splitter s;
  Bytes p = Packet(0xA000001, Bytes(300, 7));
  Bytes g = Greeting(1);
  Bytes all = g;
  all.insert(all.end(), p.begin(), p.end());
  all.insert(all.end(), {0x41, 0x41, 0x41, 0x41, 0, 0, 0, 0});  // keep-alive
  std::vector<Bytes> got;
  for (uint8_t b : all) {
    s.Add({b});
    for (Bytes& x : s.Take()) got.push_back(x);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], g);
  EXPECT_EQ(got[1], p);
  EXPECT_EQ(got[2].size(), 8u);
}

TEST(SzqhSplitter, JunkIsDroppedOnceACandidateHeadIsFound) {
  Splitter s;
  Bytes junk = Str("garbage bytes in front");
  Bytes p = Packet(0x50002, {});
  s.Add(junk);
  EXPECT_TRUE(s.Take().empty());
  EXPECT_LE(s.hist.size(), 10u);  // scanned junk goes, the last bytes stay as a possible head start
  // Twelve bytes hold the magic, the length and the command. The length of 16 asks for 24 bytes in
  // all, so the candidate is known but cannot be taken yet.
  s.Add(Bytes(p.begin(), p.begin() + 12));
  EXPECT_TRUE(s.Take().empty());
  // The candidate is at the front now, waiting for length + 8 bytes.
  ASSERT_GE(s.hist.size(), 4u);
  EXPECT_EQ(Get32(s.hist.data()), 0x41414141u);
  s.Add(Bytes(p.begin() + 12, p.end()));
  auto got = s.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], p);
}

TEST(SzqhSplitter, ResyncSkipsAMagicWithAnImplausibleLength) {
  Splitter s;
  // A magic whose length word is not below 1 MB is no candidate.
  Bytes lie = {0x41, 0x41, 0x41, 0x41, 0x00, 0x00, 0x10, 0x00};
  Bytes p = Packet(0x9000002, {});
  // These three bytes keep the false magic away from the front, so the parser has to search for a
  // head instead of taking the one at offset 0.
  s.Add({1, 2, 3});
  s.Add(lie);
  s.Add(p);
  auto got = s.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], p);
}

TEST(SzqhSplitter, APacketOf2MBOrMoreEmptiesTheHistory) {
  // The first length gives exactly 2 MB once the 8 bytes are added. The second would wrap to 7 in
  // 32-bit arithmetic and look like a tiny packet, so the limit must hold without that overflow.
  for (uint32_t lenWord : {0x200000u - 8, 0xFFFFFFFFu}) {
    Splitter s;
    Bytes h(24);
    Put32(h, 0, 0x41414141);
    Put32(h, 4, lenWord);
    s.Add(h);
    EXPECT_TRUE(s.Take().empty());
    EXPECT_TRUE(s.hist.empty()) << lenWord;
  }
  // Just under the limit is waited for.
  Splitter s;
  Bytes h(24);
  Put32(h, 0, 0x41414141);
  // This gives a total of 0x1FFFFF, one byte below the limit. It is above the 1 MB allowed to a
  // candidate found by searching, but a head already at the front may still wait for it.
  Put32(h, 4, 0x200000u - 9);
  s.Add(h);
  EXPECT_TRUE(s.Take().empty());
  EXPECT_EQ(s.hist.size(), 24u);
}

TEST(SzqhSplitter, NullHistoryYieldsNothing) {
  NPC_BYTE* pkt = nullptr;
  NPC_INT cap = 0, len = 0, held = 5;
  // The held count of 5 is not believed when the pointer is null: the call returns 0 and creates
  // no packet buffer.
  EXPECT_EQ(NPC_F_PVM_DP_SZQH_PPR_ParserNextProPacket(nullptr, &held, &pkt, &cap, &len), 0);
  EXPECT_EQ(pkt, nullptr);
}

// ---- media records ------------------------------------------------------------------

// A record from the command word on (the part of a 0xA000001 packet the module keeps).
Bytes Record(uint32_t kind, uint32_t frameType, const Bytes& payload, uint32_t codec = 2, uint64_t us = 5000000,
             uint32_t word48 = 0x77, int32_t marker = -1, size_t extra = 0) {
  // A record has a 76-byte head, then the payload, then extra bytes that the payload length at
  // offset 24 does not count.
  Bytes r(76 + payload.size() + extra, 0);
  Put32(r, 0, 0xA000001);
  Put32(r, 4, uint32_t(marker));
  // This is the packet's body length, at offset 12 because the record starts at the command word.
  // It counts from offset 16 on: an 8-byte payload makes an 84-byte record and 68 here.
  Put32(r, 12, uint32_t(r.size() - 16));
  Put32(r, 16, frameType);
  Put32(r, 20, kind);
  Put32(r, 24, uint32_t(payload.size()));
  Put32(r, 28, 704);
  Put32(r, 32, 576);
  r[45] = 25;
  Put32(r, 48, word48);
  Put32(r, 52, codec);
  // The time is a 64-bit count of microseconds, stored low half first; the frame head reports it
  // in whole seconds.
  Put32(r, 60, uint32_t(us));
  Put32(r, 64, uint32_t(us >> 32));
  // The guard avoids a memcpy from the null pointer that an empty vector may return.
  if (!payload.empty()) std::memcpy(r.data() + 76, payload.data(), payload.size());
  return r;
}

Bytes AudioFormat(uint16_t codec, uint16_t channels, uint32_t rate, uint32_t bits, uint32_t kind = 4) {
  Bytes f(12);
  f[0] = uint8_t(codec);
  f[1] = uint8_t(codec >> 8);
  f[2] = uint8_t(channels);
  Put32(f, 4, rate);
  Put32(f, 8, bits);
  // The format fields are passed as 12 extra bytes, so the payload length stays 0 while the record
  // length covers them.
  Bytes r = Record(kind, 0, {}, 0, 0, 0, -1, 12);
  std::memcpy(r.data() + 76, f.data(), 12);
  return r;
}

struct Extractor {
  // The audio state outlives a single call: a format record sets it and yields no frame, and the
  // audio records after it take their head words from it.
  _NPC_S_PVM_DP_SZQH_SP_AUDIO_STATE cam;
  Bytes media;
  _NPC_S_MON_MEDIA_FRAME_HEAD head;
  NPC_BYTE* pay = nullptr;
  NPC_INT cap = 0, len = 0;
  NPC_UINT broken = 0;
  ~Extractor() { NPC_F_PVM_DP_SZQH_PPR_ReleasePacketBuf(&pay, &cap, &len); }
  // Returns 1 when a frame was taken and 0 when not. A 0 alone does not tell waiting from
  // discarding; the bytes left in media and the broken count do.
  int Next() {
    NPC_INT held = NPC_INT(media.size());
    int r = NPC_F_PVM_DP_SZQH_SP_GetFrameData(&cam, media.data(), &held, &head, &pay, &cap, &len, &broken);
    media.resize(size_t(held));
    return r;
  }
  Bytes Payload() const { return Bytes(pay, pay + len); }
};

TEST(SzqhExtractor, TwoVideoRecordsInOneBufferInOrder) {
  Extractor x;
  Bytes i = {0, 0, 0, 1, 0x65, 1, 2, 3}, p = {0, 0, 0, 1, 0x41, 9};
  // The codec words 32 and 64 are both taken as known video. The device's frame type 1 comes out
  // as 1 and its 0 comes out as 2.
  Bytes a = Record(1, 1, i, 32, 7000000), b = Record(1, 0, p, 64, 7040000);
  x.media = a;
  x.media.insert(x.media.end(), b.begin(), b.end());
  ASSERT_EQ(x.Next(), 1);
  EXPECT_EQ(x.Payload(), i);
  EXPECT_EQ(x.head.dwMediaType, 0u);
  EXPECT_EQ(x.head.dwVideoCodec, 10u);
  EXPECT_EQ(x.head.dwFrameType, 1u);
  EXPECT_EQ(x.head.dwWidth, 704u);
  EXPECT_EQ(x.head.dwHeight, 576u);
  EXPECT_EQ(x.head.dwFrameRate, 25u);
  EXPECT_EQ(x.head.dwVideoExtra, 0x77u);
  // 7,000,000 microseconds become 7 seconds.
  EXPECT_EQ(x.head.dwPosition, 7u);
  ASSERT_EQ(x.Next(), 1);
  EXPECT_EQ(x.Payload(), p);
  EXPECT_EQ(x.head.dwFrameType, 2u);
  EXPECT_TRUE(x.media.empty());
  EXPECT_EQ(x.broken, 0u);
}

TEST(SzqhExtractor, AudioFormatSetsTheWordsOfLaterAudio) {
  Extractor x;
  x.media = AudioFormat(6, 1, 8000, 16);
  // A format record is consumed although the result is 0, so a caller must not take 0 as a sign
  // that nothing was removed.
  EXPECT_EQ(x.Next(), 0);  // no frame
  EXPECT_TRUE(x.media.empty());
  EXPECT_EQ(x.cam.dwAudioCodec, 21u);
  x.media = Record(7, 0, {0x00, 0x01, 0x52, 0x00, 0xD5, 0xD4});
  ASSERT_EQ(x.Next(), 1);
  EXPECT_EQ(x.Payload(), Bytes({0xD5, 0xD4}));  // the 4-byte lead is cut
  EXPECT_EQ(x.head.dwMediaType, 1u);
  EXPECT_EQ(x.head.dwAudioCodec, 21u);
  EXPECT_EQ(x.head.dwAudioParam1, 16u);
  EXPECT_EQ(x.head.dwAudioParam2, 8000u);
  EXPECT_EQ(x.head.dwAudioParam3, 1u);
  const std::pair<uint16_t, uint32_t> codecs[] = {{0x11, 23}, {7, 22}, {6, 21}, {99, 21}};
  for (auto [c, want] : codecs) {
    // Kind 8 carries the format just as kind 4 does. Codec 0x11 gives 23, 7 gives 22, and 6 and
    // the unlisted 99 both give 21.
    x.media = AudioFormat(c, 2, 16000, 4, 8);
    x.Next();
    EXPECT_EQ(x.cam.dwAudioCodec, want) << c;
    EXPECT_EQ(x.cam.dwChannels, 2u);
  }
  // Kind 2 passes untouched while the talk is on.
  x.cam.bTalking = true;
  // The head still holds media type 1 from the audio frame above. Once it is cleared, the 0
  // expected below shows that this record is passed on without the audio words, its 4-byte lead
  // included.
  x.head = {};
  x.media = Record(2, 0, {0x00, 0x01, 0x52, 0x00, 1});
  ASSERT_EQ(x.Next(), 1);
  EXPECT_EQ(x.Payload().size(), 5u);
  EXPECT_EQ(x.head.dwMediaType, 0u);
}

TEST(SzqhExtractor, BrokenAndShortInput) {
  struct Case {
    const char* name;
    Bytes media;
    int result;
    NPC_UINT broken;
    // Bytes left after one call. Zero with broken 1 means that the buffer was thrown away; zero
    // with broken 0 means that the record was consumed normally.
    size_t left;
  };
  // Frame type 2 is refused for the default codec word 2. The later case with codec 4 and frame
  // type 5 passes, so this check does not apply to every codec.
  Bytes wrongType = Record(1, 2, {1, 2, 3});
  Bytes noMarker = Record(1, 1, {1}, 2, 0, 0, 5);
  Bytes overlong = Record(1, 1, {1, 2, 3});
  Put32(overlong, 24, 500);  // payload beyond its record
  Bytes hugeP = Record(1, 1, {1});
  // The record must be refused on its length alone; waiting for 3 MB that may never come would
  // hold up the stream.
  Put32(hugeP, 12, 0x300000);  // a record longer than any payload allows
  Bytes tinyB = Record(1, 1, {});
  // A length of 10 makes a record of 26 bytes, too short for the fixed fields that are read from
  // its head.
  Put32(tinyB, 12, 10);  // shorter than the 76-byte record head
  Bytes half = Record(1, 1, Bytes(100, 1));
  // The whole record is 176 bytes, so 120 contain its head but not all of its payload, and they
  // must stay untouched.
  half.resize(120);
  Bytes halfBigP = half;
  // Here the head is already readable and its payload length impossible, so the buffer is dropped
  // without waiting for the rest.
  Put32(halfBigP, 24, 0x200000);
  Bytes shortFormat = Record(4, 0, {});
  const std::vector<Case> cases = {
      {"frame type 2 empties", wrongType, 0, 1, 0},
      {"no marker empties", noMarker, 0, 1, 0},
      {"payload outside its record", overlong, 0, 1, 0},
      {"record too long", hugeP, 0, 1, 0},
      {"record shorter than its head", tinyB, 0, 1, 0},
      {"half a record waits", half, 0, 0, 120},
      {"half a record with an impossible payload", halfBigP, 0, 1, 0},
      {"15 bytes wait", Bytes(15, 0xFF), 0, 0, 15},
      {"audio format without its fields", shortFormat, 0, 0, 0},
      {"kind 3 has no payload", Record(3, 0, {1, 2}), 0, 0, 0},
      {"kind 9 passes", Record(9, 0, {1, 2}), 1, 0, 0},
      {"unknown kind passes", Record(42, 0, {1, 2}), 1, 0, 0},
      {"video of another codec passes", Record(1, 5, {1, 2}, 4), 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new extractor for each case keeps the broken count and the audio state from carrying over.
    Extractor x;
    x.media = c.media;
    EXPECT_EQ(x.Next(), c.result);
    EXPECT_EQ(x.broken, c.broken);
    EXPECT_EQ(x.media.size(), c.left);
  }
}

// ---- search answers ------------------------------------------------------------------

TEST(SzqhSearch, EntriesAreReadWithinThePacket) {
  // The answer has 16 bytes before its entries, and each entry takes 24. The body of 64 bytes
  // therefore gives (64 - 16) / 24 = 2 entries.
  Bytes body(16 + 2 * 24, 0);
  for (int i = 0; i < 2; ++i) {
    Put32(body, 16 + 24 * size_t(i) + 8, uint32_t(i == 0 ? 1 : 8));
    Put32(body, 16 + 24 * size_t(i) + 12, 3);
    Put32(body, 16 + 24 * size_t(i) + 16, 1000u + uint32_t(i));
    Put32(body, 16 + 24 * size_t(i) + 20, 2000u + uint32_t(i));
  }
  Bytes p = Packet(0x50001, body);
  _NPC_S_PVM_DP_SZQH_REC_ENTRY e[4];
  size_t n = 0;
  ASSERT_TRUE(NPC_F_PVM_DP_SZQH_ReadSearchEntries(p.data(), p.size(), 4, e, &n));
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(e[1].iRecType, 8);
  EXPECT_EQ(e[1].dwChannel, 3u);
  EXPECT_EQ(e[1].dwStart, 1001u);
  EXPECT_EQ(e[1].dwEnd, 2001u);
  // The cap, a body length beyond the packet, and an empty answer.
  EXPECT_FALSE(NPC_F_PVM_DP_SZQH_ReadSearchEntries(p.data(), p.size(), 1, e, &n));
  Bytes lie = p;
  // The body length claims 2416 bytes in a packet of 88, so the count must be checked against the
  // real size before any entry is read.
  Put32(lie, 20, 16 + 24 * 100);
  EXPECT_FALSE(NPC_F_PVM_DP_SZQH_ReadSearchEntries(lie.data(), lie.size(), 4, e, &n));
  Bytes none = Packet(0x50001, Bytes(16, 0));
  // A body with only the 16 leading bytes is a valid answer: success with a count of 0, distinct
  // from a failed read.
  ASSERT_TRUE(NPC_F_PVM_DP_SZQH_ReadSearchEntries(none.data(), none.size(), 4, e, &n));
  EXPECT_EQ(n, 0u);
}

// ---- configuration editors ------------------------------------------------------------

Bytes Item(uint16_t id, size_t len) {
  // The 0x11 fill shows which bytes an edit has touched. The item id sits at offset 12, low byte
  // first, and selects the layout that the editor uses.
  Bytes b(len, 0x11);
  b[12] = uint8_t(id);
  b[13] = uint8_t(id >> 8);
  return b;
}

TEST(SzqhConfig, AlarmEditsStayInsideTheItem) {
  // Schedules: seven 192-byte blocks of the 16-byte pattern for the channel.
  Bytes s = Item(0x506, 20 + 2 * 1344);
  ASSERT_EQ(NPC_F_PVM_SZQH_Cfi_RecvAlarm(1, s.data(), NPC_INT(s.size())), 1);
  // Each group of eight bytes is 0x0F followed by seven 0xFF, across all 7 * 192 = 1344 bytes of
  // channel 1.
  for (size_t i = 0; i < 1344; ++i) EXPECT_EQ(s[20 + 1344 + i], (i % 8 == 0) ? 0x0F : 0xFF) << i;
  // This is the last byte of channel 0, right before the edited block, and it must keep its fill.
  EXPECT_EQ(s[20 + 1343], 0x11);
  EXPECT_EQ(NPC_F_PVM_SZQH_Cfi_RecvAlarm(2, s.data(), NPC_INT(s.size())), 0);  // channel 2 lies beyond
  // Switches: a word per channel.
  Bytes w = Item(0x801, 20 + 4 * 4);
  ASSERT_EQ(NPC_F_PVM_SZQH_Cfi_RecvAlarm(3, w.data(), NPC_INT(w.size())), 1);
  // Channel 3 has its word at 20 + 4 * 3 = 32, the last one in this 36-byte item; channel 4 would
  // start just past the end.
  EXPECT_EQ(Get32(w.data() + 32), 1u);
  EXPECT_EQ(NPC_F_PVM_SZQH_Cfi_RecvAlarm(4, w.data(), NPC_INT(w.size())), 0);
  // Motion areas: 640 bytes of 0xFF every 648.
  Bytes a = Item(0x902, 28 + 648 + 640);
  ASSERT_EQ(NPC_F_PVM_SZQH_Cfi_RecvAlarm(1, a.data(), NPC_INT(a.size())), 1);
  EXPECT_EQ(a[28 + 648], 0xFF);
  EXPECT_EQ(a[28 + 648 + 639], 0xFF);
  // The byte lies in the 8-byte gap between the areas of channels 0 and 1, which an edit must
  // leave alone.
  EXPECT_EQ(a[28 + 647], 0x11);
  // Channels beyond 31 and other items.
  EXPECT_EQ(NPC_F_PVM_SZQH_Cfi_RecvAlarm(32, w.data(), NPC_INT(w.size())), 0);
  EXPECT_EQ(NPC_F_PVM_SZQH_Cfi_RecvAlarm(-1, w.data(), NPC_INT(w.size())), 0);
  Bytes o = Item(0x333, 40), o2 = o;
  // An item with another id reports success and stays as it was, so a result of 1 does not mean
  // that something was changed.
  EXPECT_EQ(NPC_F_PVM_SZQH_Cfi_RecvAlarm(0, o.data(), NPC_INT(o.size())), 1);
  EXPECT_EQ(o, o2);
}

TEST(SzqhConfig, PasswordGoesToOffset116) {
  // The password field takes the 24 bytes from offset 116, so 140 bytes is the shortest item that
  // can hold it.
  Bytes u = Item(0x116, 140);
  ASSERT_EQ(NPC_F_PVM_SZQH_Cfi_ChangePWD(u.data(), 140, "new-pass"), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(u.data() + 116)), "new-pass");
  // The last byte of the field held the fill before, so the zero shows that the rest of the field
  // is cleared and no tail of an older password remains.
  EXPECT_EQ(u[139], 0);
  EXPECT_EQ(u[115], 0x11);
  EXPECT_EQ(NPC_F_PVM_SZQH_Cfi_ChangePWD(u.data(), 139, "x"), 0);
  // 24 characters would leave no room for the closing zero and are refused, not cut as in the
  // login request; 23 fit exactly.
  EXPECT_EQ(NPC_F_PVM_SZQH_Cfi_ChangePWD(u.data(), 140, std::string(24, 'p').c_str()), 0);
  EXPECT_EQ(NPC_F_PVM_SZQH_Cfi_ChangePWD(u.data(), 140, std::string(23, 'p').c_str()), 1);
}

TEST(SzqhGreeting, TypesAndChecks) {
  _NPC_S_PVM_DP_SZQH_PretestToSend g;
  Bytes b = Greeting(104);
  ASSERT_TRUE(_NPC_S_PVM_DP_SZQH_PretestToSend::Read(b.data(), b.size(), &g));
  EXPECT_TRUE(g.Valid());
  // Read refuses anything shorter than the 64-byte greeting.
  EXPECT_FALSE(_NPC_S_PVM_DP_SZQH_PretestToSend::Read(b.data(), 63, &g));
  Bytes bad = Greeting(1, 11, 3);
  // Read checks only that the bytes can be taken over; the words 10 and 3 are judged by Valid. A
  // caller needs both, since this greeting with 11 is read successfully and still is not valid.
  ASSERT_TRUE(_NPC_S_PVM_DP_SZQH_PretestToSend::Read(bad.data(), bad.size(), &g));
  EXPECT_FALSE(g.Valid());
  for (int t : {104, 110, 113, 300}) EXPECT_TRUE(NPC_F_PVM_DP_SZQH_IsType300(t)) << t;
  // The neighbours 103, 114, 299 and 301 fix the edges, so the match is not a simple "at least"
  // comparison.
  for (int t : {0, 103, 114, 299, 301}) EXPECT_FALSE(NPC_F_PVM_DP_SZQH_IsType300(t)) << t;
}

}  // namespace
