// SPDX-License-Identifier: MIT
// The public MainLoop calls, on the process's epoll main loop.
#include "netclock/main_loop.h"

#include <algorithm>
#include <limits>

#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system_dispatcher.h"
#include "platform/timer_arithmetic.h"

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
