// SPDX-License-Identifier: MIT
// The majority agreement of the candidate offsets.
#include "clock/agreement.h"

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <limits>

namespace netclock::clock {
namespace {

double lowOf(const Interval& interval) {
  return interval.offset - interval.error;
}

double highOf(const Interval& interval) {
  return interval.offset + interval.error;
}

bool allows(const Interval& interval, double offset) {
  return lowOf(interval) <= offset && offset <= highOf(interval);
}

std::size_t allowing(std::span<const Interval> candidates, double offset) {
  std::size_t count = 0;
  for (const Interval& candidate : candidates) count += allows(candidate, offset) ? 1u : 0u;
  return count;
}

}  // namespace

std::optional<Agreement> majorityAgreement(std::span<const Interval> candidates) noexcept {
  // The count of candidates allowing an offset only changes at their bounds: the
  // most allowed offsets start at some low bound and end at some high bound. The
  // pool gives at most eight candidates, so trying every bound is cheap.
  std::size_t most = 0;
  for (const Interval& candidate : candidates) {
    most = std::max(most, allowing(candidates, lowOf(candidate)));
  }
  if (2 * most <= candidates.size()) return std::nullopt;
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  Agreement agreement{kInfinity, -kInfinity};
  for (const Interval& candidate : candidates) {
    if (allowing(candidates, lowOf(candidate)) == most) {
      agreement.low = std::fmin(agreement.low, lowOf(candidate));
    }
    if (allowing(candidates, highOf(candidate)) == most) {
      agreement.high = std::fmax(agreement.high, highOf(candidate));
    }
  }
  return agreement;
}

bool agrees(const Interval& candidate, const Agreement& agreement) noexcept {
  return lowOf(candidate) <= agreement.high && agreement.low <= highOf(candidate);
}

std::size_t associationsToCome(const QNServerListProgress& progress,
                               std::size_t appended) noexcept {
  if (progress.finished) return 0;
  const std::size_t resolved = progress.addresses > appended ? progress.addresses - appended : 0;
  const bool namesLeft = progress.namesTried < progress.namesListed;
  return std::max<std::size_t>(resolved, namesLeft ? 1 : 0);
}

}  // namespace netclock::clock
