// SPDX-License-Identifier: MIT
// The Linux dispatcher: the main queue on a run loop.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/dispatch.h"

namespace netclock::platform {

class EpollRunLoop;
class RunLoop;

class SystemDispatcher final : public Dispatcher {
 public:
  // The main queue posts to `mainLoop`, which must outlive the dispatcher.
  explicit SystemDispatcher(RunLoop& mainLoop);

  DispatchQueue& mainQueue() override;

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

  MainQueue main_;
};

// The process's main loop as its concrete type, for the public MainLoop calls.
EpollRunLoop& systemEpollRunLoop();

}  // namespace netclock::platform
