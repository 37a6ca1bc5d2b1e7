// The ZVSP wire format: every request byte for byte against fixtures written
// from the layout tables, the catalogue lengths, list-length checks, framing,
// the resynchronisation scan, the codec maps and the login digest (checked
// against md5sum).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_ProMsg.h"
#include "tests/protocols/ZvspFakeBus.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;

namespace {

// A fixture: zeros of the given length, the head, then fields by offset.
struct Fix {
  // The message being built. Tests take it out with .b at the end of a setter chain and compare or
  // alter the raw bytes.
  Bytes b;
  // The head takes 20 bytes: magic at 0, total length at 4, message id at 8 and trans at 12. Bytes
  // 10, 11 and 16 to 19 keep the zero fill, so a builder that puts something there fails the
  // comparison. total counts the head as well as the body.
  Fix(uint16_t id, size_t total, uint32_t trans = 0) : b(total, 0) {
    PutLe32(b, 0, 0xFFFFEEEE);
    PutLe32(b, 4, uint32_t(total));
    PutLe16(b, 8, id);
    PutLe32(b, 12, trans);
  }
  // Offsets count from the start of the message, not of the body, so the first body field stands
  // at 20. Returning *this lets one expression set several fields.
  Fix& u32(size_t off, uint32_t v) { PutLe32(b, off, v); return *this; }
  Fix& u16(size_t off, uint16_t v) { PutLe16(b, off, v); return *this; }
  // Copies the characters without a terminator; the zero fill serves as padding. "admin" at 20
  // fills bytes 20 to 24 and leaves 25 to 51 zero. off + s.size() must stay within total, as the
  // vector is indexed directly.
  Fix& text(size_t off, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) b[off + i] = uint8_t(s[i]);
    return *this;
  }
};

// Spells the four bytes out instead of using Fix, so the byte order is proved independently of
// PutLe32, on which the fixtures rest.
TEST(ZvspWire, HeadMagicIsLittleEndianOnTheWire) {
  Bytes m = NPC_F_PVM_ZVSP_BuildHeartbeat();
  // An ASSERT, because the lines below index the first four bytes and must not run on a shorter
  // message.
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0], 0xEE);
  EXPECT_EQ(m[1], 0xEE);
  EXPECT_EQ(m[2], 0xFF);
  EXPECT_EQ(m[3], 0xFF);
}

// Each case pairs a builder's output with a fixture, and whole vectors are compared, so a wrong
// length, a stray byte in a gap and a misplaced field all show up.
TEST(ZvspWire, EveryRequestMatchesItsFixture) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // Three distinct values, so their order is tested too. They go to 20, 22 and 24 as 16-bit
  // fields, the count goes to 44, and the slots from 26 to 43 stay zero.
  const NPC_WORD versions[3] = {0x0101, 0x0102, 0x0103};
  // Exactly 32 characters, the length of an MD5 digest in hex; in the login message it fills bytes
  // 52 to 83.
  std::string digest = "0123456789abcdef0123456789abcdef";
  // Arguments differ within a case where possible, so that two swapped fields cannot pass. The
  // heartbeat body is 32 characters '0' (0x30), not zero bytes: 20 + 32 = 52. The three quality
  // requests share one builder and the same field offsets, but id 0x0225 is 256 bytes long while
  // 0x0226 and 0x0227 are 32.
  std::vector<Case> cases = {
      {"heartbeat", NPC_F_PVM_ZVSP_BuildHeartbeat(),
       Fix(0x0001, 52).text(20, std::string(32, '0')).b},
      {"version", NPC_F_PVM_ZVSP_BuildVerConsult(versions, 3),
       Fix(0x0101, 112).u16(20, 0x0101).u16(22, 0x0102).u16(24, 0x0103).u16(44, 3).b},
      {"login", NPC_F_PVM_ZVSP_BuildLogin("admin", digest), Fix(0x0102, 548).text(20, "admin").text(52, digest).b},
      {"realplay open", NPC_F_PVM_ZVSP_BuildRealplay(0x0201, 0x11223344, 3, 1),
       Fix(0x0201, 28).u32(20, 0x11223344).u16(24, 3).u16(26, 1).b},
      {"realplay close", NPC_F_PVM_ZVSP_BuildRealplay(0x0202, 7, 2, 0), Fix(0x0202, 28).u32(20, 7).u16(24, 2).b},
      {"ex realplay open", NPC_F_PVM_ZVSP_BuildExRealplayOpen(7, 2, 1, 0xABCD0003),
       Fix(0x0221, 36).u32(20, 7).u16(24, 2).u16(26, 1).u32(28, 0xABCD0003).b},
      {"ptz", NPC_F_PVM_ZVSP_BuildPtz(0x55550002, 7, 4, 21, 1, 2, 3),
       Fix(0x0203, 44, 0x55550002).u32(20, 7).u32(24, 4).u32(28, 21).u32(32, 1).u32(36, 2).u32(40, 3).b},
      {"force I-frame", NPC_F_PVM_ZVSP_BuildForceIFrame(7, 4, 1), Fix(0x0204, 32).u32(20, 7).u32(24, 4).u16(28, 1).b},
      {"ctrl stream", NPC_F_PVM_ZVSP_BuildCtrlStream(0x10001, 7, 0x5000, 9, 2),
       Fix(0x0223, 36, 0x10001).u32(20, 7).u32(24, 0x5000).u32(28, 9).u32(32, 2).b},
      {"only I-frame", NPC_F_PVM_ZVSP_BuildOnlyIFrame(0x10001, 7, 0x5000, 1),
       Fix(0x0224, 32, 0x10001).u32(20, 7).u32(24, 0x5000).u32(28, 1).b},
      {"quality cap", NPC_F_PVM_ZVSP_BuildQuality(0x0225, 0x20002, 7, 1, 0),
       Fix(0x0225, 256, 0x20002).u32(20, 7).u16(24, 1).b},
      {"quality get", NPC_F_PVM_ZVSP_BuildQuality(0x0226, 0x20002, 7, 1, 1),
       Fix(0x0226, 32, 0x20002).u32(20, 7).u16(24, 1).u16(26, 1).b},
      {"quality set", NPC_F_PVM_ZVSP_BuildQuality(0x0227, 0x20002, 7, 1, 1, 3),
       Fix(0x0227, 32, 0x20002).u32(20, 7).u16(24, 1).u16(26, 1).u32(28, 3).b},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which request broke.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ZvspWire, CatalogueLengths) {
  struct Row {
    uint16_t id;
    uint32_t sent;
    uint32_t minRecv;
  };
  // A few rows from every area, straight from the catalogue.
  const Row rows[] = {{0x0001, 52, 20},   {0x0101, 112, 109}, {0x0102, 548, 548}, {0x0201, 28, 20},
                      {0x0221, 36, 36},   {0x0225, 256, 32},  {0x0226, 32, 32},   {0x0301, 68, 68},
                      {0x0311, 384, 384}, {0x0318, 308, 308}, {0x0401, 44, 44},   {0x0912, 110, 20},
                      {0x0931, 352, 20},  {0x0B21, 48, 40},   {0x0E01, 0, 32},    {0x0103, 0, 20}};
  for (const Row& r : rows) {
    const auto* info = NPC_F_PVM_ZVSP_FindMsgInfo(r.id);
    // Stops here on an unknown id, since the next lines dereference the pointer.
    ASSERT_NE(info, nullptr) << std::hex << r.id;
    EXPECT_EQ(info->dwSentLen, r.sent) << std::hex << r.id;
    EXPECT_EQ(info->dwMinRecvLen, r.minRecv) << std::hex << r.id;
  }
  // An id outside the table yields null, which callers have to check before using the entry.
  EXPECT_EQ(NPC_F_PVM_ZVSP_FindMsgInfo(0x0777), nullptr);
}

// The catalogue of the protocol, written out here: every message id with
// its name, the length the module sends (0: never sent, or sent by the
// device only), whether n bytes of body follow, and for the list answers
// the item size and where the count stands. The module's table must name
// exactly these, and its request builder must give these lengths.
TEST(ZvspWire, CatalogueIsTheProtocols) {
  struct Row {
    uint16_t id;
    const char* name;
    uint32_t sent;
    bool var;
    // Left at 0 for messages that are no list answer; a non-zero item is what marks a row as a
    // list further down.
    uint32_t item = 0, countAt = 0;
  };
  // In the three list rows the count is the last 32-bit field of the fixed part, with the items
  // right behind it: 0x0301 has 68 fixed bytes and its count at 64, 0x0302 has 88 and 84, 0x0303
  // has 84 and 80. A new message in the module's table needs a row here as well.
  const Row protocol[] = {
      {0x0001, "P0_HEARTBEAT", 52, false},
      {0x0101, "P1_VER_CONSULT_GET_TOKEN", 112, false},
      {0x0102, "P1_LOGIN", 548, false},
      {0x0103, "P1_LOGOUT", 0, false},
      {0x0104, "P1_CLAIM_CHANNEL", 0, false},
      {0x0201, "P2_REALPLAY_OPEN", 28, false},
      {0x0202, "P2_REALPLAY_CLOSE", 28, false},
      {0x0203, "P2_PTZ", 44, false},
      {0x0204, "P2_FORCE_I_FRAME", 32, false},
      {0x0221, "P2_EX_REALPLAY_OPEN", 36, false},
      {0x0222, "P2_EX_REALPLAY_CLOSE", 0, false},
      {0x0223, "P2_CTRL_STREAM", 36, false},
      {0x0224, "P2_ONLY_I_FRAME", 32, false},
      {0x0225, "P2_GET_VIDEO_QUALITY_CAP", 256, false},
      {0x0226, "P2_GET_VIDEO_QUALITY_LEVEL", 32, false},
      {0x0227, "P2_SET_VIDEO_QUALITY_LEVEL", 32, false},
      {0x0301, "P3_QUERY_FILE", 68, false, 220, 64},
      {0x0302, "P3_NSP_QUERY_FILE", 88, false, 192, 84},
      {0x0303, "P3_NSP_QUERY_FILE_RANGE", 84, false, 36, 80},
      {0x0311, "P3_DOWNLOAD_OPEN", 384, false},
      {0x0312, "P3_DOWNLOAD_CLOSE", 28, false},
      {0x0313, "P3_DOWNLOAD_GET", 64, false},
      {0x0314, "P3_DOWNLOAD_SEEK", 32, false},
      {0x0315, "P3_DOWNLOAD_QVIDEO", 0, false},
      {0x0316, "P3_DOWNLOAD_ONLY_IFRAME", 40, false},
      {0x0317, "P3_DOWNLOAD_RECOVER_ALLFRAME", 28, false},
      {0x0318, "P3_DOWNLOAD_OPEN_BY_TIME", 308, false},
      {0x0319, "P3_DOWNLOAD_SEEK_BY_TIME", 40, false},
      {0x0401, "P4_TALK_START", 44, false},
      {0x0402, "P4_TALK_STOP", 0, false},
      {0x0501, "P5_GUARD", 24, false},
      {0x0502, "P5_UNGUARD", 24, false},
      {0x0503, "P5_UP_ALARM_INFO", 0, false},
      {0x0504, "P5_SEND_ALARM_INFO", 0, false},
      {0x0505, "P5_EX_SEND_ALARM_INFO", 0, false},
      {0x0901, "P9_MODIFY_USER_PWD", 116, false},
      {0x0902, "P9_GET_CONFIG", 32, true},
      {0x0903, "P9_SET_CONFIG", 32, true},
      {0x0904, "P9_GET_DEF_CONFIG", 36, false},
      {0x0905, "P9_IEC_IMP_CONFIG", 28, true},
      {0x0906, "P9_IEC_EXP_CONFIG", 28, false},
      {0x0911, "P9_QUERY_NET_INFO", 0, false},
      {0x0912, "P9_MODIFY_NET_ADDR", 110, false},
      {0x0921, "P9_COM_OPEN", 48, false},
      {0x0922, "P9_COM_CLOSE", 32, false},
      {0x0923, "P9_COM_SEND_DATA", 36, true},
      {0x0924, "P9_COM_SUBS_DATA", 0, false},
      {0x0931, "P9_UNS_ADD_USER", 352, false},
      {0x0932, "P9_UNS_DEL_USER", 56, false},
      {0x0933, "P9_UNS_GET_USER_POP", 320, false},
      {0x0934, "P9_UNS_SET_USER_POP", 320, false},
      {0x0A01, "PA_CUSTOM", 28, true},
      {0x0B01, "PB_RMY_QUERY_ABILITY", 32, false},
      {0x0B02, "PB_RMY_REBOOT", 24, false},
      {0x0B03, "PB_RMY_STOP", 24, false},
      {0x0B21, "PB_DUP_QUERY_DEV_VER_INFO", 48, false},
      {0x0B22, "PB_DUP_REQU_UPGRADE", 36, false},
      {0x0B23, "PB_DUP_QUERY_PROGRESS", 28, false},
      {0x0B24, "PB_DUP_QUERY_TRANS_POS", 28, false},
      {0x0B25, "PB_DUP_UPGRADE_DATA", 28, true},
      {0x0E01, "PE_VIDEO_FRAME", 0, false},  // device to module only
      {0x0E02, "PE_AUDIO_FRAME", 32, true},  // both ways: sub-header, then the payload
  };
  size_t n = 0;
  const auto* table = NPC_F_PVM_ZVSP_MsgTable(&n);
  // Equal sizes, together with finding each row below, rule out extra or doubled entries in the
  // module's table.
  EXPECT_EQ(n, std::size(protocol));
  for (const Row& r : protocol) {
    SCOPED_TRACE(r.name);
    const _NPC_S_PVM_DP_ZVSP_MSG_INFO* info = NPC_F_PVM_ZVSP_FindMsgInfo(r.id);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->pName, r.name);
    EXPECT_EQ(info->dwSentLen, r.sent);
    EXPECT_EQ(info->bVarBody, r.var);
    EXPECT_EQ(info->dwListItemLen, r.item);
    EXPECT_EQ(info->dwListCountOffset, r.countAt);
    // With a count of zero a list answer is just its fixed part, so the shortest valid answer is
    // as long as the request.
    if (r.item) {
      EXPECT_EQ(info->dwMinRecvLen, r.sent) << "a list answer is its fixed part and n items";
    }
    // The last argument is the body length, 5 here, and it counts only for messages with a
    // variable body. 0x0902 gives 32 + 5 = 37 bytes, 0x0301 stays at 68, and 0x0103, which is not
    // sent, gives an empty vector.
    Bytes m = NPC_F_PVM_ZVSP_NewRequest(r.id, 0, 5);
    EXPECT_EQ(m.size(), r.sent == 0 ? 0 : r.sent + (r.var ? 5 : 0));
  }
  // The reverse direction: it names the table entry that has no row above, which the size
  // comparison alone would not tell.
  for (size_t i = 0; i < n; ++i)
    EXPECT_TRUE(std::any_of(std::begin(protocol), std::end(protocol),
                            [&](const Row& r) { return r.id == table[i].usMsgFuncId; }))
        << table[i].pName << " is not a message of the protocol";
}

TEST(ZvspWire, ListAnswerLengthMustMatchItsCount) {
  const auto* info = NPC_F_PVM_ZVSP_FindMsgInfo(0x0301);
  ASSERT_NE(info, nullptr);
  // The exact lengths are 68, 288 and 728 bytes, from 68 + 220 * count.
  for (uint32_t count : {0u, 1u, 3u}) {
    Bytes m = Fix(0x0301, 68 + 220 * count).u32(64, count).b;
    EXPECT_TRUE(NPC_F_PVM_ZVSP_CheckListLength(*info, m.data(), m.size())) << count;
    Bytes longer = m;
    longer.push_back(0);
    EXPECT_FALSE(NPC_F_PVM_ZVSP_CheckListLength(*info, longer.data(), longer.size())) << count;
    // Skipped for a count of 0, where dropping a byte would leave 67 and cut into the count field
    // itself instead of an item.
    if (!m.empty() && count > 0) {
      Bytes shorter(m.begin(), m.end() - 1);
      EXPECT_FALSE(NPC_F_PVM_ZVSP_CheckListLength(*info, shorter.data(), shorter.size())) << count;
    }
  }
  // A count whose product overflows 32 bits is refused.
  Bytes huge = Fix(0x0301, 68 + 220).u32(64, 0x80000001u).b;
  // In 32 bits 220 * 0x80000001 wraps to 220, and 68 + 220 is exactly this buffer's 288 bytes. A
  // check done in 32-bit arithmetic would therefore accept it and lead to reading far past the
  // end.
  EXPECT_FALSE(NPC_F_PVM_ZVSP_CheckListLength(*info, huge.data(), huge.size()));
}

TEST(ZvspWire, CheckFrame) {
  Bytes hb = NPC_F_PVM_ZVSP_BuildHeartbeat();
  NPC_DWORD len = 0;
  // 19 bytes are one short of the head, so the length field is not yet relied on. With 51 the head
  // is whole and announces 52, so one byte is still awaited.
  EXPECT_EQ(NPC_F_PVM_ZVSP_CheckFrame(hb.data(), 19, &len), NPC_D_PVM_ZVSP_FRAME_NEED_MORE);
  EXPECT_EQ(NPC_F_PVM_ZVSP_CheckFrame(hb.data(), 51, &len), NPC_D_PVM_ZVSP_FRAME_NEED_MORE);
  EXPECT_EQ(NPC_F_PVM_ZVSP_CheckFrame(hb.data(), 52, &len), NPC_D_PVM_ZVSP_FRAME_MESSAGE);
  EXPECT_EQ(len, 52u);
  Bytes bad = hb;
  bad[0] = 0;
  EXPECT_EQ(NPC_F_PVM_ZVSP_CheckFrame(bad.data(), bad.size(), &len), NPC_D_PVM_ZVSP_FRAME_BAD_FLAG);
  // The values lie just outside the accepted range of 20 to 0x200000, and at its extremes. The
  // buffer holds only 52 bytes, so the oversized lengths also prove that the range is checked
  // before completeness; otherwise a receiver would wait for data that does not come.
  for (uint32_t l : {0u, 19u, 0x200001u, 0xFFFFFFFFu}) {
    Bytes b = hb;
    PutLe32(b, 4, l);
    EXPECT_EQ(NPC_F_PVM_ZVSP_CheckFrame(b.data(), b.size(), &len), NPC_D_PVM_ZVSP_FRAME_BAD_LEN) << l;
  }
}

TEST(ZvspWire, ResyncScanSkipsGarbageUpToAChainedStart) {
  Bytes a = NPC_F_PVM_ZVSP_BuildHeartbeat();
  Bytes b = NPC_F_PVM_ZVSP_BuildRealplay(0x0202, 1, 2, 3);
  // Garbage holding a false magic whose length leads nowhere.
  Bytes garbage = {1, 2, 3, 0xEE, 0xEE, 0xFF, 0xFF, 30, 0, 0, 0, 9, 9, 9};
  // The false magic sits at offset 3 with length 30, so its follower would have to start at 33.
  // The filler puts 0x55 there, which breaks the chain.
  garbage.resize(40, 0x55);
  Bytes buf = garbage;
  buf.insert(buf.end(), a.begin(), a.end());
  buf.insert(buf.end(), b.begin(), b.end());
  size_t start = 0;
  // The real start is at 40: its length of 52 leads to 92, where the second message's magic
  // stands.
  ASSERT_TRUE(NPC_F_PVM_ZVSP_FindMediaFrameHead(buf.data(), buf.size(), &start));
  EXPECT_EQ(start, garbage.size());
  // The start needs its follower's head: with part of it the scan waits there.
  Bytes partial(buf.begin(), buf.begin() + long(garbage.size() + a.size() + 10));
  // Only 10 of the follower's 20 head bytes are present, so the start cannot be confirmed. start
  // is set even when the result is false: it tells how many bytes may be dropped while the
  // candidate is kept for the next try.
  EXPECT_FALSE(NPC_F_PVM_ZVSP_FindMediaFrameHead(partial.data(), partial.size(), &start));
  EXPECT_EQ(start, garbage.size());
  // Pure garbage: everything but the last 20 bytes can go.
  Bytes noise(100, 0x42);
  EXPECT_FALSE(NPC_F_PVM_ZVSP_FindMediaFrameHead(noise.data(), noise.size(), &start));
  EXPECT_EQ(start, 80u);
  // A magic with a length outside 20..0x200000 is no start and does not stall the scan.
  Bytes huge = a;
  // Taken at its word, this length would make the scan wait for 3 MiB before it looked any
  // further.
  PutLe32(huge, 4, 0x300000);
  Bytes chain = huge;
  chain.insert(chain.end(), a.begin(), a.end());
  // The second copy is the follower that confirms the first one. The expected start is 52, just
  // behind the message with the bad length.
  chain.insert(chain.end(), a.begin(), a.end());
  ASSERT_TRUE(NPC_F_PVM_ZVSP_FindMediaFrameHead(chain.data(), chain.size(), &start));
  EXPECT_EQ(start, a.size());
}

TEST(ZvspWire, VideoSubHeaderExample) {
  // Codec 2, I-frame, 1280x720; frame rate 25 and the 15-bit value 1234.
  uint32_t a = 2u | (1u << 4) | (1280u << 8) | (720u << 20);
  // The first word holds the codec from bit 0, the frame type from bit 4, the width from bit 8 and
  // the height from bit 20. The second holds the frame rate in its low 7 bits and the 15-bit value
  // from bit 7.
  uint32_t b = 25u | (1234u << 7);
  _NPC_S_MON_MEDIA_FRAME_HEAD h = NPC_F_PVM_ZVSP_VideoFrameHead(a, b, 777);
  EXPECT_EQ(h.dwMediaType, 0u);
  EXPECT_EQ(h.dwTimeStamp, 777u);
  // The codec comes out mapped, not raw: wire value 2 becomes 11, as in the CodecMaps test.
  EXPECT_EQ(h.dwVideoCodec, 11u);
  EXPECT_EQ(h.dwFrameType, 1u);
  EXPECT_EQ(h.dwWidth, 1280u);
  EXPECT_EQ(h.dwHeight, 720u);
  EXPECT_EQ(h.dwFrameRate, 25u);
  EXPECT_EQ(h.dwVideoExtra, 1234u);
}

TEST(ZvspWire, CodecMaps) {
  // Values without a mapping of their own fall back to a default instead of failing: 10 for video,
  // 21 for audio and 2 for the frame type. 15 is the largest value a 4-bit field can carry.
  const uint32_t video[][2] = {{0, 10}, {1, 10}, {2, 11}, {3, 12}, {4, 13}, {5, 10}, {15, 10}};
  for (auto& v : video) EXPECT_EQ(NPC_F_PVM_ZVSP_MapVideoCodec(v[0]), v[1]) << v[0];
  const uint32_t audio[][2] = {{0, 21}, {1, 20}, {2, 21}, {3, 22}, {4, 23}, {5, 24}, {6, 25}, {7, 21}};
  for (auto& v : audio) EXPECT_EQ(NPC_F_PVM_ZVSP_MapFileAudioCodec(v[0]), v[1]) << v[0];
  const uint32_t type[][2] = {{0, 2}, {1, 1}, {2, 2}, {3, 3}, {4, 2}, {15, 2}};
  for (auto& v : type) EXPECT_EQ(NPC_F_PVM_ZVSP_MapFrameType(v[0]), v[1]) << v[0];
}

TEST(ZvspWire, ResultMapping) {
  // Codes 150 and 179 come out with 6000 added, and 180 just beyond them gives 1009, as do 16, 99
  // and 100. Zero stays zero.
  const int rows[][2] = {{0, 0},       {1, 1001},   {4, 2004},   {12, 2013},  {15, 2023},
                         {40, 2016},   {50, 2018},  {57, 2028},  {99, 1009},  {200, 2012},
                         {150, 6150},  {179, 6179}, {180, 1009}, {100, 1009}, {16, 1009}};
  for (auto& r : rows) EXPECT_EQ(NPC_F_PVM_ZVSP_TransProErrorCode(r[0]), r[1]) << r[0];
}

std::string Md5Hex(const std::string& text) {
  // printf '%s' adds no newline, which would change the digest. The text stands in single quotes
  // for the shell, so it must not contain one itself.
  std::string cmd = "printf '%s' '" + text + "' | md5sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  if (p == nullptr) return "";
  // Takes just the 32 hex digits and leaves the file name column that md5sum prints after them.
  size_t n = fread(buf, 1, 32, p);
  ::pclose(p);
  return std::string(buf, n);
}

// Condenses the 16 digest bytes into 8 characters, one for each pair of bytes. The pair e1 0a
// gives 225 + 10 = 235, and 235 % 62 = 49, which is 'n'. Digits, capitals, then small letters is
// the order the result depends on. Md5Hex must deliver all 32 digits, as std::stoi throws on an
// empty piece.
std::string Hash8(const std::string& pw) {
  std::string hex = Md5Hex(pw);
  const char* alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    int d0 = std::stoi(hex.substr(4 * i, 2), nullptr, 16);
    int d1 = std::stoi(hex.substr(4 * i + 2, 2), nullptr, 16);
    out += alphabet[(d0 + d1) % 62];
  }
  return out;
}

TEST(ZvspWire, LoginDigestAgainstMd5sum) {
  // Without the tool Md5Hex would have no digest to give, and the comparisons would fail for a
  // reason unrelated to the module.
  if (!HaveTool("md5sum")) GTEST_SKIP() << "md5sum missing";
  const std::string token = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  // Mode 0 with client flag 0 digests token, colon and the plain password; mode 1 puts the
  // 8-character hash in the password's place.
  EXPECT_EQ(NPC_F_PVM_ZVSP_MakeLoginDigest(token, "123456", 0, 0), Md5Hex(token + ":123456"));
  EXPECT_EQ(NPC_F_PVM_ZVSP_MakeLoginDigest(token, "123456", 1, 0), Md5Hex(token + ":" + Hash8("123456")));
  // Client flag 10 hashes first even in password mode 0.
  EXPECT_EQ(NPC_F_PVM_ZVSP_MakeLoginDigest(token, "123456", 0, 10), Md5Hex(token + ":" + Hash8("123456")));
  // An empty password still leaves the colon in the digested text.
  EXPECT_EQ(NPC_F_PVM_ZVSP_MakeLoginDigest(token, "", 0, 0), Md5Hex(token + ":"));
}

}  // namespace
