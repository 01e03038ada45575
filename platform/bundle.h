// SPDX-License-Identifier: MIT
// The main bundle seam: the host application's identifier and resource directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netclock::platform {

// The host application's identifier: set by the host before first use, else the
// program's name.
std::string applicationIdentifier();
void setApplicationIdentifier(std::string identifier);

// The resource directory: the one the host set; else ../share/<identifier>/ beside
// the running executable; else the executable's own directory.
std::string resourceDirectory();
void setResourceDirectory(std::string directory);  // empty: back to the default rule

// The path of a resource in the resource directory, when a file of that name exists.
std::optional<std::string> pathForResource(const std::string& name);

// The whole contents of a regular file of at most maxBytes, opened without blocking
// on a FIFO or device; none when it cannot be read, with the reason in whyNot.
std::optional<std::vector<unsigned char>> contentsAtPath(const std::string& path,
                                                         std::size_t maxBytes,
                                                         std::string* whyNot = nullptr);

}  // namespace netclock::platform
