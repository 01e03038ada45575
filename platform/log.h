// SPDX-License-Identifier: MIT
// The library's side of the public log sink.
#pragma once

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

}  // namespace netclock::platform
