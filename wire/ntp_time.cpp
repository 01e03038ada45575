// SPDX-License-Identifier: MIT
// NTP timestamps: conversions between Unix time and the 64-bit NTP format.
#include "netclock/ntp_time.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/time_source.h"

namespace {

constexpr std::uint32_t kEpochDifference = 2208988800u;  // 1900-01-01 to 1970-01-01
constexpr double kTwoTo32 = 4294967296.0;
constexpr double kTwoToMinus32 = 2.3283064365386963e-10;
constexpr double kMicro = 0.000001;
constexpr double kMega = 1000000.0;

// The low 32 bits of x truncated toward zero to a 64-bit integer. A microsecond
// count outside 0..999999 must not make the conversion undefined, so values that
// do not fit 64 bits are reduced exactly with fmod instead of cast.
std::uint32_t lowWordOfTruncated(double x) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (x > -kTwoTo63 && x < kTwoTo63) {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(x));
  }
  if (std::isnan(x)) return 0;
  double r = std::fmod(std::trunc(x), kTwoTo32);
  if (r < 0) r += kTwoTo32;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

extern "C" {

const ntpTimestamp NTP_1970 = {kEpochDifference, 0};

void unix2ntp(const struct timeval* tv, ntpTimestamp* ntp) {
  if (tv == nullptr || ntp == nullptr) return;
  ntp->wholeSeconds = static_cast<std::uint32_t>(tv->tv_sec) + kEpochDifference;
  const double micro = static_cast<double>(tv->tv_usec);
  ntp->fractSeconds = lowWordOfTruncated((micro + 0.5) * kTwoTo32 * kMicro);
}

void ntp2unix(const ntpTimestamp* ntp, struct timeval* tv) {
  if (ntp == nullptr || tv == nullptr) return;
  const std::uint32_t unixSeconds = ntp->wholeSeconds - kEpochDifference;
  tv->tv_sec = static_cast<time_t>(unixSeconds);
  // At most 999999.99977, so the truncation always fits.
  tv->tv_usec =
      static_cast<suseconds_t>(static_cast<double>(ntp->fractSeconds) * kTwoToMinus32 * kMega);
}

void ntp_time_now(ntpTimestamp* ntp) {
  if (ntp == nullptr) return;
  const timeval now = netclock::platform::wallTimevalNow();
  unix2ntp(&now, ntp);
}

double ntpDiffSeconds(const ntpTimestamp* start, const ntpTimestamp* stop) {
  if (start == nullptr || stop == nullptr) return std::numeric_limits<double>::quiet_NaN();
  std::uint32_t whole = stop->wholeSeconds - start->wholeSeconds;
  // Unsigned subtraction already wraps by 2^32 when a borrow is needed.
  const std::uint32_t fraction = stop->fractSeconds - start->fractSeconds;
  if (stop->fractSeconds < start->fractSeconds) --whole;
  return static_cast<double>(static_cast<std::int32_t>(whole)) +
         static_cast<double>(fraction) * kTwoToMinus32;
}

}  // extern "C"
