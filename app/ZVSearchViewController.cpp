/*
 * Builds a recording search request from the form and passes it on through the notification
 * centre; the search itself is done by whoever observes that notice. onSearch checks that a camera
 * is selected, shows the busy bar and posts kSearchRecordFile with the node, the two times and the
 * record type. The finish and failure notices, observed from the constructor on, hide the bar
 * again, and the finish notice also shows an alert.
 */
#include "app/ZVSearchViewController.h"

#include <QPointer>

#include "app/DeviceViewController.h"
#include "app/RecordController.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/Texts.h"

namespace vigil {

using npc::platform::text;
namespace N = npc::platform::Notifications;

namespace {
constexpr int kRowHeight = 26;
// Five slots of a 26 pixel row and a 6 pixel gap, plus 12 spare: 5 * 32 + 12 = 172 pixels kept for
// the form below the tree.
constexpr int kFormHeight = 5 * (kRowHeight + 6) + 12;
}  // namespace

// Copies the calendar fields as the QDateTime shows them, with no time zone conversion; a fraction
// of a second is dropped, so 23:59:59.500 becomes 23:59:59.
_NPC_S_TD_DATE_TIME DateTimeValue(const QDateTime& t) {
  _NPC_S_TD_DATE_TIME v{};
  const QDate d = t.date();
  const QTime tm = t.time();
  v.usYear = static_cast<NPC_USHORT>(d.year());
  v.usMonth = static_cast<NPC_USHORT>(d.month());
  v.ucDay = static_cast<NPC_BYTE>(d.day());
  v.ucHour = static_cast<NPC_BYTE>(tm.hour());
  v.ucMinute = static_cast<NPC_BYTE>(tm.minute());
  v.ucSecond = static_cast<NPC_BYTE>(tm.second());
  v.iMinSecond = 0;
  return v;
}

ZVSearchViewController::ZVSearchViewController(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("ZVSearchViewController"));
  auto& nc = npc::platform::NotificationCenter::defaultCenter();
  // The callbacks hold a QPointer instead of a bare this, so a notice that arrives after the
  // widget is gone finds null and does nothing.
  QPointer<ZVSearchViewController> self(this);
  // Finish and failure notices come on the main queue.
  _finishToken = npc::platform::ObserverToken(
      nc, nc.addObserver(N::kSearchRecordFileFinish, [self](const npc::platform::Notification& n) {
        if (self) self->endSearchVideos(n);
      }));
  _failToken = npc::platform::ObserverToken(
      nc, nc.addObserver(kSearchRecordFileFailed, [self](const npc::platform::Notification& n) {
        if (self) self->searchFailed(n);
      }));

  _deviceView = new QWidget(this);
  _deviceViewController = new DeviceViewController(_deviceView);
  _deviceViewController->setBLiveDevice(false);
  _fileType = new QLabel(text("FileType"), this);
  _beginTime = new QLabel(text("StartTime"), this);
  _endTime = new QLabel(text("EndTime"), this);
  const QDate today = QDate::currentDate();
  _startDatePicker = new QDateTimeEdit(QDateTime(today, QTime(0, 0, 0)), this);
  _endDatePicker = new QDateTimeEdit(QDateTime(today, QTime(23, 59, 59)), this);
  for (QDateTimeEdit* e : {_startDatePicker, _endDatePicker}) {
    e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    e->setCalendarPopup(true);
  }
  _fileTypeComboBox = new QComboBox(this);
  // The items follow the order of kRecordTypes, because fileType() uses the combo box index as the
  // index into that array.
  for (const RecordType& t : kRecordTypes) _fileTypeComboBox->addItem(text(t.title));
  _fileTypeComboBox->setCurrentIndex(0);
  _searchBt = new QPushButton(text("Search"), this);
  connect(_searchBt, &QPushButton::clicked, this, [this] { onSearch(); });
  _searchProcess = new QProgressBar(this);
  // Equal bounds of 0 make QProgressBar show a moving busy bar instead of a percentage.
  _searchProcess->setRange(0, 0);
  _searchProcess->setTextVisible(false);
  _searchProcess->hide();
}

ZVSearchViewController::~ZVSearchViewController() {
  // The observers go first, while the progress bar that their callbacks touch still exists.
  _finishToken.reset();
  _failToken.reset();
}

void ZVSearchViewController::resizeEvent(QResizeEvent*) {
  const int W = width(), H = height();
  // The form keeps its 172 pixels and the tree takes the rest: a height of 600 leaves the tree
  // 428, and a height below 172 leaves it 0.
  const int treeH = std::max(0, H - kFormHeight);
  _deviceView->setGeometry(0, 0, W, treeH);
  _deviceViewController->setGeometry(_deviceView->rect());
  int y = treeH + 6;
  const int labelW = 78, fieldX = 84, fieldW = std::max(0, W - fieldX - 6);
  auto row = [&](QLabel* l, QWidget* field) {
    l->setGeometry(6, y, labelW, kRowHeight);
    field->setGeometry(fieldX, y, fieldW, kRowHeight);
    y += kRowHeight + 6;
  };
  row(_beginTime, _startDatePicker);
  row(_endTime, _endDatePicker);
  row(_fileType, _fileTypeComboBox);
  _searchBt->setGeometry(fieldX, y, std::min(fieldW, 110), kRowHeight + 4);
  y += kRowHeight + 10;
  _searchProcess->setGeometry(6, y, std::max(0, W - 12), 10);
}

void ZVSearchViewController::onSearch() {
  const VXSDevNodeRef item = _deviceViewController->currentItem();
  if (item && item->isDevice() && item->nodeType == kVXSNodeCamera) {
    // The bar is shown before the post, so that an answer arriving during the post could still
    // hide it.
    _searchProcess->show();
    startSearchVideos();
  } else {
    npc::platform::showAlert(text("Please first choose the device"));
  }
}

void ZVSearchViewController::startSearchVideos() {
  npc::platform::NotificationCenter::defaultCenter().post(N::kSearchRecordFile, this,
                                                          paramDictionary());
}

npc::platform::UserInfo ZVSearchViewController::paramDictionary() const {
  return {{"devicenode", _deviceViewController->currentItem()},
          {"starttime", DateTimeValue(_startDatePicker->dateTime())},
          {"endtime", DateTimeValue(_endDatePicker->dateTime())},
          {"filetype", fileType()}};
}

// Index 3 gives 4, the manual records. An index outside the array, such as the -1 of a box with no
// selection, falls back to entry 0, all records.
uint32_t ZVSearchViewController::fileType() const {
  const int i = _fileTypeComboBox->currentIndex();
  if (i < 0 || i >= static_cast<int>(kRecordTypes.size())) return kRecordTypes[0].value;
  return kRecordTypes[static_cast<size_t>(i)].value;
}

// The content of the notice is ignored; its arrival alone ends the busy state.
void ZVSearchViewController::endSearchVideos(const npc::platform::Notification&) {
  _searchProcess->hide();
  npc::platform::showAlert(text("Please Click The Tittle Search Result"));
}

void ZVSearchViewController::searchFailed(const npc::platform::Notification&) {
  _searchProcess->hide();
}

}  // namespace vigil
