// SPDX-License-Identifier: MIT
// Tests of the reach register: what each settled request shifts in, and when a
// server counts as reachable or as one that may yet answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntp/reachability.h"

namespace {

using netclock::ntp::mayYetAnswer;
using netclock::ntp::Reach;
using netclock::ntp::reachable;
using netclock::ntp::settle;

// Settles requests in turn: '1' answered, '0' not, oldest first.
Reach after(const std::string& history) {
  Reach reach;
  for (const char c : history) reach = settle(reach, c == '1');
  return reach;
}

struct ReachCase {
  const char* name;
  const char* history;
  unsigned bits;
  bool reachable;
  bool mayYetAnswer;
  bool silentLately;
};

class ReachRegister : public testing::TestWithParam<ReachCase> {};

TEST_P(ReachRegister, FollowsTheSettledRequests) {
  const Reach reach = after(GetParam().history);
  EXPECT_EQ(reach.bits, GetParam().bits);
  EXPECT_EQ(reachable(reach), GetParam().reachable);
  EXPECT_EQ(mayYetAnswer(reach), GetParam().mayYetAnswer);
  EXPECT_EQ(netclock::ntp::silentLately(reach), GetParam().silentLately);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, ReachRegister,
    testing::Values(ReachCase{"NothingSettled", "", 0x00, false, true, false},
                    ReachCase{"FirstAnswered", "1", 0x01, true, true, false},
                    ReachCase{"FirstMissed", "0", 0x00, false, false, true},
                    ReachCase{"MissedThenAnswered", "01", 0x01, true, true, false},
                    ReachCase{"AnsweredThenMissed", "10", 0x02, true, true, false},
                    ReachCase{"AnsweredThenTwoMissed", "100", 0x04, true, true, true},
                    ReachCase{"AnsweredThenSevenMissed", "10000000", 0x80, true, true, true},
                    ReachCase{"AnsweredThenEightMissed", "100000000", 0x00, false, false, true},
                    ReachCase{"EightAnswered", "11111111", 0xFF, true, true, false},
                    ReachCase{"NineAnsweredKeepEight", "111111111", 0xFF, true, true, false},
                    ReachCase{"Alternating", "10101010", 0xAA, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReachRegister, TheNewestRequestIsBitZeroAndTheEighthNewestBitSeven) {
  for (int age = 0; age < 8; ++age) {
    Reach reach = settle(Reach{}, true);
    for (int i = 0; i < age; ++i) reach = settle(reach, false);
    EXPECT_EQ(reach.bits, 1u << age) << age;
  }
}

TEST(ReachRegister, TheSettledCountSaturates) {
  Reach reach;
  for (int i = 0; i < 1000; ++i) reach = settle(reach, i % 3 == 0);
  EXPECT_EQ(reach.settled, 255);
  EXPECT_EQ(settle(reach, true).settled, 255);
}

// Whatever came before, a server that answers now may answer again, and one that
// has missed eight in a row is out until it answers.
TEST(ReachRegister, AnAnswerAlwaysBringsAServerBackAndEightMissesAlwaysCountItOut) {
  for (unsigned history = 0; history < 256; ++history) {
    Reach reach;
    for (int bit = 7; bit >= 0; --bit) reach = settle(reach, (history >> bit & 1u) != 0);
    EXPECT_TRUE(mayYetAnswer(settle(reach, true))) << history;
    Reach silent = reach;
    for (int i = 0; i < 8; ++i) silent = settle(silent, false);
    EXPECT_FALSE(mayYetAnswer(silent)) << history;
  }
}

}  // namespace
