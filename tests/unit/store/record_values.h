// SPDX-License-Identifier: MIT
// The records that the record store's tests and their helper process write, so that
// both sides agree on what each key must hold.
#pragma once

#include <string>
#include <vector>

namespace netclock::test {

inline std::string recordKey(const std::string& prefix, int i) {
  return prefix + "-" + std::to_string(i);
}

// A value whose bytes and length both depend on the key.
inline std::vector<unsigned char> recordValue(const std::string& prefix, int i) {
  std::vector<unsigned char> value(static_cast<std::size_t>(16 + i % 48));
  unsigned seed = static_cast<unsigned>(i) * 2654435761u;
  for (char c : prefix) seed = seed * 31u + static_cast<unsigned char>(c);
  for (auto& b : value) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<unsigned char>(seed >> 16);
  }
  return value;
}

}  // namespace netclock::test
