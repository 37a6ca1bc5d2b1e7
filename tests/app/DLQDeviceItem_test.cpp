// The archived device item: the keyed round trip without the password (and
// the refusal of a coder that is not keyed), the item made from a
// device-information dictionary and turned into one, copies and equality.
#include <gtest/gtest.h>

#include "app/DLQDeviceItem.h"
#include "platform/Identity.h"
#include "platform/KeyedArchive.h"

using vigil::DLQDeviceItem;
using npc::platform::KeyedArchiver;
using npc::platform::KeyedUnarchiver;

namespace {

// Stands in for a coder without keys, the one property the refusal test needs.
class SequentialCoder final : public npc::platform::Coder {
 public:
  bool allowsKeyedCoding() const override { return false; }
};

// The numbers differ from the defaults checked below (port 0, 8 channels, stream type 1, setting
// port 1), so a field lost on the way shows up as a wrong value instead of passing by chance.
DLQDeviceItem Sample() {
  DLQDeviceItem d;
  d.name = QStringLiteral("Front door");
  d.note = QStringLiteral("porch");
  d.address = QStringLiteral("192.168.1.64");
  d.port = 34567;
  d.user = QStringLiteral("admin");
  d.password = QStringLiteral("door-secret");
  d.numChannel = 4;
  d.streamType = 0;
  d.settingPort = 8080;
  d.index = 3;
  d.parserType = 2;
  return d;
}

TEST(DLQDeviceItem, DefaultsAfterInit) {
  const DLQDeviceItem d;
  // Qt tells a null string from an empty one, and a new item has to start with the empty kind; the
  // archive test relies on the same difference.
  EXPECT_TRUE(d.name.isEmpty() && !d.name.isNull());
  EXPECT_EQ(d.port, 0);
  EXPECT_EQ(d.numChannel, 8);
  EXPECT_EQ(d.streamType, 1);
  EXPECT_EQ(d.settingPort, 1);
  // The two optionals start without a value, which is distinct from holding 0.
  EXPECT_FALSE(d.index.has_value());
  EXPECT_FALSE(d.parserType.has_value());
}

TEST(DLQDeviceItem, TheArchiveRoundTripLeavesOutThePasswordAndTheIndex) {
  KeyedArchiver out;
  Sample().encodeWithCoder(out);
  const QByteArray bytes = out.archivedData();
  // Searches the raw bytes for the value and then for the key name, so an entry stored with a
  // blank password would fail as well.
  EXPECT_FALSE(bytes.contains("door-secret"));
  EXPECT_FALSE(bytes.contains("password"));
  KeyedUnarchiver in;
  ASSERT_TRUE(in.load(bytes)) << in.error().toStdString();
  const DLQDeviceItem back(in);
  EXPECT_EQ(back.name, QStringLiteral("Front door"));
  EXPECT_EQ(back.note, QStringLiteral("porch"));
  EXPECT_EQ(back.address, QStringLiteral("192.168.1.64"));
  EXPECT_EQ(back.port, 34567);
  EXPECT_EQ(back.user, QStringLiteral("admin"));
  // Null and not just empty: the archive has no entry for the password, so nothing was read for
  // it.
  EXPECT_TRUE(back.password.isNull());
  EXPECT_EQ(back.numChannel, 4);
  EXPECT_EQ(back.streamType, 0);
  EXPECT_EQ(back.settingPort, 8080);
  // Sample() set the index to 3, so its absence shows that the archive drops it rather than that
  // it was never there.
  EXPECT_FALSE(back.index.has_value());
  EXPECT_EQ(back.parserType, 2);
  // Empty texts come back empty, not missing.
  KeyedArchiver blank;
  DLQDeviceItem().encodeWithCoder(blank);
  ASSERT_TRUE(in.load(blank.archivedData()));
  EXPECT_FALSE(DLQDeviceItem(in).name.isNull());
}

TEST(DLQDeviceItem, AnOlderArchiveWithAPasswordAndWithoutAParserType) {
  KeyedArchiver out;
  // Builds the archive by hand from three keys, leaving the others out, to see what the reader
  // makes of missing entries.
  out.encodeText(QStringLiteral("name"), QStringLiteral("Yard"));
  out.encodeText(QStringLiteral("password"), QStringLiteral("old-secret"));
  out.encodeInteger(QStringLiteral("port"), 80);
  KeyedUnarchiver in;
  ASSERT_TRUE(in.load(out.archivedData()));
  const DLQDeviceItem d(in);
  // Reading still accepts a password even though encodeWithCoder() does not write one, so stored
  // items keep theirs when loaded.
  EXPECT_EQ(d.password, QStringLiteral("old-secret"));
  EXPECT_FALSE(d.parserType.has_value());
  EXPECT_TRUE(d.address.isNull());
  const QVariantMap info = d.deviceInformation();
  // The item itself has no parser type, but the dictionary still carries the key, with 0 in its
  // place.
  EXPECT_EQ(info.value(QStringLiteral("kParserType")).toLongLong(), 0);
  // A missing channel count decodes as 0; the default of 8 belongs to a newly made item, not to
  // one read from an archive.
  EXPECT_EQ(info.value(QStringLiteral("kMaxChannelNumber")).toLongLong(), 0);
  EXPECT_EQ(info.value(QStringLiteral("kAddress")).toString(), QString(""));
  // Qt treats a null and an empty string as equal, so the comparison above cannot tell them apart
  // and the null check has to stand alone.
  EXPECT_FALSE(info.value(QStringLiteral("kAddress")).isNull());
}

TEST(DLQDeviceItem, ACoderThatIsNotKeyedIsRefused) {
  SequentialCoder coder;
  // Caught by hand rather than with EXPECT_THROW because the text of the exception is checked too.
  try {
    Sample().encodeWithCoder(coder);
    FAIL() << "no exception";
  } catch (const npc::platform::InvalidArchiveOperation& e) {
    EXPECT_STREQ(e.what(), "Only support NSKeyedArchiver coders");
  }
}

TEST(DLQDeviceItem, FromADictionaryAndBack) {
  // The identifier in the resulting dictionary comes from the platform identity, not from the
  // input, so it has to be fixed before deviceInformation() is called.
  npc::platform::PlatformIdentity::setOverride("client-7");
  const QVariantMap dict{{QStringLiteral("kName"), QStringLiteral("Gate")},
                         {QStringLiteral("kAddress"), QStringLiteral("10.0.0.9")},
                         {QStringLiteral("kPort"), 8000},
                         {QStringLiteral("kUserName"), QStringLiteral("viewer")},
                         {QStringLiteral("kPassword"), QStringLiteral("gate-pw")},
                         {QStringLiteral("kStreamType"), 1},
                         {QStringLiteral("kMaxChannelNumber"), 16},
                         {QStringLiteral("kParserType"), 5}};
  const DLQDeviceItem d = DLQDeviceItem::initWithDictionary(dict);
  // The input has no kSettingPort, and that gives 0 here, whereas a default item has 1.
  EXPECT_EQ(d.settingPort, 0);
  EXPECT_EQ(d.numChannel, 16);
  const QVariantMap info = d.deviceInformation();
  // Comparing whole maps also fails on an extra or missing key. The input has eight keys and the
  // result ten: the identifier and the setting port are added.
  const QVariantMap want{{QStringLiteral("kIdentifier"), QStringLiteral("client-7")},
                         {QStringLiteral("kName"), QStringLiteral("Gate")},
                         {QStringLiteral("kAddress"), QStringLiteral("10.0.0.9")},
                         {QStringLiteral("kPassword"), QStringLiteral("gate-pw")},
                         {QStringLiteral("kUserName"), QStringLiteral("viewer")},
                         {QStringLiteral("kMaxChannelNumber"), 16LL},
                         {QStringLiteral("kStreamType"), 1LL},
                         {QStringLiteral("kParserType"), 5LL},
                         {QStringLiteral("kPort"), 8000LL},
                         {QStringLiteral("kSettingPort"), 0LL}};
  EXPECT_EQ(info, want);
  // The dictionary carries the password, but the description, which may end up in a log, must not.
  EXPECT_FALSE(d.description().contains(QStringLiteral("gate-pw")));
  EXPECT_TRUE(d.description().contains(QStringLiteral("10.0.0.9")));
  npc::platform::PlatformIdentity::setOverride("");
}

TEST(DLQDeviceItem, EqualityIsNameAddressAndPortValue) {
  const DLQDeviceItem a = Sample();
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*edit)(DLQDeviceItem&);
    bool equal;
  };
  const Case cases[] = {
      {"user", [](DLQDeviceItem& d) { d.user = QStringLiteral("other"); }, true},
      {"password", [](DLQDeviceItem& d) { d.password = QStringLiteral("x"); }, true},
      {"note", [](DLQDeviceItem& d) { d.note.clear(); }, true},
      {"channels", [](DLQDeviceItem& d) { d.numChannel = 1; }, true},
      {"name", [](DLQDeviceItem& d) { d.name = QStringLiteral("Back door"); }, false},
      {"address", [](DLQDeviceItem& d) { d.address = QStringLiteral("192.168.1.65"); }, false},
      {"port", [](DLQDeviceItem& d) { d.port = 34568; }, false},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so exactly one field differs from a and the outcome can be put
    // down to it.
    DLQDeviceItem b = a;
    c.edit(b);
    EXPECT_EQ(a.isEqualTo(b), c.equal) << c.what;
  }
  // A missing port reads as 0.
  DLQDeviceItem p, q;
  // q keeps the default port of 0 while p has none at all.
  p.port.reset();
  EXPECT_TRUE(p.isEqualTo(q));
}

TEST(DLQDeviceItem, ACopyHoldsEveryFieldButTheIndex) {
  // Unlike the archive, a copy keeps the password. The index needs its own check, as isEqualTo()
  // does not look at it.
  const DLQDeviceItem c = Sample().copy();
  EXPECT_FALSE(c.index.has_value());
  EXPECT_EQ(c.password, QStringLiteral("door-secret"));
  EXPECT_EQ(c.parserType, 2);
  EXPECT_TRUE(c.isEqualTo(Sample()));
}

}  // namespace
