// SPDX-License-Identifier: MIT
// Tests of the NTP timestamp conversions, the timestamp difference and ntp_time_now.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "netclock/ntp_time.h"
#include "platform/services.h"
#include "platform/sim/virtual_clock.h"

namespace {

// The result starts zeroed, so a conversion that wrote nothing would give {0, 0} instead of stray
// memory.
ntpTimestamp toNtp(time_t seconds, suseconds_t micros) {
  const timeval tv{seconds, micros};
  ntpTimestamp ntp{};
  unix2ntp(&tv, &ntp);
  return ntp;
}

timeval toUnix(std::uint32_t whole, std::uint32_t fract) {
  const ntpTimestamp ntp{whole, fract};
  timeval tv{};
  ntp2unix(&ntp, &tv);
  return tv;
}

// The name becomes part of the test's name, so it must be unique within its suite and hold only
// letters, digits and underscores.
struct UnixToNtpCase {
  const char* name;
  time_t seconds;
  suseconds_t micros;
  std::uint32_t whole;
  std::uint32_t fract;
};

class UnixToNtp : public testing::TestWithParam<UnixToNtpCase> {};

TEST_P(UnixToNtp, GivesTheExpectedTimestamp) {
  const auto& c = GetParam();
  const ntpTimestamp ntp = toNtp(c.seconds, c.micros);
  EXPECT_EQ(ntp.wholeSeconds, c.whole);
  EXPECT_EQ(ntp.fractSeconds, c.fract);
}

// Seconds gain 2208988800 modulo 2^32, so 2085978495 gives 4294967295 and the next second gives 0.
// The fractions match (micros + 0.5) * 2^32 / 10^6, cut to a whole number: 0 gives 2147 (from
// 2147.48), and 999999 gives 4294965148.
INSTANTIATE_TEST_SUITE_P(
    Vectors, UnixToNtp,
    testing::Values(UnixToNtpCase{"Epoch", 0, 0, 2208988800u, 2147},
                    UnixToNtpCase{"EpochLastMicrosecond", 0, 999999, 2208988800u, 4294965148u},
                    UnixToNtpCase{"Year2023", 1700000000, 123456, 3908988800u, 530241629u},
                    UnixToNtpCase{"LastSecondOfEra0", 2085978495, 0, 4294967295u, 2147},
                    UnixToNtpCase{"FirstSecondOfEra1", 2085978496, 0, 0, 2147},
                    // Only the low 32 bits of the Unix seconds count.
                    UnixToNtpCase{"SecondsAbove32Bits", 4294967296 + 5, 0, 2208988805u, 2147},
                    // An out-of-range microsecond count wraps the fraction alone.
                    UnixToNtpCase{"MicrosecondsOverflow", 0, 1000000, 2208988800u, 2147}),
    [](const auto& info) { return std::string(info.param.name); });

struct NtpToUnixCase {
  const char* name;
  std::uint32_t whole;
  std::uint32_t fract;
  time_t seconds;
  suseconds_t micros;
};

class NtpToUnix : public testing::TestWithParam<NtpToUnixCase> {};

TEST_P(NtpToUnix, GivesTheExpectedTimeval) {
  const auto& c = GetParam();
  const timeval tv = toUnix(c.whole, c.fract);
  EXPECT_EQ(tv.tv_sec, c.seconds);
  EXPECT_EQ(tv.tv_usec, c.micros);
}

// Fractions are cut, not rounded: the largest one stays at 999999 microseconds instead of carrying
// into the next second. Seconds wrap the other way here: 0 - 2208988800 modulo 2^32 is 2085978496.
INSTANTIATE_TEST_SUITE_P(
    Vectors, NtpToUnix,
    testing::Values(NtpToUnixCase{"EpochLastFraction", 2208988800u, 4294967295u, 0, 999999},
                    NtpToUnixCase{"HalfSecond", 3908988800u, 2147483648u, 1700000000, 500000},
                    // Below the 1970 offset lies the next era, never a date before 1970.
                    NtpToUnixCase{"ZeroIsEra1", 0, 0, 2085978496, 0},
                    NtpToUnixCase{"LastSecondBefore1970", 2208988799u, 0, 4294967295, 0},
                    NtpToUnixCase{"SmallestFraction", 2208988800u, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The added half microsecond makes this hold. One microsecond is 4294.97 units; cut to 4294 it
// would read back as 0. With the half added it is 6442 units, about 1.49998 microseconds, which
// reads back as 1.
TEST(NtpTimeRoundTrip, EveryMicrosecondSurvives) {
  // Mismatches are counted so that a fault gives one failure instead of up to a million.
  int mismatches = 0;
  for (suseconds_t micros = 0; micros <= 999999; ++micros) {
    const ntpTimestamp ntp = toNtp(1700000000, micros);
    timeval back{};
    ntp2unix(&ntp, &back);
    if (back.tv_usec != micros || back.tv_sec != 1700000000) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(NtpTimeRoundTrip, SecondsSurviveFrom1970To2106) {
  // The values 2085978495 and 2085978496 lie on either side of the NTP era change, and 4294967295
  // is the last second that 32 bits can hold.
  for (const time_t seconds : {time_t{0}, time_t{1}, time_t{1700000000}, time_t{2085978495},
                               time_t{2085978496}, time_t{4294967295}}) {
    SCOPED_TRACE(seconds);
    const ntpTimestamp ntp = toNtp(seconds, 250000);
    timeval back{};
    ntp2unix(&ntp, &back);
    EXPECT_EQ(back.tv_sec, seconds);
    EXPECT_EQ(back.tv_usec, 250000);
  }
}

TEST(NtpTime, EpochConstant) {
  EXPECT_EQ(NTP_1970.wholeSeconds, 2208988800u);
  EXPECT_EQ(NTP_1970.fractSeconds, 0u);
}

struct DiffCase {
  const char* name;
  ntpTimestamp start;
  ntpTimestamp stop;
  double seconds;
};

class NtpDiff : public testing::TestWithParam<DiffCase> {};

// Exact comparison of doubles is right here: each expected value needs at most 32 significant
// bits, well within the 53 of a double.
TEST_P(NtpDiff, IsExact) {
  const auto& c = GetParam();
  EXPECT_EQ(ntpDiffSeconds(&c.start, &c.stop), c.seconds);
}

// The result is stop minus start, with the seconds wrapping modulo 2^32 and read as signed. From
// 4294967295 to 0 is therefore +1, while a gap of 2147483648 reads as -2147483648, so two stamps
// must lie less than 2^31 seconds apart for the sign to be right.
INSTANTIATE_TEST_SUITE_P(
    Vectors, NtpDiff,
    testing::Values(DiffCase{"HalfSecond", {9, 2147483648u}, {10, 0}, 0.5},
                    DiffCase{"MinusHalfSecond", {10, 0}, {9, 2147483648u}, -0.5},
                    DiffCase{"AcrossTheWrap", {4294967295u, 0}, {0, 0}, 1.0},
                    DiffCase{"HalfRangeIsNegative", {0, 0}, {2147483648u, 0}, -2147483648.0},
                    DiffCase{"LargestPositive", {0, 0}, {2147483647u, 0}, 2147483647.0},
                    DiffCase{"Equal", {3908988800u, 12345}, {3908988800u, 12345}, 0.0},
                    DiffCase{"BorrowFromSeconds", {0, 1}, {1, 0}, 1.0 - 0x1p-32},
                    DiffCase{"OneFractionUnit", {5, 7}, {5, 8}, 0x1p-32}),
    [](const auto& info) { return std::string(info.param.name); });

// The outputs start with distinct non-zero values, so clearing them would be noticed as well as
// converting. NaN equals nothing, itself included, hence std::isnan.
TEST(NtpTime, NullArgumentsWriteNothing) {
  ntpTimestamp ntp{1, 2};
  unix2ntp(nullptr, &ntp);
  EXPECT_EQ(ntp.wholeSeconds, 1u);
  EXPECT_EQ(ntp.fractSeconds, 2u);
  timeval tv{3, 4};
  ntp2unix(nullptr, &tv);
  EXPECT_EQ(tv.tv_sec, 3);
  EXPECT_EQ(tv.tv_usec, 4);
  EXPECT_TRUE(std::isnan(ntpDiffSeconds(nullptr, &ntp)));
  EXPECT_TRUE(std::isnan(ntpDiffSeconds(&ntp, nullptr)));
}

TEST(NtpTimeNow, ReadsTheWallClockSeam) {
  // The start is in nanoseconds since 1970: 1700000000 s and 123456 microseconds, the same instant
  // as the Year2023 vector, so the same stamp is expected.
  netclock::platform::sim::VirtualClock clock(1'700'000'000'123'456'000);
  // This is declared after the clock it points to and is therefore destroyed before it.
  netclock::platform::ScopedServices scoped({.time = &clock});
  ntpTimestamp now{};
  ntp_time_now(&now);
  EXPECT_EQ(now.wholeSeconds, 3908988800u);
  EXPECT_EQ(now.fractSeconds, 530241629u);

  clock.advance(std::chrono::milliseconds(1500));
  ntpTimestamp later{};
  ntp_time_now(&later);
  // Fractions are cut to units of 2^-32 s, about 0.23 ns, so a difference may be off by one unit;
  // the tolerance of 1 ns leaves room for that.
  EXPECT_NEAR(ntpDiffSeconds(&now, &later), 1.5, 1e-9);
}

}  // namespace
