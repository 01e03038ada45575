// SPDX-License-Identifier: MIT
// The acceptance tests of an NTP reply and the offset and round trip it yields,
// as a plain function of the reply and the client's send and receive times.
#pragma once

#include <cstdint>

#include "netclock/ntp_time.h"
#include "netclock/reply_fate.h"
#include "wire/packet.h"

namespace netclock::ntp {

// What became of a datagram: the public fate.
using Fate = netclock::ReplyFate;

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

// Judges a reply to the request whose transmit field was `origin`, given T1 (when that
// request left the host, which may differ from origin when the kernel stamped it) and
// T4 (when the reply arrived). A reply whose origin timestamp is not `origin` is an
// OriginMismatch. A kiss-o'-death (stratum 0, reference identifier RATE, DENY or RSTR
// in ASCII) that answers the request is recognised before the other tests, whatever
// else it carries.
Verdict judgeReply(const Reply& reply, const ntpTimestamp& origin, const ntpTimestamp& t1,
                   const ntpTimestamp& t4) noexcept;

}  // namespace netclock::ntp
