// The device dialog: adds a camera or a whole device, or changes a device's
// connection parameters, for the device tree's actions and the LAN search.
// A cloud page (ZVID) and an IP page (address and port), each with user,
// password, channel and stream; the protocol the device speaks. It ends
// with 1 (confirmed) or 0; the opener then reads outputItem().
#pragma once

#include <QDialog>

#include <vector>

#include "bridge/VXSModelItems.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QLabel;

namespace vigil {

// One row of the protocol list: its text key and the vendor id stored.
struct ProtocolRow {
  const char* key;
  int32_t vendorId;
};
// Every device protocol the library serves, in the list's order.
const std::vector<ProtocolRow>& ProtocolList();

class DevInfoWindowController : public QDialog {
 public:
  // item null: the add form.
  explicit DevInfoWindowController(VXSDevNodeRef item = nullptr, QWidget* parent = nullptr);
  ~DevInfoWindowController() override;

  // Adding a device the LAN search found: its channel count is known.
  void setIsAddAction(bool on) { _isAddAction = on; }
  // 2 fixes the connect mode to IP, 1 to Cloud; else it is free.
  void setAddDeviceType(int type) { _addDeviceType = type; }
  // Fills the dialog; run before it is shown (the constructor does not).
  void windowDidLoad();

  // The table's vendor id of a row, 0 outside the table.
  static int32_t vendorIdForIndex(int index);
  // The row of a vendor id, -1 when the list has none.
  static int indexForVendorId(int32_t vendorId);
  // The row the dialog shows for the item.
  int indexForDeviceItem(const VXSDevNodeItem& item) const;

  void onOK();
  void onCancel();
  void onTapDevType();
  void onTapConnType();
  VXSDevNodeRef outputItem() const;

  bool connTypeValue() const { return _connTypeValue; }
  QComboBox* protocolComboBox() const { return _protocolComboBox; }
  QRadioButton* lensButton() const { return _lensButton; }
  QRadioButton* deviceButton() const { return _deviceButton; }
  QRadioButton* ipButton() const { return _ipButton; }
  QRadioButton* cloudButton() const { return _cloudButton; }
  QLineEdit* devNameTextField() const { return _devNameTextField; }
  QLineEdit* devIdTextField() const { return _devIdTextField; }
  QLineEdit* p2pzvidTextField() const { return _p2pzvidTextField; }
  QLineEdit* p2pUserTextFiled() const { return _p2pUserTextFiled; }
  QLineEdit* p2pPwdTextField() const { return _p2pPwdTextField; }
  QLineEdit* p2pChannelTextField() const { return _p2pChannelTextField; }
  QLineEdit* p2pBitrateTextField() const { return _p2pBitrateTextField; }
  QLineEdit* deviceIPTextField() const { return _deviceIPTextField; }
  QLineEdit* devicePortTextField() const { return _devicePortTextField; }
  QLineEdit* deviceUserTextField() const { return _deviceUserTextField; }
  QLineEdit* devicePwdTextField() const { return _devicePwdTextField; }
  QLineEdit* deviceChannelTextField() const { return _deviceChannelTextField; }
  QLineEdit* deviceBitrateTextField() const { return _deviceBitrateTextField; }
  QPushButton* okButton() const { return _okButton; }

 private:
  void initName();
  int32_t selectedVendorId() const;

  VXSDevNodeRef _item;
  QWidget* _p2pView = nullptr;
  QWidget* _deviceView = nullptr;
  QStackedWidget* _pages = nullptr;
  QLineEdit* _devIdTextField = nullptr;
  QLineEdit* _devNameTextField = nullptr;
  QWidget* _devType = nullptr;
  QRadioButton* _lensButton = nullptr;
  QRadioButton* _deviceButton = nullptr;
  QWidget* _connType = nullptr;
  QRadioButton* _ipButton = nullptr;
  QRadioButton* _cloudButton = nullptr;
  QComboBox* _protocolComboBox = nullptr;
  QPushButton* _okButton = nullptr;
  QPushButton* _cancel = nullptr;
  QLineEdit* _p2pzvidTextField = nullptr;
  QLineEdit* _p2pUserTextFiled = nullptr;
  QLineEdit* _p2pPwdTextField = nullptr;
  QLineEdit* _p2pChannelTextField = nullptr;
  QLineEdit* _p2pBitrateTextField = nullptr;
  QLabel* _p2pChannelLabel = nullptr;
  QLineEdit* _deviceIPTextField = nullptr;
  QLineEdit* _devicePortTextField = nullptr;
  QLineEdit* _deviceUserTextField = nullptr;
  QLineEdit* _devicePwdTextField = nullptr;
  QLineEdit* _deviceChannelTextField = nullptr;
  QLineEdit* _deviceBitrateTextField = nullptr;
  QLabel* _deviceChannelLabel = nullptr;
  QString _devTypeValue;
  bool _connTypeValue = false;
  bool _isAddAction = false;
  int _addDeviceType = 0;
  bool _loaded = false;
};

}  // namespace vigil
