// Which of the clock's candidate offsets agree: each candidate stands for every
// offset within its error of its own, and a majority that shares one offset outvotes
// the rest, in the manner of the intersection of RFC 5905's clock selection.
#pragma once

#include <optional>
#include <span>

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

}  // namespace netclock::clock
