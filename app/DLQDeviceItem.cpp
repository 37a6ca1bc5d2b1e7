/*
 * Carries one device's connection data between three forms: the item itself, a keyed archive and a
 * dictionary. The archive uses keys such as "name", the dictionary keys such as "kName", so a new
 * field needs its key in each form that should carry it. A null text or an empty number means
 * missing, and the small helpers decide how that reads on the way in and out.
 */
#include "app/DLQDeviceItem.h"

#include <QStringList>

#include "platform/Identity.h"

namespace vigil {

using npc::platform::Coder;
using npc::platform::KeyedArchiver;
using npc::platform::KeyedUnarchiver;

namespace {
// A missing key gives a null text, which stays distinct from a text that is present but empty.
QString TextOf(const QVariantMap& d, const char* key) {
  const auto it = d.constFind(QString::fromUtf8(key));
  return it == d.constEnd() ? QString() : it->toString();
}

// "8000" gives 8000, while a missing key, a null value or a text such as "abc" gives no number,
// not 0.
DLQDeviceItem::Number NumberOf(const QVariantMap& d, const char* key) {
  const auto it = d.constFind(QString::fromUtf8(key));
  if (it == d.constEnd() || it->isNull()) return std::nullopt;
  bool ok = false;
  const qlonglong v = it->toLongLong(&ok);
  return ok ? DLQDeviceItem::Number(v) : std::nullopt;
}

// Output for the dictionary, where missing values become "" and 0. Described keeps the difference
// visible for people: a missing port reads "(none)" there.
QString Shown(const QString& s) { return s.isNull() ? QStringLiteral("") : s; }
qlonglong Shown(const DLQDeviceItem::Number& n) { return n.value_or(0); }
QString Described(const DLQDeviceItem::Number& n) {
  return n ? QString::number(*n) : QStringLiteral("(none)");
}
}  // namespace

// The texts start empty and not null, so a new item counts as filled in with blanks.
DLQDeviceItem::DLQDeviceItem()
    : name(QStringLiteral("")),
      note(QStringLiteral("")),
      address(QStringLiteral("")),
      port(0),
      user(QStringLiteral("")),
      password(QStringLiteral("")),
      numChannel(8),
      streamType(1),
      settingPort(1) {}

DLQDeviceItem::DLQDeviceItem(const KeyedUnarchiver& coder)
    : name(coder.decodeText(QStringLiteral("name"))),
      note(coder.decodeText(QStringLiteral("note"))),
      address(coder.decodeText(QStringLiteral("address"))),
      port(coder.decodeInteger(QStringLiteral("port"))),
      user(coder.decodeText(QStringLiteral("user"))),
      password(coder.decodeText(QStringLiteral("password"))),
      numChannel(coder.decodeInteger(QStringLiteral("numChannel"))),
      streamType(coder.decodeInteger(QStringLiteral("streamType"))),
      settingPort(coder.decodeInteger(QStringLiteral("settingPort"))),
      parserType(coder.decodeInteger(QStringLiteral("parserType"))) {}

// Missing keys overwrite the defaults of a new item: without "kMaxChannelNumber" the channel
// number is missing, not 8. The note and the settings port are set without looking at d, so the
// port becomes 0 in place of the default 1.
DLQDeviceItem DLQDeviceItem::initWithDictionary(const QVariantMap& d) {
  DLQDeviceItem item;
  item.name = TextOf(d, "kName");
  item.note = QString();
  item.address = TextOf(d, "kAddress");
  item.port = NumberOf(d, "kPort");
  item.user = TextOf(d, "kUserName");
  item.password = TextOf(d, "kPassword");
  item.streamType = NumberOf(d, "kStreamType");
  item.numChannel = NumberOf(d, "kMaxChannelNumber");
  item.parserType = NumberOf(d, "kParserType");
  item.settingPort = 0;
  return item;
}

void DLQDeviceItem::encodeWithCoder(Coder& coder) const {
  // Both tests must pass: the coder says it takes keys, and it really is a KeyedArchiver. Any
  // other coder throws before a single value is written.
  auto* keyed = coder.allowsKeyedCoding() ? dynamic_cast<KeyedArchiver*>(&coder) : nullptr;
  if (keyed == nullptr)
    throw npc::platform::InvalidArchiveOperation("Only support NSKeyedArchiver coders");
  keyed->encodeText(QStringLiteral("name"), name);
  keyed->encodeText(QStringLiteral("note"), note);
  keyed->encodeText(QStringLiteral("address"), address);
  keyed->encodeInteger(QStringLiteral("port"), port);
  keyed->encodeText(QStringLiteral("user"), user);
  keyed->encodeInteger(QStringLiteral("numChannel"), numChannel);
  keyed->encodeInteger(QStringLiteral("streamType"), streamType);
  keyed->encodeInteger(QStringLiteral("settingPort"), settingPort);
  keyed->encodeInteger(QStringLiteral("parserType"), parserType);
}

DLQDeviceItem DLQDeviceItem::copy() const {
  DLQDeviceItem c = *this;
  // The copy has the same data but no index of its own yet.
  c.index.reset();
  return c;
}

QVariantMap DLQDeviceItem::deviceInformation() const {
  return {
      {QStringLiteral("kIdentifier"),
       QString::fromStdString(npc::platform::PlatformIdentity::clientId())},
      {QStringLiteral("kName"), Shown(name)},
      {QStringLiteral("kAddress"), Shown(address)},
      {QStringLiteral("kPassword"), Shown(password)},
      {QStringLiteral("kUserName"), Shown(user)},
      {QStringLiteral("kMaxChannelNumber"), Shown(numChannel)},
      {QStringLiteral("kStreamType"), Shown(streamType)},
      {QStringLiteral("kParserType"), Shown(parserType)},
      {QStringLiteral("kPort"), Shown(port)},
      {QStringLiteral("kSettingPort"), Shown(settingPort)},
  };
}

// The password is left out of this text, though deviceInformation carries it.
QString DLQDeviceItem::description() const {
  return QStringLiteral(
             "name: %1, address: %2, port: %3, user: %4, note: %5, channels: %6, stream type: "
             "%7, settings port: %8")
      .arg(Shown(name), Shown(address), Described(port), Shown(user), Shown(note),
           Described(numChannel), Described(streamType), Described(settingPort));
}

// Only name, address and port count: two items that differ in user, password or stream type are
// still equal.
bool DLQDeviceItem::isEqualTo(const DLQDeviceItem& other) const {
  // A missing text equals an empty one; a missing port reads as 0.
  return name == other.name && address == other.address &&
         port.value_or(0) == other.port.value_or(0);
}

}  // namespace vigil
