// The 40-byte packet front and its coding, checked against the Python peer
// that builds fronts from the layout table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <cstring>
#include <fstream>
#include <string>

#include "npc/runtime/NPC_ByteOrder.h"
#include "npc/runtime/NPC_SMP_COM_Packet.h"
#include "npc/runtime/NPC_SMP_COM_PacketKey.h"
#include "tests/runtime/CodecToolRun.h"
#include "tests/support/TestPaths.h"
#include "tests/support/NeedTool.h"

using npc::test::Bytes;
using npc::test::FromHex;
using npc::test::ToHex;

namespace {

// The packet block is released with std::free, so a plain unique_ptr, which would use delete, must
// not own it. The body pointer handed out beside it points into the same block and is never freed
// on its own.
struct FreeBlock {
  void operator()(NPC_BYTE* p) const { std::free(p); }
};
using Block = std::unique_ptr<NPC_BYTE, FreeBlock>;

TEST(PacketFront, EmptyBodyIsExactly40Bytes) {
  NPC_INT total = 0;
  NPC_BYTE* body = nullptr;
  Block p(NPC_F_MON_COM_PACKET_SetPacketHead(1, 0x3011D, 0x80000005, 9, 0, 0, &total, &body));
  ASSERT_TRUE(p);
  EXPECT_EQ(total, 40);
  EXPECT_EQ(body, p.get() + 40);
  // Every number is stored low byte first: 0x3011D gives 1d010300 and the size 40 gives 28000000.
  // The first 16 bytes are the net head; the packet head follows with version 0x0100 as "0001",
  // then type, function, transaction, serial, result and body length.
  EXPECT_EQ(ToHex(p.get(), 40),
            "ffffffff" "28000000" "00000000" "0000" "0000"   // net head
            "0001" "0100" "1d010300" "05000080" "09000000" "00000000" "00000000");
  // Either output may be null.
  Block q(NPC_F_MON_COM_PACKET_SetPacketHead(0, 1, 0, 0, 0, 4, nullptr, nullptr));
  ASSERT_TRUE(q);
  // Offset 4 holds the whole packet size, 40 + 4 = 44, while offset 36 holds the body length
  // alone.
  EXPECT_EQ(npc::RdLe32(q.get() + 4), 44u);
  EXPECT_EQ(npc::RdLe32(q.get() + 36), 4u);
}

TEST(PacketFront, OversizedBodyIsRefused) {
  // Adding the 40-byte front to 0xFFFFFFF0 passes the 32-bit range and would wrap to 24, less than
  // the front itself, so the call has to return null.
  EXPECT_EQ(NPC_F_MON_COM_PACKET_SetPacketHead(0, 1, 0, 0, 0, 0xFFFFFFF0u, nullptr, nullptr),
            nullptr);
}

TEST(PacketFront, CodingTwentyFourZeros) {
  // Zeros come out as the key bytes themselves, which makes the key's period visible: bytes 16 to
  // 23 start again at key byte 0. Decoding must then restore all 24 zeros, and a null buffer or
  // negative length codes nothing and returns 0.
  NPC_BYTE data[24] = {};
  EXPECT_EQ(NPC_F_COM_PACKET_Encode(data, 24), 24);
  EXPECT_EQ(ToHex(data, 16), ToHex(tComPacketCodecKey, 16));
  EXPECT_EQ(ToHex(data + 16, 8), ToHex(tComPacketCodecKey, 8));
  EXPECT_EQ(NPC_F_COM_PACKET_Decode(data, 24), 24);
  EXPECT_EQ(ToHex(data, 24), std::string(48, '0'));
  EXPECT_EQ(NPC_F_COM_PACKET_Encode(nullptr, 3), 0);
  EXPECT_EQ(NPC_F_COM_PACKET_Encode(data, -1), 0);
}

TEST(PacketFront, CodingFlags) {
  const struct {
    uint16_t flags;
    // The cases fit one rule: bit 2 must be set and bit 4 clear. Bits 1 and 0x10 do not matter, so
    // 3 and 0x12 count as coded, while 6 (4 + 2) does not.
    bool coded;
  } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}, {6, false}, {0x12, true}};
  for (const auto& c : cases) EXPECT_EQ(NPC_F_COM_PACKET_IsCoded(c.flags), c.coded) << c.flags;
}

TEST(PacketFront, KeyFileHoldsTheBuiltInTable) {
  std::ifstream f(npc::test::PeersDir() + "/packet_codec_key.hex");
  std::string hex;
  // Extraction stops at white space, so a trailing newline in the file does no harm. If the file
  // cannot be opened, hex stays empty and the comparison fails.
  f >> hex;
  EXPECT_EQ(hex, ToHex(tComPacketCodecKey, 16));
}

// Fronts built here and by the Python peer from the layout table agree byte
// for byte, coded and plain.
TEST(PacketFront, AgreesWithPythonPeer) {
  NPC_NEED_TOOL(npc::test::HaveTool("python3"), "python3");
  // The rows cover an empty body, a negative result, a transaction id with all bits set and an
  // 18-byte body, which is longer than the 16-byte key.
  const struct {
    uint16_t type;
    uint32_t func, trans, serial;
    int32_t result;
    const char* body;
    bool coded;
  } cases[] = {{0, 1, 0, 0, 0, "", false},
               {0, 0x3011D, 0x80000001, 77, 0, "0102030405", true},
               {1, 0x20003, 12, 13, -6, "00112233445566778899aabbccddeeff0011", true},
               {1, 0x10001, 0xFFFFFFFF, 1, 1000, "abcdef", false}};
  for (const auto& c : cases) {
    const Bytes body = FromHex(c.body);
    NPC_INT total = 0;
    NPC_BYTE* b = nullptr;
    Block p(NPC_F_MON_COM_PACKET_SetPacketHead(c.type, c.func, c.trans, c.serial,
                                               uint32_t(c.result), uint32_t(body.size()), &total,
                                               &b));
    ASSERT_TRUE(p);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!body.empty()) std::memcpy(b, body.data(), body.size());
    if (c.coded) {
      // Coding comes after the body is copied in, since it works on the finished packet in place.
      ASSERT_TRUE(NPC_F_COM_PACKET_EncodePacket(p.get(), size_t(total)));
    }

    std::string out;
    const std::string cmd = "python3 '" + npc::test::PeersDir() + "/packet_codec.py' build " +
                            std::to_string(c.type) + " " + std::to_string(c.func) + " " +
                            std::to_string(c.trans) + " " + std::to_string(c.serial) + " " +
                            std::to_string(c.result) + " '" + c.body + "'" +
                            (c.coded ? " --coded" : "");
    ASSERT_EQ(npc::test::RunShell(cmd, &out), 0);
    EXPECT_EQ(ToHex(p.get(), size_t(total)) + "\n", out) << c.func;

    // And back: the front checks out and decodes to the fields.
    _NPC_S_SMP_COM_NET_HEAD net;
    _NPC_S_SMP_COM_PACKET_HEAD head;
    // The front is checked while a coded packet is still coded, yet the fields below are compared
    // in plain form: CheckFront has to decode the head into the caller's copy.
    ASSERT_EQ(NPC_F_COM_PACKET_CheckFront(p.get(), size_t(total), 1 << 20, &net, &head),
              NPC_D_COM_PACKET_FRONT_OK);
    EXPECT_EQ(net.dwPacketSize, uint32_t(total));
    EXPECT_EQ(head.usVersion, 0x0100);
    EXPECT_EQ(head.usPacketType, c.type);
    EXPECT_EQ(head.dwFuncId, c.func);
    EXPECT_EQ(head.dwTransId, c.trans);
    EXPECT_EQ(head.dwTransSerial, c.serial);
    EXPECT_EQ(head.iResult, c.result);
    EXPECT_EQ(head.dwBodyLen, body.size());
    ASSERT_TRUE(NPC_F_COM_PACKET_DecodePacket(p.get(), size_t(total)));
    EXPECT_EQ(ToHex(p.get() + 40, body.size()), c.body);
    // Decoding twice changes nothing: the flags were cleared.
    ASSERT_TRUE(NPC_F_COM_PACKET_DecodePacket(p.get(), size_t(total)));
    EXPECT_EQ(ToHex(p.get() + 40, body.size()), c.body);
  }
}

TEST(PacketFront, CheckFrontTellsBrokenFromShort) {
  NPC_INT total = 0;
  Block p(NPC_F_MON_COM_PACKET_SetPacketHead(0, 5, 1, 2, 0, 8, &total, nullptr));
  ASSERT_TRUE(p);
  Bytes good(p.get(), p.get() + total);
  // The length is passed apart from the buffer, so a full packet can stand in for one that has
  // only partly arrived.
  auto check = [](const Bytes& b, size_t n, uint32_t max = 1024) {
    return NPC_F_COM_PACKET_CheckFront(b.data(), n, max, nullptr, nullptr);
  };
  EXPECT_EQ(check(good, good.size()), NPC_D_COM_PACKET_FRONT_OK);
  EXPECT_EQ(check(good, 40), NPC_D_COM_PACKET_FRONT_OK);  // the body may still be on its way
  // 15 is one byte short of the net head and 39 one byte short of the whole front; both ask for
  // more data instead of condemning the stream.
  EXPECT_EQ(check(good, 15), NPC_D_COM_PACKET_FRONT_NEED_MORE);
  EXPECT_EQ(check(good, 39), NPC_D_COM_PACKET_FRONT_NEED_MORE);
  // The packet is 40 + 8 = 48 bytes, so a limit of 47 is the nearest one that must refuse it.
  EXPECT_EQ(check(good, good.size(), 47), NPC_D_COM_PACKET_FRONT_BROKEN);  // above the limit

  Bytes bad = good;
  bad[0] = 0xFE;  // not the net head flag
  // The net head alone is enough to reject a wrong flag, without waiting for the other 24 bytes.
  EXPECT_EQ(check(bad, 16), NPC_D_COM_PACKET_FRONT_BROKEN);
  bad = good;
  npc::WrLe32(bad.data() + 4, 39);  // smaller than a front
  EXPECT_EQ(check(bad, bad.size()), NPC_D_COM_PACKET_FRONT_BROKEN);
  bad = good;
  // 40 + 9 makes 49, but the net head still says 48.
  npc::WrLe32(bad.data() + 36, 9);  // body length disagrees with the size
  EXPECT_EQ(check(bad, bad.size()), NPC_D_COM_PACKET_FRONT_BROKEN);
  bad = good;
  npc::WrLe16(bad.data() + 12, 2);  // says coded, but the head is plain
  EXPECT_EQ(check(bad, bad.size()), NPC_D_COM_PACKET_FRONT_BROKEN);
  EXPECT_EQ(NPC_F_COM_PACKET_CheckFront(nullptr, 40, 1024, nullptr, nullptr),
            NPC_D_COM_PACKET_FRONT_BROKEN);
  EXPECT_FALSE(NPC_F_COM_PACKET_EncodePacket(good.data(), 39));
}

}  // namespace
