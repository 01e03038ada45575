// The sample filter: a FIFO of the last eight offsets, their mean and the trust rule.
#include "ntp/sample_filter.h"

#include <bit>
#include <cmath>

namespace netclock::ntp {
namespace {

constexpr std::uint64_t kQuietNanBits = 0x7FF8000000000000;
// Only samples of at least a millisecond widen the spread; smaller good ones still
// count in the mean and in the divisor.
constexpr double kSpreadMagnitude = 0.001;
constexpr int kBadLimit = 4;
constexpr int kTrustQuorum = 5;  // empty + good, i.e. at most three bad
constexpr double kTrustSigmas = 3.0;

std::int16_t normalisedIndex(std::int16_t index) {
  const int slots = static_cast<int>(kFilterSlots);
  return static_cast<std::int16_t>(((index % slots) + slots) % slots);
}

}  // namespace

FilterResult filterSample(FilterState& state, double sample) noexcept {
  const std::int16_t slot = normalisedIndex(state.fifoIndex);
  state.fifo[static_cast<std::size_t>(slot)] = sample;
  state.fifoIndex = normalisedIndex(static_cast<std::int16_t>(slot + 1));

  int empty = 0;
  int bad = 0;
  int good = 0;
  double sum = 0.0;
  for (const double x : state.fifo) {
    if (std::isnan(x)) {
      ++empty;
    } else if (std::isinf(x) || std::fabs(x) < kSampleFloorSeconds) {
      ++bad;
    } else {
      ++good;
      sum += x;
    }
  }

  double offset = 0.0;
  bool trusty = state.trusty;
  if (good >= 1 || bad >= kBadLimit) {
    offset = sum / static_cast<double>(good);
    if (empty + good >= kTrustQuorum) {
      double spread = 0.0;
      for (const double x : state.fifo) {
        if (std::isfinite(x) && std::fabs(x) >= kSpreadMagnitude) {
          spread += (x - offset) * (x - offset);
        }
      }
      const double sigma = std::sqrt(spread / static_cast<double>(good));
      // Comparisons with NaN are false, which is the answer wanted then.
      trusty = std::fabs(offset) > kTrustSigmas * sigma;
    } else {
      trusty = false;
    }
  }
  state.trusty = trusty;
  return FilterResult{offset, trusty};
}

void fillEmpty(FilterState& state) noexcept {
  state.fifo.fill(std::bit_cast<double>(kQuietNanBits));
  state.fifoIndex = 0;
}

}  // namespace netclock::ntp
