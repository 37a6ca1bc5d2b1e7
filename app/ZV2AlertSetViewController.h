// The alarm settings of the device selected in a device tree: which of the
// five alarm types it is armed for, whether push notices come to this
// client, and the phone numbers that get SMS notices. It follows every
// selection change of the tree it is given.
//
// Every server call runs off the main thread behind the busy indicator; its
// answer is applied on the main thread, and only while it still belongs to
// the device on show (an answer for a device the user has left is dropped).
#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/VXSModelItems.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableView;

namespace vigil {

class BusyIndicator;
class DataSourceTableModel;
class DeviceViewController;

// The alarm calls at the account server, by device id; each gives 0 for
// success or an error code. The bridge's unless a test sets others. They
// are called on background threads.
struct AlarmSource {
  std::function<int(const std::string& devId, VXSDeviceAlarmItem& item)> armQueryArmInfo;
  std::function<int(const std::string& devId, const std::string& types)> armSetAlarm;
  std::function<int(const std::string& devId, const std::string& types, const std::string& token)>
      armSetAlarmWithToken;
  std::function<int(const std::string& devId)> armCancelAlarm;
  // kind: 1 push (param: this client's identity), 2 SMS (param: a phone number).
  std::function<int(const std::string& devId, int kind, const std::string& param)> armSetNotifyParam;
  std::function<int(const std::string& devId, int kind, const std::string& param)>
      armCancelNotifyParam;

  static AlarmSource bridge();
  static AlarmSource& shared();
  static void setShared(AlarmSource source);  // an empty source restores the bridge
};

// The alarm types, in code order: code, text key.
struct AlarmTypeRow {
  int code;
  const char* key;
};
inline constexpr std::array<AlarmTypeRow, 5> kAlarmTypeTable{{
    {1, "Device Trouble Alarm"},
    {2, "Motion Detection Alarm"},
    {3, "Video Shade Alarm"},
    {4, "Video Loss Alarm"},
    {5, "I/O Alarm"},
}};

class ZV2AlertSetViewController : public QWidget {
 public:
  // deviceView: the tree whose selection the view follows (may be set later).
  explicit ZV2AlertSetViewController(DeviceViewController* deviceView, QWidget* parent = nullptr);
  ~ZV2AlertSetViewController() override;

  void setDeviceView(DeviceViewController* deviceView);
  DeviceViewController* deviceView() const;

  void awakeFromNib();
  // The tree's current item changed: read the settings of the new device.
  void observeValueForKeyPath();
  // Shows alarmItem in the controls (nothing when there is none).
  void updateArmInfo();

  void onSetAlarm();
  void onCancelAlarm();
  void onModifyPush();
  void onAddPhone();
  void onDelPhone();

  // The phone table's data source.
  int numberOfRowsInTableView() const;
  QString tableViewObjectValue(const QString& identifier, int row) const;

  // The settings last read for the device on show, or none.
  const std::optional<VXSDeviceAlarmItem>& alarmItem() const { return _alarmItem; }
  // The check box of an alarm type code (1 to 5), or null.
  QCheckBox* typeButton(int code) const;
  QCheckBox* deviceFailureButton() const { return _types[0]; }
  QCheckBox* videoMotionButton() const { return _types[1]; }
  QCheckBox* videoBlindButton() const { return _types[2]; }
  QCheckBox* videoLossButton() const { return _types[3]; }
  QCheckBox* probeButton() const { return _types[4]; }
  QButtonGroup* pushMatrix() const { return _pushMatrix; }
  // 0 "Start", 1 "Stop", -1 neither.
  int pushSelectedColumn() const;
  void selectPushColumn(int column);
  QTableView* smsPhoneTableView() const { return _smsPhoneTableView; }
  QLineEdit* phoneTextField() const { return _phoneTextField; }
  QGroupBox* msgBox() const { return _msgBox; }
  BusyIndicator* busyIndicator() const { return _busy; }

 private:
  VXSDevNodeRef selectedDevice() const;
  std::string tickedTypes() const;
  // The SMS entries of alarmItem, in order.
  std::vector<const VXSDeviceNotifyOrActioItem*> smsEntries() const;
  void clearControls();
  void run(std::function<int()> work, std::function<void(int)> done);

  std::array<QCheckBox*, 5> _types{};
  QTableView* _smsPhoneTableView = nullptr;
  DataSourceTableModel* _phoneModel = nullptr;
  QLineEdit* _phoneTextField = nullptr;
  QButtonGroup* _pushMatrix = nullptr;
  std::array<QRadioButton*, 2> _pushCells{};
  QGroupBox* _msgBox = nullptr;
  BusyIndicator* _busy = nullptr;
  std::optional<VXSDeviceAlarmItem> _alarmItem;
  std::string _alarmDevId;        // whose settings are on show ("" none)
  uint64_t _queryGeneration = 0;  // one more for every selection followed
  QPointer<DeviceViewController> _deviceView;
  QMetaObject::Connection _follow;
};

}  // namespace vigil
