// SPDX-License-Identifier: MIT
// Reading the time-server list: the ntp.hosts text, the entry rule and the
// built-in names of the public NTP pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "netclock/server_list.h"

namespace netclock::clock {

// The lines of a UTF-8 text, in order, split at every character of U+000A..U+000D,
// U+0085, U+2028 and U+2029 (each its own separator, so CR LF leaves an empty line
// between). Every line is kept as it is, empty ones too; an empty text is one empty
// line. None when the bytes are not strict UTF-8 (overlong forms, surrogates and
// code points above U+10FFFF are invalid) or memory runs out.
// With lineNumbers, each line's number as an editor counts lines goes there too: from
// 1, with a CR LF pair one line break.
std::optional<std::vector<std::string>> decodeServerList(
    std::span<const unsigned char> fileBytes,
    std::vector<std::size_t>* lineNumbers = nullptr) noexcept;

// The largest server list file that is read: a list of names needs far less, and a
// huge file (or one that grows while it is read) must not take the process's memory.
inline constexpr std::size_t kMaxServerListBytes = std::size_t{1} << 20;

// A server list file as read: the lines of decodeServerList after a leading UTF-8
// byte-order mark, and each line's number.
struct ServerListFile {
  std::vector<std::string> lines;
  std::vector<std::size_t> lineNumbers;
};

// Reads a server list without blocking on a FIFO or device. None, with the reason in
// whyNot, for anything but a regular file of at most kMaxServerListBytes in UTF-8.
std::optional<ServerListFile> readServerListFile(const std::string& path,
                                                 std::string* whyNot = nullptr);

// A line names a server unless it is empty or begins with a space or '#'. Nothing
// is trimmed: a line beginning with a tab is an entry, trailing text is kept.
bool isServerEntry(std::string_view line) noexcept;

// An NTS server as a hosts-file line "nts:NAME[:PORT]" or a setting "NAME[:PORT]"
// names it: the NTS-KE host (brackets of an IPv6 literal removed) and port.
struct NtsEndpoint {
  std::string host;
  std::uint16_t port = 4460;
  bool operator==(const NtsEndpoint&) const = default;
};

inline constexpr std::string_view kNtsEntryPrefix = "nts:";

// True for a server-list line that names an NTS server (it starts with "nts:").
bool isNtsEntry(std::string_view line) noexcept;
// "NAME", "NAME:PORT", "[IPV6]" or "[IPV6]:PORT", with a port of 1..65535, where NAME
// is a numeric address or a host name of at most 253 letters, digits, hyphens and dots;
// none for anything else (an empty name, a control character, a bad port, an IPv6
// literal without brackets), with what is wrong in problem.
std::optional<NtsEndpoint> parseNtsEndpoint(std::string_view text,
                                            std::string_view* problem = nullptr);

// Why an entry (see isServerEntry) can name no server, or none when it may: the entry
// is still used whole, so a host may warn about it but not mend it.
std::optional<std::string> entryProblem(std::string_view entry);

// The servers used when the host has no ntp.hosts: the global pool, the UK and US
// country pools, then the Asia, Europe, North and South America, Oceania and
// Africa zones.
const std::array<std::string_view, 9>& builtInServerNames() noexcept;

// The record behind netclock::nameLookups(): a building starts it afresh and adds each
// plain name as its lookup ends; a building that another has replaced adds nothing.
// The owner tells the clocks of a process apart, the generation a clock's buildings.
void startNameLookups(const void* owner, std::uint64_t generation) noexcept;
void recordNameLookup(const void* owner, std::uint64_t generation,
                      netclock::NameLookup lookup) noexcept;

}  // namespace netclock::clock
