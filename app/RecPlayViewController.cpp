#include "app/RecPlayViewController.h"

#include <QResizeEvent>

#include "app/AVMovieView.h"
#include "app/DisplayManager.h"
#include "app/SmallViews.h"
#include "npc/runtime/NPC_LOG_Log.h"

namespace vigil {

namespace N = npc::platform::Notifications;
using npc::platform::NotificationCenter;

namespace {
constexpr int kSliderBarHeight = 30;
constexpr int kLabelWidth = 64;
}  // namespace

RecPlayViewController::RecPlayViewController(QWidget* parent) : QWidget(parent) {
  _displayManager = new VXDisplayManager(this);
  _displayManager->setCurLayout(4);
  _displayManager->reshape();
  _timeSlider = new VXSlider(Qt::Horizontal, this);
  _timeSlider->setTouchDownAction([this] { _bUserSeeking = true; });
  _timeSlider->setTouchUpAction([this] { _bUserSeeking = false; });
  _startTimeLabel = new FWLabel(stringFromSecond(0), this);
  _endTimeLabel = new FWLabel(stringFromSecond(0), this);
  _startTimeLabel->setAlignment(Qt::AlignCenter);
  _endTimeLabel->setAlignment(Qt::AlignCenter);
  NotificationCenter& c = NotificationCenter::defaultCenter();
  // Posted on the main thread by a record list (of any record window).
  _localRecord = npc::platform::ObserverToken(
      c, c.addObserver(N::kStartLocalRecord, [this](const npc::platform::Notification& n) {
        const auto it = n.userInfo.find("recordfile");
        const LocalRecFile* f =
            it == n.userInfo.end() ? nullptr : std::any_cast<LocalRecFile>(&it->second);
        if (f == nullptr) {
          npc::LogF(2, "record window: a local playback notice without a record file");
          return;
        }
        startPlayLocalRecord(*f);
      }));
  layoutViews();
}

RecPlayViewController::~RecPlayViewController() { _localRecord.reset(); }

QString RecPlayViewController::stringFromSecond(int s) {
  return QString::asprintf("%02d:%02d:%02d", s / 3600, (s % 3600) / 60, s % 60);
}

void RecPlayViewController::feedback(int start, int end, int current) {
  _timeSlider->setMinimum(start);
  _timeSlider->setMaximum(end);
  _timeSlider->setValue(current);
  _startTimeLabel->setText(stringFromSecond(current));
  _endTimeLabel->setText(stringFromSecond(end));
}

void RecPlayViewController::startPlayLocalRecord(const LocalRecFile& file) {
  const std::string path = file.fullPath();
  npc::InfoF("record window: local file %s", path.c_str());
  if (_avMovieView == nullptr) {
    _avMovieView = new AVMovieView(this);
    _avMovieView->setGeometry(_displayManager->geometry());
    _avMovieView->show();
    _avMovieView->raise();
  }
  _avMovieView->setMovieURL(path);
  _avMovieView->setupPlayer();
}

void RecPlayViewController::layoutViews() {
  const int W = width(), H = height();
  const int gridH = std::max(0, H - kSliderBarHeight);
  _displayManager->setGeometry(0, 0, W, gridH);
  if (_avMovieView != nullptr) _avMovieView->setGeometry(_displayManager->geometry());
  _startTimeLabel->setGeometry(0, gridH + 5, kLabelWidth, 20);
  _timeSlider->setGeometry(kLabelWidth, gridH + 4, std::max(0, W - 2 * kLabelWidth), 22);
  _endTimeLabel->setGeometry(std::max(0, W - kLabelWidth), gridH + 5, kLabelWidth, 20);
}

void RecPlayViewController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutViews();
}

}  // namespace vigil
