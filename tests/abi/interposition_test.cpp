// SPDX-License-Identifier: MIT
// A host that defines C functions under the library's own names (as a program with its
// own ntp_time.c would) keeps its definitions, and the library keeps using its own:
// libnetclock.so binds its internal calls locally.
#include <gtest/gtest.h>
#include <netclock/net_association.h>
#include <netclock/ntp_time.h>

#include <atomic>
#include <chrono>
#include <ctime>

namespace {

std::atomic<int> hostCalls{0};

constexpr double kHostDifference = -12345.0;
constexpr ntpTimestamp kHostTimestamp = {1, 1};

}  // namespace

// The host's own versions, deliberately wrong so that a call that reaches them shows.
extern "C" double ntpDiffSeconds(const ntpTimestamp*, const ntpTimestamp*) {
  hostCalls.fetch_add(1);
  return kHostDifference;
}

extern "C" void unix2ntp(const struct timeval*, ntpTimestamp* ntp) {
  hostCalls.fetch_add(1);
  *ntp = kHostTimestamp;
}

namespace {

TEST(Interposition, TheHostCallsItsOwnDefinitions) {
  const int before = hostCalls.load();
  ntpTimestamp stamp{};
  EXPECT_EQ(ntpDiffSeconds(&stamp, &stamp), kHostDifference);
  EXPECT_EQ(hostCalls.load(), before + 1);
}

// dateFromNetworkTime() measures from NTP_1970 with the library's ntpDiffSeconds.
TEST(Interposition, TheAssociationKeepsTheLibrarysDifference) {
  const auto association = QNNetAssociation::initWithServerName("127.0.0.1");
  ASSERT_NE(association, nullptr);
  const int before = hostCalls.load();
  const ntpTimestamp stamp = {NTP_1970.wholeSeconds + 1000, 0x80000000u};
  const auto date = association->dateFromNetworkTime(&stamp);
  EXPECT_EQ(date.time_since_epoch(), std::chrono::milliseconds(1000500));
  EXPECT_EQ(hostCalls.load(), before);
}

// ntp_time_now() converts the wall clock with the library's unix2ntp.
TEST(Interposition, TheCurrentTimeKeepsTheLibrarysConversion) {
  const int before = hostCalls.load();
  ntpTimestamp now{};
  ntp_time_now(&now);
  const auto unixNow = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_NE(now.wholeSeconds, kHostTimestamp.wholeSeconds);
  // A day either way: this checks which conversion ran, not how fast the machine is.
  EXPECT_NEAR(
      static_cast<double>(static_cast<std::uint32_t>(now.wholeSeconds - NTP_1970.wholeSeconds)),
      static_cast<double>(static_cast<std::uint32_t>(unixNow)), 86400.0);
  EXPECT_EQ(hostCalls.load(), before);
}

}  // namespace
