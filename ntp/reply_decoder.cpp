// Acceptance of NTP replies: origin check, sanity tests, offset and round trip.
#include "ntp/reply_decoder.h"

#include <limits>

namespace netclock::ntp {
namespace {

constexpr double kMinDispersionMs = 0.00001;
constexpr double kMaxDispersionMs = 50.0;
constexpr std::uint8_t kServerMode = 4;
// Servers set their reference time when they last set their own clock, once per
// their poll interval: up to 1024 s (and a second more) for a settled chronyd or
// ntpd. Twice that keeps every healthy server; one truly stale is caught by its
// root dispersion, which servers grow with the reference's age.
constexpr double kMaxReferenceAgeSeconds = 2048.0;

double diff(const ntpTimestamp& start, const ntpTimestamp& stop) {
  return ntpDiffSeconds(&start, &stop);
}

Verdict rejected(Fate fate) {
  return Verdict{fate, std::numeric_limits<double>::infinity(),
                 std::numeric_limits<double>::quiet_NaN()};
}

}  // namespace

Verdict judgeReply(const Reply& reply, const ntpTimestamp& t1, const ntpTimestamp& t4) noexcept {
  if (reply.origin.wholeSeconds != t1.wholeSeconds ||
      reply.origin.fractSeconds != t1.fractSeconds) {
    return rejected(Fate::OriginMismatch);
  }
  // Written as "not inside" so that a NaN dispersion fails too.
  if (!(reply.dispersionMs > kMinDispersionMs && reply.dispersionMs < kMaxDispersionMs)) {
    return rejected(Fate::BadDispersion);
  }
  if (reply.mode != kServerMode) return rejected(Fate::NotServerMode);
  if (reply.stratum == 0) return rejected(Fate::StratumZero);
  // No lower bound: a transmit time before the reference time passes.
  if (!(diff(reply.reference, reply.transmit) < kMaxReferenceAgeSeconds)) {
    return rejected(Fate::StaleReference);
  }
  const ntpTimestamp& t2 = reply.receive;
  const ntpTimestamp& t3 = reply.transmit;
  const double roundtrip = diff(t1, t4) - diff(t2, t3);
  const double offset = (diff(t3, t4) + diff(t2, t1)) * 0.5;
  return Verdict{Fate::Accepted, offset, roundtrip};
}

const char* fateName(Fate fate) noexcept {
  switch (fate) {
    case Fate::NoReply:
      return "no reply yet";
    case Fate::OriginMismatch:
      return "origin mismatch";
    case Fate::BadDispersion:
      return "dispersion out of range";
    case Fate::NotServerMode:
      return "not server mode";
    case Fate::StratumZero:
      return "stratum 0";
    case Fate::StaleReference:
      return "stale reference";
    case Fate::Accepted:
      return "accepted";
  }
  return "unknown";
}

}  // namespace netclock::ntp
