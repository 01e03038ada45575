// SPDX-License-Identifier: MIT
// The table of platform seams that the library reaches the system through. The
// Linux implementations are installed by default; tests install simulated ones.
#pragma once

namespace netclock::platform {

class TimeSource;
class RunLoop;
class Network;
class Resolver;
class WallClockMonitor;
class RandomSource;
class TlsConnector;

struct Services {
  TimeSource* time = nullptr;
  RunLoop* mainLoop = nullptr;
  Network* network = nullptr;
  Resolver* resolver = nullptr;
  WallClockMonitor* wallClock = nullptr;
  RandomSource* random = nullptr;
  // Null only in a build without NTS: NTS associations then never leave the KE.
  TlsConnector* tls = nullptr;
};

// The current table. Never null members, but tls (see above).
const Services& services() noexcept;

// The table of the Linux implementations (platform/linux/system_services.cpp).
const Services& systemServices();

// Installs a table for the life of the object (members left null keep the current
// ones) and restores the previous one afterwards. Install before starting work that
// uses the services, not while other threads use them.
class ScopedServices {
 public:
  explicit ScopedServices(const Services& replacement);
  ~ScopedServices();
  ScopedServices(const ScopedServices&) = delete;
  ScopedServices& operator=(const ScopedServices&) = delete;

 private:
  const Services* previous_;
  Services installed_;
};

}  // namespace netclock::platform
