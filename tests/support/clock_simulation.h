// SPDX-License-Identifier: MIT
// The whole-clock simulation fixture: a simulated world seeded per test, private
// defaults, scripted servers reachable by name, and a hosts file naming them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "platform/sim/sim_world.h"
#include "platform/user_defaults.h"
#include "tests/support/association_state.h"
#include "tests/support/sim_ntp_server.h"

namespace netclock::testing {

inline constexpr std::uint16_t kSimNtpPort = 123;

// Network time as the simulated servers keep it: the local clock minus their offset.
inline double trueNetworkSeconds(const platform::sim::VirtualClock& clock, double trueOffset) {
  const timespec wall = clock.wallClock();
  return static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9 - trueOffset;
}

inline double seconds(std::chrono::system_clock::time_point date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

class ClockSimulation : public ::testing::Test {
 protected:
  explicit ClockSimulation(std::uint64_t seed = 42) : world(seed) {
    useTemporaryDefaults("netclock-sim-tests");
    for (const char* key :
         {"kTimeOffsetKey", "kTimeOffsetSavedAtKey", "kTimeOffsetAuthenticatedKey"}) {
      platform::UserDefaults::standard()->removeObject(key);
    }
    setNtpPort(kSimNtpPort);
    setHostsFilePath("");
  }
  ~ClockSimulation() override {
    clock->reset();
    setHostsFilePath("");
  }

  // Serves model at address, reachable under the name; with requestTimes, notes
  // there the virtual time (in seconds) of every request that reaches it.
  void addServer(const std::string& name, const std::string& address, SimServerModel model,
                 platform::sim::LinkConfig link = {}, std::vector<double>* requestTimes = nullptr) {
    models.push_back(std::make_unique<SimServerModel>(model));
    world.network.addServer(
        address, kSimNtpPort,
        [this, requestTimes, serve = simNtpServer(world.clock, *models.back())](
            const platform::sim::SimRequest& request, platform::sim::SimReplier& replier) {
          if (requestTimes) requestTimes->push_back(virtualSeconds(world.clock));
          serve(request, replier);
        });
    world.network.setLink(address, link);
    world.resolver.add(name, {address});
  }

  // A hosts file naming the given lines, used in place of the built-in list.
  void useHostsFile(const std::string& text) {
    const auto path = std::filesystem::path(useTemporaryDefaults("netclock-sim-tests")) /
                      ("ntp-" + std::to_string(++hostsFiles) + ".hosts");
    std::ofstream(path, std::ios::binary) << text;
    setHostsFilePath(path.string());
  }

  void synchronizeAndRun(std::chrono::nanoseconds duration) {
    clock->synchronize();
    world.scheduler.runFor(duration);
  }

  platform::sim::SimWorld world;
  std::vector<std::unique_ptr<SimServerModel>> models;
  std::shared_ptr<QNNetworkClock> clock = QNNetworkClock::init();
  int hostsFiles = 0;
};

}  // namespace netclock::testing
