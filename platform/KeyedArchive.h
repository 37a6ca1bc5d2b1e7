// Archives of keyed values: a writer that puts texts and integers under
// names into one byte record, and a reader that takes such a record apart
// (bounded: a record that breaks the layout is refused as a whole). Objects
// that can be archived take a Coder and refuse one that is not keyed.
//
// Layout, little-endian: "VXKA", u16 version (1), u32 count, then count
// entries of u16 key length, the key (UTF-8), u8 kind (1 text, 2 integer)
// and the value: u32 length and UTF-8 bytes for a text, i64 for an integer.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <variant>

namespace npc::platform {

// Raised when an object is archived with a coder it cannot use.
class InvalidArchiveOperation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class Coder {
 public:
  virtual ~Coder() = default;
  virtual bool allowsKeyedCoding() const = 0;
};

class KeyedArchiver final : public Coder {
 public:
  bool allowsKeyedCoding() const override { return true; }
  // A null text or an empty optional writes nothing under the key.
  void encodeText(const QString& key, const QString& value);
  void encodeInteger(const QString& key, std::optional<int64_t> value);
  QByteArray archivedData() const;

 private:
  std::map<QString, std::variant<QString, int64_t>> _values;
};

class KeyedUnarchiver final : public Coder {
 public:
  // The largest record read.
  static constexpr int kMaxBytes = 1 << 20;
  bool allowsKeyedCoding() const override { return true; }
  // False, with the reason in error(), for a record that breaks the layout;
  // nothing of it is kept then.
  bool load(const QByteArray& data);
  const QString& error() const { return _error; }
  bool containsValue(const QString& key) const { return _values.count(key) != 0; }
  // A null text for a missing key or one holding an integer.
  QString decodeText(const QString& key) const;
  // Empty for a missing key or one holding a text.
  std::optional<int64_t> decodeInteger(const QString& key) const;

 private:
  std::map<QString, std::variant<QString, int64_t>> _values;
  QString _error;
};

}  // namespace npc::platform
