// SPDX-License-Identifier: MIT
// Encoding of NTP client requests and decoding of server replies.
#include "wire/packet.h"

#include <arpa/inet.h>

#include <cstring>

namespace netclock::ntp {
namespace {

constexpr std::uint8_t kClientVersion4 = 0x23;  // leap 0, version 4, mode 3
constexpr std::uint8_t kRequestPoll = 4;        // 16 s
constexpr std::int8_t kRequestPrecision = -6;   // about 15.6 ms
constexpr std::uint32_t kOneSecond16_16 = 0x00010000;
constexpr std::uint8_t kModeMask = 7;
constexpr double kMillisecondsPer16_16Unit = 0.0152587890625;  // 1000 / 65536
constexpr double kSecondsPer16_16Unit = 1.0 / 65536.0;

ntpTimestamp fromWire(const WireTimestamp& wire) {
  return ntpTimestamp{ntohl(wire.wholeSeconds), ntohl(wire.fractSeconds)};
}

}  // namespace

ntpTimestamp timestampFromTimespec(const timespec& time) noexcept {
  constexpr std::uint32_t kEpochDifference = 2208988800u;  // 1900-01-01 to 1970-01-01
  constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
  // A clock reading keeps tv_nsec below a second; anything else is reduced into it.
  const std::uint64_t nanoseconds =
      static_cast<std::uint64_t>(time.tv_nsec) % kNanosecondsPerSecond;
  return ntpTimestamp{static_cast<std::uint32_t>(time.tv_sec) + kEpochDifference,
                      static_cast<std::uint32_t>((nanoseconds << 32) / kNanosecondsPerSecond)};
}

std::array<unsigned char, kPacketSize> buildRequest(const ntpTimestamp& t1) noexcept {
  WirePacket packet{};
  packet.leapVersionMode = kClientVersion4;
  packet.poll = kRequestPoll;
  packet.precision = kRequestPrecision;
  packet.rootDelay = htonl(kOneSecond16_16);
  packet.rootDispersion = htonl(kOneSecond16_16);
  packet.transmit = WireTimestamp{htonl(t1.wholeSeconds), htonl(t1.fractSeconds)};
  std::array<unsigned char, kPacketSize> bytes;
  std::memcpy(bytes.data(), &packet, kPacketSize);
  return bytes;
}

std::optional<Reply> parseReply(std::span<const unsigned char> datagram) noexcept {
  if (datagram.size() < kPacketSize) return std::nullopt;
  WirePacket packet;
  std::memcpy(&packet, datagram.data(), kPacketSize);
  Reply reply;
  reply.leap = static_cast<std::uint8_t>(packet.leapVersionMode >> 6);
  reply.version = static_cast<std::uint8_t>((packet.leapVersionMode >> 3) & 7);
  reply.mode = packet.leapVersionMode & kModeMask;
  reply.stratum = packet.stratum;
  reply.rootDelaySeconds = static_cast<double>(ntohl(packet.rootDelay)) * kSecondsPer16_16Unit;
  reply.referenceId = ntohl(packet.referenceId);
  reply.dispersionMs =
      static_cast<double>(ntohl(packet.rootDispersion)) * kMillisecondsPer16_16Unit;
  reply.reference = fromWire(packet.reference);
  reply.origin = fromWire(packet.origin);
  reply.receive = fromWire(packet.receive);
  reply.transmit = fromWire(packet.transmit);
  return reply;
}

}  // namespace netclock::ntp
