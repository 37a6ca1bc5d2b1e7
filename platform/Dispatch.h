// The application's two kinds of queue: the main queue (closures run on the
// GUI thread, one after another, in the order posted) and the global queue
// (closures run on background threads, any number at once).
//
// Work on the global queue blocks: transactions wait up to 30 s, stops of 16
// panes run side by side. So the pool never caps at the core count: a closure
// that finds every worker busy gets a new one, and workers idle for a while
// end on their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace npc::platform {

// Where main-queue closures go. The application installs the Qt one; headless
// tests install a ManualMainQueue and pump it.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void post(std::function<void()> fn) = 0;
};

// Runs closures on the thread of the QCoreApplication, through its event loop.
class QtMainQueue final : public MainQueue {
 public:
  void post(std::function<void()> fn) override;
};

// Keeps closures until a test pumps them, on whatever thread calls pump().
class ManualMainQueue final : public MainQueue {
 public:
  void post(std::function<void()> fn) override;
  // Runs what is queued (and what those closures post) until the queue is
  // empty; returns how many ran.
  size_t pump();
  // Waits up to timeoutMs (real time) for at least one closure, then pumps.
  size_t pumpWait(int timeoutMs);
  size_t pending() const;

 private:
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<std::function<void()>> _queue;
};

class BackgroundPool {
 public:
  // idleMs: how long a worker waits for work before it ends.
  explicit BackgroundPool(int idleMs = 5000);
  ~BackgroundPool();  // waits for every queued closure to finish
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  void post(std::function<void()> fn);
  // Blocks until nothing is queued or running.
  void waitIdle();
  size_t threadCount() const;

  struct State;  // shared with the workers, which outlive a post

 private:
  std::shared_ptr<State> _state;
};

namespace Dispatch {
// Installs the main queue (not owned; null restores the default, which is a
// QtMainQueue). Set it before any other thread posts.
void setMainQueue(MainQueue* queue);
void main(std::function<void()> fn);
void global(std::function<void()> fn);
BackgroundPool& globalPool();
}  // namespace Dispatch

}  // namespace npc::platform
