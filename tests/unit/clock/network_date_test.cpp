// SPDX-License-Identifier: MIT
// The date functions and the hour counts, on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "netclock/network_clock.h"
#include "platform/sim/sim_world.h"
#include "platform/time_source.h"
#include "platform/user_defaults.h"
#include "tests/support/case_names.h"
#include "tests/support/clock_fixture.h"
#include "tests/support/thread_state.h"

namespace netclock::testing {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct HourCase {
  std::int64_t networkSeconds;  // network time, seconds since 1970
  std::uint32_t hours;
};

class HourCountTest : public ::testing::TestWithParam<HourCase> {};

TEST_P(HourCountTest, CountsWholeHoursTowardZero) {
  useTemporaryDefaults("netclock-date-tests");
  const double savedOffset = 1.25;  // local clock ahead of network time
  ASSERT_TRUE(platform::UserDefaults::standard()->setDouble("kTimeOffsetKey", savedOffset));
  const auto localStart = static_cast<std::int64_t>(GetParam().networkSeconds * kSecond +
                                                    static_cast<std::int64_t>(savedOffset * 1e9));
  platform::sim::SimWorld world(7, localStart);
  EXPECT_EQ(ZRHoursEscapedSince1970FromNetwork(), GetParam().hours);
  EXPECT_EQ(ZRHoursEscapedSince1970(), GetParam().hours);
}

INSTANTIATE_TEST_SUITE_P(AroundTheEpoch, HourCountTest,
                         ::testing::Values(HourCase{0, 0}, HourCase{3599, 0}, HourCase{3600, 1},
                                           HourCase{-1800, 0}, HourCase{-5400, 4294967295u},
                                           HourCase{1'700'000'000, 472222}),
                         [](const auto& info) {
                           return "At" + netclock::testing::numberName(info.param.networkSeconds);
                         });

class DateFunctionsTest : public ClockTest {};

TEST_F(DateFunctionsTest, DatesAndIntervalsFollowTheSavedOffset) {
  ASSERT_TRUE(platform::UserDefaults::standard()->setDouble("kTimeOffsetKey", 2.5));
  const auto local = platform::wallDateNow();
  EXPECT_EQ(local - NetworkClock::networkDate(), std::chrono::milliseconds(2500));
  EXPECT_EQ(NetworkClock::threadsafeNetworkDate(), NetworkClock::networkDate());
  EXPECT_DOUBLE_EQ(NetworkClock::timeIntervalSinceNetworkDate(), 2.5);
  EXPECT_DOUBLE_EQ(NetworkClock::timeIntervalSinceNetworkDate(local + std::chrono::seconds(1)),
                   3.5);
}

// No offset beyond a million years is a real one, and none can be subtracted from a
// date without overflowing it: the local time answers, as the C read gives it.
TEST_F(DateFunctionsTest, ACorruptSavedOffsetGivesTheLocalTime) {
  for (const double corrupt : {1e300, -1e300, 3.3e13}) {
    SCOPED_TRACE(corrupt);
    ASSERT_TRUE(platform::UserDefaults::standard()->setDouble("kTimeOffsetKey", corrupt));
    EXPECT_EQ(NetworkClock::networkDate(), platform::wallDateNow());
  }
}

// A reader that comes while another thread holds the clock's lock reads the date
// only once the holder lets go; the holder moves the virtual clock on an hour first,
// so a date read without the lock would be an hour early.
TEST_F(DateFunctionsTest, ThreadsafeDateTakesTheClocksRecursiveLock) {
  using namespace std::chrono_literals;
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  std::unique_lock held(clock->synchronizationLock());
  // The holder may take it again.
  EXPECT_EQ(NetworkClock::threadsafeNetworkDate(), NetworkClock::networkDate());
  const NetworkClock::Date before = NetworkClock::networkDate();
  std::atomic<pid_t> readerId{0};
  std::atomic<bool> done{false};
  NetworkClock::Date read{};
  std::thread reader([&] {
    readerId = currentThreadId();
    read = NetworkClock::threadsafeNetworkDate();
    done = true;
  });
  while (readerId.load() == 0) std::this_thread::yield();
  // Until the reader waits for the lock, or has read without it.
  ASSERT_TRUE(waitUntilBlockedOrDone(readerId.load(), [&] { return done.load(); }));
  world.clock.advance(1h);
  held.unlock();
  reader.join();
  EXPECT_GE(read, before + 1h);
}

}  // namespace
}  // namespace netclock::testing
