// The XM wire format: request texts byte for byte, the packet head, the TCP
// framing at every split point, resynchronisation, and the parsed records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/protocols/XmCfgFixtures.h"
#include "npc/protocols/hzxm/NPC_PVM_DP_HZXM_ProPacket.h"
#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_TOOLS_Md5.h"
#include "tests/support/TestPaths.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of one XM packet: 0xFF, version, session at 4, message id at 14, body length at 16,
// all little-endian, and the body from 20. Tests that need a false length build the packet with an
// empty body and overwrite the word at 16.
Bytes Packet(uint16_t id, const std::string& body, uint32_t session = 0, uint8_t version = 1) {
  Bytes p(20 + body.size(), 0);
  p[0] = 0xFF;
  p[1] = version;
  npc::WrLe32(p.data() + 4, session);
  npc::WrLe16(p.data() + 14, id);
  npc::WrLe32(p.data() + 16, uint32_t(body.size()));
  std::memcpy(p.data() + 20, body.data(), body.size());
  return p;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Devices end their JSON with "\n\0", counted in the body length.
std::string Dev(const std::string& json) { return json + std::string("\n\0", 2); }

// Feeds bytes in the given pieces and collects every record.
std::vector<Bytes> Frame(const Bytes& stream, const std::vector<size_t>& cuts) {
  // Appends the stream piece by piece and takes out all records that are ready after each piece,
  // as a connection would. The cuts must ascend; two equal cuts give an empty piece, which is
  // allowed.
  NPC_C_PVM_DP_HZXM_RecvBuffer rx;
  std::vector<Bytes> out;
  Bytes rec;
  size_t pos = 0;
  std::vector<size_t> ends = cuts;
  // The end of the stream is the last cut, so an empty list of cuts feeds everything at once.
  ends.push_back(stream.size());
  for (size_t end : ends) {
    rx.Append(stream.data() + pos, end - pos);
    pos = end;
    while (NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(rx, rec)) out.push_back(rec);
  }
  return out;
}

// Pins the text down to its key order and spaces, and then the packet around it.
TEST(HzxmWire, LoginRequestByteForByte) {
  char buf[4096];
  const char* text = NPC_F_PVM_DP_HZXM_PGT_Generate_C1_LOGIN_REQ(buf, sizeof(buf), "admin", "");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text,
               "{ \"EncryptType\" : \"MD5\", \"LoginType\" : \"DVRIP-Web\", \"PassWord\" : \"tlJwpbo6\", "
               "\"UserName\" : \"admin\" }");
  Bytes p = NPC_F_PVM_DP_HZXM_PGT_CreateProDataPacket(NPC_D_PVM_DP_HZXM_C1_LOGIN_REQ, 0, text);
  // The id 1000 is 0x03E8, low byte first: E8 03. The text is shorter than 256 bytes, so its
  // length fits the first of the four length bytes.
  const uint8_t head[20] = {0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE8, 0x03,
                            uint8_t(std::strlen(text)), 0, 0, 0};
  ASSERT_EQ(p.size(), 20 + std::strlen(text));
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 20), Bytes(head, head + 20));
  EXPECT_EQ(std::string(p.begin() + 20, p.end()), text);  // no NUL on the wire
}

TEST(HzxmWire, PasswordDigest) {
  // The device's digest is eight characters, not the usual 32 hex digits of MD5; the ninth byte is
  // the closing zero.
  char d[9] = {};
  NPC_TOOLS_MD5_MD5Encrypt(d, "");
  EXPECT_STREQ(d, "tlJwpbo6");
}

TEST(HzxmWire, RequestTextsByteForByte) {
  // Each text gets a buffer of its own, because the comparison starts only after all of them have
  // been built. Static storage keeps the 48 KiB off the stack.
  static char b[12][4096];
  const size_t n = sizeof(b[0]);
  struct Case {
    const char* got;
    const char* want;
  };
  // The expected texts also show how numbers become words: stream 0 is "Main" and 1 is "Extra1".
  // In the serial-port case, 9600 and 8 land in the attribute list beside fixed values.
  const Case cases[] = {
      {NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_REQ(b[0], n, "0x0000001A"),
       "{ \"Name\" : \"KeepAlive\", \"SessionID\" : \"0x0000001A\" }"},
      {NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_RSP(b[1], n, 100, "0x1234"),
       "{ \"Name\" : \"KeepAlive\", \"Ret\" : 100, \"SessionID\" : \"0x1234\" }"},
      {NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_CLAIM(b[2], n, 3, 1, "S"),
       "{ \"Name\" : \"OPMonitor\", \"OPMonitor\" : { \"Action\" : \"Claim\", \"Parameter\" : { \"Channel\" : 3, "
       "\"CombinMode\" : \"NONE\", \"StreamType\" : \"Extra1\", \"TransMode\" : \"TCP\" } }, \"SessionID\" : \"S\" }"},
      {NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_REQ(b[3], n, "Start", 0, 0, "S"),
       "{ \"Name\" : \"OPMonitor\", \"OPMonitor\" : { \"Action\" : \"Start\", \"Parameter\" : { \"Channel\" : 0, "
       "\"CombinMode\" : \"NONE\", \"StreamType\" : \"Main\", \"TransMode\" : \"TCP\" } }, \"SessionID\" : \"S\" }"},
      {NPC_F_PVM_DP_HZXM_PGT_Generate_C21_GUARD_REQ(b[4], n, "S"), "{ \"SessionID\" : \"S\" }"},
      {NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_GET(b[5], n, "NetWork.NetCommon", "S"),
       "{ \"Name\" : \"NetWork.NetCommon\", \"SessionID\" : \"S\" }"},
      {NPC_F_PVM_DP_HZXM_PGT_Generate_C18_TIMEQUERY_REQ(b[6], n, "S"),
       "{ \"Name\" : \"OPTimeQuery\", \"SessionID\" : \"S\" }"},
      {NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_CHANNELTILE_SET(b[7], n, {"a", "b"}, "S"),
       "{ \"Name\" : \"ChannelTitle\", \"ChannelTitle\" : [ \"a\", \"b\" ], \"SessionID\" : \"S\" }"},
      {NPC_F_PVM_DP_HZXM_PGT_Generate_C16_TALK_CLAIM(b[8], n, "S"),
       "{ \"Name\" : \"OPTalk\", \"OPTalk\" : { \"Action\" : \"Claim\", \"AudioFormat\" : { \"BitRate\" : 128, "
       "\"EncodeType\" : \"G711_ALAW\", \"SampleBit\" : 8, \"SampleRate\" : 8000 } }, \"SessionID\" : \"S\" }"},
      {NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_SET_Uart(b[9], n, "RS485", "S", 9600, 8),
       "{ \"Name\" : \"Uart.RS485.[0]\", \"SessionID\" : \"S\", \"Uart.RS485.[0]\" : { \"Attribute\" : [ 9600, "
       "\"None\", 8, 1 ], \"DeviceNo\" : 1, \"NumberInMatrixs\" : 0, \"PortNo\" : 2, \"ProtocolName\" : "
       "\"Transparent\" } }"},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.got, nullptr);
    EXPECT_STREQ(c.got, c.want);
  }
}

// The texts are judged by a foreign JSON parser, so a mistake shared by the module's own writer
// and reader cannot hide.
TEST(HzxmWire, EveryRequestTextParsesAsJsonEvenWithHostileStrings) {
  // Strings from the user or the device, quotes, backslashes and control
  // characters included, are escaped.
  const char* s = "a\"b\\c\x01\td";
  // Copies, because the one buffer `b` is used again for every text.
  std::vector<std::string> texts;
  char b[4096];
  const size_t n = sizeof(b);
  // The ASSERT inside leaves this lambda, not the test; a refused text is reported and the
  // remaining ones are still built.
  auto keep = [&](const char* t) {
    ASSERT_NE(t, nullptr);
    texts.emplace_back(t);
  };
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C1_LOGIN_REQ(b, n, s, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_REQ(b, n, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C1_KEEPALIVE_RSP(b, n, 100, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_CLAIM(b, n, 255, 0, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_REQ(b, n, "Stop", 1, 1, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C13_PTZ_REQ(b, n, s, 2, 3, 4, 5, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C15_PLAY_CLAIM(b, n, "2026-01-02 03:04:05", s, "ByName", "2026-01-02 03:04:05", s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C15_PLAY_REQ(b, n, "Start", s, s, "ByTime", s, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C16_TALK_CLAIM(b, n, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C16_TALK_REQ(b, n, "Start", s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C17_FILESEARCH_REQ(b, n, s, 1, s, "*", "h264", s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C21_GUARD_REQ(b, n, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_GET(b, n, s, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C18_SYSMANAGER_REQ(b, n, s, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C18_TIMEQUERY_REQ(b, n, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_CHANNELTILE_GET(b, n, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_CHANNELTILE_SET(b, n, {s, "x", s}, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C19_DSIKMANAGER_REQ(b, n, 7, s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C27_TRANSPARENT_COMM_REQ(b, n, "Start", "RS232", s));
  keep(NPC_F_PVM_DP_HZXM_PGT_Generate_C3_CONFIG_SET_Uart(b, n, "RS232", s, 115200, 8));
  std::string dir = npc::test::MakeScratchDir("hzxm_json");
  std::string file = dir + "/texts.txt";
  {
    std::ofstream f(file, std::ios::binary);
    // One text a line works because line breaks inside a text would be escaped. A raw one would
    // split the text, and the parser would stumble over the halves.
    for (const std::string& t : texts) f << t << "\n";
  }
  // Python's parser refuses raw control characters by default, so the 0x01 and the tab in `s` must
  // arrive escaped. The login text has a user name and no session, hence the two accepted keys.
  std::string cmd = "python3 -c 'import json,sys\n"
                    "n=0\n"
                    "for l in open(sys.argv[1], encoding=\"utf-8\"):\n"
                    "  d=json.loads(l); n+=1\n"
                    "  assert \"SessionID\" in d or \"UserName\" in d, l\n"
                    "print(n)' " + file;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[64] = {};
  size_t got = fread(out, 1, sizeof(out) - 1, p);
  // A text that does not parse, or one with neither key, ends the script with an error status.
  ASSERT_EQ(::pclose(p), 0) << "python3 could not parse one of the texts";
  // The count shows that no text was lost on the way through the file.
  EXPECT_EQ(std::string(out, got), std::to_string(texts.size()) + "\n");
}

// A text cut to 40 bytes would no longer be JSON, so the function returns null instead of a
// shortened text.
TEST(HzxmWire, TextThatDoesNotFitIsRefused) {
  char b[40];
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_PGT_Generate_C14_MONITOR_CLAIM(b, sizeof(b), 0, 0, "S"), nullptr);
}

// TCP may cut the stream anywhere, also inside a head. Three kinds of packet, JSON, media and one
// without a body, must come out the same for each first cut, combined with second cuts seven bytes
// apart.
TEST(HzxmWire, FramingAtEverySplitPoint) {
  const Bytes a = Packet(NPC_D_PVM_DP_HZXM_C1_LOGIN_RSP,
                         Dev("{ \"AliveInterval\" : 21, \"ChannelNum\" : 4, \"DeviceType \" : \"DVR\", "
                             "\"ExtraChannel\" : 0, \"Ret\" : 100, \"SessionID\" : \"0x0000001A\" }"),
                         0x1A);
  // The length 10 is given because the media bytes contain zeros, at which a plain string would
  // end.
  const Bytes b = Packet(NPC_D_PVM_DP_HZXM_C14_MONITOR_DATA, std::string("\0\0\x01\xfd\x02\0\0\0xy", 10), 0x1A);
  const Bytes c = Packet(NPC_D_PVM_DP_HZXM_C15_PLAY_EOF, "");
  const Bytes stream = Cat({a, b, c});
  for (size_t k = 0; k <= stream.size(); ++k) {
    for (size_t m = k; m <= stream.size(); m += 7) {
      std::vector<Bytes> recs = Frame(stream, {k, m});
      ASSERT_EQ(recs.size(), 3u) << "cuts at " << k << " and " << m;
      // A JSON packet comes out as a parsed record with fields at fixed offsets, counted from
      // behind its 20-byte head, while media comes out unchanged.
      EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecInt(recs[0], NPC_D_HZXM_REC_LOGIN_RET), 100);
      EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecText(recs[0], NPC_D_HZXM_REC_LOGIN_SID, 32), "0x0000001A");
      EXPECT_EQ(recs[1], b);  // media: the whole packet
      EXPECT_EQ(recs[2].size(), 20u);
    }
  }
}

TEST(HzxmWire, LengthNearFourGigabytesDoesNotWrapAndLaterPacketsSurvive) {
  // 0xFFFFFFF0 + 20 wraps to 4 in 32 bits.
  Bytes bad = Packet(NPC_D_PVM_DP_HZXM_C14_MONITOR_DATA, "");
  npc::WrLe32(bad.data() + 16, 0xFFFFFFF0u);
  const Bytes good1 = Packet(NPC_D_PVM_DP_HZXM_C15_PLAY_EOF, "abc");
  // Bytes of the bad head look like heads with large bodies: the scan
  // settles once that much has arrived behind them.
  const Bytes good2 = Packet(NPC_D_PVM_DP_HZXM_C14_MONITOR_DATA, std::string(256 * 1024, '\x11'));
  std::vector<Bytes> recs = Frame(Cat({bad, good1, good2}), {});
  // The bad head yields no record, and both packets behind it are found although its length could
  // not be used to skip it.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(npc::RdLe16(recs[0].data() + 14), NPC_D_PVM_DP_HZXM_C15_PLAY_EOF);
  EXPECT_EQ(recs[1], good2);
}

TEST(HzxmWire, LargeHeadWaitsBelowTwoMebibytesAndIsDroppedAtIt) {
  struct Case {
    uint32_t body;
    bool waits;
  };
  // The limit is on the whole packet: 2097131 + 20 = 2097151 is still waited for, and one byte
  // more makes exactly 2097152 and is refused.
  for (const Case c : {Case{2097152 - 21, true}, Case{2097152 - 20, false}}) {
    Bytes head = Packet(NPC_D_PVM_DP_HZXM_C14_MONITOR_DATA, "");
    npc::WrLe32(head.data() + 16, c.body);
    NPC_C_PVM_DP_HZXM_RecvBuffer rx;
    rx.Append(head.data(), head.size());
    Bytes rec;
    EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(rx, rec));
    // Beyond the limit the head loses its first byte; the scan then waits.
    EXPECT_EQ(rx.Held(), c.waits ? 20u : 19u) << c.body;
  }
}

// An unasked search answer of 2 MB whose list holds only empty elements:
// the record is never grown for the count alone (it fails at the first
// element), and a real answer still gives every file.
TEST(HzxmWire, FileSearchAnswerGrowsWithTheElementsReadNotTheCount) {
  std::string list;
  while (list.size() < 2000000 - 200) list += "{},";
  // Removes the last comma, without which the list would not be valid JSON and the test would fail
  // for the wrong reason. What is left are 666,600 empty elements.
  list.pop_back();
  const std::string head = "{ \"Name\" : \"OPFileQuery\", \"Ret\" : " +
                           std::to_string(NPC_D_PVM_DP_HZXM_RET_OK) +
                           ", \"SessionID\" : \"0x1\", \"OPFileQuery\" : [ ";
  const Bytes empty = Packet(NPC_D_PVM_DP_HZXM_C17_FILESEARCH_RSP, Dev(head + list + " ] }"));
  NPC_PVM_HZXM_BYTES rec;
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(empty.data(), empty.size(), rec));
  // Capacity rather than size, since it still shows memory that was taken and then given up. A
  // file entry is at least 180 bytes, as its last field read here is at 176, so growing by the
  // count would need about 120 MB.
  EXPECT_LT(rec.capacity(), 64u * 1024);

  std::string files;
  for (int i = 0; i < 3; ++i) {
    files += std::string(i ? ", " : "") + "{ \"DiskNo\" : 0, \"SerialNo\" : " + std::to_string(i) +
             ", \"FileName\" : \"/idea0/2026-12-27/001/0" + std::to_string(i) +
             ".h264\", \"BeginTime\" : \"2026-12-27 10:00:00\", \"EndTime\" : "
             "\"2026-12-27 10:10:00\", \"FileLength\" : \"0x00001F40\" }";
  }
  const Bytes real = Packet(NPC_D_PVM_DP_HZXM_C17_FILESEARCH_RSP, Dev(head + files + " ] }"));
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(real.data(), real.size(), rec));
  // The exact size: head, fixed part and three entries, with no spare room left in the record.
  ASSERT_EQ(rec.size(), 20 + NPC_D_HZXM_REC_FILES_LIST + 3 * NPC_D_HZXM_REC_FILE_SIZE);
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecInt(rec, NPC_D_HZXM_REC_FILES_COUNT), 3);
  for (int i = 0; i < 3; ++i) {
    const size_t base = NPC_D_HZXM_REC_FILES_LIST + NPC_D_HZXM_REC_FILE_SIZE * size_t(i);
    EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecInt(rec, base + 4), i);
    EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecText(rec, base + 8, 128),
              "/idea0/2026-12-27/001/0" + std::to_string(i) + ".h264");
    // The device sends the length as hexadecimal text; "0x00001F40" is stored as the number 8000.
    EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecInt(rec, base + 176), 0x1F40);
  }
}

// The three bad packets have correct lengths, so the parser knows where the next one starts. One
// body is no JSON, one lacks required keys, and one has an id that is not known.
TEST(HzxmWire, BadPacketBetweenTwoGoodOnesIsDroppedAlone) {
  const Bytes g1 = Packet(NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_REQ, Dev("{ \"Name\" : \"KeepAlive\", \"SessionID\" : \"A\" }"));
  const Bytes notJson = Packet(NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_REQ, "{ \"Name\" : ");
  const Bytes missingKey = Packet(NPC_D_PVM_DP_HZXM_C14_MONITOR_CLAIM_RSP, Dev("{ \"Name\" : \"OPMonitor\" }"));
  const Bytes unknownId = Packet(1999, Dev("{ }"));
  const Bytes g2 = Packet(NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_REQ, Dev("{ \"Name\" : \"KeepAlive\", \"SessionID\" : \"B\" }"));
  for (const Bytes& bad : {notJson, missingKey, unknownId}) {
    // Frame() stops at the first call that returns nothing, so the parser must step over the bad
    // packet and deliver the second good one within the same call.
    std::vector<Bytes> recs = Frame(Cat({g1, bad, g2}), {});
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecText(recs[0], NPC_D_HZXM_REC_NAMESID_SID, 32), "A");
    EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecText(recs[1], NPC_D_HZXM_REC_NAMESID_SID, 32), "B");
  }
}

TEST(HzxmWire, GarbageBeforeAPacketResyncsOnceTheNextPacketBegins) {
  // The 0xFF at index 2 looks like the start of a head. Its length bytes, 0A 0B 0C 0D, read as
  // 0x0D0C0B0A, far above two mebibytes, so it is no candidate.
  const Bytes garbage = {0x00, 0x12, 0xFF, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0x01, 0x02, 0x03,
                         0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
  const Bytes p = Packet(NPC_D_PVM_DP_HZXM_C14_MONITOR_DATA, "0123456789");
  NPC_C_PVM_DP_HZXM_RecvBuffer rx;
  Bytes rec;
  Bytes front = Cat({garbage, p});
  rx.Append(front.data(), front.size());
  // After garbage, a complete packet is not enough: the byte behind it must look like another
  // start. With nothing behind it yet, the packet is held back.
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(rx, rec));
  EXPECT_EQ(rx.Held(), p.size());  // the garbage went; the unconfirmed candidate stays
  const uint8_t next = 0xFF;
  rx.Append(&next, 1);
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(rx, rec));
  EXPECT_EQ(rec, p);
  // The byte that confirmed the packet is not used up; it stays as the first byte of the next one.
  EXPECT_EQ(rx.Held(), 1u);
  // Bytes with no candidate head: only the last 22, which may still begin
  // one, are kept, and a packet behind them is found.
  NPC_C_PVM_DP_HZXM_RecvBuffer none;
  Bytes junk(100, 0x11);
  none.Append(junk.data(), junk.size());
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(none, rec));
  EXPECT_EQ(none.Held(), 22u);
  // The first packet is confirmed by the head of the second. After that the stream is in step
  // again, and the second is taken with nothing behind it.
  Bytes two = Cat({p, p});
  none.Append(two.data(), two.size());
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(none, rec));
  EXPECT_EQ(rec, p);
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(none, rec));
  EXPECT_EQ(none.Held(), 0u);
}

// Garbage, then a false head (0xFF, an id and a body length within the
// scan's bounds) whose packet would reach into the good packets behind it.
// Whole, the scan refuses it (its end is no packet start) and finds the good
// packets. A read that ends before that end leaves the false head at the
// front, waiting: it stays a candidate, and the next read must refuse it as
// the whole stream does, not take it as a packet (and the good ones with it).
TEST(HzxmWire, FalseHeadAtTheFrontOfASplitReadLosesNoPacket) {
  const Bytes junk = {0x01, 0x02, 0x03};
  // 60 bytes in all. Its filler is not 0xFF, so a false packet ending inside it does not end at
  // something that looks like a start.
  const Bytes p1 = Packet(NPC_D_PVM_DP_HZXM_C14_MONITOR_DATA, std::string(40, '\x21'));
  const Bytes p2 = Packet(NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_REQ, Dev("{ \"Name\" : \"KeepAlive\", \"SessionID\" : \"B\" }"));
  const Bytes p3 = Packet(NPC_D_PVM_DP_HZXM_C15_PLAY_EOF, "");
  struct Case {
    const char* name;
    uint16_t id;
    uint32_t body;  // the false packet ends this far into p1 (which follows its head)
  };
  // Each false length starts counting where p1 begins. A body of 30 ends 10 bytes into p1's body,
  // 60 + 25 ends 5 bytes into p2's text, and the last one ends 3 bytes into p3's head.
  const Case cases[] = {
      {"media head ending in the first packet's body", NPC_D_PVM_DP_HZXM_C14_MONITOR_DATA, 30},
      {"JSON head ending in the second packet's text", NPC_D_PVM_DP_HZXM_C1_LOGIN_RSP, uint32_t(p1.size() + 25)},
      {"head-only id ending in the third packet's head", NPC_D_PVM_DP_HZXM_C15_PLAY_EOF,
       uint32_t(p1.size() + p2.size() + 3)},
  };
  for (const Case& c : cases) {
    Bytes head = Packet(c.id, "");
    npc::WrLe32(head.data() + 16, c.body);
    const Bytes stream = Cat({junk, head, p1, p2, p3});
    // The stream fed in one piece gives the reference, which is itself checked first; each cut
    // version must then produce the same three records.
    const std::vector<Bytes> whole = Frame(stream, {});
    ASSERT_EQ(whole.size(), 3u) << c.name;
    EXPECT_EQ(whole[0], p1) << c.name;
    EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecText(whole[1], NPC_D_HZXM_REC_NAMESID_SID, 32), "B") << c.name;
    EXPECT_EQ(whole[2], p3) << c.name;
    for (size_t k = 0; k <= stream.size(); ++k)
      ASSERT_EQ(Frame(stream, {k}), whole) << c.name << ", cut at " << k;
    // The hardest split: the parser is called after every byte and must not settle for the false
    // head at any of these calls.
    std::vector<size_t> everyByte;
    for (size_t k = 1; k < stream.size(); ++k) everyByte.push_back(k);
    EXPECT_EQ(Frame(stream, everyByte), whole) << c.name << ", a byte at a time";
  }
}

TEST(HzxmWire, GarbageOneByteAtATimeIsNotKept) {
  // Each byte is looked at once: what cannot begin a packet does not pile up.
  NPC_C_PVM_DP_HZXM_RecvBuffer rx;
  Bytes rec;
  for (int i = 0; i < 20000; ++i) {
    const uint8_t b = uint8_t(i % 255);  // never 0xFF
    rx.Append(&b, 1);
    EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParserNextProPacket(rx, rec));
    // At most the 22 bytes kept as a possible start, and the one just added.
    ASSERT_LE(rx.Held(), 22u + 1) << i;
  }
}

TEST(HzxmWire, ReceiveBufferIsCapped) {
  NPC_C_PVM_DP_HZXM_RecvBuffer rx;
  Bytes chunk(1024 * 1024, 0x11);
  for (int i = 0; i < 4; ++i) rx.Append(chunk.data(), chunk.size());
  // Exactly four mebibytes are still held; the limit is passed by the first byte more.
  EXPECT_EQ(rx.Held(), 4u * 1024 * 1024);
  rx.Append(chunk.data(), 10);
  EXPECT_EQ(rx.Held(), 10u);  // emptied, then the new bytes
}

// Goes through the parser for single packets, without framing, to check which keys an answer needs
// and what a record holds.
TEST(HzxmWire, ParsedRecords) {
  Bytes rec;
  // A refused login: only Ret.
  Bytes p = Packet(NPC_D_PVM_DP_HZXM_C1_LOGIN_RSP, Dev("{ \"Ret\" : 106, \"SessionID\" : \"0x1\" }"));
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
  ASSERT_EQ(rec.size(), 20 + NPC_D_HZXM_REC_LOGIN_SIZE);
  // The length word in the record is that of the parsed fields, not the length of the JSON text it
  // came from.
  EXPECT_EQ(npc::RdLe32(rec.data() + 16), NPC_D_HZXM_REC_LOGIN_SIZE);
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecInt(rec, NPC_D_HZXM_REC_LOGIN_RET), 106);
  // The session id was in the refused answer, but it is not carried over.
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecText(rec, NPC_D_HZXM_REC_LOGIN_SID, 32), "");
  // A successful one needs every key.
  p = Packet(NPC_D_PVM_DP_HZXM_C1_LOGIN_RSP, Dev("{ \"Ret\" : 100, \"SessionID\" : \"0x1\" }"));
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
  // A text of 32 characters does not fit text[32]; it is never cut.
  p = Packet(NPC_D_PVM_DP_HZXM_C14_MONITOR_CLAIM_RSP,
             "{ \"Name\" : \"OPMonitor\", \"Ret\" : 100, \"SessionID\" : \"" + std::string(32, 'x') + "\" }");
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
  // Head-only ids, with or without a body.
  for (const std::string& body : {std::string(), std::string("anything")}) {
    p = Packet(NPC_D_PVM_DP_HZXM_C15_PLAY_EOF, body);
    ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
    EXPECT_EQ(rec.size(), 20u);
    // The body is dropped and the length word set to match, so the record stays consistent in
    // itself.
    EXPECT_EQ(npc::RdLe32(rec.data() + 16), 0u);
  }
  // A missing body where keys are required.
  p = Packet(NPC_D_PVM_DP_HZXM_C1_KEEPALIVE_RSP, "");
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
  // An alarm, through member paths.
  p = Packet(NPC_D_PVM_DP_HZXM_C21_ALARM_REQ,
             Dev("{ \"AlarmInfo\" : { \"Channel\" : 2, \"Event\" : \"VideoMotion\", \"StartTime\" : "
                 "\"2026-12-26 10:00:00\", \"Status\" : \"Start\" }, \"Name\" : \"AlarmInfo\", \"SessionID\" : \"S\" }"));
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecInt(rec, NPC_D_HZXM_REC_ALARM_CHANNEL), 2);
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecText(rec, NPC_D_HZXM_REC_ALARM_EVENT, 32), "VideoMotion");
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecText(rec, NPC_D_HZXM_REC_ALARM_STATUS, 20), "Start");
}

TEST(HzxmWire, FileSearchAnswer) {
  // Builds an answer with one file, so that each case below changes just the Ret value, the
  // session or the file name.
  auto answer = [](int ret, const std::string& sid, const std::string& name) {
    return Packet(NPC_D_PVM_DP_HZXM_C17_FILESEARCH_RSP,
                  Dev("{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : [ { \"BeginTime\" : \"2026-12-26 10:00:00\", "
                      "\"DiskNo\" : 0, \"EndTime\" : \"2026-12-26 10:10:00\", \"FileLength\" : \"0x00012A00\", "
                      "\"FileName\" : \"" + name + "\", \"SerialNo\" : 3 } ], \"Ret\" : " + std::to_string(ret) +
                      ", \"SessionID\" : \"" + sid + "\" }"));
  };
  Bytes rec;
  Bytes p = answer(100, "0x1A", "/idea0/2026-12-26/001/10.00.00-10.10.00[R][@2a][0].h264");
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
  ASSERT_EQ(NPC_F_PVM_DP_HZXM_RecInt(rec, NPC_D_HZXM_REC_FILES_COUNT), 1);
  const size_t f = NPC_D_HZXM_REC_FILES_LIST;
  // Offsets inside a file entry: serial number at 4, name at 8, begin time at 136, length at 176.
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecInt(rec, f + 4), 3);
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecText(rec, f + 136, 20), "2026-12-26 10:00:00");
  EXPECT_EQ(uint32_t(NPC_F_PVM_DP_HZXM_RecInt(rec, f + 176)), 0x12A00u);
  // Ret other than 100: no files, whatever the list holds.
  p = answer(101, "0x1A", "x");
  // A refusal is still a valid record, so whoever asked gets an answer with zero files rather than
  // none.
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecInt(rec, NPC_D_HZXM_REC_FILES_COUNT), 0);
  // A 40-character session id is cut to 31.
  p = answer(100, std::string(40, 's'), "x");
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
  // 31 characters and the closing zero fill the 32-byte field. Elsewhere a session id that is too
  // long fails the packet, as with the monitor claim in ParsedRecords; here it is shortened.
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecText(rec, 0, 32), std::string(31, 's'));
  // A file name of 128 characters fails the whole answer.
  p = answer(100, "0x1A", std::string(128, 'n'));
  // A shortened name would no longer identify the file on the device. The field has 128 bytes, so
  // 127 characters are the most it can take.
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
}

TEST(HzxmWire, ConfigurationAnswerKeepsItsText) {
  // An item whose keys are missing fails the whole answer.
  Bytes rec;
  Bytes p = Packet(NPC_D_PVM_DP_HZXM_C3_CONFIG_GET_RSP,
                   Dev("{ \"Name\" : \"NetWork.NetCommon\", \"NetWork.NetCommon\" : { }, \"Ret\" : 100, "
                       "\"SessionID\" : \"S\" }"));
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
  const std::string body = Dev(xmfix::NetCommon());
  p = Packet(NPC_D_PVM_DP_HZXM_C3_CONFIG_GET_RSP, body);
  ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
  // The record is the head, a fixed part and then the answer's JSON text, so a later write can
  // change the device's own object and keep keys the module does not know.
  ASSERT_EQ(rec.size(), 20 + NPC_D_HZXM_REC_CONFIG_FIXED + body.size());
  EXPECT_EQ(NPC_F_PVM_DP_HZXM_RecInt(rec, NPC_D_HZXM_REC_CFG_ITEM), 101);
  // The last word of the fixed part gives the length of the text that follows.
  EXPECT_EQ(size_t(NPC_F_PVM_DP_HZXM_RecInt(rec, NPC_D_HZXM_REC_CONFIG_FIXED - 4)), body.size());
  // The text is kept byte for byte, with the line break and the zero that the device put at its
  // end.
  EXPECT_EQ(std::string(rec.end() - long(body.size()), rec.end()), body);
  p = Packet(NPC_D_PVM_DP_HZXM_C3_CONFIG_GET_RSP, Dev("{ \"Name\" : \"Other\", \"Ret\" : 100, \"SessionID\" : \"S\" }"));
  // An item name outside the known ones fails, even though Ret and session are in order.
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_ParserSinglePacket(p.data(), p.size(), rec));
}

TEST(HzxmWire, AddressForms) {
  struct Case {
    const char* xm;
    const char* dotted;  // null: refused
  };
  // The hexadecimal digits hold the address backwards: 0A 02 00 C0 read from the end is 192, 0, 2,
  // 10. The refused forms lack the prefix, have seven digits, contain a letter beyond F, or start
  // with a wrong prefix.
  const Case cases[] = {{"0x0A0200C0", "192.0.2.10"}, {"0xFFFFFFFF", "255.255.255.255"}, {"0A0200C0", nullptr},
                        {"0x0A0200C", nullptr},       {"0x0A0200CG", nullptr},           {"1x0A0200C0", nullptr}};
  for (const Case& c : cases) {
    char out[16] = {};
    EXPECT_EQ(NPC_F_PVM_DP_HZXM_PPR_TransXmIpaddrStrToCommIpaddrStr(c.xm, out), c.dotted ? 1 : 0) << c.xm;
    if (c.dotted) {
      EXPECT_STREQ(out, c.dotted);
      char back[16] = {};
      // Converting back must give the same text, with capital digits and leading zeros.
      ASSERT_TRUE(NPC_F_PVM_DP_HZXM_PPR_TransCommIpaddrStrToXmIpaddrStr(c.dotted, back));
      EXPECT_STREQ(back, c.xm);
    }
  }
  char out[16];
  // 256 does not fit the two digits of one address byte, so the address is refused.
  EXPECT_FALSE(NPC_F_PVM_DP_HZXM_PPR_TransCommIpaddrStrToXmIpaddrStr("256.1.1.1", out));
}

}  // namespace
