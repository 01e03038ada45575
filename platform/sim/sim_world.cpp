// SPDX-License-Identifier: MIT
// The one-line simulated platform.
#include "platform/sim/sim_world.h"

namespace netclock::platform::sim {
namespace {

// Keeps the wobble's draws apart from the network's, which take the seed as it is.
constexpr std::uint64_t kRandomStream = 0xa5a5'a5a5'a5a5'a5a5ull;

}  // namespace

SimWorld::SimWorld(std::uint64_t seed, std::int64_t wallStartNanoseconds)
    : clock(wallStartNanoseconds),
      scheduler(clock),
      network(scheduler, seed),
      wallClockMonitor(scheduler),
      random(seed ^ kRandomStream),
      installed_(Services{.time = &clock,
                          .mainLoop = &scheduler,
                          .network = &network,
                          .resolver = &resolver,
                          .wallClock = &wallClockMonitor,
                          .random = &random,
#if NETCLOCK_WITH_NTS
                          .tls = &tls
#endif
                      }) {
}

SimWorld::~SimWorld() {
  scheduler.clear();
}

void SimWorld::stepWallClock(std::chrono::nanoseconds by) {
  clock.stepWall(by);
  wallClockMonitor.announceStep(std::chrono::duration<double>(by).count());
}

}  // namespace netclock::platform::sim
