// SPDX-License-Identifier: MIT
// Pieces of names for parameterised cases: GoogleTest allows only letters, digits and
// '_' in them, so that ctest shows "Suite.Test/Stratum2" instead of a byte dump.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace netclock::testing {

// A signed number as a name piece: "Minus90" for -90.
inline std::string numberName(std::int64_t value) {
  if (value >= 0) return std::to_string(value);
  return "Minus" + std::to_string(-static_cast<std::uint64_t>(value));
}

// A byte in upper-case hexadecimal: "0x1C".
inline std::string hexName(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

}  // namespace netclock::testing
