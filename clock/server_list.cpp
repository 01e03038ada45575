// The ntp.hosts reader: strict UTF-8 decoding, splitting at newline characters,
// the entry rule, and the built-in server names.
#include "clock/server_list.h"

#include <cstddef>
#include <charconv>
#include <cstdint>
#include <new>

#include "platform/log.h"
#include "platform/utf8.h"

namespace netclock::clock {
namespace {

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
      const platform::CodePoint c = platform::decodeUtf8(fileBytes.subspan(pos));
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
    // Counted as an unreadable list, which the server list's progress reports.
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: the hosts file could not be split");
    return std::nullopt;
  }
}

bool isServerEntry(std::string_view line) noexcept {
  return !line.empty() && line.front() != ' ' && line.front() != '#';
}

bool isNtsEntry(std::string_view line) noexcept {
  return line.starts_with(kNtsEntryPrefix);
}

std::optional<NtsEndpoint> parseNtsEndpoint(std::string_view text) {
  NtsEndpoint endpoint;
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    // A second colon means an IPv6 literal, which needs brackets to carry a port.
    if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty() || host.find_first_of(" \t[]") != std::string_view::npos) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  endpoint.host = std::string(host);
  return endpoint;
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

}  // namespace netclock::clock
