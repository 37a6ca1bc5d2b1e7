// Runs a function again and again on a thread of its own until the loop is
// destroyed (for tests that need another thread to keep calling in while
// they work, such as a timer that ticks all the time).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace npc::test {

class BusyLoop {
 public:
  explicit BusyLoop(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          while (!stop_.load()) fn();
        }) {}
  ~BusyLoop() {
    stop_ = true;
    thread_.join();
  }
  BusyLoop(const BusyLoop&) = delete;
  BusyLoop& operator=(const BusyLoop&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace npc::test
