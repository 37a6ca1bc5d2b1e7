// The GZJK wire format: the preambles, the 36-byte head of every request,
// the reply normalisation and the parser's limits, and the A-law helpers
// (decode checked against FFmpeg's pcm_alaw decoder).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "npc/bus/NPC_PVM_AudioCodec.h"
#include "npc/protocols/gzjk/NPC_PVM_DP_GZJK_ProPacket.h"
#include "tests/protocols/DpFakeBus.h"
#include "tests/support/TestPaths.h"

using npc::gzjk::Bytes;
using npc::test::kit::GetLe16;
using npc::test::kit::GetLe32;
using npc::test::kit::PutLe32;
using npc::test::kit::Shell;

namespace {

// Every field is written little-endian and the bytes not set here stay 0. The length at offset 12
// is taken from the body, so a test that needs a head announcing more than it carries overwrites
// that offset afterwards.
Bytes Head(uint32_t magic, uint32_t op, const Bytes& body, uint32_t frameLen = 0, uint32_t type = 0) {
  Bytes m(36, 0);
  PutLe32(m, 0, magic);
  PutLe32(m, 8, op);
  PutLe32(m, 12, uint32_t(body.size()));
  PutLe32(m, 16, frameLen);
  PutLe32(m, 20, type);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Reads up to the first zero byte, so the field at off must be terminated inside the message. A
// field filled to its last byte would run on into the next one.
std::string Str(const Bytes& m, size_t off) { return std::string(reinterpret_cast<const char*>(&m[off])); }

TEST(GzjkWire, PreamblesAreTheFixedTexts) {
  // This line already ends in CR LF. The short preamble adds two more pairs, so its text ends in
  // three, and the comparison is byte for byte, double spaces included.
  const std::string accept = "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_ShortPreamble(),
            "GET /cgi-bin/video_stream.cgi HTTP/1.1 \r\nHost: 127.0.0.1 Connection: keep-alive  " + accept + "\r\n\r\n");
  const std::string longText = NPC_F_PVM_DP_GZJK_LongPreamble();
  const std::string want = "GET /cgi-bin/video_stream.cgi HTTP/1.1 \r\nHost: " +
                           NPC_F_PVM_DP_GZJK_PreambleSettings().sHost + " Connection: keep-alive  " + accept +
                           "User-Agent: " + NPC_F_PVM_DP_GZJK_PreambleSettings().sUserAgent + "\r\n" +
                           "Accept-Encoding: gzip,deflate,sdch\r\nAccept-Language: en-US,en;q=0.8\r\n"
                           "Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.3\r\n"
                           "Cookie: language=simple_chinese; pc=0; noshow=0; browser=1\r\n\r\n\r\n";
  EXPECT_EQ(longText, want);
  EXPECT_NE(NPC_F_PVM_DP_GZJK_PreambleSettings().sHost.find(":8080"), std::string::npos);
}

TEST(GzjkWire, EveryRequestHasItsHeadAndSize) {
  struct Case {
    const char* name;
    NPC_BOOL ok;
    Bytes m;
    uint32_t magic, op;
    size_t total;
    Bytes body;  // expected body prefix
  };
  // The generators fill this array while the table below is being built. A braced list is
  // evaluated left to right, so each call has written its message before the next member copies
  // it. Swapping the ok and m members would copy empty messages.
  Bytes m[18];
  // The totals are the 36-byte head plus fixed fields: verify is 36 + 2 * 14 = 64, password 36 + 3
  // * 14 = 78, wifi 36 + 32 + 32 + 12 = 112, time 36 + 9 * 4 = 72 and talk 36 + 1024 = 1060. The
  // arguments of start video (3, 1) and start talk (5, 6, 7) do not show in the one body byte
  // expected.
  const Case cases[] = {
      {"login", NPC_F_PVM_DP_GZJK_PGT_Generate_LOGIN_REQ(&m[0]), m[0], 0x4F5F4B4A, 0, 36, {}},
      {"start video", NPC_F_PVM_DP_GZJK_PGT_Generate_START_VIDEO_REQ(3, 1, &m[1]), m[1], 0x4F5F4B4A, 4, 37, {0}},
      {"stop video", NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_VIDEO_REQ(&m[2]), m[2], 0x4F5F4B4A, 6, 36, {}},
      {"start audio", NPC_F_PVM_DP_GZJK_PGT_Generate_START_AUDIO_REQ(&m[3]), m[3], 0x4F5F4B4A, 8, 37, {0}},
      {"stop audio", NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_AUDIO_REQ(&m[4]), m[4], 0x4F5F4B4A, 10, 36, {}},
      {"start talk", NPC_F_PVM_DP_GZJK_PGT_Generate_START_TALK(5, 6, 7, &m[5]), m[5], 0x4F5F4B4A, 11, 37, {1}},
      {"stop talk", NPC_F_PVM_DP_GZJK_PGT_Generate_STOP_TALK(&m[6]), m[6], 0x4F5F4B4A, 13, 36, {}},
      {"ptz", NPC_F_PVM_DP_GZJK_PGT_Generate_PTZ_REQ(92, 7, &m[7]), m[7], 0x4F5F4B4A, 14, 37, {92}},
      {"ptz c2", NPC_F_PVM_DP_GZJK_PGT_Generate_PTZ_C2_REQ(2, 75, &m[8]), m[8], 0x4F5F4B4A, 15, 38, {2, 75}},
      {"video param", NPC_F_PVM_DP_GZJK_PGT_Generate_GET_VIDEO_PARAM_REQ(6, &m[9]), m[9], 0x4F5F4B4A, 22, 37, {6}},
      {"wifi list", NPC_F_PVM_DP_GZJK_PGT_Generate_GET_WIFIAP_LIST(&m[10]), m[10], 0x4F5F4B4A, 33, 36, {}},
      {"rec files", NPC_F_PVM_DP_GZJK_PGT_Generate_QUERY_RECFILE(nullptr, nullptr, 1, &m[11]), m[11], 0x4F5F4B4A, 47,
       36, {}},
      {"keep-alive", NPC_F_PVM_DP_GZJK_PGT_Generate_KEEPALIVE_REQ(&m[12]), m[12], 0x4F5F4B4A, 255, 36, {}},
      {"verify", NPC_F_PVM_DP_GZJK_PGT_Generate_USER_VERIFY_REQ("admin", "1234", &m[13]), m[13], 0x4F5F4B4A, 2, 64,
       {'a', 'd', 'm', 'i', 'n', 0}},
      {"password", NPC_F_PVM_DP_GZJK_PGT_Generate_MODIFY_DEV_PWD("admin", "old", "new", &m[14]), m[14], 0x4F5F4B4A, 27,
       78, {'a'}},
      {"set wifi", NPC_F_PVM_DP_GZJK_PGT_Generate_SET_WIFI("net", "key", "MANAGED", "WPA2_PSK_AES", &m[15]), m[15],
       0x4F5F4B4A, 35, 112, {'n', 'e', 't', 0}},
      {"time", NPC_F_PVM_DP_GZJK_PGT_Generate_GET_SYNCHRONOUS_TIME_REQ(&m[16]), m[16], 0x4F5F4B4A, 26, 72, {}},
      {"talk", NPC_F_PVM_DP_GZJK_PGT_Generate_SendTalkMediaDataToDev(nullptr, 0, &m[17]), m[17], 0x565F4B4A, 3, 1060,
       {0xD5 ^ 0xD5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.ok, 1);
    // Stops here on a wrong size, since the checks below index into the message without testing
    // its bounds.
    ASSERT_EQ(c.m.size(), c.total);
    EXPECT_EQ(GetLe32(c.m, 0), c.magic);
    EXPECT_EQ(GetLe32(c.m, 8), c.op);
    // The length field counts the body alone: 28 for the 64-byte verify request.
    EXPECT_EQ(GetLe32(c.m, 12), c.total - 36);
    for (size_t i : {4u, 16u, 20u, 24u, 28u, 32u}) EXPECT_EQ(GetLe32(c.m, i), 0u) << i;
    for (size_t i = 0; i < c.body.size(); ++i) EXPECT_EQ(c.m[36 + i], c.body[i]) << i;
  }
  // Field positions of the texts.
  EXPECT_EQ(Str(m[13], 36), "admin");
  // Account texts sit in 14-byte fields, so the second starts at 36 + 14 = 50 and the third at 64.
  EXPECT_EQ(Str(m[13], 50), "1234");
  EXPECT_EQ(Str(m[14], 36), "admin");
  EXPECT_EQ(Str(m[14], 50), "old");
  EXPECT_EQ(Str(m[14], 64), "new");
  EXPECT_EQ(Str(m[15], 36), "net");
  // The wifi name and key take 32 bytes each, so the key starts at 36 + 32 = 68 and the mode and
  // authentication bytes follow at 100 and 101.
  EXPECT_EQ(Str(m[15], 68), "key");
  EXPECT_EQ(m[15][100], 1);
  EXPECT_EQ(m[15][101], 10);
  for (size_t i = 102; i < 112; ++i) EXPECT_EQ(m[15][i], 0);
}

TEST(GzjkWire, TextsThatDoNotFitAreRefused) {
  Bytes m;
  // One character below and one at the field size: 13 and 14 for the 14-byte account fields, 31
  // and 32 for the 32-byte wifi fields. The longest accepted text still leaves room for its
  // terminating zero.
  const std::string t13(13, 'x'), t14(14, 'x'), t31(31, 'y'), t32(32, 'y');
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_PGT_Generate_MODIFY_DEV_PWD(t13, t13, t13, &m), 1);
  // The last field covers bytes 64 to 77 of a 78-byte message. With 13 characters the zero at byte
  // 77 is what ends this read inside the buffer.
  EXPECT_EQ(Str(m, 64), t13);
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_PGT_Generate_MODIFY_DEV_PWD("admin", "old", t14, &m), 0);
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_PGT_Generate_USER_VERIFY_REQ(t14, "pw", &m), 0);
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_PGT_Generate_SET_WIFI(t31, t31, "NULL", "NONE", &m), 1);
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_PGT_Generate_SET_WIFI(t32, "k", "NULL", "NONE", &m), 0);
}

TEST(GzjkWire, WifiModeAndAuthenticationCodes) {
  // A mode text outside the first three, the empty one included, is not refused but gets the same
  // code as ADHOC.
  const std::pair<const char*, int> modes[] = {{"NULL", 0}, {"MANAGED", 1}, {"ADHOC", 2}, {"other", 2}, {"", 2}};
  for (auto [text, code] : modes) {
    Bytes m;
    ASSERT_EQ(NPC_F_PVM_DP_GZJK_PGT_Generate_SET_WIFI("s", "k", text, "NONE", &m), 1);
    EXPECT_EQ(m[100], code) << text;
  }
  // The position in this list is the wire code, so the order matters. The loop checks both
  // directions, text to code and code to text.
  const char* names[] = {"INVALID", "NONE", "WEP", "WPA_TKIP", "WPA_AES", "WPA2_TKIP", "WPA2_AES",
                         "WPA_PSK_TKIP", "WPA_PSK_AES", "WPA2_PSK_TKIP", "WPA2_PSK_AES"};
  for (int i = 0; i < 11; ++i) {
    Bytes m;
    ASSERT_EQ(NPC_F_PVM_DP_GZJK_PGT_Generate_SET_WIFI("s", "k", "NULL", names[i], &m), 1);
    EXPECT_EQ(m[101], i) << names[i];
    EXPECT_STREQ(NPC_F_PVM_DP_GZJK_WifiAuthText(NPC_BYTE(i)), names[i]);
  }
  Bytes m;
  ASSERT_EQ(NPC_F_PVM_DP_GZJK_PGT_Generate_SET_WIFI("s", "k", "NULL", "WPA3", &m), 1);
  // An unknown authentication name still yields a message, with the code of WPA_AES.
  EXPECT_EQ(m[101], 4);
  // 11 is the first code past the table. The answer must be an empty string, because a null
  // pointer would not compare equal here.
  EXPECT_STREQ(NPC_F_PVM_DP_GZJK_WifiAuthText(11), "");
  EXPECT_STREQ(NPC_F_PVM_DP_GZJK_WifiModeText(2), "ADHOC");
}

TEST(GzjkWire, TimeRequestUnderFixedZones) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned. After this, old only tells
  // whether the variable existed.
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    time_t when;
    // Second, minute, hour, day, month from 1, full year, weekday from Sunday = 0, day of the year
    // from 0, and the summer time flag. Unlike struct tm, the month and year are stored without an
    // offset.
    int32_t want[9];
  };
  const Case cases[] = {
      // 09:05:07 on Monday, 3 March 2014.
      {"UTC0", 1393837507, {7, 5, 9, 3, 3, 2014, 1, 61, 0}},
      // The same instant in Central Europe (winter), and a summer one.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1393837507, {7, 5, 10, 3, 3, 2014, 1, 61, 0}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1404378000, {0, 0, 11, 3, 7, 2014, 4, 183, 1}},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library reread TZ. Without it the conversion could go on using the zone of the
    // previous case.
    tzset();
    Bytes m;
    ASSERT_EQ(NPC_F_PVM_DP_GZJK_PGT_Generate_GET_SYNCHRONOUS_TIME_REQ(c.when, &m), 1);
    ASSERT_EQ(m.size(), 72u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(int32_t(GetLe32(m, 36 + 4 * size_t(i))), c.want[i]) << c.tz << " " << i;
  }
  // TZ belongs to the whole process, so later tests would see the change. A variable that was
  // absent is removed again, since an empty TZ is not the same as none.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(GzjkWire, TalkMessageCarriesOneThousandTwentyFourSamples) {
  std::vector<uint8_t> pcm(2048);
  for (size_t i = 0; i < 1024; ++i) {
    // Runs from -30000 to 1023 * 61 - 30000 = 32403, so both signs and a wide span of levels are
    // covered without leaving the 16-bit range.
    const int16_t s = int16_t(int(i) * 61 - 30000);
    pcm[2 * i] = uint8_t(s);
    pcm[2 * i + 1] = uint8_t(uint16_t(s) >> 8);
  }
  Bytes m;
  ASSERT_EQ(NPC_F_PVM_DP_GZJK_PGT_Generate_SendTalkMediaDataToDev(pcm.data(), pcm.size(), &m), 1);
  ASSERT_EQ(m.size(), 1060u);
  for (size_t i = 0; i < 1024; ++i) EXPECT_EQ(m[36 + i], encode(int16_t(GetLe16(pcm, 2 * i)))) << i;
  // Fewer samples: the rest of the body stays 0.
  ASSERT_EQ(NPC_F_PVM_DP_GZJK_PGT_Generate_SendTalkMediaDataToDev(pcm.data(), 21, &m), 1);
  ASSERT_EQ(m.size(), 1060u);
  // 21 bytes hold ten whole samples and one odd byte, which is ignored. Sample 9, from bytes 18
  // and 19, is the last one encoded.
  EXPECT_EQ(m[36 + 9], encode(int16_t(GetLe16(pcm, 18))));
  // The padding is a plain 0 byte, not the code of a silent sample, which would be 0xD5.
  for (size_t i = 10; i < 1024; ++i) EXPECT_EQ(m[36 + i], 0) << i;
}

// ---- parser

TEST(GzjkParser, OneAndAHalfPacketsYieldOne) {
  Bytes a = Head(0x4F5F4B4A, 3, {0, 0, 0, 0}), b = Head(0x4F5F4B4A, 5, Bytes(8, 1));
  Bytes buf = a;
  // 20 bytes are less than a head, so the second packet's length field is only partly trustworthy
  // at best and the parser has to keep the bytes and wait.
  buf.insert(buf.end(), b.begin(), b.begin() + 20);
  Bytes out;
  ASSERT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 1);
  EXPECT_EQ(out, a);
  EXPECT_EQ(buf, Bytes(b.begin(), b.begin() + 20));
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 0);
  buf.insert(buf.end(), b.begin() + 20, b.end());
  ASSERT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 1);
  EXPECT_EQ(out, b);
  EXPECT_TRUE(buf.empty());
}

TEST(GzjkParser, GarbageBeforeAPacketGoesOnlyOnceThePacketIsWhole) {
  Bytes p = Head(0x4F5F4B4A, 23, {6, 25});
  Bytes buf(10, 0xEE);
  buf.insert(buf.end(), p.begin(), p.end() - 1);
  Bytes out;
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 0);
  EXPECT_EQ(buf.size(), 10 + p.size() - 1);  // unchanged while incomplete
  buf.push_back(p.back());
  // A single call removes both the ten garbage bytes and the packet behind them.
  ASSERT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 1);
  EXPECT_EQ(out, p);
  EXPECT_TRUE(buf.empty());
}

TEST(GzjkParser, UnknownOpcodeIsConsumedWithoutOutput) {
  Bytes p = Head(0x4F5F4B4A, 77, Bytes(5, 9)), next = Head(0x4F5F4B4A, 3, {1, 0, 0, 0});
  Bytes buf = p;
  buf.insert(buf.end(), next.begin(), next.end());
  // Filled beforehand to show that the parser clears the output. A return of 1 therefore means
  // that something was consumed, and a caller must also check whether out is empty.
  Bytes out = {1, 2, 3};
  ASSERT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(buf, next);
}

TEST(GzjkParser, HugeHeadsAndGarbageAreDropped) {
  // A head announcing 3,000,000 bytes with 100 buffered: the buffer goes.
  Bytes buf = Head(0x565F4B4A, 1, {});
  PutLe32(buf, 12, 3000000);
  buf.resize(100, 7);
  Bytes out;
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 0);
  EXPECT_TRUE(buf.empty());
  // Below 2 MB it is waited for.
  buf = Head(0x565F4B4A, 1, {});
  // With the 36-byte head this makes 0x200000 - 1 bytes, the largest total under 2 MB.
  PutLe32(buf, 12, 0x200000 - 37);
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 0);
  EXPECT_EQ(buf.size(), 36u);
  // Behind garbage a start must announce less than 1 MB to count.
  Bytes big = Head(0x4F5F4B4A, 1, {});
  PutLe32(big, 12, 0x100000);
  buf = Bytes(3, 1);
  buf.insert(buf.end(), big.begin(), big.end());
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_PPR_GetErrorNextFullPacket(buf), 0);
  EXPECT_EQ(buf.size(), 39u);
  // 2 MB without any packet start: all but a possible head's start go.
  buf.assign(0x200000, 0x41);
  EXPECT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 0);
  // 35 is one byte short of a head, so a head cut off at the end of the buffer can still be
  // completed by the next data.
  EXPECT_EQ(buf.size(), 35u);
  Bytes p = Head(0x4F5F4B4A, 3, {0, 0, 0, 0});
  buf.insert(buf.end(), p.begin(), p.end());
  ASSERT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 1);
  EXPECT_EQ(out, p);
}

TEST(GzjkParser, RepliesAreNormalisedToTheirBodySizes) {
  struct Case {
    uint32_t op;
    size_t sent, want;
  };
  // Columns are opcode, body size sent and body size expected. A short login body of 10 is padded
  // to 28 and one of 40 is cut to 28, while opcode 34 keeps its size, both at 76 and at 0.
  const Case cases[] = {{1, 28, 28}, {1, 10, 28}, {1, 40, 28}, {3, 2, 4},  {5, 8, 8},   {9, 0, 8},
                        {12, 9, 8},  {23, 2, 2},  {23, 1, 2},  {28, 4, 4}, {34, 76, 76}, {37, 4, 4},
                        {51, 60, 60}, {34, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " sent " << c.sent);
    Bytes body(c.sent);
    for (size_t i = 0; i < c.sent; ++i) body[i] = uint8_t(i + 1);
    Bytes buf = Head(0x4F5F4B4A, c.op, body), out;
    ASSERT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 1);
    ASSERT_EQ(out.size(), 36 + c.want);
    EXPECT_EQ(GetLe32(out, 8), c.op);
    // The bytes sent start at 1 and none is 0, so padding cannot be mistaken for payload.
    for (size_t i = 0; i < c.want; ++i) EXPECT_EQ(out[36 + i], i < c.sent ? uint8_t(i + 1) : 0) << i;
    EXPECT_TRUE(buf.empty());
  }
  // Media packets are handed on whole.
  Bytes v = Head(0x565F4B4A, 1, Bytes(300, 0x5A), 900, 1), buf = v, out;
  // The body holds 300 of the 900 bytes announced for the frame, so the parser passes on single
  // pieces and does not join them.
  ASSERT_EQ(NPC_F_PVM_DP_GZJK_PPR_ParserNextProPacket(buf, out), 1);
  EXPECT_EQ(out, v);
}

// ---- A-law

TEST(GzjkAlaw, DecodeEqualsFfmpegForAllCodes) {
  ASSERT_TRUE(npc::test::HaveTool("ffmpeg")) << "ffmpeg is installed by scripts/setup";
  const std::string dir = npc::test::MakeScratchDir("gzjk_alaw");
  Bytes codes(256);
  for (int i = 0; i < 256; ++i) codes[size_t(i)] = uint8_t(i);
  {
    FILE* f = std::fopen((dir + "/codes.al").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(codes.data(), 1, codes.size(), f);
    std::fclose(f);
  }
  // Raw A-law has no header, so format, rate and channel count must be given. 256 codes become 256
  // two-byte samples, hence 512 bytes.
  const std::string pcm =
      Shell("ffmpeg -v error -f alaw -ar 8000 -ac 1 -i " + dir + "/codes.al -f s16le -acodec pcm_s16le -");
  ASSERT_EQ(pcm.size(), 512u);
  Bytes mine(512);
  EXPECT_EQ(G711_Decode(mine.data(), codes.data(), 256), 512);
  for (int i = 0; i < 256; ++i) {
    // The casts to uint8_t come first because char may be signed, and a sign-extended low byte
    // would overwrite the high byte in the OR.
    const int16_t ref = int16_t(uint8_t(pcm[size_t(2 * i)]) | uint8_t(pcm[size_t(2 * i + 1)]) << 8);
    EXPECT_EQ(decode(uint8_t(i)), ref) << i;
    EXPECT_EQ(int16_t(GetLe16(mine, size_t(2 * i))), ref) << i;
  }
}

TEST(GzjkAlaw, EncodeFixedValuesAndRoundTripOverEveryInput) {
  EXPECT_EQ(encode(-32768), 0x2A);
  EXPECT_EQ(encode(-32635), 0x2A);
  EXPECT_EQ(encode(0), 0xD5);
  EXPECT_EQ(decode(0xD5), 8);
  EXPECT_EQ(decode(0x55), -8);
  EXPECT_EQ(encode(32767), encode(32635));
  EXPECT_EQ(encode(-16), 0x54);  // by magnitude: no bias on negative samples
  // Every code survives a round trip; every sample comes back within half
  // its quantisation step (the top interval clips at 32,635), the sign
  // kept, and coding is monotonic.
  for (int c = 0; c < 256; ++c) EXPECT_EQ(encode(decode(uint8_t(c))), c) << c;
  int prev = -40000;
  // The counter is an int because an int16_t could never exceed 32767 and the loop would not end.
  for (int x = -32768; x <= 32767; ++x) {
    const int y = decode(encode(int16_t(x)));
    const int mag = std::min(std::abs(x), 32635);
    int seg = 0;
    while (seg < 7 && mag >= (256 << seg)) ++seg;
    // Half a step is 8 in the two lowest segments and doubles with each one above. For a magnitude
    // of 1000, seg ends at 2 and half is 8 << 1 = 16.
    const int half = seg == 0 ? 8 : 8 << (seg - 1);
    ASSERT_LE(std::abs(std::abs(y) - mag), half) << x;
    if (x != 0) {
      ASSERT_EQ(y < 0, x < 0) << x;
    }
    // prev starts below the 16-bit range, so the first sample passes. Equal neighbours are allowed
    // because many inputs share a code.
    ASSERT_GE(y, prev) << x;
    prev = y;
    // Positive samples code as the shared encoder does.
    if (x >= 0) {
      ASSERT_EQ(encode(int16_t(x)), linear2alaw(int16_t(x))) << x;
    }
  }
  Bytes pcm = {0x00, 0x80, 0x00, 0x00, 0xFF};  // -32768, 0, one odd byte
  Bytes a(2);
  // The length is in bytes and the result in codes: 5 bytes give 2, and the output has room for no
  // more.
  EXPECT_EQ(G711_EnCode(a.data(), pcm.data(), NPC_INT(pcm.size())), 2);
  EXPECT_EQ(a, (Bytes{0x2A, 0xD5}));
}

}  // namespace
