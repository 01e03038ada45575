// SPDX-License-Identifier: MIT
// Fuzzes the reading of NTP replies, their acceptance and the sample filter with
// arbitrary datagrams and client times.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ntp/reply_decoder.h"
#include "ntp/sample_filter.h"
#include "wire/packet.h"

namespace {

using netclock::ntp::Fate;
using netclock::ntp::kPacketSize;

void require(bool condition) {
  if (!condition) std::abort();
}

bool same(const ntpTimestamp& a, const ntpTimestamp& b) {
  return a.wholeSeconds == b.wholeSeconds && a.fractSeconds == b.fractSeconds;
}

bool sameReply(const netclock::ntp::Reply& a, const netclock::ntp::Reply& b) {
  return a.leap == b.leap && a.version == b.version && a.mode == b.mode && a.stratum == b.stratum &&
         a.dispersionMs == b.dispersionMs && a.rootDelaySeconds == b.rootDelaySeconds &&
         a.referenceId == b.referenceId && same(a.reference, b.reference) &&
         same(a.origin, b.origin) && same(a.receive, b.receive) && same(a.transmit, b.transmit);
}

// Reads a host-order timestamp from the bytes after the packet, if there are enough.
ntpTimestamp extraTimestamp(const std::uint8_t* data, std::size_t size, std::size_t at,
                            ntpTimestamp fallback) {
  if (size < at + 8) return fallback;
  ntpTimestamp t;
  std::memcpy(&t.wholeSeconds, data + at, 4);
  std::memcpy(&t.fractSeconds, data + at + 4, 4);
  return t;
}

bool zero(const ntpTimestamp& t) {
  return t.wholeSeconds == 0 && t.fractSeconds == 0;
}

// The fate that the tests, taken in their order, must give.
Fate expectedFate(const netclock::ntp::Reply& r, const ntpTimestamp& t1, const ntpTimestamp& t4) {
  if (!same(r.origin, t1)) return Fate::OriginMismatch;
  if (r.stratum == 0 && r.referenceId == 0x52415445u) return Fate::KissRate;      // "RATE"
  if (r.stratum == 0 && r.referenceId == 0x44454E59u) return Fate::KissDeny;      // "DENY"
  if (r.stratum == 0 && r.referenceId == 0x52535452u) return Fate::KissRestrict;  // "RSTR"
  if (r.leap == 3) return Fate::Unsynchronised;
  if (r.stratum == 0) return Fate::StratumZero;
  if (r.mode != 4) return Fate::NotServerMode;
  if (r.stratum >= 16) return Fate::StratumTooHigh;
  if (r.version == 0 || r.version > 4) return Fate::BadVersion;
  if (zero(r.receive) || zero(r.transmit)) return Fate::ZeroTimestamp;
  if (!zero(r.reference) && !(ntpDiffSeconds(&r.reference, &r.transmit) < 2048.0)) {
    return Fate::StaleReference;
  }
  if (!(r.dispersionMs >= 0.0)) return Fate::BadDispersion;
  const double roundtrip = ntpDiffSeconds(&t1, &t4) - ntpDiffSeconds(&r.receive, &r.transmit);
  if (roundtrip < -1e-6) return Fate::NegativeRoundTrip;
  if (!(roundtrip / 2 + r.rootDelaySeconds / 2 + r.dispersionMs / 1000.0 <= 1.5)) {
    return Fate::TooDistant;
  }
  return Fate::Accepted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> datagram(data, size);
  const auto reply = netclock::ntp::parseReply(datagram);
  if (size < kPacketSize) {
    require(!reply.has_value());
    return 0;
  }
  require(reply.has_value());
  // Bytes after the packet change nothing: an exact 48-byte copy reads the same.
  const std::vector<unsigned char> packetOnly(data, data + kPacketSize);
  const auto again = netclock::ntp::parseReply(packetOnly);
  require(again.has_value() && sameReply(*reply, *again));
  require(reply->mode <= 7);
  require(std::isfinite(reply->dispersionMs) && reply->dispersionMs >= 0.0);

  // Mostly answer the request the reply names, so that the later tests are reached.
  const bool foreignOrigin = size > kPacketSize && (data[kPacketSize] & 1) != 0;
  const ntpTimestamp t1 =
      foreignOrigin ? extraTimestamp(data, size, kPacketSize + 1, reply->origin) : reply->origin;
  const ntpTimestamp t4 = extraTimestamp(data, size, kPacketSize + 9, reply->transmit);

  const auto verdict = netclock::ntp::judgeReply(*reply, t1, t1, t4);
  require(verdict.fate == expectedFate(*reply, t1, t4));
  require(netclock::replyFateText(verdict.fate)[0] != '\0');
  if (verdict.fate == Fate::Accepted) {
    // Each difference lies within +-2^31 s, so the results are bounded.
    require(std::isfinite(verdict.offset) && std::fabs(verdict.offset) <= 4294967296.0);
    require(std::isfinite(verdict.roundtrip) && std::fabs(verdict.roundtrip) <= 4294967296.0);
  } else {
    require(verdict.offset == INFINITY && std::isnan(verdict.roundtrip));
  }

  netclock::ntp::FilterState state;
  netclock::ntp::fillEmpty(state);
  if (size >= kPacketSize + 19) std::memcpy(&state.fifoIndex, data + kPacketSize + 17, 2);
  // A second, earlier sample of the same reply, so that a mean of two is formed too.
  const double time = static_cast<double>(t4.wholeSeconds);
  netclock::ntp::filterSample(state, verdict.offset, netclock::ntp::sampleError(verdict.roundtrip),
                              verdict.roundtrip, time - 16.0);
  const auto result = netclock::ntp::filterSample(state, verdict.offset,
                                                  netclock::ntp::sampleError(verdict.roundtrip),
                                                  verdict.roundtrip, time);
  require(state.fifoIndex >= 0 && state.fifoIndex < 8);
  require(!(std::isnan(result.offset) && result.trusty));
  require(result.trusty == state.trusty);
  // Two equal samples are their own mean, with no spread about it, whatever they hold.
  if (verdict.fate == Fate::Accepted) {
    const double rounding = 1e-12 * (1.0 + std::fabs(verdict.offset));
    require(std::fabs(result.offset - verdict.offset) <= rounding && result.rate == 0.0 &&
            result.jitter <= rounding);
  }
  return 0;
}
