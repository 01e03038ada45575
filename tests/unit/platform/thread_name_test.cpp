// SPDX-License-Identifier: MIT
// Each thread that the library starts carries the name of its kind, read from inside
// a callback that runs there.
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>

#include "platform/linux/epoll_run_loop.h"
#include "runtime_test_support.h"

namespace netclock::platform {
namespace {

using testing::kPatience;

std::string currentName() {
  char name[16] = {};
  return ::pthread_getname_np(::pthread_self(), name, sizeof name) == 0 ? name : "";
}

// The name of the thread that ran the callback, once it ran; empty at the deadline.
std::string nameWhenRun(std::future<std::string> name) {
  return name.wait_for(kPatience) == std::future_status::ready ? name.get() : "";
}

TEST(ThreadNames, TheMainLoopsThread) {
  EpollRunLoop loop;
  ASSERT_TRUE(loop.startThread());
  std::promise<std::string> task;
  loop.post([&] { task.set_value(currentName()); });
  EXPECT_EQ(nameWhenRun(task.get_future()), "netclock-loop");
  loop.stopThread();
}

}  // namespace
}  // namespace netclock::platform
