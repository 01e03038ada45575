// SPDX-License-Identifier: MIT
// Tests of the notification centre: delivery order, removal, and observers that
// change the registry while a notification is being posted.
#include "netclock/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using netclock::NotificationCenter;

// Handlers append to one vector without a lock, so the tests that record calls post from a single
// thread, and the multi-threaded test counts with an atomic instead. Entries stand in the order
// the handlers ran, so one comparison checks both who was called and when.
class NotificationCenterTest : public ::testing::Test {
 protected:
  // A handler that records "<tag>:<notification name>".
  NotificationCenter::Handler recorder(std::string tag) {
    return [this, tag](const std::string& name) { calls_.push_back(tag + ":" + name); };
  }

  NotificationCenter center_;
  std::vector<std::string> calls_;
  // Only the addresses count: distinct members have distinct addresses although all three hold 0.
  const int a_ = 0, b_ = 0, c_ = 0;  // observer identities
};

TEST_F(NotificationCenterTest, DeliversToObserversOfThatNameInRegistrationOrder) {
  center_.addObserver(&a_, "tick", recorder("a"));
  center_.addObserver(&b_, "tock", recorder("b"));
  center_.addObserver(&c_, "tick", recorder("c"));
  // A second registration of the same observer and name is kept beside the first and runs at its
  // own place, after c.
  center_.addObserver(&a_, "tick", recorder("a2"));
  center_.postNotificationName("tick");
  EXPECT_EQ(calls_, (std::vector<std::string>{"a:tick", "c:tick", "a2:tick"}));
  calls_.clear();
  center_.postNotificationName("nobody listens");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(NotificationCenterTest, RemovesAllOfAnObserverOrOneName) {
  struct Case {
    const char* title;
    bool byName;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"all", false, {"b:tick"}},
      {"by name", true, {"a:tock", "b:tick"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    NotificationCenter center;
    center.addObserver(&a_, "tick", recorder("a"));
    center.addObserver(&a_, "tock", recorder("a"));
    center.addObserver(&b_, "tick", recorder("b"));
    if (c.byName) {
      center.removeObserver(&a_, "tick");
    } else {
      center.removeObserver(&a_);
    }
    calls_.clear();
    // Posting "tock" first puts a:tock ahead of b:tick in the by-name case; in the other case
    // "tock" finds nobody.
    center.postNotificationName("tock");
    center.postNotificationName("tick");
    EXPECT_EQ(calls_, c.expected);
  }
}

TEST_F(NotificationCenterTest, HandlersMayChangeTheRegistryDuringAPost) {
  // a removes itself and c; b adds d. c must not run in this post, d only in the next.
  center_.addObserver(&a_, "n", [this](const std::string& name) {
    calls_.push_back("a:" + name);
    // This drops the handler that is running, which still reads its captured this on the next
    // line, so the centre has to keep it alive until it returns.
    center_.removeObserver(&a_);
    center_.removeObserver(&c_, "n");
  });
  center_.addObserver(&b_, "n", [this](const std::string& name) {
    calls_.push_back("b:" + name);
    // Registered under a_, not b_, so that removing b_ below leaves d as the only observer for the
    // second post.
    center_.addObserver(&a_, "n", recorder("d"));
  });
  center_.addObserver(&c_, "n", recorder("c"));
  center_.postNotificationName("n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"a:n", "b:n"}));
  calls_.clear();
  center_.removeObserver(&b_);
  center_.postNotificationName("n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"d:n"}));
}

TEST_F(NotificationCenterTest, AHandlerMayPostAgain) {
  center_.addObserver(&a_, "outer", [this](const std::string&) {
    calls_.push_back("outer");
    // The inner post runs inside the outer handler on the same thread; a non-recursive lock held
    // across handler calls would deadlock here.
    center_.postNotificationName("inner");
  });
  center_.addObserver(&b_, "inner", recorder("b"));
  center_.postNotificationName("outer");
  EXPECT_EQ(calls_, (std::vector<std::string>{"outer", "b:inner"}));
}

TEST_F(NotificationCenterTest, PostsFromManyThreadsWhileObserversComeAndGo) {
  std::atomic<int> delivered{0};
  center_.addObserver(&a_, "n", [&](const std::string&) { delivered.fetch_add(1); });
  constexpr int kPosters = 4, kPosts = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kPosters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) center_.postNotificationName("n");
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kPosts; ++i) {
      center_.addObserver(&b_, "n", [](const std::string&) {});
      center_.removeObserver(&b_);
    }
  });
  for (auto& t : threads) t.join();
  // a_ is registered before the threads start and is never removed, so each of the 4 * 2000 = 8000
  // posts must reach it once, however b_ comes and goes.
  EXPECT_EQ(delivered.load(), kPosters * kPosts);
}

TEST(NotificationCenterDefault, IsOneProcessWideCentre) {
  EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
