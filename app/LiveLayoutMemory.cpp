/*
 * Stores the grid's layout and the camera of each pane as separate settings. Values are checked
 * both ways: saving ignores an unknown layout, a pane index out of range or an empty device id,
 * and reading drops what does not parse. panes() gives device ids and channels only, so
 * findInTree() is needed to turn each into a node of the current tree.
 */
#include "app/LiveLayoutMemory.h"

#include <QString>

#include <algorithm>

#include "app/DisplayManager.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Settings.h"

namespace vigil {

namespace {

using npc::platform::SettingsStore;

const QString kLayoutKey = QStringLiteral("kLiveLayout");

// One key per pane, "kLivePane<index>", holding "<channel>:<device id>": the
// channel is digits, so the first colon ends it whatever the id holds.
QString PaneKey(int index) { return QStringLiteral("kLivePane%1").arg(index); }

bool ValidLayout(int layout) {
  return layout == 1 || layout == 4 || layout == 6 || layout == 8 || layout == 9 || layout == 16;
}

bool ValidPane(int index) { return index >= 0 && index < DisplayManager::kPanes; }

}  // namespace

void LiveLayoutMemory::saveLayout(int layout) {
  if (!ValidLayout(layout)) return;
  SettingsStore::shared().set(kLayoutKey, layout);
}

int LiveLayoutMemory::layout() {
  SettingsStore& s = SettingsStore::shared();
  if (!s.contains(kLayoutKey)) return 0;
  const int64_t v = s.integer(kLayoutKey);
  // The second test catches values too wide for int: 4294967300 becomes 4 in the cast, a valid
  // layout, but differs from the stored number.
  if (!ValidLayout(static_cast<int>(v)) || v != static_cast<int>(v)) {
    npc::LogF(1, "live view: the kept layout %lld is none of the grid's; using the default",
              static_cast<long long>(v));
    return 0;
  }
  return static_cast<int>(v);
}

void LiveLayoutMemory::savePane(int index, const VXSDevNodeItem& item) {
  if (!ValidPane(index) || item.devId.empty()) return;
  SettingsStore::shared().set(
      PaneKey(index),
      QStringLiteral("%1:%2").arg(item.iChannel).arg(QString::fromStdString(item.devId)));
}

void LiveLayoutMemory::forgetPane(int index) {
  if (!ValidPane(index)) return;
  SettingsStore& s = SettingsStore::shared();
  if (s.contains(PaneKey(index))) s.remove(PaneKey(index));
}

void LiveLayoutMemory::forgetAllPanes() {
  for (int i = 0; i < DisplayManager::kPanes; ++i) forgetPane(i);
}

// Panes without a usable entry are left out and the rest close up, so go by the index field, not
// the position in the result.
std::vector<RememberedPane> LiveLayoutMemory::panes() {
  std::vector<RememberedPane> out;
  SettingsStore& s = SettingsStore::shared();
  for (int i = 0; i < DisplayManager::kPanes; ++i) {
    if (!s.contains(PaneKey(i))) continue;
    const QString v = s.string(PaneKey(i));
    const qsizetype colon = v.indexOf(QLatin1Char(':'));
    bool ok = false;
    // "3:ab:c" gives channel 3 and device "ab:c". With no colon, or one at the start, ok stays
    // false and the entry is skipped below.
    const int channel = colon > 0 ? v.left(colon).toInt(&ok) : 0;
    const QString dev = colon > 0 ? v.mid(colon + 1) : QString();
    if (!ok || channel < 0 || dev.isEmpty()) {
      npc::LogF(1, "live view: the kept camera of pane %d is unreadable; skipped", i);
      continue;
    }
    out.push_back({i, dev.toStdString(), channel});
  }
  return out;
}

VXSDevNodeRef LiveLayoutMemory::findInTree(const std::vector<VXSDevNodeRef>& top,
                                           const std::string& devId, int channel) {
  // A stack filled in reverse visits nodes in tree order, parents before children: for A with
  // children A1 and A2, then B, the order is A, A1, A2, B. The first match wins.
  std::vector<VXSDevNodeRef> todo(top.rbegin(), top.rend());
  while (!todo.empty()) {
    VXSDevNodeRef n = std::move(todo.back());
    todo.pop_back();
    if (!n) continue;
    // The playable nodes: a DVR's cameras and IP cameras (a DVR itself starts
    // by its channels).
    if ((n->nodeType == kVXSNodeCamera || n->nodeType == kVXSNodeIpc) && n->devId == devId &&
        n->iChannel == channel)
      return n;
    if (n->childNodes)
      for (auto it = n->childNodes->rbegin(); it != n->childNodes->rend(); ++it) todo.push_back(*it);
  }
  return nullptr;
}

}  // namespace vigil
