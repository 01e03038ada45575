// SPDX-License-Identifier: MIT
// The whole clock on virtual time: synchronize, simulated servers, networkDate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "netclock/network_clock.h"
#include "netclock/notification_center.h"
#include "netclock/server_list.h"
#include "netclock/settings.h"
#include "platform/sim/sim_world.h"
#include "platform/time_source.h"
#include "platform/user_defaults.h"
#include "tests/support/case_names.h"
#include "tests/support/clock_simulation.h"
#include "tests/support/sim_ntp_server.h"
#include "tests/support/text.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;
// The three servers share one offset, so whatever error remains comes from the paths. The opposite
// signs of a's and b's asymmetry push their samples to opposite sides of 0.350, and c's path is
// given none.
TEST_F(ClockSimulation, ConvergesWithinHalfTheAsymmetry) {
  const double trueOffset = 0.350;
  addServer("a.example", "198.51.100.1", {.trueOffset = trueOffset},
            {.delaySeconds = 0.020, .asymmetrySeconds = 0.004});
  addServer("b.example", "198.51.100.2", {.trueOffset = trueOffset},
            {.delaySeconds = 0.005, .asymmetrySeconds = -0.002});
  addServer("c.example", "2001:db8::3", {.trueOffset = trueOffset}, {.delaySeconds = 0.050});
  useHostsFile("a.example\nb.example\nc.example\n");
  synchronizeAndRun(10min);

  ASSERT_EQ(clock->timeAssociations().size(), 3u);
  for (const auto& association : clock->timeAssociations()) {
    EXPECT_TRUE(association->active()) << association->server();
    EXPECT_TRUE(association->trusty()) << association->server();
  }
  EXPECT_TRUE(clock->isSynchronized());
  // The worst path is 4 ms asymmetric: each sample errs by half of it.
  EXPECT_NEAR(clock->networkOffset(), trueOffset, 0.002 + 10e-6);
  // Compares full times, not just offsets, so a network time put together wrongly from a right
  // offset would fail here.
  EXPECT_NEAR(seconds(clock->networkTime()), trueNetworkSeconds(world.clock, trueOffset),
              0.002 + 10e-6);
}

// Loss thins out the samples and jitter spreads them. The second, plain server gives the pool a
// steady source beside the lossy one.
TEST_F(ClockSimulation, LossyAndJitteryLinksStillConverge) {
  const double trueOffset = -1.5;
  addServer("lossy.example", "198.51.100.10", {.trueOffset = trueOffset},
            {.delaySeconds = 0.030, .jitterSeconds = 0.002, .lossProbability = 0.3});
  addServer("plain.example", "198.51.100.11", {.trueOffset = trueOffset});
  useHostsFile("lossy.example\nplain.example\n");
  synchronizeAndRun(30min);
  EXPECT_NEAR(clock->networkOffset(), trueOffset, 0.002);
  // Shows that the loss was really in play; with nothing dropped, the offset check above would say
  // nothing about lossy links.
  EXPECT_GT(world.network.stats().dropped, 0u);
}

// Each server claims an offset of 2.0 s but fails in its own way, and the saved 0.125 s is planted
// before the clock runs. A bad reply that got through would pull the offset away from 0.125. That
// value is 1/8, exact in binary, so the test can compare with EXPECT_EQ.
TEST_F(ClockSimulation, FaultyServersNeverBecomeTrusted) {
  ASSERT_TRUE(platform::UserDefaults::standard()->setDouble("kTimeOffsetKey", 0.125));
  addServer("silent.example", "198.51.100.20", {.trueOffset = 2.0, .reply = false});
  addServer("stratum0.example", "198.51.100.21", {.trueOffset = 2.0, .stratum = 0});
  addServer("origin.example", "198.51.100.22", {.trueOffset = 2.0, .echoWrongOrigin = true});
  // Answers from a host other than the one asked. The fate stays "no reply yet", so such a packet
  // does not even count as a rejected reply.
  addServer("elsewhere.example", "198.51.100.23",
            {.trueOffset = 2.0, .fromHost = std::string("198.51.100.99")});
  // One byte short of the 48-byte NTP header.
  addServer("short.example", "198.51.100.24", {.trueOffset = 2.0, .truncateTo = 47});
  useHostsFile(
      "silent.example\nstratum0.example\norigin.example\nelsewhere.example\nshort.example\n");
  synchronizeAndRun(10min);

  auto pool = clock->timeAssociations();
  ASSERT_EQ(pool.size(), 5u);
  for (const auto& association : pool) {
    EXPECT_FALSE(association->active()) << association->server();
    EXPECT_FALSE(association->trusty()) << association->server();
  }
  EXPECT_FALSE(clock->isSynchronized());
  EXPECT_EQ(clock->networkOffset(), 0.125) << "the saved offset answers";
  // Looks up by address, because server() gives the address an association polls and not the name
  // in the hosts file.
  auto byServer = [&](const std::string& server) {
    for (const auto& association : pool)
      if (association->server() == server) return association;
    return std::shared_ptr<QNNetAssociation>();
  };
  EXPECT_EQ(byServer("198.51.100.20")->lastReplyFate(), "no reply yet");
  EXPECT_EQ(byServer("198.51.100.21")->lastReplyFate(), "stratum 0");
  // Two non-finite values tell two states apart: NaN after samples were taken and all were bad,
  // infinity while no sample was taken at all. NaN needs isnan because it compares unequal even to
  // itself, whereas infinity can be compared directly.
  EXPECT_TRUE(std::isnan(byServer("198.51.100.21")->offset())) << "four bad samples or more";
  EXPECT_EQ(byServer("198.51.100.22")->lastReplyFate(), "origin mismatch");
  EXPECT_EQ(byServer("198.51.100.22")->offset(), INFINITY) << "no sample was taken";
  EXPECT_EQ(byServer("198.51.100.23")->lastReplyFate(), "no reply yet");
  EXPECT_EQ(byServer("198.51.100.24")->lastReplyFate(), "no reply yet");
}

// RFC 4330: a server that does not answer is asked less and less often, never more
// often than every 15 s after its start burst (four requests 3 s times the wobble
// apart), and still at least every 1024 s times the wobble.
TEST_F(ClockSimulation, SilentServerIsAskedLessAndLessOften) {
  // Filled by the simulated server as requests reach it, so the intervals below are those seen at
  // the server's end.
  std::vector<double> requestTimes;
  addServer("silent.example", "198.51.100.30", {.reply = false}, {}, &requestTimes);
  useHostsFile("silent.example\n");
  // Stops between the first and second request: the first is out by 2.5 s, and the second can
  // follow at the earliest 0.75 * 3 = 2.25 s after it, at 3.75 s or later.
  synchronizeAndRun(2500ms);
  EXPECT_EQ(world.network.stats().sent, 1u) << "first request 1.5 to 2.5 s after enable";
  world.scheduler.runFor(3h);
  ASSERT_GT(requestTimes.size(), 8u);
  for (std::size_t i = 1; i < requestTimes.size(); ++i) {
    const double interval = requestTimes[i] - requestTimes[i - 1];
    // Intervals 1 to 3 lie between the four burst requests and must be 2.2 to 3.8 s with the 0.05
    // s slack. From the fourth on the floor is 14.95 s and the ceiling 1280.05 s.
    EXPECT_GE(interval, (i < 4 ? 0.75 * 3.0 : 15.0) - 0.05) << i;
    EXPECT_LE(interval, (i < 4 ? 1.25 * 3.0 : 1.25 * 1024) + 0.05) << i;
  }
  // At least 767.95 s, which a schedule still at 512 s could not reach: 1.25 * 512 is 640.
  EXPECT_GE(requestTimes.back() - requestTimes[requestTimes.size() - 2], 0.75 * 1024 - 0.05)
      << "backed off to the longest interval";
}

// Bounds in seconds on the interval a stratum starts with, the wobble included. For stratum 1 they
// are 72 * 0.75 = 54 and 72 * 1.25 = 90, for stratum 2 they are 35 * 0.75 = 26.25 and 35 * 1.25 =
// 43.75. The lower bound for stratum 3 is the 15 s floor that the silent server's schedule also
// keeps.
struct StratumCase {
  std::uint8_t stratum;
  double minInterval, maxInterval;
};

class StratumScheduleTest : public ClockSimulation,
                            public ::testing::WithParamInterface<StratumCase> {};

// The schedule starts by the stratum, as the first intervals show, and grows while
// the server's samples come as predicted, up to 1024 s (times the wobble).
TEST_P(StratumScheduleTest, StartsByTheStratumAndGrowsToTheLongestInterval) {
  // Index 0 is the first request, so requestTimes[i] - requestTimes[i - 1] is the i-th interval.
  std::vector<double> requestTimes;
  addServer("s.example", "198.51.100.40", {.trueOffset = 0.5, .stratum = GetParam().stratum}, {},
            &requestTimes);
  useHostsFile("s.example\n");
  synchronizeAndRun(2h);
  ASSERT_GT(requestTimes.size(), 8u);
  // The stratum's start takes effect for the interval after the next request, and
  // the second sample is the first that a prediction meets.
  const double third = requestTimes[3] - requestTimes[2];
  EXPECT_GE(third, GetParam().minInterval - 0.05);
  // The factor 2.1 leaves room for the interval to have about doubled by now: up to 189.05 s for
  // stratum 1.
  EXPECT_LE(third, 2.1 * GetParam().maxInterval + 0.05);
  // Starts at the second interval, since the first is set before the stratum can take effect and
  // may be shorter than minInterval.
  for (std::size_t i = 2; i < requestTimes.size(); ++i) {
    const double interval = requestTimes[i] - requestTimes[i - 1];
    EXPECT_GE(interval, GetParam().minInterval - 0.05) << "interval " << i;
    EXPECT_LE(interval, 1.25 * 1024 + 0.05) << "interval " << i;
  }
  EXPECT_GE(requestTimes.back() - requestTimes[requestTimes.size() - 2], 0.75 * 1024 - 0.05);
}

INSTANTIATE_TEST_SUITE_P(ByStratum, StratumScheduleTest,
                         ::testing::Values(StratumCase{1, 54.0, 90.0}, StratumCase{2, 26.25, 43.75},
                                           StratumCase{3, 15.0, 20.0}),
                         [](const auto& info) {
                           // std::to_string promotes the 8-bit stratum to int, so the name ends in
                           // a digit and not in a raw character.
                           return "Stratum" + std::to_string(info.param.stratum);
                         });

// Counts the reports of the associations it is given, and passes them on.
class CountingDelegate final : public QNNetAssociationDelegate {
 public:
  // Shares ownership of the clock, so the clock lives at least as long as a delegate that forwards
  // to it.
  explicit CountingDelegate(std::shared_ptr<QNNetworkClock> clock) : clock_(std::move(clock)) {}
  void netAssociationDidFinishGetTime(const std::shared_ptr<QNNetAssociation>& a) override {
    ++reports;
    // Without this the clock would get no reports from the associations whose delegate was
    // replaced, and its offset would stop following them.
    clock_->netAssociationDidFinishGetTime(a);
  }
  int reports = 0;

 private:
  std::shared_ptr<QNNetworkClock> clock_;
};

// The server sends each reply eight times. The first copy must give the sample, and the other
// seven must add neither samples nor reports.
TEST_F(ClockSimulation, CopiesOfOneReplyGiveOneSampleAndOneReport) {
  addServer("copies.example", "198.51.100.50", {.trueOffset = 0.75, .copies = 8});
  useHostsFile("copies.example\n");
  // The first request leaves by 2.5 s, and the extra 100 ms let its reply and the copies arrive.
  // The second request cannot come before 3.75 s, so one request is all that can have been
  // answered.
  synchronizeAndRun(2500ms + 100ms);
  auto association = clock->timeAssociations().at(0);
  EXPECT_EQ(association->fifoIndex(), 1) << "one sample from one request";
  // The fate is that of the last packet seen, so the later copies overwrite the "accepted" of the
  // first.
  EXPECT_EQ(association->lastReplyFate(), "duplicate");
  EXPECT_NEAR(association->offset(), 0.75, 1e-5);

  auto counter = std::make_shared<CountingDelegate>(clock);
  association->setDelegate(counter);
  // Taken after the first exchange is over and the counter is in place, so requests and reports
  // are counted over the same stretch of time.
  const auto sentBefore = world.network.stats().sent;
  world.scheduler.runFor(30min);
  const auto requests = world.network.stats().sent - sentBefore;
  ASSERT_GT(requests, 5u);
  // Were the copies reported too, the count would be about eight times the requests.
  EXPECT_EQ(static_cast<std::uint64_t>(counter->reports), requests) << "one report per request";
}

TEST_F(ClockSimulation, LateReplyAfterResetIsNotReported) {
  addServer("late.example", "198.51.100.60", {.trueOffset = 0.5, .lateBySeconds = 1.0});
  useHostsFile("late.example\n");
  // Not synchronizeAndRun, because the reset below has to fall in the one second between the first
  // request and its reply.
  clock->synchronize();
  // Until the first request is out; its reply is held for a second.
  while (world.network.stats().sent == 0) world.scheduler.runFor(10ms);
  // This reference keeps the association alive through the reset, so that the late reply still
  // finds it. The weak pointer beside it shows later whether anything else holds on to it.
  auto association = clock->timeAssociations().at(0);
  std::weak_ptr<QNNetAssociation> weak = association;
  clock->reset();
  // Well past the one-second delay, so the reply has arrived by the time of the checks.
  world.scheduler.runFor(5s);
  EXPECT_TRUE(association->active()) << "the late reply is still decoded";
  EXPECT_FALSE(clock->isSynchronized()) << "but no longer reported";
  EXPECT_FALSE(clock->savedOffset().has_value());
  // Drops the test's own reference. The scheduler then runs what is already due without moving
  // virtual time on, and after that neither a pending task nor a socket may keep the association
  // alive.
  association.reset();
  world.scheduler.runUntil(world.clock.monotonic());
  EXPECT_TRUE(weak.expired()) << "a dropped association is destroyed";
  EXPECT_EQ(world.network.stats().openSockets, 0u);
}

TEST_F(ClockSimulation, TwoNamesForOneAddressGiveOneAssociation) {
  addServer("one.example", "198.51.100.70", {.trueOffset = 0.5});
  world.resolver.add("alias.example", {"198.51.100.70", "2001:db8::70"});
  useHostsFile("# servers\n one.example\n\none.example\nalias.example\r\nalias.example");
  clock->createAssociations();
  world.scheduler.runUntil(world.clock.monotonic());
  std::vector<std::string> servers;
  for (const auto& association : clock->timeAssociations())
    servers.push_back(association->server());
  // Sorted, so that the check is on which addresses are polled and not on their order.
  std::sort(servers.begin(), servers.end());
  EXPECT_EQ(servers, (std::vector<std::string>{"198.51.100.70", "2001:db8::70"}));
  EXPECT_EQ(world.resolver.resolutions("one.example"), 1u);
  // The indented line leads to no lookup, neither with its space here nor as a second lookup of
  // one.example above.
  EXPECT_EQ(world.resolver.resolutions(" one.example"), 0u);
  // Two lookups show that the carriage return was cut off the CRLF line; otherwise one of them
  // would have gone to a different name.
  EXPECT_EQ(world.resolver.resolutions("alias.example"), 2u);
  const QNServerListProgress progress = clock->serverListProgress();
  // Agrees with the lookups counted above: one for one.example and two for alias.example. A name
  // listed twice in this way counts twice, whereas an address counts once.
  EXPECT_EQ(progress.namesListed, 3u);
  EXPECT_EQ(progress.addresses, 2u);
  EXPECT_TRUE(progress.finished);

  // Addresses are compared within one build only, so a second build adds the same two again: 2 + 2
  // = 4. Call reset() first to replace a pool rather than extend it.
  clock->createAssociations();
  world.scheduler.runUntil(world.clock.monotonic());
  EXPECT_EQ(clock->timeAssociations().size(), 4u) << "a second run without reset adds again";
}

// Four lines but three records: the name with the "nts:" prefix is left out, and a name that fails
// to resolve is kept with an error and no addresses. The records are checked by index, so they
// have to follow the order of the list.
TEST_F(ClockSimulation, EachNameLookedUpIsRecordedWithItsAddressesOrWhyNot) {
  addServer("one.example", "198.51.100.71", {.trueOffset = 0.5});
  world.resolver.add("alias.example", {"198.51.100.71", "2001:db8::71"});
  useHostsFile("one.example\nmissing.example\nalias.example\nnts:nts.example\n");
  clock->createAssociations();
  world.scheduler.runUntil(world.clock.monotonic());
  const std::vector<netclock::NameLookup> lookups = netclock::nameLookups();
  ASSERT_EQ(lookups.size(), 3u) << "the NTS name is the key exchange's to look up";
  EXPECT_EQ(lookups[0].name, "one.example");
  EXPECT_EQ(lookups[0].addresses, std::vector<std::string>{"198.51.100.71"});
  EXPECT_TRUE(lookups[0].error.empty());
  EXPECT_EQ(lookups[1].name, "missing.example");
  EXPECT_TRUE(lookups[1].addresses.empty());
  EXPECT_FALSE(lookups[1].error.empty());
  // The pool drops the repeated address, but the record is per name and must keep it.
  EXPECT_EQ(lookups[2].addresses, (std::vector<std::string>{"198.51.100.71", "2001:db8::71"}))
      << "an address that another name gave first is still this name's";

  useHostsFile("alias.example\n");
  clock->reset();
  // Were the record carried over, it would hold four lookups here: three from the first build and
  // one from this.
  clock->createAssociations();
  world.scheduler.runUntil(world.clock.monotonic());
  ASSERT_EQ(netclock::nameLookups().size(), 1u) << "a new building starts a new record";
}

TEST_F(ClockSimulation, UnreadableListGivesAnEmptyPool) {
  // Makes the built-in name resolvable, so a clock that fell back to it would end up with an
  // association and fail the check for an empty pool.
  world.resolver.add("pool.ntp.org", {"198.51.100.80"});
  // 0xC3 opens a two-byte UTF-8 sequence, and 0x28 is not a valid second byte. A list that is
  // there but cannot be decoded is treated differently from no list at all, which the next test
  // covers.
  useHostsFile("bad \xC3\x28 utf-8\n");
  clock->createAssociations();
  world.scheduler.runUntil(world.clock.monotonic());
  EXPECT_TRUE(clock->timeAssociations().empty());
  EXPECT_FALSE(clock->serverListProgress().listReadable);
  EXPECT_EQ(world.resolver.resolutions("pool.ntp.org"), 0u) << "the built-in list is not used";
}

TEST_F(ClockSimulation, WithoutAListTheBuiltInNamesAreResolved) {
  setResourceDirectory(useTemporaryDefaults("netclock-sim-tests"));  // holds no ntp.hosts
  // The test adds no servers, so it checks which names are looked up and not which associations
  // result.
  clock->createAssociations();
  world.scheduler.runUntil(world.clock.monotonic());
  for (const char* name :
       {"pool.ntp.org", "uk.pool.ntp.org", "us.pool.ntp.org", "asia.pool.ntp.org",
        "europe.pool.ntp.org", "north-america.pool.ntp.org", "south-america.pool.ntp.org",
        "oceania.pool.ntp.org", "africa.pool.ntp.org"}) {
    EXPECT_EQ(world.resolver.resolutions(name), 1u) << name;
  }
  setResourceDirectory("");
}

// Ten hours of polling, summarised so that two runs can be compared.
std::vector<double> tenHourTrace(std::uint64_t seed) {
  // A fixture built by hand, so that one test can run several simulations with seeds of its
  // choice. gtest calls neither SetUp nor TearDown on it, and TestBody is there only because the
  // base class leaves it pure virtual.
  class Run : public ClockSimulation {
   public:
    explicit Run(std::uint64_t s) : ClockSimulation(s) {}
    void TestBody() override {}
    std::vector<double> trace() {
      for (int i = 0; i < 6; ++i) {
        // Over the six servers the strata go 1, 2, 3, 1, 2, 3 and the delays grow from 10 to 60
        // ms, all with the same true offset.
        addServer(netclock::test::joined("h", i, ".example"),
                  netclock::test::joined("198.51.100.", 100 + i),
                  {.trueOffset = 0.2, .stratum = static_cast<std::uint8_t>(1 + i % 3)},
                  {.delaySeconds = 0.01 * (i + 1), .jitterSeconds = 0.003, .lossProbability = 0.1});
      }
      useHostsFile("h0.example\nh1.example\nh2.example\nh3.example\nh4.example\nh5.example\n");
      clock->synchronize();
      std::vector<double> samples;
      for (int minute = 0; minute < 600; ++minute) {
        world.scheduler.runFor(1min);
        samples.push_back(clock->networkOffset());
      }
      const auto stats = world.network.stats();
      // The traffic counts follow the 600 offsets, at indexes 600 and 601, so that runs which
      // differ in their packets but not in their offsets still compare unequal.
      samples.push_back(static_cast<double>(stats.sent));
      samples.push_back(static_cast<double>(stats.dropped));
      return samples;
    }
  } run(seed);
  return run.trace();
}

TEST(ClockSimulationReplay, TenHoursRepeatExactlyFromTheSeed) {
  const auto first = tenHourTrace(7);
  const auto again = tenHourTrace(7);
  const auto other = tenHourTrace(8);
  // Exact equality of doubles is intended: with virtual time and seeded randomness, a difference
  // in the last bit means that something outside the seed got in.
  EXPECT_EQ(first, again);
  // Shows that the seed matters; a trace that ignored it would pass the check above as well.
  EXPECT_NE(first, other);
  // Index 599 is the offset after the last minute, just before the two traffic counts.
  EXPECT_NEAR(first[599], 0.2, 0.003);
}

struct StepCase {
  double stepSeconds;
};

class WallClockStepTest : public ClockSimulation, public ::testing::WithParamInterface<StepCase> {};

TEST_P(WallClockStepTest, NetworkTimeStaysContinuousAndThePoolIsRebuilt) {
  const double trueOffset = 0.8;
  addServer("a.example", "198.51.100.90", {.trueOffset = trueOffset});
  addServer("b.example", "198.51.100.91", {.trueOffset = trueOffset});
  useHostsFile("a.example\nb.example\n");
  synchronizeAndRun(5min);
  ASSERT_TRUE(clock->isSynchronized());
  // These references also keep the old associations alive, so a new one cannot be given the same
  // memory address and be taken for an old one in the comparison below.
  const auto before = clock->timeAssociations();

  const auto step =
      std::chrono::nanoseconds(static_cast<std::int64_t>(GetParam().stepSeconds * 1e9));
  world.stepWallClock(step);
  // The offset is local time minus network time, so it moves with the local clock while the
  // servers' time stands still: a step of 3600 s takes 0.8 to 3600.8, one of -90 s takes it to
  // -89.2.
  for (auto& model : models) model->trueOffset += GetParam().stepSeconds;
  // Only work already due at this instant runs, so network time has to be right before any new
  // reply can arrive.
  world.scheduler.runUntil(world.clock.monotonic());
  // The servers' time did not jump: network time must not either.
  EXPECT_NEAR(seconds(clock->networkTime()),
              trueNetworkSeconds(world.clock, trueOffset + GetParam().stepSeconds), 0.001);
  // Time for the rebuilt pool to poll, so that the second check rests on fresh samples.
  world.scheduler.runFor(5min);
  EXPECT_NEAR(seconds(clock->networkTime()),
              trueNetworkSeconds(world.clock, trueOffset + GetParam().stepSeconds), 0.001);
  const auto after = clock->timeAssociations();
  ASSERT_EQ(after.size(), 2u);
  for (const auto& association : after) {
    // The same two servers but new objects: samples taken against the old local time must not live
    // on in the pool.
    EXPECT_EQ(std::find(before.begin(), before.end(), association), before.end());
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, WallClockStepTest,
                         ::testing::Values(StepCase{3600.0}, StepCase{-90.0}),
                         [](const auto& info) {
                           // gtest names may hold only letters, digits and underscores, so the
                           // minus sign of -90 cannot be used as it stands.
                           return numberName(static_cast<std::int64_t>(info.param.stepSeconds)) +
                                  "Seconds";
                         });

TEST_F(ClockSimulation, StepsAreIgnoredWhenTheSwitchIsOff) {
  addServer("a.example", "198.51.100.95", {.trueOffset = 0.8});
  useHostsFile("a.example\n");
  synchronizeAndRun(5min);
  // Switched off after the pool is built, so that the step is the one event that could replace it.
  clock->setIsAutoSynchronizedWhenUserChangeLocalTime(false);
  const auto before = clock->timeAssociations();
  world.stepWallClock(std::chrono::seconds(60));
  world.scheduler.runUntil(world.clock.monotonic());
  // Compares pointers in order: equal means the very same associations, not new ones for the same
  // address.
  EXPECT_EQ(clock->timeAssociations(), before);
}

// One kind of bad server and the lastReplyFate() it must lead to. The exact text matters, as it
// shows that the intended check turned the reply away and not some other one.
struct BogusCase {
  const char* name;
  SimServerModel model;
  const char* fate;
};

class BogusServerTest : public ClockSimulation, public ::testing::WithParamInterface<BogusCase> {};

// Servers that answer in time but cannot know the time, or say they cannot, are
// never trusted and never reach the saved offset.
TEST_P(BogusServerTest, IsNeverTrusted) {
  // As the servers that give an offset claim 2.0 s, an answer of exactly 0.125 shows that none of
  // it was used or mixed in.
  ASSERT_TRUE(platform::UserDefaults::standard()->setDouble("kTimeOffsetKey", 0.125));
  addServer("bogus.example", "198.51.100.150", GetParam().model);
  useHostsFile("bogus.example\n");
  synchronizeAndRun(10min);
  const auto association = clock->timeAssociations().at(0);
  EXPECT_FALSE(association->trusty());
  EXPECT_FALSE(association->active());
  EXPECT_EQ(association->lastReplyFate(), GetParam().fate);
  EXPECT_FALSE(clock->isSynchronized());
  EXPECT_EQ(clock->networkOffset(), 0.125);
}

// In NTP's first byte 0xE4 is leap 3, version 4, mode 4, and 0x04 is leap 0, version 0, mode 4.
// JustStarted also has stratum 16 yet expects "unsynchronised", so the leap check has to come
// before the stratum check. The reply from port 124 does not match the port asked and leaves no
// fate of its own.
INSTANTIATE_TEST_SUITE_P(
    Replies, BogusServerTest,
    ::testing::Values(
        // What a daemon that has just started sends.
        BogusCase{"JustStarted",
                  {.trueOffset = 2.0, .stratum = 16, .leapVersionMode = 0xE4},
                  "unsynchronised"},
        BogusCase{"Stratum16", {.trueOffset = 2.0, .stratum = 16}, "stratum 16 or more"},
        BogusCase{"Version0", {.trueOffset = 2.0, .leapVersionMode = 0x04}, "bad version"},
        BogusCase{
            "AllTimestampsZero",
            {.trueOffset = 2.0,
             .tamper =
                 [](ReplyFields& f) { f.reference = f.receive = f.transmit = ntpTimestamp{}; }},
            "zero timestamp"},
        BogusCase{"FromAnotherPort", {.trueOffset = 2.0, .fromPort = 124}, "no reply yet"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClockSimulation, HonestServersOutvoteAServerOfZeroes) {
  const double trueOffset = -5.0;
  for (int i = 0; i < 3; ++i) {
    addServer("honest" + std::to_string(i) + ".example", "198.51.100.16" + std::to_string(i),
              {.trueOffset = trueOffset});
  }
  // Its three timestamps are zeroed in each reply. Taken at face value, they would claim a time
  // far from that of the honest servers.
  addServer("zero.example", "198.51.100.169", {.tamper = [](ReplyFields& f) {
              f.reference = f.receive = f.transmit = ntpTimestamp{};
            }});
  useHostsFile("honest0.example\nzero.example\nhonest1.example\nhonest2.example\n");
  synchronizeAndRun(10min);
  EXPECT_NEAR(clock->networkOffset(), trueOffset, 0.001);
  // The saved offset is checked too, since it is what the clock answers with while it has no
  // trusted server.
  ASSERT_TRUE(clock->savedOffset().has_value());
  EXPECT_NEAR(*clock->savedOffset(), trueOffset, 0.001);
}

TEST_F(ClockSimulation, KissRateAtLeastDoublesTheIntervalEachTime) {
  std::vector<double> requestTimes;
  addServer("rate.example", "198.51.100.170",
            {.stratum = 0, .tamper = [](ReplyFields& f) { f.referenceId = kissCode("RATE"); }}, {},
            &requestTimes);
  useHostsFile("rate.example\n");
  // Thirty days of virtual time, because the interval is allowed to grow to 131072 s, about 36
  // hours. From 35 s it takes some twelve doublings to get there, which add up to around three
  // days.
  synchronizeAndRun(24h * 30);
  ASSERT_GE(requestTimes.size(), 6u);
  // Without the kiss the second request would follow 12 to 20 s after the first.
  EXPECT_GE(requestTimes[1] - requestTimes[0], 0.75 * 35 - 0.05);
  for (std::size_t i = 2; i < requestTimes.size(); ++i) {
    const double previous = requestTimes[i - 1] - requestTimes[i - 2];
    const double interval = requestTimes[i] - requestTimes[i - 1];
    // Twice the interval, less what the wobble of 0.75 to 1.25 can take away.
    if (interval < 0.75 * 131072) {
      // The factor is 2 * 0.75 / 1.25 = 1.2. For a nominal 100 s the previous interval may have
      // been 125 s and the doubled one as short as 150 s. Intervals from 98304 s up are left out,
      // since they may already be at the ceiling, where doubling ends.
      EXPECT_GE(interval, previous * 2 * 0.75 / 1.25) << i;
    }
    EXPECT_LE(interval, 1.25 * 131072 + 0.05) << i;
  }
  EXPECT_EQ(clock->timeAssociations().at(0)->lastReplyFate(), "kiss RATE");
}

class KissOfDeathTest : public ClockSimulation,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(KissOfDeathTest, StopsPollingForGoodAndIsNeverTrusted) {
  const std::string code = GetParam();
  addServer("honest.example", "198.51.100.180", {.trueOffset = 0.5});
  std::vector<double> requestsToRefuser;
  // The refuser claims 9.0 s against the honest 0.5 s, so any use of its time would show in the
  // offset. It also sends leap 3, yet the fate expected below is the kiss, so the kiss has to be
  // recognised before the leap bits are judged.
  addServer("deny.example", "198.51.100.181",
            {.trueOffset = 9.0,
             .stratum = 0,
             .leapVersionMode = 0xE4,
             .tamper = [code](ReplyFields& f) { f.referenceId = kissCode(code); }},
            {}, &requestsToRefuser);
  useHostsFile("honest.example\ndeny.example\n");
  synchronizeAndRun(1h);
  std::shared_ptr<QNNetAssociation> refuser;
  for (const auto& a : clock->timeAssociations()) {
    if (a->server() == "198.51.100.181") refuser = a;
  }
  ASSERT_TRUE(refuser);
  // An hour holds many polls on a normal schedule, so a count of one means that the first refusal
  // ended them.
  EXPECT_EQ(requestsToRefuser.size(), 1u);
  EXPECT_EQ(refuser->lastReplyFate(), std::string("kiss ").append(code));
  EXPECT_FALSE(refuser->active());
  EXPECT_FALSE(refuser->trusty());
  // Tries to restart the polling by hand; the refusal has to outlast this call.
  refuser->enable();
  world.scheduler.runFor(1h);
  EXPECT_EQ(requestsToRefuser.size(), 1u) << "not even after enable";
  EXPECT_NEAR(clock->networkOffset(), 0.5, 0.001);
}

// A server that answered and then refuses stays active, as only finish() ends that,
// and untrusted: in a pool above eight it is pruned, which closes its socket.
TEST_P(KissOfDeathTest, AServerThatAnsweredAndThenRefusesIsPrunedFromALargePool) {
  const std::string code = GetParam();
  std::string hosts;
  // Nine honest servers and the refuser make ten, above the eight at which pruning begins.
  for (int i = 0; i < 9; ++i) {
    const std::string name = "honest" + std::to_string(i) + ".example";
    addServer(name, "198.51.100.19" + std::to_string(i), {.trueOffset = 0.5});
    hosts += name + "\n";
  }
  // Shared between the test and the server's tamper function, so both see one count even if the
  // model holding the function is copied.
  auto replies = std::make_shared<int>(0);
  // The smallest dispersion, so that the walk of the pool reaches it first.
  addServer("refuser.example", "198.51.100.182",
            {.trueOffset = 0.5,
             .rootDispersion = 100,
             .tamper = [code, replies](ReplyFields& f) {
               // Replies 1 and 2 go out unchanged; from the third on the server refuses. Stratum 0
               // is what marks a reply as a kiss, so it is set together with the code.
               if (++*replies <= 2) return;
               f.stratum = 0;
               f.referenceId = kissCode(code);
             }});
  useHostsFile(hosts + "refuser.example\n");
  // Held from its first answer on, since every later report walks, and so prunes,
  // the pool.
  synchronizeAndRun(5s);
  // Pins the state the rest builds on: the refuser has answered once and is still in the pool, so
  // the loop below can find it.
  ASSERT_EQ(*replies, 1);
  std::shared_ptr<QNNetAssociation> refuser;
  for (const auto& a : clock->timeAssociations()) {
    if (a->server() == "198.51.100.182") refuser = a;
  }
  ASSERT_TRUE(refuser);
  world.scheduler.runFor(10min);
  // Also shows that no request reached the server after the refusal, as a fourth would have raised
  // the count.
  ASSERT_EQ(*replies, 3) << "two answers, then one refusal";
  EXPECT_FALSE(refuser->trusty());
  EXPECT_NEAR(clock->networkOffset(), 0.5, 0.001);
  // The refuser can still be examined because the test holds a reference of its own; the pool has
  // let go of it.
  for (const auto& a : clock->timeAssociations()) EXPECT_NE(a.get(), refuser.get()) << "not pruned";
  EXPECT_FALSE(refuser->active()) << "pruning finishes it";
}

INSTANTIATE_TEST_SUITE_P(Codes, KissOfDeathTest, ::testing::Values("DENY", "RSTR"),
                         [](const auto& info) { return std::string(info.param); });

// Six names of six addresses each: 36 associations, however many builds overlap.
TEST_F(ClockSimulation, OverlappingSynchronizeCallsLeaveOnePoolOfDistinctAddresses) {
  std::string hosts;
  for (int name = 0; name < 6; ++name) {
    std::vector<std::string> addresses;
    for (int i = 0; i < 6; ++i) {
      // name * 6 + i + 1 runs from 1 to 36 without repeats, so a duplicate in the pool can only
      // come from overlapping builds.
      addresses.push_back("198.51.101." + std::to_string(name * 6 + i + 1));
      world.network.addServer(addresses.back(), kSimNtpPort, {});
    }
    const std::string host = "many" + std::to_string(name) + ".example";
    world.resolver.add(host, addresses);
    hosts += host + "\n";
  }
  useHostsFile(hosts);
  for (int call = 0; call < 100; ++call) {
    clock->synchronize();
    // After each tenth call 1 ms passes, so some builds are overtaken before they have done
    // anything and others when they are partly under way.
    if (call % 10 == 0) world.scheduler.runFor(1ms);
  }
  world.scheduler.runFor(1min);
  const auto pool = clock->timeAssociations();
  std::set<std::string> distinct;
  for (const auto& association : pool) distinct.insert(association->server());
  // The two counts work together: 36 distinct servers means none was lost, and a pool of 36 means
  // none is there twice.
  EXPECT_EQ(pool.size(), 36u);
  EXPECT_EQ(distinct.size(), 36u);
  // Only the pool's associations poll: each its start burst of four and about two
  // requests more in the first minute.
  EXPECT_LE(world.network.stats().sent, 36u * (4u + 2u));
}

TEST_F(ClockSimulation, OneBuildPollsAtMost256Addresses) {
  std::vector<std::string> addresses;
  for (int i = 0; i < 300; ++i) {
    // The decimal number is read as a hexadecimal group, which still gives 300 different valid
    // addresses.
    addresses.push_back("2001:db8:1::" + std::to_string(i + 1));
  }
  world.resolver.add("huge.example", addresses);
  useHostsFile("huge.example\n");
  clock->createAssociations();
  world.scheduler.runUntil(world.clock.monotonic());
  const auto pool = clock->timeAssociations();
  ASSERT_EQ(pool.size(), 256u);
  EXPECT_EQ(pool.front()->server(), "2001:db8:1::1") << "the first ones in list order";
  EXPECT_EQ(pool.back()->server(), "2001:db8:1::256");
  const QNServerListProgress progress = clock->serverListProgress();
  EXPECT_EQ(progress.addresses, 256u);
  // 300 - 256 = 44: the surplus is counted and not silently dropped.
  EXPECT_EQ(progress.addressesOverLimit, 44u);
  // One socket for each association, so the addresses over the limit cost none.
  EXPECT_EQ(world.network.stats().openSockets, 256u);
}

}  // namespace
}  // namespace netclock::testing
