// SPDX-License-Identifier: MIT
// The Linux dispatcher: serial queues on the shared worker pool, the main queue on a
// run loop, and background operations on threads of their own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/linux/worker_pool.h"

namespace netclock::platform {

class EpollRunLoop;
class RunLoop;

class SystemDispatcher final : public Dispatcher {
 public:
  // The main queue posts to `mainLoop`, which must outlive the dispatcher.
  explicit SystemDispatcher(RunLoop& mainLoop,
                            std::size_t maxWorkerThreads = WorkerPool::kDefaultMaxThreads);

  std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) override;
  DispatchQueue& mainQueue() override;
  // Each operation gets a detached thread that ends with it; if no thread can be
  // started, it runs on a serial queue of the pool instead.
  void runOperation(Task operation) override;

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

  WorkerPool pool_;
  MainQueue main_;
};

// The process's main loop as its concrete type, for the public MainLoop calls.
EpollRunLoop& systemEpollRunLoop();

}  // namespace netclock::platform
