// SPDX-License-Identifier: MIT
// The sample filter: a FIFO of the last eight offsets, the weighted line through them
// and the trust rule on its residuals.
#include "ntp/sample_filter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>

namespace netclock::ntp {
namespace {

constexpr std::uint64_t kQuietNanBits = 0x7FF8000000000000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kBadLimit = 4;
constexpr int kTrustQuorum = 5;  // empty + good, i.e. at most three bad
// Round trips that differ by less than a kernel stamp's resolution are not told
// apart: the weights' scale never falls below it.
constexpr double kWeightScaleFloor = 1e-6;

std::int16_t normalisedIndex(std::int16_t index) {
  const int slots = static_cast<int>(kFilterSlots);
  return static_cast<std::int16_t>(((index % slots) + slots) % slots);
}

struct GoodSample {
  double offset;
  double error;
  double roundtrip;
  double time;
  double weight;
};

struct Counts {
  int empty = 0;
  int bad = 0;
};

// The good samples of the eight slots, and how many slots are empty or bad.
std::span<GoodSample> collect(const FilterState& state, std::array<GoodSample, kFilterSlots>& good,
                              Counts& counts) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < kFilterSlots; ++i) {
    const double x = state.fifo[i];
    if (std::isnan(x)) {
      ++counts.empty;
    } else if (std::isinf(x)) {
      ++counts.bad;
    } else {
      good[count++] = {x, state.errors[i], state.roundtrips[i], state.times[i], 0.0};
    }
  }
  return {good.data(), count};
}

// How far a sample's round trip exceeds the least known one; 0 when it is not known,
// so that such a sample is taken at its word.
double excessOf(const GoodSample& sample, double least) {
  return std::isfinite(sample.roundtrip) ? sample.roundtrip - least : 0.0;
}

// Weighs each sample by how far its round trip exceeds the least, against the lower
// median of those excesses (see filterSample).
void weigh(std::span<GoodSample> good) {
  double least = std::numeric_limits<double>::infinity();
  for (const GoodSample& s : good) {
    if (std::isfinite(s.roundtrip)) least = std::min(least, s.roundtrip);
  }
  std::array<double, kFilterSlots> excesses{};
  std::size_t known = 0;
  for (const GoodSample& s : good) {
    if (std::isfinite(s.roundtrip)) excesses[known++] = s.roundtrip - least;
  }
  double scale = kWeightScaleFloor;
  if (known > 0) {
    const auto lowerMedian = excesses.begin() + static_cast<std::ptrdiff_t>((known - 1) / 2);
    std::nth_element(excesses.begin(), lowerMedian,
                     excesses.begin() + static_cast<std::ptrdiff_t>(known));
    scale = std::max(scale, *lowerMedian);
  }
  for (GoodSample& s : good) {
    const double excess = excessOf(s, least);
    s.weight = 1.0 / (scale * scale + excess * excess);
  }
}

// offset + rate * (t - centre): a weighted mean when rate is 0.
struct Line {
  double offset;
  double rate;
  double centre;
  // The rate's standard error; NaN when the samples cannot tell it.
  double rateError;

  double at(double t) const { return rate == 0.0 ? offset : offset + rate * (t - centre); }
};

bool timesAllowLine(std::span<const GoodSample> good) {
  if (good.size() < static_cast<std::size_t>(kLineSamples)) return false;
  double earliest = std::numeric_limits<double>::infinity();
  double latest = -std::numeric_limits<double>::infinity();
  for (const GoodSample& s : good) {
    if (!std::isfinite(s.time)) return false;
    earliest = std::min(earliest, s.time);
    latest = std::max(latest, s.time);
  }
  return latest - earliest >= kMinimumLineSpan;
}

// The fitted slope's variance from the scatter of the samples about the line, and
// the effective number of samples it rests on; NaN when they are two or fewer.
struct SlopeSpread {
  double variance;
  double samples;
};

SlopeSpread slopeSpread(std::span<const GoodSample> good, double slope, double meanOffset,
                        double centre, double variance) {
  double weights = 0.0, squaredWeights = 0.0, squares = 0.0;
  for (const GoodSample& s : good) {
    const double residual = s.offset - (meanOffset + slope * (s.time - centre));
    weights += s.weight;
    squaredWeights += s.weight * s.weight;
    squares += s.weight * residual * residual;
  }
  const double effective = weights * weights / squaredWeights;
  if (!(effective > 2.0)) return {kNaN, effective};
  const double residualVariance = squares / weights * effective / (effective - 2.0);
  return {residualVariance / (variance / weights) / effective, effective};
}

// The weighted least-squares line through the samples, about their weighted centre.
// Its slope is scaled by how far it stands above its own uncertainty, a factor in
// [0, 1]: slope^2 / (slope^2 + its variance). A slope that the scatter of a few
// samples could make up is mostly noise, and extrapolating it to the moment of
// reading would add that noise to the offset; a drift that the samples show plainly
// is kept whole. The rate's error is the slope's standard error plus what the scaling
// took off it.
Line fit(std::span<const GoodSample> good) {
  double weights = 0.0;
  double offsets = 0.0;
  for (const GoodSample& s : good) {
    weights += s.weight;
    offsets += s.weight * s.offset;
  }
  const double meanOffset = offsets / weights;
  if (!timesAllowLine(good)) return {meanOffset, 0.0, kNaN, kNaN};
  double times = 0.0;
  for (const GoodSample& s : good) times += s.weight * s.time;
  const double centre = times / weights;
  double covariance = 0.0;
  double variance = 0.0;
  for (const GoodSample& s : good) {
    covariance += s.weight * (s.time - centre) * (s.offset - meanOffset);
    variance += s.weight * (s.time - centre) * (s.time - centre);
  }
  if (!(variance > 0.0)) return {meanOffset, 0.0, kNaN, kNaN};
  const double slope = covariance / variance;
  const SlopeSpread spread = slopeSpread(good, slope, meanOffset, centre, variance);
  if (std::isnan(spread.variance)) return {meanOffset, slope, centre, kNaN};
  const double squaredSlope = slope * slope;
  const double confidence =
      squaredSlope + spread.variance > 0.0 ? squaredSlope / (squaredSlope + spread.variance) : 1.0;
  const double rate = slope * confidence;
  // The scatter of so few samples says too little of the slope's own error.
  if (!(spread.samples > kRateErrorSamples)) return {meanOffset, rate, centre, kNaN};
  return {meanOffset, rate, centre, std::sqrt(spread.variance) + std::fabs(slope - rate)};
}

// The newest good sample's time; NaN when one of them is not known.
double newestTime(std::span<const GoodSample> good) {
  double newest = -std::numeric_limits<double>::infinity();
  for (const GoodSample& s : good) {
    if (std::isnan(s.time)) return kNaN;
    newest = std::max(newest, s.time);
  }
  return newest;
}

// The largest error of the samples that are not negligible to the line.
double lineError(std::span<const GoodSample> good) {
  double heaviest = 0.0;
  for (const GoodSample& s : good) heaviest = std::max(heaviest, s.weight);
  double largest = kNaN;
  for (const GoodSample& s : good) {
    if (s.weight >= kNegligibleWeight * heaviest) largest = std::fmax(largest, s.error);
  }
  return largest;
}

struct Residuals {
  double rms;
  // Some value lies within every residual's error of it.
  bool agree;
};

Residuals residualsAbout(const Line& line, std::span<const GoodSample> good) {
  double squares = 0.0;
  double lowest = -std::numeric_limits<double>::infinity();
  double highest = std::numeric_limits<double>::infinity();
  bool errorsKnown = true;
  for (const GoodSample& s : good) {
    const double r = s.offset - line.at(s.time);
    squares += r * r;
    // A sample whose error is not known (NaN or negative) cannot show agreement.
    if (!(s.error >= 0.0)) errorsKnown = false;
    lowest = std::fmax(lowest, r - s.error);
    highest = std::fmin(highest, r + s.error);
  }
  return {std::sqrt(squares / static_cast<double>(good.size())), errorsKnown && lowest <= highest};
}

void store(FilterState& state, double sample, double error, double roundtrip, double time) {
  const auto slot = static_cast<std::size_t>(normalisedIndex(state.fifoIndex));
  state.fifo[slot] = sample;
  state.errors[slot] = error;
  state.roundtrips[slot] = roundtrip;
  state.times[slot] = time;
  state.fifoIndex = normalisedIndex(static_cast<std::int16_t>(slot + 1));
}

}  // namespace

FilterResult filterSample(FilterState& state, double sample, double error, double roundtrip,
                          double time) noexcept {
  store(state, sample, error, roundtrip, time);
  std::array<GoodSample, kFilterSlots> storage{};
  Counts counts;
  const std::span<GoodSample> good = collect(state, storage, counts);
  if (good.empty()) {
    // With at most three bad slots the filter cannot decide yet and keeps its trust.
    if (counts.bad >= kBadLimit) state.trusty = false;
    return {counts.bad >= kBadLimit ? kNaN : 0.0, 0.0, kNaN, kNaN, kNaN, state.trusty, kNaN};
  }
  weigh(good);
  const Line line = fit(good);
  const Residuals residuals = residualsAbout(line, good);
  const double newest = newestTime(good);
  state.trusty = counts.empty + static_cast<int>(good.size()) >= kTrustQuorum && residuals.agree;
  return {line.at(newest), line.rate,      newest, lineError(good), residuals.rms,
          state.trusty,    line.rateError};
}

void fillEmpty(FilterState& state) noexcept {
  state.fifo.fill(std::bit_cast<double>(kQuietNanBits));
  state.fifoIndex = 0;
}

}  // namespace netclock::ntp
