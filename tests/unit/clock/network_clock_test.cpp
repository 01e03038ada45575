// The clock's mean, pruning, fallback and report rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "netclock/network_clock.h"
#include "netclock/notification_center.h"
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

TEST_F(NetworkClockTest, MeanOfTrustedOffsetsIgnoresTheSavedOne) {
  saveOffset(100.0);
  clock->setTimeAssociations({trusted(1.0), trusted(2.0), trusted(6.0)});
  EXPECT_NEAR(clock->networkOffset(), 3.0, 1e-9);
}

TEST_F(NetworkClockTest, OnlyTheEightLowestDispersionsEnterTheMean) {
  Associations pool;
  // Dispersions rise with the offsets; the two worst carry offsets that would show.
  for (int i = 0; i < 8; ++i) pool.push_back(trusted(1.0, 100u + static_cast<unsigned>(i)));
  pool.push_back(trusted(50.0, 3000));
  pool.push_back(trusted(70.0, 2000));
  std::reverse(pool.begin(), pool.end());
  clock->setTimeAssociations(pool);
  EXPECT_NEAR(clock->networkOffset(), 1.0, 1e-9);
  EXPECT_EQ(clock->timeAssociations().size(), 10u);
}

TEST_F(NetworkClockTest, SortDescriptorsChooseTheOrder) {
  Associations pool;
  for (int i = 0; i < 8; ++i) pool.push_back(trusted(1.0, 100u + static_cast<unsigned>(i)));
  pool.push_back(trusted(10.0, 3000));
  clock->setTimeAssociations(pool);
  clock->setSortDescriptors({QNSortDescriptor("dispersion", false)});
  // Descending: the worst server comes first and seven of the others follow it.
  EXPECT_NEAR(clock->networkOffset(), (10.0 + 7.0) / 8.0, 1e-9);
}

TEST_F(NetworkClockTest, PrunesUntrustedMembersDownToEight) {
  auto first = untrusted(10), second = untrusted(20), third = untrusted(30);
  Associations pool{first, second, third};
  for (int i = 0; i < 7; ++i) pool.push_back(trusted(2.0, 100u + static_cast<unsigned>(i)));
  clock->setTimeAssociations(pool);

  EXPECT_NEAR(clock->networkOffset(), 2.0, 1e-9);
  const Associations after = clock->timeAssociations();
  EXPECT_EQ(after.size(), 8u);
  EXPECT_FALSE(contains(after, first));
  EXPECT_FALSE(contains(after, second));
  EXPECT_TRUE(contains(after, third));
  EXPECT_FALSE(first->active()) << "a pruned association is finished";
  EXPECT_FALSE(second->active());
  EXPECT_TRUE(third->active());
}

TEST_F(NetworkClockTest, SmallPoolsAndInactiveMembersAreNotPruned) {
  Associations eight;
  for (int i = 0; i < 4; ++i) eight.push_back(untrusted());
  for (int i = 0; i < 4; ++i) eight.push_back(trusted(1.0));
  clock->setTimeAssociations(eight);
  clock->networkOffset();
  EXPECT_EQ(clock->timeAssociations().size(), 8u);

  saveOffset(4.0);
  Associations idle;
  for (int i = 0; i < 12; ++i) idle.push_back(inactive());
  clock->setTimeAssociations(idle);
  EXPECT_EQ(clock->networkOffset(), 4.0);
  EXPECT_EQ(clock->timeAssociations().size(), 12u);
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

TEST_F(ReportTest, FirstTrustedReportPostsOnceAndEveryOneIsSaved) {
  auto a = trusted(1.5), b = trusted(-0.25);
  clock->netAssociationDidFinishGetTime(a);
  clock->netAssociationDidFinishGetTime(b);
  EXPECT_EQ(notifications, 1);
  EXPECT_FALSE(flagWhenNotified) << "observers run before the flag is set";
  EXPECT_TRUE(clock->isSynchronized());
  ASSERT_TRUE(clock->savedOffset().has_value());
  EXPECT_NEAR(*clock->savedOffset(), -0.25, 1e-9);
}

TEST_F(ReportTest, UntrustedOrInactiveReportsChangeNothing) {
  clock->netAssociationDidFinishGetTime(untrusted());
  clock->netAssociationDidFinishGetTime(inactive());
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(clock->savedOffset().has_value());
  EXPECT_FALSE(clock->isSynchronized());
}

TEST_F(ReportTest, ResetArmsTheNotificationAgain) {
  clock->netAssociationDidFinishGetTime(trusted(1.0));
  clock->reset();
  EXPECT_FALSE(clock->isSynchronized());
  clock->netAssociationDidFinishGetTime(trusted(1.0));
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
