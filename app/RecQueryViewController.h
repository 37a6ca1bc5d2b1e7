// The record window's query pane: a device tree, the day to look at, the
// search button and the list of that day's recordings in the recording
// folder. Choosing a row plays the file in every record window's player.
#pragma once

#include <QAbstractTableModel>
#include <QDateTimeEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QWidget>

#include <vector>

#include "app/LocalRecFile.h"
#include "platform/NotificationCenter.h"

namespace vigil {

class DeviceViewController;
class RecordController;

// The found files: columns "name" (the file's name) and "starttime".
class LocalRecordTableModel final : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;
  void setFiles(std::vector<LocalRecFile> files);
  const std::vector<LocalRecFile>& files() const { return _files; }
  void reload();

  int rowCount(const QModelIndex& parent) const override;
  int columnCount(const QModelIndex& parent) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  // A value set on a cell becomes its column's title.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // The column's identifier ("name", "starttime").
  static QString columnIdentifier(int column);

 private:
  std::vector<LocalRecFile> _files;
  QString _titles[2];
};

class RecQueryViewController : public QWidget {
 public:
  explicit RecQueryViewController(QWidget* parent = nullptr);
  ~RecQueryViewController() override;

  void onSearch();
  // The recordings of the start picker's day; an empty day keeps the list
  // and says "No local record file".
  void onLocalSearch();
  // Plays a row's file (posts "StartLocalRecordNotification").
  void tableViewSelectionDidChange(int row);

  QWidget* deviceView() const { return _deviceView; }
  DeviceViewController* deviceViewController() const { return _deviceViewController; }
  QDateTimeEdit* startDatePicker() const { return _startDatePicker; }
  QDateTimeEdit* endDatePicker() const { return _endDatePicker; }
  QTableView* fileTableView() const { return _fileTableView; }
  LocalRecordTableModel* fileModel() const { return _model; }
  QProgressBar* waitIndicator() const { return _waitIndicator; }
  QPushButton* searchBt() const { return _searchBt; }
  // The playback pane's worker (not owned; the local search does not use it).
  void setController(RecordController* c) { _controller = c; }
  RecordController* controller() const { return _controller; }
  const std::vector<LocalRecFile>& localFiles() const { return _model->files(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutViews();

  QWidget* _deviceView = nullptr;
  DeviceViewController* _deviceViewController = nullptr;
  QDateTimeEdit* _startDatePicker = nullptr;
  QDateTimeEdit* _endDatePicker = nullptr;
  QTableView* _fileTableView = nullptr;
  LocalRecordTableModel* _model = nullptr;
  QProgressBar* _waitIndicator = nullptr;
  QPushButton* _searchBt = nullptr;
  RecordController* _controller = nullptr;
  npc::platform::ObserverToken _searchFinish;
};

}  // namespace vigil
