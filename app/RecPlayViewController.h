// The record window's playback pane: a grid of four panes with a time slider
// and the position and length under it, and the playback worker of the grid
// (a RecordController, as the remote playback tab has): a local recording
// chosen in any record list plays in a movie view it lays over the grid.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include <memory>

namespace vigil {

class AVMovieView;
class RecordController;
class VXDisplayManager;
class VXSlider;

class RecPlayViewController : public QWidget {
 public:
  explicit RecPlayViewController(QWidget* parent = nullptr);
  ~RecPlayViewController() override;

  // "%02d:%02d:%02d" of hours, minutes and seconds.
  static QString stringFromSecond(int s);
  // Slider range start..end at current; the labels show current and end.
  void feedback(int start, int end, int current);

  VXDisplayManager* displayManager() const { return _displayManager; }
  VXSlider* timeSlider() const { return _timeSlider; }
  QLabel* startTimeLabel() const { return _startTimeLabel; }
  QLabel* endTimeLabel() const { return _endTimeLabel; }
  const std::shared_ptr<RecordController>& controller() const { return _controller; }
  // The controller's movie view, once a local file played.
  AVMovieView* movieView() const;
  bool userSeeking() const { return _bUserSeeking; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutViews();

  bool _bUserSeeking = false;
  VXDisplayManager* _displayManager = nullptr;
  VXSlider* _timeSlider = nullptr;
  QLabel* _startTimeLabel = nullptr;
  QLabel* _endTimeLabel = nullptr;
  std::shared_ptr<RecordController> _controller;
};

}  // namespace vigil
