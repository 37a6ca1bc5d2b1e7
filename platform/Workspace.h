// Opening files and folders in the desktop's default application (xdg-open
// through QDesktopServices), behind a seam that tests replace.
#pragma once

#include <QUrl>

#include <functional>
#include <string>

namespace npc::platform::Workspace {

using Opener = std::function<bool(const QUrl& url)>;
// An empty opener restores the desktop's.
void setOpener(Opener opener);
bool openUrl(const QUrl& url);
// Opens a regular file (never through a symbolic link, never a folder or a
// device) in its default application; false, logged, for anything else.
bool openFile(const std::string& nativePath);
// Opens a folder (not a link) in the file manager.
bool openFolder(const std::string& nativePath);

}  // namespace npc::platform::Workspace
