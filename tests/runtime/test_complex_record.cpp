// The compound record codec: item layouts, cursor readers with their bounds
// checks, the COMPLEX length patch-up and the checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "npc/runtime/NPC_TOOLS_ComplexRecord.h"
#include "tests/runtime/CodecToolRun.h"

using npc::test::Bytes;
using npc::test::FromHex;
using npc::test::ToHex;

namespace {

// One growable buffer, freed at the end.
struct Buf {
  // The writers take the addresses of these three fields, allocate or enlarge the block as needed
  // and move len on, so a null pointer with zero sizes is the normal starting state.
  NPC_BYTE* p = nullptr;
  NPC_INT cap = 0;
  NPC_INT len = 0;
  // The block comes from the C heap, hence free, which accepts null when nothing was written. The
  // implicit copy operations still exist and a copy would free the same block twice, so a Buf is
  // passed by reference.
  ~Buf() { std::free(p); }
  std::string Hex() const { return ToHex(p, size_t(len)); }
};

TEST(ComplexRecord, WriterLayouts) {
  // Each item starts with a tag byte: the high four bits give the type, from 0 for NULL to C for
  // COMPLEX, and the low four are F. Numbers follow in little-endian order, so SHORT -2 (FFFE)
  // becomes 4f fe ff. BOOL keeps just the low byte, 34 of 0x1234. String lengths count the NUL:
  // abc has length 4, held in two bytes in the small form and in four in the big form.
  const struct {
    const char* name;
    NPC_BOOL (*write)(Buf&);
    const char* hex;
  } cases[] = {
      {"NULL", [](Buf& b) { return NPC_F_DS_CPX_AddData_NULL(&b.p, &b.cap, &b.len); }, "0f"},
      {"CHAR", [](Buf& b) { return NPC_F_DS_CPX_AddData_CHAR(&b.p, &b.cap, &b.len, -1); }, "1fff"},
      {"BYTE", [](Buf& b) { return NPC_F_DS_CPX_AddData_BYTE(&b.p, &b.cap, &b.len, 0x80); },
       "2f80"},
      {"BOOL", [](Buf& b) { return NPC_F_DS_CPX_AddData_BOOL(&b.p, &b.cap, &b.len, 0x1234); },
       "3f34"},
      {"SHORT", [](Buf& b) { return NPC_F_DS_CPX_AddData_SHORT(&b.p, &b.cap, &b.len, -2); },
       "4ffeff"},
      {"USHORT",
       [](Buf& b) { return NPC_F_DS_CPX_AddData_USHORT(&b.p, &b.cap, &b.len, 0xBEEF); },
       "5fefbe"},
      {"INT", [](Buf& b) { return NPC_F_DS_CPX_AddData_INT(&b.p, &b.cap, &b.len, -2); },
       "6ffeffffff"},
      {"UINT",
       [](Buf& b) { return NPC_F_DS_CPX_AddData_UINT(&b.p, &b.cap, &b.len, 0x01020304); },
       "7f04030201"},
      {"FLOAT", [](Buf& b) { return NPC_F_DS_CPX_AddData_FLOAT(&b.p, &b.cap, &b.len, 1.0); },
       "8f000000000000f03f"},
      {"STRING_SMALL null",
       [](Buf& b) { return NPC_F_DS_CPX_AddData_STRING_SMALL(&b.p, &b.cap, &b.len, nullptr); },
       "9f010000"},
      {"STRING_SMALL empty",
       [](Buf& b) { return NPC_F_DS_CPX_AddData_STRING_SMALL(&b.p, &b.cap, &b.len, ""); },
       "9f010000"},
      {"STRING_SMALL abc",
       [](Buf& b) { return NPC_F_DS_CPX_AddData_STRING_SMALL(&b.p, &b.cap, &b.len, "abc"); },
       "9f040061626300"},
      {"STRING_BIG abc",
       [](Buf& b) { return NPC_F_DS_CPX_AddData_STRING_BIG(&b.p, &b.cap, &b.len, "abc"); },
       "af0400000061626300"},
      {"ARRAY USHORT 1 2 3",
       [](Buf& b) {
         const NPC_USHORT v[3] = {1, 2, 3};
         // The byte length has to agree with element type and count, here 3 * 2 = 6. It is not
         // stored: the item holds the type and the count in four bytes each, then the elements.
         return NPC_F_DS_CPX_AddData_ARRAY(&b.p, &b.cap, &b.len, v, 6, NPC_D_DS_CPX_ARRAY_USHORT,
                                           3);
       },
       "bf05000000030000000100020003 00"},
      {"COMPLEX with contents",
       [](Buf& b) {
         const NPC_BYTE c[2] = {0x0f, 0x0f};
         // Contents are copied behind a four-byte length. With null contents, as in the next row,
         // the length argument 7 is disregarded and 0 is stored.
         return NPC_F_DS_CPX_AddData_COMPLEX(&b.p, &b.cap, &b.len, c, 2);
       },
       "cf020000000f0f"},
      {"COMPLEX null contents",
       [](Buf& b) { return NPC_F_DS_CPX_AddData_COMPLEX(&b.p, &b.cap, &b.len, nullptr, 7); },
       "cf00000000"},
  };
  for (const auto& c : cases) {
    // A fresh buffer per row makes the hex text exactly one item and also exercises growth from
    // nothing.
    Buf b;
    EXPECT_EQ(c.write(b), 1) << c.name;
    std::string want = c.hex;
    // The ARRAY row has a blank before its last byte, so blanks are dropped before the texts are
    // compared.
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(b.Hex(), want) << c.name;
  }
}

TEST(ComplexRecord, RefusedWritesLeaveTheBufferAlone) {
  Buf b;
  ASSERT_EQ(NPC_F_DS_CPX_AddData_INT(&b.p, &b.cap, &b.len, 1), 1);
  // A refusal must leave the bytes and len as they were; this snapshot is compared once the
  // refused calls are done.
  const std::string before = b.Hex();
  const std::string big(65535, 'x');  // length + 1 = 65536 > 65535
  EXPECT_EQ(NPC_F_DS_CPX_AddData_STRING_SMALL(&b.p, &b.cap, &b.len, big.c_str()), 0);
  const NPC_USHORT v[3] = {1, 2, 3};
  // Three USHORT values take 6 bytes, so a length of 5 is refused. The next two calls have the
  // right length but the element types 9 and 0, which are not accepted.
  EXPECT_EQ(NPC_F_DS_CPX_AddData_ARRAY(&b.p, &b.cap, &b.len, v, 5, NPC_D_DS_CPX_ARRAY_USHORT, 3),
            0);
  EXPECT_EQ(NPC_F_DS_CPX_AddData_ARRAY(&b.p, &b.cap, &b.len, v, 6, 9, 3), 0);
  EXPECT_EQ(NPC_F_DS_CPX_AddData_ARRAY(&b.p, &b.cap, &b.len, v, 6, 0, 3), 0);
  // The address of the buffer pointer is required, while the pointer stored there may be null, as
  // in a new Buf.
  EXPECT_EQ(NPC_F_DS_CPX_AddData_INT(nullptr, &b.cap, &b.len, 1), 0);
  EXPECT_EQ(b.Hex(), before);
  // 65534 characters still fit the small form.
  const std::string fits(65534, 'y');
  EXPECT_EQ(NPC_F_DS_CPX_AddData_STRING_SMALL(&b.p, &b.cap, &b.len, fits.c_str()), 1);
  // 5 bytes for the INT item, 3 for the tag and two-byte length, then 65534 characters and their
  // NUL.
  EXPECT_EQ(b.len, 5 + 3 + 65535);
  // The big form takes it.
  EXPECT_EQ(NPC_F_DS_CPX_AddData_STRING_BIG(&b.p, &b.cap, &b.len, big.c_str()), 1);
}

TEST(ComplexRecord, CompoundBuiltItemByItem) {
  Buf b;
  // Writes a five-byte header with length 0 as a placeholder. Items appended after it become the
  // contents only when the length is patched.
  ASSERT_EQ(NPC_F_DS_CPX_AddData_COMPLEX(&b.p, &b.cap, &b.len, nullptr, 0), 1);
  ASSERT_EQ(NPC_F_DS_CPX_AddData_INT(&b.p, &b.cap, &b.len, 1), 1);
  // The arguments are the header's offset and the compound's whole size with its header; the
  // stored length is 10 - 5 = 5.
  ASSERT_EQ(NPC_F_DS_CPX_ModifyComplexDataLen(b.p, b.len, 0, 10), 1);
  EXPECT_EQ(b.Hex(), "cf050000006f01000000");
  EXPECT_EQ(NPC_F_DS_CPX_CheckComplex(b.p, 10), 1);
  // The header declares 5 bytes of contents, but only 4 remain after it in a buffer of 9.
  EXPECT_EQ(NPC_F_DS_CPX_CheckComplex(b.p, 9), 0);
  EXPECT_EQ(NPC_F_DS_CPX_ModifyComplexDataLen(b.p, b.len, 0, 4), 0);   // below 5
  EXPECT_EQ(NPC_F_DS_CPX_ModifyComplexDataLen(b.p, b.len, 0, 11), 0);  // past the buffer
  // From offset 6, five bytes would end at 11, one past the buffer.
  EXPECT_EQ(NPC_F_DS_CPX_ModifyComplexDataLen(b.p, b.len, 6, 5), 0);
  EXPECT_EQ(b.Hex(), "cf050000006f01000000");

  // The readers walk into it.
  NPC_INT cursor = 0, inner = 0, v = 0;
  // The reader steps over the header alone, so the cursor lands on the first inner item and the
  // ordinary readers go on from there; inner receives the length of the contents.
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_COMPLEX(b.p, b.len, &cursor, &inner), 1);
  EXPECT_EQ(cursor, 5);
  EXPECT_EQ(inner, 5);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_INT(b.p, b.len, &cursor, &v), 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(cursor, 10);
  // Declared contents beyond the buffer.
  cursor = 0;
  EXPECT_EQ(NPC_F_DS_CPX_GetNextData_COMPLEX(b.p, 9, &cursor, &inner), 0);
  EXPECT_EQ(cursor, 0);
}

// The results of the writes are not checked here. A missing or wrong item shows up later, because
// the reads follow the same order, each needs its own tag, and the cursor must finish exactly at
// len.
TEST(ComplexRecord, ReadersRoundTripEveryType) {
  Buf b;
  NPC_F_DS_CPX_AddData_NULL(&b.p, &b.cap, &b.len);
  NPC_F_DS_CPX_AddData_CHAR(&b.p, &b.cap, &b.len, -5);
  NPC_F_DS_CPX_AddData_BYTE(&b.p, &b.cap, &b.len, 250);
  NPC_F_DS_CPX_AddData_BOOL(&b.p, &b.cap, &b.len, 1);
  NPC_F_DS_CPX_AddData_SHORT(&b.p, &b.cap, &b.len, -300);
  NPC_F_DS_CPX_AddData_USHORT(&b.p, &b.cap, &b.len, 60000);
  NPC_F_DS_CPX_AddData_INT(&b.p, &b.cap, &b.len, -70000);
  NPC_F_DS_CPX_AddData_UINT(&b.p, &b.cap, &b.len, 4000000000u);
  NPC_F_DS_CPX_AddData_FLOAT(&b.p, &b.cap, &b.len, -2.5);
  NPC_F_DS_CPX_AddData_STRING_SMALL(&b.p, &b.cap, &b.len, "small");
  NPC_F_DS_CPX_AddData_STRING_BIG(&b.p, &b.cap, &b.len, "big");
  const NPC_INT ints[2] = {-1, 7};
  NPC_F_DS_CPX_AddData_ARRAY(&b.p, &b.cap, &b.len, ints, 8, NPC_D_DS_CPX_ARRAY_INT, 2);
  NPC_F_DS_CPX_AddData_ARRAY(&b.p, &b.cap, &b.len, nullptr, 0, NPC_D_DS_CPX_ARRAY_FLOAT, 0);

  NPC_INT cur = 0;
  NPC_CHAR c = 0;
  NPC_BYTE by = 0;
  // A BOOL item holds one byte but is read into a full unsigned int.
  NPC_UINT bo = 0, u = 0;
  NPC_SHORT s = 0;
  NPC_USHORT us = 0;
  NPC_INT i = 0;
  double f = 0;
  // Each read starts where the one before stopped, so a failure ends the test at once; going on
  // would only yield misleading errors.
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_NULL(b.p, b.len, &cur), 1);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_CHAR(b.p, b.len, &cur, &c), 1);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_BYTE(b.p, b.len, &cur, &by), 1);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_BOOL(b.p, b.len, &cur, &bo), 1);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_SHORT(b.p, b.len, &cur, &s), 1);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_USHORT(b.p, b.len, &cur, &us), 1);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_INT(b.p, b.len, &cur, &i), 1);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_UINT(b.p, b.len, &cur, &u), 1);
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_FLOAT(b.p, b.len, &cur, &f), 1);
  EXPECT_EQ(c, -5);
  EXPECT_EQ(by, 250);
  EXPECT_EQ(bo, 1u);
  EXPECT_EQ(s, -300);
  EXPECT_EQ(us, 60000);
  EXPECT_EQ(i, -70000);
  EXPECT_EQ(u, 4000000000u);
  EXPECT_EQ(f, -2.5);

  Buf text;
  // No length is reported for a string, so text.len stays 0 and the NUL kept in the item ends the
  // text.
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_STRING(b.p, b.len, &cur, &text.p, &text.cap), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(text.p), "small");
  char small[3];
  // The same kind of call reads the big form too. Three bytes of room leave two characters and a
  // NUL, yet the cursor passes the whole item, or the array read below would fail.
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_PB_STRING(b.p, b.len, &cur, sizeof small, small), 1);
  EXPECT_STREQ(small, "bi");

  NPC_INT type = 0, count = 0;
  Buf elems;
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_ARRAY(b.p, b.len, &cur, &type, &count, &elems.p, &elems.cap,
                                           &elems.len),
            1);
  EXPECT_EQ(type, NPC_D_DS_CPX_ARRAY_INT);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(elems.Hex(), "ffffffff07000000");
  Buf none;
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_ARRAY(b.p, b.len, &cur, &type, &count, &none.p, &none.cap,
                                           &none.len),
            1);
  EXPECT_EQ(count, 0);
  // An empty array allocates nothing, so the caller must be ready for a null pointer along with
  // count 0.
  EXPECT_EQ(none.p, nullptr);
  EXPECT_EQ(cur, b.len);
  // Nothing more to read.
  EXPECT_EQ(NPC_F_DS_CPX_GetNextData_NULL(b.p, b.len, &cur), 0);
}

TEST(ComplexRecord, PbStringCopiesWholeOrCutsWithNul) {
  const Bytes abc = FromHex("9f040061626300");
  char out[8];
  NPC_INT cur = 0;
  // The size argument counts the NUL, so 3 keeps two characters. The cursor moves by the full
  // item, 1 + 2 + 4 = 7 bytes, although the text was cut.
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_PB_STRING(abc.data(), 7, &cur, 3, out), 1);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(cur, 7);
  cur = 0;
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_PB_STRING(abc.data(), 7, &cur, 5, out), 1);
  EXPECT_STREQ(out, "abc");
  cur = 0;
  // Exact fit: three characters and the NUL fill the 4 bytes, and nothing is cut.
  ASSERT_EQ(NPC_F_DS_CPX_GetNextData_PB_STRING(abc.data(), 7, &cur, 4, out), 1);
  EXPECT_STREQ(out, "abc");
  cur = 0;
  // Without room for even a NUL, or without a destination, the item is not consumed.
  EXPECT_EQ(NPC_F_DS_CPX_GetNextData_PB_STRING(abc.data(), 7, &cur, 0, out), 0);
  EXPECT_EQ(NPC_F_DS_CPX_GetNextData_PB_STRING(abc.data(), 7, &cur, 3, nullptr), 0);
  EXPECT_EQ(cur, 0);
}

// Items that do not fit, carry the wrong tag or lack their NUL leave the
// cursor where it was.
TEST(ComplexRecord, ReadersRefuseBadItems) {
  const struct {
    const char* name;
    const char* hex;
    NPC_INT cursor;
  } cases[] = {
      {"INT on a UINT item", "7f01000000", 0},
      {"INT cut short", "6f010000", 0},
      {"string longer than the buffer", "9f0500616263", 0},
      {"string without its NUL", "9f0300616263", 0},
      {"string of length 0", "9f0000", 0},
      {"big string beyond the buffer", "afffffffff00", 0},
      {"array count beyond the buffer", "bf06000000ffffffff00000000", 0},
      {"array with a bad type", "bf09000000000000000000", 0},
      {"cursor past the end", "0f", 1},
      {"negative cursor", "0f", -1},
  };
  // All four readers run on each row, so a row must be unacceptable to every one of them, either
  // by its tag or by its contents. The array count ffffffff also tests that the count times 4
  // cannot wrap round to a small size.
  for (const auto& c : cases) {
    const Bytes b = FromHex(c.hex);
    const NPC_INT len = NPC_INT(b.size());
    // The four calls share one cursor; a refused call that moved it would be caught by the
    // comparison at the end.
    NPC_INT cur = c.cursor;
    NPC_INT v = 0, type = 0, count = 0;
    char out[8];
    Buf text, elems;
    EXPECT_EQ(NPC_F_DS_CPX_GetNextData_INT(b.data(), len, &cur, &v), 0) << c.name;
    EXPECT_EQ(NPC_F_DS_CPX_GetNextData_STRING(b.data(), len, &cur, &text.p, &text.cap), 0)
        << c.name;
    EXPECT_EQ(NPC_F_DS_CPX_GetNextData_PB_STRING(b.data(), len, &cur, 8, out), 0) << c.name;
    EXPECT_EQ(NPC_F_DS_CPX_GetNextData_ARRAY(b.data(), len, &cur, &type, &count, &elems.p,
                                             &elems.cap, &elems.len),
              0)
        << c.name;
    EXPECT_EQ(cur, c.cursor) << c.name;
  }
}

TEST(ComplexRecord, Checker) {
  // The checker steps from tag to tag and succeeds only if it stops exactly at the end, so empty
  // input passes. In 0f0f6f0000000000 the two NULL items and the INT take 7 bytes; the eighth, 00,
  // is then read as a tag and fails.
  const struct {
    const char* hex;
    NPC_BOOL ok;
  } cases[] = {
      {"", 1},
      {"0f1f012f023f014f00005f00006f000000007f00000000", 1},
      {"8f0000000000000000", 1},
      {"9f04006162630" "0af0100000000", 1},
      {"cf02000000ffff0f", 1},      // a compound is skipped whole, contents unchecked
      {"bf010000000000000000", 0},  // arrays fail at the top level
      {"df", 0},
      {"ef", 0},
      {"ff", 0},
      {"0e", 0},              // low four bits not 0xF
      {"6f000000", 0},        // cut short
      {"0f0f6f0000000000", 0},  // one byte too many
      {"9f05006162630", 0},   // string beyond the end
      {"cfffffffff", 0},      // compound beyond the end
      {"9f", 0},
  };
  for (const auto& c : cases) {
    const Bytes b = FromHex(c.hex);
    EXPECT_EQ(NPC_F_DS_CPX_CheckComplex(b.data(), NPC_INT(b.size())), c.ok) << c.hex;
  }
}

}  // namespace
