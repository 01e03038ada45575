// The one-line simulated platform.
#include "platform/sim/sim_world.h"

namespace netclock::platform::sim {

SimWorld::SimWorld(std::uint64_t seed, std::int64_t wallStartNanoseconds)
    : clock(wallStartNanoseconds),
      scheduler(clock),
      network(scheduler, seed),
      wallClockMonitor(scheduler),
      installed_(Services{.time = &clock,
                          .mainLoop = &scheduler,
                          .dispatch = &scheduler,
                          .network = &network,
                          .resolver = &resolver,
                          .wallClock = &wallClockMonitor,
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
