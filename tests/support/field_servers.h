// SPDX-License-Identifier: MIT
// A pool of simulated servers as a client meets them in the field: refresh periods
// in the mix of public pool servers, strata, base dispersions and paths drawn from
// a seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/random.h"
#include "platform/sim/sim_network.h"
#include "tests/support/sim_ntp_server.h"

namespace netclock::testing {

struct FieldServer {
  std::string name;
  std::string address;
  SimServerModel model;
  platform::sim::LinkConfig link;
};

// The refresh periods of public servers (the poll interval at which chronyd and
// ntpd set their clocks) and the share of servers at each: most are settled at
// 1024 s, a few still near the 64 s they start at.
inline constexpr std::array<std::pair<double, double>, 5> kRefreshPeriodMix{
    {{64.0, 0.05}, {128.0, 0.05}, {256.0, 0.15}, {512.0, 0.25}, {1024.0, 0.50}}};

// Server i of count takes the period at the middle of its share of the mix, so
// any count follows the mix as closely as it can, whatever the seed.
inline double mixedRefreshPeriod(std::size_t i, std::size_t count) {
  const double quantile = (static_cast<double>(i) + 0.5) / static_cast<double>(count);
  double cumulative = 0.0;
  for (const auto& [period, share] : kRefreshPeriodMix) {
    cumulative += share;
    if (quantile < cumulative) return period;
  }
  return kRefreshPeriodMix.back().first;
}

// A period drawn at random from the mix, as the servers of a small pool happen to be.
inline double drawnRefreshPeriod(platform::sim::Random& random) {
  const double draw = random.uniform();
  double cumulative = 0.0;
  for (const auto& [period, share] : kRefreshPeriodMix) {
    cumulative += share;
    if (draw < cumulative) return period;
  }
  return kRefreshPeriodMix.back().first;
}

// How a pool's refresh periods follow the mix: spread over it by rank, or drawn.
enum class PeriodMix { Spread, Drawn };

inline double between(platform::sim::Random& random, double low, double high) {
  return low + (high - low) * random.uniform();
}

inline std::uint8_t fieldStratum(platform::sim::Random& random) {
  const double draw = random.uniform();
  if (draw < 0.15) return 1;
  return draw < 0.75 ? 2 : 3;
}

// The ranges from which each server's path is drawn, uniformly: the one-way delay,
// the asymmetry (either sign), the jitter and the loss in each direction.
struct PathRanges {
  double delayLow, delayHigh;
  double asymmetryLow, asymmetryHigh;
  double jitterLow, jitterHigh;
  double lossLow, lossHigh;
};

// Paths of a pool spread over one continent.
inline constexpr PathRanges kNearPaths{0.003, 0.050, 0.00005, 0.0008, 0.0002, 0.002, 0.01, 0.01};
// Paths of a pool spread over the world, on congested links as well as clean ones.
inline constexpr PathRanges kWorldPaths{0.005, 0.080, 0.0, 0.002, 0.0001, 0.003, 0.0, 0.05};

// count servers (at most 250) that all keep the same time, trueOffset behind the
// local clock, each at its own address and name.
inline std::vector<FieldServer> fieldServers(std::size_t count, double trueOffset,
                                             std::uint64_t seed, PeriodMix mix = PeriodMix::Spread,
                                             const PathRanges& paths = kNearPaths) {
  platform::sim::Random random(seed);
  std::vector<FieldServer> servers;
  for (std::size_t i = 0; i < count; ++i) {
    FieldServer server;
    server.name = "field" + std::to_string(i) + ".example";
    server.address = "203.0.113." + std::to_string(i + 1);
    SimServerModel& model = server.model;
    model.trueOffset = trueOffset;
    model.stratum = fieldStratum(random);
    model.refreshPeriodSeconds =
        mix == PeriodMix::Spread ? mixedRefreshPeriod(i, count) : drawnRefreshPeriod(random);
    model.refreshPhaseSeconds = between(random, 0.0, model.refreshPeriodSeconds);
    model.refreshSeed = random.next();
    model.rootDispersion = static_cast<std::uint32_t>(between(random, 0.001, 0.010) * 65536.0);
    model.dispersionRate = kServerDispersionRate;
    platform::sim::LinkConfig& link = server.link;
    link.delaySeconds = between(random, paths.delayLow, paths.delayHigh);
    link.jitterSeconds = between(random, paths.jitterLow, paths.jitterHigh);
    link.asymmetrySeconds = between(random, paths.asymmetryLow, paths.asymmetryHigh) *
                            (random.uniform() < 0.5 ? -1 : 1);
    link.lossProbability = paths.lossLow == paths.lossHigh
                               ? paths.lossLow
                               : between(random, paths.lossLow, paths.lossHigh);
    servers.push_back(std::move(server));
  }
  return servers;
}

inline std::string hostsFileNaming(const std::vector<FieldServer>& servers) {
  std::string text;
  for (const auto& server : servers) text += server.name + "\n";
  return text;
}

}  // namespace netclock::testing
