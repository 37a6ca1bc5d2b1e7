// The main queue runs closures in order on its thread; the global pool runs
// any number of blocking closures side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"

using namespace npc::platform;

TEST(ManualMainQueue, PostsFromPoolThreadsArriveInTheirOrder) {
  ManualMainQueue q;
  Dispatch::setMainQueue(&q);
  BackgroundPool pool;
  constexpr int kPosters = 8, kEach = 200;
  std::vector<std::vector<int>> seen(kPosters);
  for (int p = 0; p < kPosters; ++p) {
    pool.post([p] {
      for (int i = 0; i < kEach; ++i) Dispatch::main([p, i] { (void)p; (void)i; });
    });
  }
  pool.waitIdle();
  // Every closure posted by one thread keeps that thread's order.
  for (int p = 0; p < kPosters; ++p) {
    pool.post([p, &seen] {
      for (int i = 0; i < kEach; ++i) Dispatch::main([p, i, &seen] { seen[p].push_back(i); });
    });
  }
  pool.waitIdle();
  const std::thread::id self = std::this_thread::get_id();
  std::atomic<bool> onPumpThread{true};
  Dispatch::main([&] { onPumpThread = std::this_thread::get_id() == self; });
  EXPECT_EQ(q.pump(), static_cast<size_t>(2 * kPosters * kEach + 1));
  EXPECT_TRUE(onPumpThread);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[p][i], i);
  }
  Dispatch::setMainQueue(nullptr);
}

TEST(ManualMainQueue, ClosuresPostedWhilePumpingRunInTheSamePump) {
  ManualMainQueue q;
  std::vector<int> order;
  q.post([&] {
    order.push_back(1);
    q.post([&] { order.push_back(3); });
  });
  q.post([&] { order.push_back(2); });
  EXPECT_EQ(q.pump(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.pending(), 0u);
}

// 32 closures that each block until all 32 run at once: a pool capped below 32
// would never let them meet (the test would end on its time-out instead).
TEST(BackgroundPool, ThirtyTwoBlockingClosuresRunSideBySide) {
  BackgroundPool pool;
  constexpr int kTasks = 32;
  std::barrier meet(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.post([&] {
      meet.arrive_and_wait();
      ++done;
    });
  }
  pool.waitIdle();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_GE(pool.threadCount(), static_cast<size_t>(kTasks));
}

TEST(BackgroundPool, IdleWorkersAreReusedAndEndOnTheirOwn) {
  BackgroundPool pool(/*idleMs=*/50);
  std::atomic<int> n{0};
  pool.post([&] { ++n; });
  pool.waitIdle();
  pool.post([&] { ++n; });
  pool.waitIdle();
  EXPECT_EQ(n.load(), 2);
  EXPECT_LE(pool.threadCount(), 2u);
  // Idle workers end after their idle time; wait for it in steps (real time,
  // with a generous ceiling) rather than one fixed sleep.
  for (int i = 0; i < 400 && pool.threadCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pool.threadCount(), 0u);
  pool.post([&] { ++n; });
  pool.waitIdle();
  EXPECT_EQ(n.load(), 3);
}

TEST(BackgroundPool, AThrowingClosureDoesNotEndTheWorker) {
  BackgroundPool pool;
  std::atomic<int> n{0};
  pool.post([] { throw std::runtime_error("boom"); });
  pool.post([&] { ++n; });
  pool.waitIdle();
  EXPECT_EQ(n.load(), 1);
}

TEST(BackgroundPool, DestructionWaitsForQueuedWork) {
  std::atomic<int> n{0};
  {
    BackgroundPool pool;
    for (int i = 0; i < 20; ++i) {
      pool.post([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++n;
      });
    }
  }
  EXPECT_EQ(n.load(), 20);
}
