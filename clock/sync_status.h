// SPDX-License-Identifier: MIT
// Why the clock is not synchronised, from the progress of the pool's building and
// the associations' last replies.
#pragma once

#include <optional>
#include <string>

#include "netclock/network_clock.h"

namespace netclock::clock {

struct StatusAndDetail {
  netclock::SyncStatus status;
  std::string detail;
};

// A reason that no further waiting can change: no server listed or none resolved. The
// list problem, when there is one, is the detail of a list that could not be used.
std::optional<StatusAndDetail> finalStatus(const QNServerListProgress& progress,
                                           const std::string& listProblem = {});
// The reason of a clock that is not synchronised (yet), given what its selection made
// of the candidates at the last report.
StatusAndDetail unsynchronizedStatus(const QNServerListProgress& progress,
                                     const QNNetworkClock::Associations& associations,
                                     bool authenticatedOnly, const netclock::ClockState& state);

}  // namespace netclock::clock
