// SPDX-License-Identifier: MIT
// Tests of the time source and of the readers that go through the current services.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "platform/services.h"
#include "platform/sim/virtual_clock.h"
#include "platform/time_source.h"

namespace netclock::platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

nanoseconds read(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// tv_nsec counts forward from tv_sec even before the epoch, so a plain sum is right for negative
// times too: {-1, 999'999'999} gives -1 ns.
nanoseconds sinceEpoch(const timespec& ts) {
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

TEST(SystemTimeSource, ReadsTheKernelClocks) {
  TimeSource& source = systemTimeSource();
  // Each source reading is taken between two direct readings of the same kernel clock, so the
  // order of these six lines is what makes the bounds below hold. Equal readings pass.
  const nanoseconds wallBefore = read(CLOCK_REALTIME);
  const nanoseconds monotonicBefore = read(CLOCK_MONOTONIC);
  const nanoseconds wall = sinceEpoch(source.wallClock());
  const nanoseconds monotonic = source.monotonic();
  const nanoseconds wallAfter = read(CLOCK_REALTIME);
  const nanoseconds monotonicAfter = read(CLOCK_MONOTONIC);
  EXPECT_LE(wallBefore, wall);
  EXPECT_LE(wall, wallAfter);
  EXPECT_LE(monotonicBefore, monotonic);
  EXPECT_LE(monotonic, monotonicAfter);
}

TEST(SystemTimeSource, IsTheDefaultOfTheServices) {
  // Compares addresses, so it holds only while no ScopedServices is in force.
  EXPECT_EQ(services().time, &systemTimeSource());
}

TEST(TimeReaders, FollowTheInstalledTimeSource) {
  sim::VirtualClock clock(1'700'000'000'123'456'789);
  Services replacement;
  replacement.time = &clock;
  // Declared after the clock it points to, so it is destroyed first and the services never refer
  // to a dead clock.
  const ScopedServices installed(replacement);

  EXPECT_EQ(sinceEpoch(wallClockNow()), nanoseconds(1'700'000'000'123'456'789));
  EXPECT_EQ(monotonicNow(), nanoseconds(0));
  // A timeval holds whole microseconds: of 123,456,789 ns the last 789 are cut off, not rounded.
  const timeval tv = wallTimevalNow();
  EXPECT_EQ(tv.tv_sec, 1'700'000'000);
  EXPECT_EQ(tv.tv_usec, 123'456);
  EXPECT_EQ(wallDateNow().time_since_epoch(), nanoseconds(1'700'000'000'123'456'789));

  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(sinceEpoch(wallClockNow()), nanoseconds(1'700'000'005'123'456'789));
  EXPECT_EQ(monotonicNow(), std::chrono::seconds(5));
}

// A fast local clock: 1,000,200 s of readings are 1,000,000 s of true time at
// 200 ppm, whichever way the readings move; a later rate counts from its change,
// and a wall step is not a gain.
TEST(VirtualClockRate, GainsOnTrueTimeAtItsRate) {
  struct Case {
    double rate;
    std::chrono::seconds firstRun;
    double secondRate;
    std::chrono::seconds secondRun;
    double gained;
  };
  // The gain is readings minus readings / (1 + rate). In the third row 999,950 / 0.99995 is
  // 1,000,000 s of true time, a gain of -50 s, and the 5,000 s at rate 0 add nothing. In the last
  // row +100 s and -100 s cancel.
  const Case cases[] = {
      {0.0, std::chrono::seconds(1000), 0.0, std::chrono::seconds(1000), 0.0},
      {200e-6, std::chrono::seconds(1'000'200), 200e-6, std::chrono::seconds(0), 200.0},
      {-50e-6, std::chrono::seconds(999'950), 0.0, std::chrono::seconds(5000), -50.0},
      {100e-6, std::chrono::seconds(1'000'100), -100e-6, std::chrono::seconds(999'900), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    sim::VirtualClock clock(0);
    clock.setRate(c.rate);
    EXPECT_EQ(clock.rate(), c.rate);
    // Whole-second division: each firstRun must be even, or the two halves fall a second short of
    // the monotonic total checked below.
    clock.advance(c.firstRun / 2);
    clock.stepWall(std::chrono::seconds(7));
    clock.advanceTo(clock.monotonic() + c.firstRun / 2);
    clock.setRate(c.secondRate);
    clock.advance(c.secondRun);
    EXPECT_NEAR(clock.gainedSeconds(), c.gained, 1e-6);
    EXPECT_EQ(clock.monotonic(), c.firstRun + c.secondRun) << "readings are not rescaled";
  }
}

TEST(TimeReaders, ReturnToTheSystemClockWhenTheReplacementEnds) {
  {
    sim::VirtualClock clock(0);
    Services replacement;
    replacement.time = &clock;
    const ScopedServices installed(replacement);
    EXPECT_EQ(wallClockNow().tv_sec, 0);
  }
  // Read first, as the lower bound: a reader still at the virtual clock's zero would fall far
  // below it.
  const nanoseconds before = read(CLOCK_REALTIME);
  const nanoseconds now = sinceEpoch(wallClockNow());
  EXPECT_LE(before, now);
}

TEST(TimeReaders, ToDateKeepsEveryNanosecond) {
  struct Case {
    timespec ts;
    nanoseconds expected;
  };
  // 1.7e18 ns is beyond the 2^53 up to which a double holds every integer, so a conversion through
  // floating point would fail the third row.
  const Case cases[] = {
      {{0, 0}, nanoseconds(0)},
      {{1, 500'000'000}, nanoseconds(1'500'000'000)},
      {{1'700'000'000, 123'456'789}, nanoseconds(1'700'000'000'123'456'789)},
      {{-1, 999'999'999}, nanoseconds(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.count());
    // Building the time_point from nanoseconds compiles only where system_clock ticks at least
    // that finely, as in libstdc++.
    EXPECT_EQ(toDate(c.ts), system_clock::time_point(c.expected));
  }
}

}  // namespace
}  // namespace netclock::platform
