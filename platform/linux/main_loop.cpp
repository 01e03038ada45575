// SPDX-License-Identifier: MIT
// The process's epoll main loop, built on first use and never destroyed, so that
// threads still running at exit never meet a destroyed one; and the public MainLoop
// calls on it.
#include "netclock/main_loop.h"

#include <algorithm>
#include <limits>

#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "platform/no_destructor.h"
#include "platform/timer_arithmetic.h"

namespace netclock::platform {

EpollRunLoop& systemEpollRunLoop() {
  static NoDestructor<EpollRunLoop> loop;
  return loop.get();
}

RunLoop& systemMainLoop() {
  return systemEpollRunLoop();
}

}  // namespace netclock::platform

namespace netclock {
namespace {

platform::EpollRunLoop& loop() {
  return platform::systemEpollRunLoop();
}

}  // namespace

void MainLoop::run() {
  loop().run();
}

bool MainLoop::runUntil(std::chrono::steady_clock::time_point deadline) {
  return loop().runUntil(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()));
}

bool MainLoop::runOnce(std::chrono::milliseconds timeout) {
  return loop().runOnce(platform::saturatingNanoseconds(timeout));
}

void MainLoop::stop() {
  loop().stop();
}

int MainLoop::fd() {
  return loop().fd();
}

int MainLoop::dispatch() {
  return loop().dispatch();
}

std::chrono::milliseconds MainLoop::timeout() {
  const auto left = loop().timeout();
  if (!left) return std::chrono::milliseconds(-1);
  // Kept within what poll(2) takes, since that is where hosts pass it.
  constexpr auto kLongest = std::chrono::milliseconds(std::numeric_limits<int>::max());
  return std::min(std::chrono::ceil<std::chrono::milliseconds>(*left), kLongest);
}

bool MainLoop::startThread() {
  return loop().startThread();
}

void MainLoop::stopThread() {
  loop().stopThread();
}

}  // namespace netclock
