// The netclock program: synchronises the shared network clock on the library's own
// main run loop and prints what its associations saw, as a table or as JSON.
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

// docs/netclock.1.scd lists the same options; tests/docs checks that the two agree.
constexpr const char* kUsage =
    "usage: netclock [--hosts FILE] [--port N] [--nts SERVER]... [--ca FILE] "
    "[--authenticated-only] [--timeout SECONDS] [--samples N] [--json] [--watch] "
    "[--verbose]\n"
    "       netclock --help | --version\n"
    "  --hosts FILE       read the server names from FILE (one per line) instead of the\n"
    "                     built-in pool names or the application's ntp.hosts; a line\n"
    "                     nts:NAME[:PORT] names an NTS server\n"
    "  --port N           send the plain queries to UDP port N (default 123)\n"
    "  --nts SERVER       also poll the NTS server SERVER, NAME or NAME:PORT, with its\n"
    "                     key exchange on TCP port PORT (default 4460); repeatable;\n"
    "                     while any is given the built-in pool names are not used\n"
    "  --ca FILE          verify NTS-KE certificates against the PEM CA FILE instead of\n"
    "                     the system's trust store\n"
    "  --authenticated-only  let only NTS-authenticated associations into the network\n"
    "                     offset and the saved offset\n"
    "  --timeout SECONDS  give up after SECONDS (default 10)\n"
    "  --samples N        wait for N trusted reports (default 1)\n"
    "  --json             print one JSON object instead of the table\n"
    "  --watch            keep running and print a line at every report until interrupted\n"
    "                     (SIGINT or SIGTERM); the time-out does not apply\n"
    "  --verbose          print the library's diagnostics to standard error\n"
    "  -h, --help         print this help and exit\n"
    "  --version          print the program's version and exit\n"
    "exit status: 0 synchronised, 1 not synchronised, 2 bad usage or unreadable hosts file\n";

struct Options {
  std::string hostsFile;
  std::optional<std::uint16_t> port;
  double timeoutSeconds = 10.0;
  long samples = 1;
  bool json = false;
  bool watch = false;
  bool verbose = false;
  std::vector<std::string> ntsServers;
  std::string caFile;
  bool authenticatedOnly = false;
};

volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int) {
  interrupted = 1;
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
  std::fprintf(stderr, "netclock: %s\n%s", message.c_str(), kUsage);
  std::exit(kExitUsage);
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool hasInlineValue = false;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasInlineValue = true;
    }
    const auto takeValue = [&]() -> std::string_view {
      if (hasInlineValue) return value;
      if (i + 1 >= argc) usageError(std::string(arg) + " needs a value");
      return argv[++i];
    };
    const auto noValue = [&] {
      if (hasInlineValue) usageError(std::string(arg) + " takes no value");
    };
    if (arg == "--help" || arg == "-h") {
      noValue();
      std::fputs(kUsage, stdout);
      std::exit(kExitSynchronized);
    } else if (arg == "--version") {
      noValue();
      std::puts("netclock " NETCLOCK_VERSION);
      std::exit(kExitSynchronized);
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
    } else if (arg == "--json") {
      noValue();
      options.json = true;
    } else if (arg == "--watch") {
      noValue();
      options.watch = true;
    } else if (arg == "--verbose") {
      noValue();
      options.verbose = true;
    } else {
      usageError("unknown argument '" + std::string(arg) + "'");
    }
  }
  return options;
}

// The library treats an unreadable list as empty; the program says so instead, before
// anything starts. Whether the text is UTF-8 the library itself reports (see finish()).
void checkHostsFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) {
    std::fprintf(stderr, "netclock: cannot read hosts file %s: %s\n", path.c_str(),
                 std::strerror(errno));
    std::exit(kExitUsage);
  }
  char buffer[4096];
  while (std::fread(buffer, 1, sizeof buffer, file.get()) > 0) {
  }
  if (std::ferror(file.get()) != 0) {
    std::fprintf(stderr, "netclock: cannot read hosts file %s: %s\n", path.c_str(),
                 std::strerror(errno));
    std::exit(kExitUsage);
  }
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

// Milliseconds with three decimals, or "-" for a value that holds no measurement.
std::string millis(double seconds) {
  return std::isfinite(seconds) ? fixed3(seconds * 1000.0) : "-";
}

std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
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

// Trusted, and (in authenticated-only mode) authenticated: what the clock counts.
bool counted(const QNNetAssociation& association) {
  const QNNetAssociation::Reading reading = association.reading();
  return reading.active && reading.trusty &&
         (!netclock::authenticatedOnly() || association.authenticated());
}

const char* stateOf(const QNNetAssociation& association) {
  if (association.lastReplyFate() == "no reply yet") return "no reply yet";
  return association.active() && association.trusty() ? "trusted" : "untrusted";
}

// Counts the clock's reports as the clock's report observer hears them.
class ReportWatch {
 public:
  using Listener = void (*)(const QNNetAssociation&, void*);

  explicit ReportWatch(Clock::time_point started) : started_(started) {}

  void heard(const QNNetAssociation& association) {
    ++reports_;
    if (counted(association)) {
      ++trustedReports_;
      if (!firstTrusted_) firstTrusted_ = Clock::now() - started_;
    }
    if (listener_ != nullptr) listener_(association, listenerContext_);
  }

  void setListener(Listener listener, void* context) {
    listener_ = listener;
    listenerContext_ = context;
  }
  long reports() const { return reports_; }
  long trustedReports() const { return trustedReports_; }
  std::optional<Clock::duration> firstTrusted() const { return firstTrusted_; }

 private:
  Clock::time_point started_;
  long reports_ = 0;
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
    watch_ = std::make_unique<ReportWatch>(started_);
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
    while (interrupted == 0) {
      netclock::MainLoop::runOnce(std::chrono::milliseconds(50));
      rememberNewAssociations();
      showStatus();
      if (options_.watch) continue;
      if (watch_->trustedReports() >= options_.samples) break;
      if (Clock::now() >= deadline) break;
      const QNServerListProgress progress = clock_->serverListProgress();
      if (progress.finished && progress.addresses == 0) break;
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
    const double networkOffset = self.clock_->networkOffset();
    const std::string now = isoUtc(self.clock_->networkTime());
    if (self.options_.json) {
      std::printf(
          "{\"report\":{\"server\":%s,\"stratum\":%d,\"fate\":%s,\"active\":%s,\"trusty\":%s,"
          "\"authenticated\":%s,\"offset\":%s},\"offset\":%s,\"network_time\":%s}\n",
          jsonString(association.server()).c_str(), association.stratum(),
          jsonString(association.lastReplyFate()).c_str(), association.active() ? "true" : "false",
          association.trusty() ? "true" : "false", association.authenticated() ? "true" : "false",
          jsonNumber(association.offset()).c_str(),
          jsonNumber(networkOffset).c_str(), jsonString(now).c_str());
    } else {
      std::printf("%s  %-39s stratum %2d  %-12s %-9s offset %s ms  network offset %+.6f s\n",
                  now.c_str(), association.server().c_str(), association.stratum(),
                  stateOf(association), association.lastReplyFate().c_str(),
                  millis(association.offset()).c_str(), networkOffset);
    }
    std::fflush(stdout);
  }

  void showStatus() {
    if (!statusOnTerminal_) return;
    const QNServerListProgress progress = clock_->serverListProgress();
    long trustedNow = 0;
    for (const auto& association : known_) {
      if (counted(*association)) ++trustedNow;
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
    double offset = 0.0;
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
               std::to_string(progress.namesTried) + " of " + std::to_string(progress.namesListed) +
               " names answered, none resolved)";
      }
      return "no name resolved (" + std::to_string(progress.namesListed) +
             " names tried; is a name server reachable?)";
    }
    std::size_t replied = 0;
    std::size_t accepted = 0;
    std::size_t belowFloor = 0;
    std::string lastRejection;
    for (const auto& association : known_) {
      const std::string fate = association->lastReplyFate();
      if (fate == "no reply yet") continue;
      ++replied;
      if (association->active()) {
        ++accepted;
        const double offset = association->offset();
        if (!std::isfinite(offset) || std::fabs(offset) < kQNSampleFloorSeconds) ++belowFloor;
      }
      if (fate != "accepted") lastRejection = fate;
    }
    const std::string polled = std::to_string(progress.addresses) + " server address" +
                               (progress.addresses == 1 ? "" : "es");
    if (replied == 0) {
      const std::string keyExchange = failedKeyExchange();
      if (!keyExchange.empty()) return "no reply from any of " + polled + "; " + keyExchange;
      return "no reply from any of " + polled;
    }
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
    if (belowFloor == accepted) {
      return "no trusted server: " + std::to_string(accepted) + " of " + polled +
             " answered with accepted replies, but their offsets stay below 0.1 ms: the local "
             "clock already agrees with them, and the trust rule does not count such samples";
    }
    return "no trusted server: " + std::to_string(accepted) + " of " + polled +
           " answered with accepted replies, but none passed the trust rule yet (its offset "
           "must stand out from the spread of its last samples)";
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
    result.offset = clock_->networkOffset();
    result.networkTime = clock_->networkTime();
    for (const auto& association : clock_->timeAssociations()) {
      if (association && counted(*association)) result.anyTrusted = true;
    }
    result.synchronized = notified_ || clock_->isSynchronized();
    result.savedOffsetUsed = !result.anyTrusted && clock_->shouldUseSavedSynchronizedTime() &&
                             clock_->savedOffset().has_value();
    if (!result.synchronized) result.reason = notSynchronizedReason(clock_->serverListProgress());
    return result;
  }

  void printTable(const Outcome& result) const {
    std::printf("%-39s %3s  %-12s %-6s %-4s %12s %10s %10s  %s\n", "Server", "St", "State",
                "Active", "Auth", "Offset ms", "Disp ms", "RTT ms", "Last reply");
    for (const auto& association : known_) {
      const bool replied = association->lastReplyFate() != "no reply yet";
      const std::string keyExchange = association->keyExchangeFate();
      std::printf("%-39s %3d  %-12s %-6s %-4s %12s %10s %10s  %s%s%s\n",
                  association->server().c_str(), association->stratum(), stateOf(*association),
                  association->active() ? "yes" : "no",
                  keyExchange.empty() ? "-" : (association->authenticated() ? "NTS" : "no"),
                  millis(association->offset()).c_str(),
                  replied ? fixed3(association->dispersion()).c_str() : "-",
                  association->active() ? millis(association->roundtrip()).c_str() : "-",
                  association->lastReplyFate().c_str(), keyExchange.empty() ? "" : "; key exchange ",
                  keyExchange.c_str());
    }
    if (known_.empty()) std::printf("(no association)\n");
    std::printf("\nNetwork offset: %+.6f s (local clock minus network time)%s\n", result.offset,
                result.savedOffsetUsed ? ", from the saved offset" : "");
    std::printf("Network time:   %s\n", isoUtc(result.networkTime).c_str());
    if (const auto first = watch_->firstTrusted()) {
      std::printf("First trusted report %.3f s after synchronize; %ld trusted of %ld reports\n",
                  std::chrono::duration<double>(*first).count(), watch_->trustedReports(),
                  watch_->reports());
    }
  }

  void printJson(const Outcome& result) const {
    std::string out = "{";
    out += "\"synchronized\":" + std::string(result.synchronized ? "true" : "false");
    out += ",\"offset\":" + jsonNumber(result.offset);
    out += ",\"network_time\":" + jsonString(isoUtc(result.networkTime));
    out += ",\"saved_offset_used\":" + std::string(result.savedOffsetUsed ? "true" : "false");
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
    bool firstEntry = true;
    for (const auto& association : known_) {
      if (!firstEntry) out += ",";
      firstEntry = false;
      out += "{\"server\":" + jsonString(association->server());
      out += ",\"stratum\":" + std::to_string(association->stratum());
      out += ",\"active\":" + std::string(association->active() ? "true" : "false");
      out += ",\"trusty\":" + std::string(association->trusty() ? "true" : "false");
      out += ",\"offset\":" + jsonNumber(association->offset());
      out += ",\"dispersion\":" + jsonNumber(association->dispersion());
      out += ",\"roundtrip\":" + jsonNumber(association->roundtrip());
      out += ",\"last_reply\":" + jsonString(association->lastReplyFate());
      out += ",\"transmit_stamp\":" +
             jsonString(netclock::stampSourceText(association->transmitStamp().source));
      out += ",\"arrival_stamp\":" +
             jsonString(netclock::stampSourceText(association->arrivalStamp().source));
      out += ",\"dropped_datagrams\":" + std::to_string(association->droppedDatagrams());
      out += ",\"authenticated\":" + std::string(association->authenticated() ? "true" : "false");
      const std::string keyExchange = association->keyExchangeFate();
      out += ",\"key_exchange\":" + (keyExchange.empty() ? "null" : jsonString(keyExchange));
      out += "}";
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
    if (progress.addressesOverLimit > 0) {
      std::fprintf(stderr,
                   "netclock: the server list gave %zu more addresses; only the first %zu are "
                   "polled\n",
                   progress.addressesOverLimit, progress.addresses);
    }
    const Outcome result = outcome();
    if (options_.json) {
      printJson(result);
    } else {
      printTable(result);
    }
    std::fflush(stdout);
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
                   "netclock: the saved offset of an earlier synchronisation answered: %+.6f s\n",
                   result.offset);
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
  bool statusOnTerminal_ = isatty(STDERR_FILENO) == 1;
  bool statusShown_ = false;
  std::string lastStatus_;
};

int runProgram(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  if (!options.hostsFile.empty()) checkHostsFile(options.hostsFile);

  netclock::setApplicationIdentifier("netclock");
  if (!options.hostsFile.empty()) netclock::setHostsFilePath(options.hostsFile);
  if (options.port) netclock::setNtpPort(*options.port);
  if (!options.ntsServers.empty()) netclock::setNtsServers(options.ntsServers);
  if (!options.caFile.empty()) netclock::setNtsCaFile(options.caFile);
  netclock::setAuthenticatedOnly(options.authenticatedOnly);
  if (options.verbose) {
    // One write per line, so that lines from the library's threads never interleave.
    netclock::setLogSink(
        [](netclock::LogLevel level, std::string_view component, std::string_view text) {
          std::fprintf(stderr, "netclock: %s: %.*s: %.*s\n", netclock::logLevelText(level),
                       static_cast<int>(component.size()), component.data(),
                       static_cast<int>(text.size()), text.data());
        });
  }
  installInterruptHandlers();

  Session session(std::move(options));
  const int status = session.run();
  if (session.buildingUnfinished()) {
    // A name lookup of the library still blocks in the background; ending the
    // process now keeps the time-out instead of waiting for the resolver.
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
