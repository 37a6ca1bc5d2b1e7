// The polling of a LAN search window: on a background thread, it starts the
// window's own search, reads the table of found devices once per interval
// and hands each table it could read to the main thread; at the end it stops
// the search. The running flag is shared with the thread, so stopping (or
// destroying the poller with its window) ends the loop at once, even in the
// middle of its wait, and the search is stopped by the thread that used it.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

#include "bridge/VXSModelItems.h"

namespace vigil {

class LanSearchSession;

class LanSearchPoller {
 public:
  LanSearchPoller() = default;
  ~LanSearchPoller();  // stops
  LanSearchPoller(const LanSearchPoller&) = delete;
  LanSearchPoller& operator=(const LanSearchPoller&) = delete;

  using OnTable = std::function<void(std::vector<VXSDeviceSearchItem>)>;
  // Starts the loop with a new session; false (nothing started) while one
  // runs. onTable and onDone run on the main queue, only while owner exists;
  // onePass ends the loop after the first table read.
  bool start(QObject* owner, std::unique_ptr<LanSearchSession> session, bool onePass,
             OnTable onTable, std::function<void()> onDone = {});
  void stop();
  bool isSearch() const;

  // The time between two reads of the table (5 s unless a test changes it).
  static int pollIntervalMs();
  static void setPollIntervalMs(int ms);

  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace vigil
