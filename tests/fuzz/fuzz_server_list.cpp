// SPDX-License-Identifier: MIT
// Fuzzes the ntp.hosts reader: decoding, splitting, line numbers, the entry rule and
// the check of unusable entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock/server_list.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kSeparators[] = {"\n",       "\x0B",         "\x0C",        "\r",
                                            "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

// The length of the separator that text starts with, or 0.
std::size_t separatorAt(std::string_view text) {
  for (const auto separator : kSeparators) {
    if (text.starts_with(separator)) return separator.size();
  }
  return 0;
}

std::span<const unsigned char> bytesOf(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::size_t> numbers;
  const auto lines = netclock::clock::decodeServerList(bytesOf(input), &numbers);
  if (!lines) {
    // Plain ASCII is always valid UTF-8.
    require(std::any_of(input.begin(), input.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
    return 0;
  }
  require(!lines->empty());
  // Line numbers start at 1 and grow by at most one a line.
  require(numbers.size() == lines->size() && numbers.front() == 1);
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    require(numbers[i] == numbers[i - 1] || numbers[i] == numbers[i - 1] + 1);
  }
  // The lines and one separator between each two rebuild the input exactly.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    for (const auto separator : kSeparators) require(line.find(separator) == std::string::npos);
    // A line is valid on its own and splits no further.
    const auto alone = netclock::clock::decodeServerList(bytesOf(line));
    require(alone && alone->size() == 1 && alone->front() == line);
    require(input.substr(pos).starts_with(line));
    pos += line.size();
    if (i + 1 < lines->size()) {
      const std::size_t separator = separatorAt(input.substr(pos));
      require(separator != 0);
      pos += separator;
    }
    const bool entry = netclock::clock::isServerEntry(line);
    require(entry == (!line.empty() && line[0] != ' ' && line[0] != '#'));
    if (entry) static_cast<void>(netclock::clock::entryProblem(line));
  }
  require(pos == size);
  return 0;
}
