// SPDX-License-Identifier: MIT
// Tests of the main queue and the background operations.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/linux/system_dispatcher.h"
#include "platform/services.h"
#include "runtime_test_support.h"
#include "tests/support/text.h"

namespace netclock::platform {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::threadCount;
using testing::waitFor;

TEST(SystemDispatcher, MainQueuePostsToItsLoop) {
  EpollRunLoop loop;
  // Declared after the loop it posts to, and so destroyed before it.
  SystemDispatcher dispatcher(loop);
  EXPECT_EQ(dispatcher.mainQueue().label(), "netclock.main");
  std::thread::id ranOn;
  dispatcher.mainQueue().async([&ranOn] { ranOn = std::this_thread::get_id(); });
  // A default-constructed id stands for no thread, so equality here means that async() only queued
  // the task.
  EXPECT_EQ(ranOn, std::thread::id());
  // One task was queued, so one is reported as run, on the thread that called dispatch().
  EXPECT_EQ(loop.dispatch(), 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(SystemDispatcher, IsTheDispatcherOfTheServices) {
  // Addresses are compared, so it must be the same object; the assertion is fatal because the next
  // line dereferences the pointer.
  ASSERT_EQ(services().dispatch, &systemDispatcher());
  EXPECT_EQ(&services().dispatch->mainQueue(), &systemDispatcher().mainQueue());
}

}  // namespace
}  // namespace netclock::platform
