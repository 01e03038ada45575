// SPDX-License-Identifier: MIT
// The ntp.hosts reader: the bounded file read, strict UTF-8 decoding, splitting at
// newline characters, the entry rule and the check of entries that cannot work, and
// the built-in server names.
#include "clock/server_list.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "netclock/server_list.h"
#include "platform/bundle.h"
#include "platform/fork_generation.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/socket_address.h"
#include "platform/utf8.h"

namespace netclock::clock {
namespace {

// Takes a decoded code point and not a byte, as the later separators are several bytes long in
// UTF-8: U+0085 is C2 85, and a lone 85 can be the tail of another character.
bool isLineSeparator(char32_t c) {
  return (c >= 0x000A && c <= 0x000D) || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

// The ranges are written out so that the locale has no say. A byte of a multi-byte UTF-8 character
// falls in none of them, whether char is signed or not.
bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// The key exchange's host goes into TLS as the name its certificate must carry, so it is
// a numeric address or a host name in the form DNS can hold: letters, digits, hyphens and
// dots, at most 253 of them (RFC 1035's limit in text form). Brackets hold an address.
std::optional<std::string_view> ntsHostProblem(std::string_view host, bool bracketed) {
  // The address is tried first because the colons of an IPv6 address would fail the character rule
  // below. The reasons returned here are string literals, so the views stay valid after the call.
  if (platform::numericAddress(std::string(host), 0)) return std::nullopt;
  if (bracketed) return "only an address may be written in brackets";
  if (!std::all_of(host.begin(), host.end(), isHostNameCharacter)) {
    return "the server name holds a character other than a letter, digit, hyphen or dot";
  }
  // Past the character check each character is one byte, so the size is the length in characters:
  // 253 passes and 254 is refused.
  if (host.size() > 253) return "the server name is longer than a host name can be (253 bytes)";
  return std::nullopt;
}

// The newest building's lookups, process-wide: the clocks of a process share the
// resolver, and a host asks of the building it started last.
struct NameLookups {
  platform::Mutex mutex;
  // Only compared, never followed, so it need not point to a living object.
  const void* owner GUARDED_BY(mutex) = nullptr;
  std::uint64_t generation GUARDED_BY(mutex) = 0;
  std::vector<netclock::NameLookup> entries GUARDED_BY(mutex);
  platform::ForkLock forkLock{mutex, platform::ForkLockRank::kLeaf};
};

NameLookups& nameLookupRecord() {
  static platform::NoDestructor<NameLookups> record;
  return *record;
}

// Made when the library is loaded: a first use on one of the host's threads while
// another forks would leave the child this object half made, and the child's first use
// would wait for it for good.
[[maybe_unused]] const bool madeAtLoad = (nameLookupRecord(), true);

}  // namespace

// Owner, generation and entries change under one lock, so a recordNameLookup on another thread
// comes wholly before the new building, and is cleared with the old entries, or wholly after it,
// and is checked against the new pair.
void startNameLookups(const void* owner, std::uint64_t generation) noexcept {
  NameLookups& lookups = nameLookupRecord();
  platform::MutexLock guard(lookups.mutex);
  lookups.owner = owner;
  lookups.generation = generation;
  lookups.entries.clear();
}

void recordNameLookup(const void* owner, std::uint64_t generation,
                      netclock::NameLookup lookup) noexcept {
  NameLookups& lookups = nameLookupRecord();
  platform::MutexLock guard(lookups.mutex);
  // A lookup may end after its building was replaced: a result of generation 4 that arrives once
  // generation 5 has started is dropped. The owner is compared too, since two clocks can reach the
  // same generation number.
  if (owner != lookups.owner || generation != lookups.generation) return;
  try {
    lookups.entries.push_back(std::move(lookup));
  } catch (const std::bad_alloc&) {
    // The pool is built all the same; only the account of this name is missing.
  }
}

// One pass over the bytes, with lineStart at the first byte of the open line and pos at the next
// character. Lines and numbers grow together, so the same index in both means the same line.
std::optional<std::vector<std::string>> decodeServerList(
    std::span<const unsigned char> fileBytes, std::vector<std::size_t>* lineNumbers) noexcept {
  try {
    std::vector<std::string> lines;
    std::vector<std::size_t> numbers;
    std::size_t lineStart = 0;
    std::size_t pos = 0;
    std::size_t number = 1;
    char32_t previous = 0;
    while (pos < fileBytes.size()) {
      const platform::CodePoint c = platform::decodeUtf8(fileBytes.subspan(pos));
      // A length of zero marks bytes that do not decode. Going on would also never end, because
      // pos advances by that length. The lines gathered so far are dropped.
      if (c.length == 0) return std::nullopt;
      if (isLineSeparator(c.value)) {
        const auto line = fileBytes.subspan(lineStart, pos - lineStart);
        lines.emplace_back(line.begin(), line.end());
        numbers.push_back(number);
        if (c.value != U'\n' || previous != U'\r') ++number;
        lineStart = pos + c.length;
      }
      previous = c.value;
      pos += c.length;
    }
    // What follows the last separator is a line too, even when nothing does: "a" and an LF give
    // "a" and an empty line. With lineStart at the very end the subspan is empty but valid.
    const auto last = fileBytes.subspan(lineStart);
    lines.emplace_back(last.begin(), last.end());
    numbers.push_back(number);
    // Handed over only once the whole text is decoded, so a failed call leaves the caller's vector
    // as it was.
    if (lineNumbers) *lineNumbers = std::move(numbers);
    return lines;
  } catch (const std::bad_alloc&) {
    // Counted as an unreadable list, which the server list's progress reports.
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: the hosts file could not be split");
    return std::nullopt;
  }
}

std::optional<ServerListFile> readServerListFile(const std::string& path, std::string* whyNot) {
  auto bytes = platform::contentsAtPath(path, kMaxServerListBytes, whyNot);
  if (!bytes) return std::nullopt;
  // A view into bytes, which must outlive it. The lines made from it are copies, so the returned
  // file does not depend on the buffer.
  std::span<const unsigned char> text(*bytes);
  static constexpr unsigned char kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
  // Left in place, the mark would become part of the first line, and a first line "# servers"
  // would pass for an entry because it no longer begins with '#'. The size is tested first so that
  // the comparison stays within the text.
  if (text.size() >= 3 && std::equal(text.begin(), text.begin() + 3, kByteOrderMark)) {
    text = text.subspan(3);
  }
  ServerListFile file;
  auto lines = decodeServerList(text, &file.lineNumbers);
  if (!lines) {
    if (whyNot) *whyNot = "not valid UTF-8";
    return std::nullopt;
  }
  file.lines = std::move(*lines);
  return file;
}

bool isServerEntry(std::string_view line) noexcept {
  // The empty test must come first, as front() of an empty view is undefined.
  return !line.empty() && line.front() != ' ' && line.front() != '#';
}

bool isNtsEntry(std::string_view line) noexcept {
  return line.starts_with(kNtsEntryPrefix);
}

// Splits the text into host and port, then checks each. An empty port view means that none was
// written, which is why both branches refuse a colon with nothing after it. The problem is written
// only on refusal and points to a literal, so it may outlive the text.
std::optional<NtsEndpoint> parseNtsEndpoint(std::string_view text, std::string_view* problem) {
  const auto refuse = [problem](std::string_view why) -> std::optional<NtsEndpoint> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  NtsEndpoint endpoint;
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return refuse("an opening bracket is not closed");
    // For "[::1]:123" the closing bracket is at 4, so the host is the 3 characters "::1" and the
    // rest is ":123".
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return refuse("only \":PORT\" may follow the brackets");
      port = rest.substr(1);
      if (port.empty()) return refuse("the port after ':' is missing");
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    // A second colon means an IPv6 literal, which needs brackets to carry a port.
    if (text.find(':', colon + 1) != std::string_view::npos) {
      return refuse("an IPv6 address must be written in brackets, as [ADDRESS]:PORT");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return refuse("the port after ':' is missing");
  }
  // Reached by an empty text, by "[]" and by ":123", which all leave no host.
  if (host.empty()) return refuse("the server name is missing");
  if (host.find_first_of(" \t[]") != std::string_view::npos) {
    return refuse("the server name holds white space or brackets");
  }
  // The host has lost its brackets by now, so whether it had them is read from the text again.
  if (const auto hostProblem = ntsHostProblem(host, text.starts_with('['))) {
    return refuse(*hostProblem);
  }
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so the end is compared to refuse
    // "123x". A number too large for unsigned sets ec, and the range check makes the narrowing
    // below lossless.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return refuse("the port is not a number from 1 to 65535");
    }
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  endpoint.host = std::string(host);
  return endpoint;
}

// The checks run from the most telling to the most general and the first that applies gives the
// reason. Each reason starts with a verb, to be read after the entry itself. An NTS entry is
// judged by parseNtsEndpoint alone.
std::optional<std::string> entryProblem(std::string_view entry) {
  if (isNtsEntry(entry)) {
    std::string_view problem;
    if (parseNtsEndpoint(entry.substr(kNtsEntryPrefix.size()), &problem)) return std::nullopt;
    return "is no NTS server: " + std::string(problem);
  }
  constexpr std::string_view kWhiteSpace = " \t\v\f";
  if (const auto space = entry.find_first_of(kWhiteSpace); space != std::string_view::npos) {
    // Looks for anything after the first white space: "a.example " has nothing more and ends in
    // it, while "a.example # main" goes on and gets the hint about comments.
    if (entry.find_first_not_of(kWhiteSpace, space) == std::string_view::npos) {
      return std::string("ends in white space, which is kept as part of the name");
    }
    return std::string(
        "holds white space, which is kept as part of the name (a comment needs a line of "
        "its own, starting with #)");
  }
  const bool control = std::any_of(entry.begin(), entry.end(), [](char c) {
    // Without the cast, a signed char would make bytes from 0x80 up negative and so below 0x20,
    // and a name with non-ASCII letters would be reported as holding control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (control) return std::string("holds a control character");
  if (entry.find_first_of("[]") != std::string_view::npos) {
    return std::string("holds brackets: an address is written without them");
  }
  // Here a colon belongs only in an IPv6 address, so an entry that has one and is no numeric
  // address is wrong. The tests below find the likeliest reason.
  if (entry.find(':') != std::string_view::npos &&
      !platform::numericAddress(std::string(entry), 0)) {
    // First and last colon being the same means there is just one, as in "a.example:123". An IPv6
    // address has at least two.
    if (entry.find(':') == entry.rfind(':')) {
      return std::string("names a port, which a server list cannot give");
    }
    const auto percent = entry.find('%');
    // If the part before '%' is an address by itself, the part after it is what failed:
    // "fe80::1%eth9" is refused whole while "fe80::1" is accepted.
    if (percent != std::string_view::npos &&
        platform::numericAddress(std::string(entry.substr(0, percent)), 0)) {
      return std::string("names a network interface that this machine does not have");
    }
    return std::string("is not an IPv6 address");
  }
  // RFC 1035's limit on a name in text form.
  if (entry.size() > 253) return std::string("is longer than a host name can be (253 bytes)");
  return std::nullopt;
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
  // The array is static and the names are literals, so the reference and views taken from it stay
  // valid for the life of the process.
  return names;
}

}  // namespace netclock::clock

namespace netclock {

ServerListCheck checkServerList(const std::string& path) {
  ServerListCheck check;
  const auto file = clock::readServerListFile(path, &check.error);
  if (!file) return check;
  check.readable = true;
  // Goes by index because lines and lineNumbers run in step. Skipped lines still use up an index,
  // so a warning carries the line's number in the file and not its place among the entries.
  for (std::size_t i = 0; i < file->lines.size(); ++i) {
    const std::string& line = file->lines[i];
    if (!clock::isServerEntry(line)) continue;
    ++check.entries;
    if (auto problem = clock::entryProblem(line)) {
      check.warnings.push_back({file->lineNumbers[i], line, std::move(*problem)});
    }
  }
  return check;
}

ServerListCheck checkServerList(const std::vector<std::string>& entries) {
  ServerListCheck check;
  check.readable = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!clock::isServerEntry(entries[i])) continue;
    ++check.entries;
    if (auto problem = clock::entryProblem(entries[i])) {
      // With no file, the number is the position in the vector from 1, comments and empty strings
      // included: for "# x" and "a b" the warning says 2 though only one entry is counted.
      check.warnings.push_back({i + 1, entries[i], std::move(*problem)});
    }
  }
  return check;
}

std::vector<NameLookup> nameLookups() {
  clock::NameLookups& lookups = clock::nameLookupRecord();
  platform::MutexLock guard(lookups.mutex);
  // The copy is made while the lock is held, so the caller can read it while a building goes on
  // adding.
  return lookups.entries;
}

// Groups the failed names by error text, then writes one clause for each error. A vector searched
// in order, not a map, keeps the errors in the order they first appeared.
std::string failedLookupsText(const std::vector<NameLookup>& lookups) {
  std::vector<std::pair<std::string, std::vector<std::string>>> byError;
  for (const auto& lookup : lookups) {
    // One address is enough for a lookup to count as successful.
    if (!lookup.addresses.empty()) continue;
    const auto found = std::find_if(byError.begin(), byError.end(),
                                    [&](const auto& group) { return group.first == lookup.error; });
    if (found == byError.end()) {
      byError.push_back({lookup.error, {lookup.name}});
    } else {
      found->second.push_back(lookup.name);
    }
  }
  constexpr std::size_t kNamesShown = 3;
  std::string text;
  for (const auto& [error, names] : byError) {
    if (!text.empty()) text += "; ";
    const std::size_t shown = std::min(names.size(), kNamesShown);
    for (std::size_t i = 0; i < shown; ++i) {
      // True only when the list is shown to its end, so that " and " is not written twice: three
      // names read "a, b and c", five read "a, b, c and 2 other names".
      const bool last = i + 1 == names.size();
      text += (i == 0 ? "" : last ? " and " : ", ") + names[i];
    }
    if (const std::size_t more = names.size() - shown; more > 0) {
      text += " and " + std::to_string(more) + (more == 1 ? " other name" : " other names");
    }
    text += ": " + (error.empty() ? std::string("no address") : error);
  }
  return text;
}

// An empty result means the server can be used, as each refusal has a text. The setting is parsed
// as it stands, without the "nts:" of a list line: in "nts:a" the "a" would be taken for a port
// and refused.
std::string ntsServerProblem(const std::string& server) {
  std::string_view problem;
  if (clock::parseNtsEndpoint(server, &problem)) return {};
  return std::string(problem);
}

}  // namespace netclock
