// SPDX-License-Identifier: MIT
/* NTP timestamps: the 64-bit NTP time value and its conversions from and to Unix
   time. Plain C so that C and C++ hosts can call it; every function is reentrant. */
#ifndef NETCLOCK_NTP_TIME_H
#define NETCLOCK_NTP_TIME_H

#include <stdint.h>
#include <sys/time.h>

#include "netclock/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds since 1900-01-01 00:00:00 UTC modulo 2^32 (wraps on 2036-02-07) and
   the fraction of a second in units of 2^-32 s, both in host byte order. */
typedef struct ntpTimestamp {
  uint32_t wholeSeconds;
  uint32_t fractSeconds;
} ntpTimestamp;

/* {2208988800, 0}: 1970-01-01 00:00:00 UTC. */
extern NETCLOCK_API const ntpTimestamp NTP_1970;

/* The NTP timestamp of a Unix time of day, placed in the middle of its
   microsecond. Writes nothing when either pointer is null. */
NETCLOCK_API void unix2ntp(const struct timeval* tv, ntpTimestamp* ntp);

/* The Unix time of an NTP timestamp; seconds are read as unsigned, so NTP
   seconds below 2208988800 fall in the era that starts in 2036. Writes nothing
   when either pointer is null. */
NETCLOCK_API void ntp2unix(const ntpTimestamp* ntp, struct timeval* tv);

/* The current wall-clock time as an NTP timestamp. */
NETCLOCK_API void ntp_time_now(ntpTimestamp* ntp);

/* stop - start in seconds, exact modulo 2^64 and read as signed 32.32 fixed
   point: right while the true difference lies within about +-68 years. NaN when
   either pointer is null. */
NETCLOCK_API double ntpDiffSeconds(const ntpTimestamp* start, const ntpTimestamp* stop);

#ifdef __cplusplus
}
#endif

#endif
