// SPDX-License-Identifier: MIT
// Tests of the reply acceptance tests, their order, and the offset and round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "ntp/reply_decoder.h"
#include "tests/support/ntp_reply.h"

namespace {

using netclock::ntp::Fate;
using netclock::replyFateText;
using netclock::ntp::judgeReply;
using netclock::ntp::parseReply;
using netclock::ntp::Verdict;
using netclock::testing::encodeReply;
using netclock::testing::ReplyFields;

constexpr std::uint32_t kHalf = 0x80000000u;
constexpr std::uint32_t kQuarter = 0x40000000u;
constexpr std::uint32_t kTenth = 429496730u;  // nearest unit to 0.1 s

// T1 = 1000 s, T2 = 1000.5 s, T3 = 1001 s, T4 = 1001.25 s, reference 1 s before T3:
// round trip (T4 - T1) - (T3 - T2) = 0.75 s, offset ((T4 - T3) + (T1 - T2)) / 2 = -0.125 s.
struct Exchange {
  ntpTimestamp t1{1000, 0};
  ntpTimestamp t4{1001, kQuarter};
  ReplyFields fields = [] {
    ReplyFields f;
    f.reference = {1000, 0};
    f.origin = {1000, 0};
    f.receive = {1000, kHalf};
    f.transmit = {1001, 0};
    return f;
  }();

  Verdict judge() const { return judgeReply(*parseReply(encodeReply(fields)), t1, t1, t4); }

  // The same exchange that many seconds later, reference included.
  void moveBy(std::uint32_t seconds) {
    for (ntpTimestamp* t :
         {&t1, &t4, &fields.reference, &fields.origin, &fields.receive, &fields.transmit}) {
      t->wholeSeconds += seconds;
    }
  }
};

TEST(JudgeReply, AcceptedReplyGivesOffsetAndRoundTrip) {
  const Verdict v = Exchange{}.judge();
  EXPECT_EQ(v.fate, Fate::Accepted);
  EXPECT_EQ(v.offset, -0.125);
  EXPECT_EQ(v.roundtrip, 0.75);
}

struct FateCase {
  const char* name;
  std::function<void(Exchange&)> change;
  Fate fate;
};

class JudgeReplyFate : public testing::TestWithParam<FateCase> {};

TEST_P(JudgeReplyFate, MatchesTheTestThatDecides) {
  Exchange exchange;
  GetParam().change(exchange);
  const Verdict v = exchange.judge();
  EXPECT_EQ(v.fate, GetParam().fate) << replyFateText(v.fate);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, JudgeReplyFate,
    testing::Values(
        FateCase{"OriginOffByOneFractionUnit",
                 [](Exchange& e) { e.fields.origin.fractSeconds += 1; }, Fate::OriginMismatch},
        FateCase{"OriginOffByOneSecond", [](Exchange& e) { e.fields.origin.wholeSeconds -= 1; },
                 Fate::OriginMismatch},
        // A server on its own local reference serves a root dispersion of exactly 0.
        FateCase{"DispersionFieldZero", [](Exchange& e) { e.fields.rootDispersion = 0; },
                 Fate::Accepted},
        FateCase{"DispersionFieldOne", [](Exchange& e) { e.fields.rootDispersion = 1; },
                 Fate::Accepted},
        FateCase{"DispersionField3276", [](Exchange& e) { e.fields.rootDispersion = 3276; },
                 Fate::Accepted},
        // 62.5 ms, as a server just synchronised serves it: only the distance bounds it.
        FateCase{"DispersionField4096", [](Exchange& e) { e.fields.rootDispersion = 4096; },
                 Fate::Accepted},
        FateCase{"DispersionFieldMax", [](Exchange& e) { e.fields.rootDispersion = 0xFFFFFFFF; },
                 Fate::TooDistant},
        FateCase{"Mode5", [](Exchange& e) { e.fields.leapVersionMode = 0x25; },
                 Fate::NotServerMode},
        FateCase{"Mode3", [](Exchange& e) { e.fields.leapVersionMode = 0x23; },
                 Fate::NotServerMode},
        FateCase{"Mode4WithLeapAlarm", [](Exchange& e) { e.fields.leapVersionMode = 0xE4; },
                 Fate::Unsynchronised},
        FateCase{"LeapSecondPending", [](Exchange& e) { e.fields.leapVersionMode = 0x64; },
                 Fate::Accepted},
        FateCase{"Stratum0", [](Exchange& e) { e.fields.stratum = 0; }, Fate::StratumZero},
        FateCase{"Stratum1", [](Exchange& e) { e.fields.stratum = 1; }, Fate::Accepted},
        FateCase{"Stratum15", [](Exchange& e) { e.fields.stratum = 15; }, Fate::Accepted},
        FateCase{"Stratum16", [](Exchange& e) { e.fields.stratum = 16; }, Fate::StratumTooHigh},
        FateCase{"Stratum255", [](Exchange& e) { e.fields.stratum = 255; }, Fate::StratumTooHigh},
        FateCase{"Version0", [](Exchange& e) { e.fields.leapVersionMode = 0x04; },
                 Fate::BadVersion},
        FateCase{"Version3", [](Exchange& e) { e.fields.leapVersionMode = 0x1C; }, Fate::Accepted},
        FateCase{"Version5", [](Exchange& e) { e.fields.leapVersionMode = 0x2C; },
                 Fate::BadVersion},
        FateCase{"Version7", [](Exchange& e) { e.fields.leapVersionMode = 0x3C; },
                 Fate::BadVersion},
        FateCase{"ZeroReceive",
                 [](Exchange& e) {
                   e.fields.receive = {0, 0};
                 },
                 Fate::ZeroTimestamp},
        FateCase{"ZeroTransmitWithAReference",
                 [](Exchange& e) {
                   e.fields.transmit = {0, 0};
                 },
                 Fate::ZeroTimestamp},
        FateCase{"ZeroTransmit",
                 [](Exchange& e) {
                   e.fields.transmit = {0, 0};
                   e.fields.reference = {0, 0};
                 },
                 Fate::ZeroTimestamp},
        FateCase{"ReceiveOnlyItsFractionZero",
                 [](Exchange& e) {
                   e.fields.receive = {1000, 0};
                 },
                 Fate::Accepted},
        // A server whose timestamps are all zero: its "offset" would be the whole era.
        FateCase{"AllTimestampsZero",
                 [](Exchange& e) {
                   e.t1 = {3'900'000'000u, 0};
                   e.t4 = {3'900'000'000u, kTenth};
                   e.fields.origin = e.t1;
                   e.fields.reference = e.fields.receive = e.fields.transmit = {0, 0};
                 },
                 Fate::ZeroTimestamp},
        FateCase{"RoundTripSlightlyNegative",
                 [](Exchange& e) {
                   e.t4 = {1000, kHalf - 2000};
                 },  // -0.47 us
                 Fate::Accepted},
        FateCase{"RoundTripNegative",
                 [](Exchange& e) {
                   e.t4 = {1000, kQuarter};
                 },
                 Fate::NegativeRoundTrip},
        // Round trip 0.75 s, root delay 0.5 s, root dispersion 10 ms: distance 0.635 s.
        FateCase{"DistanceWithinBound", [](Exchange& e) { e.fields.rootDelay = 0x8000; },
                 Fate::Accepted},
        // Root delay 2 s: distance 1.385 s, still within 1.5 s.
        FateCase{"DistanceJustWithinBound", [](Exchange& e) { e.fields.rootDelay = 0x20000; },
                 Fate::Accepted},
        // Root delay 2.5 s: distance 1.635 s.
        FateCase{"RootDelayTooLong", [](Exchange& e) { e.fields.rootDelay = 0x28000; },
                 Fate::TooDistant},
        // Round trip 3 s: half of it alone is the whole bound.
        FateCase{"RoundTripTooLong",
                 [](Exchange& e) {
                   e.t4 = {1003, kHalf};
                 },
                 Fate::TooDistant},
        // T3 is 1001 s: a reference 2048 s before it lies across the era's start.
        FateCase{"ReferenceAge2047_9s",
                 [](Exchange& e) {
                   e.fields.reference = {1001u - 2048u, kTenth};
                 },
                 Fate::Accepted},
        FateCase{"ReferenceAge2048s",
                 [](Exchange& e) {
                   e.fields.reference = {1001u - 2048u, 0};
                 },
                 Fate::StaleReference},
        FateCase{"ReferenceAfterTransmit",
                 [](Exchange& e) {
                   e.fields.reference = {1101, 0};
                 },
                 Fate::Accepted},
        FateCase{"ReferenceFarAfterTransmit",
                 [](Exchange& e) {
                   e.fields.reference = {1001 + 4096, 0};
                 },
                 Fate::Accepted},
        // An ntpd in orphan mode never set its clock from a source and says so with a
        // zero reference time, every other field sane.
        FateCase{"ReferenceNeverSet",
                 [](Exchange& e) {
                   e.moveBy(1'000'000u);
                   e.fields.reference = {0, 0};
                 },
                 Fate::Accepted},
        FateCase{"ReferenceNeverSetAndDispersionZero",
                 [](Exchange& e) {
                   e.moveBy(1'000'000u);
                   e.fields.reference = {0, 0};
                   e.fields.rootDispersion = 0;
                   e.fields.rootDelay = 0;
                 },
                 Fate::Accepted},
        FateCase{"ReferenceOneSecondIntoTheEra",
                 [](Exchange& e) {
                   e.moveBy(1'000'000u);
                   e.fields.reference = {1, 0};
                 },
                 Fate::StaleReference},
        // When several tests fail, the first in order decides.
        FateCase{"MismatchBeforeEverything",
                 [](Exchange& e) {
                   e.fields.origin.fractSeconds = 1;
                   e.fields.rootDispersion = 0;
                   e.fields.leapVersionMode = 0x25;
                   e.fields.stratum = 0;
                 },
                 Fate::OriginMismatch},
        // An unsynchronised server is told as such, whatever its other fields say.
        FateCase{"LeapAlarmBeforeEverythingButTheKiss",
                 [](Exchange& e) {
                   e.fields.leapVersionMode = 0xE5;
                   e.fields.stratum = 0;
                   e.fields.reference = {4294967295u - 3000u, 0};
                   e.fields.rootDispersion = 0x10000;
                 },
                 Fate::Unsynchronised},
        FateCase{"StratumZeroBeforeMode",
                 [](Exchange& e) {
                   e.fields.stratum = 0;
                   e.fields.leapVersionMode = 0x25;
                 },
                 Fate::StratumZero},
        FateCase{"StratumZeroBeforeReferenceAge",
                 [](Exchange& e) {
                   e.fields.stratum = 0;
                   e.fields.reference = {4294967295u - 3000u, 0};
                 },
                 Fate::StratumZero},
        FateCase{"ModeBeforeStratum16",
                 [](Exchange& e) {
                   e.fields.leapVersionMode = 0x25;
                   e.fields.stratum = 16;
                 },
                 Fate::NotServerMode},
        FateCase{"Stratum16BeforeVersion",
                 [](Exchange& e) {
                   e.fields.stratum = 16;
                   e.fields.leapVersionMode = 0x04;
                 },
                 Fate::StratumTooHigh},
        FateCase{"ZeroTimestampBeforeReferenceAge",
                 [](Exchange& e) {
                   e.fields.receive = {0, 0};
                   e.fields.reference = {4294967295u - 3000u, 0};
                 },
                 Fate::ZeroTimestamp},
        FateCase{"ReferenceAgeBeforeDistance",
                 [](Exchange& e) {
                   e.fields.reference = {4294967295u - 3000u, 0};
                   e.fields.rootDelay = 0x40000;
                 },
                 Fate::StaleReference},
        // A kiss-o'-death is recognised whatever else it carries, but only as an
        // answer to the last request.
        FateCase{"KissRate",
                 [](Exchange& e) {
                   e.fields.stratum = 0;
                   e.fields.referenceId = netclock::testing::kissCode("RATE");
                 },
                 Fate::KissRate},
        FateCase{"KissDenyWithLeapAlarmAndNoDispersion",
                 [](Exchange& e) {
                   e.fields.stratum = 0;
                   e.fields.leapVersionMode = 0xE4;
                   e.fields.rootDispersion = 0;
                   e.fields.referenceId = netclock::testing::kissCode("DENY");
                 },
                 Fate::KissDeny},
        FateCase{"KissRestrictInAnyMode",
                 [](Exchange& e) {
                   e.fields.stratum = 0;
                   e.fields.leapVersionMode = 0xE5;
                   e.fields.referenceId = netclock::testing::kissCode("RSTR");
                 },
                 Fate::KissRestrict},
        FateCase{"OtherKissCodeIsStratumZero",
                 [](Exchange& e) {
                   e.fields.stratum = 0;
                   e.fields.referenceId = netclock::testing::kissCode("INIT");
                 },
                 Fate::StratumZero},
        FateCase{"KissCodeAboveStratumZeroIsNoKiss",
                 [](Exchange& e) {
                   e.fields.stratum = 2;
                   e.fields.referenceId = netclock::testing::kissCode("DENY");
                 },
                 Fate::Accepted},
        FateCase{"KissThatAnswersNothing",
                 [](Exchange& e) {
                   e.fields.stratum = 0;
                   e.fields.referenceId = netclock::testing::kissCode("DENY");
                   e.fields.origin.fractSeconds += 1;
                 },
                 Fate::OriginMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

// The root dispersion counts in the root distance and nowhere else: with the
// exchange's 0.375 s half round trip and 2.2 ms half root delay, up to 1.1228 s passes.
TEST(JudgeReply, TheDispersionIsBoundedByTheRootDistance) {
  Exchange exchange;
  auto reply = *parseReply(encodeReply(exchange.fields));
  for (const auto& [ms, fate] :
       {std::pair{0.0, Fate::Accepted}, std::pair{0.00001, Fate::Accepted},
        std::pair{50.0, Fate::Accepted}, std::pair{1122.7, Fate::Accepted},
        std::pair{1122.9, Fate::TooDistant}, std::pair{std::nan(""), Fate::BadDispersion}}) {
    SCOPED_TRACE(ms);
    reply.dispersionMs = ms;
    EXPECT_EQ(judgeReply(reply, exchange.t1, exchange.t1, exchange.t4).fate, fate);
  }
}

// The kernel stamps the request after its transmit field was written: the reply must
// echo the field, and the offset and round trip count from the stamp.
TEST(JudgeReply, TheOriginIsTheTransmitFieldAndT1TheWireStamp) {
  Exchange exchange;
  const auto reply = *parseReply(encodeReply(exchange.fields));
  const ntpTimestamp field = exchange.t1;
  const ntpTimestamp wire{1000, kQuarter};
  const Verdict v = judgeReply(reply, field, wire, exchange.t4);
  ASSERT_EQ(v.fate, Fate::Accepted);
  // ((1001.25 - 1001) + (1000.25 - 1000.5)) / 2 and (1001.25 - 1000.25) - 0.5.
  EXPECT_NEAR(v.offset, 0.0, 1e-9);
  EXPECT_NEAR(v.roundtrip, 0.5, 1e-9);
  EXPECT_EQ(judgeReply(reply, wire, wire, exchange.t4).fate, Fate::OriginMismatch)
      << "a reply that echoes the stamp instead of the field answers no request";
}

TEST(JudgeReply, RejectionGivesAnInfiniteSample) {
  Exchange exchange;
  exchange.fields.stratum = 0;
  const Verdict v = exchange.judge();
  EXPECT_EQ(v.offset, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(v.roundtrip));
}

struct TimingCase {
  const char* name;
  ntpTimestamp t1, t2, t3, t4;
  double offset;
  double roundtrip;
};

class JudgeReplyTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(JudgeReplyTiming, OffsetIsLocalMinusServer) {
  const auto& c = GetParam();
  ReplyFields fields;
  fields.reference = c.t3;
  fields.origin = c.t1;
  fields.receive = c.t2;
  fields.transmit = c.t3;
  const Verdict v = judgeReply(*parseReply(encodeReply(fields)), c.t1, c.t1, c.t4);
  ASSERT_EQ(v.fate, Fate::Accepted);
  EXPECT_NEAR(v.offset, c.offset, 1e-9);
  EXPECT_NEAR(v.roundtrip, c.roundtrip, 1e-9);
}

// Fractions of 0.010 s and 0.021 s in units of 2^-32 s.
constexpr std::uint32_t k10ms = 42949673u;
constexpr std::uint32_t k21ms = 90194313u;
constexpr std::uint32_t kWrapMinus10ms = 0u - k10ms;
constexpr std::uint32_t kWrapMinus9ms = kWrapMinus10ms + 4294967u;

INSTANTIATE_TEST_SUITE_P(
    Exchanges, JudgeReplyTiming,
    testing::Values(
        // The local clock 10 ms ahead, 10 ms each way, 1 ms in the server.
        TimingCase{
            "LocalAhead", {5000, 0}, {5000, 0}, {5000, 4294967u}, {5000, k21ms}, 0.010, 0.020},
        // The local clock 10 ms behind, no delay.
        TimingCase{"LocalBehind", {5000, 0}, {5000, k10ms}, {5000, k10ms}, {5000, 0}, -0.010, 0.0},
        // T1 10 ms before the 2036 wrap, the server 1 ms later, T4 on the wrap.
        TimingCase{"AcrossTheWrap",
                   {4294967295u, kWrapMinus10ms},
                   {4294967295u, kWrapMinus9ms},
                   {4294967295u, kWrapMinus9ms},
                   {0, 0},
                   0.004,
                   0.010}),
    [](const auto& info) { return std::string(info.param.name); });

// The fates are numbered densely from 0 and their numbers never change; a text is
// how a user tells one from another, so no two may share one.
TEST(ReplyFateText, EveryFateHasItsOwnText) {
  constexpr int kLastFate = static_cast<int>(Fate::SocketError);
  std::map<std::string, int> owners;
  for (int value = 0; value <= kLastFate; ++value) {
    const std::string text = replyFateText(static_cast<Fate>(value));
    EXPECT_NE(text, "unknown") << "fate " << value << " has no text";
    EXPECT_FALSE(text.empty()) << "fate " << value;
    const auto [owner, fresh] = owners.emplace(text, value);
    EXPECT_TRUE(fresh) << "fates " << owner->second << " and " << value << " both read " << text;
  }
}

TEST(ReplyFateText, AValueOfNoFateReadsUnknown) {
  for (int value : {static_cast<int>(Fate::SocketError) + 1, 200, 255}) {
    EXPECT_STREQ(replyFateText(static_cast<Fate>(value)), "unknown") << value;
  }
}

}  // namespace
