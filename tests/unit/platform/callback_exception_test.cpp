// SPDX-License-Identifier: MIT
// An exception that a callback lets out, on a thread of the library or on the main
// loop: it is logged with its text, and the thread goes on with its next callback
// instead of ending the process.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "netclock/log.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/linux/unique_fd.h"
#include "runtime_test_support.h"

namespace netclock::platform {
namespace {

using testing::kPatience;
using testing::waitFor;

// Records the lines of the log for the test's lifetime.
class CallbackExceptionTest : public ::testing::Test {
 protected:
  CallbackExceptionTest() {
    setLogSink([this](LogLevel level, std::string_view component, std::string_view text) {
      if (level != LogLevel::Error) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(component) + ": " + std::string(text));
    });
  }
  ~CallbackExceptionTest() override { setLogSink({}); }

  // Whether a line of the component that names the exception's text has come.
  bool logged(const std::string& component, const std::string& what) {
    return waitFor([&] {
      std::lock_guard lock(mutex_);
      for (const std::string& line : lines_) {
        if (line.starts_with(component + ": ") && line.find(what) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Level-triggered: an eventfd that stays readable is handed to its handler again.
TEST_F(CallbackExceptionTest, TheMainLoopCallsAWatchedDescriptorsHandlerAgain) {
  EpollRunLoop loop;
  UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(fd);
  int calls = 0;
  bool read = false;
  const auto id = loop.watch(fd.get(), EPOLLIN, [&](std::uint32_t) {
    if (calls++ == 0) throw std::runtime_error("a handler failed");
    eventfd_t value = 0;
    read = ::eventfd_read(fd.get(), &value) == 0;
  });
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(::eventfd_write(fd.get(), 1), 0);
  EXPECT_NO_THROW(waitFor([&] {
    loop.runOnce(std::chrono::milliseconds(10));
    return read;
  }));
  loop.unwatch(*id, fd.get());
  EXPECT_TRUE(read);
  EXPECT_TRUE(logged("main loop", "a handler failed"));
}

TEST_F(CallbackExceptionTest, TheMainLoopRunsItsNextTaskAndTimer) {
  EpollRunLoop loop;
  bool ran = false;
  bool fired = false;
  loop.post([] { throw std::runtime_error("a posted task failed"); });
  loop.post([&ran] { ran = true; });
  auto failing =
      loop.scheduleTimer(0.0, false, [](Timer&) { throw std::runtime_error("a timer failed"); });
  auto next = loop.scheduleTimer(0.0, false, [&fired](Timer&) { fired = true; });
  EXPECT_NO_THROW(waitFor([&] {
    loop.runOnce(std::chrono::milliseconds(10));
    return ran && fired;
  }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(logged("main loop", "a posted task failed"));
  EXPECT_TRUE(logged("main loop", "a timer failed"));
}

}  // namespace
}  // namespace netclock::platform
