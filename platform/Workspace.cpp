/*
 * Checks that a path is of the expected kind, then passes it as a file URL to the replaceable
 * opener or, with none set, to the desktop.
 */
#include "platform/Workspace.h"

#include <QDesktopServices>
#include <QFile>

#include <sys/stat.h>

#include <mutex>

#include "npc/runtime/NPC_LOG_Log.h"

namespace npc::platform::Workspace {

namespace {
std::mutex g_mutex;
Opener g_opener;

bool OpenIf(const std::string& path, bool folder) {
  struct stat st {};
  // lstat does not follow links, so a link fails both type tests.
  if (lstat(path.c_str(), &st) != 0 || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
    npc::LogF(2, "open: %s is not a %s", path.c_str(), folder ? "folder" : "regular file");
    return false;
  }
  return openUrl(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))));
}
}  // namespace

void setOpener(Opener opener) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_opener = std::move(opener);
}

bool openUrl(const QUrl& url) {
  Opener o;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied under the lock but called outside it, so an opener may call setOpener() without
    // deadlock.
    o = g_opener;
  }
  return o ? o(url) : QDesktopServices::openUrl(url);
}

bool openFile(const std::string& nativePath) { return OpenIf(nativePath, false); }
bool openFolder(const std::string& nativePath) { return OpenIf(nativePath, true); }

}  // namespace npc::platform::Workspace
