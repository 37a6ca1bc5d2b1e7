// A busy indicator for work that waits on a server or a device: it spins
// while at least one call is under way. run() does such a call off the main
// thread and brings its result back to the main thread, to the owner only
// while the owner still exists.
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
