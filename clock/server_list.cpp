// The ntp.hosts reader: strict UTF-8 decoding, splitting at newline characters,
// the entry rule, and the built-in server names.
#include "clock/server_list.h"

#include <cstddef>
#include <cstdint>
#include <new>

namespace netclock::clock_detail {
namespace {

// The length of the valid UTF-8 sequence at the start of bytes and its code
// point, or length 0 when it is not valid.
struct CodePoint {
  std::size_t length;
  char32_t value;
};

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

CodePoint decodeOne(std::span<const unsigned char> bytes) {
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  char32_t value = 0;
  // The allowed range of the second byte removes overlongs (E0, F0), surrogates
  // (ED) and code points above U+10FFFF (F4) without decoding first.
  unsigned char secondMin = 0x80;
  unsigned char secondMax = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) secondMin = 0xA0;
    if (lead == 0xED) secondMax = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) secondMin = 0x90;
    if (lead == 0xF4) secondMax = 0x8F;
  } else {
    return {0, 0};
  }
  if (bytes.size() < length) return {0, 0};
  if (bytes[1] < secondMin || bytes[1] > secondMax) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(bytes[i])) return {0, 0};
    value = (value << 6) | (bytes[i] & 0x3Fu);
  }
  return {length, value};
}

bool isLineSeparator(char32_t c) {
  return (c >= 0x000A && c <= 0x000D) || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::optional<std::vector<std::string>> decodeServerList(
    std::span<const unsigned char> fileBytes) noexcept {
  try {
    std::vector<std::string> lines;
    std::size_t lineStart = 0;
    std::size_t pos = 0;
    while (pos < fileBytes.size()) {
      const CodePoint c = decodeOne(fileBytes.subspan(pos));
      if (c.length == 0) return std::nullopt;
      if (isLineSeparator(c.value)) {
        const auto line = fileBytes.subspan(lineStart, pos - lineStart);
        lines.emplace_back(line.begin(), line.end());
        lineStart = pos + c.length;
      }
      pos += c.length;
    }
    const auto last = fileBytes.subspan(lineStart);
    lines.emplace_back(last.begin(), last.end());
    return lines;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool isServerEntry(std::string_view line) noexcept {
  return !line.empty() && line.front() != ' ' && line.front() != '#';
}

const std::array<std::string_view, 9>& builtInServerNames() noexcept {
  static constexpr std::array<std::string_view, 9> names{"pool.ntp.org",
                                                         "uk.pool.ntp.org",
                                                         "us.pool.ntp.org",
                                                         "asia.pool.ntp.org",
                                                         "europe.pool.ntp.org",
                                                         "north-america.pool.ntp.org",
                                                         "south-america.pool.ntp.org",
                                                         "oceania.pool.ntp.org",
                                                         "africa.pool.ntp.org"};
  return names;
}

}  // namespace netclock::clock_detail
