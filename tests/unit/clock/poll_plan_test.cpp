// SPDX-License-Identifier: MIT
// Tests of the choice of the associations the clock keeps polling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "clock/poll_plan.h"
#include "platform/sim/random.h"

namespace {

using netclock::clock::kPolledAtMost;
using netclock::clock::kSurvivorsNeeded;
using netclock::clock::planPolls;
using netclock::clock::PollMember;

constexpr double kNan = NAN;

std::size_t polledCount(const std::vector<bool>& plan) {
  std::size_t count = 0;
  for (const bool polled : plan) count += polled ? 1 : 0;
  return count;
}

// n usable members ranked 1, 2, ... ms in the order given.
std::vector<PollMember> usableMembers(std::size_t n) {
  std::vector<PollMember> members(n);
  for (std::size_t i = 0; i < n; ++i) members[i] = {true, true, true, 0.001 * (i + 1)};
  return members;
}

TEST(PollPlan, ASmallPoolIsPolledWhole) {
  auto members = usableMembers(kPolledAtMost);
  for (auto& member : members) member.usable = false;
  EXPECT_EQ(polledCount(planPolls(members, 0)), kPolledAtMost);
  EXPECT_EQ(polledCount(planPolls(members, 8)), kPolledAtMost);
}

TEST(PollPlan, TooFewSurvivorsBringEveryMemberBack) {
  auto members = usableMembers(36);
  for (std::size_t i = kPolledAtMost; i < members.size(); ++i) members[i].polled = false;
  EXPECT_EQ(polledCount(planPolls(members, kSurvivorsNeeded - 1)), 36u);
  EXPECT_EQ(polledCount(planPolls(members, kSurvivorsNeeded)), kPolledAtMost);
}

TEST(PollPlan, KeepsTheBestRankedUsableOnes) {
  auto members = usableMembers(20);
  // Reverse the ranks: the last ten are the best.
  for (std::size_t i = 0; i < members.size(); ++i) members[i].rank = 0.001 * (20 - i);
  const auto plan = planPolls(members, 8);
  for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(plan[i], i >= 10) << i;
}

TEST(PollPlan, UsableOnesComeBeforeBetterRankedUnusableOnes) {
  auto members = usableMembers(20);
  for (std::size_t i = 0; i < 5; ++i) {
    members[i].usable = false;
    members[i].rank = 1e-6;
  }
  const auto plan = planPolls(members, 8);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(plan[i]) << i;
  EXPECT_EQ(polledCount(plan), kPolledAtMost);
}

// When fewer than ten are usable, the places left go to servers that may yet answer:
// one already polled and learning its server before a paused one, whatever the
// paused one's rank, and a dead one last.
TEST(PollPlan, PlacesLeftGoToLearningThenPausedThenDeadMembers) {
  std::vector<PollMember> members = usableMembers(8);
  members.push_back({false, true, true, 0.050});    // 8: polled, learning
  members.push_back({false, true, false, 0.001});   // 9: paused, well ranked
  members.push_back({false, true, false, kNan});    // 10: paused, never measured
  members.push_back({false, false, true, 0.0001});  // 11: dead
  for (int i = 0; i < 5; ++i) members.push_back({false, false, false, kNan});  // dead
  const auto plan = planPolls(members, 8);
  EXPECT_TRUE(plan[8]);
  EXPECT_TRUE(plan[9]);
  EXPECT_FALSE(plan[10]);
  EXPECT_FALSE(plan[11]);
}

// A polled member whose server went quiet gives its place to a paused one.
TEST(PollPlan, APausedMemberReplacesOneSilentLately) {
  std::vector<PollMember> members = usableMembers(9);
  members.push_back({false, true, true, 0.0001, true});  // 9: polled, silent lately
  members.push_back({false, true, false, 0.050});        // 10: paused
  const auto plan = planPolls(members, 8);
  EXPECT_FALSE(plan[9]);
  EXPECT_TRUE(plan[10]);
}

// Whatever the pool shows, a large pool with enough survivors polls exactly ten, and
// no paused member is chosen over a usable one that is left paused.
TEST(PollPlan, PollsTenAndNeverPassesOverAUsableMemberForAnUnusableOne) {
  netclock::platform::sim::Random random(3);
  for (int round = 0; round < 500; ++round) {
    std::vector<PollMember> members(11 + random.next() % 60);
    for (auto& member : members) {
      member.usable = random.uniform() < 0.5;
      member.mayYetAnswer = member.usable || random.uniform() < 0.7;
      member.polled = random.uniform() < 0.5;
      member.rank = random.uniform() < 0.1 ? kNan : random.uniform();
      member.silentLately = !member.usable && random.uniform() < 0.3;
    }
    const auto plan = planPolls(members, kSurvivorsNeeded);
    ASSERT_EQ(plan.size(), members.size());
    ASSERT_EQ(polledCount(plan), kPolledAtMost);
    bool usableLeftOut = false;
    bool unusableTaken = false;
    double worstTakenUsable = 0;
    double bestLeftUsable = INFINITY;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].usable && !plan[i]) {
        usableLeftOut = true;
        bestLeftUsable = std::fmin(bestLeftUsable, members[i].rank);
      }
      if (!members[i].usable && plan[i]) unusableTaken = true;
      if (members[i].usable && plan[i] && std::isfinite(members[i].rank)) {
        worstTakenUsable = std::fmax(worstTakenUsable, members[i].rank);
      }
    }
    EXPECT_FALSE(usableLeftOut && unusableTaken) << round;
    EXPECT_LE(worstTakenUsable, bestLeftUsable) << round;
  }
}

}  // namespace
