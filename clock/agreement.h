// SPDX-License-Identifier: MIT
// Which of the clock's candidate offsets agree, and what they agree on: the majority
// intersection of their intervals, clustering of the survivors and their combination,
// in the manner of RFC 5905's clock selection. Pure functions of plain values.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "netclock/network_clock.h"
#include "ntp/source_model.h"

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
// the candidates (also when there are none). A candidate whose offset or error is not
// a finite number allows no offset, but still counts among the candidates.
std::optional<Agreement> majorityAgreement(std::span<const Interval> candidates) noexcept;

// Whether the candidate allows an offset of the agreement, that is, belongs to the
// majority.
bool agrees(const Interval& candidate, const Agreement& agreement) noexcept;

// One candidate as the selection weighs it, all at one instant: its offset and the
// bound of its error there, its own spread (peer jitter), the rate of its line, how
// far that rate may be off (see ntp::rateTolerance) and the seconds since the sample
// the line was carried from to that instant.
struct Candidate {
  double offset;
  double bound;
  double jitter;
  double rate;
  double rateError = netclock::ntp::kFrequencyTolerance;
  double age = 0.0;
};

// RFC 5905's NMIN: clustering never leaves fewer survivors than this.
constexpr std::size_t kMinimumSurvivors = 3;
// Servers over different paths disagree by their paths' asymmetry, which their peer
// jitter cannot see and their bounds cover: a survivor whose selection jitter stays
// within this fraction of the tightest bound among them is not an outlier, so that
// the combination keeps averaging honest servers over many paths.
constexpr double kScatterWithinBound = 0.25;

// Of the survivors (indexes into candidates), drops the one furthest from the others
// (largest selection jitter: the RMS of its offset's distances to theirs) while more
// than kMinimumSurvivors remain and that jitter exceeds the smallest peer jitter among
// them and kScatterWithinBound of their tightest bound. Returns the rest in their
// given order.
std::vector<std::size_t> cluster(std::span<const Candidate> candidates,
                                 std::vector<std::size_t> survivors);

// The cluster's combined line at the candidates' instant, with a bound of its error
// and the standard error of its rate.
struct Combination {
  double offset;
  double rate;
  double bound;
  double rateError;
};

// Combines the cluster (indexes into candidates, not empty). Every member sees the
// same local clock drift against the truth, so their rates are one quantity measured
// several times: the combined rate is their mean weighted by the inverse square of
// their rate errors, and its error is that of such a mean. Each member's offset is
// carried from its sample to the instant by the combined rate rather than its own,
// and the offset is the mean of those, kept within the intersection of the members'
// intervals. (Weighting the offsets by the inverse of the bounds, as ntpd does,
// measured no better in the simulated pools.) The bound is the distance to the far
// end of that intersection, where the truth lies if every member is right; when
// their intervals share no offset, of the majority's agreement instead.
Combination combine(std::span<const Candidate> candidates, std::span<const std::size_t> members,
                    const Agreement& majority);

// Of survivors that clustering left with an outlier among them, those whose offsets
// agree within their own scatter: the majority of the intervals offset +- three peer
// jitters (where a server's next sample falls), or half kScatterWithinBound of its
// bound where that is wider (what its path's asymmetry may add). All of them when no
// such majority
// exists. Two groups that each agree within themselves are thus never averaged into
// a point between them that neither stands for.
std::vector<std::size_t> agreeingWithinJitter(std::span<const Candidate> candidates,
                                              std::vector<std::size_t> survivors);

// Whether clustering stopped at kMinimumSurvivors (or fewer) while one of the survivors
// still stands out as cluster() would drop it.
bool outlierAmong(std::span<const Candidate> candidates, const std::vector<std::size_t>& survivors);

// The whole selection over the candidates: majority, clustering, combination.
struct Selection {
  netclock::SelectionState state = netclock::SelectionState::NoCandidates;
  std::vector<std::size_t> survivors;  // the cluster, indexes into candidates
  Combination combined{};              // meaningful only when survivors is not empty
  // Clustering stopped at kMinimumSurvivors with an outlier still among them: more
  // candidates would let it go on.
  bool outlierKept = false;
};

Selection select(std::span<const Candidate> candidates);

// How many more associations the pool's build may still append, besides the appended
// ones: the addresses it resolved and has not appended yet, and at least one while it
// has names left to try. None once it finished, or before it reported anything. Until
// they are in the pool, one association is not the pool's only one.
std::size_t associationsToCome(const QNServerListProgress& progress, std::size_t appended) noexcept;

}  // namespace netclock::clock
