// SPDX-License-Identifier: MIT
// The C++ surface beside the fixed names: the standard clock type, subscriptions,
// the report observer, the clock's state and the reply fate.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "netclock/network_clock.h"
#include "netclock/notification_center.h"
#include "ntp/source_model.h"
#include "platform/time_source.h"
#include "platform/user_defaults.h"
#include "tests/support/clock_fixture.h"

namespace netclock::testing {
namespace {

// Drives a clock through simulated replies and ready-made associations, then checks what its
// public interface tells a caller. A report reaches the clock either through the scheduler, after
// an association accepts a reply, or by a direct call of netAssociationDidFinishGetTime. Setting a
// pool is enough to change the selection that state() shows, but the offset comes from the network
// only once a report has been handled. The saved offset lives in the standard defaults, outside
// the clock, so tests write it there and the clock picks it up.
static_assert(std::chrono::is_clock_v<netclock::network_clock>);
// Network time is wall time less an offset that can change, so it may step back, which a steady
// clock must never do.
static_assert(!netclock::network_clock::is_steady);

class PublicSurfaceTest : public ClockTest {
 protected:
  // An association of this clock's pool, reporting to it, with one accepted reply.
  std::shared_ptr<QNNetAssociation> reporting(double offset) {
    // The delegate and the pool are set before the reply, so that when the report arrives the
    // clock is the one told and already counts the association as a member.
    auto association = QNNetAssociation::initWithServerName(nextAddress());
    association->setDelegate(clock);
    // The pool is read, extended and set again, so a second call leaves the earlier association in
    // place and the two can disagree.
    auto pool = clock->timeAssociations();
    pool.push_back(association);
    clock->setTimeAssociations(pool);
    association->enable();
    acceptReply(*association, offset);
    // Runs what is due by the present moment, so that a report waiting on the scheduler is
    // delivered before the caller looks at the clock.
    world.scheduler.runUntil(world.clock.monotonic());
    return association;
  }

  std::shared_ptr<QNNetworkClock> clock = QNNetworkClock::init();
};

TEST_F(PublicSurfaceTest, NetworkClockNowIsTheSharedClocksNetworkTime) {
  ASSERT_TRUE(platform::UserDefaults::standard()->setDouble("kTimeOffsetKey", 2.5));
  const auto shared = QNNetworkClock::sharedNetworkClock();
  // Clears what earlier use may have left in the shared clock, so that the saved 2.5 s is what
  // answers.
  shared->reset();
  const std::chrono::system_clock::time_point now = netclock::network_clock::now();
  // A positive offset is taken away from wall time: 2.5 s saved puts network time 2500 ms behind.
  // The exact comparison needs both reads of the wall clock to give the same simulated time.
  EXPECT_EQ(platform::wallDateNow() - now, std::chrono::milliseconds(2500));
}

TEST_F(PublicSurfaceTest, SubscriptionEndsWithItsObject) {
  int calls = 0;
  {
    // The result must be held in a named object: a temporary would end the registration before the
    // post below.
    const Subscription subscription = NotificationCenter::defaultCenter().subscribe(
        "netclock.test.ping", [&](const std::string&) { ++calls; });
    NotificationCenter::defaultCenter().postNotificationName("netclock.test.ping");
    EXPECT_EQ(calls, 1);
  }
  NotificationCenter::defaultCenter().postNotificationName("netclock.test.ping");
  EXPECT_EQ(calls, 1);
}

TEST_F(PublicSurfaceTest, MovedSubscriptionKeepsTheRegistrationAndCancelEndsIt) {
  int calls = 0;
  Subscription first = NotificationCenter::defaultCenter().subscribe(
      "netclock.test.ping", [&](const std::string&) { ++calls; });
  // The registration moves and is not doubled: one post below must raise the count to 1, not 2.
  Subscription second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  NotificationCenter::defaultCenter().postNotificationName("netclock.test.ping");
  EXPECT_EQ(calls, 1);
  second.cancel();
  EXPECT_FALSE(second);
  NotificationCenter::defaultCenter().postNotificationName("netclock.test.ping");
  EXPECT_EQ(calls, 1);
}

TEST_F(PublicSurfaceTest, ReportObserverHearsEveryReportUntilItsSubscriptionEnds) {
  // Declared before the subscription, so it is destroyed after it and the observer never writes to
  // a dead vector.
  std::vector<double> heard;
  auto subscription =
      clock->addReportObserver([&](const std::shared_ptr<QNNetAssociation>& association) {
        heard.push_back(association->offset());
      });
  const auto trusted = reporting(0.010);
  // 40 ms away from the first, so the two do not agree; the clock stays synchronized from the
  // first report, yet the observer hears this one.
  const auto disagreeing = reporting(0.050);
  ASSERT_EQ(heard.size(), 2u) << "reports the clock does not keep are heard too";
  EXPECT_NEAR(heard[0], 0.010, 1e-6);
  EXPECT_NEAR(heard[1], 0.050, 1e-6);
  EXPECT_TRUE(clock->isSynchronized()) << "the clock handled the agreeing report itself";
  subscription.cancel();
  // The association still accepts replies and reports to its delegate; only the observer has gone,
  // so the count stays at 2.
  acceptReply(*trusted, 0.012);
  world.scheduler.runUntil(world.clock.monotonic());
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(PublicSurfaceTest, StateSaysWhereTheOffsetComesFrom) {
  ClockState state = clock->state();
  EXPECT_EQ(state.source, OffsetSource::None);
  EXPECT_EQ(state.offset, 0.0);
  EXPECT_EQ(state.trusted, 0);
  // With nothing known the bound is NaN, so the offset of 0 cannot be mistaken for an exact one.
  EXPECT_TRUE(std::isnan(state.errorBound));
  EXPECT_FALSE(state.saved.has_value());

  ASSERT_TRUE(platform::UserDefaults::standard()->setDouble("kTimeOffsetKey", 0.5));
  // The state is worked out anew on this call: nothing told the clock that the defaults had
  // changed.
  state = clock->state();
  EXPECT_EQ(state.source, OffsetSource::Saved);
  EXPECT_EQ(state.offset, 0.5);
  EXPECT_TRUE(std::isnan(state.errorBound)) << "no bound for a saved offset";
  ASSERT_TRUE(state.saved.has_value());
  EXPECT_EQ(state.saved->offset, 0.5);
  clock->setShouldUseSavedSynchronizedTime(false);
  state = clock->state();
  EXPECT_EQ(state.source, OffsetSource::None);
  EXPECT_TRUE(state.saved.has_value()) << "saved, though it does not answer";
  clock->setShouldUseSavedSynchronizedTime(true);

  const QNNetworkClock::Associations pool{trusted(1.0), trusted(1.0004), untrusted(),
                                          trusted(1.0008)};
  clock->setTimeAssociations(pool);
  state = clock->state();
  EXPECT_EQ(state.source, OffsetSource::Saved) << "no report reached the clock";
  EXPECT_EQ(state.selection, SelectionState::Agreed);
  EXPECT_EQ(state.candidates, 3);
  EXPECT_FALSE(state.synchronized);

  // One member's report is enough for the whole pool to be combined: 1.0, 1.0004 and 1.0008 give
  // 1.0004, and the untrusted member is left out.
  clock->netAssociationDidFinishGetTime(pool[0]);
  state = clock->state();
  EXPECT_EQ(state.source, OffsetSource::Network);
  EXPECT_NEAR(state.offset, 1.0004, 1e-6);
  EXPECT_EQ(state.trusted, 3);
  EXPECT_TRUE(state.synchronized);
  EXPECT_FALSE(state.holdover);

  // The servers now disagree: the agreed line answers on, as a holdover.
  clock->setTimeAssociations({trusted(1.0), trusted(2.0)});
  // Selection fields describe the new pool, where 1.0 and 2.0 have no majority, while the offset
  // is still the one agreed before.
  state = clock->state();
  EXPECT_EQ(state.source, OffsetSource::Network);
  EXPECT_EQ(state.selection, SelectionState::NoMajority);
  EXPECT_TRUE(state.holdover);
  EXPECT_NEAR(state.offset, 1.0004, 1e-6);
  EXPECT_EQ(state.trusted, 0);
}

// Associations of the pool by offset and root dispersion (in 1/65536 s).
struct BoundCase {
  const char* name;
  // A dispersion of 655 is 655/65536 s, about 10 ms; 1310 is about 20 ms and 1965 about 30 ms.
  std::vector<std::pair<double, std::uint32_t>> members;
  int trusted;
  std::size_t narrowest;  // the member whose interval bounds the others'
};

// When the combined members share one offset, the truth lies in the narrowest of their
// intervals: the clock's bound is never wider than that member's own.
TEST_F(PublicSurfaceTest, StatesErrorBoundIsWhereTheIntervalsOfThoseThatEnteredItMeet) {
  const BoundCase cases[] = {
      {"one association", {{0.5, 655}}, 1, 0},
      {"the narrowest of those that agree", {{0.5, 1965}, {0.5, 655}, {0.5, 1310}}, 3, 1},
      {"an outlier stays out", {{0.5, 1310}, {0.5, 655}, {3.0, 100}}, 2, 1},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the line agreed in one case could answer on as a holdover in the next.
    clock->reset();
    QNNetworkClock::Associations pool;
    for (const auto& [offset, dispersion] : c.members) pool.push_back(trusted(offset, dispersion));
    clock->setTimeAssociations(pool);
    clock->netAssociationDidFinishGetTime(pool[c.narrowest]);
    const ClockState state = clock->state();
    EXPECT_EQ(state.source, OffsetSource::Network);
    EXPECT_EQ(state.trusted, c.trusted);
    // In the outlier case the member at 3.0 has the smallest dispersion, 100, but it is not
    // combined, so member 1 sets the bound. The bound is taken at the world's present time, as the
    // state's is.
    const ntp::SourceModel narrowest = pool[c.narrowest]->sourceModel();
    const double now = std::chrono::duration<double>(world.clock.monotonic()).count();
    EXPECT_NEAR(state.errorBound, ntp::boundAt(narrowest, now), 1e-6);
  }
}

TEST_F(PublicSurfaceTest, NoMajorityGivesNoBoundAndSaysWhy) {
  // The offsets lie 2.5 s apart with dispersions of only about 10 and 30 ms, so neither supports
  // the other, and one of two is no majority. With no earlier agreement there is nothing to hold
  // over.
  const QNNetworkClock::Associations pool{trusted(0.5, 655), trusted(3.0, 1965)};
  clock->setTimeAssociations(pool);
  clock->netAssociationDidFinishGetTime(pool[0]);
  const ClockState state = clock->state();
  EXPECT_FALSE(state.synchronized);
  EXPECT_EQ(state.source, OffsetSource::None);
  EXPECT_EQ(state.selection, SelectionState::NoMajority);
  EXPECT_EQ(state.candidates, 2);
  EXPECT_TRUE(std::isnan(state.errorBound));
}

TEST_F(PublicSurfaceTest, ReplyFateIsAnEnumWithItsText) {
  auto association = QNNetAssociation::initWithServerName(nextAddress());
  EXPECT_EQ(association->replyFate(), ReplyFate::NoReply);
  association->enable();
  acceptReply(*association, 0.010);
  EXPECT_EQ(association->replyFate(), ReplyFate::Accepted);
  // The fate is that of the latest reply: the rejection replaces Accepted.
  rejectReply(*association);
  EXPECT_EQ(association->replyFate(), ReplyFate::StratumZero);
  EXPECT_EQ(association->lastReplyFate(), replyFateText(ReplyFate::StratumZero));
}

}  // namespace
}  // namespace netclock::testing
