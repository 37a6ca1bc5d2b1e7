// The ZVSP wire format: every request byte for byte against fixtures written
// from the layout tables, the catalogue lengths, list-length checks, framing,
// the resynchronisation scan, the codec maps and the login digest (checked
// against md5sum).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "npc/protocols/zvsp/NPC_PVM_DP_ZVSP_ProMsg.h"
#include "tests/protocols/ZvspFakeBus.h"
#include "tests/support/TestPaths.h"

using namespace npc::test;

namespace {

// A fixture: zeros of the given length, the head, then fields by offset.
struct Fix {
  Bytes b;
  Fix(uint16_t id, size_t total, uint32_t trans = 0) : b(total, 0) {
    PutLe32(b, 0, 0xFFFFEEEE);
    PutLe32(b, 4, uint32_t(total));
    PutLe16(b, 8, id);
    PutLe32(b, 12, trans);
  }
  Fix& u32(size_t off, uint32_t v) { PutLe32(b, off, v); return *this; }
  Fix& u16(size_t off, uint16_t v) { PutLe16(b, off, v); return *this; }
  Fix& text(size_t off, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) b[off + i] = uint8_t(s[i]);
    return *this;
  }
};

TEST(ZvspWire, HeadMagicIsLittleEndianOnTheWire) {
  Bytes m = NPC_F_PVM_ZVSP_BuildHeartbeat();
  ASSERT_GE(m.size(), 4u);
  EXPECT_EQ(m[0], 0xEE);
  EXPECT_EQ(m[1], 0xEE);
  EXPECT_EQ(m[2], 0xFF);
  EXPECT_EQ(m[3], 0xFF);
}

TEST(ZvspWire, EveryRequestMatchesItsFixture) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const NPC_WORD versions[3] = {0x0101, 0x0102, 0x0103};
  std::string digest = "0123456789abcdef0123456789abcdef";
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
    ASSERT_NE(info, nullptr) << std::hex << r.id;
    EXPECT_EQ(info->dwSentLen, r.sent) << std::hex << r.id;
    EXPECT_EQ(info->dwMinRecvLen, r.minRecv) << std::hex << r.id;
  }
  EXPECT_EQ(NPC_F_PVM_ZVSP_FindMsgInfo(0x0777), nullptr);
  // Every row that the module sends builds a request of its length.
  size_t n = 0;
  const auto* table = NPC_F_PVM_ZVSP_MsgTable(&n);
  for (size_t i = 0; i < n; ++i) {
    Bytes m = NPC_F_PVM_ZVSP_NewRequest(table[i].usMsgFuncId, 0, 5);
    if (table[i].dwSentLen == 0) {
      EXPECT_TRUE(m.empty()) << table[i].pName;
      continue;
    }
    EXPECT_EQ(m.size(), table[i].dwSentLen + (table[i].bVarBody ? 5 : 0)) << table[i].pName;
  }
}

TEST(ZvspWire, ListAnswerLengthMustMatchItsCount) {
  const auto* info = NPC_F_PVM_ZVSP_FindMsgInfo(0x0301);
  ASSERT_NE(info, nullptr);
  for (uint32_t count : {0u, 1u, 3u}) {
    Bytes m = Fix(0x0301, 68 + 220 * count).u32(64, count).b;
    EXPECT_TRUE(NPC_F_PVM_ZVSP_CheckListLength(*info, m.data(), m.size())) << count;
    Bytes longer = m;
    longer.push_back(0);
    EXPECT_FALSE(NPC_F_PVM_ZVSP_CheckListLength(*info, longer.data(), longer.size())) << count;
    if (!m.empty() && count > 0) {
      Bytes shorter(m.begin(), m.end() - 1);
      EXPECT_FALSE(NPC_F_PVM_ZVSP_CheckListLength(*info, shorter.data(), shorter.size())) << count;
    }
  }
  // A count whose product overflows 32 bits is refused.
  Bytes huge = Fix(0x0301, 68 + 220).u32(64, 0x80000001u).b;
  EXPECT_FALSE(NPC_F_PVM_ZVSP_CheckListLength(*info, huge.data(), huge.size()));
}

TEST(ZvspWire, CheckFrame) {
  Bytes hb = NPC_F_PVM_ZVSP_BuildHeartbeat();
  NPC_DWORD len = 0;
  EXPECT_EQ(NPC_F_PVM_ZVSP_CheckFrame(hb.data(), 19, &len), NPC_D_PVM_ZVSP_FRAME_NEED_MORE);
  EXPECT_EQ(NPC_F_PVM_ZVSP_CheckFrame(hb.data(), 51, &len), NPC_D_PVM_ZVSP_FRAME_NEED_MORE);
  EXPECT_EQ(NPC_F_PVM_ZVSP_CheckFrame(hb.data(), 52, &len), NPC_D_PVM_ZVSP_FRAME_MESSAGE);
  EXPECT_EQ(len, 52u);
  Bytes bad = hb;
  bad[0] = 0;
  EXPECT_EQ(NPC_F_PVM_ZVSP_CheckFrame(bad.data(), bad.size(), &len), NPC_D_PVM_ZVSP_FRAME_BAD_FLAG);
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
  garbage.resize(40, 0x55);
  Bytes buf = garbage;
  buf.insert(buf.end(), a.begin(), a.end());
  buf.insert(buf.end(), b.begin(), b.end());
  size_t start = 0;
  ASSERT_TRUE(NPC_F_PVM_ZVSP_FindMediaFrameHead(buf.data(), buf.size(), &start));
  EXPECT_EQ(start, garbage.size());
  // The start needs its follower's head: with part of it the scan waits there.
  Bytes partial(buf.begin(), buf.begin() + long(garbage.size() + a.size() + 10));
  EXPECT_FALSE(NPC_F_PVM_ZVSP_FindMediaFrameHead(partial.data(), partial.size(), &start));
  EXPECT_EQ(start, garbage.size());
  // Pure garbage: everything but the last 20 bytes can go.
  Bytes noise(100, 0x42);
  EXPECT_FALSE(NPC_F_PVM_ZVSP_FindMediaFrameHead(noise.data(), noise.size(), &start));
  EXPECT_EQ(start, 80u);
  // A magic with a length outside 20..0x200000 is no start and does not stall the scan.
  Bytes huge = a;
  PutLe32(huge, 4, 0x300000);
  Bytes chain = huge;
  chain.insert(chain.end(), a.begin(), a.end());
  chain.insert(chain.end(), a.begin(), a.end());
  ASSERT_TRUE(NPC_F_PVM_ZVSP_FindMediaFrameHead(chain.data(), chain.size(), &start));
  EXPECT_EQ(start, a.size());
}

TEST(ZvspWire, VideoSubHeaderExample) {
  // Codec 2, I-frame, 1280x720; frame rate 25 and the 15-bit value 1234.
  uint32_t a = 2u | (1u << 4) | (1280u << 8) | (720u << 20);
  uint32_t b = 25u | (1234u << 7);
  _NPC_S_MON_MEDIA_FRAME_HEAD h = NPC_F_PVM_ZVSP_VideoFrameHead(a, b, 777);
  EXPECT_EQ(h.dwMediaType, 0u);
  EXPECT_EQ(h.dwTimeStamp, 777u);
  EXPECT_EQ(h.dwVideoCodec, 11u);
  EXPECT_EQ(h.dwFrameType, 1u);
  EXPECT_EQ(h.dwWidth, 1280u);
  EXPECT_EQ(h.dwHeight, 720u);
  EXPECT_EQ(h.dwFrameRate, 25u);
  EXPECT_EQ(h.dwVideoExtra, 1234u);
}

TEST(ZvspWire, CodecMaps) {
  const uint32_t video[][2] = {{0, 10}, {1, 10}, {2, 11}, {3, 12}, {4, 13}, {5, 10}, {15, 10}};
  for (auto& v : video) EXPECT_EQ(NPC_F_PVM_ZVSP_MapVideoCodec(v[0]), v[1]) << v[0];
  const uint32_t audio[][2] = {{0, 21}, {1, 20}, {2, 21}, {3, 22}, {4, 23}, {5, 24}, {6, 25}, {7, 21}};
  for (auto& v : audio) EXPECT_EQ(NPC_F_PVM_ZVSP_MapFileAudioCodec(v[0]), v[1]) << v[0];
  const uint32_t type[][2] = {{0, 2}, {1, 1}, {2, 2}, {3, 3}, {4, 2}, {15, 2}};
  for (auto& v : type) EXPECT_EQ(NPC_F_PVM_ZVSP_MapFrameType(v[0]), v[1]) << v[0];
}

TEST(ZvspWire, ResultMapping) {
  const int rows[][2] = {{0, 0},       {1, 1001},   {4, 2004},   {12, 2013},  {15, 2023},
                         {40, 2016},   {50, 2018},  {57, 2028},  {99, 1009},  {200, 2012},
                         {150, 6150},  {179, 6179}, {180, 1009}, {100, 1009}, {16, 1009}};
  for (auto& r : rows) EXPECT_EQ(NPC_F_PVM_ZVSP_TransProErrorCode(r[0]), r[1]) << r[0];
}

std::string Md5Hex(const std::string& text) {
  std::string cmd = "printf '%s' '" + text + "' | md5sum";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  if (p == nullptr) return "";
  size_t n = fread(buf, 1, 32, p);
  ::pclose(p);
  return std::string(buf, n);
}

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
  if (!HaveTool("md5sum")) GTEST_SKIP() << "md5sum missing";
  const std::string token = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  EXPECT_EQ(NPC_F_PVM_ZVSP_MakeLoginDigest(token, "123456", 0, 0), Md5Hex(token + ":123456"));
  EXPECT_EQ(NPC_F_PVM_ZVSP_MakeLoginDigest(token, "123456", 1, 0), Md5Hex(token + ":" + Hash8("123456")));
  // Client flag 10 hashes first even in password mode 0.
  EXPECT_EQ(NPC_F_PVM_ZVSP_MakeLoginDigest(token, "123456", 0, 10), Md5Hex(token + ":" + Hash8("123456")));
  EXPECT_EQ(NPC_F_PVM_ZVSP_MakeLoginDigest(token, "", 0, 0), Md5Hex(token + ":"));
}

}  // namespace
