// SPDX-License-Identifier: MIT
// What became of a server's reply: accepted, or the reason it was not used.
#ifndef NETCLOCK_REPLY_FATE_H
#define NETCLOCK_REPLY_FATE_H

#include <cstdint>

#include "netclock/export.h"

namespace netclock {

// The rejections are listed in the order the tests run. The values are fixed: new
// fates get new numbers, so a stored or logged value keeps its meaning.
enum class ReplyFate : std::uint8_t {
  NoReply = 0,             // nothing decoded yet
  OriginMismatch = 1,      // not an answer to the last request: no sample
  Duplicate = 2,           // another copy of a reply already taken: no sample, no report
  KissRate = 3,            // kiss-o'-death RATE: polling slows down
  KissDeny = 4,            // kiss-o'-death DENY: the server is never asked again
  KissRestrict = 5,        // kiss-o'-death RSTR: likewise
  Unsynchronised = 10,     // leap indicator 3: the server's own clock is not set
  StratumZero = 8,         // stratum 0 (unsynchronised, or a kiss code not acted on)
  NotServerMode = 7,       // mode other than 4
  StratumTooHigh = 11,     // stratum 16 or more
  BadVersion = 12,         // version 0 or above 4
  ZeroTimestamp = 13,      // receive or transmit timestamp never set
  StaleReference = 9,      // transmit time 2048 s or more after a reference time that is set
  BadDispersion = 6,       // root dispersion not a number (0 and above are the distance's test)
  NegativeRoundTrip = 14,  // round trip below zero by more than the clocks' resolution
  TooDistant = 15,         // half the round trip plus the root distance exceeds 1.5 s
  Unauthenticated = 17,    // NTS: not authenticated for the outstanding request; dropped unseen
  NtsNak = 18,             // NTS: a NAK for the outstanding request; a new key exchange follows
  SocketError = 19,        // the request could not leave: no socket, or the system refused it
  Accepted = 16,
};

// A short lower-case text for the fate ("accepted", "stratum 0", "duplicate", ...);
// a static string, never null.
NETCLOCK_API const char* replyFateText(ReplyFate fate) noexcept;

}  // namespace netclock

#endif
