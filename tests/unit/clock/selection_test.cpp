// SPDX-License-Identifier: MIT
// The clock's selection as tables: which candidates a majority admits, which of them
// clustering keeps, and the line and bound their combination gives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "clock/agreement.h"

namespace netclock::testing {
namespace {

using clock::Candidate;
using netclock::SelectionState;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SelectionCase {
  const char* name;
  std::vector<Candidate> candidates;  // offset, bound, jitter, rate
  SelectionState state;
  std::vector<std::size_t> survivors;
  double offset = kNaN;  // of the combination, when some survive
  double bound = kNaN;
  double rate = 0.0;
};

class SelectionTable : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(SelectionTable, AdmitsClustersAndCombines) {
  const SelectionCase& c = GetParam();
  const clock::Selection selection = clock::select(c.candidates);
  EXPECT_EQ(selection.state, c.state);
  EXPECT_EQ(selection.survivors, c.survivors);
  if (c.survivors.empty()) return;
  EXPECT_NEAR(selection.combined.offset, c.offset, 1e-12);
  EXPECT_NEAR(selection.combined.bound, c.bound, 1e-12);
  EXPECT_NEAR(selection.combined.rate, c.rate, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Pools, SelectionTable,
    ::testing::Values(
        SelectionCase{"NoCandidateNoSelection", {}, SelectionState::NoCandidates, {}},
        SelectionCase{"OneCandidateAgreesWithItself",
                      {{0.010, 0.005, 0.001, 2e-6}},
                      SelectionState::Agreed,
                      {0},
                      0.010,
                      0.005,
                      2e-6},
        // The liar's 30 ms lie lies within the 40 ms bounds of the long paths, so the
        // majority admits it; its offset alone sets it apart, and clustering drops it.
        SelectionCase{"LiarInsideItsRoundTripIsClusteredOut",
                      {{0.0, 0.040, 0.0003, 0.0},
                       {0.0004, 0.040, 0.0003, 0.0},
                       {0.030, 0.040, 0.0003, 0.0},
                       {-0.0004, 0.040, 0.0003, 0.0}},
                      SelectionState::Agreed,
                      {0, 1, 3},
                      0.0,
                      0.0396},
        SelectionCase{"TwoAgreeingLiarsMakeNoMajority",
                      {{0.0, 0.005, 0.0002, 0.0},
                       {0.0002, 0.005, 0.0002, 0.0},
                       {0.030, 0.005, 0.0002, 0.0},
                       {0.0302, 0.005, 0.0002, 0.0}},
                      SelectionState::NoMajority,
                      {}},
        // Clustering stops at three (NMIN), but two of the three agree within their
        // own scatter and the third does not: the pair sets the time.
        SelectionCase{
            "ThreeLeftWithAnOutlierCombineThoseThatAgreeWithinTheirJitter",
            {{0.0, 0.040, 0.0003, 0.0}, {0.0004, 0.040, 0.0003, 0.0}, {0.030, 0.040, 0.0003, 0.0}},
            SelectionState::Agreed,
            {0, 1},
            0.0002,
            0.0398},
        // Two honest and two agreeing liars, all within one another's bounds: one
        // group sets the time, never the midpoint of the two.
        SelectionCase{"TwoAgreeingLiarsWithinTheBoundsGiveOneGroupNotTheMidpoint",
                      {{0.0, 0.040, 0.0003, 0.0},
                       {0.0002, 0.040, 0.0003, 0.0},
                       {0.030, 0.040, 0.0003, 0.0},
                       {0.0301, 0.040, 0.0003, 0.0}},
                      SelectionState::Agreed,
                      {2, 3},
                      0.03005,
                      0.03995},
        // Three that scatter evenly by more than their jitter: none stands apart, and
        // all three are combined.
        SelectionCase{
            "EvenSpreadAtThreeKeepsAll",
            {{0.0, 0.040, 0.0002, 0.0}, {0.0005, 0.040, 0.0002, 0.0}, {0.0010, 0.040, 0.0002, 0.0}},
            SelectionState::Agreed,
            {0, 1, 2},
            0.0005,
            0.0395},
        // Offsets that differ by less than the servers' own spread are all kept.
        SelectionCase{"SpreadWithinTheJitterKeepsEveryone",
                      {{0.0, 0.010, 0.001, 0.0},
                       {0.0002, 0.010, 0.001, 0.0},
                       {0.0004, 0.010, 0.001, 0.0},
                       {0.0001, 0.010, 0.001, 0.0},
                       {0.0003, 0.010, 0.001, 0.0}},
                      SelectionState::Agreed,
                      {0, 1, 2, 3, 4},
                      0.0002,
                      0.0098},
        // A candidate whose bound is no number counts as a voter that allows nothing.
        SelectionCase{
            "NaNBoundCountsButAllowsNothing",
            {{0.0, 0.001, 0.0001, 0.0}, {0.0001, 0.001, 0.0001, 0.0}, {0.5, kNaN, 0.0001, 0.0}},
            SelectionState::Agreed,
            {0, 1},
            0.00005,
            0.00095},
        SelectionCase{
            "NaNBoundsOutvoteTheOnlyNumber",
            {{0.0, 0.001, 0.0001, 0.0}, {kNaN, 0.001, 0.0001, 0.0}, {0.0, kNaN, 0.0001, 0.0}},
            SelectionState::NoMajority,
            {}},
        // An infinite bound says nothing, so it cannot make up a majority either.
        SelectionCase{"InfiniteBoundAllowsNothing",
                      {{0.0, 0.001, 0.0001, 0.0},
                       {0.1, std::numeric_limits<double>::infinity(), 0.0001, 0.0}},
                      SelectionState::NoMajority,
                      {}},
        // The truth lies in [0, 1] ms, where both intervals meet: the mean of 1.5 ms
        // cannot be it, so the offset keeps to that stretch and its bound spans it.
        SelectionCase{"MeanKeptWithinTheIntersection",
                      {{0.0, 0.001, 0.0001, 1e-6}, {0.003, 0.003, 0.0001, 5e-6}},
                      SelectionState::Agreed,
                      {0, 1},
                      0.001,
                      0.001,
                      3e-6},
        // Rates weigh by the inverse square of their errors: 1 ppm known to 1 ppm
        // outweighs 5 ppm known to 3 ppm nine to one: 1.4 ppm. The second's offset is
        // carried by that rate from its sample 100 s back, not by its own: 0.36 ms less.
        SelectionCase{"RatesWeighByTheirErrors",
                      {{0.0, 0.001, 0.0001, 1e-6, 1e-6, 0.0},
                       {0.0004, 0.003, 0.0001, 5e-6, 3e-6, 100.0}},
                      SelectionState::Agreed,
                      {0, 1},
                      0.00002,
                      0.00102,
                      1.4e-6},
        // Every pair meets, but not all three: the majority's stretch bounds the truth.
        SelectionCase{"SurvivorsWithoutACommonOffsetTakeTheMajoritysBound",
                      {{0.0, 1.0, 0.0001, 0.0}, {1.5, 1.0, 0.0001, 0.0}, {-1.5, 1.0, 0.0001, 0.0}},
                      SelectionState::Agreed,
                      {0, 1, 2},
                      0.0,
                      1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Offsets on the monotonic clock are about -1.7e9 s: the combination must not lose
// their microsecond differences to the size of the numbers.
TEST(Combination, KeepsMicrosecondsOfLargeOffsets) {
  const double base = -1.7e9;
  const std::vector<Candidate> candidates{{base + 0.000010, 0.001, 0.0001, 0.0},
                                          {base + 0.000030, 0.001, 0.0001, 0.0}};
  const clock::Selection selection = clock::select(candidates);
  ASSERT_EQ(selection.state, SelectionState::Agreed);
  EXPECT_NEAR(selection.combined.offset - base, 0.000020, 1e-6);
  EXPECT_NEAR(selection.combined.bound, 0.00099, 1e-6);
}

struct ClusterCase {
  const char* name;
  std::vector<double> offsets;
  std::vector<double> jitters;
  double bound;  // every candidate's
  std::vector<std::size_t> kept;
};

class ClusterTable : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ClusterTable, DropsTheFurthestWhileItStandsOut) {
  const ClusterCase& c = GetParam();
  std::vector<Candidate> candidates;
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < c.offsets.size(); ++i) {
    candidates.push_back({c.offsets[i], c.bound, c.jitters[i], 0.0});
    all.push_back(i);
  }
  EXPECT_EQ(clock::cluster(candidates, all), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Survivors, ClusterTable,
    ::testing::Values(
        // Two far ones go, the further first; then three remain.
        ClusterCase{"TwoOutliersOfFive",
                    {0.0, 0.0001, -0.0001, 0.020, 0.030},
                    {0.0002, 0.0002, 0.0002, 0.0002, 0.0002},
                    0.020,
                    {0, 1, 2}},
        // The smallest peer jitter decides: one noisy server does not shield an outlier.
        ClusterCase{"OneQuietServerIsEnoughToDropAnOutlier",
                    {0.0, 0.001, -0.001, 0.008},
                    {0.050, 0.050, 0.0001, 0.050},
                    0.010,
                    {0, 1, 2}},
        ClusterCase{"SpreadBelowEveryJitterStays",
                    {0.0, 0.001, -0.001, 0.002},
                    {0.005, 0.005, 0.005, 0.005},
                    0.010,
                    {0, 1, 2, 3}},
        // Servers over different paths scatter by their asymmetry, which no peer jitter
        // shows: a scatter within a quarter of the tightest bound is no outlier.
        ClusterCase{"ScatterWithinTheBoundStays",
                    {0.0, 0.001, -0.001, 0.002, -0.0015},
                    {0.0001, 0.0001, 0.0001, 0.0001, 0.0001},
                    0.020,
                    {0, 1, 2, 3, 4}},
        // The same scatter against a tight bound stands out.
        ClusterCase{"ScatterBeyondATightBoundGoes",
                    {0.0, 0.001, -0.001, 0.002, -0.0015},
                    {0.0001, 0.0001, 0.0001, 0.0001, 0.0001},
                    0.002,
                    {0, 2, 4}},
        ClusterCase{"ThreeNeverShrink", {0.0, 1.0, 2.0}, {0.0, 0.0, 0.0}, 1.0, {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netclock::testing
