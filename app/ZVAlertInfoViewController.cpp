/*
 * Presents a list of alarm records as a read-only table. The constructor takes over the records,
 * builds the table model from the fixed column list and then fills in the header titles. The model
 * holds no records itself: it calls back into the view for the row count and for the text of a
 * cell, so both answers come from the one stored vector. Replacing that vector therefore has to be
 * followed by a model reload.
 */
#include "app/ZVAlertInfoViewController.h"

#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

#include "app/DataSourceTableModel.h"
#include "app/ZV2AlertSetViewController.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;

namespace {
// Column identifier key (compared with its text) and header key, in order.
struct LogColumn {
  const char* identifier;
  const char* header;
};
constexpr LogColumn kLogColumns[] = {
    {"index", "Index"},
    {"Device ID", "Device ID"},
    {"devicename", "Device Name"},
    {"alerttype", "Alarm Type"},
    {"Alarm Infomation", "Alarm Information"},
    {"alerttime", "Triggering Time"},
};
}  // namespace

ZVAlertInfoViewController::ZVAlertInfoViewController(std::vector<VXSDeviceAlarmRecordItem> infos,
                                                     QWidget* parent)
    : QWidget(parent), _alertInfos(std::move(infos)) {
  setObjectName(QStringLiteral("ZVAlertInfoViewController"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _alertTable = new QTableView(this);
  _alertTable->setObjectName(QStringLiteral("alertTable"));
  _alertTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  _alertTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _alertTable->verticalHeader()->hide();
  _alertTable->horizontalHeader()->setStretchLastSection(true);
  std::vector<DataSourceTableModel::Column> columns;
  // The translated identifier becomes the column id, and tableViewObjectValue compares against the
  // same text() result. A key changed in only one of the two places leaves that column blank.
  // Titles start empty and are set in awakeFromNib.
  for (const LogColumn& c : kLogColumns) columns.push_back({text(c.identifier), QString()});
  // Both callbacks hold a plain this pointer, so the model must not outlive the view; it is given
  // the view as its parent.
  _model = new DataSourceTableModel(
      std::move(columns), [this] { return numberOfRowsInTableView(); },
      [this](const QString& id, int row) { return tableViewObjectValue(id, row); }, this);
  _alertTable->setModel(_model);
  layout->addWidget(_alertTable);
  awakeFromNib();
}

ZVAlertInfoViewController::~ZVAlertInfoViewController() = default;

// Needs the model and the table to exist, hence its place at the end of the constructor. Titles go
// by position, so the model's columns must be in kLogColumns order.
void ZVAlertInfoViewController::awakeFromNib() {
  int i = 0;
  for (const LogColumn& c : kLogColumns) _model->setHeaderTitle(i++, text(c.header));
  _alertTable->resizeColumnsToContents();
}

void ZVAlertInfoViewController::setAlertInfos(std::vector<VXSDeviceAlarmRecordItem> infos) {
  _alertInfos = std::move(infos);
  _model->reloadData();
}

QString ZVAlertInfoViewController::descripAlarmType(int code) {
  for (const AlarmTypeRow& t : kAlarmTypeTable)
    if (t.code == code) return text(t.key);
  return {};
}

int ZVAlertInfoViewController::numberOfRowsInTableView() const {
  return static_cast<int>(_alertInfos.size());
}

QString ZVAlertInfoViewController::tableViewObjectValue(const QString& identifier, int row) const {
  // The negative test comes first because the cast would turn -1 into a huge unsigned number.
  // Out-of-range rows give an empty cell.
  if (row < 0 || static_cast<size_t>(row) >= _alertInfos.size()) return {};
  const VXSDeviceAlarmRecordItem& e = _alertInfos[static_cast<size_t>(row)];
  // Rows count from 0 in the model and from 1 on screen, so row 0 shows "1".
  if (identifier == text("index")) return QString::number(row + 1);
  if (identifier == text("Device ID")) return QString::fromStdString(e.sDevId);
  if (identifier == text("devicename")) return QString::fromStdString(e.sDevShowName);
  if (identifier == text("alerttype")) return descripAlarmType(e.iAlarmType());
  if (identifier == text("Alarm Infomation")) return QString::fromStdString(e.sAlarmInfo);
  if (identifier == text("alerttime")) {
    const _NPC_S_TD_DATE_TIME& t = e.tAlarmTime();
    // Zero padding keeps the width fixed: 7 March 2024, 9:05:00 gives "2024-03-07 09:05:00".
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", t.usYear, t.usMonth, t.ucDay,
                             t.ucHour, t.ucMinute, t.ucSecond);
  }
  return {};
}

}  // namespace vigil
