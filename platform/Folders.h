// Standard folders of the user, after the XDG rules: the application's data
// folder (the library's cached files) and the media folders under Downloads.
#pragma once

#include <string>

namespace npc::platform::Folders {

// $XDG_DATA_HOME/<app> (or ~/.local/share/<app>), created with mode 0700 when
// it does not exist. Empty when it cannot be made.
std::string dataFolder();
// The user's Downloads folder (xdg-user-dirs, else ~/Downloads).
std::string downloadsFolder();
// <Downloads>/<app>/<sub> ("Image", "Record"), created on the first call.
// Returned even when it cannot be created: the file written there then fails.
std::string mediaFolder(const std::string& sub);
// Creates the folder and its parents (mode 0700 for new ones). True when it
// exists afterwards.
bool makePath(const std::string& path);

}  // namespace npc::platform::Folders
