// SPDX-License-Identifier: MIT
// The netclock program: synchronises the shared network clock on the library's own
// main run loop and prints what its associations saw, as a table or as JSON.
#include <fcntl.h>
#include <netclock/netclock.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitSynchronized = 0;
constexpr int kExitNotSynchronized = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutputFailed = 3;

// docs/netclock.1.scd lists the same options; tests/docs checks that the two agree.
constexpr const char* kUsage =
    "usage: netclock [--hosts FILE] [--port N] [--nts SERVER]... [--ca FILE]\n"
    "                [--authenticated-only] [--no-cert-time-check N]\n"
    "                [--timeout SECONDS] [--samples N] [--json] [--watch] [--wide]\n"
    "                [--verbose] [SERVER]...\n"
    "       netclock --help | --version\n"
    "  SERVER             ask this server (a name, an address, or nts:NAME[:PORT] for\n"
    "                     an NTS server) instead of the built-in pool names or the\n"
    "                     application's ntp.hosts; repeatable\n"
    "  --hosts FILE       read the server names from FILE (one per line) instead of\n"
    "                     the built-in pool names or the application's ntp.hosts; a\n"
    "                     line nts:NAME[:PORT] names an NTS server\n"
    "  --port N           send the plain queries to UDP port N (default 123)\n"
    "  --nts SERVER       also poll the NTS server SERVER, NAME or NAME:PORT, with\n"
    "                     its key exchange on TCP port PORT (default 4460);\n"
    "                     repeatable; while any is given the built-in pool names are\n"
    "                     not used\n"
    "  --ca FILE          verify NTS-KE certificates against the PEM CA FILE instead\n"
    "                     of the system's trust store\n"
    "  --authenticated-only  let only NTS-authenticated associations into the network\n"
    "                     offset and the saved offset\n"
    "  --no-cert-time-check N  let the first N NTS key exchanges skip the\n"
    "                     certificates' activation and expiry checks while nothing\n"
    "                     can tell the time (not synchronised, no plain servers that\n"
    "                     count), for a host without a trustworthy clock; an expired\n"
    "                     certificate whose key leaked is then accepted\n"
    "  -t, --timeout SECONDS  give up after SECONDS (default 10)\n"
    "  --samples N        wait for N agreeing reports (default 1)\n"
    "  -j, --json         print one JSON object instead of the table (see\n"
    "                     /usr/share/doc/libnetclock-dev/json.md)\n"
    "  --watch            keep running and print a line at every report until\n"
    "                     interrupted (SIGINT or SIGTERM); the time-out does not\n"
    "                     apply\n"
    "  -w, --wide         print every column of the table, not only those that fit in\n"
    "                     80 columns\n"
    "  -v, --verbose      print the library's diagnostics to standard error, and\n"
    "                     every column of the table\n"
    "  -h, --help         print this help and exit\n"
    "  --version          print the program's version and exit\n"
    "exit status: 0 synchronised, 1 not synchronised, 2 bad usage or unreadable hosts\n"
    "file, 3 standard output could not be written\n";

struct Options {
  std::vector<std::string> servers;
  std::string hostsFile;
  std::optional<std::uint16_t> port;
  double timeoutSeconds = 10.0;
  long samples = 1;
  bool json = false;
  bool watch = false;
  bool wide = false;
  bool verbose = false;
  std::vector<std::string> ntsServers;
  std::string caFile;
  bool authenticatedOnly = false;
  std::uint32_t certificateTimeSkips = 0;
  // Server entries and --nts values that were warned of as unusable.
  std::size_t unusableServers = 0;
};

// The signal may run its handler on any thread of the process, the library's too, so
// the flag is a lock-free atomic (safe in a handler) rather than a volatile
// sig_atomic_t, which is only safe for a handler on the reading thread.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onInterrupt(int) {
  interrupted.store(true, std::memory_order_relaxed);
}

void installInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the wait in the main run loop must return at once.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "netclock: %s (see netclock --help)\n", message.c_str());
  std::exit(kExitUsage);
}

// Standard output, checked as coreutils check it: a write that failed at any point
// (a full disk, a closed descriptor) turns the status into a failure with a message.
// The errno of the first failed flush is kept, as the stream keeps only its flag.
int outputErrno = 0;

void flushOutput() {
  if (std::fflush(stdout) != 0 && outputErrno == 0) outputErrno = errno;
}

bool outputFailed() {
  return std::ferror(stdout) != 0 || outputErrno != 0;
}

int closeOutput(int status) {
  flushOutput();
  const bool failed = outputFailed();
  if (std::fclose(stdout) != 0 && outputErrno == 0) outputErrno = errno;
  if (!failed && outputErrno == 0) return status;
  std::fprintf(stderr, "netclock: cannot write to standard output%s%s\n",
               outputErrno != 0 ? ": " : "", outputErrno != 0 ? std::strerror(outputErrno) : "");
  return kExitOutputFailed;
}

// A standard descriptor that the caller closed is held on /dev/null, so that no file
// or socket of the library takes its number and receives what was meant for it;
// standard output is opened for reading only, so that writing to it still fails.
void holdClosedStandardDescriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    if (held != -1 && held != fd) close(held);
  }
}

[[noreturn]] void printAndExit(const char* text) {
  std::fputs(text, stdout);
  std::exit(closeOutput(kExitSynchronized));
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// The long options, with their short forms, for the parser and for the suggestion of
// the nearest one to a mistyped name.
struct OptionName {
  std::string_view name;
  char shortName;
  bool takesValue;
};
constexpr OptionName kOptionNames[] = {
    {"--hosts", 0, true},
    {"--port", 0, true},
    {"--nts", 0, true},
    {"--ca", 0, true},
    {"--authenticated-only", 0, false},
    {"--no-cert-time-check", 0, true},
    {"--timeout", 't', true},
    {"--samples", 0, true},
    {"--json", 'j', false},
    {"--watch", 0, false},
    {"--wide", 'w', false},
    {"--verbose", 'v', false},
    {"--help", 'h', false},
    {"--version", 0, false},
};

const OptionName* optionNamed(std::string_view name, char shortName = 0) {
  for (const auto& option : kOptionNames) {
    if (option.name == name || (shortName != 0 && option.shortName == shortName)) return &option;
  }
  return nullptr;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from a to b.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "; did you mean --json?" for an unknown option close to one name, else nothing.
std::string nearestOption(std::string_view typed) {
  std::string_view best;
  std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
  bool tie = false;
  for (const auto& option : kOptionNames) {
    const std::size_t distance = editDistance(typed, option.name);
    tie = distance == bestDistance;
    if (distance < bestDistance) {
      best = option.name;
      bestDistance = distance;
    }
  }
  // A third of the name may be wrong, as long as one option is nearest.
  const std::size_t allowed = std::max<std::size_t>(2, typed.size() / 3);
  if (best.empty() || tie || bestDistance > allowed) return {};
  return "; did you mean " + std::string(best) + "?";
}

// Splits "-jt5" into "-j" "-t" "5", so that the long options' parser sees each; a
// letter that takes a value takes the rest of its argument, or the next one.
std::vector<std::string> expandShortOptions(int argc, char** argv) {
  std::vector<std::string> args;
  bool optionsEnded = false;
  bool valueNext = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool shortOptions = !optionsEnded && arg.size() >= 2 && arg[0] == '-' && arg[1] != '-';
    if (valueNext || !shortOptions) {
      if (!valueNext && !optionsEnded) {
        const OptionName* option = optionNamed(arg);
        optionsEnded = arg == "--";
        valueNext = option != nullptr && option->takesValue;
      } else {
        valueNext = false;
      }
      args.emplace_back(arg);
      continue;
    }
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const OptionName* option = optionNamed({}, arg[at]);
      if (option == nullptr) {
        // "-json" is more likely a long option with one dash than four short ones.
        usageError("unknown option '-" + std::string(1, arg[at]) + "'" +
                   (arg.size() > 2
                        ? " in '" + std::string(arg) + "'" + nearestOption("-" + std::string(arg))
                        : std::string()));
      }
      args.emplace_back(option->name);
      if (!option->takesValue) continue;
      if (at + 1 < arg.size()) {
        args.emplace_back(arg.substr(at + 1));
      } else {
        valueNext = true;
      }
      break;
    }
  }
  return args;
}

Options parseOptions(const std::vector<std::string>& args) {
  Options options;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (optionsEnded || (!arg.starts_with('-') && !arg.empty())) {
      options.servers.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view value;
    bool hasInlineValue = false;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasInlineValue = true;
    }
    const auto takeValue = [&]() -> std::string_view {
      if (hasInlineValue) return value;
      if (i + 1 >= args.size()) usageError(std::string(arg) + " needs a value");
      return args[++i];
    };
    const auto noValue = [&] {
      if (hasInlineValue) usageError(std::string(arg) + " takes no value");
    };
    if (arg == "--help") {
      noValue();
      printAndExit(kUsage);
    } else if (arg == "--version") {
      noValue();
      printAndExit("netclock " NETCLOCK_VERSION "\n");
    } else if (arg == "--hosts") {
      options.hostsFile = std::string(takeValue());
      if (options.hostsFile.empty()) usageError("--hosts needs a file name");
    } else if (arg == "--port") {
      const std::string_view text = takeValue();
      const auto port = parseNumber<unsigned>(text);
      if (!port || *port == 0 || *port > 65535) {
        usageError("--port wants a number from 1 to 65535, not '" + std::string(text) + "'");
      }
      options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--timeout") {
      const std::string_view text = takeValue();
      const auto seconds = parseNumber<double>(text);
      if (!seconds || !std::isfinite(*seconds) || *seconds <= 0.0 || *seconds > 86400.0) {
        usageError("--timeout wants seconds above 0 (at most 86400), not '" + std::string(text) +
                   "'");
      }
      options.timeoutSeconds = *seconds;
    } else if (arg == "--samples") {
      const std::string_view text = takeValue();
      const auto samples = parseNumber<long>(text);
      if (!samples || *samples < 1 || *samples > 1000000) {
        usageError("--samples wants a count from 1 to 1000000, not '" + std::string(text) + "'");
      }
      options.samples = *samples;
    } else if (arg == "--nts") {
      const std::string_view text = takeValue();
      if (text.empty()) usageError("--nts needs a server name");
      options.ntsServers.emplace_back(text);
    } else if (arg == "--ca") {
      options.caFile = std::string(takeValue());
      if (options.caFile.empty()) usageError("--ca needs a file name");
    } else if (arg == "--authenticated-only") {
      noValue();
      options.authenticatedOnly = true;
    } else if (arg == "--no-cert-time-check") {
      const std::string_view text = takeValue();
      const auto skips = parseNumber<std::uint32_t>(text);
      if (!skips || *skips > 1000) {
        usageError("--no-cert-time-check wants a count from 0 to 1000, not '" + std::string(text) +
                   "'");
      }
      options.certificateTimeSkips = *skips;
    } else if (arg == "--json") {
      noValue();
      options.json = true;
    } else if (arg == "--watch") {
      noValue();
      options.watch = true;
    } else if (arg == "--wide") {
      noValue();
      options.wide = true;
    } else if (arg == "--verbose") {
      noValue();
      options.verbose = true;
      options.wide = true;
    } else {
      usageError("unknown argument '" + std::string(arg) + "'" + nearestOption(arg));
    }
  }
  if (!options.servers.empty() && !options.hostsFile.empty()) {
    usageError("servers come either from the command line or from --hosts, not both");
  }
  return options;
}

std::string jsonString(std::string_view text);

// The library reads the list the same way but treats an unreadable one as empty and
// tries every entry whole; the program says what is wrong instead, before anything
// starts. Gives the number of entries that cannot be used, each warned of.
std::size_t checkHostsFile(const std::string& path) {
  const netclock::ServerListCheck check = netclock::checkServerList(path);
  if (!check.readable) {
    std::fprintf(stderr, "netclock: cannot read hosts file %s: %s\n", path.c_str(),
                 check.error.c_str());
    std::exit(kExitUsage);
  }
  for (const auto& warning : check.warnings) {
    std::fprintf(stderr, "netclock: warning: %s line %zu: %s %s\n", path.c_str(), warning.line,
                 jsonString(warning.text).c_str(), warning.problem.c_str());
  }
  return check.warnings.size();
}

// Gives the number of --nts values that cannot be used, each warned of; the library
// leaves them out.
std::size_t checkNtsServers(const std::vector<std::string>& servers) {
  std::size_t unusable = 0;
  for (const auto& server : servers) {
    const std::string problem = netclock::ntsServerProblem(server);
    if (problem.empty()) continue;
    std::fprintf(stderr, "netclock: warning: --nts %s: %s; it is left out\n",
                 jsonString(server).c_str(), problem.c_str());
    ++unusable;
  }
  return unusable;
}

// The command line's servers: one that cannot be read as a server at all (an NTS entry
// without a name or with a bad port, brackets around something other than an address
// with a port of 1 to 65535) is a usage error; one that the library would try whole
// and fail on is warned of as a hosts-file line is. Gives the number warned of.
std::size_t checkCommandLineServers(const std::vector<std::string>& servers) {
  constexpr std::string_view kNts = "nts:";
  for (const auto& server : servers) {
    const bool nts = server.starts_with(kNts);
    if (!nts && !server.starts_with('[')) continue;
    const std::string problem =
        netclock::ntsServerProblem(nts ? server.substr(kNts.size()) : server);
    if (!problem.empty()) usageError("server " + jsonString(server) + ": " + problem);
  }
  const netclock::ServerListCheck check = netclock::checkServerList(servers);
  for (const auto& warning : check.warnings) {
    std::fprintf(stderr, "netclock: warning: server %s %s\n", jsonString(warning.text).c_str(),
                 warning.problem.c_str());
  }
  return check.warnings.size();
}

std::string isoUtc(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm fields{};
  if (gmtime_r(&whole, &fields) == nullptr) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                static_cast<int>((ms - seconds).count()));
  return text;
}

std::string fixed3(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::string fixed6(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", value);
  return text;
}

// Milliseconds with three decimals, or "-" for a value that holds no measurement.
std::string millis(double seconds) {
  return std::isfinite(seconds) ? fixed3(seconds * 1000.0) : "-";
}

// The shortest text that reads back as the same double: an offset of a year must keep
// its microseconds.
std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// How old a saved offset is, in seconds; NaN when it was stored without its time.
double savedAge(const netclock::SavedOffset& saved) {
  if (!saved.savedAt) return std::numeric_limits<double>::quiet_NaN();
  return std::chrono::duration<double>(std::chrono::system_clock::now() - *saved.savedAt).count();
}

// "-2.500000 s, saved 12.3 s ago from an unauthenticated server"
std::string savedText(const netclock::SavedOffset& saved) {
  char text[160];
  const double age = savedAge(saved);
  const std::string when =
      std::isfinite(age) ? "saved " + fixed3(age) + " s ago" : "saved at an unknown time";
  std::snprintf(text, sizeof text, "%+.6f s, %s from an %s server", saved.offset, when.c_str(),
                saved.authenticated ? "NTS-authenticated" : "unauthenticated");
  return text;
}

std::string savedJson(const netclock::SavedOffset& saved) {
  return "{\"offset\":" + jsonNumber(saved.offset) + ",\"age\":" + jsonNumber(savedAge(saved)) +
         ",\"authenticated\":" + (saved.authenticated ? "true" : "false") + "}";
}

// Trusted, and (in authenticated-only mode) authenticated: what the clock counts.
bool countsInOffset(const QNNetAssociation& association) {
  const QNNetAssociation::Reading reading = association.reading();
  return reading.active && reading.trusty &&
         (!netclock::authenticatedOnly() || association.authenticated());
}

// "1 name", "2 names", "2 server addresses".
std::string counted(std::size_t count, const char* noun, const char* suffix = "s") {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : suffix);
}

// A datagram came back from the server: a request that could not leave is no reply.
bool answered(const QNNetAssociation& association) {
  const netclock::ReplyFate fate = association.replyFate();
  return fate != netclock::ReplyFate::NoReply && fate != netclock::ReplyFate::SocketError;
}

// Why no request of the association can be answered while the machine stays as it is,
// or nothing: the system refuses every request (no route or address for the server, a
// refusal from it or a firewall), or its NTS key exchange was refused or its
// certificate rejected for a reason other than the time it was checked at.
std::string lastingFailure(const QNNetAssociation& association) {
  if (association.replyFate() == netclock::ReplyFate::SocketError) {
    static constexpr std::string_view kLasting[] = {
        "(ENETUNREACH)",  "(EHOSTUNREACH)", "(ENETDOWN)", "(EADDRNOTAVAIL)",
        "(EAFNOSUPPORT)", "(ECONNREFUSED)", "(EACCES)"};
    const std::string fate = association.lastReplyFate();
    const bool lasting = std::any_of(std::begin(kLasting), std::end(kLasting),
                                     [&](std::string_view name) { return fate.ends_with(name); });
    constexpr std::string_view kSocketError = "socket error: ";
    return lasting ? fate.substr(fate.starts_with(kSocketError) ? kSocketError.size() : 0)
                   : std::string();
  }
  if (association.replyFate() != netclock::ReplyFate::NoReply) return {};
  const std::string keyExchange = association.keyExchangeFate();
  const bool refused = keyExchange.starts_with("KE: KE connection failed");
  const bool rejected = keyExchange.starts_with("KE: certificate rejected") &&
                        keyExchange.find("not yet valid") == std::string::npos &&
                        keyExchange.find("expired") == std::string::npos;
  constexpr std::string_view kKeyExchange = "KE: ";
  return refused || rejected ? "NTS " + keyExchange.substr(kKeyExchange.size()) : std::string();
}

const char* stateOf(const QNNetAssociation& association) {
  if (!answered(association)) return "no reply yet";
  return association.active() && association.trusty() ? "trusted" : "untrusted";
}

// The version of the JSON that --json prints; docs/json.md describes it.
constexpr int kJsonSchema = 1;

std::string jsonBool(bool value) {
  return value ? "true" : "false";
}

// The reach register in octal, the last request in the lowest bit.
std::string reachText(std::uint8_t reach) {
  char text[8];
  std::snprintf(text, sizeof text, "%03o", reach);
  return text;
}

// Whole seconds since the server's last datagram, or "-" before the first.
std::string secondsSince(const QNNetAssociation::ServerFacts& facts) {
  return std::isfinite(facts.sinceLastReply) ? std::to_string(std::lround(facts.sinceLastReply))
                                             : "-";
}

const char* leapText(int leap) {
  switch (leap) {
    case 0:
      return "none";
    case 1:
      return "insert";
    case 2:
      return "delete";
    case 3:
      return "unsync";
    default:
      return "-";
  }
}

// One association as both JSON modes print it.
std::string associationJson(const QNNetAssociation& association) {
  const QNNetAssociation::ServerFacts facts = association.serverFacts();
  const bool heard = std::isfinite(facts.sinceLastReply);
  const bool measured = std::isfinite(facts.errorBound);
  const std::string keyExchange = association.keyExchangeFate();
  std::string out = "{\"server\":" + jsonString(association.server());
  out += ",\"state\":" + jsonString(stateOf(association));
  out += ",\"stratum\":" + (heard ? std::to_string(association.stratum()) : "null");
  out += ",\"reference_id\":" + (heard ? jsonString(facts.referenceId) : "null");
  out += ",\"leap\":" + (heard ? std::to_string(facts.leap) : "null");
  out += ",\"active\":" + jsonBool(association.active());
  out += ",\"trusty\":" + jsonBool(association.trusty());
  out += ",\"authenticated\":" + jsonBool(association.authenticated());
  out += ",\"key_exchange\":" + (keyExchange.empty() ? "null" : jsonString(keyExchange));
  out += ",\"last_reply\":" + jsonString(association.lastReplyFate());
  out += ",\"offset\":" + jsonNumber(association.offset());
  out += ",\"roundtrip\":" + (measured ? jsonNumber(association.roundtrip()) : "null");
  out += ",\"root_delay\":" + jsonNumber(facts.rootDelay);
  out += ",\"root_dispersion\":" + jsonNumber(facts.rootDispersion);
  out += ",\"error_bound\":" + jsonNumber(facts.errorBound);
  out += ",\"poll_interval\":" + jsonNumber(facts.pollInterval);
  out += ",\"reach\":" + std::to_string(facts.reach);
  out += ",\"since_last_reply\":" + jsonNumber(facts.sinceLastReply);
  out += ",\"transmit_stamp\":" +
         jsonString(netclock::stampSourceText(association.transmitStamp().source));
  out += ",\"arrival_stamp\":" +
         jsonString(netclock::stampSourceText(association.arrivalStamp().source));
  out += ",\"dropped_datagrams\":" + std::to_string(association.droppedDatagrams());
  out += "}";
  return out;
}

// Escape sequences go to standard error only where a terminal understands them.
bool stderrUnderstandsControlCodes() {
  if (isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// Counts the clock's reports as the clock's report observer hears them; a report
// counts as trusted when it agrees with the network, as the clock keeps only those.
class ReportWatch {
 public:
  using Listener = void (*)(const QNNetAssociation&, void*);

  ReportWatch(QNNetworkClock& clock, Clock::time_point started)
      : clock_(clock), started_(started) {}

  void heard(const QNNetAssociation& association) {
    ++reports_;
    if (std::find(reporters_.begin(), reporters_.end(), &association) == reporters_.end()) {
      reporters_.push_back(&association);
    }
    // The clock judged the report just before its observers hear it, and another
    // association may have answered since: a report counts only once the clock took
    // one as agreeing. The one that synchronised the clock counts, also when the news
    // came from another association than the agreeing one (a key exchange that failed).
    const bool synchronizedNow = !sawSynchronized_ && clock_.isSynchronized();
    sawSynchronized_ = sawSynchronized_ || synchronizedNow;
    if (synchronizedNow) {
      // The reports that came before the agreement was reached agree as well once it
      // is: each association that agrees now has given one, so none waits for its
      // next poll to be counted.
      trustedReports_ += agreeingAtSynchronization(association);
      firstTrusted_ = Clock::now() - started_;
    } else if (sawSynchronized_ && clock_.agreesWithNetwork(association)) {
      ++trustedReports_;
    }
    if (listener_ != nullptr) listener_(association, listenerContext_);
  }

  // The reporting association (counted even when its news was not the agreeing one,
  // as for a failed key exchange) and every other that has reported and agrees.
  long agreeingAtSynchronization(const QNNetAssociation& reporting) const {
    long count = 1;
    for (const auto& association : clock_.timeAssociations()) {
      const bool reported =
          association && association.get() != &reporting &&
          std::find(reporters_.begin(), reporters_.end(), association.get()) != reporters_.end();
      if (reported && clock_.agreesWithNetwork(*association)) ++count;
    }
    return count;
  }

  void setListener(Listener listener, void* context) {
    listener_ = listener;
    listenerContext_ = context;
  }
  long reports() const { return reports_; }
  long trustedReports() const { return trustedReports_; }
  std::optional<Clock::duration> firstTrusted() const { return firstTrusted_; }

 private:
  QNNetworkClock& clock_;
  Clock::time_point started_;
  long reports_ = 0;
  // The associations heard from, compared by address only: the clock's pool owns them.
  std::vector<const QNNetAssociation*> reporters_;
  bool sawSynchronized_ = false;
  long trustedReports_ = 0;
  std::optional<Clock::duration> firstTrusted_;
  Listener listener_ = nullptr;
  void* listenerContext_ = nullptr;
};

class Session {
 public:
  explicit Session(Options options) : options_(std::move(options)) {}

  int run() {
    clock_ = QNNetworkClock::sharedNetworkClock();
    const netclock::Subscription synchronized =
        netclock::NotificationCenter::defaultCenter().subscribe(
            kQNNetworkTimeSyncCompleteNotification,
            [this](const std::string&) { notified_ = true; });

    started_ = Clock::now();
    watch_ = std::make_unique<ReportWatch>(*clock_, started_);
    if (options_.watch) watch_->setListener(&Session::printReportLine, this);
    const netclock::Subscription reports =
        clock_->addReportObserver([this](const std::shared_ptr<QNNetAssociation>& association) {
          watch_->heard(*association);
        });
    clock_->synchronize();
    loop();
    clearStatus();
    return finish();
  }

  // True when a resolver thread of the library may still be blocked in a lookup.
  bool buildingUnfinished() const { return !clock_->serverListProgress().finished; }

 private:
  void loop() {
    const auto deadline = started_ + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(options_.timeoutSeconds));
    while (!interrupted.load(std::memory_order_relaxed) && !outputFailed()) {
      netclock::MainLoop::runOnce(std::chrono::milliseconds(50));
      rememberNewAssociations();
      showStatus();
      if (options_.watch) continue;
      if (watch_->trustedReports() >= options_.samples) break;
      if (Clock::now() >= deadline) break;
      const QNServerListProgress progress = clock_->serverListProgress();
      if (progress.finished && progress.addresses == 0) break;
      if (progress.finished && everyAssociationFailedForGood()) break;
    }
  }

  void rememberNewAssociations() {
    for (const auto& association : clock_->timeAssociations()) {
      if (!association) continue;
      const bool known = std::any_of(known_.begin(), known_.end(), [&](const auto& seen) {
        return seen.get() == association.get();
      });
      if (!known) known_.push_back(association);
    }
  }

  static void printReportLine(const QNNetAssociation& association, void* context) {
    auto& self = *static_cast<Session*>(context);
    self.clearStatus();
    const netclock::ClockState state = self.clock_->state();
    const std::string now = isoUtc(self.clock_->networkTime());
    self.rememberNewAssociations();
    if (self.options_.json) {
      std::printf(
          "{\"schema\":%d,\"offset\":%s,\"error_bound\":%s,\"network_time\":%s,"
          "\"association\":%s}\n",
          kJsonSchema, jsonNumber(state.offset).c_str(), jsonNumber(state.errorBound).c_str(),
          jsonString(now).c_str(), associationJson(association).c_str());
    } else {
      std::printf(
          "%s  %-39s stratum %2d  %-12s %-9s offset %s ms +/- %s ms  network offset %+.6f s\n",
          now.c_str(), association.server().c_str(), association.stratum(), stateOf(association),
          association.lastReplyFate().c_str(), millis(association.offset()).c_str(),
          millis(association.serverFacts().errorBound).c_str(), state.offset);
    }
    flushOutput();
  }

  void showStatus() {
    if (!statusOnTerminal_) return;
    const QNServerListProgress progress = clock_->serverListProgress();
    long trustedNow = 0;
    for (const auto& association : known_) {
      if (countsInOffset(*association)) ++trustedNow;
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "names resolved %zu/%zu, addresses polled %zu, replies %ld, trusted %ld%s",
                  progress.namesResolved, progress.namesListed, progress.addresses,
                  watch_->reports(), trustedNow, progress.finished ? "" : " (resolving)");
    if (line == lastStatus_) return;
    lastStatus_ = line;
    std::fprintf(stderr, "\r\033[K%s", line);
    std::fflush(stderr);
    statusShown_ = true;
  }

  void clearStatus() {
    if (!statusShown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    statusShown_ = false;
    lastStatus_.clear();
  }

  struct Outcome {
    bool synchronized = false;
    bool anyTrusted = false;
    bool savedOffsetUsed = false;
    // A saved offset exists, but the authenticated-only clock may not answer from it.
    bool savedOffsetRefused = false;
    // Every association that agrees with the network allows an offset of 0.
    bool localClockAgrees = false;
    std::optional<netclock::SavedOffset> saved;
    // Why the offset could not be saved in this run; empty when it could.
    std::string saveFailure;
    double offset = 0.0;
    double errorBound = std::numeric_limits<double>::quiet_NaN();  // unless from the network
    std::chrono::system_clock::time_point networkTime;
    std::string reason;
  };

  std::string notSynchronizedReason(const QNServerListProgress& progress) const {
    if (progress.listFromFile && !progress.listReadable) {
      return "the application's ntp.hosts could not be read or is not valid UTF-8";
    }
    if (progress.finished && progress.namesListed == 0) return "the server list holds no names";
    if (progress.addresses == 0) {
      if (!progress.finished) {
        return "name resolution had not finished within the time-out (" +
               std::to_string(progress.namesTried) + " of " +
               counted(progress.namesListed, "name") + " answered, none resolved)";
      }
      const std::size_t unusable = options_.unusableServers;
      if (unusable >= progress.namesListed) {
        return unusable == 1 ? "the one server name cannot be used (see the warning above)"
                             : "none of the " + std::to_string(unusable) +
                                   " server names can be used (see the warnings above)";
      }
      const std::string failed = netclock::failedLookupsText(netclock::nameLookups());
      return "no name resolved (" + (failed.empty() ? "no answer from the resolver" : failed) +
             ")" +
             (unusable == 0 ? std::string()
                            : "; " + std::to_string(unusable) + " of " +
                                  counted(progress.namesListed, "name") +
                                  " cannot be used, as the warnings above say");
    }
    std::size_t replied = 0;
    std::size_t accepted = 0;
    std::size_t trusted = 0;
    std::string lastRejection;
    for (const auto& association : known_) {
      if (!answered(*association)) continue;
      ++replied;
      if (association->active()) ++accepted;
      if (countsInOffset(*association)) ++trusted;
      const std::string fate = association->lastReplyFate();
      if (fate != "accepted") lastRejection = fate;
    }
    const std::string polled = counted(progress.addresses, "server address", "es");
    if (replied == 0) return unansweredReason(polled);
    if (accepted == 0) {
      return "no trusted server: " + std::to_string(replied) + " of " + polled +
             " replied, but every reply was rejected (" + lastRejection + ")";
    }
    if (netclock::authenticatedOnly()) {
      const bool anyAuthenticated =
          std::any_of(known_.begin(), known_.end(),
                      [](const auto& association) { return association->authenticated(); });
      if (!anyAuthenticated) {
        const std::string keyExchange = failedKeyExchange();
        return "authenticated-only mode, and no association is authenticated by NTS" +
               (keyExchange.empty() ? std::string() : " (" + keyExchange + ")");
      }
    }
    if (trusted > 0) {
      const std::string some =
          std::to_string(trusted) + " of " + polled + (trusted == 1 ? " is" : " are") + " trusted";
      // The clock's own selection says why they set no time.
      if (clock_->state().selection == netclock::SelectionState::AwaitingOthers) {
        return some + ", but one server alone sets no time while others may still answer";
      }
      return some + ", but no more than half of them agree on one offset within their errors";
    }
    return "no trusted server: " + std::to_string(accepted) + " of " + polled +
           " answered with accepted replies, but none passed the trust rule yet (its last "
           "samples must agree within their errors, with at most three of eight rejected)";
  }

  // Nothing came back: say so, and why the requests that could not leave did not.
  std::string unansweredReason(const std::string& polled) const {
    std::string failures;
    for (const auto& association : known_) {
      const std::string why = lastingFailure(*association);
      if (why.empty()) continue;
      failures += (failures.empty() ? "" : "; ") + association->server() + ": " + why;
    }
    if (!failures.empty() && everyAssociationFailedForGood()) {
      // A server whose certificate was rejected was reached, but cannot be used.
      const bool reachedSome = failures.find("certificate rejected") != std::string::npos;
      return std::string(reachedSome ? "no server can be used (" : "no server can be reached (") +
             failures + ")";
    }
    const std::string keyExchange = failedKeyExchange();
    std::string reason = "no reply from any of " + polled;
    if (!keyExchange.empty()) reason += "; " + keyExchange;
    if (!failures.empty()) reason += "; " + failures;
    return reason;
  }

  // True once every association of a finished building has failed in a way that the
  // next poll cannot mend, so that waiting out the time-out would change nothing.
  bool everyAssociationFailedForGood() const {
    const QNServerListProgress progress = clock_->serverListProgress();
    if (!progress.finished || known_.empty() || known_.size() < progress.addresses) return false;
    return std::all_of(known_.begin(), known_.end(), [](const auto& association) {
      return !lastingFailure(*association).empty();
    });
  }

  // The last failed NTS key exchange among the associations, or nothing.
  std::string failedKeyExchange() const {
    std::string failed;
    for (const auto& association : known_) {
      const std::string fate = association->keyExchangeFate();
      if (fate.starts_with("KE: ")) failed = "NTS " + association->server() + ": " + fate;
    }
    return failed;
  }

  Outcome outcome() const {
    Outcome result;
    const netclock::ClockState state = clock_->state();
    result.offset = state.offset;
    result.errorBound = state.errorBound;
    result.networkTime = clock_->networkTime();
    std::size_t agreeing = 0;
    std::size_t agreeingWithLocal = 0;
    for (const auto& association : clock_->timeAssociations()) {
      if (!association) continue;
      if (countsInOffset(*association)) result.anyTrusted = true;
      if (!clock_->agreesWithNetwork(*association)) continue;
      ++agreeing;
      if (std::fabs(association->offset()) <= association->offsetError()) ++agreeingWithLocal;
    }
    result.localClockAgrees = agreeing > 0 && agreeingWithLocal == agreeing;
    result.synchronized = notified_ || clock_->isSynchronized();
    result.saved = state.saved;
    result.saveFailure = state.saveFailure;
    result.savedOffsetUsed = state.source == netclock::OffsetSource::Saved;
    result.savedOffsetRefused = state.source == netclock::OffsetSource::None && result.saved &&
                                clock_->shouldUseSavedSynchronizedTime() &&
                                netclock::authenticatedOnly() && !result.saved->authenticated;
    if (!result.synchronized) result.reason = notSynchronizedReason(clock_->serverListProgress());
    return result;
  }

  // The typed name that each address came from, where it differs from the address.
  static std::vector<std::pair<std::string, std::string>> namesOfAddresses() {
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& lookup : netclock::nameLookups()) {
      for (const auto& address : lookup.addresses) {
        if (address != lookup.name) names.emplace_back(address, lookup.name);
      }
    }
    return names;
  }

  // The rows in the order of their names, each name once above its addresses; an
  // address typed as such stands alone.
  struct Row {
    const QNNetAssociation* association;
    std::string name;  // empty, or the typed name that gave this address
  };
  std::vector<Row> tableRows() const {
    const auto names = namesOfAddresses();
    std::vector<Row> polled;
    for (const auto& association : known_) {
      const auto found = std::find_if(names.begin(), names.end(), [&](const auto& entry) {
        return entry.first == association->server();
      });
      polled.push_back({association.get(), found == names.end() ? std::string() : found->second});
    }
    std::vector<Row> rows;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const bool placed = std::any_of(
          polled.begin(), polled.begin() + static_cast<long>(i), [&](const Row& earlier) {
            return !earlier.name.empty() && earlier.name == polled[i].name;
          });
      if (placed) continue;
      rows.push_back(polled[i]);
      if (polled[i].name.empty()) continue;
      for (std::size_t j = i + 1; j < polled.size(); ++j) {
        if (polled[j].name == polled[i].name) rows.push_back(polled[j]);
      }
    }
    return rows;
  }

  // The default row: what fits 80 columns beside an address; what became of a reply
  // other than "accepted", and of a key exchange other than "ok", on a line below.
  static void printRow(const QNNetAssociation& association, const std::string& server,
                       std::size_t width) {
    const QNNetAssociation::ServerFacts facts = association.serverFacts();
    const bool heard = answered(association);
    std::printf("%-*s %2s %-12s %11s %9s %5s %5s\n", static_cast<int>(width), server.c_str(),
                heard ? std::to_string(association.stratum()).c_str() : "-", stateOf(association),
                millis(association.offset()).c_str(), millis(facts.errorBound).c_str(),
                reachText(facts.reach).c_str(), secondsSince(facts).c_str());
    const std::string fate = association.lastReplyFate();
    if (fate != "accepted" && fate != "no reply yet") {
      std::printf("    last reply: %s\n", fate.c_str());
    }
    const std::string keyExchange = association.keyExchangeFate();
    if (!keyExchange.empty() && keyExchange != "ok") {
      std::printf("    key exchange: %s\n", keyExchange.c_str());
    }
  }

  static void printWideHeader(std::size_t width) {
    std::printf("%-*s %3s  %-12s %-6s %-4s %12s %9s %9s %9s %9s %-15s %-6s %6s %5s %6s  %s\n",
                static_cast<int>(width), "Server", "St", "State", "Active", "Auth", "Offset ms",
                "+/- ms", "RTT ms", "Delay ms", "Disp ms", "Refid", "Leap", "Poll s", "Reach",
                "Last s", "Last reply");
  }

  static void printWideRow(const QNNetAssociation& association, const std::string& server,
                           std::size_t width) {
    const QNNetAssociation::ServerFacts facts = association.serverFacts();
    const bool heard = answered(association);
    const std::string keyExchange = association.keyExchangeFate();
    std::printf("%-*s %3s  %-12s %-6s %-4s %12s %9s %9s %9s %9s %-15s %-6s %6.0f %5s %6s  %s%s%s\n",
                static_cast<int>(width), server.c_str(),
                heard ? std::to_string(association.stratum()).c_str() : "-", stateOf(association),
                association.active() ? "yes" : "no",
                keyExchange.empty() ? "-" : (association.authenticated() ? "NTS" : "no"),
                millis(association.offset()).c_str(), millis(facts.errorBound).c_str(),
                std::isfinite(facts.errorBound) ? millis(association.roundtrip()).c_str() : "-",
                millis(facts.rootDelay).c_str(), millis(facts.rootDispersion).c_str(),
                heard ? facts.referenceId.c_str() : "-", leapText(facts.leap), facts.pollInterval,
                reachText(facts.reach).c_str(), secondsSince(facts).c_str(),
                association.lastReplyFate().c_str(), keyExchange.empty() ? "" : "; key exchange ",
                keyExchange.c_str());
  }

  void printTable(const Outcome& result) const {
    const std::vector<Row> rows = tableRows();
    std::size_t width = std::strlen("Server");
    for (const auto& row : rows) {
      width = std::max(width, row.association->server().size() + (row.name.empty() ? 0 : 2));
    }
    if (options_.wide) {
      printWideHeader(width);
    } else {
      std::printf("%-*s %2s %-12s %11s %9s %5s %5s\n", static_cast<int>(width), "Server", "St",
                  "State", "Offset ms", "+/- ms", "Reach", "Last");
    }
    std::string name;
    for (const auto& row : rows) {
      if (!row.name.empty() && row.name != name) std::printf("%s\n", row.name.c_str());
      name = row.name;
      const std::string server = (row.name.empty() ? "" : "  ") + row.association->server();
      if (options_.wide) {
        printWideRow(*row.association, server, width);
      } else {
        printRow(*row.association, server, width);
      }
    }
    if (known_.empty()) std::printf("(no association)\n");
    std::printf("\nNetwork offset: %+.6f s%s (local clock minus network time)%s\n", result.offset,
                std::isfinite(result.errorBound)
                    ? (" +/- " + fixed6(result.errorBound) + " s").c_str()
                    : "",
                result.savedOffsetUsed      ? ", from the saved offset"
                : result.savedOffsetRefused ? ", not from the unauthenticated saved offset"
                                            : "");
    std::printf("Network time:   %s\n", isoUtc(result.networkTime).c_str());
    if (result.localClockAgrees) {
      std::printf("The local clock already agrees with network time, within the servers' errors\n");
    }
    if (result.saved) std::printf("Saved offset:   %s\n", savedText(*result.saved).c_str());
    if (const auto first = watch_->firstTrusted()) {
      const auto reports = static_cast<std::size_t>(watch_->reports());
      std::printf("First agreeing report %.3f s after synchronize; %ld of %s agreed\n",
                  std::chrono::duration<double>(*first).count(), watch_->trustedReports(),
                  counted(reports, "report").c_str());
    }
  }

  void printJson(const Outcome& result) const {
    std::string out = "{\"schema\":" + std::to_string(kJsonSchema);
    out += ",\"synchronized\":" + jsonBool(result.synchronized);
    out += ",\"offset\":" + jsonNumber(result.offset);
    out += ",\"error_bound\":" + jsonNumber(result.errorBound);
    out += ",\"network_time\":" + jsonString(isoUtc(result.networkTime));
    out += ",\"saved_offset_used\":" + jsonBool(result.savedOffsetUsed);
    out += ",\"local_clock_agrees\":" + jsonBool(result.localClockAgrees);
    out += ",\"saved_offset\":" + (result.saved ? savedJson(*result.saved) : "null");
    const auto first = watch_->firstTrusted();
    out += ",\"first_trusted_after\":" +
           (first ? jsonNumber(std::chrono::duration<double>(*first).count()) : "null");
    out += ",\"reports\":" + std::to_string(watch_->reports());
    out += ",\"trusted_reports\":" + std::to_string(watch_->trustedReports());
    out += ",\"addresses_left_out\":" +
           std::to_string(clock_->serverListProgress().addressesOverLimit);
    out +=
        ",\"reason\":" + (result.reason.empty() ? std::string("null") : jsonString(result.reason));
    out += ",\"associations\":[";
    for (std::size_t i = 0; i < known_.size(); ++i) {
      if (i > 0) out += ",";
      out += associationJson(*known_[i]);
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
  }

  int finish() const {
    const QNServerListProgress progress = clock_->serverListProgress();
    if (progress.listFromFile && !progress.listReadable) {
      const std::string list = options_.hostsFile.empty() ? "the application's ntp.hosts"
                                                          : "hosts file " + options_.hostsFile;
      std::fprintf(stderr, "netclock: %s could not be read or is not valid UTF-8\n", list.c_str());
      return kExitUsage;
    }
    if (const std::string aside = clock_->state().defaultsSetAside; !aside.empty()) {
      std::fprintf(stderr,
                   "netclock: the defaults file was damaged: it was set aside as %s and a fresh "
                   "one started\n",
                   aside.c_str());
    }
    if (progress.addressesOverLimit > 0) {
      std::fprintf(
          stderr, "netclock: the server list gave %s more; only the first %zu are polled\n",
          counted(progress.addressesOverLimit, "address", "es").c_str(), progress.addresses);
    }
    const Outcome result = outcome();
    if (options_.json) {
      printJson(result);
    } else {
      printTable(result);
    }
    flushOutput();
    if (!result.saveFailure.empty()) {
      std::fprintf(stderr, "netclock: warning: the offset was not saved: %s\n",
                   result.saveFailure.c_str());
    }
    if (result.synchronized) {
      if (watch_->trustedReports() < options_.samples && !options_.watch) {
        std::fprintf(stderr, "netclock: synchronised, but only %ld of %ld trusted reports came\n",
                     watch_->trustedReports(), options_.samples);
      }
      return kExitSynchronized;
    }
    std::fprintf(stderr, "netclock: not synchronised: %s\n", result.reason.c_str());
    if (result.savedOffsetUsed) {
      std::fprintf(stderr,
                   "netclock: the saved offset of an earlier synchronisation answered: %s\n",
                   savedText(*result.saved).c_str());
    } else if (result.savedOffsetRefused) {
      std::fprintf(stderr,
                   "netclock: the saved offset (%s) is not authenticated, so the "
                   "authenticated-only clock answers 0: network time is the local time\n",
                   savedText(*result.saved).c_str());
    } else if (!result.anyTrusted) {
      std::fprintf(stderr, "netclock: no saved offset either: network time is the local time\n");
    }
    return kExitNotSynchronized;
  }

  Options options_;
  std::shared_ptr<QNNetworkClock> clock_;
  std::unique_ptr<ReportWatch> watch_;
  std::vector<std::shared_ptr<QNNetAssociation>> known_;
  Clock::time_point started_;
  bool notified_ = false;
  bool statusOnTerminal_ = stderrUnderstandsControlCodes();
  bool statusShown_ = false;
  std::string lastStatus_;
};

int runProgram(int argc, char** argv) {
  holdClosedStandardDescriptors();
  Options options = parseOptions(expandShortOptions(argc, argv));
  if (!options.hostsFile.empty()) options.unusableServers = checkHostsFile(options.hostsFile);
  options.unusableServers += checkCommandLineServers(options.servers);
  options.unusableServers += checkNtsServers(options.ntsServers);

  netclock::setApplicationIdentifier("netclock");
  if (!options.hostsFile.empty()) netclock::setHostsFilePath(options.hostsFile);
  if (!options.servers.empty()) netclock::setServerNames(options.servers);
  // A one-off query asks at once; --watch keeps the library's schedule.
  if (!options.watch) netclock::setFirstRequestDelay(0.0);
  if (options.port) netclock::setNtpPort(*options.port);
  if (!options.ntsServers.empty()) netclock::setNtsServers(options.ntsServers);
  if (!options.caFile.empty()) netclock::setNtsCaFile(options.caFile);
  netclock::setAuthenticatedOnly(options.authenticatedOnly);
  netclock::setNtsCertificateTimeSkips(options.certificateTimeSkips);
  if (options.verbose) {
    // One write per line, so that lines logged from different threads never interleave.
    netclock::setLogSink(
        [](netclock::LogLevel level, std::string_view component, std::string_view text) {
          std::fprintf(stderr, "netclock: %s: %.*s: %.*s\n", netclock::logLevelText(level),
                       static_cast<int>(component.size()), component.data(),
                       static_cast<int>(text.size()), text.data());
        });
  }
  installInterruptHandlers();

  Session session(std::move(options));
  const int status = closeOutput(session.run());
  if (session.buildingUnfinished()) {
    // The clock is still building its pool, its look-ups pending on the main loop;
    // _Exit ends the process at the time-out without exit handlers running over them.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return runProgram(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("netclock: out of memory\n", stderr);
    return kExitNotSynchronized;
  }
}
