// Lists one local folder: the recordings of a day (the folder and its
// subfolders, by the date in each file name) or the image files of the folder
// itself. Only regular files are listed, and the walk never follows a
// symbolic link, to a file or to a folder.
#pragma once

#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/LocalFileItem.h"
#include "app/LocalRecFile.h"

namespace vigil {

class VXLocalFolderEntity {
 public:
  // The folder's path.
  explicit VXLocalFolderEntity(const QString& path);

  // The accepted file-name extensions, compared exactly (case matters).
  void setFilters(const QStringList& filters);
  QStringList filters() const;

  // The recordings of start's day (the end is not used; channel only logs).
  std::vector<LocalRecFile> childrenWithstart(const _NPC_S_TD_DATE_TIME& start,
                                              const _NPC_S_TD_DATE_TIME& end, int channel);
  std::vector<LocalRecFile> children();
  // The image files of the folder itself, cached after the first call;
  // nullopt when the folder cannot be listed.
  std::optional<std::vector<LocalFileItemRef>> childrenImage();

  // Reads a recording's start from its file name "<device>-yyyyMMdd-HHmmss.<ext>"
  // (the device name may hold hyphens). A name without that ending is read
  // at fixed places after its first hyphen, or from its second character
  // when it has none. False when the name is too short for the fields.
  static bool readRecordName(const QString& name, _NPC_S_TD_DATE_TIME* start);
  // The part after the last dot of a name ("" for none or a leading dot only).
  static std::string_view extensionOf(std::string_view name);

  // Folders deeper than this under the recording folder are not walked.
  static constexpr int kMaxDepth = 32;

 private:
  bool accepted(std::string_view name) const;
  std::vector<LocalRecFile> _children(const std::string& path);
  void walk(int dirFd, const std::string& dirPath, int depth, std::vector<LocalRecFile>* out);

  mutable std::mutex _lock;
  std::string _folder;  // the file system's own bytes
  std::vector<std::string> _filters;
  _NPC_S_TD_DATE_TIME _currentTime{};
  std::optional<std::vector<LocalFileItemRef>> _childrenCache;
};

}  // namespace vigil
