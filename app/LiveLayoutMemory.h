// What the live view last showed, kept in the settings store as the user
// changes it: the grid's layout and the camera (device id and channel) of
// every playing pane. With "Auto play" on, the next live view opens with that
// layout and starts those cameras again.
#pragma once

#include <string>
#include <vector>

#include "bridge/VXSModelItems.h"

namespace vigil {

struct RememberedPane {
  int index = 0;
  std::string devId;
  int channel = 0;
  bool operator==(const RememberedPane&) const = default;
};

class LiveLayoutMemory {
 public:
  // The layout's pane count; 0 when none (or none of the grid's) is kept.
  static void saveLayout(int layout);
  static int layout();
  // Any thread.
  static void savePane(int index, const VXSDevNodeItem& item);
  static void forgetPane(int index);
  static void forgetAllPanes();
  // The kept panes, by pane index; malformed entries are logged and skipped.
  static std::vector<RememberedPane> panes();
  // The device node of the tree (under the given top-level nodes) with that
  // device id and channel, or null.
  static VXSDevNodeRef findInTree(const std::vector<VXSDevNodeRef>& top, const std::string& devId,
                                  int channel);
};

}  // namespace vigil
