// The eight-sample filter of an association: the published offset and the trust
// decision, as a plain function of the filter's state and a new sample.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace netclock::ntp {

constexpr std::size_t kFilterSlots = 8;
// Accepted samples smaller than this, in seconds, are no more credible than a rejected
// reply and count as bad. The public kQNSampleFloorSeconds announces the same figure.
constexpr double kSampleFloorSeconds = 0.0001;

// Owned by one association and changed only on its decoding path. A
// default-made state holds eight zero samples, as an association before enable().
struct FilterState {
  // Offset samples in seconds; a quiet NaN marks an empty slot, +infinity a
  // rejected reply.
  std::array<double, kFilterSlots> fifo{};
  // The slot the next sample goes to. Any value is accepted: it is reduced into
  // 0..7 by Euclidean modulo, so a negative index set from outside counts back
  // from the last slot (-1 means slot 7).
  std::int16_t fifoIndex = 0;
  // The trust decision, kept when a pass cannot decide.
  bool trusty = false;
};

struct FilterResult {
  // Mean of the good samples; NaN when four or more are bad and none is good,
  // 0.0 when the filter cannot decide yet.
  double offset;
  bool trusty;
};

// Stores sample in the next slot, then computes the offset and trust from all
// eight slots. Updates state (fifo, fifoIndex, trusty) and answers the result.
FilterResult filterSample(FilterState& state, double sample) noexcept;

// Empties every slot (quiet NaN, bits 0x7FF8000000000000) and rewinds the index.
// The trust decision is left as it is.
void fillEmpty(FilterState& state) noexcept;

}  // namespace netclock::ntp
