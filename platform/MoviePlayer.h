// A player of one movie file with its picture widget: play, pause, a rate
// (0 paused, 1 normal, 2, 4 ... faster, negative backwards), the position and
// the duration in seconds. The program's player sits on Qt Multimedia;
// tests put a player of their own in its place.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace npc::platform {

class MoviePlayer {
 public:
  enum class Status { Unknown, ReadyToPlay, Failed };

  virtual ~MoviePlayer() = default;

  // The picture; placed and sized by the owner.
  virtual QWidget* videoWidget() = 0;
  // Starts loading a regular file (never through a symbolic link), paused at
  // its start; false when it cannot be opened (the status is then Failed).
  virtual bool replaceCurrentItem(const std::string& nativePath) = 0;
  virtual Status status() const = 0;
  virtual bool hasVideo() const = 0;
  // Seconds; 0 until the file is ready.
  virtual double duration() const = 0;
  // Seconds; the duration once the end was reached.
  virtual double currentTime() const = 0;
  virtual void seek(double seconds) = 0;
  virtual double rate() const = 0;
  // 0 pauses; a negative rate runs backwards and stops (rate 0) at the start.
  virtual void setRate(double rate) = 0;
  void play() { setRate(1.0); }
  void pause() { setRate(0.0); }

  // Called on the main thread when the rate changes (also on its own: at the
  // end or the start of the file), when the status changes, and when the
  // file turns out to have video.
  std::function<void(double rate)> rateChanged;
  std::function<void(Status status)> statusChanged;
  std::function<void(bool hasVideo)> hasVideoChanged;

  using Factory = std::function<std::unique_ptr<MoviePlayer>(QWidget* parent)>;
  // A new player: the installed factory's, else the Qt Multimedia one.
  static std::unique_ptr<MoviePlayer> create(QWidget* parent);
  // An empty factory restores the Qt Multimedia player.
  static void setFactory(Factory factory);
};

// Chooses Qt Multimedia's FFmpeg backend unless QT_MEDIA_BACKEND is set
// already; call before anything of Qt Multimedia is used.
void useMovieBackend();

}  // namespace npc::platform
