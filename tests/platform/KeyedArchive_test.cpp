// Keyed archives: values come back under their keys with their kinds, and a
// record that breaks its layout (cut short, overlong, unknown kind, another
// version, trailing bytes) is refused whole with a reason.
#include <gtest/gtest.h>

#include "platform/KeyedArchive.h"

using npc::platform::KeyedArchiver;
using npc::platform::KeyedUnarchiver;

namespace {

QByteArray Record() {
  KeyedArchiver a;
  a.encodeText(QStringLiteral("name"), QStringLiteral("Haustür"));
  a.encodeInteger(QStringLiteral("port"), -2);
  a.encodeInteger(QStringLiteral("big"), INT64_C(0x123456789A));
  a.encodeText(QStringLiteral("none"), QString());
  return a.archivedData();
}

TEST(KeyedArchive, ValuesComeBackUnderTheirKeys) {
  KeyedUnarchiver u;
  ASSERT_TRUE(u.load(Record())) << u.error().toStdString();
  EXPECT_EQ(u.decodeText(QStringLiteral("name")), QStringLiteral("Haustür"));
  EXPECT_EQ(u.decodeInteger(QStringLiteral("port")), -2);
  EXPECT_EQ(u.decodeInteger(QStringLiteral("big")), INT64_C(0x123456789A));
  EXPECT_FALSE(u.containsValue(QStringLiteral("none")));
  // A key of the other kind reads as missing.
  EXPECT_TRUE(u.decodeText(QStringLiteral("port")).isNull());
  EXPECT_FALSE(u.decodeInteger(QStringLiteral("name")).has_value());
  EXPECT_EQ(Record().left(6), QByteArray("VXKA\x01\x00", 6));
}

TEST(KeyedArchive, ABrokenRecordIsRefusedWhole) {
  const QByteArray good = Record();
  QByteArray badKind = good;
  badKind[6 + 4 + 2 + 3] = 9;  // the first entry ("big") has kind 9
  QByteArray version = good;
  version[4] = 2;
  QByteArray overlong = good;
  overlong[6] = char(0xFF);  // the count far beyond the entries
  struct Case {
    const char* what;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"empty", QByteArray()},
      {"not an archive", QByteArray("XXXX\x01\x00\x00\x00\x00\x00", 10)},
      {"version", version},
      {"cut in the head", good.left(8)},
      {"cut in an entry", good.left(good.size() - 3)},
      {"count beyond the entries", overlong},
      {"unknown kind", badKind},
      {"trailing bytes", good + QByteArray("x")},
      {"too large", QByteArray(KeyedUnarchiver::kMaxBytes + 1, 'V')},
  };
  for (const Case& c : cases) {
    KeyedUnarchiver u;
    ASSERT_TRUE(u.load(good));
    EXPECT_FALSE(u.load(c.bytes)) << c.what;
    EXPECT_FALSE(u.error().isEmpty()) << c.what;
    EXPECT_FALSE(u.containsValue(QStringLiteral("name"))) << c.what << ": nothing kept";
  }
}

}  // namespace
