// SPDX-License-Identifier: MIT
// Builds test names and keys from text and numbers by appending. g++ 12 mistakes
// `"text" + std::string` for an overlapping copy (-Wrestrict); appending says the same
// without the false warning.
#ifndef NETCLOCK_TESTS_SUPPORT_TEXT_H
#define NETCLOCK_TESTS_SUPPORT_TEXT_H

#include <concepts>
#include <string>
#include <string_view>

namespace netclock::test {

inline void appendPart(std::string& out, std::string_view text) {
  out.append(text);
}

template <std::integral Number>
void appendPart(std::string& out, Number number) {
  out.append(std::to_string(number));
}

// joined("t", 3, "_", 7) == "t3_7"
template <typename... Parts>
std::string joined(const Parts&... parts) {
  std::string out;
  (appendPart(out, parts), ...);
  return out;
}

}  // namespace netclock::test

#endif
