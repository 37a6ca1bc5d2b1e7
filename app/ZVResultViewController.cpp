/*
 * Turns the end of a record search into table rows, and a chosen row into a notification that
 * starts playback. The finish notification makes the page fetch the files from the
 * RecordController into _videos, and reloadData writes one row per file in the same order, so a
 * row number is also an index into _videos. The controller is held weakly: once it is gone, a
 * finished search changes nothing here.
 */
#include "app/ZVResultViewController.h"

#include <QHeaderView>
#include <QPointer>

#include "app/RecordController.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;
namespace N = npc::platform::Notifications;

namespace {
QString TimeText(const _NPC_S_TD_DATE_TIME& t) {
  // Zero-padded to a fixed width: 5 March 2024, 7:08:09 gives 2024-03-05 07:08:09.
  return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", t.usYear, t.usMonth, t.ucDay, t.ucHour,
                           t.ucMinute, t.ucSecond);
}
}  // namespace

ZVResultViewController::ZVResultViewController(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ZVResultViewController"));
  auto& nc = npc::platform::NotificationCenter::defaultCenter();
  // The handlers hold a QPointer, so a notification that comes after the page is deleted does
  // nothing.
  QPointer<ZVResultViewController> self(this);
  _finishToken = npc::platform::ObserverToken(
      nc, nc.addObserver(N::kSearchRecordFileFinish, [self](const npc::platform::Notification& n) {
        if (self) self->r_endSearchVideos(n);
      }));
  _searchToken = npc::platform::ObserverToken(
      nc, nc.addObserver(N::kSearchRecordFile, [self](const npc::platform::Notification& n) {
        if (self) self->startSearchVideos(n);
      }));
  _tableView = new QTableWidget(0, 1, this);
  _tableView->setHorizontalHeaderLabels({text("File Name")});
  _tableView->horizontalHeader()->setStretchLastSection(true);
  _tableView->verticalHeader()->hide();
  _tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
  _tableView->setSelectionMode(QAbstractItemView::SingleSelection);
  _tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  connect(_tableView, &QTableWidget::itemSelectionChanged, this,
          [this] { tableViewSelectionDidChange(); });
  _downLoad = new QPushButton(text("Download"), this);
  _downLoad->setEnabled(false);  // downloads are not offered
}

ZVResultViewController::~ZVResultViewController() {
  // The QPointer turns null only in the base class's destructor, so the observers are removed
  // before the members go.
  _finishToken.reset();
  _searchToken.reset();
}

void ZVResultViewController::resizeEvent(QResizeEvent*) {
  const int W = width(), H = height();
  // A strip of 40 stays free below the table; the button, 110 by 28, sits in it 6 from the right
  // and bottom edges.
  _tableView->setGeometry(0, 0, W, std::max(0, H - 40));
  _downLoad->setGeometry(std::max(0, W - 116), std::max(0, H - 34), 110, 28);
}

void ZVResultViewController::startSearchVideos(const npc::platform::Notification&) {
  npc::InfoF("record search started");
}

void ZVResultViewController::r_endSearchVideos(const npc::platform::Notification&) {
  auto c = _recordController.lock();
  if (!c) return;
  _videos = c->searchRecFiles();
  reloadData();
}

void ZVResultViewController::reloadData() {
  const QSignalBlocker quiet(_tableView);  // a reload selects nothing
  _tableView->clearContents();
  _tableView->setRowCount(static_cast<int>(_videos.size()));
  for (size_t i = 0; i < _videos.size(); ++i) {
    const VXSRecFile& f = _videos[i];
    auto* item = new QTableWidgetItem(QString::fromStdString(f.fileName));
    item->setToolTip(TimeText(f.startTime) + QStringLiteral(" - ") + TimeText(f.endTime));
    _tableView->setItem(static_cast<int>(i), 0, item);
  }
  _tableView->clearSelection();
}

void ZVResultViewController::tableViewSelectionDidChange() {
  const QList<QTableWidgetItem*> sel = _tableView->selectedItems();
  // Clearing the selection also lands here and must not start playback.
  if (sel.isEmpty()) return;
  const int row = sel.front()->row();
  // The row shown, never an entry of a list a newer search changed.
  if (row < 0 || static_cast<size_t>(row) >= _videos.size()) return;
  // With the controller gone the file is still posted, with a null device node.
  auto c = _recordController.lock();
  npc::platform::NotificationCenter::defaultCenter().post(
      N::kStartRemoteRecord, nullptr,
      {{"recordfile", _videos[static_cast<size_t>(row)]},
       {"devicenode", c ? c->deviceNodeItem() : VXSDevNodeRef()}});
}

}  // namespace vigil
