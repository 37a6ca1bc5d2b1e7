// The list of the files the last search found; selecting a row plays that
// file in the selected pane.
#pragma once

#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <memory>
#include <vector>

#include "bridge/VXSModelItems.h"
#include "platform/NotificationCenter.h"

namespace vigil {

class RecordController;

class ZVResultViewController : public QWidget {
 public:
  explicit ZVResultViewController(QWidget* parent = nullptr);
  ~ZVResultViewController() override;

  // Weak, so the list does not keep the controller alive once its owner lets go of it.
  void setRecordController(std::weak_ptr<RecordController> c) { _recordController = std::move(c); }
  void startSearchVideos(const npc::platform::Notification& note);
  // Refills the list when a search ends; without a live controller the old rows stay.
  void r_endSearchVideos(const npc::platform::Notification& note);
  void tableViewSelectionDidChange();
  const std::vector<VXSRecFile>& videos() const { return _videos; }
  QTableWidget* tableView() const { return _tableView; }
  QPushButton* downloadButton() const { return _downLoad; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Must follow a change of _videos, as rows are matched to files by index.
  void reloadData();
  std::weak_ptr<RecordController> _recordController;
  // Entry i is table row i.
  std::vector<VXSRecFile> _videos;
  QTableWidget* _tableView = nullptr;
  QPushButton* _downLoad = nullptr;
  // Reset first thing in the destructor, which ends both subscriptions.
  npc::platform::ObserverToken _finishToken, _searchToken;
};

}  // namespace vigil
