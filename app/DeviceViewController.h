// The device tree view: the bridge's directory and device tree in an outline
// with an icon per node kind and state; in the live view a double click
// starts live video (a camera in the selected pane, a DVR's channels in
// panes 0, 1, ...). It reloads whenever the bridge reports a change of the
// tree.
//
// The tree is read on the main thread into a snapshot of copied nodes that
// the model owns, so nothing the bridge changes later is seen half-changed.
#pragma once

#include <QAbstractItemModel>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "bridge/VXSModelItems.h"
#include "platform/NotificationCenter.h"

class QTreeView;

namespace vigil {

// Where the tree comes from and where its edits go: the bridge's client
// unless a test sets another; and the windows the tree's actions open (the
// directory name, the device form, the rename window), each giving its
// result code (1 done, anything else cancelled). Unset members do nothing.
struct DeviceTreeSource {
  std::function<std::vector<VXSDevNodeRef>()> read;  // the top-level nodes, copied
  std::function<int()> loginMode;                    // 0 server, 1 local lists
  // Edits at the server (background threads); 0 success.
  std::function<int(const VXSDevNodeItem&)> addDeviceNodeEx;
  std::function<int(const VXSDevNodeItem&)> deleteDeviceNode;
  std::function<int(VXSDevNodeItem&)> queryDeviceNodeInfo;
  std::function<int(const VXSDevNodeItem&, const VXSDevNodeItem&)> modifyDeviceConnectParam;
  std::function<int(const VXSDevNodeItem&, const std::string&)> modifyName;
  // The alarm log of every device of the user.
  std::function<int(std::vector<VXSDeviceAlarmRecordItem>&)> armQueryArmLog;
  // Writes the library's last error of the calling thread to the console.
  std::function<void()> showLastErrorInfo;
  // The cached tree after a change the server accepted (main thread): a
  // node renamed, a node deleted; every tree view reloads.
  std::function<void(uint32_t nodeId, const std::string& name)> renamed;
  std::function<void(uint32_t nodeId)> deleted;
  // Reads the tree again after an add or a connection change the server
  // accepted (background thread): the local lists push nothing.
  std::function<void()> reloadTree;
  // Windows (main thread).
  std::function<int(QWidget* parent, QString* name)> dirNameWindow;
  // item null: the add form; out: the form's item.
  std::function<int(QWidget* parent, const VXSDevNodeRef& item, VXSDevNodeRef* out)> devInfoWindow;
  // Renames the node itself.
  std::function<int(QWidget* parent, const VXSDevNodeRef& item)> devNameWindow;
  static DeviceTreeSource bridge();
  static DeviceTreeSource& shared();
  static void setShared(DeviceTreeSource source);  // an empty source restores the bridge
};

// The icon of a node, by image name.
QString DeviceItemImageName(const VXSDevNodeItem& node, int loginMode);

class DeviceTreeModel final : public QAbstractItemModel {
 public:
  explicit DeviceTreeModel(QObject* parent = nullptr);
  ~DeviceTreeModel() override;
  // Replaces the whole tree.
  void setDevices(std::vector<VXSDevNodeRef> devices, int loginMode);
  const std::vector<VXSDevNodeRef>& devices() const { return _devices; }
  const VXSDevNodeRef& root() const { return _root; }
  VXSDevNodeRef nodeAt(const QModelIndex& index) const;
  // The children shown under a node (null: the root's one-element list).
  std::vector<VXSDevNodeRef> childrensOfItem(const VXSDevNodeItem* item) const;
  // The node's parent in the outline (the root for the top level), or null.
  const VXSDevNodeItem* parentNode(const VXSDevNodeItem* node) const { return parentOf(node); }

  QModelIndex index(int row, int column, const QModelIndex& parent) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent) const override;
  int columnCount(const QModelIndex& parent) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool hasChildren(const QModelIndex& parent) const override;

 private:
  const VXSDevNodeItem* parentOf(const VXSDevNodeItem* node) const;
  struct Links;  // parent and row of every node of the snapshot
  std::unique_ptr<Links> _links;
  VXSDevNodeRef _root;
  std::vector<VXSDevNodeRef> _devices;
  int _loginMode = 0;
};

class DeviceViewController : public QWidget {
 public:
  explicit DeviceViewController(QWidget* parent = nullptr);
  ~DeviceViewController() override;

  void setBLiveDevice(bool on) { _bLiveDevice = on; }
  bool bLiveDevice() const { return _bLiveDevice; }
  void setBlock(std::function<void(const VXSDevNodeRef&)> block) { _block = std::move(block); }
  // Called after every reload of the tree.
  void setReloaded(std::function<void()> f) { _reloaded = std::move(f); }

  void reloadDevice();
  QTreeView* outlineView() const { return _outline; }
  DeviceTreeModel* model() const { return _model; }
  VXSDevNodeRef currentItem() const { return _currentItem; }
  VXSDevNodeRef currentNodeItem() const;
  VXSDevNodeRef currentDirectionItem() const;
  VXSDevNodeRef currentNotDVRSubNode() const;
  // Selects the row of a node (found by node id under the root); false when absent.
  bool selectNode(uint32_t nodeId);
  // Starts live video of the selected node (double action of the outline).
  void onConnectDevice();
  void onSearchDevice();
  void onAddDirectory();
  void onAddCamera();
  void onModifyName();
  void onModifyConnectParam();
  void onDeleteNode();
  // A modal "Note" with the text; showAlert does it later on the main queue.
  void CommonAlert(const QString& message);
  static void showAlert(const QString& key);
  void outlineViewSelectionDidChange();

 private:
  QTreeView* _outline = nullptr;
  DeviceTreeModel* _model = nullptr;
  VXSDevNodeRef _currentItem;
  bool _bLiveDevice = false;
  bool _reloading = false;
  std::function<void(const VXSDevNodeRef&)> _block;
  std::function<void()> _reloaded;
  npc::platform::ObserverToken _update;
};

}  // namespace vigil
