// The device configuration page of the Device Manager tab: a column of five
// entries (connection parameters, rename, alarm settings, alarm log,
// delete) for the node selected in the tab's tree, each showing its page in
// the right-hand area.
#pragma once

#include <QWidget>

#include <vector>

#include "bridge/VXSModelItems.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace vigil {

class DeviceViewController;

class ZVDeviceConfigViewController : public QWidget {
 public:
  explicit ZVDeviceConfigViewController(QWidget* parent = nullptr);
  ~ZVDeviceConfigViewController() override;

  void setDeviceViewController(DeviceViewController* tree) { _deviceViewController = tree; }
  DeviceViewController* deviceViewController() const { return _deviceViewController; }
  VXSDevNodeRef currentNodeItem() const;

  // Empties the right-hand area (the kept alarm settings page is hidden).
  void removeSubviews();
  void resetSelectImageViewIcon(QLabel* marker);

  void onModifyParams();
  void onModifyName();
  void onConfigAlert();
  void onShowAlertInfo();
  void onDeleteNode();
  void showNoSelectDeviceOrDVRChildNodeAlert();
  void showNoSelectAlert();

  QWidget* rightLayoutView() const { return _rightLayoutView; }
  QLabel* selectImageView() const { return _selectImageView; }
  QPushButton* entry(int tag) const;  // 10 to 14
  // What the right-hand area shows now (null when empty).
  QWidget* shownPage() const;

 private:
  void showPage(QWidget* page);
  QWidget* _rightLayoutView = nullptr;
  QLabel* _selectImageView = nullptr;
  QLabel* _paramIconImageView = nullptr;
  QLabel* _nameIconImageView = nullptr;
  QLabel* _alertIconImageView = nullptr;
  QLabel* _alertInfoIconImageView = nullptr;
  QLabel* _deleteIconImageView = nullptr;
  QWidget* _vc = nullptr;  // the alarm settings page, made at first use
  QProgressBar* _waitProcess = nullptr;
  std::vector<QPushButton*> _entries;
  DeviceViewController* _deviceViewController = nullptr;
  uint64_t _generation = 0;  // which entry's answer the area still waits for
};

}  // namespace vigil
