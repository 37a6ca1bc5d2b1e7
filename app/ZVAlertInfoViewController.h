// The alarm log: one row per entry it is made with (index, device id and
// name, alarm type, alarm text, time). It shows what it was given and is
// made anew each time the log is shown.
#pragma once

#include <QWidget>

#include <vector>

#include "bridge/VXSModelItems.h"

class QTableView;

namespace vigil {

class DataSourceTableModel;

class ZVAlertInfoViewController : public QWidget {
 public:
  // initWithInfos: keeps the entries.
  explicit ZVAlertInfoViewController(std::vector<VXSDeviceAlarmRecordItem> infos,
                                     QWidget* parent = nullptr);
  ~ZVAlertInfoViewController() override;

  void awakeFromNib();
  // The text of an alarm type code; empty for a code outside 1 to 5.
  static QString descripAlarmType(int code);

  const std::vector<VXSDeviceAlarmRecordItem>& alertInfos() const { return _alertInfos; }
  void setAlertInfos(std::vector<VXSDeviceAlarmRecordItem> infos);

  int numberOfRowsInTableView() const;
  QString tableViewObjectValue(const QString& identifier, int row) const;
  QTableView* alertTable() const { return _alertTable; }
  DataSourceTableModel* model() const { return _model; }

 private:
  std::vector<VXSDeviceAlarmRecordItem> _alertInfos;
  QTableView* _alertTable = nullptr;
  DataSourceTableModel* _model = nullptr;
};

}  // namespace vigil
