/*
 * Plays a movie file above a control bar and keeps the two in step through the player's callbacks.
 * setupPlayer loads the file and starts it; the buttons and the slider then change the player's
 * rate or position, not the icons. The player answers through rateDidChange and statusDidChange,
 * which set the play button's icon and the slider's range, while a timer moves the slider along
 * with playback. The slider counts in milliseconds, the methods and the player in seconds.
 */
#include "app/AVMovieView.h"

#include <QPainter>
#include <QResizeEvent>
#include <QStyle>

#include <cmath>

#include "npc/runtime/NPC_LOG_Log.h"

namespace vigil {

using npc::platform::MoviePlayer;

namespace {

// The bar: black, with a grey face inside a 2-pixel black border.
class ControlBar : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 2));
    p.setBrush(QColor(128, 128, 128));
    // The outline lies one pixel inside the widget because a 2-pixel pen draws half its width on
    // each side; on the bare edge half the border would be cut off.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 2, 2);
  }
};

QPushButton* BarButton(QWidget* bar) {
  auto* b = new QPushButton(bar);
  b->setFlat(true);
  b->setFocusPolicy(Qt::NoFocus);
  b->setIconSize(QSize(16, 16));
  return b;
}

}  // namespace

AVMovieView::AVMovieView(QWidget* parent) : QWidget(parent) {
  // Comes first: the lines below and the timer's slot use the widgets it makes.
  createNormalControl();
  _displayView->setAutoFillBackground(true);
  QPalette pal = _displayView->palette();
  pal.setColor(QPalette::Window, Qt::black);
  _displayView->setPalette(pal);
  _timeObserver.setInterval(100);
  QObject::connect(&_timeObserver, &QTimer::timeout, this, [this] {
    // While the user drags, playback must not pull the handle away.
    if (_timeSlider->isSliderDown() || !_avPlayer) return;
    _timeSlider->setValue(static_cast<int>(std::lround(_avPlayer->currentTime() * 1000.0)));
  });
}

// The player goes here, while the widgets its callbacks reach still exist.
AVMovieView::~AVMovieView() {
  _timeObserver.stop();
  _avPlayer.reset();
}

void AVMovieView::createNormalControl() {
  _controlView = new ControlBar(this);
  _playOrPauseButton = BarButton(_controlView);
  setImage(_playOrPauseButton, "player_pause.png");
  QObject::connect(_playOrPauseButton, &QPushButton::clicked, this, [this] { playOrPause(); });
  _timeSlider = new QSlider(Qt::Horizontal, _controlView);
  _timeSlider->setRange(0, 0);
  _timeSlider->setFocusPolicy(Qt::NoFocus);
  // setValue does not raise actionTriggered, so the timer's updates cause no seek. At this signal
  // sliderPosition already holds the new place, while value() is still the old one.
  QObject::connect(_timeSlider, &QSlider::actionTriggered, this, [this](int) {
    timeSliderChange(_timeSlider->sliderPosition() / 1000.0);
  });
  _fastForwardButton = BarButton(_controlView);
  setImage(_fastForwardButton, "player_forward.png");
  QObject::connect(_fastForwardButton, &QPushButton::clicked, this, [this] { fastForward(); });
  _rewindButton = BarButton(_controlView);
  setImage(_rewindButton, "player_rewind.png");
  QObject::connect(_rewindButton, &QPushButton::clicked, this, [this] { rewind(); });
  _displayView = new QWidget(this);
  layoutControls();
}

void AVMovieView::setImage(QPushButton* button, const char* name) {
  const QString n = QString::fromLatin1(name);
  QStyle::StandardPixmap icon = QStyle::SP_MediaPlay;
  if (n == QLatin1String("player_pause.png")) icon = QStyle::SP_MediaPause;
  if (n == QLatin1String("player_forward.png")) icon = QStyle::SP_MediaSeekForward;
  if (n == QLatin1String("player_rewind.png")) icon = QStyle::SP_MediaSeekBackward;
  button->setIcon(button->style()->standardIcon(icon));
  button->setProperty("imageName", n);
}

QString AVMovieView::playOrPauseImage() const {
  return _playOrPauseButton->property("imageName").toString();
}

void AVMovieView::layoutControls() {
  const int W = width(), H = height();
  // Bar along the bottom edge; the controls' places inside it counted from
  // its top.
  _controlView->setGeometry(0, std::max(0, H - kBarHeight), W, kBarHeight);
  _playOrPauseButton->setGeometry(0, kBarHeight - 5 - 20, 27, 20);
  // With W = 400 the slider covers x 30 to 340, fast forward starts at 340 and rewind at 370. The
  // lower bound of 0 keeps a narrow window from giving a negative width.
  _timeSlider->setGeometry(30, kBarHeight - 4 - 23, std::max(0, W - 90), 23);
  _fastForwardButton->setGeometry(W - 60, kBarHeight - 4 - 23, 27, 23);
  _rewindButton->setGeometry(W - 30, kBarHeight - 4 - 23, 27, 23);
  _displayView->setGeometry(0, 0, W, std::max(0, H - kBarHeight));
  if (_avPlayer && _hasPlayerLayer) _avPlayer->videoWidget()->setGeometry(_displayView->rect());
}

void AVMovieView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutControls();
}

MoviePlayer& AVMovieView::player() {
  if (!_avPlayer) {
    _avPlayer = MoviePlayer::create(_displayView);
    // Stays hidden until video is reported, so sound alone leaves the area black.
    _avPlayer->videoWidget()->hide();
    _avPlayer->rateChanged = [this](double r) { rateDidChange(r); };
    _avPlayer->statusChanged = [this](MoviePlayer::Status s) { statusDidChange(s); };
    _avPlayer->hasVideoChanged = [this](bool v) {
      if (v) createPlayerLayer();
    };
  }
  return *_avPlayer;
}

void AVMovieView::createPlayerLayer() {
  if (_hasPlayerLayer) return;
  _hasPlayerLayer = true;
  QWidget* picture = player().videoWidget();
  picture->setParent(_displayView);
  picture->setGeometry(_displayView->rect());
  // Needed even for a picture that was visible before, as a change of parent hides a widget.
  picture->show();
}

void AVMovieView::setupPlayer() {
  MoviePlayer& p = player();
  npc::InfoF("movie view: playing %s", _movieURL.c_str());
  p.replaceCurrentItem(_movieURL);
  // Video already known is shown here; later news of it comes through hasVideoChanged. If both
  // happen, the second call does nothing.
  if (p.hasVideo()) createPlayerLayer();
  _timeObserver.start();
  playOrPause();
}

void AVMovieView::playOrPause() {
  MoviePlayer& p = player();
  // Only rate 1 counts as playing, so a press at 0, 4 or -2 goes to normal play.
  if (p.rate() != 1.0) {
    if (p.currentTime() == p.duration()) p.seek(0);
    p.play();
  } else {
    p.pause();
  }
}

void AVMovieView::fastForward() {
  MoviePlayer& p = player();
  // Rates 0, 1 and -4 all go straight to 2; from there 2 gives 4 and 4 gives 6.
  p.setRate(p.rate() < 2.0 ? 2.0 : p.rate() + 2.0);
}

void AVMovieView::rewind() {
  MoviePlayer& p = player();
  p.setRate(p.rate() > -2.0 ? -2.0 : p.rate() - 2.0);
}

void AVMovieView::timeSliderChange(double seconds) { setCurrentTime(seconds); }

double AVMovieView::duration() {
  MoviePlayer& p = player();
  return p.status() == MoviePlayer::Status::ReadyToPlay ? p.duration() : 0.0;
}

double AVMovieView::currentTime() { return player().currentTime(); }

// A slider at 12400 asks for 12.4 seconds and seeks to 12.
void AVMovieView::setCurrentTime(double s) { player().seek(std::round(s)); }

double AVMovieView::timeSliderValue() const { return _timeSlider->value() / 1000.0; }
double AVMovieView::timeSliderMaximum() const { return _timeSlider->maximum() / 1000.0; }

void AVMovieView::rateDidChange(double rate) {
  // The same test as in playOrPause, so the icon shows what the next press does: at rate 2 it is
  // the play icon.
  setImage(_playOrPauseButton, rate != 1.0 ? "player_play.png" : "player_pause.png");
}

void AVMovieView::statusDidChange(MoviePlayer::Status status) {
  // The slider's range is 0 to 0 until the first ready item; 93.5 seconds then gives a maximum of
  // 93500.
  if (status == MoviePlayer::Status::ReadyToPlay)
    _timeSlider->setMaximum(static_cast<int>(std::lround(duration() * 1000.0)));
}

}  // namespace vigil
