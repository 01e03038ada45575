// SPDX-License-Identifier: MIT
// Which of the pool's associations the clock keeps polling: those its selection
// needs and a few spares, the rest paused until too few survive. A pure function of
// what the pool's members show, so that it runs wherever the clock's reports do.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace netclock::clock {

// The selection takes at most this many candidates.
inline constexpr std::size_t kSelectedCandidates = 8;
// Polled beside them, so that one that fails is replaced by a server already known.
inline constexpr std::size_t kSpareCandidates = 2;
inline constexpr std::size_t kPolledAtMost = kSelectedCandidates + kSpareCandidates;
// While fewer candidates than this survive the selection, every member is polled: a
// majority of the selection's eight.
inline constexpr std::size_t kSurvivorsNeeded = kSelectedCandidates / 2 + 1;

// What the plan knows of one member of the pool.
struct PollMember {
  // Its samples may be selected now: trusted, and its server answers.
  bool usable = false;
  // Its server may still answer (see ntp::mayYetAnswer).
  bool mayYetAnswer = true;
  // It is being polled now.
  bool polled = true;
  // How good a candidate it is, lower is better (its root distance, in seconds); not
  // a number when nothing measured it.
  double rank = std::numeric_limits<double>::quiet_NaN();
  // Its server has not answered its last two requests (see ntp::silentLately).
  bool silentLately = false;
};

// Whether each member, in the order given, is to be polled. With no more members
// than kPolledAtMost, or fewer than kSurvivorsNeeded survivors of the selection,
// every one is. Otherwise kPolledAtMost are: the usable ones by rank first, then
// those whose server may yet answer: the ones polled now and still answering (so that
// one that is learning its server is not swapped for another), then the paused ones,
// then those silent lately; each group by rank.
std::vector<bool> planPolls(std::span<const PollMember> members, std::size_t survivors);

}  // namespace netclock::clock
