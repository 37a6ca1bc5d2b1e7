// The LAN search window: a list of the devices found on the local network,
// read again every 5 seconds from "Search" until the window closes, with
// the changes of a found device (address, name, password) and its adding to
// the device tree. Every window has a search of its own.
#pragma once

#include <QWidget>

#include <optional>
#include <vector>

#include "app/LanSearchPoller.h"
#include "bridge/VXSModelItems.h"

class QLineEdit;
class QPushButton;
class QTableView;

namespace vigil {

class BusyIndicator;
class DataSourceTableModel;

class SearchWindowController : public QWidget {
 public:
  explicit SearchWindowController(QWidget* parent = nullptr);
  ~SearchWindowController() override;

  void windowDidLoad();
  void windowWillClose();

  void onSearch();
  void onModifyIP();
  void onModifyName();
  void onModifyPwd();
  void addToList();

  // The item of the selected row, or none.
  std::optional<VXSDeviceSearchItem> currentSearchItem() const;

  // The table's data source.
  int numberOfRowsInTableView() const;
  QString tableViewObjectValue(const QString& identifier, int row) const;
  void tableViewSetObjectValue(const QString& value, int column, int row);

  QTableView* tableView() const { return _tableView; }
  BusyIndicator* searchingIndicator() const { return _searchingIndicator; }
  QLineEdit* ipTextField() const { return _ipTextField; }
  const std::vector<VXSDeviceSearchItem>& searchDevices() const { return _searchDevices; }
  bool isSearch() const { return _poller.isSearch(); }
  QPushButton* button(const char* objectName) const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void showTable(std::vector<VXSDeviceSearchItem> table);
  // Runs a change of the selected device off the main thread and shows its
  // result with the two message keys ("%d" takes the code).
  void runChange(std::function<int()> work, const char* failedKey, const char* doneKey);

  QTableView* _tableView = nullptr;
  DataSourceTableModel* _model = nullptr;
  BusyIndicator* _searchingIndicator = nullptr;
  std::vector<VXSDeviceSearchItem> _searchDevices;
  QLineEdit* _ipTextField = nullptr;
  LanSearchPoller _poller;
  bool _closed = false;
};

}  // namespace vigil
