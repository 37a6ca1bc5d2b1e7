// A movie player for the application's logic tests: it plays nothing, keeps
// the rate and the position it is given, and lets a test make it ready, move
// it, or bring it to the end.
#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "platform/MoviePlayer.h"

namespace vigil::test {

class FakeMoviePlayer final : public npc::platform::MoviePlayer {
 public:
  explicit FakeMoviePlayer(QWidget* parent) : _widget(new QWidget(parent)) {}
  QWidget* videoWidget() override { return _widget; }
  bool replaceCurrentItem(const std::string& path) override {
    opened.push_back(path);
    _status = Status::Unknown;
    _time = 0;
    return true;
  }
  Status status() const override { return _status; }
  bool hasVideo() const override { return true; }
  double duration() const override { return _status == Status::ReadyToPlay ? length : 0; }
  double currentTime() const override { return _time; }
  void seek(double s) override {
    seeks.push_back(s);
    _time = s;
  }
  double rate() const override { return _rate; }
  void setRate(double r) override {
    _rate = r;
    if (rateChanged) rateChanged(r);
  }

  void becomeReady(double seconds) {
    length = seconds;
    _status = Status::ReadyToPlay;
    if (statusChanged) statusChanged(_status);
  }
  void reachEnd() {
    _time = length;
    setRate(0);
  }

  std::vector<std::string> opened;
  std::vector<double> seeks;
  double length = 0;

 private:
  QWidget* _widget;
  Status _status = Status::Unknown;
  double _rate = 0;
  double _time = 0;
};

// Installs a factory of fake players for the length of a test; the last
// player made is at hand.
struct FakeMoviePlayers {
  FakeMoviePlayers() {
    npc::platform::MoviePlayer::setFactory([this](QWidget* parent) {
      auto p = std::make_unique<FakeMoviePlayer>(parent);
      last = p.get();
      ++made;
      return p;
    });
  }
  ~FakeMoviePlayers() { npc::platform::MoviePlayer::setFactory({}); }
  FakeMoviePlayer* last = nullptr;
  int made = 0;
};

}  // namespace vigil::test
