// SPDX-License-Identifier: MIT
// The library's side of the public log sink.
#pragma once

#include <new>
#include <string>
#include <string_view>

#include "netclock/log.h"

namespace netclock::platform {

// Hands one line to the installed sink; does nothing without one. Never throws: a
// sink that throws, or memory that runs out, loses the line.
void logMessage(LogLevel level, std::string_view component, std::string_view text) noexcept;

// True when a sink is installed: lets a caller skip building a costly text.
bool logging() noexcept;

// "Too many open files (EMFILE)"-style text of an errno value.
std::string osErrorText(int error);

// Logs "what: " and the text of the errno value, without allocating: safe where
// memory may have run out, and never throws.
void logOsError(LogLevel level, std::string_view component, std::string_view what,
                int error) noexcept;

// Logs the exception being handled, with its what() text where it has one, without
// allocating. Call it only from inside a catch block.
void logCaughtException(std::string_view component) noexcept;

// Runs one callback of a library thread or of the main loop. Above it is only that
// thread's loop or the host, neither of which can handle what the callback failed
// at, so an exception it lets out is logged and goes no further: the loop goes on
// with its next callback.
template <typename Callback>
void runLoggingExceptions(std::string_view component, Callback&& callback) noexcept {
  try {
    callback();
  } catch (...) {
    logCaughtException(component);
  }
}

// Runs one step of a callback or a call that can go on without it; when memory runs
// out in the step, logs `undone` (which says what was left undone) and goes on.
// Answers whether the step ran to its end.
template <typename Step>
bool unlessOutOfMemory(std::string_view component, std::string_view undone, Step&& step) noexcept {
  try {
    step();
    return true;
  } catch (const std::bad_alloc&) {
    logMessage(LogLevel::Error, component, undone);
    return false;
  }
}

}  // namespace netclock::platform
