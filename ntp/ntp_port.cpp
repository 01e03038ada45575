// The process-wide UDP port that NTP queries go to.
#include <atomic>
#include <cstdint>

#include "netclock/settings.h"

namespace netclock {
namespace {

constexpr std::uint16_t kNtpServicePort = 123;

std::atomic<std::uint16_t> ntpServicePort{kNtpServicePort};

}  // namespace

// Relaxed: the port is a lone setting that no other data depends on.
void setNtpPort(std::uint16_t port) {
  ntpServicePort.store(port, std::memory_order_relaxed);
}

std::uint16_t ntpPort() {
  return ntpServicePort.load(std::memory_order_relaxed);
}

}  // namespace netclock
