/*
 * Lays a playback grid over a time slider and two time labels, and ties the grid to a
 * RecordController. The constructor gives the controller the grid and makes it the grid's
 * delegate; the destructor undoes these ties in order before the child widgets go. Touching the
 * slider sets a flag that userSeeking hands out.
 */
#include "app/RecPlayViewController.h"

#include <QResizeEvent>

#include "app/AVMovieView.h"
#include "app/DisplayManager.h"
#include "app/RecordController.h"
#include "app/SmallViews.h"

namespace vigil {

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
  _controller = RecordController::create();
  _controller->setDisplayManager(_displayManager);
  _displayManager->setDelegate(_controller.get());
  layoutViews();
}

RecPlayViewController::~RecPlayViewController() {
  // The grid was given a bare pointer to the controller, so it is cut first; without observers no
  // new file can start while onWaitStopAll queues the stops.
  _displayManager->setDelegate(nullptr);
  _controller->removeObservers();
  _controller->onWaitStopAll();
  _controller.reset();  // stops still running keep their own owners
}

AVMovieView* RecPlayViewController::movieView() const { return _controller->movieView(); }

// Hours are not wrapped at a day: 3725 gives 01:02:05 and 90000 gives 25:00:00.
QString RecPlayViewController::stringFromSecond(int s) {
  return QString::asprintf("%02d:%02d:%02d", s / 3600, (s % 3600) / 60, s % 60);
}

void RecPlayViewController::feedback(int start, int end, int current) {
  // The range goes in before the value, because a Qt slider clamps its value to the range it has
  // at that moment.
  _timeSlider->setMinimum(start);
  _timeSlider->setMaximum(end);
  _timeSlider->setValue(current);
  _startTimeLabel->setText(stringFromSecond(current));
  _endTimeLabel->setText(stringFromSecond(end));
}

void RecPlayViewController::layoutViews() {
  const int W = width(), H = height();
  const int gridH = std::max(0, H - kSliderBarHeight);
  _displayManager->setGeometry(0, 0, W, gridH);
  _startTimeLabel->setGeometry(0, gridH + 5, kLabelWidth, 20);
  _timeSlider->setGeometry(kLabelWidth, gridH + 4, std::max(0, W - 2 * kLabelWidth), 22);
  _endTimeLabel->setGeometry(std::max(0, W - kLabelWidth), gridH + 5, kLabelWidth, 20);
}

void RecPlayViewController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutViews();
}

}  // namespace vigil
