/*
 * Turns a map of texts and integers into a compact little-endian record and back. The archiver
 * writes a head of magic, version and entry count, then the entries; the unarchiver walks the same
 * layout through a bounds-checked Reader. Loading must come before decoding, and the two sides
 * have to change together.
 */
#include "platform/KeyedArchive.h"

#include <cstring>

namespace npc::platform {

namespace {
constexpr char kMagic[4] = {'V', 'X', 'K', 'A'};
constexpr uint16_t kVersion = 1;
constexpr uint8_t kText = 1;
constexpr uint8_t kInteger = 2;

// Lowest byte first, whatever the machine's own order: 258 in 2 bytes becomes 02 01.
void PutLe(QByteArray& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads fields off a record, never past its end.
class Reader {
 public:
  explicit Reader(const QByteArray& d) : _d(d) {}
  bool take(int n, const char** at) {
    // Compares with what is left instead of adding n to the position, which a large n could
    // overflow. A failed take leaves the position where it was.
    if (n < 0 || _d.size() - _pos < n) return false;
    *at = _d.constData() + _pos;
    _pos += n;
    return true;
  }
  bool le(int bytes, uint64_t* v) {
    const char* p = nullptr;
    if (!take(bytes, &p)) return false;
    *v = 0;
    for (int i = 0; i < bytes; ++i) *v |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return true;
  }
  bool atEnd() const { return _pos == _d.size(); }

 private:
  // Only a reference, and take hands out pointers into it, so the data must outlive the reader and
  // stay unchanged.
  const QByteArray& _d;
  int _pos = 0;
};
}  // namespace

// A null text removes the key, while an empty one is stored. A key holds one value, so this also
// replaces an integer under the same key.
void KeyedArchiver::encodeText(const QString& key, const QString& value) {
  if (value.isNull())
    _values.erase(key);
  else
    _values[key] = value;
}

void KeyedArchiver::encodeInteger(const QString& key, std::optional<int64_t> value) {
  if (!value)
    _values.erase(key);
  else
    _values[key] = *value;
}

// Each entry is a 2-byte key length, the UTF-8 key, a kind byte and the value: a 4-byte length
// with UTF-8 bytes, or 8 bytes of integer. The map is sorted, so equal contents give equal bytes.
QByteArray KeyedArchiver::archivedData() const {
  QByteArray out(kMagic, sizeof kMagic);
  PutLe(out, kVersion, 2);
  PutLe(out, _values.size(), 4);
  for (const auto& [key, value] : _values) {
    const QByteArray k = key.toUtf8().left(0xFFFF);
    PutLe(out, static_cast<uint64_t>(k.size()), 2);
    out += k;
    if (const auto* t = std::get_if<QString>(&value)) {
      const QByteArray v = t->toUtf8();
      out.append(static_cast<char>(kText));
      PutLe(out, static_cast<uint64_t>(v.size()), 4);
      out += v;
    } else {
      out.append(static_cast<char>(kInteger));
      // Negative numbers travel as two's complement: -1 is written as eight FF bytes, and the cast
      // in load turns them back into -1.
      PutLe(out, static_cast<uint64_t>(std::get<int64_t>(value)), 8);
    }
  }
  return out;
}

bool KeyedUnarchiver::load(const QByteArray& data) {
  _values.clear();
  _error.clear();
  auto fail = [this](const QString& why) {
    _values.clear();
    _error = why;
    return false;
  };
  if (data.size() > kMaxBytes) return fail(QStringLiteral("archive of %1 bytes is too large").arg(data.size()));
  Reader r(data);
  const char* magic = nullptr;
  uint64_t version = 0, count = 0;
  if (!r.take(4, &magic) || std::memcmp(magic, kMagic, 4) != 0) return fail(QStringLiteral("not an archive"));
  if (!r.le(2, &version) || version != kVersion)
    return fail(QStringLiteral("archive version %1 is not known").arg(version));
  if (!r.le(4, &count)) return fail(QStringLiteral("archive ends in its head"));
  // Entries gather in a local map that replaces _values only after the whole record has passed, so
  // a failed load leaves no partial contents.
  std::map<QString, std::variant<QString, int64_t>> values;
  // The count is not used to reserve memory: one larger than the data holds fails at the first
  // entry that runs out.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t keyLen = 0, kind = 0;
    const char* key = nullptr;
    if (!r.le(2, &keyLen) || !r.take(static_cast<int>(keyLen), &key) || !r.le(1, &kind))
      return fail(QStringLiteral("entry %1 runs past the end").arg(i));
    const QString k = QString::fromUtf8(key, static_cast<qsizetype>(keyLen));
    if (kind == kText) {
      uint64_t len = 0;
      const char* bytes = nullptr;
      // The length is checked while still unsigned and 64 bits wide, before the cast to int could
      // turn a huge value negative.
      if (!r.le(4, &len) || len > static_cast<uint64_t>(kMaxBytes) ||
          !r.take(static_cast<int>(len), &bytes))
        return fail(QStringLiteral("text of entry %1 runs past the end").arg(i));
      QString text = QString::fromUtf8(bytes, static_cast<qsizetype>(len));
      if (text.isNull()) text = QStringLiteral("");  // an empty text, not a missing one
      values[k] = text;
    } else if (kind == kInteger) {
      uint64_t v = 0;
      if (!r.le(8, &v)) return fail(QStringLiteral("integer of entry %1 runs past the end").arg(i));
      values[k] = static_cast<int64_t>(v);
    } else {
      return fail(QStringLiteral("entry %1 has the unknown kind %2").arg(i).arg(kind));
    }
  }
  if (!r.atEnd()) return fail(QStringLiteral("bytes after the last entry"));
  _values = std::move(values);
  return true;
}

// A missing key and a key holding an integer both give a null text; a stored empty text comes back
// empty but not null.
QString KeyedUnarchiver::decodeText(const QString& key) const {
  const auto it = _values.find(key);
  if (it == _values.end()) return {};
  const auto* t = std::get_if<QString>(&it->second);
  return t != nullptr ? *t : QString();
}

std::optional<int64_t> KeyedUnarchiver::decodeInteger(const QString& key) const {
  const auto it = _values.find(key);
  if (it == _values.end()) return std::nullopt;
  const auto* v = std::get_if<int64_t>(&it->second);
  return v != nullptr ? std::optional<int64_t>(*v) : std::nullopt;
}

}  // namespace npc::platform
