// SPDX-License-Identifier: MIT
// The public log sink and the library's way to it.
#include "platform/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "platform/fork_generation.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"

namespace netclock::platform {
namespace {

// The installed sink. A caller copies the pointer under the lock and calls the sink
// outside it, so that a sink that is slow holds up nobody but its own caller.
struct SinkSlot {
  Mutex mutex;
  ForkLock forkLock{mutex, ForkLockRank::kLeaf};
  std::shared_ptr<const LogSink> sink GUARDED_BY(mutex);
};

// True while a sink is installed: logMessage(), which may run under locks of the
// library, touches the slot only then.
std::atomic<bool> sinkInstalled{false};

SinkSlot& slot() {
  static NoDestructor<SinkSlot> instance;
  return instance.get();
}

// Made when the library is loaded, with no lock held: a first setLogSink() on one of
// the host's threads while another forks would leave the child the slot half made, and
// the child's first use would wait for it for good.
[[maybe_unused]] const bool madeAtLoad = (slot(), true);

}  // namespace

void logMessage(LogLevel level, std::string_view component, std::string_view text) noexcept {
  if (!sinkInstalled.load(std::memory_order_acquire)) return;
  std::shared_ptr<const LogSink> sink;
  {
    SinkSlot& current = slot();
    MutexLock lock(current.mutex);
    sink = current.sink;
  }
  if (!sink) return;
  try {
    (*sink)(level, component, text);
  } catch (...) {
    // A diagnostic must never change what the library does; the sink's own failure
    // has nowhere else to go.
  }
}

bool logging() noexcept {
  return sinkInstalled.load(std::memory_order_acquire);
}

namespace {

// Writes the errno text into `out` and gives its length.
std::size_t writeOsErrorText(int error, char* out, std::size_t size) noexcept {
  char buffer[256];
  // The GNU strerror_r, which returns the text (in buffer or a static string).
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  const char* name = ::strerrorname_np(error);
  const int written = name != nullptr ? std::snprintf(out, size, "%s (%s)", text, name)
                                      : std::snprintf(out, size, "%s", text);
  return written < 0 ? 0 : std::min(static_cast<std::size_t>(written), size - 1);
}

}  // namespace

std::string osErrorText(int error) {
  char text[320];
  return std::string(text, writeOsErrorText(error, text, sizeof text));
}

void logOsError(LogLevel level, std::string_view component, std::string_view what,
                int error) noexcept {
  if (!logging()) return;
  char line[512];
  const int prefix =
      std::snprintf(line, sizeof line, "%.*s: ", static_cast<int>(what.size()), what.data());
  if (prefix < 0) return;
  const std::size_t start = std::min(static_cast<std::size_t>(prefix), sizeof line - 1);
  const std::size_t length = start + writeOsErrorText(error, line + start, sizeof line - start);
  logMessage(level, component, std::string_view(line, length));
}

void logCaughtException(std::string_view component) noexcept {
  if (!logging()) return;
  const char* what = "an exception of unknown type";
  try {
    throw;
  } catch (const std::exception& exception) {
    what = exception.what();
  } catch (...) {
  }
  char line[512];
  const int length = std::snprintf(line, sizeof line, "a callback failed and was left: %s", what);
  if (length < 0) return;
  logMessage(LogLevel::Error, component,
             std::string_view(line, std::min(static_cast<std::size_t>(length), sizeof line - 1)));
}

}  // namespace netclock::platform

namespace netclock {

void setLogSink(LogSink sink) {
  std::shared_ptr<const LogSink> installed;
  try {
    if (sink) installed = std::make_shared<const LogSink>(std::move(sink));
    // The slot's first use registers it with the fork handler, which allocates.
    platform::SinkSlot& current = platform::slot();
    platform::MutexLock lock(current.mutex);
    std::swap(current.sink, installed);
    platform::sinkInstalled.store(current.sink != nullptr, std::memory_order_release);
  } catch (const std::bad_alloc&) {
    // The sink could not be kept: the previous one stays, and hears why.
    platform::logMessage(LogLevel::Error, "log", "out of memory: the log sink was not replaced");
    return;
  }
  // The previous sink is released here, outside the lock.
}

const char* logLevelText(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Info:
      return "info";
  }
  return "unknown";
}

}  // namespace netclock
