// A busy indicator that counts: it spins while at least one of several
// calls or searches is under way (the windows' indicator of BackgroundCall.h,
// for views that run more than one thing at a time). run() makes such a call
// through runServerCall and counts it.
#pragma once

#include <QProgressBar>

#include <functional>

namespace vigil {

class BusyIndicator final : public QProgressBar {
 public:
  explicit BusyIndicator(QWidget* parent = nullptr);

  void startAnimation();
  void stopAnimation();
  // Calls under way (started and not yet answered).
  int pending() const { return _pending; }

  // Runs work on the global queue; done gets its result on the main queue,
  // unless owner has gone by then. The indicator (may be null) spins
  // meanwhile.
  static void run(QObject* owner, BusyIndicator* busy, std::function<int()> work,
                  std::function<void(int)> done);

 private:
  int _pending = 0;
};

}  // namespace vigil
