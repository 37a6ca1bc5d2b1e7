// One image file of the snapshot folder as an item of the image browser: its
// path (display text and the file system's own bytes), the path's length and
// the file's size.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <string>

#include "npc/runtime/NPC_SYS_FuncShare.h"

namespace vigil {

class LocalFileItem {
 public:
  LocalFileItem(std::string nativePath, int fileSize);

  // What the browser shows and keys on.
  QString imageRepresentation() const { return _fileName; }  // the path
  QString imageUID() const { return _fileName; }
  QString imageTitle() const;  // the last path component

  const QString& fileName() const { return _fileName; }
  const std::string& nativePath() const { return _nativePath; }
  int fileNameLength() const { return _fileNameLength; }
  int fileSize() const { return _fileSize; }
  int fileType() const { return _fileType; }
  int channel() const { return _channel; }
  const _NPC_S_TD_DATE_TIME& startTime() const { return _startTime; }
  const _NPC_S_TD_DATE_TIME& endTime() const { return _endTime; }
  uint32_t nParam1 = 0;
  uint32_t nParam2 = 0;

 private:
  std::string _nativePath;
  QString _fileName;
  int _fileNameLength = 0;  // characters
  int _fileSize = 0;
  int _fileType = 0;
  int _channel = 0;
  _NPC_S_TD_DATE_TIME _startTime{};
  _NPC_S_TD_DATE_TIME _endTime{};
};

using LocalFileItemRef = std::shared_ptr<const LocalFileItem>;

}  // namespace vigil
