// The bounded codecs of the device-session messages: the session flag text
// cut at its field, the setup answer's table count and extra ports bounded
// by the mode word, four and the body, short bodies refused, and the relay
// stream split into whole packets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "npc/bus/NPC_NXTP_DevSession.h"
#include "npc/runtime/NPC_ByteOrder.h"

namespace npc::test {
namespace {

// These tests check the device-session codecs on byte buffers alone, with no bus or socket. Answer
// and Pkt build raw bodies by offset with the little-endian writers, so a decoder is measured
// against a layout written out here and not against its own encoder. Each bound is tried from both
// sides: input that fits must decode to exact values, and input that is short, oversized or
// malformed must be cut or refused.
TEST(DevSessionMsg, SessionFlagTextHasTheWidthsAndStaysInItsField) {
  NPC_CHAR flag[NPC_D_NXTP_SESSION_FLAG_SIZE];
  NPC_F_NXTP_SESS_MakeSessionFlag(flag, "dev-1", 0x0A000001u, 8300, 0x12345678u, 42, 7);
  // The id is followed by 0a000001, 08300, 12345678, 00042 and 00007: eight hex digits for the
  // address and the fourth value, and at least five decimal digits for the others.
  EXPECT_STREQ(flag, "dev-10a0000010830012345678000420000" "7");
  // A full-length id and large numbers would overflow the minimum widths:
  // the text is cut at 63 characters.
  std::string id(31, 'x');
  // The non-zero fill makes a missing terminator show, since strlen would then run past the cut.
  // Uncut, the text would be 31+8+5+8+10+10 = 72 characters.
  std::memset(flag, 0x55, sizeof flag);
  NPC_F_NXTP_SESS_MakeSessionFlag(flag, id + "tail", 0xFFFFFFFFu, 65535, 0xFFFFFFFFu,
                                  0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(std::strlen(flag), size_t(NPC_D_NXTP_SESSION_FLAG_SIZE - 1));
  EXPECT_EQ(std::string(flag).substr(0, 31), id);  // the id itself is at most 31
  EXPECT_EQ(std::string(flag).substr(31, 8), "ffffffff");
}

// Builds a setup answer of len bytes; len must reach 492, because the mode word at 490 is written
// unconditionally.
std::vector<NPC_BYTE> Answer(NPC_USHORT mode, NPC_INT count, size_t len = 510) {
  std::vector<NPC_BYTE> b(len, 0);
  WrLe32(b.data() + 224, 0x00030001u);
  WrFixedStr(b.data() + 340, 16, "10.0.0.7");
  WrLe16(b.data() + 356, 4000);
  WrLe32(b.data() + 360 + 64, NPC_DWORD(count));
  WrLe16(b.data() + 490, mode);
  // Fills whatever room follows offset 494 with ports 5000, 5001 and so on: eight at length 510,
  // one at 496, none at 494.
  for (size_t i = 0; 494 + i * 2 + 2 <= len; ++i) WrLe16(b.data() + 494 + i * 2, NPC_USHORT(5000 + i));
  return b;
}

TEST(DevSessionMsg, SetupAnswerBoundsTableCountAndExtraPorts) {
  struct Case {
    NPC_USHORT mode;
    NPC_INT count;
    size_t len;
    NPC_INT ports, table;
  } cases[] = {
      {0x0601, 2, 510, 4, 2},   // nibble 1, six ports asked: four kept
      {0x0201, 2, 510, 2, 2},   // two asked
      {0x0601, 9, 496, 1, 4},   // the body holds one; a count of 9 is cut to 4
      {0x0603, -3, 510, 0, 0},  // nibble 3: no extra ports; a negative count is 0
      {0x0001, 1, 494, 0, 1},   // nibble 1 with no count
  };
  for (const Case& c : cases) {
    std::vector<NPC_BYTE> b = Answer(c.mode, c.count, c.len);
    _NPC_S_NXTP_SETUP_CONNECT_RESP r;
    ASSERT_TRUE(_NPC_S_NXTP_SETUP_CONNECT_RESP::Decode(b.data(), b.size(), &r)) << c.mode;
    EXPECT_EQ(r.iExtraPortNum, c.ports) << std::hex << c.mode;
    EXPECT_EQ(r.localTable.iIpaddrNum, c.table);
    // The raw count stays as sent, 9 or -3, while iIpaddrNum holds the bounded one that is fit for
    // indexing.
    EXPECT_EQ(r.iRawLocalCount, c.count);
    for (NPC_INT i = 0; i < r.iExtraPortNum; ++i) EXPECT_EQ(r.usExtraPorts[i], 5000 + i);
    EXPECT_EQ(r.sDevPublicAddr, "10.0.0.7");
    EXPECT_EQ(r.dwSessionId, 0x00030001u);
  }
  std::vector<NPC_BYTE> shortBody = Answer(0, 0, NPC_D_NXTP_SETUP_ANSWER_MIN_BODY - 1);
  _NPC_S_NXTP_SETUP_CONNECT_RESP r;
  EXPECT_FALSE(_NPC_S_NXTP_SETUP_CONNECT_RESP::Decode(shortBody.data(), shortBody.size(), &r));
}

TEST(DevSessionMsg, RequestAndTestMessageLayouts) {
  _NPC_S_NXTP_SETUP_CONNECT_REQU q;
  q.sDevId = "cam";
  q.sSessionFlag = "flag";
  q.dwSessionId = 0x00050002u;
  q.sMappedAddr = "1.2.3.4";
  q.usMappedPort = 777;
  q.usFlags = _NPC_S_NXTP_SETUP_CONNECT_REQU::kFlagUdpRelay;
  // The buffer is not cleared first, so the zero expected at 492 has to be written by Encode.
  NPC_BYTE b[NPC_D_NXTP_SETUP_CONNECT_BODY];
  q.Encode(b);
  EXPECT_EQ(RdFixedStr(b, 32), "cam");
  EXPECT_EQ(RdFixedStr(b + 160, 64), "flag");
  EXPECT_EQ(RdLe32(b + 224), 0x00050002u);
  EXPECT_EQ(RdFixedStr(b + 236, 16), "1.2.3.4");
  EXPECT_EQ(RdLe16(b + 252), 777);
  EXPECT_EQ(RdLe16(b + 490), 0x10);
  EXPECT_EQ(RdLe16(b + 492), 0);

  _NPC_S_NXTP_TEST_MSG t;
  t.sSessionFlag = "flag";
  t.dwRecvSessionId = 9;
  t.dwSendSessionId = 10;
  t.sTargetAddr = "10.1.1.1";
  t.usTargetPort = 555;
  t.iCode = NPC_D_NXTP_TEST_CODE_KEEPALIVE;
  NPC_BYTE tb[NPC_D_NXTP_TEST_MSG_BODY];
  t.Encode(tb);
  _NPC_S_NXTP_TEST_MSG back;
  ASSERT_TRUE(_NPC_S_NXTP_TEST_MSG::Decode(tb, sizeof tb, &back));
  EXPECT_EQ(back.sSessionFlag, "flag");
  EXPECT_EQ(back.dwRecvSessionId, 9u);
  EXPECT_EQ(back.dwSendSessionId, 10u);
  EXPECT_EQ(back.sTargetAddr, "10.1.1.1");
  EXPECT_EQ(back.usTargetPort, 555);
  EXPECT_EQ(back.iCode, 200);
  EXPECT_FALSE(_NPC_S_NXTP_TEST_MSG::Decode(tb, sizeof tb - 1, &back));

  // An all-zero body of full length decodes, so only the missing byte causes the refusal above it.
  NPC_BYTE tr[NPC_D_NXTP_TCP_TRANS_BODY] = {};
  _NPC_S_NXTP_TCP_TRANS_RESP rr;
  EXPECT_FALSE(_NPC_S_NXTP_TCP_TRANS_RESP::Decode(tr, sizeof tr - 1, &rr));
  EXPECT_TRUE(_NPC_S_NXTP_TCP_TRANS_RESP::Decode(tr, sizeof tr, &rr));
}

// The length at offset 4 counts the 40-byte header too, while the one at 36 covers the body alone.
std::vector<NPC_BYTE> Pkt(NPC_DWORD func, size_t bodyLen) {
  std::vector<NPC_BYTE> p(40 + bodyLen, 0);
  WrLe32(p.data(), 0xFFFFFFFFu);
  WrLe32(p.data() + 4, NPC_DWORD(p.size()));
  WrLe16(p.data() + 16, 0x0100);
  WrLe32(p.data() + 20, func);
  WrLe32(p.data() + 36, NPC_DWORD(bodyLen));
  return p;
}

TEST(DevSessionMsg, RelayStreamIsSplitIntoWholePackets) {
  std::vector<NPC_BYTE> s = Pkt(1, 0);
  std::vector<NPC_BYTE> b = Pkt(2, 10);
  s.insert(s.end(), b.begin(), b.end());
  s.insert(s.end(), b.begin(), b.begin() + 20);  // a part of a third
  std::vector<NPC_INT> sizes;
  NPC_INT used = NPC_F_NXTP_SESS_SplitRelayStream(s.data(), NPC_INT(s.size()),
                                                  [&](const NPC_BYTE*, NPC_INT n) {
                                                    sizes.push_back(n);
                                                    return true;
                                                  });
  // Of 110 bytes, 40 + 50 are consumed. The 20-byte tail is no error; it is left uncounted, so the
  // caller can tell where the unfinished packet starts.
  EXPECT_EQ(used, 90);
  EXPECT_EQ(sizes, (std::vector<NPC_INT>{40, 50}));
  auto none = [](const NPC_BYTE*, NPC_INT) { return true; };
  std::vector<NPC_BYTE> bad = Pkt(1, 0);
  bad[0] = 0;
  EXPECT_EQ(NPC_F_NXTP_SESS_SplitRelayStream(bad.data(), NPC_INT(bad.size()), none), -1);
  std::vector<NPC_BYTE> small = Pkt(1, 0);
  // One less than the header itself, a length no whole packet can have.
  WrLe32(small.data() + 4, 39);
  EXPECT_EQ(NPC_F_NXTP_SESS_SplitRelayStream(small.data(), NPC_INT(small.size()), none), -1);
  std::vector<NPC_BYTE> huge = Pkt(1, 0);
  // Only 40 bytes are present, yet the result is -1 and not 0: an oversized length is refused at
  // once and not treated as a packet still arriving.
  WrLe32(huge.data() + 4, NPC_D_NXTP_RELAY_MAX_PACKET + 1);
  EXPECT_EQ(NPC_F_NXTP_SESS_SplitRelayStream(huge.data(), NPC_INT(huge.size()), none), -1);
}

}  // namespace
}  // namespace npc::test
