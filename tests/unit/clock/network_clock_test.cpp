// SPDX-License-Identifier: MIT
// The clock's selection, pruning, fallback and report rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "clock/agreement.h"
#include "netclock/network_clock.h"
#include "netclock/notification_center.h"
#include "netclock/settings.h"
#include "platform/time_source.h"
#include "platform/user_defaults.h"
#include "tests/support/clock_fixture.h"

namespace netclock::testing {
namespace {

using Associations = QNNetworkClock::Associations;

class NetworkClockTest : public ClockTest {
 protected:
  void saveOffset(double offset) {
    ASSERT_TRUE(platform::UserDefaults::standard()->setDouble("kTimeOffsetKey", offset));
  }
  static bool contains(const Associations& pool, const std::shared_ptr<QNNetAssociation>& a) {
    return std::find(pool.begin(), pool.end(), a) != pool.end();
  }

  std::shared_ptr<QNNetworkClock> clock = QNNetworkClock::init();
};

TEST_F(NetworkClockTest, NewClockAnswersLocalTime) {
  EXPECT_EQ(clock->networkOffset(), 0.0);
  EXPECT_EQ(clock->networkTime(), platform::wallDateNow());
  EXPECT_FALSE(clock->isSynchronized());
  EXPECT_FALSE(clock->savedOffset().has_value());
}

TEST_F(NetworkClockTest, EmptyPoolFallsBackOnTheSavedOffset) {
  saveOffset(2.5);
  EXPECT_EQ(clock->networkOffset(), 2.5);
  EXPECT_EQ(platform::wallDateNow() - clock->networkTime(), std::chrono::milliseconds(2500));
  EXPECT_EQ(clock->savedOffset(), 2.5);
  clock->setShouldUseSavedSynchronizedTime(false);
  EXPECT_EQ(clock->networkOffset(), 0.0);
}

// Candidates that agree do not answer before a report of theirs synchronised the
// clock; then their combined line does, whatever the saved offset holds.
TEST_F(NetworkClockTest, AgreedPoolAnswersOnlyOnceSynchronised) {
  saveOffset(100.0);
  const Associations pool{trusted(1.0), trusted(1.0004), trusted(1.0008)};
  clock->setTimeAssociations(pool);
  EXPECT_EQ(clock->networkOffset(), 100.0) << "agreed, but not synchronised yet";
  clock->netAssociationDidFinishGetTime(pool[0]);
  EXPECT_NEAR(clock->networkOffset(), 1.0004, 1e-6);
  EXPECT_EQ(clock->state().trusted, 3);
}

// Network time runs on the monotonic clock: a step of the wall clock, read before the
// clock hears of it, moves the offset by the step and network time not at all.
TEST_F(NetworkClockTest, AStepOfTheLocalClockCannotMoveNetworkTime) {
  const Associations pool{trusted(0.5), trusted(0.5002)};
  clock->setTimeAssociations(pool);
  clock->netAssociationDidFinishGetTime(pool[0]);
  const QNNetworkClock::Date before = clock->networkTime();
  const double offsetBefore = clock->networkOffset();
  world.clock.stepWall(std::chrono::seconds(1));
  EXPECT_EQ(clock->networkTime(), before);
  EXPECT_NEAR(clock->networkOffset(), offsetBefore + 1.0, 1e-6);
}

TEST_F(NetworkClockTest, OnlyTheEightOfLeastRootDistanceAreCandidates) {
  Associations pool;
  // Dispersions rise with the offsets; the two worst carry offsets that would show.
  for (int i = 0; i < 8; ++i) pool.push_back(trusted(1.0, 100u + static_cast<unsigned>(i)));
  pool.push_back(trusted(50.0, 3000));
  pool.push_back(trusted(70.0, 2000));
  std::reverse(pool.begin(), pool.end());
  clock->setTimeAssociations(pool);
  clock->netAssociationDidFinishGetTime(pool.back());
  EXPECT_NEAR(clock->networkOffset(), 1.0, 1e-6);
  EXPECT_EQ(clock->state().candidates, 8);
  EXPECT_EQ(clock->timeAssociations().size(), 10u);
}

// The sort descriptors order the walk, and so which untrusted members are pruned
// (below); the candidates are chosen by their root distance whatever the order.
TEST_F(NetworkClockTest, SortDescriptorsDoNotChooseTheCandidates) {
  Associations pool;
  for (int i = 0; i < 8; ++i) pool.push_back(trusted(1.0, 100u + static_cast<unsigned>(i)));
  // Within its error bound of the others, but the furthest server of all.
  pool.push_back(trusted(1.008, 3000));
  clock->setTimeAssociations(pool);
  clock->netAssociationDidFinishGetTime(pool.front());
  EXPECT_NEAR(clock->networkOffset(), 1.0, 1e-6);
  clock->setSortDescriptors({QNSortDescriptor("dispersion", false)});
  EXPECT_NEAR(clock->networkOffset(), 1.0, 1e-6);
  EXPECT_EQ(clock->state().candidates, 8);
}

TEST_F(NetworkClockTest, PrunesUntrustedMembersDownToEight) {
  auto first = untrusted(10), second = untrusted(20), third = untrusted(30);
  Associations pool{first, second, third};
  for (int i = 0; i < 7; ++i) pool.push_back(trusted(2.0, 100u + static_cast<unsigned>(i)));
  clock->setTimeAssociations(pool);

  // The pool was walked when the clock published its model for the new pool.
  const Associations after = clock->timeAssociations();
  EXPECT_EQ(after.size(), 8u);
  EXPECT_FALSE(contains(after, first));
  EXPECT_FALSE(contains(after, second));
  EXPECT_TRUE(contains(after, third));
  EXPECT_FALSE(first->active()) << "a pruned association is finished";
  EXPECT_FALSE(second->active());
  EXPECT_TRUE(third->active());
  clock->netAssociationDidFinishGetTime(pool.back());
  EXPECT_NEAR(clock->networkOffset(), 2.0, 1e-6);
}

TEST_F(NetworkClockTest, SmallPoolsAndInactiveMembersAreNotPruned) {
  Associations eight;
  for (int i = 0; i < 4; ++i) eight.push_back(untrusted());
  for (int i = 0; i < 4; ++i) eight.push_back(trusted(1.0));
  clock->setTimeAssociations(eight);
  EXPECT_EQ(clock->timeAssociations().size(), 8u);

  saveOffset(4.0);
  Associations idle;
  for (int i = 0; i < 12; ++i) idle.push_back(inactive());
  clock->setTimeAssociations(idle);
  EXPECT_EQ(clock->networkOffset(), 4.0);
  EXPECT_EQ(clock->timeAssociations().size(), 12u);
}

// A plain run saved -2.5 s; an authenticated-only clock must not answer with it.
TEST_F(NetworkClockTest, AuthenticatedOnlyNeverAnswersFromAPlainSavedOffset) {
  saveOffset(-2.5);
  const auto saved = clock->savedOffsetRecord();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->offset, -2.5);
  EXPECT_FALSE(saved->savedAt.has_value()) << "stored without its time, as by an older version";
  EXPECT_FALSE(saved->authenticated);

  setAuthenticatedOnly(true);
  EXPECT_EQ(clock->networkOffset(), 0.0);
  EXPECT_EQ(clock->state().source, OffsetSource::None);
  ASSERT_TRUE(
      platform::UserDefaults::standard()->setDouble("kTimeOffsetAuthenticatedKey", 1.0));
  EXPECT_EQ(clock->networkOffset(), -2.5) << "an authenticated saved offset answers";
  EXPECT_EQ(clock->state().source, OffsetSource::Saved);
  setAuthenticatedOnly(false);
}

class ReportTest : public NetworkClockTest {
 protected:
  void SetUp() override {
    NetworkClockTest::SetUp();
    NotificationCenter::defaultCenter().addObserver(this, kQNNetworkTimeSyncCompleteNotification,
                                                    [this](const std::string&) {
                                                      ++notifications;
                                                      flagWhenNotified = clock->isSynchronized();
                                                    });
  }
  void TearDown() override { NotificationCenter::defaultCenter().removeObserver(this); }

  int notifications = 0;
  bool flagWhenNotified = true;
};

TEST_F(ReportTest, FirstAgreeingReportPostsOnceAndEveryOneIsSaved) {
  auto a = trusted(1.5), b = trusted(1.5005);
  clock->setTimeAssociations({a, b});
  clock->netAssociationDidFinishGetTime(a);
  clock->netAssociationDidFinishGetTime(b);
  EXPECT_EQ(notifications, 1);
  EXPECT_FALSE(flagWhenNotified) << "observers run before the flag is set";
  EXPECT_TRUE(clock->isSynchronized());
  ASSERT_TRUE(clock->savedOffset().has_value());
  EXPECT_NEAR(*clock->savedOffset(), 1.5005, 1e-9) << "the association's own offset";
}

TEST_F(ReportTest, TheSavedOffsetKeepsWhenAndFromWhatKindOfServer) {
  auto association = trusted(0.5);
  clock->setTimeAssociations({association});
  clock->netAssociationDidFinishGetTime(association);
  const auto saved = clock->savedOffsetRecord();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->offset, association->offset());
  ASSERT_TRUE(saved->savedAt.has_value());
  EXPECT_LT(std::chrono::abs(*saved->savedAt - platform::wallDateNow()),
            std::chrono::microseconds(1));
  EXPECT_FALSE(saved->authenticated) << "a plain association";
}

struct AgreementCase {
  const char* name;
  std::vector<double> offsets;  // of the pool's trusted associations, one sample each
  double networkOffset;         // once an agreeing report synchronised the clock
  std::vector<bool> agreeing;   // per association: its report is saved and announced
  int silent = 0;               // further associations of the pool, not answered yet
};

class AgreementTest : public ReportTest, public ::testing::WithParamInterface<AgreementCase> {};

TEST_P(AgreementTest, OnlyTheClusterSetsTheTimeAndIsSaved) {
  const AgreementCase& c = GetParam();
  Associations pool;
  for (const double offset : c.offsets) pool.push_back(trusted(offset));
  Associations withSilent = pool;
  for (int i = 0; i < c.silent; ++i) withSilent.push_back(inactive());
  clock->setTimeAssociations(withSilent);
  EXPECT_EQ(clock->networkOffset(), 0.0) << "nothing unagreed is answered";
  for (std::size_t i = 0; i < pool.size(); ++i) {
    SCOPED_TRACE(c.offsets[i]);
    platform::UserDefaults::standard()->removeObject("kTimeOffsetKey");
    EXPECT_EQ(clock->agreesWithNetwork(*pool[i]), c.agreeing[i]);
    clock->netAssociationDidFinishGetTime(pool[i]);
    EXPECT_EQ(clock->savedOffset().has_value(), c.agreeing[i]);
    if (c.agreeing[i]) {
      EXPECT_EQ(*clock->savedOffset(), pool[i]->offset());
    }
  }
  const bool anyAgreed = std::find(c.agreeing.begin(), c.agreeing.end(), true) != c.agreeing.end();
  EXPECT_EQ(notifications, anyAgreed ? 1 : 0);
  EXPECT_NEAR(clock->networkOffset(), anyAgreed ? c.networkOffset : 0.0, 1e-6);
}

// Each sample's interval here is about +-13 ms: its root dispersion of 10 ms, half its
// root delay and a millisecond of error (its round trip is near 0).
INSTANTIATE_TEST_SUITE_P(
    Pools, AgreementTest,
    ::testing::Values(
        AgreementCase{"OneAloneInItsPoolAgreesWithItself", {0.25}, 0.25, {true}},
        // The other may yet answer, and disagree: one server alone does not set the time.
        AgreementCase{"OneOfTwoIsNotEnough", {0.25}, 0.0, {false}, 1},
        AgreementCase{"TwoOfThreeAreEnough", {0.25, 0.2502}, 0.2501, {true, true}, 1},
        // Two that agree, and a third that may yet answer, while clustering could still
        // tell which of the two is an outlier: the clock waits for the third.
        AgreementCase{"TwoApartWaitForTheThird", {0.0, 0.015}, 0.0, {false, false}, 1},
        // No mean of disagreeing servers: the clock is not synchronised at all.
        AgreementCase{"FarApartHaveNoMajority", {1.0, 2.0, 6.0}, 0.0, {false, false, false}},
        AgreementCase{"TwoThatDisagreeHaveNoMajority", {0.0, 0.1}, 0.0, {false, false}},
        AgreementCase{
            "OneLiarIsOutvoted", {0.0, 0.0005, -0.0005, 0.1}, 0.0, {true, true, true, false}},
        AgreementCase{"LiarsOnBothSidesAreOutvoted",
                      {-0.1, 0.0002, 0.0, -0.0002, 0.1},
                      0.0,
                      {false, true, true, true, false}},
        // A liar 8 ms off lies within the others' bounds: clustering drops it.
        AgreementCase{"LiarWithinTheBoundsIsClusteredOut",
                      {0.0, 0.0002, -0.0002, 0.008},
                      0.0,
                      {true, true, true, false}},
        // 0 and 36 ms are further apart than their bounds, but both meet 18 ms's.
        AgreementCase{"ChainMeetingOnOneStretch", {0.0, 0.018, 0.036}, 0.018, {true, true, true}},
        // 0 and 50 ms share no offset; 15 ms meets only 0 ms: two of three agree, and
        // their line keeps to where both their intervals meet.
        AgreementCase{"TwoOfThreeMeet", {0.0, 0.015, 0.050}, 0.0075, {true, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// While the build may still append associations, the first one is not the pool's
// only one: its reply can come before the second address is in the pool.
struct ToComeCase {
  const char* name;
  QNServerListProgress progress;
  std::size_t appended;
  std::size_t toCome;
};

class AssociationsToComeTest : public ::testing::TestWithParam<ToComeCase> {};

TEST_P(AssociationsToComeTest, CountsWhatTheBuildMayStillAppend) {
  const ToComeCase& c = GetParam();
  EXPECT_EQ(clock::associationsToCome(c.progress, c.appended), c.toCome);
}

QNServerListProgress building(std::size_t listed, std::size_t tried, std::size_t addresses,
                              bool finished = false) {
  QNServerListProgress progress;
  progress.namesListed = listed;
  progress.namesTried = tried;
  progress.namesResolved = tried;
  progress.addresses = addresses;
  progress.finished = finished;
  return progress;
}

INSTANTIATE_TEST_SUITE_P(
    Builds, AssociationsToComeTest,
    ::testing::Values(ToComeCase{"NothingReportedYet", QNServerListProgress{}, 0, 0},
                      ToComeCase{"FinishedWithOneAddress", building(1, 1, 1, true), 1, 0},
                      ToComeCase{"FinishedWithTwoOneRefused", building(2, 2, 2, true), 1, 0},
                      ToComeCase{"SecondAddressNotAppendedYet", building(2, 2, 2), 1, 1},
                      ToComeCase{"AllAppendedNotMarkedFinished", building(1, 1, 1), 1, 0},
                      ToComeCase{"NamesLeftToResolve", building(3, 1, 1), 1, 1},
                      ToComeCase{"ResolvedAddressesWaiting", building(3, 3, 5), 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReportTest, UntrustedOrInactiveReportsChangeNothing) {
  clock->netAssociationDidFinishGetTime(untrusted());
  clock->netAssociationDidFinishGetTime(inactive());
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(clock->savedOffset().has_value());
  EXPECT_FALSE(clock->isSynchronized());
}

TEST_F(ReportTest, ResetArmsTheNotificationAgain) {
  auto first = trusted(1.0);
  clock->setTimeAssociations({first});
  clock->netAssociationDidFinishGetTime(first);
  clock->reset();
  EXPECT_FALSE(clock->isSynchronized());
  auto second = trusted(1.0);
  clock->setTimeAssociations({second});
  clock->netAssociationDidFinishGetTime(second);
  EXPECT_EQ(notifications, 2);
}

TEST_F(ReportTest, ReportsArriveOnTheMainQueueFromThePool) {
  auto association = QNNetAssociation::initWithServerName("192.0.2.200");
  association->enable();
  association->setDelegate(clock);
  clock->setTimeAssociations({association});
  acceptReply(*association, 0.75);
  EXPECT_EQ(notifications, 0) << "the report is queued, not called in place";
  world.scheduler.runUntil(world.clock.monotonic());
  EXPECT_EQ(notifications, 1);
  ASSERT_TRUE(clock->savedOffset().has_value());
  EXPECT_NEAR(*clock->savedOffset(), 0.75, 1e-9);
}

TEST_F(NetworkClockTest, FinishKeepsThePoolAndResetEmptiesIt) {
  auto a = trusted(1.0), b = trusted(2.0);
  a->setDelegate(clock);
  clock->setTimeAssociations({a, b});
  clock->finishAssociations();
  EXPECT_EQ(clock->timeAssociations().size(), 2u);
  EXPECT_FALSE(a->active());
  EXPECT_EQ(a->delegate(), nullptr);
  EXPECT_TRUE(a->trusty()) << "finish keeps the trust decision";
  clock->reset();
  EXPECT_TRUE(clock->timeAssociations().empty());
}

TEST_F(NetworkClockTest, SharedClockIsOneObject) {
  EXPECT_EQ(QNNetworkClock::sharedNetworkClock(), QNNetworkClock::sharedNetworkClock());
  EXPECT_NE(QNNetworkClock::sharedNetworkClock(), clock);
}

}  // namespace
}  // namespace netclock::testing
