// SPDX-License-Identifier: MIT
// The 48-byte NTPv4 packet: building a client request and reading a reply.
#pragma once

#include <time.h>
#include <array>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netclock/ntp_time.h"

namespace netclock::ntp {

constexpr std::size_t kPacketSize = 48;

// One 64-bit timestamp as it travels: both words big-endian.
struct WireTimestamp {
  std::uint32_t wholeSeconds;
  std::uint32_t fractSeconds;
};

// The RFC 5905 header without extension fields or digest. Multi-byte fields hold
// network byte order; the struct only fixes where each field lies.
struct WirePacket {
  std::uint8_t leapVersionMode;
  std::uint8_t stratum;
  std::uint8_t poll;
  std::int8_t precision;
  std::uint32_t rootDelay;       // unsigned 16.16 seconds
  std::uint32_t rootDispersion;  // unsigned 16.16 seconds
  std::uint32_t referenceId;
  WireTimestamp reference;
  WireTimestamp origin;
  WireTimestamp receive;
  WireTimestamp transmit;
};

static_assert(sizeof(WireTimestamp) == 8);
static_assert(sizeof(WirePacket) == kPacketSize);
static_assert(offsetof(WirePacket, leapVersionMode) == 0);
static_assert(offsetof(WirePacket, stratum) == 1);
static_assert(offsetof(WirePacket, poll) == 2);
static_assert(offsetof(WirePacket, precision) == 3);
static_assert(offsetof(WirePacket, rootDelay) == 4);
static_assert(offsetof(WirePacket, rootDispersion) == 8);
static_assert(offsetof(WirePacket, referenceId) == 12);
static_assert(offsetof(WirePacket, reference) == 16);
static_assert(offsetof(WirePacket, origin) == 24);
static_assert(offsetof(WirePacket, receive) == 32);
static_assert(offsetof(WirePacket, transmit) == 40);

// The fields of a reply that the association looks at, in host order.
struct Reply {
  std::uint8_t leap;     // byte 0 bits 7-6; 3 means the server is not synchronised
  std::uint8_t version;  // byte 0 bits 5-3
  std::uint8_t mode;     // byte 0 AND 7
  std::uint8_t stratum;
  double rootDelaySeconds;
  double dispersionMs;        // root dispersion in milliseconds
  std::uint32_t referenceId;  // as on the wire, first byte most significant
  ntpTimestamp reference, origin, receive, transmit;
};

// A wall-clock time (seconds and nanoseconds since 1970) as an NTP timestamp, to the
// nearest fraction unit below it.
ntpTimestamp timestampFromTimespec(const timespec& time) noexcept;

// A client request (leap 0, version 4, mode 3) whose transmit timestamp is t1.
std::array<unsigned char, kPacketSize> buildRequest(const ntpTimestamp& t1) noexcept;

// The reply fields of a datagram. None when it is shorter than a packet; only
// the first kPacketSize bytes are read.
std::optional<Reply> parseReply(std::span<const unsigned char> datagram) noexcept;

}  // namespace netclock::ntp
