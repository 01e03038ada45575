// SPDX-License-Identifier: MIT
// The majority agreement of the candidate offsets, the clustering of its survivors
// and their combination.
#include "clock/agreement.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace netclock::clock {
namespace {

bool judged(const Interval& interval) {
  return std::isfinite(interval.offset) && std::isfinite(interval.error);
}

double lowOf(const Interval& interval) {
  return interval.offset - interval.error;
}

double highOf(const Interval& interval) {
  return interval.offset + interval.error;
}

bool allows(const Interval& interval, double offset) {
  return judged(interval) && lowOf(interval) <= offset && offset <= highOf(interval);
}

std::size_t allowing(std::span<const Interval> candidates, double offset) {
  std::size_t count = 0;
  for (const Interval& candidate : candidates) count += allows(candidate, offset) ? 1u : 0u;
  return count;
}

// The RMS distance of survivor i's offset to the other survivors' offsets.
double selectionJitter(std::span<const Candidate> candidates,
                       const std::vector<std::size_t>& survivors, std::size_t i) {
  double sum = 0.0;
  for (const std::size_t j : survivors) {
    const double distance = candidates[j].offset - candidates[i].offset;
    sum += distance * distance;
  }
  return std::sqrt(sum / static_cast<double>(survivors.size() - 1));
}

// The survivor whose selection jitter is largest, when that jitter exceeds both the
// smallest peer jitter among them and kScatterWithinBound of the tightest bound among
// them; none when clustering should stop.
std::optional<std::size_t> outlier(std::span<const Candidate> candidates,
                                   const std::vector<std::size_t>& survivors) {
  double smallestPeerJitter = std::numeric_limits<double>::infinity();
  double smallestBound = std::numeric_limits<double>::infinity();
  double largest = -1.0;
  std::size_t worst = 0;
  for (std::size_t k = 0; k < survivors.size(); ++k) {
    const Candidate& candidate = candidates[survivors[k]];
    smallestPeerJitter = std::fmin(smallestPeerJitter, candidate.jitter);
    smallestBound = std::fmin(smallestBound, candidate.bound);
    const double jitter = selectionJitter(candidates, survivors, survivors[k]);
    if (jitter > largest) {
      largest = jitter;
      worst = k;
    }
  }
  if (!(largest > smallestPeerJitter) || !(largest > kScatterWithinBound * smallestBound)) {
    return std::nullopt;
  }
  return worst;
}

}  // namespace

std::optional<Agreement> majorityAgreement(std::span<const Interval> candidates) noexcept {
  // The count of candidates allowing an offset only changes at their bounds: the
  // most allowed offsets start at some low bound and end at some high bound. The
  // pool gives at most eight candidates, so trying every bound is cheap.
  std::size_t most = 0;
  for (const Interval& candidate : candidates) {
    if (judged(candidate)) most = std::max(most, allowing(candidates, lowOf(candidate)));
  }
  if (2 * most <= candidates.size()) return std::nullopt;
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  Agreement agreement{kInfinity, -kInfinity};
  for (const Interval& candidate : candidates) {
    if (!judged(candidate)) continue;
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
  return judged(candidate) && lowOf(candidate) <= agreement.high &&
         agreement.low <= highOf(candidate);
}

bool outlierAmong(std::span<const Candidate> candidates,
                  const std::vector<std::size_t>& survivors) {
  return survivors.size() > 1 && survivors.size() <= kMinimumSurvivors &&
         outlier(candidates, survivors).has_value();
}

std::vector<std::size_t> agreeingWithinJitter(std::span<const Candidate> candidates,
                                              std::vector<std::size_t> survivors) {
  constexpr double kJitterSpan = 3.0;
  std::vector<Interval> scatter;
  scatter.reserve(survivors.size());
  for (const std::size_t i : survivors) {
    const Candidate& candidate = candidates[i];
    // Two such intervals meet when their offsets lie within kScatterWithinBound of
    // the bound apart, as clustering allows.
    scatter.push_back({candidate.offset, std::fmax(kJitterSpan * candidate.jitter,
                                                   kScatterWithinBound * candidate.bound / 2.0)});
  }
  const std::optional<Agreement> majority = majorityAgreement(scatter);
  if (!majority) return survivors;
  std::vector<std::size_t> agreeing;
  for (std::size_t k = 0; k < survivors.size(); ++k) {
    if (agrees(scatter[k], *majority)) agreeing.push_back(survivors[k]);
  }
  return agreeing;
}

std::vector<std::size_t> cluster(std::span<const Candidate> candidates,
                                 std::vector<std::size_t> survivors) {
  while (survivors.size() > kMinimumSurvivors) {
    const std::optional<std::size_t> worst = outlier(candidates, survivors);
    if (!worst) break;
    survivors.erase(survivors.begin() + static_cast<std::ptrdiff_t>(*worst));
  }
  return survivors;
}

Combination combine(std::span<const Candidate> candidates, std::span<const std::size_t> members,
                    const Agreement& majority) {
  double rateWeights = 0.0, weightedRates = 0.0;
  for (const std::size_t i : members) {
    const Candidate& candidate = candidates[i];
    const double error = std::fmax(candidate.rateError, netclock::ntp::kLeastRateError);
    rateWeights += 1.0 / (error * error);
    weightedRates += candidate.rate / (error * error);
  }
  const double rate = weightedRates / rateWeights;
  // Offsets on the monotonic clock are large numbers close together: the sums run
  // over their distances to the first one, so that nothing of their difference is lost.
  const double origin = candidates[members.front()].offset;
  double offsets = 0.0;
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
  for (const std::size_t i : members) {
    const Candidate& candidate = candidates[i];
    const double relative = candidate.offset - origin;
    offsets += relative + (rate - candidate.rate) * candidate.age;
    low = std::fmax(low, relative - candidate.bound);
    high = std::fmin(high, relative + candidate.bound);
  }
  const auto count = static_cast<double>(members.size());
  double offset = offsets / count;
  if (!(low <= high)) {
    low = majority.low - origin;
    high = majority.high - origin;
  } else {
    // The truth lies in every right member's interval: nearer it is never worse.
    offset = std::clamp(offset, low, high);
  }
  const double bound = std::fmax(std::fabs(offset - low), std::fabs(high - offset));
  return Combination{origin + offset, rate, bound, 1.0 / std::sqrt(rateWeights)};
}

Selection select(std::span<const Candidate> candidates) {
  Selection selection;
  if (candidates.empty()) return selection;
  std::vector<Interval> intervals;
  intervals.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    intervals.push_back({candidate.offset, candidate.bound});
  }
  const std::optional<Agreement> majority = majorityAgreement(intervals);
  if (!majority) {
    selection.state = netclock::SelectionState::NoMajority;
    return selection;
  }
  std::vector<std::size_t> survivors;
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    if (agrees(intervals[i], *majority)) survivors.push_back(i);
  }
  selection.survivors = cluster(candidates, std::move(survivors));
  selection.outlierKept = outlierAmong(candidates, selection.survivors);
  if (selection.outlierKept) {
    selection.survivors = agreeingWithinJitter(candidates, std::move(selection.survivors));
  }
  selection.combined = combine(candidates, selection.survivors, *majority);
  selection.state = netclock::SelectionState::Agreed;
  return selection;
}

std::size_t associationsToCome(const QNServerListProgress& progress,
                               std::size_t appended) noexcept {
  if (progress.finished) return 0;
  const std::size_t resolved = progress.addresses > appended ? progress.addresses - appended : 0;
  const bool namesLeft = progress.namesTried < progress.namesListed;
  return std::max<std::size_t>(resolved, namesLeft ? 1 : 0);
}

}  // namespace netclock::clock
