// SPDX-License-Identifier: MIT
// Each thread that the library starts carries the name of its kind, read from inside
// a callback that runs there.
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/linux/blocking_pool.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system_dispatcher.h"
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

TEST(ThreadNames, BlockingJobsAndOperations) {
  BlockingPool blocking;
  std::promise<std::string> job;
  blocking.run(std::stop_source(), [&] { job.set_value(currentName()); });
  EXPECT_EQ(nameWhenRun(job.get_future()), "netclock-ke");

  EpollRunLoop loop;
  SystemDispatcher dispatcher(loop);
  auto operation = std::make_shared<std::promise<std::string>>();
  dispatcher.runOperation([operation] { operation->set_value(currentName()); });
  EXPECT_EQ(nameWhenRun(operation->get_future()), "netclock-build");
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
