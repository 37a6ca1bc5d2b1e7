// UTF-8 copies into fixed buffers, character cuts, fixed-field reads and the
// local-time text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/Text.h"

using namespace npc::platform;

struct CopyCase {
  const char* src;
  size_t cap;
  const char* want;
};

TEST(Text, CopyUtf8NeverSplitsACharacter) {
  const CopyCase cases[] = {
      {"abc", 4, "abc"},
      {"abcd", 4, "abc"},
      {"", 4, ""},
      {"\xE4\xB8\xAD\xE6\x96\x87", 4, "\xE4\xB8\xAD"},      // 中文: the second does not fit
      {"\xE4\xB8\xAD\xE6\x96\x87", 6, "\xE4\xB8\xAD"},      // 5 bytes of room: still one
      {"\xE4\xB8\xAD\xE6\x96\x87", 7, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"a\xF0\x9F\x93\xB7", 5, "a"},                         // a 4-byte emoji
      {"a\xF0\x9F\x93\xB7", 6, "a\xF0\x9F\x93\xB7"},
      {"x\xFFy", 8, "x\xFFy"},                               // stray bytes count as one each
      {"abc", 1, ""},
  };
  for (const CopyCase& c : cases) {
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    const size_t n = copyUtf8(buf, c.cap, c.src);
    EXPECT_STREQ(buf, c.want) << c.src << " cap " << c.cap;
    EXPECT_EQ(n, std::strlen(c.want));
    for (size_t i = n; i < c.cap; ++i) EXPECT_EQ(buf[i], 0) << "byte " << i << " not zeroed";
    EXPECT_EQ(buf[c.cap], 'Z') << "wrote past the buffer";
  }
  EXPECT_EQ(copyUtf8(nullptr, 8, "abc"), 0u);
}

TEST(Text, CutsCountCharactersNotBytes) {
  // 30 CJK characters: 90 bytes. Cut to 28 characters: 84 bytes.
  std::string s;
  for (int i = 0; i < 30; ++i) s += "\xE5\xBA\x97";  // 店
  EXPECT_EQ(utf8Length(s), 30u);
  EXPECT_EQ(utf8PrefixChars(s, 28).size(), 84u);
  EXPECT_EQ(utf8PrefixChars("Shop", 28), "Shop");
  EXPECT_EQ(utf8PrefixChars("ab\xC3\xA9" "cd", 3), "ab\xC3\xA9");
  // 28 characters in at most 31 bytes of a 32-byte field.
  EXPECT_EQ(utf8PrefixBytes(utf8PrefixChars(s, 28), 31).size(), 30u);
}

TEST(Text, FromFixedStopsAtNulAndDropsACutSequence) {
  const char a[8] = {'a', 'b', 0, 'z', 'z', 'z', 'z', 'z'};
  EXPECT_EQ(fromFixed(a, sizeof a), "ab");
  const char b[4] = {'a', '\xE4', '\xB8', '\xAD'};  // full field, no NUL
  EXPECT_EQ(fromFixed(b, sizeof b), "a\xE4\xB8\xAD");
  const char c[3] = {'a', '\xE4', '\xB8'};  // a character cut by the field's end
  EXPECT_EQ(fromFixed(c, sizeof c), "a");
  EXPECT_EQ(fromFixed(nullptr, 4), "");
}

TEST(Text, LocalTimeTextUsesTheLocalZone) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(localTimeText(0), "19700101-080000");
  EXPECT_EQ(localTimeText(1798761599), "20270101-075959");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(localTimeText(1798761599), "20261231-235959");
}
