// SPDX-License-Identifier: MIT
// The dispatcher and the main loop of the process, built on first use and never
// destroyed, so that threads still running at exit never meet a destroyed one.
#include "platform/linux/system_dispatcher.h"

#include <utility>

#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/log.h"
#include "platform/no_destructor.h"

namespace netclock::platform {

SystemDispatcher::SystemDispatcher(RunLoop& mainLoop) : main_(mainLoop) {}

DispatchQueue& SystemDispatcher::mainQueue() {
  return main_;
}

void SystemDispatcher::MainQueue::async(Task task) {
  loop_.post(std::move(task));
}

EpollRunLoop& systemEpollRunLoop() {
  static NoDestructor<EpollRunLoop> loop;
  return loop.get();
}

RunLoop& systemMainLoop() {
  return systemEpollRunLoop();
}

Dispatcher& systemDispatcher() {
  static NoDestructor<SystemDispatcher> dispatcher(systemMainLoop());
  return dispatcher.get();
}

}  // namespace netclock::platform
