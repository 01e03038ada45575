// SPDX-License-Identifier: MIT
// Every public setting of the library, in the lowest layer that all of them fit in:
// the application's identity forwards to the main bundle seam, the rest are kept
// here and read by the layers above through the public getters.
#include "netclock/settings.h"

#include <atomic>
#include <cmath>
#include <new>

#include "platform/bundle.h"
#include "platform/fork_generation.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"

namespace netclock {
namespace {

constexpr std::uint16_t kNtpServicePort = 123;
constexpr double kDefaultFirstRequestDelaySeconds = 2.0;

// The settings that are more than one word, each set whole under the lock.
struct TextSettings {
  platform::Mutex mutex;
  std::string hostsFilePath GUARDED_BY(mutex);
  std::vector<std::string> serverNames GUARDED_BY(mutex);
  std::vector<std::string> ntsServers GUARDED_BY(mutex);
  std::string ntsCaFile GUARDED_BY(mutex);
  platform::ForkLock forkLock{mutex, platform::ForkLockRank::kLeaf};
};

TextSettings& textSettings() {
  static platform::NoDestructor<TextSettings> settings;
  return *settings;
}

// Made when the library is loaded: a first use on one of the host's threads while
// another forks would leave the child this object half made, and the child's first use
// would wait for it for good.
[[maybe_unused]] const bool madeAtLoad = (textSettings(), true);

// Relaxed: each is a lone setting that no other data depends on.
std::atomic<std::uint16_t> ntpServicePort{kNtpServicePort};
std::atomic<bool> authenticatedOnlyMode{false};
std::atomic<std::uint32_t> ntsCertificateTimeSkipCount{0};
std::atomic<double> firstRequestDelaySeconds{kDefaultFirstRequestDelaySeconds};

}  // namespace

void setApplicationIdentifier(const std::string& identifier) {
  try {
    platform::setApplicationIdentifier(identifier);
  } catch (const std::bad_alloc&) {
    // The copy could not be made: the previous identifier stays in force.
    platform::logMessage(LogLevel::Error, "settings",
                         "out of memory: the application identifier was not set");
  }
}

std::string applicationIdentifier() {
  return platform::applicationIdentifier();
}

void setResourceDirectory(const std::string& directory) {
  try {
    platform::setResourceDirectory(directory);
  } catch (const std::bad_alloc&) {
    // The copy could not be made: the previous directory stays in force.
    platform::logMessage(LogLevel::Error, "settings",
                         "out of memory: the resource directory was not set");
  }
}

std::string resourceDirectory() {
  return platform::resourceDirectory();
}

void setHostsFilePath(const std::string& path) {
  try {
    std::string copy = path;
    TextSettings& settings = textSettings();
    platform::MutexLock guard(settings.mutex);
    settings.hostsFilePath.swap(copy);
  } catch (const std::bad_alloc&) {
    // The copy could not be made: the previous file stays in force.
    platform::logMessage(LogLevel::Error, "settings", "out of memory: the hosts file was not set");
  }
}

std::string hostsFilePath() {
  TextSettings& settings = textSettings();
  platform::MutexLock guard(settings.mutex);
  return settings.hostsFilePath;
}

void setServerNames(const std::vector<std::string>& names) {
  try {
    std::vector<std::string> copy = names;
    TextSettings& settings = textSettings();
    platform::MutexLock guard(settings.mutex);
    settings.serverNames.swap(copy);
  } catch (const std::bad_alloc&) {
    // The copy could not be made: the previous names stay in force.
    platform::logMessage(LogLevel::Error, "settings",
                         "out of memory: the server names were not set");
  }
}

std::vector<std::string> serverNames() {
  TextSettings& settings = textSettings();
  platform::MutexLock guard(settings.mutex);
  return settings.serverNames;
}

void setFirstRequestDelay(double seconds) {
  const double delay = std::isfinite(seconds) && seconds > 0.0 ? seconds : 0.0;
  firstRequestDelaySeconds.store(delay, std::memory_order_relaxed);
}

double firstRequestDelay() {
  return firstRequestDelaySeconds.load(std::memory_order_relaxed);
}

void setNtpPort(std::uint16_t port) {
  ntpServicePort.store(port, std::memory_order_relaxed);
}

std::uint16_t ntpPort() {
  return ntpServicePort.load(std::memory_order_relaxed);
}

void setNtsServers(const std::vector<std::string>& servers) {
  try {
    std::vector<std::string> copy = servers;
    TextSettings& settings = textSettings();
    platform::MutexLock guard(settings.mutex);
    settings.ntsServers.swap(copy);
  } catch (const std::bad_alloc&) {
    // The copy could not be made: the previous servers stay in force.
    platform::logMessage(LogLevel::Error, "settings",
                         "out of memory: the NTS servers were not set");
  }
}

std::vector<std::string> ntsServers() {
  TextSettings& settings = textSettings();
  platform::MutexLock guard(settings.mutex);
  return settings.ntsServers;
}

void setNtsCaFile(const std::string& path) {
  try {
    std::string copy = path;
    TextSettings& settings = textSettings();
    platform::MutexLock guard(settings.mutex);
    settings.ntsCaFile.swap(copy);
  } catch (const std::bad_alloc&) {
    // The copy could not be made: the previous file stays in force.
    platform::logMessage(LogLevel::Error, "settings", "out of memory: the NTS CA file was not set");
  }
}

std::string ntsCaFile() {
  TextSettings& settings = textSettings();
  platform::MutexLock guard(settings.mutex);
  return settings.ntsCaFile;
}

void setNtsCertificateTimeSkips(std::uint32_t count) {
  ntsCertificateTimeSkipCount.store(count, std::memory_order_relaxed);
}

std::uint32_t ntsCertificateTimeSkips() {
  return ntsCertificateTimeSkipCount.load(std::memory_order_relaxed);
}

void setAuthenticatedOnly(bool enabled) {
  authenticatedOnlyMode.store(enabled, std::memory_order_relaxed);
}

bool authenticatedOnly() {
  return authenticatedOnlyMode.load(std::memory_order_relaxed);
}

}  // namespace netclock
