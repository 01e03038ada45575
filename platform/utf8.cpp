// SPDX-License-Identifier: MIT
// Strict UTF-8, following the well-formed byte sequences of Unicode's table 3-7.
#include "platform/utf8.h"

namespace netclock::platform {

CodePoint decodeUtf8(std::span<const unsigned char> bytes) noexcept {
  if (bytes.empty()) return {0, 0};
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  char32_t value = 0;
  // The bounds of the first continuation byte exclude overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  if (bytes.size() < length || bytes[1] < low || bytes[1] > high) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (bytes[i] & 0x3Fu);
  }
  return {length, value};
}

bool isValidUtf8(std::string_view text) noexcept {
  std::span<const unsigned char> rest(reinterpret_cast<const unsigned char*>(text.data()),
                                      text.size());
  while (!rest.empty()) {
    const CodePoint c = decodeUtf8(rest);
    if (c.length == 0) return false;
    rest = rest.subspan(c.length);
  }
  return true;
}

}  // namespace netclock::platform
