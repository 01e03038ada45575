// SPDX-License-Identifier: MIT
// Strict UTF-8 decoding of texts from outside: file contents, record keys, UUID texts.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace netclock::platform {

// One decoded character: its length in bytes, 0 when the bytes do not start with
// a well-formed sequence (overlong forms, surrogates, code points above U+10FFFF
// and truncated sequences are not).
struct CodePoint {
  std::size_t length;
  char32_t value;
};

CodePoint decodeUtf8(std::span<const unsigned char> bytes) noexcept;

// True for well-formed UTF-8; the empty text is.
bool isValidUtf8(std::string_view text) noexcept;

}  // namespace netclock::platform
