// Strict UTF-8 validation of texts that come from callers (record keys, UUID texts).
#pragma once

#include <string_view>

namespace netclock::detail {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence. The empty text is valid.
bool isValidUtf8(std::string_view text) noexcept;

}  // namespace netclock::detail
