// SPDX-License-Identifier: MIT
// The filter as the association wires it, on the simulated platform: the offset read
// from the line between polls, a step of the wall clock, the instants of the samples
// and the source model given to the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "netclock/net_association.h"
#include "ntp/source_model.h"
#include "platform/sim/sim_world.h"
#include "tests/support/association_state.h"
#include "tests/support/ntp_reply.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kServer[] = "192.0.2.1";
constexpr double k200Ppm = 200e-6;

double secondsOf(std::chrono::nanoseconds t) {
  return std::chrono::duration<double>(t).count();
}

class AssociationFilterTest : public ::testing::Test {
 protected:
  AssociationFilterTest() {
    useTemporaryDefaults("netclock-association-filter-tests");
    // A server that never answers: the test's crafted replies are the only ones.
    world.network.addServer(kServer, 123,
                            [](const platform::sim::SimRequest&, platform::sim::SimReplier&) {});
    association->enable();
  }

  double monotonicNow() const { return secondsOf(world.clock.monotonic()); }

  // The local clock drifts 200 ppm ahead of the server: eight replies 16 s apart,
  // the last one now.
  void drift() {
    for (int i = 0; i < 8; ++i) {
      if (i > 0) world.scheduler.runFor(16s);
      acceptReply(*association, 0.005 + k200Ppm * 16.0 * i);
    }
  }

  platform::sim::SimWorld world{5};
  std::shared_ptr<QNNetAssociation> association = QNNetAssociation::initWithServerName(kServer);
};

TEST_F(AssociationFilterTest, OffsetFollowsTheLineBetweenPolls) {
  drift();
  EXPECT_NEAR(association->offset(), 0.005 + k200Ppm * 112.0, 1e-9);
  EXPECT_TRUE(association->trusty()) << "the drifting samples agree about their line";
  world.scheduler.runFor(10s);
  EXPECT_NEAR(association->offset(), 0.005 + k200Ppm * 122.0, 1e-9);
  EXPECT_NEAR(association->reading().offset, association->offset(), 1e-12);
}

TEST_F(AssociationFilterTest, AWallClockStepMovesTheOffsetAtOnceAndTheModelNot) {
  drift();
  const double before = association->offset();
  const netclock::ntp::SourceModel model = association->sourceModel();
  world.stepWallClock(std::chrono::seconds(1));
  EXPECT_NEAR(association->offset(), before + 1.0, 1e-9);
  const netclock::ntp::SourceModel after = association->sourceModel();
  EXPECT_EQ(after.offset, model.offset);
  EXPECT_EQ(after.sampleTime, model.sampleTime);

  // Measured on the stepped clock, the next sample lies on the same line.
  world.scheduler.runFor(16s);
  acceptReply(*association, 1.0 + 0.005 + k200Ppm * 128.0);
  EXPECT_TRUE(association->trusty());
  EXPECT_NEAR(association->sourceModel().rate, k200Ppm, 1e-9);
  EXPECT_NEAR(association->offset(), 1.0 + 0.005 + k200Ppm * 128.0, 1e-9);
}

TEST_F(AssociationFilterTest, TheModelIsTheLineAgainstTheMonotonicClock) {
  drift();
  const netclock::ntp::SourceModel model = association->sourceModel();
  EXPECT_EQ(model.sampleTime, monotonicNow());
  EXPECT_NEAR(model.rate, k200Ppm, 1e-9);
  EXPECT_NEAR(model.jitter, 0.0, 1e-9);
  EXPECT_EQ(model.rootDistance, association->serverFacts().errorBound);
  EXPECT_TRUE(model.usable);
  EXPECT_FALSE(model.authenticated);
  // Monotonic minus server, read now, and the wall clock's lead give the offset.
  world.scheduler.runFor(5s);
  const timespec wall = world.clock.wallClock();
  const double wallAhead =
      static_cast<double>(wall.tv_sec) + 1e-9 * static_cast<double>(wall.tv_nsec) - monotonicNow();
  // The model's offset is some 1.7e9 s, held to a quarter of a microsecond.
  EXPECT_NEAR(netclock::ntp::offsetAt(model, monotonicNow()) + wallAhead, association->offset(),
              1e-6);
}

TEST_F(AssociationFilterTest, NoModelToUseBeforeASampleNorAfterFinish) {
  const netclock::ntp::SourceModel none = association->sourceModel();
  EXPECT_FALSE(none.usable);
  EXPECT_TRUE(std::isnan(none.sampleTime));
  EXPECT_TRUE(std::isnan(netclock::ntp::boundAt(none, monotonicNow())));
  acceptReply(*association, 0.010);
  EXPECT_TRUE(association->sourceModel().usable);
  association->finish();
  EXPECT_FALSE(association->sourceModel().usable);
}

// The kernel stamps a reply as it arrives; it is decoded later. The sample stands for
// half its round trip before that stamp.
TEST_F(AssociationFilterTest, ASampleStandsForHalfItsRoundTripBeforeItsReceiveStamp) {
  // Past the start burst (four requests at most 2.5 + 3 x 3.75 s in), so that no poll
  // of the association's own comes in between: the next is 15 s after the fourth.
  world.scheduler.runFor(14s);
  const double sent = monotonicNow();
  const auto request = association->createPacket();
  ReplyFields fields;
  fields.origin = requestTransmitTime(request.data());
  fields.receive = fields.transmit = addSeconds(fields.origin, 0.5);
  fields.reference = addSeconds(fields.transmit, -16.0);
  world.scheduler.runFor(3s);
  association->decodePacket(encodeReply(fields), addSeconds(fields.origin, 1.0));
  ASSERT_EQ(association->lastReplyFate(), "accepted");
  EXPECT_NEAR(association->roundtrip(), 1.0, 1e-9);
  EXPECT_NEAR(association->sourceModel().sampleTime, sent + 0.5, 1e-6);
  EXPECT_NEAR(association->offset(), 0.0, 1e-9);
}

}  // namespace
}  // namespace netclock::testing
