// SPDX-License-Identifier: MIT
// A whole simulated platform in one object: virtual clock, scheduler, network,
// resolver, wall-clock monitor, randomness and (with NTS) scripted TLS, installed as
// the current services.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/services.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/seeded_random_source.h"
#if NETCLOCK_WITH_NTS
#include "platform/sim/scripted_tls.h"
#endif
#include "platform/sim/sim_network.h"
#include "platform/sim/sim_wall_clock_monitor.h"
#include "platform/sim/table_resolver.h"
#include "platform/sim/virtual_clock.h"

namespace netclock::platform::sim {

// Installs its seams (time, main loop, network, resolver, wall-clock
// monitor, and randomness seeded from the world's seed) for its lifetime and
// restores the previous ones afterwards. Create it on the thread that will drive the
// scheduler, before the code under test starts work; one world at a time. At its end
// it first drops all scheduled work (while its seams are still installed, so
// destructors that reach them find the world), then lets go of the seams.
class SimWorld {
 public:
  explicit SimWorld(std::uint64_t seed,
                    std::int64_t wallStartNanoseconds = 1'700'000'000'000'000'000);
  ~SimWorld();
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  // Steps the virtual wall clock, as a user setting the local clock does, and
  // tells the wall-clock watchers on the main loop.
  void stepWallClock(std::chrono::nanoseconds by);

  VirtualClock clock;
  Scheduler scheduler;
  SimNetwork network;
  TableResolver resolver;
  SimWallClockMonitor wallClockMonitor;
  SeededRandomSource random;
#if NETCLOCK_WITH_NTS
  // NTS-KE servers, scripted by the test.
  ScriptedTlsConnector tls;
#endif

 private:
  ScopedServices installed_;
};

}  // namespace netclock::platform::sim
