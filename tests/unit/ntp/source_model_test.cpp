// SPDX-License-Identifier: MIT
// Tests of a source's model: the line's offset at an instant, and how its error bound
// grows while no new sample comes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ntp/source_model.h"

namespace {

using netclock::ntp::SourceModel;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SourceModel modelAt(double sampleTime, double rate, double rateError = kNaN) {
  SourceModel model;
  model.sampleTime = sampleTime;
  model.offset = 0.002;
  model.rate = rate;
  model.rateError = rateError;
  model.rootDistance = 0.010;
  model.jitter = 0.0005;
  model.usable = true;
  return model;
}

struct ModelCase {
  const char* name;
  SourceModel model;
  double now;
  double offset;  // NaN when it must be NaN
  double bound;
};

class SourceModelAt : public testing::TestWithParam<ModelCase> {};

TEST_P(SourceModelAt, GivesOffsetAndBound) {
  const auto& c = GetParam();
  const double offset = netclock::ntp::offsetAt(c.model, c.now);
  const double bound = netclock::ntp::boundAt(c.model, c.now);
  if (std::isnan(c.offset)) {
    EXPECT_TRUE(std::isnan(offset)) << offset;
    EXPECT_TRUE(std::isnan(bound)) << bound;
  } else {
    EXPECT_NEAR(offset, c.offset, 1e-15);
    EXPECT_NEAR(bound, c.bound, 1e-15);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Instants, SourceModelAt,
    testing::Values(
        // Root distance and spread, and nothing grown yet.
        ModelCase{"AtTheSample", modelAt(100.0, 0.0), 100.0, 0.002, 0.0105},
        // 15 us for every second of silence.
        ModelCase{"HundredSecondsLater", modelAt(100.0, 0.0), 200.0, 0.002, 0.012},
        ModelCase{"AfterAPollOf1024s", modelAt(100.0, 0.0), 1124.0, 0.002, 0.02586},
        // An instant before the sample (a reading taken as the sample came) grows nothing
        // and never shrinks the bound below the sample's own.
        ModelCase{"BeforeTheSample", modelAt(100.0, 0.0), 90.0, 0.002, 0.0105},
        ModelCase{"RateMovesTheOffset", modelAt(100.0, 200e-6), 150.0, 0.012, 0.01125},
        ModelCase{"FallingRate", modelAt(100.0, -50e-6), 140.0, 0.0, 0.0111},
        // A line whose rate is known to 2 ppm grows its bound by that; one fitted
        // too well still by 1 ppm.
        ModelCase{"KnownRateError", modelAt(100.0, 0.0, 2e-6), 1100.0, 0.002, 0.0125},
        ModelCase{"RateErrorAtLeastOnePpm", modelAt(100.0, 0.0, 1e-8), 1100.0, 0.002, 0.0115},
        ModelCase{"NoLine", SourceModel{}, 100.0, kNaN, kNaN}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
