// The acceptance tests of an NTP reply and the offset and round trip it yields,
// as a plain function of the reply and the client's send and receive times.
#pragma once

#include <cstdint>

#include "netclock/ntp_time.h"
#include "ntp/packet.h"

namespace netclock::ntp {

// What became of a datagram. The rejections are listed in the order the tests run.
enum class Fate : std::uint8_t {
  NoReply,            // nothing decoded yet; judgeReply never answers it
  OriginMismatch,     // not an answer to the last request: no sample
  Duplicate,          // another copy of a reply already taken: no sample (the association decides)
  KissRate,           // kiss-o'-death RATE: the server asks for slower polling
  KissDeny,           // kiss-o'-death DENY: the server refuses this client for good
  KissRestrict,       // kiss-o'-death RSTR: likewise
  BadDispersion,      // root dispersion not strictly between 0.00001 and 50 ms
  NotServerMode,      // mode other than 4
  StratumZero,        // stratum 0 (unsynchronised, or a kiss code this client does not act on)
  StaleReference,     // transmit time 2048 s or more after the reference time
  Unsynchronised,     // leap indicator 3: the server's own clock is not set
  StratumTooHigh,     // stratum 16 or more: unsynchronised or invalid
  BadVersion,         // version 0 or above 4
  ZeroTimestamp,      // receive, transmit or reference timestamp never set
  NegativeRoundTrip,  // round trip below zero by more than the clocks' resolution
  TooDistant,         // half the round trip plus the server's root distance exceeds 1.5 s
  Unauthenticated,    // NTS: not authenticated for the outstanding request; dropped unseen
  NtsNak,             // NTS: a NAK for the outstanding request; a new key exchange follows
  Accepted,
};

// True for the kiss codes after which the server must not be asked again.
constexpr bool isFinalKiss(Fate fate) noexcept {
  return fate == Fate::KissDeny || fate == Fate::KissRestrict;
}

struct Verdict {
  Fate fate;
  // For an accepted reply: local clock minus server clock, ((T4 - T3) + (T1 - T2)) / 2,
  // and the round-trip delay (T4 - T1) - (T3 - T2), in seconds. Otherwise the offset
  // is +infinity (the sample a rejected reply gives) and the round trip is NaN.
  double offset;
  double roundtrip;
};

// Judges a reply given T1 (when the request was built) and T4 (when the reply was
// received). A reply whose origin timestamp is not t1 is an OriginMismatch. A
// kiss-o'-death (stratum 0, reference identifier RATE, DENY or RSTR in ASCII) that
// answers t1 is recognised before the other tests, whatever else it carries.
Verdict judgeReply(const Reply& reply, const ntpTimestamp& t1, const ntpTimestamp& t4) noexcept;

// A short lower-case text for a fate, for diagnostics ("accepted", "stratum 0", ...).
const char* fateName(Fate fate) noexcept;

}  // namespace netclock::ntp
