// SPDX-License-Identifier: MIT
// The polling schedule of an association: the interval table, the random wobble
// of each interval and the rule that picks the interval by the server's stratum.
#pragma once

#include <array>

namespace netclock::ntp {

// Polling intervals in seconds, indexed by an association's pollingIntervalIndex.
inline constexpr std::array<double, 18> pollIntervals{
    2, 16, 16, 16, 16, 35, 72, 127, 258, 511, 1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072};

// The factor, 0.75 to 1.25 inclusive, by which an interval is stretched, from a
// value of rand() (0 to RAND_MAX = 2147483647). Computed in single precision on
// purpose: every value from 2147483584 up gives exactly 1.25.
double wobbleFactor(int randValue) noexcept;

// The interval index after a filter pass: index 6 for a stratum 1 server, 5 for
// stratum 2, and the current index for any other stratum.
int stratumPollIndex(int stratum, int currentIndex) noexcept;

// The index of the shortest interval at least twice as long as the current one's,
// or the last index when there is none: how a server's request to slow down
// (kiss-o'-death RATE) is obeyed.
int slowerPollIndex(int currentIndex) noexcept;

}  // namespace netclock::ntp
