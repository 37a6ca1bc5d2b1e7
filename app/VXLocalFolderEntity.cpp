/*
 * Lists the files of a local folder in two ways, both limited to the accepted extensions. The
 * record listing walks the folder and its subfolders and keeps files whose name carries the day
 * last stored by childrenWithstart; the image listing reads one level and caches its result. Both
 * work through open descriptors, so subfolders and sizes are looked up relative to the folder
 * already opened. One mutex guards the filters, the day and the cache, and is held for a whole
 * listing.
 */
#include "app/VXLocalFolderEntity.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Settings.h"
#include "platform/Text.h"

namespace vigil {

namespace {

enum class Kind { Other, File, Folder };

struct Entry {
  // Kind is Other for links and special files, which both listings pass over.
  std::string name;
  Kind kind;
};

// The entries of an open folder, sorted by name; "." and ".." left out.
// Takes the descriptor (closed with the listing).
std::optional<std::vector<Entry>> ReadFolder(int fd) {
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return std::nullopt;
  }
  std::vector<Entry> out;
  while (const dirent* d = readdir(dir)) {
    const std::string_view n(d->d_name);
    if (n == "." || n == "..") continue;
    Kind k = Kind::Other;
    unsigned char type = d->d_type;
    // Some file systems leave d_type unknown, so the type is then asked for without following a
    // link. DT_LNK here stands for whatever is neither folder nor regular file; if the call fails,
    // the entry stays Other.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) k = Kind::Folder;
    if (type == DT_REG) k = Kind::File;
    out.push_back({std::string(n), k});
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The size of a regular file of a folder, without following a link; 0 when
// it cannot be read.
uint32_t FileSize(int dirFd, const std::string& name) {
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  // Sizes beyond 32 bits are capped, not wrapped: a 5 GiB file reports 4294967295.
  return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), UINT32_MAX));
}

// The "-yyyyMMdd-HHmmss" ending of a name's stem read straight from its
// bytes (the common case); false when the name has no such ending.
bool ReadTrailingDate(std::string_view name, _NPC_S_TD_DATE_TIME* t) {
  // For "cam-20240131-081530.mp4" the stem's last 16 characters are "-20240131-081530": hyphens at
  // 0 and 9, eight date digits, six time digits. A leading dot does not count as the start of an
  // extension. On false, t is left untouched.
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  if (stem.size() < 16) return false;
  const std::string_view e = stem.substr(stem.size() - 16);
  if (e[0] != '-' || e[9] != '-') return false;
  int v[14];
  for (int k = 0, j = 1; j < 16; ++j) {
    if (j == 9) continue;
    if (e[j] < '0' || e[j] > '9') return false;
    v[k++] = e[j] - '0';
  }
  *t = {};
  t->usYear = static_cast<NPC_USHORT>(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3]);
  t->usMonth = static_cast<NPC_USHORT>(v[4] * 10 + v[5]);
  t->ucDay = static_cast<NPC_BYTE>(v[6] * 10 + v[7]);
  t->ucHour = static_cast<NPC_BYTE>(v[8] * 10 + v[9]);
  t->ucMinute = static_cast<NPC_BYTE>(v[10] * 10 + v[11]);
  t->ucSecond = static_cast<NPC_BYTE>(v[12] * 10 + v[13]);
  return true;
}

int OpenFolder(int at, const char* path) {
  // O_NOFOLLOW makes the open fail when the last part of path is itself a link; a relative path is
  // resolved against at.
  return openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

VXLocalFolderEntity::VXLocalFolderEntity(const QString& path)
    : _folder(QFile::encodeName(path).toStdString()) {
  while (_folder.size() > 1 && _folder.back() == '/') _folder.pop_back();
  npc::InfoF("path = %s", _folder.c_str());
}

void VXLocalFolderEntity::setFilters(const QStringList& filters) {
  std::lock_guard<std::mutex> lock(_lock);
  _filters.clear();
  for (const QString& f : filters) _filters.push_back(f.toStdString());
}

QStringList VXLocalFolderEntity::filters() const {
  std::lock_guard<std::mutex> lock(_lock);
  QStringList out;
  for (const std::string& f : _filters) out << QString::fromStdString(f);
  return out;
}

std::string_view VXLocalFolderEntity::extensionOf(std::string_view name) {
  // "a.tar.gz" gives "gz"; ".hidden" and "name." give an empty extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The caller must hold _lock, since _filters is read here without taking it. The match is exact,
// case included, and with no filters set nothing is accepted.
bool VXLocalFolderEntity::accepted(std::string_view name) const {
  const std::string_view ext = extensionOf(name);
  if (ext.empty()) return false;
  return std::find(_filters.begin(), _filters.end(), ext) != _filters.end();
}

bool VXLocalFolderEntity::readRecordName(const QString& n, _NPC_S_TD_DATE_TIME* start) {
  // Where the date begins, less one: the hyphen of a "-yyyyMMdd-HHmmss"
  // ending, else the first hyphen, else 0.
  const qsizetype dot = n.lastIndexOf(QLatin1Char('.'));
  const QString stem = dot > 0 ? n.left(dot) : n;
  auto digits = [&stem](qsizetype from, qsizetype count) {
    // isDigit also takes digits of other scripts, hence the limit to ASCII.
    for (qsizetype k = from; k < from + count; ++k)
      if (!stem[k].isDigit() || stem[k].unicode() > 127) return false;
    return true;
  };
  qsizetype i = -1;
  const qsizetype s = stem.size();
  if (s >= 16 && stem[s - 16] == QLatin1Char('-') && stem[s - 7] == QLatin1Char('-') &&
      digits(s - 15, 8) && digits(s - 6, 6))
    i = s - 16;
  // With "cam-20240131-081530-2.mp4" the ending does not match, so the first hyphen, at 3, is
  // used: the year is read from 4, the month from 8, the day from 10 and the hour from 13.
  if (i < 0) i = std::max<qsizetype>(0, n.indexOf(QLatin1Char('-')));
  if (n.size() < i + 16) return false;
  auto field = [&n](qsizetype at, qsizetype len) {
    return npc::platform::nsIntValue(n.mid(at, len));
  };
  *start = {};
  start->usYear = static_cast<NPC_USHORT>(field(i + 1, 4));
  start->usMonth = static_cast<NPC_USHORT>(field(i + 5, 2));
  start->ucDay = static_cast<NPC_BYTE>(field(i + 7, 2));
  start->ucHour = static_cast<NPC_BYTE>(field(i + 10, 2));
  start->ucMinute = static_cast<NPC_BYTE>(field(i + 12, 2));
  start->ucSecond = static_cast<NPC_BYTE>(field(i + 14, 2));
  return true;
}

std::vector<LocalRecFile> VXLocalFolderEntity::childrenWithstart(const _NPC_S_TD_DATE_TIME& start,
                                                                 const _NPC_S_TD_DATE_TIME&,
                                                                 int channel) {
  {
    // The lock is released before children() is called, because _children takes the same mutex and
    // a std::mutex cannot be locked twice by one thread. The end time is ignored, and channel only
    // decides whether a line is logged.
    std::lock_guard<std::mutex> lock(_lock);
    _currentTime = start;
  }
  if (channel > 0) npc::InfoF("childrenWithstart %s", _folder.c_str());
  return children();
}

std::vector<LocalRecFile> VXLocalFolderEntity::children() { return _children(_folder); }

std::vector<LocalRecFile> VXLocalFolderEntity::_children(const std::string& path) {
  std::lock_guard<std::mutex> lock(_lock);
  std::vector<LocalRecFile> out;
  if (path.empty()) return out;
  const int fd = OpenFolder(AT_FDCWD, path.c_str());
  if (fd < 0) {
    npc::LogF(2, "record folder %s cannot be opened: %s", path.c_str(), strerror(errno));
    return out;
  }
  walk(fd, path, 0, &out);
  return out;
}

// Takes over dirFd, which is closed on each path out. The caller holds _lock, as _filters and
// _currentTime are read. Results are appended to out, in name order within a folder, with a
// subfolder's files at the subfolder's place.
void VXLocalFolderEntity::walk(int dirFd, const std::string& dirPath, int depth,
                               std::vector<LocalRecFile>* out) {
  // The listing closes the descriptor; a second one stays open for the
  // subfolders and the sizes.
  const int keep = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  const std::optional<std::vector<Entry>> entries = ReadFolder(dirFd);
  if (!entries || keep < 0) {
    npc::LogF(2, "record folder %s cannot be listed", dirPath.c_str());
    if (keep >= 0) close(keep);
    return;
  }
  for (const Entry& e : *entries) {
    if (e.kind == Kind::Folder) {
      // Each level keeps one descriptor open during the recursion, so this limit also bounds how
      // many are held at once.
      if (depth + 1 > kMaxDepth) {
        npc::LogF(2, "record folder %s/%s is nested too deep; not walked", dirPath.c_str(),
                  e.name.c_str());
        continue;
      }
      const int sub = OpenFolder(keep, e.name.c_str());
      if (sub >= 0) walk(sub, dirPath + "/" + e.name, depth + 1, out);
      continue;
    }
    if (e.kind != Kind::File || !accepted(e.name)) continue;
    LocalRecFile f;
    // The byte check avoids decoding the name; only names without a date at the very end of the
    // stem go on to the slower reading.
    if (!ReadTrailingDate(e.name, &f.startTime) &&
        !readRecordName(QFile::decodeName(QByteArray::fromStdString(e.name)), &f.startTime))
      continue;
    // Only the day is compared; the time of day in _currentTime plays no part. The size is looked
    // up after this, for matching files alone.
    if (f.startTime.usYear != _currentTime.usYear || f.startTime.usMonth != _currentTime.usMonth ||
        f.startTime.ucDay != _currentTime.ucDay)
      continue;
    f.path = dirPath + "/" + e.name;
    // The name field receives the full path, not just the file name.
    npc::platform::copyUtf8(f.name, sizeof f.name, f.path);
    f.fileSize = FileSize(keep, e.name);
    out->push_back(std::move(f));
  }
  close(keep);
}

std::optional<std::vector<LocalFileItemRef>> VXLocalFolderEntity::childrenImage() {
  std::lock_guard<std::mutex> lock(_lock);
  npc::InfoF("_folerURL = %s", _folder.c_str());
  // An empty list is a cached result too. A failed listing is not cached, so the next call tries
  // again.
  if (_childrenCache || _folder.empty()) return _childrenCache;
  const int fd = OpenFolder(AT_FDCWD, _folder.c_str());
  const int keep = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const std::optional<std::vector<Entry>> entries =
      fd < 0 ? std::nullopt : ReadFolder(fd);
  if (!entries || keep < 0) {
    npc::LogF(2, "image folder %s cannot be listed", _folder.c_str());
    if (keep >= 0) close(keep);
    return std::nullopt;
  }
  std::vector<LocalFileItemRef> items;
  for (const Entry& e : *entries) {
    if (e.kind != Kind::File || !accepted(e.name)) continue;
    // The item takes an int, so the size is capped a second time: 3 GiB becomes 2147483647.
    items.push_back(std::make_shared<LocalFileItem>(_folder + "/" + e.name,
                                                    static_cast<int>(std::min<uint32_t>(
                                                        FileSize(keep, e.name), INT_MAX))));
  }
  close(keep);
  _childrenCache = std::move(items);
  return _childrenCache;
}

}  // namespace vigil
