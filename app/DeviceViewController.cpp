/*
 * Shows the directory and device tree in a QTreeView and sends the user's edits to the server.
 * DeviceTreeSource is a set of replaceable functions for reading the tree, editing it and opening
 * the windows that ask the user for input. DeviceViewController reads a snapshot on the main
 * thread and hands it to DeviceTreeModel, whose indexes carry raw pointers into that snapshot and
 * so die with the next reload. The edits started here run on background threads and leave the
 * snapshot alone; the view catches up through the kDeviceUpdate notification, which leads to
 * reloadDevice. Node ids, not pointers, carry the selection across a reload.
 */
#include "app/DeviceViewController.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTreeView>
#include <QVBoxLayout>

#include <map>
#include <unordered_map>

#include "app/DevInfoWindowController.h"
#include "app/DevNameWindowController.h"
#include "app/DirNameWindowController.h"
#include "bridge/VXSAlarm.h"
#include "bridge/VXSClient.h"
#include "bridge/VXSLog.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

namespace N = npc::platform::Notifications;

namespace {

constexpr int kMaxDepth = 32;  // deeper than any tree the server keeps

// Copies a node and everything below it. Top-level nodes have depth 0, and a node at depth 32 is
// still copied but gets an empty child list, which ends the recursion even if a node were its own
// descendant. Null children are dropped, and childNodes of a copy is never null.
VXSDevNodeRef CopyTree(const VXSDevNodeItem& node, int depth) {
  auto c = std::make_shared<VXSDevNodeItem>(node);
  // The copied struct still shares the source's child list; without a fresh one the push_back
  // below would write into the bridge's own tree.
  c->childNodes = std::make_shared<VXSDevNodeArray>();
  if (node.childNodes && depth < kMaxDepth) {
    for (const VXSDevNodeRef& child : *node.childNodes)
      if (child) c->childNodes->push_back(CopyTree(*child, depth + 1));
  }
  return c;
}

// Holds the source in use, null until shared() or setShared() fills it. Being a local static, it
// is created on first use and does not depend on the start order of other globals.
std::unique_ptr<DeviceTreeSource>& SharedSource() {
  static std::unique_ptr<DeviceTreeSource> s;
  return s;
}

// A small painted icon per image name: folders, DVRs and cameras in the
// colour of their state.
QIcon IconForName(const QString& name) {
  // Each name is painted once and then served from the cache. This works because the picture
  // depends on nothing but the name, so a new state needs a new name.
  static std::map<QString, QIcon> cache;
  const auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QColor c(60, 170, 80);  // online
  // The tests build on each other, so their order counts: "camera_auth_offline.png" first turns
  // grey (150) and is then darkened by the factor 130 to about 115.
  if (name.contains(QLatin1String("offline"))) c = QColor(150, 150, 150);
  if (name.contains(QLatin1String("alarm"))) c = QColor(220, 40, 40);
  if (name.contains(QLatin1String("auth"))) c = c.darker(130);
  if (name == QLatin1String("camera_devicelist.png")) {
    p.setBrush(QColor(230, 180, 60));
    p.setPen(Qt::NoPen);
    p.drawRect(1, 4, 14, 10);
    p.drawRect(1, 2, 6, 3);
  } else if (name.startsWith(QLatin1String("dvr"))) {
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(1, 4, 14, 8, 2, 2);
  } else {
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(1, 5, 10, 7, 2, 2);
    p.drawPolygon(QPolygon({QPoint(11, 7), QPoint(15, 5), QPoint(15, 12), QPoint(11, 10)}));
    if (name.contains(QLatin1String("ptz"))) {
      p.setBrush(Qt::white);
      p.drawEllipse(4, 7, 3, 3);
    }
  }
  // Painting must be finished before the icon takes the pixmap, since a pixmap should not be
  // copied while a painter is active on it.
  p.end();
  QIcon icon(pm);
  cache.emplace(name, icon);
  return icon;
}

}  // namespace

// Wires every member to the shared client. The lambdas look the client up when they are called, so
// building the source does not touch it yet.
DeviceTreeSource DeviceTreeSource::bridge() {
  DeviceTreeSource s;
  s.read = [] {
    VXSClient& client = VXSClient::shareClient();
    VXSDevNodeArrayRef list = client.deviceList();  // takes the tree lock itself
    std::vector<VXSDevNodeRef> out;
    if (!list) return out;
    // Taken only after deviceList() has returned, so this thread does not ask for the lock twice.
    // It is held until the whole copy is done, because CopyTree walks nodes that the bridge may
    // change on another thread.
    auto lock = client.lockTree();
    for (const VXSDevNodeRef& n : *list)
      if (n) out.push_back(CopyTree(*n, 0));
    return out;
  };
  s.loginMode = [] { return VXSClient::shareClient().currentLoginMode(); };
  s.addDeviceNodeEx = [](const VXSDevNodeItem& n) { return VXSClient::shareClient().addDeviceNodeEx(n); };
  s.deleteDeviceNode = [](const VXSDevNodeItem& n) { return VXSClient::shareClient().deleteDeviceNode(n); };
  s.queryDeviceNodeInfo = [](VXSDevNodeItem& n) { return VXSClient::shareClient().queryDeviceNodeInfo(n); };
  s.modifyDeviceConnectParam = [](const VXSDevNodeItem& n, const VXSDevNodeItem& m) {
    return VXSClient::shareClient().modifyDeviceConnectParam(n, m);
  };
  s.modifyName = [](const VXSDevNodeItem& n, const std::string& name) {
    return VXSClient::shareClient().modifyServerDevOrNodeName(n, name);
  };
  s.armQueryArmLog = [](std::vector<VXSDeviceAlarmRecordItem>& out) {
    return VXSAlarm(VXSClient::shareClient()).armQueryArmLog(nullptr, out);
  };
  s.showLastErrorInfo = [] { VXSLog(VXSClient::shareClient()).showLastErrorInfo(); };
  // Views hold copies, so the node is looked up again by id in the client's live list and renamed
  // there under the lock. The inner block releases the lock before the client is told, since a
  // reload set off by that call needs the same lock. An id that is no longer in the tree does
  // nothing.
  s.renamed = [](uint32_t nodeId, const std::string& name) {
    VXSClient& client = VXSClient::shareClient();
    VXSDevNodeRef node;
    VXSDevNodeArrayRef list = client.deviceList();  // takes the tree lock itself
    {
      auto lock = client.lockTree();
      VXSDevNodeItem probe;
      probe.nodeId = nodeId;
      if (list) node = VXSClient::currentPustNodeItem(*list, probe);
      if (node) node->nodeName = name;
    }
    if (node) client.ManualUpdatModifyeDeviceUI(node);
  };
  // Follows the same steps as renamed: find the live node by id under the lock, release it, then
  // let the client remove the node.
  s.deleted = [](uint32_t nodeId) {
    VXSClient& client = VXSClient::shareClient();
    VXSDevNodeRef node;
    VXSDevNodeArrayRef list = client.deviceList();  // takes the tree lock itself
    {
      auto lock = client.lockTree();
      VXSDevNodeItem probe;
      probe.nodeId = nodeId;
      if (list) node = VXSClient::currentPustNodeItem(*list, probe);
    }
    if (node) client.ManualUpdateDelDeviceUI(node);
  };
  s.reloadTree = [] { VXSClient::shareClient().fetchDeviceList(); };
  s.dirNameWindow = [](QWidget* parent, QString* name) {
    DirNameWindowController w(parent);
    const int r = npc::platform::DialogRunner::shared().run(w);
    *name = w.nameTextField()->text().trimmed();
    // A name of blanks only counts as cancelled, so a result of 1 guarantees a trimmed, non-empty
    // name.
    return r == 1 && !name->isEmpty() ? 1 : 0;
  };
  s.devInfoWindow = [](QWidget* parent, const VXSDevNodeRef& item, VXSDevNodeRef* out) {
    DevInfoWindowController w(item, parent);
    w.windowDidLoad();
    const int r = npc::platform::DialogRunner::shared().run(w);
    // The out parameter is written only on 1, which is why callers start with a null item and test
    // both the code and the item.
    if (r == 1) *out = w.outputItem();
    return r;
  };
  s.devNameWindow = [](QWidget* parent, const VXSDevNodeRef& item) {
    DevNameWindowController w(item, parent);
    return npc::platform::DialogRunner::shared().run(w);
  };
  return s;
}

// Creates the bridge source on first use. The reference is valid only until the next setShared,
// which replaces the object; work that outlives the current call therefore copies the functions it
// needs.
DeviceTreeSource& DeviceTreeSource::shared() {
  auto& s = SharedSource();
  if (!s) s = std::make_unique<DeviceTreeSource>(bridge());
  return *s;
}

void DeviceTreeSource::setShared(DeviceTreeSource source) {
  // The read member decides whether a source counts as empty: a source that sets other members but
  // not read is dropped as a whole and the bridge is used.
  SharedSource() = std::make_unique<DeviceTreeSource>(source.read ? std::move(source) : bridge());
}

// Picks the image by a fixed priority, the first match winning: folder, local list, offline,
// armed, then the online variants. An online, armed PTZ camera in login mode 0 gives
// "camera_alarmptz.png" whatever its nodeKind, because the arming test comes before the nodeKind
// tests.
QString DeviceItemImageName(const VXSDevNodeItem& node, int loginMode) {
  const bool dvr = node.nodeType == kVXSNodeDvr;
  if (node.nodeType == kVXSNodeRoot || node.nodeType == kVXSNodeDirectory)
    return QStringLiteral("camera_devicelist.png");
  // With local lists the node's online and arming flags are not looked at, so each device gets its
  // online image.
  if (loginMode == 1) return dvr ? QStringLiteral("dvr_online.png") : QStringLiteral("camera_online.png");
  if (!node.ifOnline) {
    if (node.nodeKind != 0)
      return dvr ? QStringLiteral("dvr_online.png") : QStringLiteral("camera_auth_offline.png");
    return dvr ? QStringLiteral("dvr_offline.png") : QStringLiteral("camera_offline.png");
  }
  if (node.ifArming && loginMode == 0) {
    if (dvr) return QStringLiteral("dvr_online.png");
    return node.ifPtz ? QStringLiteral("camera_alarmptz.png") : QStringLiteral("camera_alarm.png");
  }
  if (dvr) return QStringLiteral("dvr_online.png");
  // The combined case must come before the two single ones, or a PTZ camera with a nonzero
  // nodeKind would get the plain PTZ image.
  if (node.ifPtz && node.nodeKind != 0) return QStringLiteral("camera_authptz.png");
  if (node.ifPtz) return QStringLiteral("camera_onlineptz.png");
  if (node.nodeKind != 0) return QStringLiteral("camera_auth.png");
  return QStringLiteral("camera_online.png");
}

// ---- model

struct DeviceTreeModel::Links {
  // Keys are raw node pointers. They stay valid because the model owns the nodes through _root and
  // _devices, and setDevices rebuilds both maps whenever it replaces the devices.
  std::unordered_map<const VXSDevNodeItem*, const VXSDevNodeItem*> parent;
  std::unordered_map<const VXSDevNodeItem*, int> row;
};

// Defined here because Links is only declared in the header, and the unique_ptr needs the complete
// type to delete it.
DeviceTreeModel::~DeviceTreeModel() = default;

// The root is made here and is not part of the source's list. It keeps id 0 and the same object
// over all reloads; the empty setDevices call enters it in the links, so lookups work before the
// first real load.
DeviceTreeModel::DeviceTreeModel(QObject* parent)
    : QAbstractItemModel(parent), _links(std::make_unique<Links>()) {
  _root = std::make_shared<VXSDevNodeItem>();
  _root->nodeType = kVXSNodeRoot;
  _root->nodeId = 0;
  _root->parentNodeId = 0;
  _root->nodeName = npc::platform::text("Device List").toStdString();
  setDevices({}, 0);
}

// Replaces the snapshot and works out the parent and row of each node in advance, so that parent()
// needs no search. The list must hold no null entries, because the top-level nodes are
// dereferenced; the bridge's read leaves them out.
void DeviceTreeModel::setDevices(std::vector<VXSDevNodeRef> devices, int loginMode) {
  // The reset has to begin before the old list is released: existing indexes point into those
  // nodes, and the reset tells the views to discard them.
  beginResetModel();
  _devices = std::move(devices);
  _loginMode = loginMode;
  Links& l = *_links;
  l.parent.clear();
  l.row.clear();
  l.parent[_root.get()] = nullptr;
  l.row[_root.get()] = 0;
  std::vector<const VXSDevNodeItem*> todo;
  for (size_t i = 0; i < _devices.size(); ++i) {
    l.parent[_devices[i].get()] = _root.get();
    l.row[_devices[i].get()] = static_cast<int>(i);
    todo.push_back(_devices[i].get());
  }
  // Walks the tree with its own stack instead of recursion, so a deep tree cannot exhaust the call
  // stack.
  while (!todo.empty()) {
    const VXSDevNodeItem* n = todo.back();
    todo.pop_back();
    if (!n->childNodes) continue;
    for (size_t i = 0; i < n->childNodes->size(); ++i) {
      const VXSDevNodeItem* c = (*n->childNodes)[i].get();
      // A node that already has a parent is skipped. The first parent wins, and the walk ends even
      // if the child lists form a loop.
      if (c == nullptr || l.parent.count(c) != 0) continue;
      l.parent[c] = n;
      l.row[c] = static_cast<int>(i);
      todo.push_back(c);
    }
  }
  endResetModel();
}

// Null stands for Qt's invalid index, whose only child is the root row; the root in turn lists the
// top-level devices. The result holds shared references, so its nodes outlive the vector in the
// caller's hands.
std::vector<VXSDevNodeRef> DeviceTreeModel::childrensOfItem(const VXSDevNodeItem* item) const {
  if (item == nullptr) return {_root};
  if (item == _root.get()) return _devices;
  if (!item->childNodes) return {};
  std::vector<VXSDevNodeRef> out;
  for (const VXSDevNodeRef& c : *item->childNodes)
    if (c) out.push_back(c);
  return out;
}

const VXSDevNodeItem* DeviceTreeModel::parentOf(const VXSDevNodeItem* node) const {
  const Links& l = *_links;
  const auto it = l.parent.find(node);
  return it == l.parent.end() ? nullptr : it->second;
}

// Turns the raw pointer of an index into an owning reference by finding it among its parent's
// children. The caller can then keep the node after a reload has replaced the snapshot. For the
// root, the parent is null and the one-element root list supplies the match.
VXSDevNodeRef DeviceTreeModel::nodeAt(const QModelIndex& index) const {
  if (!index.isValid()) return nullptr;
  const auto* node = static_cast<const VXSDevNodeItem*>(index.internalPointer());
  const VXSDevNodeItem* parent = parentOf(node);
  for (const VXSDevNodeRef& c : childrensOfItem(parent))
    if (c.get() == node) return c;
  return nullptr;
}

// Under an invalid parent, row 0 is the root and row 1 is already out of range. Only the root,
// directories and DVRs may have children, and rowCount and hasChildren apply the same test; the
// three must agree or the view would ask for rows that do not exist.
QModelIndex DeviceTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  const VXSDevNodeItem* p =
      parent.isValid() ? static_cast<const VXSDevNodeItem*>(parent.internalPointer()) : nullptr;
  if (p != nullptr && p->nodeType != kVXSNodeRoot && p->nodeType != kVXSNodeDirectory &&
      p->nodeType != kVXSNodeDvr)
    return {};
  const std::vector<VXSDevNodeRef> kids = childrensOfItem(p);
  if (static_cast<size_t>(row) >= kids.size()) return {};
  // The pointer stored in the index stays good after the temporary list is gone, because the
  // snapshot still owns the node.
  return createIndex(row, 0, kids[static_cast<size_t>(row)].get());
}

// Must mirror index(): a top-level device gives the root at row 0, and the root gives an invalid
// index. The row comes from the links that setDevices prepared.
QModelIndex DeviceTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const auto* node = static_cast<const VXSDevNodeItem*>(child.internalPointer());
  const VXSDevNodeItem* p = parentOf(node);
  if (p == nullptr) return {};
  const Links& l = *_links;
  const auto it = l.row.find(p);
  return createIndex(it == l.row.end() ? 0 : it->second, 0, const_cast<VXSDevNodeItem*>(p));
}

bool DeviceTreeModel::hasChildren(const QModelIndex& parent) const {
  if (!parent.isValid()) return true;
  const auto* n = static_cast<const VXSDevNodeItem*>(parent.internalPointer());
  const bool expandable = n->nodeType == kVXSNodeRoot || n->nodeType == kVXSNodeDirectory ||
                          n->nodeType == kVXSNodeDvr;
  return expandable && !childrensOfItem(n).empty();
}

int DeviceTreeModel::rowCount(const QModelIndex& parent) const {
  // By Qt's convention only column 0 of a tree has children.
  if (parent.column() > 0) return 0;
  const VXSDevNodeItem* p =
      parent.isValid() ? static_cast<const VXSDevNodeItem*>(parent.internalPointer()) : nullptr;
  if (p != nullptr && p->nodeType != kVXSNodeRoot && p->nodeType != kVXSNodeDirectory &&
      p->nodeType != kVXSNodeDvr)
    return 0;
  return static_cast<int>(childrensOfItem(p).size());
}

int DeviceTreeModel::columnCount(const QModelIndex&) const { return 1; }

QVariant DeviceTreeModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const auto* n = static_cast<const VXSDevNodeItem*>(index.internalPointer());
  if (role == Qt::DisplayRole) return QString::fromStdString(n->nodeName);
  if (role == Qt::DecorationRole) return IconForName(DeviceItemImageName(*n, _loginMode));
  if (role == Qt::UserRole) return DeviceItemImageName(*n, _loginMode);
  return {};
}

// ---- controller

DeviceViewController::DeviceViewController(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _outline = new QTreeView(this);
  _outline->setObjectName(QStringLiteral("outlineView"));
  _outline->setHeaderHidden(true);
  _outline->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // A double click starts live video, so it must not fold or unfold the row as well.
  _outline->setExpandsOnDoubleClick(false);
  _model = new DeviceTreeModel(this);
  _outline->setModel(_model);
  layout->addWidget(_outline);
  QObject::connect(_outline, &QTreeView::doubleClicked, this, [this] { onConnectDevice(); });
  // Has to follow setModel, which gives the view a new selection model; a connection to the
  // earlier one would hear nothing.
  QObject::connect(_outline->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                   [this] { outlineViewSelectionDidChange(); });
  npc::platform::ZVServerInfo::setParentNodeId(0);
  auto& nc = npc::platform::NotificationCenter::defaultCenter();
  // The reload is queued and may run after this widget is gone. The QPointer is then null and the
  // block does nothing.
  QPointer<DeviceViewController> self(this);
  _update = npc::platform::ObserverToken(
      nc, nc.addObserver(N::kDeviceUpdate, [self](const npc::platform::Notification&) {
        // Posted on the main queue by the bridge; hop there in any case.
        npc::platform::Dispatch::main([self] {
          if (self) self->reloadDevice();
        });
      }));
  reloadDevice();
}

DeviceViewController::~DeviceViewController() = default;

void DeviceViewController::reloadDevice() {
  DeviceTreeSource& src = DeviceTreeSource::shared();
  std::vector<VXSDevNodeRef> devices = src.read ? src.read() : std::vector<VXSDevNodeRef>{};
  const int mode = src.loginMode ? src.loginMode() : 0;
  // Id 0 belongs to the root, so "nothing selected" needs a value of its own.
  const uint32_t selected = _currentItem ? _currentItem->nodeId : 0xFFFFFFFFu;
  // A reload keeps the selection: the owner hears of it only when the
  // selected node is gone (a page on show must not vanish at every push).
  _reloading = true;
  // While _reloading is set, outlineViewSelectionDidChange returns at once, so the selection lost
  // in the reset and restored below does not reach the owner as two changes.
  _model->setDevices(std::move(devices), mode);
  // The reset forgets which rows were open. Folders the user had closed are therefore open again
  // after a reload.
  _outline->expandAll();
  _currentItem.reset();
  if (selected != 0xFFFFFFFFu) selectNode(selected);
  _reloading = false;
  // Points to the new snapshot's copy of the node; the one held before belongs to the replaced
  // tree.
  _currentItem = currentNodeItem();
  const uint32_t now = _currentItem ? _currentItem->nodeId : 0xFFFFFFFFu;
  // Ids are compared because the node objects differ after each reload. If node 7 was selected and
  // has been deleted, now is 0xFFFFFFFF and the owner is called with null; if 7 is still there,
  // nothing is reported.
  if (now != selected && _block) _block(_currentItem);
  if (_reloaded) _reloaded();
}

VXSDevNodeRef DeviceViewController::currentNodeItem() const {
  const QModelIndexList rows = _outline->selectionModel()->selectedRows();
  return rows.isEmpty() ? nullptr : _model->nodeAt(rows.first());
}

// Gives null both for no selection and for a selected device, so callers show the same message for
// the two.
VXSDevNodeRef DeviceViewController::currentDirectionItem() const {
  VXSDevNodeRef n = currentNodeItem();
  return n && !n->isDevice() ? n : nullptr;
}

// Searches depth first from the root row. Children are taken from the end of the stack, so if two
// siblings shared an id the later one would be chosen. Outside a reload, selecting the row also
// runs outlineViewSelectionDidChange.
bool DeviceViewController::selectNode(uint32_t nodeId) {
  std::vector<QModelIndex> todo{_model->index(0, 0, {})};
  while (!todo.empty()) {
    const QModelIndex i = todo.back();
    todo.pop_back();
    if (!i.isValid()) continue;
    const auto* n = static_cast<const VXSDevNodeItem*>(i.internalPointer());
    if (n->nodeId == nodeId) {
      _outline->setCurrentIndex(i);
      _outline->selectionModel()->select(i, QItemSelectionModel::ClearAndSelect);
      return true;
    }
    for (int r = 0; r < _model->rowCount(i); ++r) todo.push_back(_model->index(r, 0, i));
  }
  return false;
}

void DeviceViewController::outlineViewSelectionDidChange() {
  if (_reloading) return;
  _currentItem = currentNodeItem();
  // Only a directory below the root replaces the stored parent id; choosing a device or the root
  // leaves the last one in place.
  if (_currentItem && _currentItem->nodeType == kVXSNodeDirectory && _currentItem->nodeId != 0)
    npc::platform::ZVServerInfo::setParentNodeId(_currentItem->nodeId);
  if (_block) _block(_currentItem);
}

void DeviceViewController::onConnectDevice() {
  if (!_bLiveDevice) return;
  VXSDevNodeRef node = currentNodeItem();
  if (!node) return;
  auto& nc = npc::platform::NotificationCenter::defaultCenter();
  if (node->nodeType == kVXSNodeDvr) {
    if (!node->childNodes) return;
    int pane = 0;
    for (const VXSDevNodeRef& child : *node->childNodes) {
      // The pane number advances for skipped channels too, so a channel keeps its own pane: with
      // three channels and no devId on the second, panes 0 and 2 are started.
      const int index = pane++;
      if (!child || child->devId.empty()) continue;
      if (index >= 16) {
        npc::LogF(1, "live view: %s has %zu channels; the grid shows the first 16",
                  node->nodeName.c_str(), node->childNodes->size());
        break;
      }
      nc.post(N::kNewPlayerStartLive, this,
              {{"deviceNode", child}, {"index", index}});
    }
    return;
  }
  if (node->devId.empty()) return;
  // The index -1 names no pane, which leaves the video to the selected one.
  nc.post(N::kNewPlayerStartLive, this, {{"deviceNode", node}, {"index", -1}});
}

// A DVR itself is accepted but its channels are not. The parent comes from the model's links, as
// the node's own type does not tell a channel from a separate camera.
VXSDevNodeRef DeviceViewController::currentNotDVRSubNode() const {
  VXSDevNodeRef n = currentNodeItem();
  if (!n || !n->isDevice()) return nullptr;
  const VXSDevNodeItem* parent = _model->parentNode(n.get());
  return parent != nullptr && parent->nodeType == kVXSNodeDvr ? nullptr : n;
}

void DeviceViewController::CommonAlert(const QString& message) {
  npc::platform::AlertSink::shared().show(npc::platform::text("Note"), message, false);
}

// Static and free of the widget, so the background blocks below can report a result even after the
// view has been closed. It takes a text key, while CommonAlert expects text that is already
// translated.
void DeviceViewController::showAlert(const QString& key) {
  npc::platform::showAlert(npc::platform::text(key));
}

void DeviceViewController::onAddDirectory() {
  VXSDevNodeRef target = currentDirectionItem();
  if (!target) {
    CommonAlert(npc::platform::text("Please choose the directory"));
    return;
  }
  DeviceTreeSource& src = DeviceTreeSource::shared();
  QString name;
  if (!src.dirNameWindow || src.dirNameWindow(this, &name) == 0) return;
  // The functions and the parent id are copied because the block runs later on another thread,
  // where neither this widget nor the shared source may be relied on.
  auto add = src.addDeviceNodeEx;
  auto reload = src.reloadTree;
  const uint32_t parent = target->nodeId;
  npc::platform::Dispatch::global([add, reload, parent, name] {
    VXSDevNodeItem n;
    n.nodeType = kVXSNodeDirectory;
    n.nodeName = name.toStdString();
    n.parentNodeId = parent;
    // An unset function gives -1 and is reported as a failure, not passed over in silence.
    const int r = add ? add(n) : -1;
    if (r == 0 && reload) reload();
    showAlert(QString::fromUtf8(r != 0 ? "Add Directory Failed" : "Add Directory Success"));
  });
}

void DeviceViewController::onAddCamera() {
  VXSDevNodeRef target = currentDirectionItem();
  if (!target) {
    CommonAlert(npc::platform::text("Please choose the directory"));
    return;
  }
  DeviceTreeSource& src = DeviceTreeSource::shared();
  VXSDevNodeRef out;
  if (!src.devInfoWindow || src.devInfoWindow(this, nullptr, &out) != 1 || !out) return;
  auto add = src.addDeviceNodeEx;
  auto lastError = src.showLastErrorInfo;
  auto reload = src.reloadTree;
  const uint32_t parent = target->nodeId;
  npc::platform::Dispatch::global([add, lastError, reload, parent, out] {
    // The form knows nothing of the tree, so the chosen directory is entered as the parent before
    // the item is sent.
    out->parentNodeId = parent;
    const int r = add ? add(*out) : -1;
    if (r == 0 && reload) reload();
    if (r != 0) {
      npc::LogF(2, "device tree: adding %s failed with %d", out->nodeName.c_str(), r);
      // Must run in this block, on the thread whose call failed, since the library keeps its last
      // error per thread.
      if (lastError) lastError();
    }
    showAlert(QString::fromUtf8(r != 0 ? "Add Failed" : "Add Success"));
  });
}

void DeviceViewController::onModifyName() {
  VXSDevNodeRef node = currentNodeItem();
  if (!node) {
    CommonAlert(npc::platform::text("Please choose a directory or device"));
    return;
  }
  // The window renames the node itself.
  DeviceTreeSource& src = DeviceTreeSource::shared();
  if (src.devNameWindow) src.devNameWindow(this, node);
}

void DeviceViewController::onModifyConnectParam() {
  VXSDevNodeRef node = currentNotDVRSubNode();
  if (!node) {
    CommonAlert(npc::platform::text("Please choose a device(except the channel of dvr)"));
    return;
  }
  DeviceTreeSource& src = DeviceTreeSource::shared();
  // The work changes threads four times: query in the background, form on the main thread, modify
  // in the background, alert on the main queue. The query writes into its argument, so it gets a
  // copy of the node and not the snapshot's node, which the view may be painting.
  auto query = src.queryDeviceNodeInfo;
  if (!query) return;
  // The query may ask the server: off the main thread; the form opens when it answered.
  auto filled = std::make_shared<VXSDevNodeItem>(*node);
  QPointer<DeviceViewController> self(this);
  npc::platform::Dispatch::global([self, query, filled] {
    const int q = query(*filled);
    npc::platform::Dispatch::main([self, filled, q] {
      // The form opens only if the view still exists and the query returned 0.
      if (!self || q != 0) return;
      // Fetched again, as the source may have been replaced while the query was running.
      DeviceTreeSource& s = DeviceTreeSource::shared();
      VXSDevNodeRef out;
      if (!s.devInfoWindow || s.devInfoWindow(self, filled, &out) != 1 || !out) return;
      auto modify = s.modifyDeviceConnectParam;
      auto reload = s.reloadTree;
      npc::platform::Dispatch::global([modify, reload, filled, out] {
        const int r = modify ? modify(*filled, *out) : -1;
        if (r == 0 && reload) reload();
        showAlert(QString::fromUtf8(r != 0 ? "Modify Failed" : "Modify Success"));
      });
    });
  });
}

void DeviceViewController::onDeleteNode() {
  VXSDevNodeRef node = currentNodeItem();
  if (!node) {
    CommonAlert(npc::platform::text("Please choose a directory or device"));
    return;
  }
  QMessageBox box(this);
  box.setTextFormat(Qt::PlainText);
  box.setText(npc::platform::text("Delete Node"));
  // The three-argument form of arg replaces all markers in one pass, so a node name that itself
  // contains "%3" is shown as it is.
  box.setInformativeText(QStringLiteral("%1:%2,%3")
                             .arg(npc::platform::text("Node"), QString::fromStdString(node->nodeName),
                                  npc::platform::text("Are You Sure Delete the Node")));
  QPushButton* cancel = box.addButton(npc::platform::text("Cancel"), QMessageBox::RejectRole);
  QPushButton* del = box.addButton(npc::platform::text("Delete"), QMessageBox::AcceptRole);
  del->setObjectName(QStringLiteral("deleteButton"));
  // Makes Enter choose Cancel, so a hasty key press deletes nothing.
  box.setDefaultButton(cancel);
  npc::platform::DialogRunner::shared().run(box);
  // Closing the box by any other way than the Delete button also ends here.
  if (box.clickedButton() != del) return;
  auto remove = DeviceTreeSource::shared().deleteDeviceNode;
  auto deleted = DeviceTreeSource::shared().deleted;
  npc::platform::Dispatch::global([remove, deleted, node] {
    const int r = remove ? remove(*node) : -1;
    showAlert(QString::fromUtf8(r != 0 ? "Delete Failed" : "Delete Success"));
    // The cached tree is changed only after the server accepted the deletion, and on the main
    // thread. The captured node keeps its id available even if a reload has dropped the snapshot
    // by then.
    if (r == 0 && deleted) npc::platform::Dispatch::main([deleted, node] { deleted(node->nodeId); });
  });
}

void DeviceViewController::onSearchDevice() {
  npc::platform::NotificationCenter::defaultCenter().post(N::kShowSearchDeviceWindow);
}

}  // namespace vigil
