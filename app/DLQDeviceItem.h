// One directly addressed device as a small value: name, note, address, port,
// user, password, channel count, stream type, settings port, index and
// stream-parser type. It can be archived (keyed coders only; the password is
// never written), copied, compared, made from a device-information
// dictionary and turned into one.
//
// A missing text is a null QString, a missing number an empty optional.
#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

#include "platform/KeyedArchive.h"

namespace vigil {

class DLQDeviceItem {
 public:
  using Number = std::optional<int64_t>;

  // Empty texts, port 0, 8 channels, stream type 1, settings port 1, no
  // index and no parser type.
  DLQDeviceItem();
  // Reads the archived keys; a missing key gives a missing value. The
  // password is read when an older archive holds one.
  explicit DLQDeviceItem(const npc::platform::KeyedUnarchiver& coder);
  // From a device-information dictionary ("kName", "kAddress", "kPort",
  // "kUserName", "kPassword", "kStreamType", "kMaxChannelNumber",
  // "kParserType"); the settings port is 0.
  static DLQDeviceItem initWithDictionary(const QVariantMap& dictionary);

  // Throws InvalidArchiveOperation for a coder that is not keyed. The
  // index and the password are not written.
  void encodeWithCoder(npc::platform::Coder& coder) const;
  // Every field but the index.
  DLQDeviceItem copy() const;
  // The item as a device-information dictionary, with this machine's client
  // identity as "kIdentifier"; missing texts give "", missing numbers 0.
  QVariantMap deviceInformation() const;
  // Every field but the password.
  QString description() const;
  // Same name and address texts and the same port value.
  bool isEqualTo(const DLQDeviceItem& other) const;

  QString name;
  QString note;
  QString address;
  Number port;
  QString user;
  QString password;
  Number numChannel;
  Number streamType;
  Number settingPort;
  Number index;
  Number parserType;
};

}  // namespace vigil
