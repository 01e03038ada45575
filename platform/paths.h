// SPDX-License-Identifier: MIT
// Path text helpers shared by the bundle and the defaults store.
#pragma once

#include <string>

namespace netclock::platform {

// The directory part of a path: "/" for an entry of the root, "." for a bare name.
inline std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace netclock::platform
