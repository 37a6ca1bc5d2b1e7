#include "platform/MoviePlayer.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFile>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <QVideoWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "npc/runtime/NPC_LOG_Log.h"

namespace npc::platform {

namespace {

// How often a backward run steps, in milliseconds of real time.
constexpr int kBackwardStepMs = 100;

std::mutex g_factoryMutex;
MoviePlayer::Factory g_factory;

// Qt Multimedia's player: QMediaPlayer with a QVideoWidget and, when the
// machine has an audio output, a QAudioOutput. The backend plays forwards at
// any positive rate but not backwards, so a negative rate pauses it and steps
// the position back every 100 ms.
class QtMoviePlayer final : public MoviePlayer {
 public:
  explicit QtMoviePlayer(QWidget* parent) : _video(new QVideoWidget(parent)) {
    _player = std::make_unique<QMediaPlayer>();
    // The FFmpeg backend of Qt 6.4 writes to a missing audio sink when the
    // machine has no output device, so the sound is only routed to a real one.
    if (!QMediaDevices::defaultAudioOutput().isNull()) {
      _audio = std::make_unique<QAudioOutput>();
      _player->setAudioOutput(_audio.get());
    } else {
      npc::InfoF("movie player: no audio output; files play without sound");
    }
    _player->setVideoOutput(_video);
    _back.setInterval(kBackwardStepMs);
    QObject::connect(&_back, &QTimer::timeout, [this] { stepBack(); });
    QObject::connect(_player.get(), &QMediaPlayer::mediaStatusChanged,
                     [this](QMediaPlayer::MediaStatus s) { onMediaStatus(s); });
    QObject::connect(_player.get(), &QMediaPlayer::errorOccurred,
                     [this](QMediaPlayer::Error e, const QString& text) {
                       if (e == QMediaPlayer::NoError) return;
                       npc::LogF(2, "movie player: %s", text.toUtf8().constData());
                       setStatus(Status::Failed);
                     });
    QObject::connect(_player.get(), &QMediaPlayer::hasVideoChanged, [this](bool v) {
      if (hasVideoChanged) hasVideoChanged(v);
    });
  }

  ~QtMoviePlayer() override {
    _back.stop();
    _player.reset();  // before the device it reads and the widget it paints
    _audio.reset();
    _file.reset();
  }

  QWidget* videoWidget() override { return _video; }

  bool replaceCurrentItem(const std::string& path) override {
    _back.stop();
    setRateValue(0.0);
    _atEnd = false;
    _status = Status::Unknown;
    _player->stop();
    _player->setSource(QUrl());
    _file.reset();
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      npc::LogF(2, "movie player: %s is not a regular file that can be read (%s)", path.c_str(),
                fd < 0 ? strerror(errno) : "not a regular file");
      if (fd >= 0) close(fd);
      setStatus(Status::Failed);
      return false;
    }
    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
      close(fd);
      setStatus(Status::Failed);
      return false;
    }
    _file = std::move(file);
    // The backend reads the file it was given through the descriptor opened
    // here (its /proc link names that open file, whatever the path names
    // now). Without /proc it reads through the device, whose I/O context
    // the 6.4 backend does not free.
    const QString self = QStringLiteral("/proc/self/fd/%1").arg(fd);
    if (access(self.toLocal8Bit().constData(), R_OK) == 0)
      _player->setSource(QUrl::fromLocalFile(self));
    else
      _player->setSourceDevice(_file.get(), QUrl::fromLocalFile(QFile::decodeName(path.c_str())));
    return true;
  }

  Status status() const override { return _status; }
  bool hasVideo() const override { return _player->hasVideo(); }

  double duration() const override {
    return _status == Status::ReadyToPlay ? static_cast<double>(_player->duration()) / 1000.0 : 0.0;
  }

  double currentTime() const override {
    if (_atEnd) return duration();
    return static_cast<double>(_player->position()) / 1000.0;
  }

  void seek(double seconds) override {
    _atEnd = false;
    _player->setPosition(static_cast<qint64>(std::llround(std::max(0.0, seconds) * 1000.0)));
  }

  double rate() const override { return _rate; }

  void setRate(double r) override {
    if (r > 0) {
      _back.stop();
      if (_atEnd) seek(0);
      if (_player->playbackState() == QMediaPlayer::StoppedState) {
        // After the end the backend is stopped; played again as it is, it
        // can report the old end once more. A stop first starts it afresh
        // from the position asked for.
        const qint64 at = _player->position();
        _player->stop();
        _player->setPosition(at);
      }
      _player->setPlaybackRate(r);
      _player->play();
    } else if (r == 0) {
      _back.stop();
      _player->pause();
    } else {
      _player->pause();
      _back.start();
    }
    setRateValue(r);
  }

 private:
  void stepBack() {
    const qint64 step = static_cast<qint64>(std::llround(kBackwardStepMs * -_rate));
    const qint64 now = _atEnd ? _player->duration() : _player->position();
    const qint64 to = std::max<qint64>(0, now - step);
    _atEnd = false;
    _player->setPosition(to);
    if (to == 0) {
      _back.stop();
      setRateValue(0.0);
    }
  }

  void onMediaStatus(QMediaPlayer::MediaStatus s) {
    switch (s) {
      case QMediaPlayer::LoadedMedia:
      case QMediaPlayer::BufferingMedia:
      case QMediaPlayer::BufferedMedia:
        if (_status == Status::Unknown && _player->error() == QMediaPlayer::NoError &&
            _player->duration() > 0)
          setStatus(Status::ReadyToPlay);
        break;
      case QMediaPlayer::EndOfMedia:
        if (_rate > 0) {
          _atEnd = true;
          setRateValue(0.0);
        }
        break;
      case QMediaPlayer::InvalidMedia:
        setStatus(Status::Failed);
        break;
      default:
        break;
    }
  }

  void setStatus(Status s) {
    if (_status == s) return;
    _status = s;
    if (statusChanged) statusChanged(s);
  }

  void setRateValue(double r) {
    if (_rate == r) return;
    _rate = r;
    if (rateChanged) rateChanged(r);
  }

  QVideoWidget* _video;  // owned by its parent widget
  std::unique_ptr<QFile> _file;
  std::unique_ptr<QAudioOutput> _audio;
  std::unique_ptr<QMediaPlayer> _player;
  QTimer _back;
  Status _status = Status::Unknown;
  double _rate = 0.0;
  bool _atEnd = false;
};

}  // namespace

std::unique_ptr<MoviePlayer> MoviePlayer::create(QWidget* parent) {
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    if (g_factory) return g_factory(parent);
  }
  useMovieBackend();
  return std::make_unique<QtMoviePlayer>(parent);
}

void MoviePlayer::setFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

void useMovieBackend() {
  // Debian's Qt 6.4 ships both backends; the GStreamer one needs plugin
  // packages and still ends video-only MP4 files early, the FFmpeg one plays
  // them with the FFmpeg libraries the program links anyway.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

}  // namespace npc::platform
