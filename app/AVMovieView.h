// The player view of a local MP4 file: the picture above a black control bar
// (play/pause, a time slider in seconds, fast forward, rewind). Play runs at
// rate 1; each fast forward adds 2 (2, 4, 6 ...), each rewind goes 2 further
// back (-2, -4 ...); play at the end starts the file again.
#pragma once

#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>

#include "platform/MoviePlayer.h"

namespace vigil {

class AVMovieView : public QWidget {
 public:
  static constexpr int kBarHeight = 31;

  explicit AVMovieView(QWidget* parent = nullptr);
  ~AVMovieView() override;

  void createNormalControl();
  // Puts the player's picture into the video area (once).
  void createPlayerLayer();
  // Starts movieURL from its beginning.
  void setupPlayer();
  void playOrPause();
  void fastForward();
  void rewind();
  // The user moved the slider to a time in seconds.
  void timeSliderChange(double seconds);

  // Made on first use.
  npc::platform::MoviePlayer& player();
  QWidget* playerView() const { return _displayView; }
  QWidget* controlView() const { return _controlView; }
  QSlider* timeSlider() const { return _timeSlider; }
  QPushButton* playOrPauseButton() const { return _playOrPauseButton; }
  QPushButton* fastForwardButton() const { return _fastForwardButton; }
  QPushButton* rewindButton() const { return _rewindButton; }
  // The image the play/pause button shows: "player_play.png" or "player_pause.png".
  QString playOrPauseImage() const;
  // The file: a path in the file system's own bytes.
  const std::string& movieURL() const { return _movieURL; }
  void setMovieURL(const std::string& path) { _movieURL = path; }
  // Seconds: the item's duration once it is ready, else 0.
  double duration();
  void setDuration(double d) { _duration = d; }
  double currentTime();
  // Seeks to s rounded to whole seconds.
  void setCurrentTime(double s);
  // The slider's value and maximum in seconds.
  double timeSliderValue() const;
  double timeSliderMaximum() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutControls();
  void rateDidChange(double rate);
  void statusDidChange(npc::platform::MoviePlayer::Status status);
  static void setImage(QPushButton* button, const char* name);

  std::string _movieURL;
  std::unique_ptr<npc::platform::MoviePlayer> _avPlayer;
  bool _hasPlayerLayer = false;
  QWidget* _controlView = nullptr;
  QPushButton* _playOrPauseButton = nullptr;
  QPushButton* _fastForwardButton = nullptr;
  QPushButton* _rewindButton = nullptr;
  QSlider* _timeSlider = nullptr;
  QWidget* _displayView = nullptr;
  double _duration = 0;  // settable, not used for playback
  QTimer _timeObserver;
};

}  // namespace vigil
