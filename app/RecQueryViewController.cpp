/*
 * Searches the local recording folder for one day's files and lists them in a table. onLocalSearch
 * turns the start picker's date into a range from midnight to the last second and hands what it
 * finds to the model, which resets the view. Selecting a row posts that file in a notification,
 * which is how the choice reaches a RecordController without a direct call. A finished device
 * search, heard through the notification centre, makes the table read the model again.
 */
#include "app/RecQueryViewController.h"

#include <QDate>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QResizeEvent>

#include "app/DeviceViewController.h"
#include "app/SmallViews.h"
#include "app/VXLocalFolderEntity.h"
#include "app/ViewTags.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Alerts.h"
#include "platform/Settings.h"
#include "platform/Texts.h"

namespace vigil {

namespace N = npc::platform::Notifications;
using npc::platform::NotificationCenter;
using npc::platform::text;

// ---- the file table

void LocalRecordTableModel::setFiles(std::vector<LocalRecFile> files) {
  // The reset brackets the swap so that attached views drop their old rows first; Qt's selection
  // model also clears itself on a reset without a selection signal, so a new list starts no
  // playback.
  beginResetModel();
  _files = std::move(files);
  endResetModel();
}

void LocalRecordTableModel::reload() {
  beginResetModel();
  endResetModel();
}

int LocalRecordTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_files.size());
}

int LocalRecordTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 2;
}

QString LocalRecordTableModel::columnIdentifier(int column) {
  if (column == 0) return QStringLiteral("name");
  if (column == 1) return QStringLiteral("starttime");
  return {};
}

QVariant LocalRecordTableModel::data(const QModelIndex& index, int role) const {
  // Roles other than display get an empty variant, and the row check keeps an index from before a
  // shorter list from reading past the vector.
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount({})) return {};
  const LocalRecFile& f = _files[static_cast<size_t>(index.row())];
  const QString id = columnIdentifier(index.column());
  if (id == QLatin1String("name")) {
    const std::string p = f.fullPath();
    // Keeps what follows the last slash: /rec/a.mp4 becomes a.mp4, and a path without a slash is
    // used whole.
    const size_t slash = p.rfind('/');
    return QFile::decodeName(QByteArray::fromStdString(slash == std::string::npos ? p : p.substr(slash + 1)));
  }
  if (id == QLatin1String("starttime")) {
    const _NPC_S_TD_DATE_TIME& t = f.startTime;
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", t.usYear, t.usMonth, t.ucDay, t.ucHour,
                             t.ucMinute, t.ucSecond);
  }
  return QString();
}

bool LocalRecordTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // The row does not matter, as no cell changes; refusing columns above 1 keeps the index inside
  // the two titles.
  if (role != Qt::EditRole || !index.isValid() || index.column() > 1) return false;
  _titles[index.column()] = value.toString();
  emit headerDataChanged(Qt::Horizontal, index.column(), index.column());
  return true;
}

QVariant LocalRecordTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 1)
    return QAbstractTableModel::headerData(section, orientation, role);
  // An empty stored title falls through to the translated default, so setting an empty text brings
  // the default back.
  if (!_titles[section].isEmpty()) return _titles[section];
  return section == 0 ? text("File Name") : text("Start Time");
}

// ---- the pane

RecQueryViewController::RecQueryViewController(QWidget* parent) : QWidget(parent) {
  _deviceView = new QWidget(this);
  _deviceViewController = new DeviceViewController(_deviceView);
  _startDatePicker = new QDateTimeEdit(this);
  _endDatePicker = new QDateTimeEdit(this);
  const QDate today = QDate::currentDate();
  _startDatePicker->setDateTime(QDateTime(today, QTime(0, 0, 0)));
  _endDatePicker->setDateTime(QDateTime(today, QTime(23, 59, 59)));
  for (QDateTimeEdit* p : {_startDatePicker, _endDatePicker}) {
    p->setCalendarPopup(true);
    p->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  }
  _searchBt = new QPushButton(text("Search"), this);
  setViewTag(_searchBt, 100);
  QObject::connect(_searchBt, &QPushButton::clicked, this, [this] { onSearch(); });
  _model = new LocalRecordTableModel(this);
  _fileTableView = new QTableView(this);
  _fileTableView->setModel(_model);
  _fileTableView->setSelectionBehavior(QAbstractItemView::SelectRows);
  _fileTableView->setSelectionMode(QAbstractItemView::SingleSelection);
  _fileTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _fileTableView->verticalHeader()->hide();
  _fileTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  _fileTableView->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  _fileTableView->setTextElideMode(Qt::ElideMiddle);
  _fileTableView->setWordWrap(false);
  // This has to follow setModel, which gives the view a new selection model; a connection made
  // earlier would listen to the old one.
  QObject::connect(_fileTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                   [this] {
                     const QModelIndexList rows = _fileTableView->selectionModel()->selectedRows();
                     tableViewSelectionDidChange(rows.isEmpty() ? -1 : rows.first().row());
                   });
  _waitIndicator = new QProgressBar(this);
  _waitIndicator->setRange(0, 0);
  _waitIndicator->hide();
  NotificationCenter& c = NotificationCenter::defaultCenter();
  _searchFinish = npc::platform::ObserverToken(
      c, c.addObserver(N::kSearchRecordFileFinish, [this](const npc::platform::Notification&) {
        // Queued, so that the reload runs on the widget's own thread whichever thread posts, and
        // Qt drops it when the widget is gone.
        QMetaObject::invokeMethod(this, [this] { _model->reload(); }, Qt::QueuedConnection);
      }));
  layoutViews();
}

// The observer captured a bare this, so it is taken off before the widget's parts are destroyed.
RecQueryViewController::~RecQueryViewController() { _searchFinish.reset(); }

void RecQueryViewController::onSearch() { onLocalSearch(); }

void RecQueryViewController::onLocalSearch() {
  const QDate d = _startDatePicker->date();
  const QString folder = npc::platform::FilePathManager::videoFolderPath();
  npc::InfoF("%d:%d:%d", d.day(), d.month(), d.year());
  npc::InfoF("Path %s", folder.toUtf8().constData());
  VXLocalFolderEntity entity(folder);
  entity.setFilters({QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("MOV"),
                     QStringLiteral("MP4")});
  // Both values start zeroed, so start stays at 00:00:00: for 5 March 2024 the range is 2024-03-05
  // 00:00:00 to 23:59:59.
  _NPC_S_TD_DATE_TIME start{}, end{};
  start.usYear = end.usYear = static_cast<NPC_USHORT>(d.year());
  start.usMonth = end.usMonth = static_cast<NPC_USHORT>(d.month());
  start.ucDay = end.ucDay = static_cast<NPC_BYTE>(d.day());
  end.ucHour = 23;
  end.ucMinute = 59;
  end.ucSecond = 59;
  std::vector<LocalRecFile> found = entity.childrenWithstart(start, end, 1);
  if (found.empty()) {
    npc::platform::showAlertOnlyMessage(text("No local record file"));
    return;
  }
  _model->setFiles(std::move(found));
}

void RecQueryViewController::tableViewSelectionDidChange(int row) {
  if (row < 0 || row >= static_cast<int>(_model->files().size())) return;
  // The file travels as a LocalRecFile under "recordfile"; RecordController looks for exactly that
  // type and key and drops the notice otherwise.
  NotificationCenter::defaultCenter().post(N::kStartLocalRecord, nullptr,
                                           {{"recordfile", _model->files()[static_cast<size_t>(row)]}});
}

void RecQueryViewController::layoutViews() {
  const int W = width(), H = height();
  const int treeH = std::max(0, H / 3);
  _deviceView->setGeometry(0, 0, W, treeH);
  _deviceViewController->setGeometry(_deviceView->rect());
  // With a height of 600 the tree takes 200, the pickers sit at 208 and 240, the button at 272,
  // the bar at 306 and the table at 318 with 282 left.
  int y = treeH + 8;
  _startDatePicker->setGeometry(8, y, std::max(0, W - 16), 26);
  y += 32;
  _endDatePicker->setGeometry(8, y, std::max(0, W - 16), 26);
  y += 32;
  _searchBt->setGeometry(8, y, std::max(0, W - 16), 28);
  y += 34;
  _waitIndicator->setGeometry(8, y, std::max(0, W - 16), 8);
  y += 12;
  _fileTableView->setGeometry(0, y, W, std::max(0, H - y));
}

void RecQueryViewController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutViews();
}

}  // namespace vigil
