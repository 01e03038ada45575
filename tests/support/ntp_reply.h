// SPDX-License-Identifier: MIT
// Builds NTP reply datagrams for tests: the fields a server writes, big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "netclock/ntp_time.h"

namespace netclock::testing {

struct ReplyFields {
  std::uint8_t leapVersionMode = 0x24;  // leap 0, version 4, mode 4 (server)
  std::uint8_t stratum = 2;
  std::uint32_t rootDelay = 0x00000123;    // 16.16 seconds: about 4.4 ms
  std::uint32_t rootDispersion = 655;      // 16.16 seconds: about 10 ms
  std::uint32_t referenceId = 0x7F7F0101;  // with stratum 0, a kiss code (kissCode("RATE"))
  ntpTimestamp reference{};
  ntpTimestamp origin{};
  ntpTimestamp receive{};
  ntpTimestamp transmit{};
};

inline void putWord(std::vector<unsigned char>& out, std::size_t at, std::uint32_t word) {
  out[at] = static_cast<unsigned char>(word >> 24);
  out[at + 1] = static_cast<unsigned char>(word >> 16);
  out[at + 2] = static_cast<unsigned char>(word >> 8);
  out[at + 3] = static_cast<unsigned char>(word);
}

inline void putTimestamp(std::vector<unsigned char>& out, std::size_t at, const ntpTimestamp& t) {
  putWord(out, at, t.wholeSeconds);
  putWord(out, at + 4, t.fractSeconds);
}

inline std::vector<unsigned char> encodeReply(const ReplyFields& fields) {
  std::vector<unsigned char> out(48, 0);
  out[0] = fields.leapVersionMode;
  out[1] = fields.stratum;
  out[2] = 4;
  out[3] = 0xEC;
  putWord(out, 4, fields.rootDelay);
  putWord(out, 8, fields.rootDispersion);
  putWord(out, 12, fields.referenceId);
  putTimestamp(out, 16, fields.reference);
  putTimestamp(out, 24, fields.origin);
  putTimestamp(out, 32, fields.receive);
  putTimestamp(out, 40, fields.transmit);
  return out;
}

// A kiss code as the reference identifier carries it.
constexpr std::uint32_t kissCode(std::string_view code) {
  return static_cast<std::uint32_t>(code[0]) << 24 | static_cast<std::uint32_t>(code[1]) << 16 |
         static_cast<std::uint32_t>(code[2]) << 8 | static_cast<std::uint32_t>(code[3]);
}

// The transmit timestamp of a request: the origin a reply must echo.
inline ntpTimestamp requestTransmitTime(const unsigned char* request) {
  auto word = [&](std::size_t at) {
    return static_cast<std::uint32_t>(request[at]) << 24 |
           static_cast<std::uint32_t>(request[at + 1]) << 16 |
           static_cast<std::uint32_t>(request[at + 2]) << 8 |
           static_cast<std::uint32_t>(request[at + 3]);
  };
  return ntpTimestamp{word(40), word(44)};
}

// t shifted by a signed number of seconds, in NTP arithmetic (modulo 2^64).
inline ntpTimestamp addSeconds(const ntpTimestamp& t, double seconds) {
  const std::uint64_t fixed = (static_cast<std::uint64_t>(t.wholeSeconds) << 32) | t.fractSeconds;
  const auto delta = static_cast<std::int64_t>(seconds * 4294967296.0);
  const std::uint64_t shifted = fixed + static_cast<std::uint64_t>(delta);
  return ntpTimestamp{static_cast<std::uint32_t>(shifted >> 32),
                      static_cast<std::uint32_t>(shifted)};
}

}  // namespace netclock::testing
