// The device form built in code: name, whole device or one camera lens,
// address and port (or cloud id), user, password, channel and stream. On the
// Device Manager tab it adds a device under the template's parent; inside
// the device configuration page (a touch block set) it changes a device's
// connection and hands the result to its owner.
#pragma once

#include <QWidget>

#include <functional>

#include "bridge/VXSModelItems.h"

class QButtonGroup;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace vigil {

class FWLabel;

// The vendor an IP device added on a port speaks: 34561-34569 2060,
// 37771-37779 2020, any other 1009; port 5800 keeps the given vendor.
int32_t VendorIdForPort(int port, int32_t templateVendor);

class ZVDeviceViewController : public QWidget {
 public:
  explicit ZVDeviceViewController(const QRect& frame, QWidget* parent = nullptr);
  ~ZVDeviceViewController() override;

  void setItem(VXSDevNodeRef item) { _item = std::move(item); }
  const VXSDevNodeRef& item() const { return _item; }
  const VXSDevNodeRef& outputItem() const { return _outputItem; }
  // Modify mode: the result goes to the block (with 1), nothing is sent.
  void setTouchBlock(std::function<void(int)> block) { _touchBlock = std::move(block); }
  bool inModifyMode() const { return static_cast<bool>(_touchBlock); }

  // The form from the item.
  void updateViews();
  void onOK();
  void onTapDevType();
  void showNoSelectDirectAlert();

  // The controls, for the tab's tests and tab order.
  QLineEdit* nameField() const { return _nameTextField; }
  QLineEdit* ipOrZVIDField() const { return _ipOrZVIDTextField; }
  QLineEdit* portField() const { return _portTextField; }
  QLineEdit* userField() const { return _userNameTextField; }
  QLineEdit* passwordField() const { return _passwordTextField; }
  QLineEdit* channelField() const { return _channelNoOrNumTextField; }
  QRadioButton* deviceButton() const { return _deviceButton; }
  QRadioButton* cameraLensButton() const { return _lensButton; }
  QRadioButton* mainStreamButton() const { return _mainButton; }
  QRadioButton* subStreamButton() const { return _subButton; }
  QPushButton* saveButton() const { return _saveButton; }
  FWLabel* ipOrZVIDLabel() const { return _ipOrZVIDLabel; }
  FWLabel* channelLabel() const { return _channelNoOrNumLabel; }
  FWLabel* portLabel() const { return _portLabel; }

 private:
  void viewDidLoad();
  void placeRows();
  VXSDevNodeRef buildItem() const;
  void add(VXSDevNodeRef item);

  FWLabel* _nameLabel = nullptr;
  FWLabel* _typeLabel = nullptr;
  FWLabel* _ipOrZVIDLabel = nullptr;
  FWLabel* _portLabel = nullptr;
  FWLabel* _userNameLabel = nullptr;
  FWLabel* _passwordLabel = nullptr;
  FWLabel* _channelNoOrNumLabel = nullptr;
  FWLabel* _streamLabel = nullptr;
  QLineEdit* _nameTextField = nullptr;
  QLineEdit* _ipOrZVIDTextField = nullptr;
  QLineEdit* _portTextField = nullptr;
  QLineEdit* _userNameTextField = nullptr;
  QLineEdit* _passwordTextField = nullptr;
  QLineEdit* _channelNoOrNumTextField = nullptr;
  QWidget* _devTypeMatrix = nullptr;
  QRadioButton* _deviceButton = nullptr;
  QRadioButton* _lensButton = nullptr;
  QWidget* _streamMatrix = nullptr;
  QRadioButton* _mainButton = nullptr;
  QRadioButton* _subButton = nullptr;
  QPushButton* _saveButton = nullptr;
  VXSDevNodeRef _item;
  VXSDevNodeRef _outputItem;
  std::function<void(int)> _touchBlock;
  bool _adding = false;  // an add is on its way to the server
};

}  // namespace vigil
