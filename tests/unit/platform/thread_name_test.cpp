// SPDX-License-Identifier: MIT
// Each thread that the library starts carries the name of its kind, read from inside
// a callback that runs there.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <future>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/io_thread.h"
#include "platform/linux/system_dispatcher.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/worker_pool.h"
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

TEST(ThreadNames, Workers) {
  WorkerPool workers;
  std::promise<std::string> worker;
  workers.makeSerialQueue("test.names")->async([&] { worker.set_value(currentName()); });
  EXPECT_EQ(nameWhenRun(worker.get_future()), "netclock-worker");
}

TEST(ThreadNames, TheMainLoopsThread) {
  EpollRunLoop loop;
  ASSERT_TRUE(loop.startThread());
  std::promise<std::string> task;
  loop.post([&] { task.set_value(currentName()); });
  EXPECT_EQ(nameWhenRun(task.get_future()), "netclock-loop");
  loop.stopThread();
}

class NamingHandler final : public IoHandler {
 public:
  void onEvents(uint32_t, std::span<unsigned char>) override {
    if (!told_) name_.set_value(currentName());
    told_ = true;
  }
  std::future<std::string> name() { return name_.get_future(); }

 private:
  bool told_ = false;
  std::promise<std::string> name_;
};

TEST(ThreadNames, TheIoThread) {
  IoThread* io = IoThread::instance();
  ASSERT_NE(io, nullptr);
  UniqueFd fd(::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(fd);
  const auto handler = std::make_shared<NamingHandler>();
  auto name = handler->name();
  const auto id = io->add(fd.get(), EPOLLIN, handler);
  ASSERT_TRUE(id.has_value());
  const std::string named = nameWhenRun(std::move(name));
  io->remove(*id, fd.get());
  EXPECT_EQ(named, "netclock-io");
}

}  // namespace
}  // namespace netclock::platform
