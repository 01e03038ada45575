// The process-wide NTS settings: the servers, the CA file and authenticated-only mode.
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "netclock/settings.h"
#include "platform/no_destructor.h"

namespace {

struct NtsSettings {
  std::mutex mutex;
  std::vector<std::string> servers;
  std::string caFile;
};

NtsSettings& ntsSettings() {
  static netclock::platform::NoDestructor<NtsSettings> settings;
  return *settings;
}

std::atomic<bool> authenticatedOnlyMode{false};

}  // namespace

void netclock::setNtsServers(const std::vector<std::string>& servers) {
  try {
    std::vector<std::string> copy = servers;
    NtsSettings& settings = ntsSettings();
    std::lock_guard guard(settings.mutex);
    settings.servers.swap(copy);
  } catch (const std::bad_alloc&) {
    // The copy could not be made: the previous servers stay in force.
  }
}

std::vector<std::string> netclock::ntsServers() {
  NtsSettings& settings = ntsSettings();
  std::lock_guard guard(settings.mutex);
  return settings.servers;
}

void netclock::setNtsCaFile(const std::string& path) {
  try {
    std::string copy = path;
    NtsSettings& settings = ntsSettings();
    std::lock_guard guard(settings.mutex);
    settings.caFile.swap(copy);
  } catch (const std::bad_alloc&) {
    // The copy could not be made: the previous file stays in force.
  }
}

std::string netclock::ntsCaFile() {
  NtsSettings& settings = ntsSettings();
  std::lock_guard guard(settings.mutex);
  return settings.caFile;
}

void netclock::setAuthenticatedOnly(bool enabled) {
  authenticatedOnlyMode.store(enabled, std::memory_order_relaxed);
}

bool netclock::authenticatedOnly() {
  return authenticatedOnlyMode.load(std::memory_order_relaxed);
}
