// SPDX-License-Identifier: MIT
// The dispatcher and the main loop of the process, built on first use and never
// destroyed, so that threads still running at exit never meet a destroyed one.
#include "platform/linux/system_dispatcher.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/linux/thread_name.h"
#include "platform/log.h"
#include "platform/no_destructor.h"

namespace netclock::platform {

SystemDispatcher::SystemDispatcher(RunLoop& mainLoop, bool processWide)
    : blocking_(BlockingPool::kMaxThreads, processWide), main_(mainLoop) {}

DispatchQueue& SystemDispatcher::mainQueue() {
  return main_;
}

void SystemDispatcher::runOperation(Task operation) {
  if (!operation) return;
  // Shared, so that the operation survives a thread that fails to start.
  auto shared = std::make_shared<Task>(std::move(operation));
  try {
    std::thread([shared] {
      nameThisThread("netclock-build");
      runLoggingExceptions("dispatch", *shared);
    }).detach();
    return;
  } catch (const std::system_error&) {
    // The operation still runs, on the main loop, which it holds up meanwhile.
    logMessage(LogLevel::Warning, "dispatch",
               "no thread for a background operation: it runs on the main loop");
  }
  main_.async([shared] { (*shared)(); });
}

void SystemDispatcher::runBlocking(std::stop_source stop, Task job) {
  blocking_.run(std::move(stop), std::move(job));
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
  static NoDestructor<SystemDispatcher> dispatcher(systemMainLoop(), true);
  return dispatcher.get();
}

}  // namespace netclock::platform
