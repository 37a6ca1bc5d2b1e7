// The bounded reader: every read checks the remaining length, a failed read
// leaves the reader failed, and offset readers (At) stay inside the bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "npc/runtime/NPC_ByteOrder.h"

namespace {

const std::vector<uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                     'a',  'b',  0x00, 'z',  0xAA, 0xBB};

TEST(ByteReader, ReadsLittleAndBigEndianInOrder) {
  npc::ByteReader r(kBytes.data(), kBytes.size());
  EXPECT_EQ(r.Le16(), 0x0201);
  EXPECT_EQ(r.Be16(), 0x0304);
  EXPECT_EQ(r.Le32(), 0x08070605u);
  EXPECT_EQ(r.FixedStr(4), "ab");  // stops at the NUL, consumes the field
  EXPECT_EQ(r.U8(), 0xAA);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_TRUE(r.ok());
}

TEST(ByteReader, ReadPastTheEndFailsAndStaysFailed) {
  struct Case {
    const char* name;
    size_t size;
    bool (*read)(npc::ByteReader&);
  };
  const Case cases[] = {
      {"u8 of none", 0, [](npc::ByteReader& r) { r.U8(); return r.ok(); }},
      {"le16 of one", 1, [](npc::ByteReader& r) { r.Le16(); return r.ok(); }},
      {"le32 of three", 3, [](npc::ByteReader& r) { r.Le32(); return r.ok(); }},
      {"le64 of seven", 7, [](npc::ByteReader& r) { r.Le64(); return r.ok(); }},
      {"skip of nine", 8, [](npc::ByteReader& r) { return r.Skip(9); }},
      {"text past end", 5, [](npc::ByteReader& r) { return !r.FixedStr(6).empty() || r.ok(); }},
      {"need huge", 14, [](npc::ByteReader& r) { return r.Need(SIZE_MAX); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    npc::ByteReader r(kBytes.data(), c.size);
    EXPECT_FALSE(c.read(r));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    // Later reads that would fit still fail and return zero.
    EXPECT_EQ(r.U8(), 0);
    EXPECT_FALSE(r.ok());
  }
}

TEST(ByteReader, AtReadsFieldsByOffsetInsideTheBytes) {
  const npc::ByteReader rec(kBytes.data(), kBytes.size());
  EXPECT_EQ(rec.At(4).Le32(), 0x08070605u);
  EXPECT_EQ(rec.At(12).Le16(), 0xBBAA);
  EXPECT_EQ(rec.position(), 0u);  // the record reader itself does not move

  // A nested record: offsets count from where it starts.
  const npc::ByteReader sub = rec.At(8);
  EXPECT_EQ(sub.At(0).FixedStr(3), "ab");
  EXPECT_EQ(sub.At(3).U8(), 'z');

  // Offsets at or past the end.
  npc::ByteReader end = rec.At(kBytes.size());
  EXPECT_TRUE(end.ok());
  EXPECT_EQ(end.remaining(), 0u);
  end.U8();
  EXPECT_FALSE(end.ok());
  EXPECT_FALSE(rec.At(kBytes.size() + 1).ok());
  EXPECT_FALSE(rec.At(12).At(1).At(2).ok());  // 15 of 14 bytes
  npc::ByteReader field = rec.At(13);
  field.Le16();  // one byte short
  EXPECT_FALSE(field.ok());

  // A failed reader gives failed offset readers.
  npc::ByteReader failed(kBytes.data(), 1);
  failed.Le32();
  EXPECT_FALSE(failed.At(0).ok());
}

}  // namespace
