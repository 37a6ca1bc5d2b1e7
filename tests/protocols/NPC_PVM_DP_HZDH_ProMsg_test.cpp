// The HZDH wire format and media parsing: the login encodings (the 2020
// ciphertext deciphered by the peers' own DES, tests/peers/des_device.py),
// the message builders, the framing of received bytes, the ZLAV parser and
// the DHAV wrapper.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_ProMsg.h"
#include "media/streamparser/FrameList.h"
#include "npc/protocols/hzdh/NPC_PVM_DP_HZDH_StreamParser.h"
#include "npc/runtime/NPC_SYS_FuncShare.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/support/TestPaths.h"

using namespace npc::hzdh;
using npc::test::kit::GetLe16;
using npc::test::kit::GetLe32;
using npc::test::kit::PutLe32;
using npc::test::kit::Shell;

namespace {

// Writes two lowercase hex digits per byte with no separator, so 12 bytes give 24 characters. The
// buffer of three holds the two digits and the terminating zero that snprintf adds.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// Deciphers with the device-form DES of the peers.
std::string PeerDecipher(const std::string& cipher) {
  // Key and ciphertext travel as hex because the ciphertext may hold quotes, zeros or line ends
  // that would not survive the shell's command line.
  std::string key = Hex(reinterpret_cast<const uint8_t*>("TipBWQRJLFXU"), 12);
  std::string out = Shell("echo 'dec " + key + " " + Hex(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size()) +
                          "' | python3 '" + npc::test::PeersDir() + "/des_device.py'");
  std::string plain;
  // Reads the script's answer as pairs of hex digits up to the line end. The bound i + 1 < size
  // keeps substr from taking half a pair when the output is cut short or empty.
  for (size_t i = 0; i + 1 < out.size() && out[i] != '\n'; i += 2) {
    char c = char(std::stoi(out.substr(i, 2), nullptr, 16));
    // A zero byte ends the plain text, so the zeros that fill up a cipher block do not take part
    // in the comparison with the name.
    if (c == 0) break;
    plain += c;
  }
  return plain;
}

// The explicit length keeps zero bytes in the result, which the padding checks need. The caller
// must have checked the message size first, since neither off nor n is tested here.
std::string Field(const Bytes& m, size_t off, size_t n) {
  return std::string(reinterpret_cast<const char*>(&m[off]), n);
}

// Runs the same names through both vendors. A name and password of at most 8 characters each go
// into two 8-byte fields of the head; as soon as one is longer, the fields stay zero and both
// follow the head as text joined by "&&". "12345678" still fits, while "123456789" switches the
// whole login to the long form although "admin" would fit.
TEST(HzdhWire, LoginEncodingTable) {
  struct Case {
    std::string user, pwd;
    bool ext;
  };
  const Case cases[] = {
      {"admin", "123456", false},     {"abcdefgh", "12345678", false}, {"admin", "123456789", true},
      {"abcdefghi", "pwd1", true},      {"", "", false},                 {"", "secret", false},
      {"admin", "", false},           {std::string(31, 'u'), std::string(31, 'p'), true},
  };
  for (NPC_INT vendor : {kVendorDhav, kVendorZlav}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(vendor) + " '" + c.user + "' '" + c.pwd + "'");
      Bytes m = BuildLogin(vendor, c.user, c.pwd);
      ASSERT_GE(m.size(), 32u);
      EXPECT_EQ(m[0], vendor == kVendorDhav ? 0xA0 : 0xD2);
      EXPECT_EQ(m[1], 0);
      EXPECT_EQ(m[2], 0);
      EXPECT_EQ(m[3], 0x60);
      EXPECT_EQ(GetLe32(m, 24), 0x104u);
      EXPECT_EQ(GetLe16(m, 28), 0u);
      EXPECT_EQ(GetLe16(m, 30), 0xAAA1u);
      // The length at offset 4 leaves out the 32 bytes of the head, so a short login states 0 and
      // a ZLAV login with "admin" and "123456789" states 5 + 2 + 9 = 16.
      EXPECT_EQ(GetLe32(m, 4), m.size() - 32);
      if (!c.ext) {
        ASSERT_EQ(m.size(), 32u);
        std::string u = Field(m, 8, 8), p = Field(m, 16, 8);
        // An empty name is sent as eight plain zeros for both vendors, not as an enciphered empty
        // block. That is why the DHAV branch below deciphers non-empty names only.
        if (c.user.empty()) {
          EXPECT_EQ(u, std::string(8, '\0'));
        }
        if (c.pwd.empty()) {
          EXPECT_EQ(p, std::string(8, '\0'));
        }
        if (vendor == kVendorZlav) {
          // The ZLAV short form is plain text filled up with zeros: "admin" is followed by three
          // of them, and "abcdefgh" fills the field with no terminator.
          EXPECT_EQ(u, c.user + std::string(8 - c.user.size(), '\0'));
          EXPECT_EQ(p, c.pwd + std::string(8 - c.pwd.size(), '\0'));
        } else {
          if (!c.user.empty()) {
            EXPECT_EQ(PeerDecipher(u), c.user);
          }
          if (!c.pwd.empty()) {
            EXPECT_EQ(PeerDecipher(p), c.pwd);
          }
        }
        continue;
      }
      EXPECT_EQ(Field(m, 8, 16), std::string(16, '\0'));
      std::string text(m.begin() + 32, m.end());
      if (vendor == kVendorZlav) {
        EXPECT_EQ(text, c.user + "&&" + c.pwd);
        continue;
      }
      // In the DHAV long form each half is enciphered by itself and the separator stays in clear,
      // so the text can be split before anything is deciphered.
      size_t amp = text.find("&&");
      ASSERT_NE(amp, std::string::npos);
      EXPECT_EQ(PeerDecipher(text.substr(0, amp)), c.user);
      EXPECT_EQ(PeerDecipher(text.substr(amp + 2)), c.pwd);
    }
    // Longer than the record's field: refused.
    EXPECT_TRUE(BuildLogin(vendor, std::string(32, 'u'), "x").empty());
    // The table's last row has 31 characters in both and is accepted, so 32 is the first refused
    // length. The refusal is an empty message, which callers have to test for before sending.
    EXPECT_TRUE(BuildLogin(vendor, "admin", std::string(32, 'p')).empty());
  }
}

// A media request has two forms. Channel 3 uses the binary one, with two arrays of 16 bytes, one
// per channel, at offsets 8 and 32. Channel 20 has no place in such an array and is asked for by
// text.
TEST(HzdhWire, MediaRequestForms) {
  Bytes start = BuildMediaRequest(3, 1, true), stop = BuildMediaRequest(3, 1, false);
  ASSERT_EQ(start.size(), 48u);
  ASSERT_EQ(stop.size(), 48u);
  EXPECT_EQ(start[0], 0x11);
  EXPECT_EQ(GetLe32(start, 4), 16u);
  for (int ch = 0; ch < 16; ++ch) {
    EXPECT_EQ(start[8 + ch], ch == 3 ? 1 : 0);
    // A stop is not the start with its flag cleared: the stopped channel gets 0 and the other
    // fifteen get 2, where the start gives them 0. The second array is the same in both.
    EXPECT_EQ(stop[8 + ch], ch == 3 ? 0 : 2);
    EXPECT_EQ(start[32 + ch], ch == 3 ? 1 : 0);
    EXPECT_EQ(stop[32 + ch], ch == 3 ? 1 : 0);
  }
  // These eight bytes lie between the two arrays and are zero in the binary form. The text form
  // below sets two of them, at 26 and 29.
  for (int i = 24; i < 32; ++i) EXPECT_EQ(start[size_t(i)], 0);
  Bytes text = BuildMediaRequest(20, 0, false);
  EXPECT_EQ(std::string(text.begin() + 32, text.end()),
            "ChannelName:20\r\nStream:0\r\nOperate:0\r\nProtocol:tcp\r\n\r\n");
  EXPECT_EQ(GetLe32(text, 4), text.size() - 32);
  EXPECT_EQ(text[26], 8);
  EXPECT_EQ(text[29], 1);
}

// FrameLength has three outcomes: 0 asks for more bytes, kFrameBad rejects the stated length, and
// any other value is the size of the first complete message, head included. With 40 bytes held and
// an extension of 0, the answer is 32 and the other 8 belong to the next message.
TEST(HzdhWire, FramingTable) {
  struct Case {
    size_t held;
    uint32_t ext;
    size_t want;
  };
  const Case cases[] = {
      {0, 0, 0},          {31, 0, 0},          {32, 0, 32},          {40, 0, 32},
      {40, 8, 40},        {39, 8, 0},          {64, 0x13FFFFF - 32, 0},
      {64, 0x1400000 - 32, kFrameBad},         {64, 0xFFFFFFFF, kFrameBad},
  };
  for (const Case& c : cases) {
    // The buffer has at least 8 bytes so that the length can be written at offset 4 even in the
    // rows that hold 0. FrameLength is told the held count of the row, not the buffer's size.
    Bytes b(std::max<size_t>(c.held, 8), 0);
    PutLe32(b, 4, c.ext);
    // The two rows around the limit differ by one: a total of 0x13FFFFF waits for more bytes,
    // 0x1400000 is bad. 0xFFFFFFFF must be bad as well; adding the head's 32 in 32-bit arithmetic
    // would wrap to 31 and look like a tiny message.
    EXPECT_EQ(FrameLength(b.data(), c.held), c.want) << c.held << " " << c.ext;
  }
}

// Builds one media frame: 24 bytes of head, the extension, the payload and 8 bytes of trailer. A
// payload of 50 without extension thus gives 82 bytes. Passing 0 as the stated length means the
// true size, so a frame that really states 0 has to be patched afterwards.
Bytes Av(const char* sign, uint8_t type, const Bytes& ext, const Bytes& payload, uint32_t stated = 0,
         uint32_t packed = 0) {
  uint32_t n = uint32_t(24 + ext.size() + payload.size() + 8);
  Bytes f(n, 0);
  std::memcpy(f.data(), sign, 4);
  f[4] = type;
  PutLe32(f, 12, stated ? stated : n);
  PutLe32(f, 16, packed);
  f[22] = uint8_t(ext.size());
  // The checksum at 23 is the low byte of the sum of bytes 0 to 22, so it has to come after the
  // head fields are set. A later change to the head leaves it stale.
  unsigned sum = 0;
  for (int i = 0; i < 23; ++i) sum += f[i];
  f[23] = uint8_t(sum);
  std::copy(ext.begin(), ext.end(), f.begin() + 24);
  std::copy(payload.begin(), payload.end(), f.begin() + 24 + std::ptrdiff_t(ext.size()));
  std::string lower(sign);
  for (char& ch : lower) ch = char(std::tolower(ch));
  std::memcpy(f.data() + n - 8, lower.data(), 4);
  // The trailer is the sign in lower case and the true size, even when the head was told to state
  // another one.
  PutLe32(f, n - 4, n);
  return f;
}

struct Got {
  _NPC_S_MON_MEDIA_FRAME_HEAD head;
  Bytes payload;
};

// Feeds the data in pieces of the given size, the last one shorter if need be, and gathers what
// comes out with its own copy of each payload. A piece of 0 means all at once; with empty data the
// loop does not run, so the step of 0 does no harm.
std::vector<Got> FeedZlav(NPC_C_PVM_DP_HZDH_ZlavParser& p, const Bytes& data, size_t piece = 0) {
  std::vector<Got> out;
  auto sink = [&](const _NPC_S_MON_MEDIA_FRAME_HEAD& h, const uint8_t* d, size_t n) {
    out.push_back({h, Bytes(d, d + n)});
  };
  if (piece == 0) piece = data.size();
  for (size_t off = 0; off < data.size(); off += piece)
    p.Feed(data.data() + off, std::min(piece, data.size() - off), sink);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(HzdhZlav, FramesAndResynchronisation) {
  // The packed time counts years from 2000 in the top bits, then month, day, hour, minute and
  // second. This is 2026-12-26 18:30:05, which is checked against the I-frame at the end of the
  // test.
  const uint32_t packed = (26u << 26) | (12u << 22) | (26u << 17) | (18u << 12) | (30u << 6) | 5u;
  // The last byte of the 0x81 group is the frame rate: 30 here and 12 in the shorter extension of
  // the next frame.
  const Bytes i = Av("ZLAV", 0xFD, {0x80, 0, 80, 60, 0x81, 0, 2, 30}, Bytes(100, 1), 0, packed);
  const Bytes i4 = Av("ZLAV", 0xFD, {0x81, 0, 2, 12}, Bytes(10, 1));
  const Bytes p = Av("ZLAV", 0xFC, {}, Bytes(50, 2));
  const Bytes a = Av("ZLAV", 0xF0, {0x83, 1, 14, 2}, Bytes(160, 3));
  const Bytes u = Av("ZLAV", 0xF0, {0x83, 1, 0, 2, 0, 0, 10, 0}, Bytes(16, 4));
  // The 12-byte extension names 0x0E in the place where the short audio extension has its codec,
  // yet after a u-law frame the result has to stay u-law. Without an earlier codec the same frame
  // comes out as 121.
  const Bytes uNext = Av("ZLAV", 0xF0, {0x83, 1, 0x0E, 2, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes(16, 5));
  const Bytes other = Av("ZLAV", 0xF1, {}, Bytes(20, 6));
  // Three copies of a good frame with a wrong length: 0, 20, which is less than the 32 bytes of
  // head and trailer, and one above kMaxFrame. Their checksum is left as it was, and the table
  // still expects each to be counted as a bad length.
  Bytes zero = p;
  PutLe32(zero, 12, 0);
  Bytes tooShort = p;
  PutLe32(tooShort, 12, 20);
  Bytes tooLong = p;
  PutLe32(tooLong, 12, NPC_C_PVM_DP_HZDH_ZlavParser::kMaxFrame + 1);
  struct Case {
    const char* name;
    Bytes data;
    size_t piece;
    std::vector<std::pair<NPC_DWORD, size_t>> want;  // (kind*10 + frame type or codec, payload)
    size_t badLengths;
  };
  auto V = [](NPC_DWORD t, size_t n) { return std::pair<NPC_DWORD, size_t>(t, n); };
  const std::vector<Case> cases = {
      {"two in one piece", Cat({i, p}), 0, {V(1, 100), V(2, 50)}, 0},
      {"split at every byte", Cat({i, a, p}), 1, {V(1, 100), V(121, 160), V(2, 50)}, 0},
      {"split in 7", Cat({p, i}), 7, {V(2, 50), V(1, 100)}, 0},
      {"junk before and between", Cat({Bytes(45, 0x5A), i, Bytes(3, 'Z'), p}), 0, {V(1, 100), V(2, 50)}, 0},
      {"stated length 0", Cat({zero, i}), 0, {V(1, 100)}, 1},
      {"shorter than head and trailer", Cat({tooShort, p}), 0, {V(2, 50)}, 1},
      {"longer than the bound", Cat({tooLong, p}), 0, {V(2, 50)}, 1},
      {"u-law then a long extension keeps it", Cat({u, uNext}), 0, {V(122, 16), V(122, 16)}, 0},
      {"a long extension with no codec before", Cat({uNext}), 0, {V(121, 16)}, 0},
      {"other types carry nothing", Cat({other, p}), 0, {V(2, 50)}, 0},
      {"frame rate from a short extension", Cat({i4}), 0, {V(1, 10)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new parser, because the audio codec is remembered from frame to frame and
    // the count of bad lengths adds up.
    NPC_C_PVM_DP_HZDH_ZlavParser parser;
    auto got = FeedZlav(parser, c.data, c.piece);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      const auto& h = got[k].head;
      // One number describes both kinds: video gives its frame type, 1 or 2, and audio gives 100
      // plus the codec, so 121 is codec 21 and 122 is codec 22.
      NPC_DWORD key = h.dwMediaType == 1 ? 100 + h.dwAudioCodec : h.dwFrameType;
      EXPECT_EQ(key, c.want[k].first) << k;
      EXPECT_EQ(got[k].payload.size(), c.want[k].second) << k;
      EXPECT_EQ(h.dwDataLen, c.want[k].second);
      if (h.dwMediaType == 0) {
        EXPECT_EQ(h.dwVideoCodec, 10u);
      }
    }
    EXPECT_EQ(parser.BadLengths(), c.badLengths);
    // Every row ends with a complete good frame, so nothing may remain in the buffer, neither junk
    // nor the rest of a frame with a bad length.
    EXPECT_EQ(parser.Held(), 0u);
  }
  // The I-frame's rate and packed time.
  NPC_C_PVM_DP_HZDH_ZlavParser parser;
  auto got = FeedZlav(parser, i);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.dwFrameRate, 30u);
  EXPECT_EQ(time_t(got[0].head.dwTimeStamp), NPC_F_SYS_TimeParam_To_Timet(2026, 12, 26, 18, 30, 5));
  EXPECT_EQ(got[0].payload, Bytes(100, 1));
  auto got4 = FeedZlav(parser, i4);
  EXPECT_EQ(got4[0].head.dwFrameRate, 12u);
}

TEST(HzdhZlav, WithoutASignOnlyATailIsKept) {
  NPC_C_PVM_DP_HZDH_ZlavParser parser;
  Bytes junk(100000, 0x11);
  // 100000 bytes without a sign arrive in pieces of 4096. The parser must throw most of them away
  // as it goes, or a stream of junk would grow the buffer without end.
  FeedZlav(parser, junk, 4096);
  EXPECT_LE(parser.Held(), NPC_C_PVM_DP_HZDH_ZlavParser::kKeepWithoutSign);
  // A sign cut by a piece boundary is still found.
  Bytes p = Av("ZLAV", 0xFC, {}, Bytes(50, 2));
  // With 30 bytes of junk in front, the first 32 bytes end after "ZL" and "AV" arrives with the
  // second call. The frame is found only if the tail kept from the first call still has those two
  // letters.
  Bytes data = Cat({Bytes(30, 0x11), p});
  std::vector<Got> got;
  auto sink = [&](const _NPC_S_MON_MEDIA_FRAME_HEAD& h, const uint8_t* d, size_t n) {
    got.push_back({h, Bytes(d, d + n)});
  };
  parser.Feed(data.data(), 32, sink);
  parser.Feed(data.data() + 32, data.size() - 32, sink);
  EXPECT_EQ(got.size(), 1u);
}

// Seven frames go in and five come out, in their order. The audio with code 99 and the one with
// code 10 get no head and are dropped, while the frames behind them still arrive.
TEST(HzdhDhav, UndeliverableFramesAreSkippedAndTheRestKept) {
  auto* h = NPC_F_PVM_DP_HZDH_SP_CreateDhStreamParserModule();
  ASSERT_NE(h, nullptr);
  const Bytes i = Av("DHAV", 0xFD, {0x80, 0, 80, 60, 0x81, 0, 2, 25}, Bytes(200, 1));
  const Bytes p = Av("DHAV", 0xFC, {}, Bytes(60, 2));
  const Bytes badAudio = Av("DHAV", 0xF0, {0x83, 1, 99, 2}, Bytes(160, 3));
  const Bytes alaw = Av("DHAV", 0xF0, {0x83, 1, 14, 2}, Bytes(160, 4));
  // Audio code 10 is read as 22 by the parser: no head code for it.
  const Bytes ulaw = Av("DHAV", 0xF0, {0x83, 1, 10, 2}, Bytes(160, 5));
  const Bytes adpcm = Av("DHAV", 0xF0, {0x83, 1, 13, 2}, Bytes(80, 7));
  const Bytes p2 = Av("DHAV", 0xFC, {}, Bytes(70, 8));
  Bytes data = Cat({i, badAudio, p, alaw, ulaw, adpcm, p2});
  ASSERT_TRUE(NPC_F_PVM_DP_HZDH_SP_AddMediaData(h, data.data(), data.size()));
  std::vector<std::pair<NPC_DWORD, size_t>> got;
  _NPC_S_MON_MEDIA_FRAME_HEAD head;
  const uint8_t* payload = nullptr;
  size_t n = 0;
  std::vector<_NPC_S_MON_MEDIA_FRAME_HEAD> heads;
  auto take = [&] {
    // GetFrameData has to step over a frame it cannot deliver and go on to the next. If it
    // returned false there, this loop would end after the first I-frame, since the bad audio comes
    // second.
    while (NPC_F_PVM_DP_HZDH_SP_GetFrameData(h, &head, &payload, &n)) {
      got.emplace_back(head.dwMediaType == 1 ? 100 + head.dwAudioCodec : head.dwFrameType, n);
      // The same head is filled anew by each call, so a copy is kept for the checks below.
      heads.push_back(head);
    }
  };
  take();
  const std::vector<std::pair<NPC_DWORD, size_t>> want = {{1, 200}, {2, 60}, {121, 160}, {123, 80}, {2, 70}};
  EXPECT_EQ(got, want);
  ASSERT_FALSE(heads.empty());
  // The picture size is carried in units of 8 pixels: the extension bytes 80 and 60 become 640 and
  // 480.
  EXPECT_EQ(heads[0].dwWidth, 640u);
  EXPECT_EQ(heads[0].dwHeight, 480u);
  EXPECT_EQ(heads[0].dwFrameRate, 25u);
  EXPECT_EQ(heads[0].dwVideoCodec, 10u);
  EXPECT_FALSE(NPC_F_PVM_DP_HZDH_SP_AddMediaData(h, nullptr, 0));
  NPC_F_PVM_DP_HZDH_SP_DestroyDhStreamParserModule(h);
}

// Checks FillHead alone, without a stream. For video, encodings 2 and 4 are accepted as codec 10,
// and subtype 0 gives frame type 1 while 1 and 2 give 2. For audio, seven encodings share codec
// 21, and 10, 13 and 20 have their own. Encoding 22 is refused, which is why the u-law frame in
// the test before is lost.
TEST(HzdhDhav, HeadCodesByFrameKindAndCodec) {
  struct Case {
    int32_t type, sub, enc;
    bool delivered;
    NPC_DWORD kind, codec, frameType;
  };
  const Case cases[] = {
      {1, 0, 2, true, 0, 10, 1},  {1, 1, 4, true, 0, 10, 2},  {1, 2, 2, true, 0, 10, 2},
      {1, 0, 1, false, 0, 0, 0},  {1, 0, 3, false, 0, 0, 0},  {2, 0, 7, true, 1, 21, 0},
      {2, 0, 8, true, 1, 21, 0},  {2, 0, 9, true, 1, 21, 0},  {2, 0, 11, true, 1, 21, 0},
      {2, 0, 12, true, 1, 21, 0}, {2, 0, 14, true, 1, 21, 0}, {2, 0, 30, true, 1, 21, 0},
      {2, 0, 10, true, 1, 22, 0}, {2, 0, 13, true, 1, 23, 0}, {2, 0, 20, true, 1, 25, 0},
      {2, 0, 22, false, 0, 0, 0}, {2, 0, 99, false, 0, 0, 0}, {3, 0, 2, false, 0, 0, 0},
  };
  uint8_t data[4] = {1, 2, 3, 4};
  for (const Case& c : cases) {
    DH_FRAME_INFO f{};
    f.pContent = data;
    f.nLength = 4;
    f.nType = c.type;
    f.nSubType = c.sub;
    f.nEncodeType = c.enc;
    // Hour, minute and second stay zero from the initialiser, so the expected time is midnight of
    // that day.
    f.nYear = 2026;
    f.nMonth = 1;
    f.nDay = 2;
    f.nChannels = 1;
    f.nBitsPerSample = 8;
    f.nSamplesPerSecond = 8000;
    _NPC_S_MON_MEDIA_FRAME_HEAD h;
    ASSERT_EQ(NPC_F_PVM_DP_HZDH_SP_FillHead(f, &h), c.delivered) << c.type << "/" << c.enc;
    // A refused frame is checked by the return value alone; the contents of the head are not
    // looked at.
    if (!c.delivered) continue;
    EXPECT_EQ(h.dwMediaType, c.kind);
    EXPECT_EQ(c.kind == 0 ? h.dwVideoCodec : h.dwAudioCodec, c.codec);
    EXPECT_EQ(h.dwFrameType, c.frameType);
    EXPECT_EQ(time_t(h.dwTimeStamp), NPC_F_SYS_TimeParam_To_Timet(2026, 1, 2, 0, 0, 0));
    if (c.kind == 1) {
      EXPECT_EQ(h.dwAudioParam1, 8u);
      EXPECT_EQ(h.dwAudioParam2, 8000u);
      EXPECT_EQ(h.dwAudioParam3, 1u);
    }
  }
  // Type and encoding are a pair that was delivered above, but there is no content and no date, so
  // the refusal does not come from the codec.
  DH_FRAME_INFO empty{};
  empty.nType = 1;
  empty.nEncodeType = 2;
  _NPC_S_MON_MEDIA_FRAME_HEAD h;
  EXPECT_FALSE(NPC_F_PVM_DP_HZDH_SP_FillHead(empty, &h));
}

}  // namespace

namespace {

// The name of a recording carries its whole description, so writing and parsing must agree on each
// number. After the prefix come channel, start, end, size and three parameters, joined by
// underscores.
TEST(HzdhRecordWire, FileNamesKeep64BitTimesAndRefuseOtherForms) {
  // A time past 2038 and parameters above 2^31 come back as they went in.
  RecordFile f;
  f.channel = 15;
  f.start = 4102444800;  // 2100-01-01
  f.end = 4102448400;
  // Above 2^31, so a signed 32-bit step on the way out or back would turn it negative. The same
  // holds for param2, which is the largest 32-bit value.
  f.sizeKb = 4000000000u;
  f.param1 = 255;
  f.param2 = 0xFFFFFFFFu;
  f.param3 = 7;
  const std::string name = MakeRecordFileName(f);
  EXPECT_EQ(name, "RF_15_4102444800_4102448400_4000000000_255_4294967295_7.dat");
  RecordFile g;
  ASSERT_TRUE(ParseRecordFileName(name, &g));
  EXPECT_EQ(g.start, f.start);
  EXPECT_EQ(g.end, f.end);
  EXPECT_EQ(g.sizeKb, f.sizeKb);
  EXPECT_EQ(g.param2, f.param2);
  // Each name breaks one rule: too few or too many numbers, no extension, a channel or first
  // parameter of 256, a second parameter of 2^32, an empty last number, a space inside, or a start
  // or end of 0.
  for (const char* bad : {"", "RF_", "RF_1_2_3_4_5_6_7", "RF_1_2_3_4_5_6_7_8.dat", "RF_256_2_3_4_5_6_7.dat",
                          "RF_1_2_3_4_256_6_7.dat", "RF_1_2_3_4_5_4294967296_7.dat", "RF_1_2_3_4_5_6_.dat",
                          "RF_1_ 2_3_4_5_6_7.dat", "RF_1_0_3_4_5_6_7.dat", "RF_1_2_0_4_5_6_7.dat"})
    EXPECT_FALSE(ParseRecordFileName(bad, &g)) << bad;
  EXPECT_TRUE(ParseRecordFileName("XY_1_2_3_4_5_6_7.x", &g)) << "the three leading characters are skipped";
}

TEST(HzdhRecordWire, SeekPositionAndCoveredSizeNeverDivideByZero) {
  struct Case {
    uint64_t offset, playSize, duration;
    uint32_t position;
  };
  // 60000 spread over 600 is 100 per unit of offset. An offset of 63 gives 6000, not 6300, so the
  // first units do not count, and an offset of 3 gives the lowest position, 1. A duration of 0
  // gives 1 too, the result never passes the play size, and a play size of 0 gives 0.
  for (Case c : {Case{3, 60000, 600, 1}, Case{63, 60000, 600, 6000}, Case{63, 60000, 0, 1},
                 Case{4000000000u, 4000000000u, 1, 4000000000u}, Case{10, 0, 600, 0}})
    EXPECT_EQ(SeekPosition(c.offset, c.playSize, c.duration), c.position) << c.offset << " " << c.duration;
  EXPECT_EQ(CoveredSize(60000, 300, 600), 30000u);
  EXPECT_EQ(CoveredSize(60000, 300, 0), 0u);
  // The plain product would be 1.2e19, more than a signed 64-bit number can hold, although the
  // result of 3000000000 fits in 32 bits.
  EXPECT_EQ(CoveredSize(4000000000u, 3000000000, 4000000000), 3000000000u) << "no 64-bit overflow";
}

TEST(HzdhRecordWire, PackedTimesRoundTripAndRefuseOutOfRange) {
  const int64_t t = int64_t(NPC_F_SYS_TimeParam_To_Timet(2026, 12, 26, 8, 30, 59));
  uint32_t p = 0;
  ASSERT_TRUE(TimetToPacked(t, &p));
  // The year is kept as 26, counted from 2000, and the second fills the lowest six bits. A year
  // before 2000 has no such form, hence the refusal of 1999 below.
  EXPECT_EQ(p, uint32_t(26) << 26 | 12u << 22 | 26u << 17 | 8u << 12 | 30u << 6 | 59u);
  EXPECT_EQ(PackedToTimet(p), t);
  EXPECT_FALSE(TimetToPacked(int64_t(NPC_F_SYS_TimeParam_To_Timet(1999, 12, 31, 0, 0, 0)), &p));
  EXPECT_EQ(PackedToTimet(0), -1) << "month 0";
  // The query spells the time out in separate fields instead of the packed form: a 16-bit year at
  // 9, then month, day and so on up to the second at 15. The last argument lands in byte 16.
  Bytes q = BuildRecordQuery(3, t, 2);
  ASSERT_EQ(q.size(), 32u);
  EXPECT_EQ(q[0], 0xA5);
  EXPECT_EQ(GetLe16(q, 9), 2026);
  EXPECT_EQ(q[11], 12);
  EXPECT_EQ(q[12], 26);
  EXPECT_EQ(q[15], 59);
  EXPECT_EQ(q[16], 2);
  // Six bits for the year reach 63, that is 2063, so 2070 cannot be packed. The whole message is
  // refused as empty rather than sent with a wrapped year.
  EXPECT_TRUE(BuildPlayback(0, t, int64_t(NPC_F_SYS_TimeParam_To_Timet(2070, 1, 1, 0, 0, 0)), 1, 2).empty())
      << "an end the packed form cannot hold";
}

}  // namespace
