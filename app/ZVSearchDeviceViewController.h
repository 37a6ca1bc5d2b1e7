// The LAN search page of the Device Manager: one click searches the local
// network once (a result at the earliest one poll later), a row shows its
// device in a form, "Save" sends the form's address, name and password to
// the device and adds it to the tree, and "Add Device" adds it by its cloud
// id through the device form.
#pragma once

#include <QWidget>

#include <optional>
#include <vector>

#include "app/LanSearchPoller.h"
#include "bridge/VXSModelItems.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace vigil {

class BusyIndicator;
class DataSourceTableModel;

class ZVSearchDeviceViewController : public QWidget {
 public:
  explicit ZVSearchDeviceViewController(QWidget* parent = nullptr);
  ~ZVSearchDeviceViewController() override;  // stops the search

  void awakeFromNib();
  // The labels by view tag and the heading.
  void custormButton();

  void onSearchDevice();
  void onStopSearchDevice();
  void onModifyParams();  // "Save"
  void onAddSearchDevice();

  std::optional<VXSDeviceSearchItem> currentSearchItem() const;
  int numberOfRowsInTableView() const;
  QString tableViewObjectValue(const QString& identifier, int row) const;
  void tableViewSelectionDidChange();

  QWidget* searchDeviceView() const { return _searchDeviceView; }
  QPushButton* searchButton() const { return _searchButton; }
  QPushButton* leftSearchButton() const { return _leftSearchButton; }
  QWidget* searchResultView() const { return _searchResultView; }
  const std::vector<VXSDeviceSearchItem>& searchDevices() const { return _searchDevices; }
  QTableView* searchDeviceTableView() const { return _searchDeviceTableView; }
  BusyIndicator* searchingIndicator() const { return _searchingIndicator; }
  bool isSearch() const { return _poller.isSearch(); }
  QWidget* configView() const { return _configView; }
  QLineEdit* ipTextField() const { return _ipTextField; }
  QLineEdit* nameTextField() const { return _nameTextField; }
  QLineEdit* pwdTextField() const { return _pwdTextField; }
  QLabel* searchResult() const { return _searchResult; }
  QPushButton* reSearch() const { return _reSearch; }
  QPushButton* addSearchDev() const { return _addSearchDev; }
  QPushButton* saveButton() const { return _saveButton; }
  QLabel* heading() const { return _heading; }

 private:
  QWidget* _searchDeviceView = nullptr;
  QPushButton* _searchButton = nullptr;
  QPushButton* _leftSearchButton = nullptr;
  QWidget* _searchResultView = nullptr;
  std::vector<VXSDeviceSearchItem> _searchDevices;
  QTableView* _searchDeviceTableView = nullptr;
  DataSourceTableModel* _model = nullptr;
  BusyIndicator* _searchingIndicator = nullptr;
  QWidget* _configView = nullptr;
  QLineEdit* _ipTextField = nullptr;
  QLineEdit* _nameTextField = nullptr;
  QLineEdit* _pwdTextField = nullptr;
  QLabel* _searchResult = nullptr;
  QPushButton* _reSearch = nullptr;
  QPushButton* _addSearchDev = nullptr;
  QPushButton* _saveButton = nullptr;
  QLabel* _heading = nullptr;
  LanSearchPoller _poller;
};

}  // namespace vigil
