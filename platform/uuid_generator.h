// SPDX-License-Identifier: MIT
// The UUID generator seam: random version-4 UUIDs from getrandom(2).
#pragma once

#include <array>
#include <cstdint>

namespace netclock::platform {

using UuidBytes = std::array<std::uint8_t, 16>;

// A random RFC 4122 version-4 UUID (version and variant bits set).
UuidBytes randomUuid();

// Writes the 36-character 8-4-4-4-12 text of a new random UUID, upper-case
// hexadecimal, into out[0..35]; no terminating zero.
void writeRandomUuidText(char* out);

// The 36-character upper-case text of given bytes into out[0..35].
void writeUuidText(const UuidBytes& bytes, char* out);

}  // namespace netclock::platform
