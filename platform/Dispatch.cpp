#include "platform/Dispatch.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <thread>
#include <vector>

namespace npc::platform {

void QtMainQueue::post(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    std::fprintf(stderr, "main queue: no application object, closure dropped\n");
    return;
  }
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void ManualMainQueue::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _queue.push_back(std::move(fn));
  }
  _cv.notify_all();
}

size_t ManualMainQueue::pump() {
  size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_queue.empty()) return n;
      fn = std::move(_queue.front());
      _queue.pop_front();
    }
    fn();
    ++n;
  }
}

size_t ManualMainQueue::pumpWait(int timeoutMs) {
  {
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !_queue.empty(); });
  }
  return pump();
}

size_t ManualMainQueue::pending() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _queue.size();
}

// Workers share the state, so a worker that is ending never touches a
// destroyed pool. Every worker is joined: one that ends hands its own thread
// to `ended`, which the next post and the destructor join, so that no worker
// outlives the pool (a thread still ending at exit upsets the leak checker).
struct BackgroundPool::State {
  std::mutex mutex;
  std::condition_variable workCv;  // work queued, or stopping
  std::condition_variable idleCv;  // a closure finished, or a worker ended
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  size_t running = 0;
  bool stopping = false;
  int idleMs = 5000;
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> ended;  // workers past their last use of the state
};

namespace {
void Work(const std::shared_ptr<BackgroundPool::State>& s);
}

BackgroundPool::BackgroundPool(int idleMs) : _state(std::make_shared<State>()) {
  _state->idleMs = idleMs;
}

BackgroundPool::~BackgroundPool() {
  std::unique_lock<std::mutex> lock(_state->mutex);
  _state->idleCv.wait(lock, [this] { return _state->queue.empty() && _state->running == 0; });
  _state->stopping = true;
  _state->workCv.notify_all();
  _state->idleCv.wait(lock, [this] { return _state->threads == 0; });
  std::vector<std::thread> ended = std::move(_state->ended);
  lock.unlock();
  for (std::thread& t : ended) t.join();
}

void BackgroundPool::post(std::function<void()> fn) {
  bool spawn = false;
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->queue.push_back(std::move(fn));
    // Every queued closure beyond the idle workers gets a worker of its own,
    // listed before it can take the lock and end.
    if (_state->queue.size() > _state->idle) {
      ++_state->threads;
      spawn = true;
      std::thread t(Work, _state);
      const std::thread::id id = t.get_id();
      _state->workers.emplace(id, std::move(t));
    }
    ended = std::move(_state->ended);
  }
  if (!spawn) _state->workCv.notify_one();
  for (std::thread& t : ended) t.join();
}

void BackgroundPool::waitIdle() {
  std::unique_lock<std::mutex> lock(_state->mutex);
  _state->idleCv.wait(lock, [this] { return _state->queue.empty() && _state->running == 0; });
}

size_t BackgroundPool::threadCount() const {
  std::lock_guard<std::mutex> lock(_state->mutex);
  return _state->threads;
}

namespace {
void Work(const std::shared_ptr<BackgroundPool::State>& s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      ++s->idle;
      const bool got = s->workCv.wait_for(lock, std::chrono::milliseconds(s->idleMs),
                                          [&] { return !s->queue.empty() || s->stopping; });
      --s->idle;
      if (!got) break;
      continue;
    }
    std::function<void()> fn = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->running;
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "background task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "background task failed\n");
    }
    fn = nullptr;  // captured state is released outside the lock
    lock.lock();
    --s->running;
    s->idleCv.notify_all();
  }
  auto self = s->workers.find(std::this_thread::get_id());
  if (self != s->workers.end()) {
    s->ended.push_back(std::move(self->second));
    s->workers.erase(self);
  }
  --s->threads;
  s->idleCv.notify_all();
}
}  // namespace

namespace Dispatch {
namespace {
std::atomic<MainQueue*> g_main{nullptr};
QtMainQueue g_qtMain;
}  // namespace

void setMainQueue(MainQueue* queue) { g_main.store(queue, std::memory_order_release); }

void main(std::function<void()> fn) {
  MainQueue* q = g_main.load(std::memory_order_acquire);
  if (q == nullptr) q = &g_qtMain;
  q->post(std::move(fn));
}

BackgroundPool& globalPool() {
  static BackgroundPool pool;
  return pool;
}

void global(std::function<void()> fn) { globalPool().post(std::move(fn)); }
}  // namespace Dispatch

}  // namespace npc::platform
