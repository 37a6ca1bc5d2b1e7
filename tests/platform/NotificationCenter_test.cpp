// The notification centre: synchronous delivery by name, in the order the
// observers were added, and removal (also from inside a delivery).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/NotificationCenter.h"

using namespace npc::platform;

TEST(NotificationCenter, DeliversByNameInOrderOnThePostingThread) {
  NotificationCenter c;
  std::vector<std::string> log;
  const auto self = std::this_thread::get_id();
  bool sameThread = true;
  c.addObserver("a", [&](const Notification& n) {
    // The flag is combined with its old value, so one delivery on a wrong thread keeps it false to
    // the end.
    sameThread = sameThread && std::this_thread::get_id() == self;
    log.push_back("a1:" + std::to_string(std::any_cast<int>(n.userInfo.at("index"))));
  });
  c.addObserver("b", [&](const Notification&) { log.push_back("b"); });
  c.addObserver("a", [&](const Notification& n) {
    log.push_back(n.object == &c ? "a2:obj" : "a2:null");
  });
  c.post("a", &c, {{"index", 3}});
  // Nobody observes this name, so the post has to pass without a trace in the log.
  c.post("c");
  EXPECT_EQ(log, (std::vector<std::string>{"a1:3", "a2:obj"}));
  EXPECT_TRUE(sameThread);
  EXPECT_EQ(c.observerCount("a"), 2u);
}

TEST(NotificationCenter, RemovedObserversHearNothing) {
  NotificationCenter c;
  int first = 0, second = 0;
  // Declared ahead of the first observer because that lambda captures it by reference. It reads
  // the token when the post runs, by which time the second observer has been added and its real
  // token stored.
  NotificationCenter::Token t2 = 0;
  c.addObserver("x", [&](const Notification&) {
    ++first;
    c.removeObserver(t2);  // removed during the post: not called in it
  });
  t2 = c.addObserver("x", [&](const Notification&) { ++second; });
  c.post("x");
  // The first observer now removes a token that is already gone, which has to be harmless: first
  // reaches 2 and second stays 0.
  c.post("x");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
  {
    // The guard takes the token over and removes the observer at the closing brace. The post
    // inside the block raises second to 1, the one after it changes nothing.
    ObserverToken scoped(c, c.addObserver("y", [&](const Notification&) { ++second; }));
    c.post("y");
  }
  c.post("y");
  EXPECT_EQ(second, 1);
  EXPECT_EQ(c.observerCount("y"), 0u);
}

TEST(NotificationCenter, AnObserverMayPostAndAdd) {
  NotificationCenter c;
  std::vector<std::string> log;
  c.addObserver("outer", [&](const Notification&) {
    log.push_back("outer");
    // This observer is added while its own name is being delivered. It must not join the running
    // delivery, or the log would hold a third entry. The nested post below runs to its end before
    // the outer one goes on.
    c.addObserver("outer", [&](const Notification&) { log.push_back("late"); });
    c.post("inner");
  });
  c.addObserver("inner", [&](const Notification&) { log.push_back("inner"); });
  c.post("outer");
  EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner"}));  // "late" from the next post on
}

TEST(NotificationCenter, NamesAreTheApplicationsOwn) {
  // Observers in other parts match these texts letter for letter.
  EXPECT_STREQ(Notifications::kDeviceUpdate, "kDeviceUpdateNotification");
  EXPECT_STREQ(Notifications::kNewPlayerStartLive, "NewPlayerStartLiveNotificatinn");
  EXPECT_STREQ(Notifications::kStartRemoteRecord, "StartRemoteRecordNotificaiton");
  EXPECT_STREQ(Notifications::kPtzController, "ptzcontroller");
}
