// SPDX-License-Identifier: MIT
// The library's diagnostics: one optional sink that hears what went wrong and what
// the library fell back to. Without one, the library is silent.
#ifndef NETCLOCK_LOG_H
#define NETCLOCK_LOG_H

#include <cstdint>
#include <functional>
#include <string_view>

#include "netclock/export.h"

namespace netclock {

// The values are fixed, so that a stored level keeps its meaning.
enum class LogLevel : std::uint8_t {
  Error = 0,    // something the caller asked for did not happen (a socket could not open)
  Warning = 1,  // the library fell back to a weaker way (no kernel timestamps)
  Info = 2,     // a notable event on the normal road
};

// `component` names the part that speaks ("udp", "association", "nts", "clock"); the
// text is one line without a newline. Both views are valid during the call only.
using LogSink =
    std::function<void(LogLevel level, std::string_view component, std::string_view text)>;

// Installs the sink, replacing the previous one; an empty sink silences the library
// again. Thread-safe. The sink runs on whichever thread the library logs from (the
// main loop's, or a caller's inside a call), possibly several at once and possibly
// while the library holds a lock of its own: it must return promptly and must not
// call into the library. A sink that is being replaced may still finish a call that
// had begun.
NETCLOCK_API void setLogSink(LogSink sink);

// "error", "warning" or "info"; a static string, never null.
NETCLOCK_API const char* logLevelText(LogLevel level) noexcept;

}  // namespace netclock

#endif
