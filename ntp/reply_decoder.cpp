// SPDX-License-Identifier: MIT
// Acceptance of NTP replies: origin check, sanity tests, offset and round trip.
#include "ntp/reply_decoder.h"

#include <limits>

#include "netclock/wire_stamp.h"

namespace netclock::ntp {
namespace {

constexpr std::uint8_t kServerMode = 4;
// Servers set their reference time when they last set their own clock, once per
// their poll interval: up to 1024 s (and a second more) for a settled chronyd or
// ntpd. Twice that keeps every healthy server; one truly stale is caught by its
// root dispersion, which servers grow with the reference's age.
constexpr double kMaxReferenceAgeSeconds = 2048.0;
constexpr std::uint8_t kLeapAlarm = 3;
constexpr std::uint8_t kMaxStratum = 15;
constexpr std::uint8_t kMaxVersion = 4;
// Our timestamps have nanosecond resolution and a server's about as fine; a round
// trip more negative than this cannot come from rounding.
constexpr double kRoundTripResolutionSeconds = 1e-6;
// RFC 5905 discards a sample whose root distance exceeds this.
constexpr double kMaxDistanceSeconds = 1.5;

double diff(const ntpTimestamp& start, const ntpTimestamp& stop) {
  return ntpDiffSeconds(&start, &stop);
}

bool isZero(const ntpTimestamp& t) {
  return t.wholeSeconds == 0 && t.fractSeconds == 0;
}

constexpr std::uint32_t code(const char (&text)[5]) {
  return static_cast<std::uint32_t>(text[0]) << 24 | static_cast<std::uint32_t>(text[1]) << 16 |
         static_cast<std::uint32_t>(text[2]) << 8 | static_cast<std::uint32_t>(text[3]);
}

// The fate of a kiss-o'-death this client acts on; Accepted for anything else.
Fate kiss(const Reply& reply) {
  if (reply.stratum != 0) return Fate::Accepted;
  switch (reply.referenceId) {
    case code("RATE"):
      return Fate::KissRate;
    case code("DENY"):
      return Fate::KissDeny;
    case code("RSTR"):
      return Fate::KissRestrict;
    default:
      return Fate::Accepted;
  }
}

// A reference time of zero says the server never set its clock from a source: an
// ntpd in orphan mode sends it so, with every other field sane. It is no age at all,
// so the age test passes it; the other timestamps and fields must still be set.
bool referenceTooOld(const Reply& reply) {
  if (isZero(reply.reference)) return false;
  // No lower bound: a transmit time before the reference time passes.
  return !(diff(reply.reference, reply.transmit) < kMaxReferenceAgeSeconds);
}

// The tests of the reply's own fields, in the order they run. What a server says of
// its own state comes first, so that an unsynchronised one is reported as such
// rather than by the first odd field its state leaves behind.
Fate checkFields(const Reply& reply) {
  if (reply.leap == kLeapAlarm) return Fate::Unsynchronised;
  if (reply.stratum == 0) return Fate::StratumZero;
  if (reply.mode != kServerMode) return Fate::NotServerMode;
  if (reply.stratum > kMaxStratum) return Fate::StratumTooHigh;
  if (reply.version == 0 || reply.version > kMaxVersion) return Fate::BadVersion;
  if (isZero(reply.receive) || isZero(reply.transmit)) return Fate::ZeroTimestamp;
  if (referenceTooOld(reply)) return Fate::StaleReference;
  // A local reference serves a root dispersion of exactly 0; how large a dispersion
  // may be is the root distance's test below. Written so that NaN fails.
  if (!(reply.dispersionMs >= 0.0)) return Fate::BadDispersion;
  return Fate::Accepted;
}

Verdict rejected(Fate fate) {
  return Verdict{fate, std::numeric_limits<double>::infinity(),
                 std::numeric_limits<double>::quiet_NaN()};
}

}  // namespace

Verdict judgeReply(const Reply& reply, const ntpTimestamp& origin, const ntpTimestamp& t1,
                   const ntpTimestamp& t4) noexcept {
  if (reply.origin.wholeSeconds != origin.wholeSeconds ||
      reply.origin.fractSeconds != origin.fractSeconds) {
    return rejected(Fate::OriginMismatch);
  }
  if (const Fate kissFate = kiss(reply); kissFate != Fate::Accepted) return rejected(kissFate);
  if (const Fate fieldFate = checkFields(reply); fieldFate != Fate::Accepted) {
    return rejected(fieldFate);
  }
  const ntpTimestamp& t2 = reply.receive;
  const ntpTimestamp& t3 = reply.transmit;
  const double roundtrip = diff(t1, t4) - diff(t2, t3);
  const double offset = (diff(t3, t4) + diff(t2, t1)) * 0.5;
  if (roundtrip < -kRoundTripResolutionSeconds) return rejected(Fate::NegativeRoundTrip);
  // Written as "not within" so that a NaN distance fails too.
  const double distance = roundtrip / 2 + reply.rootDelaySeconds / 2 + reply.dispersionMs / 1000.0;
  if (!(distance <= kMaxDistanceSeconds)) return rejected(Fate::TooDistant);
  return Verdict{Fate::Accepted, offset, roundtrip};
}

}  // namespace netclock::ntp

namespace netclock {

const char* replyFateText(ReplyFate fate) noexcept {
  using Fate = ReplyFate;
  switch (fate) {
    case Fate::NoReply:
      return "no reply yet";
    case Fate::OriginMismatch:
      return "origin mismatch";
    case Fate::Duplicate:
      return "duplicate";
    case Fate::KissRate:
      return "kiss RATE";
    case Fate::KissDeny:
      return "kiss DENY";
    case Fate::KissRestrict:
      return "kiss RSTR";
    case Fate::BadDispersion:
      return "dispersion not a number";
    case Fate::NotServerMode:
      return "not server mode";
    case Fate::StratumZero:
      return "stratum 0";
    case Fate::StaleReference:
      return "stale reference";
    case Fate::Unsynchronised:
      return "unsynchronised";
    case Fate::StratumTooHigh:
      return "stratum 16 or more";
    case Fate::BadVersion:
      return "bad version";
    case Fate::ZeroTimestamp:
      return "zero timestamp";
    case Fate::NegativeRoundTrip:
      return "negative round trip";
    case Fate::TooDistant:
      return "too distant";
    case Fate::Unauthenticated:
      return "unauthenticated";
    case Fate::NtsNak:
      return "NTS NAK";
    case Fate::SocketError:
      return "socket error";
    case Fate::Accepted:
      return "accepted";
  }
  return "unknown";
}

const char* stampSourceText(StampSource source) noexcept {
  switch (source) {
    case StampSource::None:
      return "none";
    case StampSource::Kernel:
      return "kernel";
    case StampSource::UserSpace:
      return "user space";
  }
  return "unknown";
}

}  // namespace netclock
