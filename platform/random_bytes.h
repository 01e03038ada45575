// SPDX-License-Identifier: MIT
// The process's source of unpredictable bytes, which the UUID generator buffers.
#pragma once

#include <cstddef>

namespace netclock::platform {

// Fills out[0..length) from the system's randomness; when the system offers none,
// with bytes that are still distinct across calls and processes but predictable.
void fillRandomBytes(unsigned char* out, std::size_t length) noexcept;

}  // namespace netclock::platform
