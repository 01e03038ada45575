// SPDX-License-Identifier: MIT
// The published model: its evaluation at a monotonic instant, its holdover, and its
// sequence lock under a writer and readers on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <cstdint>
#include <thread>
#include <vector>

#include "clock/clock_model.h"
#include "clock/published_model.h"

namespace netclock::testing {
namespace {

using clock::ClockModel;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ClockModel line(double rate, double bound) {
  ClockModel model;
  model.referenceNs = 100 * kSecond;
  model.networkAtReferenceNs = 1'700'000'000 * kSecond;
  model.scaledRate = clock::scaledRateOf(rate);
  model.bound = bound;
  model.network = true;
  return model;
}

struct EvaluationCase {
  const char* name;
  double rate;
  std::int64_t after;     // nanoseconds past the reference
  std::int64_t advanced;  // how far network time moved meanwhile
  double grownBound;
};

class ModelEvaluation : public ::testing::TestWithParam<EvaluationCase> {};

TEST_P(ModelEvaluation, NetworkTimeFollowsTheLineAndTheBoundGrows) {
  const EvaluationCase& c = GetParam();
  const ClockModel model = line(c.rate, 0.002);
  const std::int64_t at = model.referenceNs + c.after;
  EXPECT_EQ(clock::networkNanosecondsAt(model, at) - model.networkAtReferenceNs, c.advanced);
  EXPECT_NEAR(clock::boundAt(model, at), c.grownBound, 1e-12);
}

// The bound grows by the line's rate error where it is known, never by less than
// 1 ppm, and by the 15 ppm frequency tolerance where it is not.
TEST(ModelBound, GrowsByTheRatesErrorAtLeastOnePpm) {
  const struct {
    double rateError;
    double growth;
  } cases[] = {{kNaN, 15e-6}, {3e-6, 3e-6}, {0.2e-6, 1e-6}, {40e-6, 40e-6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rateError);
    ClockModel model = line(0.0, 0.002);
    model.rateError = c.rateError;
    EXPECT_NEAR(clock::boundAt(model, model.referenceNs + 100 * kSecond), 0.002 + 100 * c.growth,
                1e-12);
    clock::PublishedModel published;
    published.publish(model);
    const ClockModel loaded = published.load();
    EXPECT_EQ(std::isnan(loaded.rateError), std::isnan(c.rateError));
    if (!std::isnan(c.rateError)) {
      EXPECT_EQ(loaded.rateError, c.rateError);
    }
  }
}

TEST(ModelRate, KeepsTheRateToFarBelowANanosecondADay) {
  for (const double rate : {0.0, 1e-9, -3.7e-6, 50e-6, -200e-6, 1e-3}) {
    SCOPED_TRACE(rate);
    ClockModel model = line(rate, 0.0);
    EXPECT_NEAR(clock::rateOf(model), rate, 1e-14);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ModelEvaluation,
    ::testing::Values(EvaluationCase{"AtTheReference", 50e-6, 0, 0, 0.002},
                      EvaluationCase{"FlatLineAdvancesWithTheMonotonicClock", 0.0, 10 * kSecond,
                                     10 * kSecond, 0.002 + 10 * 15e-6},
                      // The monotonic clock gains 50 us a second on network time.
                      EvaluationCase{"FastMonotonicClock", 50e-6, 100 * kSecond,
                                     100 * kSecond - 5'000'000, 0.002 + 100 * 15e-6},
                      EvaluationCase{"SlowMonotonicClock", -200e-6, 10 * kSecond,
                                     10 * kSecond + 2'000'000, 0.002 + 10 * 15e-6},
                      // An instant before the reference does not shrink the bound.
                      EvaluationCase{"BeforeTheReference", 0.0, -kSecond, -kSecond, 0.002}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelHoldover, CarriesTheSameLineOnWithTheBoundItGrew) {
  const ClockModel agreed = line(20e-6, 0.001);
  const std::int64_t later = agreed.referenceNs + 600 * kSecond;
  const ClockModel held = clock::heldOver(agreed, later, netclock::SelectionState::NoMajority, 4);
  EXPECT_TRUE(held.holdover);
  EXPECT_TRUE(held.network);
  EXPECT_EQ(held.selection, netclock::SelectionState::NoMajority);
  EXPECT_EQ(held.survivors, 0);
  const std::int64_t evenLater = later + 60 * kSecond;
  EXPECT_EQ(clock::networkNanosecondsAt(held, evenLater),
            clock::networkNanosecondsAt(agreed, evenLater));
  EXPECT_NEAR(clock::boundAt(held, evenLater), clock::boundAt(agreed, evenLater), 1e-12);
}

// The writer publishes models whose two instants are always equal; a reader that saw
// them differ would have read half of one publish and half of another.
TEST(PublishedModel, ReadersNeverSeeHalfAPublish) {
  clock::PublishedModel published;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const ClockModel seen = published.load();
        if (seen.referenceNs != seen.networkAtReferenceNs ||
            seen.survivors != static_cast<std::int32_t>(seen.referenceNs % 1000)) {
          torn.fetch_add(1);
        }
      }
    });
  }
  for (std::int64_t i = 1; i <= 200'000; ++i) {
    ClockModel model;
    model.referenceNs = model.networkAtReferenceNs = i;
    model.survivors = static_cast<std::int32_t>(i % 1000);
    published.publish(model);
  }
  done.store(true, std::memory_order_release);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(published.load().referenceNs, 200'000);
}

}  // namespace
}  // namespace netclock::testing
