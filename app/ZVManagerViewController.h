// The "Device Manager" tab: the device tree (no live play here) with four
// buttons on the left, one page at a time on the right: the directory page,
// the add-device form (cloud or IP template), the LAN search page, or the
// configuration page of the device selected in the tree. Pages are made at
// first use and kept for the tab's life.
#pragma once

#include <QString>
#include <QStringList>

#include "app/ViewControllers.h"
#include "bridge/VXSModelItems.h"

class QPushButton;

namespace vigil {

class DeviceViewController;
class PageHost;
class ZVDeviceConfigViewController;
class ZVDeviceViewController;
class ZVDirectoryViewController;

// An entry of the tab's action list: its text.
struct ZVActionItem {
  QString action;
};

class ZVManagerViewController : public ZVBaseViewController {
 public:
  explicit ZVManagerViewController(QWidget* parent = nullptr);
  ~ZVManagerViewController() override;

  // The new-device item the add form starts from (connect mode 2 cloud, 0 IP).
  static VXSDevNodeRef newDeviceTemplate(int32_t connMode);

  void onAddDir();
  void onAddP2PDevice();
  void onAddIPDevice();
  void onSearchDevice();
  void onCofigDevice();
  void removeAllRightSubviews();

  DeviceViewController* viewController() const { return _viewController; }
  ZVDeviceViewController* deviceViewController() const { return _deviceViewController; }
  ZVDirectoryViewController* directoryViewController() const { return _directoryViewController; }
  ZVDeviceConfigViewController* deviceCfgViewController() const { return _deviceCfgViewController; }
  QWidget* searchDeviceViewController() const { return _searchDeviceViewController; }
  QWidget* rightLayoutView() const;
  // The page on show on the right (null when empty).
  QWidget* shownPage() const;
  const std::vector<ZVActionItem>& actionArray() const { return _actionArray; }
  QPushButton* addDirButton() const { return _addDirBt; }
  QPushButton* addP2PButton() const { return _addP2PBt; }
  QPushButton* addIPButton() const { return _addIPBt; }
  QPushButton* searchButton() const { return _searchLocalDev; }

 private:
  void initSubViewController();
  void addDeviceForm(int32_t connMode);

  DeviceViewController* _viewController = nullptr;
  QWidget* _searchDeviceViewController = nullptr;
  ZVDeviceViewController* _deviceViewController = nullptr;
  ZVDirectoryViewController* _directoryViewController = nullptr;
  ZVDeviceConfigViewController* _deviceCfgViewController = nullptr;
  QWidget* _deviceView = nullptr;
  PageHost* _rightLayoutView = nullptr;
  std::vector<ZVActionItem> _actionArray;
  QPushButton* _addDirBt = nullptr;
  QPushButton* _addP2PBt = nullptr;
  QPushButton* _addIPBt = nullptr;
  QPushButton* _searchLocalDev = nullptr;
};

}  // namespace vigil
