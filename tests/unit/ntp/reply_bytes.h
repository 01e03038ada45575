// Test helper: writes the fields of an NTP reply into 48 wire bytes.
#pragma once

#include <array>
#include <cstdint>

#include "netclock/ntp_time.h"
#include "ntp/packet.h"

namespace netclock::ntp::test {

// Defaults give a version 4 server reply with all four timestamps zero, so a test sets only the
// fields it cares about. encodeReply puts them at their wire offsets, with putWord handling each
// 32-bit field.
struct ReplyFields {
  std::uint8_t leapVersionMode = 0x24;  // leap 0, version 4, mode 4 (server)
  std::uint8_t stratum = 2;
  std::uint32_t rootDispersion = 655;  // about 10 ms
  ntpTimestamp reference{};
  ntpTimestamp origin{};
  ntpTimestamp receive{};
  ntpTimestamp transmit{};
};

// Shifts of 24, 16, 8 and 0 put the high byte first on any host: 0x00000123 becomes 00 00 01 23.
// The index is unchecked, so at + 3 must stay below kPacketSize.
inline void putWord(std::array<unsigned char, kPacketSize>& bytes, std::size_t at,
                    std::uint32_t word) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<unsigned char>(word >> (24 - 8 * i));
  }
}

inline std::array<unsigned char, kPacketSize> encodeReply(const ReplyFields& f) {
  std::array<unsigned char, kPacketSize> bytes{};
  bytes[0] = f.leapVersionMode;
  bytes[1] = f.stratum;
  bytes[2] = 6;
  bytes[3] = 0xE9;
  putWord(bytes, 4, 0x00000123);
  putWord(bytes, 8, f.rootDispersion);
  putWord(bytes, 12, 0x7F7F0101);
  // Array order is wire order: entry i starts at byte 16 + 8 * i, so transmit fills bytes 40 to
  // 47.
  const ntpTimestamp* stamps[] = {&f.reference, &f.origin, &f.receive, &f.transmit};
  for (std::size_t i = 0; i < 4; ++i) {
    putWord(bytes, 16 + 8 * i, stamps[i]->wholeSeconds);
    putWord(bytes, 20 + 8 * i, stamps[i]->fractSeconds);
  }
  return bytes;
}

}  // namespace netclock::ntp::test
