// NAT-type check state machine on the manual clock, with answers built by
// hand from the message layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npc/net/NPC_NET_NC_NatCheck.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "npc/runtime/NPC_SYS_Clock.h"

namespace {

const char* kS1 = "198.51.100.1";
const NPC_USHORT kP1 = 8300;
const char* kS2 = "198.51.100.2";
const NPC_USHORT kP2 = 8301;

struct Sent {
  std::string ip;
  NPC_USHORT port;
  std::vector<NPC_BYTE> bytes;
  // Reads four bytes at offset o, lowest byte first, the same order w32 in Answer writes. The
  // caller picks an offset that leaves four bytes in the packet.
  uint32_t U32(size_t o) const {
    return uint32_t(bytes[o]) | uint32_t(bytes[o + 1]) << 8 | uint32_t(bytes[o + 2]) << 16 |
           uint32_t(bytes[o + 3]) << 24;
  }
};

// Builds an 84-byte server answer: a 40-byte header, then a 44-byte body with the check id at 40,
// the answer's index at 44, the mapped address text at 48 and its port at 64, the second server's
// port at 66 and its address text at 68. Each text has 16 bytes, and the zero fill ends it, so it
// may hold at most 15 characters.
std::vector<NPC_BYTE> Answer(uint32_t funcId, uint32_t checkId, uint32_t index, const char* mapped,
                             uint16_t mappedPort, const char* second = "",
                             uint16_t secondPort = 0) {
  std::vector<NPC_BYTE> p(40 + 44, 0);
  auto w32 = [&](size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[o + i] = NPC_BYTE(v >> (8 * i));
  };
  auto w16 = [&](size_t o, uint16_t v) {
    p[o] = NPC_BYTE(v);
    p[o + 1] = NPC_BYTE(v >> 8);
  };
  w32(0, 0xFFFFFFFF);
  w32(4, uint32_t(p.size()));
  w16(16, 0x0100);
  w16(18, 1);
  w32(20, funcId);
  w32(36, 44);
  w32(40, checkId);
  w32(44, index);
  std::memcpy(&p[48], mapped, std::strlen(mapped));
  w16(64, mappedPort);
  w16(66, secondPort);
  std::memcpy(&p[68], second, std::strlen(second));
  return p;
}

class NatCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
    npc::Clock::UseManual();
    npc::Clock::Advance(50000);
    std::memset(&table, 0, sizeof table);
    std::strcpy(table.szIpaddr[0], "10.1.0.2");
    table.iIpaddrNum = 1;
    table.usUdpPort = 31000;
    nc = NPC_F_NET_NC_CreateModule(kS1, kP1, &table);
    ASSERT_NE(nc, nullptr);
    // Creating the module already queues the first request. Taking it here keeps it out of the
    // tests' own counts and yields the check id that answers must repeat.
    auto first = Take();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].ip, kS1);
    EXPECT_EQ(first[0].port, kP1);
    EXPECT_EQ(first[0].U32(20), 0x110001u);
    EXPECT_EQ(first[0].bytes.size(), 40u + 44u);
    checkId = first[0].U32(40);
  }
  void TearDown() override {
    NPC_F_NET_NC_DestroyModule(nc);
    npc::Clock::UseReal();
  }
  std::vector<Sent> Take() {
    std::vector<Sent> v;
    NPC_CHAR ip[16];
    NPC_USHORT port = 0;
    NPC_BYTE* buf = nullptr;
    NPC_INT cap = 0, len = 0;
    // The same buffer pointer and capacity go into every call, so each packet is copied out before
    // the next call and the buffer is released once, after the loop.
    while (NPC_F_NET_NC_GetSendUdpData(nc, ip, &port, &buf, &cap, &len))
      v.push_back(Sent{ip, port, std::vector<NPC_BYTE>(buf, buf + len)});
    NPC_F_NET_NC_ReleaseDataBuf(buf);
    return v;
  }
  void Feed(const char* from, NPC_USHORT port, const std::vector<NPC_BYTE>& p) {
    // True means the packet was taken as a server message, not that it changed the check: tests
    // also feed answers from wrong addresses through here.
    EXPECT_TRUE(NPC_F_NET_NC_InputRecvUdpData(nc, from, port, p.data(), NPC_INT(p.size())));
  }
  void Run(uint64_t ms) {
    // The timer runs after each 100 ms step, so deadlines inside the span are met in order rather
    // than in one jump.
    for (uint64_t t = 0; t < ms; t += 100) {
      npc::Clock::Advance(100);
      NPC_F_NET_NC_Timer(nc);
    }
  }
  void ExpectResult(int type, int sub) {
    ASSERT_TRUE(NPC_F_NET_NC_IfCheckOver(nc));
    NPC_INT t = -1, s = -1;
    NPC_CHAR mapped[16];
    NPC_USHORT port;
    ASSERT_TRUE(NPC_F_NET_NC_GetCheckResult(nc, &t, &s, mapped, &port));
    EXPECT_EQ(t, type);
    EXPECT_EQ(s, sub);
  }
  // Answer 1 is the one that names the second server, kS2:kP2; the module was created knowing only
  // the first.
  std::vector<NPC_BYTE> First(const char* mapped = "203.0.113.9", uint16_t port = 40000) {
    return Answer(0x110001, checkId, 1, mapped, port, kS2, kP2);
  }
  _NPC_S_NTS_CMN_LOCAL_ADDR_TABLE table;
  NPC_HANDLE nc = nullptr;
  uint32_t checkId = 0;
};

TEST_F(NatCheckTest, NoAnswerGivesType0After8sWithResendsEvery200ms) {
  int resends = 0;
  // 79 steps reach 7.9 s, just short of the end. One resend per 200 ms makes about 39, and the
  // bounds allow one either way. The 200 ms run afterwards crosses 8 s.
  for (int t = 0; t < 7900; t += 100) {
    npc::Clock::Advance(100);
    NPC_F_NET_NC_Timer(nc);
    resends += int(Take().size());
  }
  EXPECT_FALSE(NPC_F_NET_NC_IfCheckOver(nc));
  EXPECT_GE(resends, 38);
  EXPECT_LE(resends, 40);
  Run(200);
  ExpectResult(0, 0);
}

TEST_F(NatCheckTest, FirstAnswerAloneLeadsToSecondServerAfter400ms) {
  // The answer arrives at 100 ms, the next run ends at 300 ms with nothing sent to the second
  // server, and the step to 400 ms brings exactly one request to it.
  npc::Clock::Advance(100);
  Feed(kS1, kP1, First());
  Run(200);
  for (auto& s : Take()) EXPECT_EQ(s.U32(20), 0x110001u);
  Run(100);  // 400 ms after the start
  auto sent = Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].U32(20), 0x110002u);
  EXPECT_EQ(sent[0].ip, kS2);
  EXPECT_EQ(sent[0].port, kP2);
  EXPECT_EQ(sent[0].bytes.size(), 40u + 28u);
  EXPECT_EQ(sent[0].U32(40), checkId);
}

struct SecondCase {
  const char* mapped;
  uint16_t port;
  bool answer;
  int type, sub;
};

class NatSecondServer : public NatCheckTest, public ::testing::WithParamInterface<SecondCase> {};

TEST_P(NatSecondServer, ComparesMappings) {
  const SecondCase& c = GetParam();
  npc::Clock::Advance(100);
  Feed(kS1, kP1, First());
  // Reaches 400 ms, when the second server has been asked; only then can its answer be compared
  // with the first mapping.
  Run(300);
  Take();
  if (c.answer) {
    // An answer from elsewhere is ignored; the second server's counts.
    Feed("192.0.2.77", kP2, Answer(0x110002, checkId, 0, "1.2.3.4", 1));
    EXPECT_FALSE(NPC_F_NET_NC_IfCheckOver(nc));
    Feed(kS2, kP2, Answer(0x110002, checkId, 0, c.mapped, c.port));
  } else {
    Run(500);
  }
  ExpectResult(c.type, c.sub);
}

INSTANTIATE_TEST_SUITE_P(Mappings, NatSecondServer,
                         ::testing::Values(SecondCase{"203.0.113.9", 40000, true, 4, 0},
                                           SecondCase{"203.0.113.9", 40001, true, 5, 2},
                                           SecondCase{"203.0.113.10", 40000, true, 5, 3},
                                           SecondCase{"", 0, false, 4, 0}));

TEST_F(NatCheckTest, AllThreeAnswersGiveType2) {
  Feed(kS1, kP1, First());
  // Answers 2 and 3 come from the port after the one asked, 8301 on the first server and 8302 on
  // the second. The third ends the check at once, without a clock step.
  Feed(kS1, kP1 + 1, Answer(0x110001, checkId, 2, "203.0.113.9", 40000));
  EXPECT_FALSE(NPC_F_NET_NC_IfCheckOver(nc));
  Feed(kS2, kP2 + 1, Answer(0x110001, checkId, 3, "203.0.113.9", 40000));
  ExpectResult(2, 0);
}

TEST_F(NatCheckTest, AnswersOneAndTwoGiveType3OneAndThreeType2) {
  Feed(kS1, kP1, First());
  Feed(kS1, kP1 + 1, Answer(0x110001, checkId, 2, "203.0.113.9", 40000));
  Run(1000);
  ExpectResult(3, 0);
  NPC_F_NET_NC_DestroyModule(nc);
  nc = NPC_F_NET_NC_CreateModule(kS1, kP1, &table);
  // The new module has its own check id, so the old one must be replaced before any answer is
  // built.
  checkId = Take()[0].U32(40);
  // The second server's address becomes known only with answer 1, so this early answer has to be
  // kept until then to give type 2.
  Feed(kS2, kP2 + 1, Answer(0x110001, checkId, 3, "203.0.113.9", 40000));  // before answer 1
  Feed(kS1, kP1, First());
  Run(1000);
  ExpectResult(2, 0);
}

TEST_F(NatCheckTest, AnswersFromUnaskedAddressesOrOtherCheckIdsChangeNothing) {
  Feed("192.0.2.50", kP1, First());                                                  // not S1
  Feed(kS1, kP1, Answer(0x110001, checkId + 1, 1, "203.0.113.9", 40000, kS2, kP2));  // other id
  Feed(kS1, kP1, First());
  Feed("192.0.2.50", kP1, Answer(0x110001, checkId, 2, "203.0.113.9", 40000));  // not S1's address
  Feed("192.0.2.51", kP2, Answer(0x110001, checkId, 3, "203.0.113.9", 40000));  // not S2
  Run(700);  // answer 1 at once counts as 200 ms: the wait is 600 ms
  auto sent = Take();
  ASSERT_FALSE(sent.empty());
  // Had answer 2 or 3 been accepted, the check would have headed for type 3 or 2, as in the tests
  // above, instead of asking the second server.
  EXPECT_EQ(sent.back().U32(20), 0x110002u);  // answer 1 alone counted
  // A plain non-server packet is refused.
  std::vector<NPC_BYTE> junk(40, 0);
  EXPECT_FALSE(NPC_F_NET_NC_InputRecvUdpData(nc, kS1, kP1, junk.data(), NPC_INT(junk.size())));
  // A short answer is dropped.
  auto shortAns = First();
  // The length fields still say 84 and 44 while only 60 bytes remain. The call returns true all
  // the same, unlike for the junk packet, which lacks the leading 0xFFFFFFFF.
  shortAns.resize(60);
  EXPECT_TRUE(
      NPC_F_NET_NC_InputRecvUdpData(nc, kS1, kP1, shortAns.data(), NPC_INT(shortAns.size())));
}

TEST_F(NatCheckTest, LocalMappingGivesType1) {
  Feed(kS1, kP1, First("10.1.0.2", 31000));
  ExpectResult(1, 0);
}

TEST_F(NatCheckTest, ResultBeforeEndLeavesOutputsUntouched) {
  NPC_INT t = 77, s = 88;
  NPC_CHAR mapped[16] = "untouched";
  NPC_USHORT port = 99;
  EXPECT_FALSE(NPC_F_NET_NC_GetCheckResult(nc, &t, &s, mapped, &port));
  EXPECT_EQ(t, 77);
  EXPECT_EQ(s, 88);
  EXPECT_STREQ(mapped, "untouched");
  EXPECT_EQ(port, 99);
}

// Stands outside the fixture because SetUp requires a created module; here each creation returns
// null and leaves nothing to destroy.
TEST(NatCheckCreate, RefusesMissingServer) {
  NPC_F_LOG_SR_SetIfWriteLogToFile(NPC_FALSE);
  EXPECT_EQ(NPC_F_NET_NC_CreateModule("", 8300, nullptr), nullptr);
  EXPECT_EQ(NPC_F_NET_NC_CreateModule("1.2.3.4", 0, nullptr), nullptr);
  EXPECT_EQ(NPC_F_NET_NC_CreateModule(nullptr, 8300, nullptr), nullptr);
}

}  // namespace
