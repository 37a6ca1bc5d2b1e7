/*
 * Joins the device tree on the left to the page host on the right. A button click or a device
 * selected in the tree first clears the host, then makes the wanted page if its pointer is still
 * null, gives it what it needs and shows it. The pages must outlast being taken off the host,
 * since their pointers are kept and used again, so whatever depends on the selection is set anew
 * on a later visit.
 */
#include "app/ZVManagerViewController.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/DeviceConfigPages.h"
#include "app/DeviceViewController.h"
#include "app/PageHost.h"
#include "app/SmallViews.h"
#include "app/ZVDeviceConfigViewController.h"
#include "app/ZVDeviceViewController.h"
#include "app/ZVDirectoryViewController.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

// Makes a fresh node at each call, so edits in the form cannot carry over into the next device. It
// has an empty child list rather than a null one, and nodeId stays 0 unless addDeviceForm finds a
// directory.
VXSDevNodeRef ZVManagerViewController::newDeviceTemplate(int32_t connMode) {
  auto t = std::make_shared<VXSDevNodeItem>();
  t->childNodes = std::make_shared<VXSDevNodeArray>();
  t->nodeType = kVXSNodeDvr;
  t->nodeId = 0;
  t->sUserId = "admin";
  t->iPort = 5800;
  t->iConnMode = connMode;
  t->iChannel = 4;
  t->iVendorId = 1009;
  t->iStream = 1;
  return t;
}

ZVManagerViewController::ZVManagerViewController(QWidget* parent) : ZVBaseViewController(parent) {
  setObjectName(QStringLiteral("ZVManagerViewController"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* left = new ColorGrayView(this);
  left->setFixedWidth(260);
  auto* column = new QVBoxLayout(left);
  column->setContentsMargins(8, 8, 8, 8);
  _deviceView = new QWidget(left);
  auto* treeHost = new QVBoxLayout(_deviceView);
  treeHost->setContentsMargins(0, 0, 0, 0);
  // The stretch of 1 gives the tree the spare height; the buttons appended after it keep to the
  // bottom.
  column->addWidget(_deviceView, 1);
  auto button = [&](const char* name) {
    auto* b = new QPushButton(left);
    b->setObjectName(QString::fromUtf8(name));
    b->setMinimumHeight(32);
    column->addWidget(b);
    return b;
  };
  _addDirBt = button("addDirButton");
  _addP2PBt = button("addP2PButton");
  _addIPBt = button("addIPButton");
  _searchLocalDev = button("searchLocalDevButton");
  row->addWidget(left);
  auto* right = new ColorWhiteView(this);
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  _rightLayoutView = new PageHost(right);
  _rightLayoutView->setObjectName(QStringLiteral("rightLayoutView"));
  rightLayout->addWidget(_rightLayoutView);
  row->addWidget(right, 1);
  connect(_addDirBt, &QPushButton::clicked, this, [this] { onAddDir(); });
  connect(_addP2PBt, &QPushButton::clicked, this, [this] { onAddP2PDevice(); });
  connect(_addIPBt, &QPushButton::clicked, this, [this] { onAddIPDevice(); });
  connect(_searchLocalDev, &QPushButton::clicked, this, [this] { onSearchDevice(); });

  // Needs the layout of _deviceView and, for the tree's callback, _rightLayoutView, so both are
  // made before this.
  initSubViewController();
  _actionArray = {{text("Mofify the connection parameters")}, {text("Modify The Name")},
                  {text("Remote Playback")},                  {text("Set Alarm and Defence")},
                  {text("Alarm Logging")},                    {QString::fromUtf8("删除")}};
  _addDirBt->setText(text("Add Directory"));
  _addP2PBt->setText(text("Add P2P Device"));
  _addIPBt->setText(text("Add IP Device"));
  _searchLocalDev->setText(text("Search Local Devices"));
}

ZVManagerViewController::~ZVManagerViewController() = default;

void ZVManagerViewController::initSubViewController() {
  _viewController = new DeviceViewController(_deviceView);  // double clicks start nothing here
  _deviceView->layout()->addWidget(_viewController);
  // The node just picks the branch: a directory or an empty selection clears the right side, and
  // for a device the page is given the tree view, not this node.
  _viewController->setBlock([this](const VXSDevNodeRef& node) {
    if (node && node->isDevice())
      onCofigDevice();
    else
      removeAllRightSubviews();
  });
}

QWidget* ZVManagerViewController::rightLayoutView() const { return _rightLayoutView; }

QWidget* ZVManagerViewController::shownPage() const { return _rightLayoutView->shownPage(); }

void ZVManagerViewController::removeAllRightSubviews() { _rightLayoutView->removeAllPages(); }

void ZVManagerViewController::onAddDir() {
  removeAllRightSubviews();
  if (_directoryViewController == nullptr)
    _directoryViewController = new ZVDirectoryViewController(_rightLayoutView);
  // Set at each click, because the page is reused and the selection may have moved.
  _directoryViewController->setItem(_viewController->currentItem());
  _rightLayoutView->showPage(_directoryViewController);
}

void ZVManagerViewController::addDeviceForm(int32_t connMode) {
  removeAllRightSubviews();
  if (_deviceViewController == nullptr) {
    QRect frame = _rightLayoutView->rect();
    // The form is at least 520 high: a host of 800 by 400 gives a frame of 800 by 520, one of 800
    // by 600 is taken as it is. This happens once, with the host's size at first use.
    frame.setHeight(std::max(frame.height(), 520));
    _deviceViewController = new ZVDeviceViewController(frame, _rightLayoutView);
  }
  VXSDevNodeRef t = newDeviceTemplate(connMode);
  // The template's parent: the directory selected in the tree (or the root).
  if (VXSDevNodeRef dir = _viewController->currentDirectionItem()) t->nodeId = dir->nodeId;
  // The template goes in before updateViews, so the refresh works on it and not on the item of the
  // last visit.
  _deviceViewController->setItem(t);
  _deviceViewController->updateViews();
  _rightLayoutView->showPage(_deviceViewController, true);
}

void ZVManagerViewController::onAddP2PDevice() { addDeviceForm(2); }

void ZVManagerViewController::onAddIPDevice() { addDeviceForm(0); }

void ZVManagerViewController::onSearchDevice() {
  removeAllRightSubviews();
  if (_searchDeviceViewController == nullptr)
    _searchDeviceViewController = MakeLanSearchPage(_rightLayoutView);
  _rightLayoutView->showPage(_searchDeviceViewController);
}

void ZVManagerViewController::onCofigDevice() {
  removeAllRightSubviews();
  if (_deviceCfgViewController == nullptr)
    _deviceCfgViewController = new ZVDeviceConfigViewController(_rightLayoutView);
  _deviceCfgViewController->setDeviceViewController(_viewController);
  // Another node: what the page showed was the last one's.
  _deviceCfgViewController->removeSubviews();
  _rightLayoutView->showPage(_deviceCfgViewController);
}

}  // namespace vigil
