// The acceptance tests of an NTP reply and the offset and round trip it yields,
// as a plain function of the reply and the client's send and receive times.
#pragma once

#include <cstdint>

#include "netclock/ntp_time.h"
#include "ntp/packet.h"

namespace netclock::ntp {

// What became of a datagram. The rejections are listed in the order the tests run.
enum class Fate : std::uint8_t {
  NoReply,         // nothing decoded yet; judgeReply never answers it
  OriginMismatch,  // not an answer to the last request: no sample
  BadDispersion,   // root dispersion not strictly between 0.00001 and 50 ms
  NotServerMode,   // mode other than 4
  StratumZero,     // stratum 0 (unsynchronised, or a kiss-o'-death)
  StaleReference,  // transmit time 2048 s or more after the reference time
  Accepted,
};

struct Verdict {
  Fate fate;
  // For an accepted reply: local clock minus server clock, ((T4 - T3) + (T1 - T2)) / 2,
  // and the round-trip delay (T4 - T1) - (T3 - T2), in seconds. Otherwise the offset
  // is +infinity (the sample a rejected reply gives) and the round trip is NaN.
  double offset;
  double roundtrip;
};

// Judges a reply given T1 (when the request was built) and T4 (when the reply was
// received). A reply whose origin timestamp is not t1 is an OriginMismatch.
Verdict judgeReply(const Reply& reply, const ntpTimestamp& t1, const ntpTimestamp& t4) noexcept;

// A short lower-case text for a fate, for diagnostics ("accepted", "stratum 0", ...).
const char* fateName(Fate fate) noexcept;

}  // namespace netclock::ntp
