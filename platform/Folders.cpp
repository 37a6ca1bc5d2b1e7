/*
 * Works out the per-user folders from Qt's standard locations and the application name, and
 * creates them on demand. dataFolder and mediaFolder both build a path and pass it to makePath;
 * the first gives an empty text when that fails, the second returns the path regardless.
 */
#include "platform/Folders.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QString>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/Version.h"

namespace npc::platform::Folders {

namespace {
std::string AppName() {
  const QString n = QCoreApplication::applicationName();
  // Without an application object Qt reports the executable's name; the
  // folders are the program's, whichever binary asks.
  if (QCoreApplication::instance() == nullptr || n.isEmpty()) return kAppName;
  return n.toStdString();
}
}  // namespace

bool makePath(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path partial;
  // Goes down one component at a time: "/a/b" tries "/", "/a" and "/a/b", making those that are
  // not folders yet.
  for (const auto& part : p) {
    partial /= part;
    if (std::filesystem::is_directory(partial, ec)) continue;
    // EEXIST is accepted because another process may create the folder between the check and
    // mkdir. If a plain file has the name instead, the final is_directory check gives false.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(p, ec);
}

std::string dataFolder() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) return {};
  const std::string path = base.toStdString() + "/" + AppName();
  return makePath(path) ? path : std::string();
}

std::string downloadsFolder() {
  const QString d = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!d.isEmpty()) return d.toStdString();
  const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
  return home.toStdString() + "/Downloads";
}

std::string mediaFolder(const std::string& sub) {
  const std::string path = downloadsFolder() + "/" + AppName() + "/" + sub;
  makePath(path);
  return path;
}

}  // namespace npc::platform::Folders
