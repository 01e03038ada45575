// SPDX-License-Identifier: MIT
// Which of the clock's candidate offsets agree: each candidate stands for every
// offset within its error of its own, and a majority that shares one offset outvotes
// the rest, in the manner of the intersection of RFC 5905's clock selection.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "netclock/network_clock.h"

namespace netclock::clock {

// One candidate: offset +- error, in seconds.
struct Interval {
  double offset;
  double error;
};

// The offsets that the most candidates allow, from the lowest to the highest such
// offset, when more than half of the candidates allow them.
struct Agreement {
  double low;
  double high;
};

// The majority's agreement, or none when no offset is allowed by more than half of
// the candidates (also when there are none). A candidate whose bounds are not
// numbers allows no offset.
std::optional<Agreement> majorityAgreement(std::span<const Interval> candidates) noexcept;

// Whether the candidate allows an offset of the agreement, that is, belongs to the
// majority.
bool agrees(const Interval& candidate, const Agreement& agreement) noexcept;

// How many more associations the pool's build may still append, besides the appended
// ones: the addresses it resolved and has not appended yet, and at least one while it
// has names left to try. None once it finished, or before it reported anything. Until
// they are in the pool, one association is not the pool's only one.
std::size_t associationsToCome(const QNServerListProgress& progress,
                               std::size_t appended) noexcept;

}  // namespace netclock::clock
