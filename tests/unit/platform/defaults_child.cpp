// SPDX-License-Identifier: MIT
// A separate process for the user defaults tests: reads or writes one domain of the
// defaults directory named by NETCLOCK_DEFAULTS_DIR, as another program of the user would.
//   put <domain> <key> <double>     exit 0 when stored
//   get <domain> <key>              prints the double, exit 0 when present, 3 when absent
//   fill <domain> <prefix> <count>  stores integers prefix0..prefix<count-1>, exit 0 when
//                                   all are stored
//   stream <domain> <prefix>        stores integers prefix0, prefix1, ... forever, printing
//                                   each index once its write has returned
//   save <domain> <key>             stores the doubles 0, 1, 2, ... under key forever, as a
//                                   clock saves its offset, printing each once stored
//   cycle <domain> <prefix> <count> stores the doubles 0, 1, 2, ... forever, value i under
//                                   prefix<i % count>, printing "i" once stored and "!i"
//                                   when the store refused it
// A domain "standard:<identifier>" is the standard domain of that application identifier.
// With NETCLOCK_CHILD_LOG set, every line the library logs goes to standard error,
// after the monotonic clock's reading in seconds.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "netclock/log.h"
#include "platform/bundle.h"
#include "platform/user_defaults.h"
#include "tests/support/domain_values.h"

namespace {

using netclock::platform::UserDefaults;

constexpr std::string_view kStandardPrefix = "standard:";

std::shared_ptr<UserDefaults> domainNamed(const std::string& name) {
  if (name.rfind(kStandardPrefix, 0) == 0) {
    netclock::platform::setApplicationIdentifier(name.substr(kStandardPrefix.size()));
    return UserDefaults::standard();
  }
  return UserDefaults::suite(name);
}

// The integers go to the domain's file directly, as a program of the group that
// stores them would write them.
netclock::test::DomainValues valuesNamed(const std::string& name) {
  if (name.rfind(kStandardPrefix, 0) == 0) {
    return netclock::test::DomainValues(std::string_view(name).substr(kStandardPrefix.size()));
  }
  return netclock::test::DomainValues(name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  if (std::getenv("NETCLOCK_CHILD_LOG") != nullptr) {
    netclock::setLogSink([](netclock::LogLevel level, std::string_view component,
                            std::string_view text) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      std::fprintf(stderr, "%.3f %s %.*s: %.*s\n",
                   static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9,
                   netclock::logLevelText(level),
                   static_cast<int>(component.size()), component.data(),
                   static_cast<int>(text.size()), text.data());
    });
  }
  const std::string mode = argv[1];
  const auto defaults = domainNamed(argv[2]);
  if (mode == "put" && argc == 5) {
    return defaults->setDouble(argv[3], std::strtod(argv[4], nullptr)) ? 0 : 1;
  }
  if (mode == "get" && argc == 4) {
    if (!defaults->hasDouble(argv[3])) return 3;
    std::printf("%.17g\n", defaults->doubleForKey(argv[3]));
    return 0;
  }
  if (mode == "fill" && argc == 5) {
    const long count = std::strtol(argv[4], nullptr, 10);
    auto values = valuesNamed(argv[2]);
    for (long i = 0; i < count; ++i) {
      if (!values.setInteger(std::string(argv[3]) + std::to_string(i), i)) return 1;
    }
    return 0;
  }
  if (mode == "save" && argc == 4) {
    for (long i = 0;; ++i) {
      if (!defaults->setDouble(argv[3], static_cast<double>(i))) return 1;
      const std::string line = std::to_string(i) + "\n";
      if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return 1;
      }
    }
  }
  if (mode == "cycle" && argc == 5) {
    const long count = std::strtol(argv[4], nullptr, 10);
    if (count <= 0) return 2;
    for (long i = 0;; ++i) {
      const bool stored = defaults->setDouble(std::string(argv[3]) + std::to_string(i % count),
                                              static_cast<double>(i));
      const std::string line = (stored ? "" : "!") + std::to_string(i) + "\n";
      if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return 1;
      }
    }
  }
  if (mode == "stream" && argc == 4) {
    auto values = valuesNamed(argv[2]);
    for (long i = 0;; ++i) {
      if (!values.setInteger(std::string(argv[3]) + std::to_string(i), i)) return 1;
      const std::string line = std::to_string(i) + "\n";
      if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return 1;
      }
    }
  }
  return 2;
}
