// SPDX-License-Identifier: MIT
// Why a clock whose servers answer is not synchronised: what its selection made of
// the candidates, in the wait's detail.
#include <gtest/gtest.h>

#include <string>

#include "clock/sync_status.h"
#include "netclock/network_clock.h"
#include "tests/support/clock_fixture.h"

namespace netclock::testing {
namespace {

// Checks the status and detail text that clock::unsynchronizedStatus gives when the candidates
// yield no agreed time. Two tests fill in a ClockState by hand, which tests the wording apart from
// the selection. The last takes the state from a real clock, which ties the selection's outcome to
// the same wording. The server list from built() is already finished in all of them.
class SyncStatusTest : public ClockTest {
 protected:
  // Models one address per name, so built(3) is three names, all resolved, and three addresses.
  QNServerListProgress built(std::size_t addresses) {
    QNServerListProgress progress;
    progress.namesListed = progress.namesTried = progress.namesResolved = addresses;
    progress.addresses = addresses;
    progress.finished = true;
    return progress;
  }
};

TEST_F(SyncStatusTest, NoMajoritySaysSo) {
  const QNNetworkClock::Associations pool{trusted(0.5), trusted(3.0), trusted(6.0)};
  ClockState state;
  state.selection = SelectionState::NoMajority;
  state.candidates = 3;
  const auto reason = clock::unsynchronizedStatus(built(3), pool, false, state);
  EXPECT_EQ(reason.status, SyncStatus::NoTrustedServer);
  EXPECT_EQ(reason.detail,
            "3 servers trusted, but no more than half of them agree on one offset within their "
            "error bounds");
}

TEST_F(SyncStatusTest, OneServerAloneWaitsForTheOthers) {
  // One of the two associations is trusted, hence candidates = 1, while the 2 in the expected
  // detail matches built(2).
  const QNNetworkClock::Associations pool{trusted(0.5), inactive()};
  ClockState state;
  state.selection = SelectionState::AwaitingOthers;
  state.candidates = 1;
  const auto reason = clock::unsynchronizedStatus(built(2), pool, false, state);
  EXPECT_EQ(reason.status, SyncStatus::NoTrustedServer);
  EXPECT_EQ(reason.detail,
            "only 1 server trusted, while others of the 2 server addresses may "
            "still answer");
}

// The clock's own state carries the selection's word: two servers far apart.
TEST_F(SyncStatusTest, TheStateNamesTheSelectionsOutcome) {
  const auto clockUnderTest = QNNetworkClock::init();
  // More than half of two candidates means both, so two that disagree leave no majority.
  const QNNetworkClock::Associations pool{trusted(0.5), trusted(3.0)};
  clockUnderTest->setTimeAssociations(pool);
  const ClockState state = clockUnderTest->state();
  EXPECT_EQ(state.selection, SelectionState::NoMajority);
  EXPECT_EQ(state.candidates, 2);
  EXPECT_EQ(clock::unsynchronizedStatus(built(2), pool, false, state).detail,
            "2 servers trusted, but no more than half of them agree on one offset within their "
            "error bounds");
}

}  // namespace
}  // namespace netclock::testing
