// SPDX-License-Identifier: MIT
// Big-endian reading and writing of the 16-bit words of NTS records and fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace netclock::nts::wire {

inline std::uint16_t readU16(std::span<const unsigned char> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

inline void appendU16(std::vector<unsigned char>& out, std::uint16_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value & 0xff));
}

inline void writeU16(std::span<unsigned char> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<unsigned char>(value >> 8);
  bytes[at + 1] = static_cast<unsigned char>(value & 0xff);
}

}  // namespace netclock::nts::wire
