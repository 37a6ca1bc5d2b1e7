/*
 * Runs a search loop on a global-queue thread and passes its results to the main queue. start()
 * gives each run a State of its own, shared by poller and thread, whose flag ends the loop and
 * whose condition variable cuts the wait short. A table already queued when stop() is called is
 * still delivered if the owner exists, and so is onDone.
 */
#include "app/LanSearchPoller.h"

#include <QPointer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/LanSearchSource.h"
#include "npc/runtime/NPC_LOG_Log.h"
#include "platform/Dispatch.h"

namespace vigil {

namespace {
std::atomic<int> g_intervalMs{5000};
}

struct LanSearchPoller::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> running{true};
};

int LanSearchPoller::pollIntervalMs() { return g_intervalMs.load(); }
// Zero or a negative value restores 5000, so the loop never runs without a pause.
void LanSearchPoller::setPollIntervalMs(int ms) { g_intervalMs.store(ms > 0 ? ms : 5000); }

LanSearchPoller::~LanSearchPoller() { stop(); }

bool LanSearchPoller::isSearch() const { return _state && _state->running.load(); }

void LanSearchPoller::stop() {
  if (!_state) return;
  {
    // Without the lock the flag could change between the waiter's check and its sleep; the notify
    // would be missed and the thread would wait out the interval.
    std::lock_guard<std::mutex> lock(_state->mu);
    _state->running.store(false);
  }
  _state->cv.notify_all();
  _state.reset();
}

bool LanSearchPoller::start(QObject* owner, std::unique_ptr<LanSearchSession> session,
                            bool onePass, OnTable onTable, std::function<void()> onDone) {
  if (isSearch() || !session) return false;
  auto state = std::make_shared<State>();
  _state = state;
  QPointer<QObject> self(owner);
  std::shared_ptr<LanSearchSession> search(std::move(session));
  npc::platform::Dispatch::global([state, self, search, onePass, onTable = std::move(onTable),
                                   onDone = std::move(onDone)] {
    if (search->startSearchDevice() != 0)
      npc::LogF(2, "LAN search: the search could not start; the table is read anyway");
    while (state->running.load()) {
      {
        std::unique_lock<std::mutex> lock(state->mu);
        state->cv.wait_for(lock, std::chrono::milliseconds(pollIntervalMs()),
                           [&] { return !state->running.load(); });
      }
      if (!state->running.load()) break;
      std::vector<VXSDeviceSearchItem> table;
      // A failed read does not count as the one pass: the loop goes on until a read succeeds or
      // stop() is called.
      if (search->getSearchDevTable(&table) != 0) continue;  // the next pass tries again
      npc::platform::Dispatch::main([self, onTable, table = std::move(table)]() mutable {
        if (self && onTable) onTable(std::move(table));
      });
      if (onePass) state->running.store(false);
    }
    search->stopSearchDevice();
    npc::platform::Dispatch::main([self, onDone] {
      if (self && onDone) onDone();
    });
  });
  return true;
}

}  // namespace vigil
