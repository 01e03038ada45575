// SPDX-License-Identifier: MIT
// The Linux dispatcher: the main queue on a run loop, and background operations on
// threads of their own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/linux/blocking_pool.h"

namespace netclock::platform {

class EpollRunLoop;
class RunLoop;

class SystemDispatcher final : public Dispatcher {
 public:
  // The main queue posts to `mainLoop`, which must outlive the dispatcher. The
  // process's own dispatcher is `processWide`: its blocking jobs are stopped and
  // joined at exit.
  explicit SystemDispatcher(RunLoop& mainLoop, bool processWide = false);

  DispatchQueue& mainQueue() override;
  // Each operation gets a detached thread that ends with it; if no thread can be
  // started, it runs on the main loop instead.
  void runOperation(Task operation) override;
  // On the blocking pool.
  void runBlocking(std::stop_source stop, Task job) override;

 private:
  class MainQueue final : public DispatchQueue {
   public:
    explicit MainQueue(RunLoop& loop) : loop_(loop) {}
    void async(Task task) override;
    const std::string& label() const override { return label_; }

   private:
    RunLoop& loop_;
    const std::string label_ = "netclock.main";
  };

  BlockingPool blocking_;
  MainQueue main_;
};

// The process's main loop as its concrete type, for the public MainLoop calls.
EpollRunLoop& systemEpollRunLoop();

}  // namespace netclock::platform
