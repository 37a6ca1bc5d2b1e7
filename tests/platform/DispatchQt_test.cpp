// The Qt main queue runs closures on the application's thread, in order.
// Not run under ThreadSanitizer: Qt's own locks (futexes in an uninstrumented
// library) hide the hand-off from it, so it reports the queued closure as a race.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <thread>
#include <vector>

#include "platform/Dispatch.h"

using namespace npc::platform;

TEST(QtMainQueue, RunsOnTheApplicationThreadInOrder) {
  int argc = 1;
  char name[] = "Dispatch_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  Dispatch::setMainQueue(nullptr);  // the Qt one
  std::vector<int> order;
  bool allOnMain = true;
  const std::thread::id mainId = std::this_thread::get_id();
  BackgroundPool pool;
  pool.post([&] {
    for (int i = 0; i < 100; ++i) {
      Dispatch::main([&, i] {
        allOnMain = allOnMain && std::this_thread::get_id() == mainId;
        order.push_back(i);
        if (i == 99) QCoreApplication::quit();
      });
    }
  });
  QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(1); });  // a hang fails
  EXPECT_EQ(app.exec(), 0);
  pool.waitIdle();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(allOnMain);
}
