// SPDX-License-Identifier: MIT
// The association's protocol core alone, with no platform at all: sequences of events
// with the clocks' readings made up, and the actions that must come back.
#include "ntp/association_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ntp/poll_schedule.h"
#include "tests/support/ntp_reply.h"
#include "wire/packet.h"

namespace netclock::ntp {
namespace {

using netclock::testing::addSeconds;
using netclock::testing::encodeReply;
using netclock::testing::kissCode;
using netclock::testing::ReplyFields;
using netclock::testing::requestTransmitTime;

// The wall clock reads this many seconds ahead of the monotonic clock.
constexpr std::int64_t kWallLead = 1'800'000'000;
// The second value is the stamp's error in seconds: 0.1 ms for a user-space stamp and 0.01 ms for
// a kernel one. The tests tell the two apart by their source.
constexpr StampProvenance kUserStamp{StampSource::UserSpace, 1e-4};
constexpr StampProvenance kKernelStamp{StampSource::Kernel, 1e-5};

// One instant as both clocks read it. `wallStep` moves the wall clock alone: at(200.0, 1.0) gives
// 200 s monotonic and 1,800,000,201 s wall, which is how a test steps the wall clock.
ClockReading at(double seconds, double wallStep = 0.0) {
  const auto monotonic = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  // Summed in 64-bit integers because a double near 1.8e18 ns can only hold multiples of 256 ns.
  // The sum stays well below the 9.2e18 an int64 can hold.
  const std::int64_t wall =
      monotonic.count() + kWallLead * 1'000'000'000 + static_cast<std::int64_t>(wallStep * 1e9);
  return {
      timespec{static_cast<time_t>(wall / 1'000'000'000), static_cast<long>(wall % 1'000'000'000)},
      monotonic};
}

// The kinds of a list of actions, in order, as short names.
std::vector<std::string> kinds(const Actions& actions) {
  // Indexed by the variant's index(), so the names must stand in the order of Action's
  // alternatives, with one name for each. A change to that list needs the same change here.
  static const char* const names[] = {"send", "arm-poll", "park-poll", "arm-deadline", "report",
                                      "fate", "publish",  "refused",   "answered"};
  std::vector<std::string> out;
  for (const Action& action : actions) out.emplace_back(names[action.index()]);
  return out;
}

// The first action of this kind, or null if the list has none. The pointer goes into the list
// itself, so the caller must keep the list in a named variable while using it.
template <class Kind>
const Kind* find(const Actions& actions) {
  for (const Action& action : actions) {
    if (const auto* found = std::get_if<Kind>(&action)) return found;
  }
  return nullptr;
}

// Drives one core, as its host would, with a fixed wobble whose draws are counted.
class Core : public ::testing::Test {
 protected:
  // Given the same lead, in nanoseconds, that at() puts between the two clocks when there is no
  // step.
  AssociationCore core{{kWallLead * 1'000'000'000, kUserStamp}};
  double wobbleValue = 1.0;
  int wobbleDraws = 0;
  // Reads wobbleValue at the moment of each draw, so a test can change the factor between two
  // events.
  WobbleSource wobble = [this] {
    ++wobbleDraws;
    return wobbleValue;
  };
  // Monotonic seconds of the latest timerAt(), from which deliver() counts the arrival.
  double now = 100.0;
  // The last request the core asked to send.
  SendRequest lastSent{};

  // No timer runs by itself here. An armed timer is only an action in the returned list, and the
  // test plays its firing with timerAt() or onReplyTimeout().
  Actions enable() { return core.onEnable(wobble, 2.0); }
  Actions timerAt(double seconds) {
    now = seconds;
    Actions actions = core.onTimer(at(now), wobble);
    // Kept when the timer sends nothing, so answer() and deliver() go on referring to the last
    // request that was really asked for, although `now` has moved.
    if (const auto* send = find<SendRequest>(actions)) lastSent = *send;
    return actions;
  }
  // The server's answer to the last request: its clock `behind` seconds behind ours,
  // `delay` seconds of round trip, arriving `delay` after the request left.
  std::vector<unsigned char> answer(double behind = 0.005, double delay = 0.02,
                                    ReplyFields fields = {}) const {
    const ntpTimestamp t1 = requestTransmitTime(lastSent.bytes.data());
    fields.origin = t1;
    // With the defaults the server's stamps are T1 + 0.010 - 0.005 = T1 + 5 ms, and T4 is T1 + 20
    // ms. The offset is then (-5 + 15) / 2 = 5 ms, positive when our clock is ahead, and the round
    // trip is 20 ms. The four timestamps overwrite whatever the caller put in `fields`; the other
    // fields pass through.
    fields.receive = addSeconds(t1, delay / 2 - behind);
    fields.transmit = fields.receive;
    fields.reference = addSeconds(fields.receive, -10.0);
    return encodeReply(fields);
  }
  Actions deliver(const std::vector<unsigned char>& datagram, double delay = 0.02,
                  bool fromAsked = true) {
    // T4 is counted from the request's own transmit field, so the round trip is `delay` whatever
    // `now` says. For the offset to come out as `behind`, this delay must equal the one given to
    // answer(); otherwise it shifts by half the difference.
    const ntpTimestamp t4 = addSeconds(requestTransmitTime(lastSent.bytes.data()), delay);
    return core.onDatagram(datagram, fromAsked, t4, kUserStamp, at(now + delay), wobble);
  }
};

using Kinds = std::vector<std::string>;

TEST_F(Core, ARequestLeavesWithItsTimeOutAndTheNextPollAndItsAnswerIsReported) {
  EXPECT_EQ(kinds(enable()), (Kinds{"arm-poll"}));
  const Actions sent = timerAt(102.0);
  EXPECT_EQ(kinds(sent), (Kinds{"send", "arm-deadline", "arm-poll"}));
  // The deadline carries the request's tag, by which onReplyTimeout() later knows which request it
  // is settling.
  EXPECT_EQ(find<ArmReplyDeadline>(sent)->tag, lastSent.tag);
  EXPECT_EQ(find<ArmReplyDeadline>(sent)->seconds, kReplyTimeoutSeconds);
  EXPECT_TRUE(core.awaiting(lastSent.tag));
  // The request carries the wall clock as its transmit field.
  EXPECT_EQ(requestTransmitTime(lastSent.bytes.data()).wholeSeconds,
            timestampFromTimespec(at(102.0).wall).wholeSeconds);

  const Actions answered = deliver(answer(0.005));
  EXPECT_EQ(kinds(answered), (Kinds{"answered", "fate", "publish", "report"}));
  EXPECT_EQ(core.fate(), ReplyFate::Accepted);
  EXPECT_TRUE(core.published().active);
  EXPECT_NEAR(AssociationCore::lineAt(core.published().line, now), 0.005, 1e-6);
  EXPECT_NEAR(core.roundtrip(), 0.02, 1e-6);
  EXPECT_EQ(core.reach().bits, 1u);
  EXPECT_EQ(core.stratum(), 2);
  EXPECT_FALSE(core.awaiting(lastSent.tag));
  EXPECT_EQ(core.transmitStamp().source, StampSource::UserSpace);
}

TEST_F(Core, OnlyTheFirstAnswerFromTheAskedEndpointWithTheRequestsOriginCounts) {
  struct Case {
    const char* name;
    bool fromAsked;
    bool rightOrigin;
    bool answeredBefore;
    Kinds expected;
    ReplyFate fate;
  };
  const Case cases[] = {
      {"elsewhere", false, true, false, {}, ReplyFate::NoReply},
      {"other origin", true, false, false, {"fate"}, ReplyFate::OriginMismatch},
      {"duplicate", true, true, true, {"fate"}, ReplyFate::Duplicate},
      {"answer", true, true, false, {"answered", "fate", "publish", "report"}, ReplyFate::Accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh core for each case, since fate, reach and stratum would otherwise carry over from
    // the case before.
    core = AssociationCore{{kWallLead * 1'000'000'000, kUserStamp}};
    timerAt(200.0);
    if (c.answeredBefore) deliver(answer());
    // Taken after the first answer of the duplicate case, so that only the effect of the datagram
    // under test is compared.
    const Reach reachBefore = core.reach();
    ReplyFields fields;
    // A marker: the earlier answer of the duplicate case does not set it, so a stratum of 3 would
    // show that a rejected datagram's facts got in.
    fields.stratum = 3;
    std::vector<unsigned char> datagram = answer(0.005, 0.02, fields);
    // Flips the lowest bit of the fraction, a difference of about 0.23 ns: the origin must match
    // exactly, not nearly.
    if (!c.rightOrigin) datagram[31] ^= 1;  // the origin field's last byte
    // Only the answer goes on past the screen (to the NTS verification, say).
    Actions screened;
    // Screening must not use the answer up, because deliver() hands over the same datagram next
    // and still expects it to be accepted.
    EXPECT_EQ(core.screen(datagram, c.fromAsked, screened), c.fate == ReplyFate::Accepted);
    const Actions actions = deliver(datagram, 0.02, c.fromAsked);
    EXPECT_EQ(kinds(actions), c.expected);
    EXPECT_EQ(core.fate(), c.fate);
    if (c.fate != ReplyFate::Accepted) {
      // A datagram turned away on the socket's path leaves the server's facts be.
      EXPECT_EQ(core.reach(), reachBefore);
      EXPECT_NE(core.stratum(), 3);
    }
  }
}

TEST_F(Core, AHandedDatagramOfAnotherOriginStillTellsTheServersFacts) {
  timerAt(200.0);
  ReplyFields fields;
  fields.stratum = 3;
  std::vector<unsigned char> datagram = answer(0.005, 0.02, fields);
  datagram[31] ^= 1;  // the origin field's last byte
  // onReply() is called directly, without the screening that onDatagram() does. The stratum and
  // the arrival time are therefore taken even from a mismatched origin, while the request stays
  // open for its true answer.
  const Actions actions = core.onReply(datagram, timestampFromTimespec(at(200.02).wall), kUserStamp,
                                       at(200.02), wobble);
  EXPECT_EQ(kinds(actions), (Kinds{"fate"}));
  EXPECT_EQ(core.fate(), ReplyFate::OriginMismatch);
  EXPECT_EQ(core.stratum(), 3);
  EXPECT_TRUE(core.lastDatagramAt().has_value());
  EXPECT_TRUE(core.awaiting(lastSent.tag));
  // A datagram shorter than a packet changes nothing at all.
  datagram.resize(47);
  EXPECT_TRUE(core.onReply(datagram, {}, kUserStamp, at(200.03), wobble).empty());
}

TEST_F(Core, ATimeOutSettlesTheRequestOnceAndCountsASilentServerOut) {
  enable();
  timerAt(102.0);
  // Saved because the next timerAt() replaces lastSent, and the old tag is needed again below.
  const long first = lastSent.tag;
  // The first miss of a server never heard counts it out: the clock hears of it.
  EXPECT_EQ(kinds(core.onReplyTimeout(first)), (Kinds{"report"}));
  // Reach holds the answer bits first, then the number of settled requests: here no answer out of
  // one request.
  EXPECT_EQ(core.reach(), (Reach{0, 1}));
  EXPECT_TRUE(core.onReplyTimeout(first).empty()) << "settled already";
  timerAt(105.0);
  EXPECT_TRUE(core.onReplyTimeout(first).empty()) << "a newer request replaced it";
  EXPECT_TRUE(core.onReplyTimeout(lastSent.tag).empty()) << "already out: no news";
  // Two requests and four time-outs, yet only two are settled: the repeated and the outdated ones
  // counted nothing.
  EXPECT_EQ(core.reach(), (Reach{0, 2}));
}

TEST_F(Core, AnAnswerAfterItsTimeOutStillSetsItsReachBit) {
  timerAt(102.0);
  core.onReplyTimeout(lastSent.tag);
  EXPECT_EQ(core.reach(), (Reach{0, 1}));
  EXPECT_EQ(kinds(deliver(answer(), 2.5)), (Kinds{"answered", "fate", "publish", "report"}));
  // The late answer sets the bit of the request already settled as a miss. {0, 1} becomes {1, 1},
  // not {1, 2}, so the request is not counted twice.
  EXPECT_EQ(core.reach(), (Reach{1, 1}));
}

TEST_F(Core, AServerThatFallsSilentBacksOffToTheLongestIntervalAndNoFurther) {
  enable();
  double t = 102.0;
  // Steps of 20 s clear the shortest interval, so each timer really sends. The 2000 s steps below
  // clear even the longest interval, 1024 s.
  for (int i = 0; i < 4; ++i, t += 20.0) {
    timerAt(t);
    deliver(answer());
  }
  const int heard = core.pollIndex();
  std::vector<int> indices;
  for (int i = 0; i < 20; ++i, t += 2000.0) {
    timerAt(t);
    core.onReplyTimeout(lastSent.tag);
    indices.push_back(core.pollIndex());
  }
  // One miss moves nothing; once the server is out of reach, each miss backs off.
  EXPECT_EQ(indices[0], heard);
  // Reach covers the last eight settled requests, so the newest answer drops out at the eighth
  // miss, indices[7]. By the eleventh the interval must have grown.
  EXPECT_GT(indices[10], heard);
  for (std::size_t i = 1; i < indices.size(); ++i) EXPECT_GE(indices[i], indices[i - 1]);
  EXPECT_EQ(indices.back(), kLongestPollIndex);
}

TEST_F(Core, AStartBurstPollsAboutThreeSecondsApartUntilTheServerAnswers) {
  enable();
  std::vector<double> delays;
  double t = 102.0;
  for (int i = 0; i < 6; ++i) {
    const Actions actions = timerAt(t);
    ASSERT_NE(find<SendRequest>(actions), nullptr) << i;
    delays.push_back(find<ArmPollTimer>(actions)->delaySeconds);
    core.onReplyTimeout(lastSent.tag);
    // The next timer fires exactly when the core asked for it, which also shows that each delay it
    // arms is long enough for a request to go.
    t += delays.back();
  }
  // The burst's gaps are kStartBurstSeconds times the wobble; then the schedule's own.
  for (int i = 0; i < kStartBurstRequests - 1; ++i) EXPECT_EQ(delays[i], kStartBurstSeconds) << i;
  EXPECT_EQ(delays[kStartBurstRequests - 1], pollDelay(kPollIndexAfterEnable, 1.0));
  for (std::size_t i = kStartBurstRequests; i < delays.size(); ++i) {
    EXPECT_GE(delays[i], kShortestPollSeconds) << i;
  }
}

TEST_F(Core, NoServerIsAskedAgainWithinTheShortestInterval) {
  struct Case {
    const char* name;
    bool answered;
    double after;
    double wait;  // 0: a request goes
  };
  const Case cases[] = {
      {"in the burst, too soon", false, 2.0, kShortestStartBurstSeconds - 2.0},
      {"in the burst, in time", false, kShortestStartBurstSeconds, 0.0},
      {"heard, too soon", true, 10.0, kShortestPollSeconds - 10.0},
      {"heard, in time", true, kShortestPollSeconds, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core = AssociationCore{{kWallLead * 1'000'000'000, kUserStamp}};
    enable();
    timerAt(300.0);
    // An answer ends the start burst, so the longer minimum applies from here on.
    if (c.answered) deliver(answer());
    const Actions actions = timerAt(300.0 + c.after);
    if (c.wait > 0.0) {
      EXPECT_EQ(kinds(actions), (Kinds{"arm-poll"}));
      // The wait is what remains of the minimum since the last request: heard from and asked again
      // after 10 s, 15 - 10 = 5 s.
      EXPECT_NEAR(find<ArmPollTimer>(actions)->delaySeconds, c.wait, 1e-9);
    } else {
      EXPECT_NE(find<SendRequest>(actions), nullptr);
    }
  }
}

TEST_F(Core, KissOfDeathRateSlowsPollingAndDenyOrRestrictEndIt) {
  struct Case {
    const char* code;
    Kinds expected;
    bool refused;
  };
  const Case cases[] = {
      {"RATE", {"answered", "fate", "publish", "arm-poll", "report"}, false},
      {"DENY", {"answered", "fate", "publish", "refused", "publish", "park-poll", "report"}, true},
      {"RSTR", {"answered", "fate", "publish", "refused", "publish", "park-poll", "report"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    core = AssociationCore{{kWallLead * 1'000'000'000, kUserStamp}};
    enable();
    timerAt(102.0);
    const int before = core.pollIndex();
    ReplyFields fields;
    // Stratum 0 marks a kiss, whose reference ID is then read as a four-letter code.
    fields.stratum = 0;
    fields.referenceId = kissCode(c.code);
    const Actions actions = deliver(answer(0.005, 0.02, fields));
    EXPECT_EQ(kinds(actions), c.expected);
    EXPECT_EQ(core.refused(), c.refused);
    EXPECT_FALSE(core.published().trusty);
    if (c.refused) {
      // A refusal is final: neither a timer long afterwards nor a new enable() brings any action.
      EXPECT_TRUE(timerAt(5000.0).empty());
      EXPECT_TRUE(enable().empty());
      continue;
    }
    const int floor = slowerPollIndex(before);
    EXPECT_EQ(core.pollIndex(), floor);
    EXPECT_GE(find<ArmPollTimer>(actions)->delaySeconds, pollIntervals[floor]);
    // The floor outlasts a new start.
    core.onFinish();
    enable();
    EXPECT_EQ(core.pollIndex(), floor);
  }
}

TEST_F(Core, TheWobbleIsDrawnOnlyWhenAnIntervalIsChosen) {
  enable();
  EXPECT_EQ(wobbleDraws, 1);
  timerAt(102.0);
  EXPECT_EQ(wobbleDraws, 2);
  deliver(answer());
  EXPECT_EQ(wobbleDraws, 2) << "an answer chooses no interval";
  timerAt(103.0);  // too soon: the timer only moves
  EXPECT_EQ(wobbleDraws, 2);
  wobbleValue = 1.25;
  const Actions actions = timerAt(200.0);
  EXPECT_EQ(wobbleDraws, 3);
  EXPECT_EQ(core.wobble(), 1.25);
  EXPECT_DOUBLE_EQ(find<ArmPollTimer>(actions)->delaySeconds, pollDelay(core.pollIndex(), 1.25));
}

TEST_F(Core, TheSocketsSendStampBecomesT1UntilTheAnswer) {
  timerAt(102.0);
  // The kernel saw the request leave 5 ms after its transmit field was read.
  const ClockReading left = at(102.005);
  // Its tag is not the current request's, so it must be ignored: taken as T1, it would make the
  // round trip about 52 s.
  core.onSendStamp(lastSent.tag - 1, at(50.0).wall, kKernelStamp);  // an older request's
  core.onSendStamp(lastSent.tag, left.wall, kKernelStamp);
  deliver(answer(0.0, 0.02));
  // T4 is 20 ms after the transmit field and the kernel's T1 is 5 ms after it, which leaves 15 ms.
  // The answer still has to echo the transmit field, not the kernel's stamp.
  EXPECT_NEAR(core.roundtrip(), 0.015, 1e-6);
  EXPECT_EQ(core.transmitStamp().source, StampSource::Kernel);
}

TEST_F(Core, ARequestThatCouldNotLeaveIsTheFateUntilSomethingElseHappens) {
  timerAt(102.0);
  EXPECT_TRUE(core.onSendFailed(lastSent.tag - 1, 24).empty());
  EXPECT_EQ(kinds(core.onSendFailed(lastSent.tag, 24)), (Kinds{"fate"}));
  EXPECT_EQ(core.fate(), ReplyFate::SocketError);
  EXPECT_EQ(core.socketError(), 24);
  // A failed send does not close the request: an answer to it is still accepted and replaces the
  // error as the fate.
  deliver(answer());
  EXPECT_EQ(core.fate(), ReplyFate::Accepted);
}

TEST_F(Core, APausedAssociationIsInactiveSendsNothingAndResumesAfterTheShortestInterval) {
  enable();
  double t = 102.0;
  // The core holds a timer only to the shortest interval, not to the delay it last armed, so polls
  // 20 s apart still go out as the index grows.
  for (int i = 0; i < 8; ++i, t += 20.0) {
    timerAt(t);
    deliver(answer());
  }
  // The index must have left its start, or its return there at the end of the test would prove
  // nothing.
  ASSERT_GT(core.pollIndex(), startPollIndex(core.stratum())) << "samples as predicted";
  // Saved because the timer tried during the pause moves `now` without sending a request.
  const double lastRequest = now;
  EXPECT_EQ(kinds(core.onPause()), (Kinds{"park-poll", "publish"}));
  EXPECT_FALSE(core.published().active);
  EXPECT_TRUE(core.onPause().empty());
  EXPECT_TRUE(timerAt(lastRequest + 500.0).empty());
  const Actions resumed = core.onResume(at(lastRequest + 3.0).monotonic, wobble, 2.0);
  EXPECT_EQ(kinds(resumed), (Kinds{"arm-poll"}));
  // 3 s of the 15 s minimum have passed, so 12 s remain, and the 2 s start delay is added: 14 s.
  EXPECT_NEAR(find<ArmPollTimer>(resumed)->delaySeconds, kShortestPollSeconds - 3.0 + 2.0, 1e-6);
  // A server that answered starts its schedule again.
  EXPECT_EQ(core.pollIndex(), startPollIndex(core.stratum()));
}

TEST_F(Core, ALateAnswerToAPausedAssociationKeepsItInactive) {
  enable();
  timerAt(102.0);
  // Pausing leaves the request already out open, so its answer is still judged, but it does not
  // make the association active again.
  core.onPause();
  deliver(answer());
  EXPECT_EQ(core.fate(), ReplyFate::Accepted);
  EXPECT_FALSE(core.published().active);
}

TEST_F(Core, AReplyAfterFinishStillEntersTheFilterButPollingStaysStopped) {
  enable();
  timerAt(102.0);
  EXPECT_EQ(kinds(core.onFinish()), (Kinds{"park-poll", "publish"}));
  EXPECT_FALSE(core.published().active);
  EXPECT_TRUE(timerAt(102.5).empty());
  const Actions late = deliver(answer());
  EXPECT_EQ(find<ArmPollTimer>(late), nullptr);
  // Unlike after a pause, a late answer after onFinish() makes the published state active again,
  // though no poll is armed.
  EXPECT_TRUE(core.published().active);
}

TEST_F(Core, AStepOfTheWallClockMovesNoSampleAgainstTheOthers) {
  enable();
  timerAt(102.0);
  deliver(answer(0.005));
  // The wall clock is stepped 1 s ahead; the server's clock is not: the next sample
  // measures 1.005 s, but in the filter's terms (against the monotonic clock) it sits
  // with the first.
  now = 200.0;
  const ClockReading stepped = at(now, 1.0);
  // Sent directly because timerAt() reads the clocks without the step. lastSent is therefore not
  // updated, and the reply is built by hand from the stepped wall time.
  core.sendRequest(stepped);
  ReplyFields fields;
  const ntpTimestamp t1 = timestampFromTimespec(stepped.wall);
  fields.origin = t1;
  // The server's stamp is T1 - 0.995 s, so the offset is (0.995 + 1.015) / 2 = 1.005 s. Less the 1
  // s by which the wall clock's lead grew, that is the first sample's 0.005 s.
  fields.receive = addSeconds(t1, 0.01 - 1.005);
  fields.transmit = fields.receive;
  fields.reference = addSeconds(fields.receive, -10.0);
  const ntpTimestamp t4 = addSeconds(t1, 0.02);
  // The arrival must be read with the same step, since it is the distance between the two clocks
  // that lets the core take the step out again.
  core.onReply(encodeReply(fields), t4, kUserStamp, at(now + 0.02, 1.0), wobble);
  EXPECT_EQ(core.fate(), ReplyFate::Accepted);
  EXPECT_NEAR(AssociationCore::lineAt(core.published().line, now), 0.005, 1e-6);
}

}  // namespace
}  // namespace netclock::ntp
