// The record window's playback pane: a grid of four panes with a time slider
// and the position and length under it. A local recording chosen in the
// window's list plays in a movie view laid over the grid.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include "app/LocalRecFile.h"
#include "platform/NotificationCenter.h"

namespace vigil {

class AVMovieView;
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
  // Plays a local recording in the movie view over the grid (made once).
  void startPlayLocalRecord(const LocalRecFile& file);

  VXDisplayManager* displayManager() const { return _displayManager; }
  VXSlider* timeSlider() const { return _timeSlider; }
  QLabel* startTimeLabel() const { return _startTimeLabel; }
  QLabel* endTimeLabel() const { return _endTimeLabel; }
  AVMovieView* movieView() const { return _avMovieView; }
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
  AVMovieView* _avMovieView = nullptr;
  npc::platform::ObserverToken _localRecord;
};

}  // namespace vigil
