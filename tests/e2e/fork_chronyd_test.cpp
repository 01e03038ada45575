// SPDX-License-Identifier: MIT
// The shared clock across fork(): a parent synchronises against a chronyd pair shifted
// by +2.5 s, forks, and both the child and the parent synchronise again to a trusted
// offset of -2.5 s, each through sockets and threads of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "netclock/main_loop.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"

#include "tests/support/sanitizers.h"

namespace {

constexpr double kShiftSeconds = 2.5;
constexpr double kTolerance = 0.005;
// Bounds the child: a fork handler that leaves a lock held makes it hang, and SIGALRM
// then ends it with a status that the parent reports.
constexpr unsigned kChildAlarmSeconds = 60;

bool installed(const char* check) {
  return std::system(check) == 0;
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string pairScript() {
  return std::string(NETCLOCK_SOURCE_DIR) + "/scripts/chrony-pair.sh";
}

// A shifted chronyd pair on a free high port of the machine's loopback (no namespace,
// so this process reaches it), with an ntp.hosts that names it; stopped at the end.
class ShiftedPair {
 public:
  ShiftedPair() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "netclock-e2e-fork.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    const std::string command = "bash " + shellQuoted(pairScript()) + " start " +
                                shellQuoted(dir_ + "/pair") +
                                " --namespace no --shift +2.5 >/dev/null";
    if (std::system(command.c_str()) != 0) return;
    std::ifstream env(dir_ + "/pair/pair.env");
    std::string line;
    while (std::getline(env, line)) {
      if (line.rfind("PAIR_PORT=", 0) == 0) port_ = std::stoi(line.substr(10));
    }
    std::ofstream(dir_ + "/ntp.hosts") << "127.0.0.1\n";
  }
  ~ShiftedPair() {
    if (dir_.empty()) return;
    std::system(
        ("bash " + shellQuoted(pairScript()) + " stop " + shellQuoted(dir_ + "/pair")).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ShiftedPair(const ShiftedPair&) = delete;
  ShiftedPair& operator=(const ShiftedPair&) = delete;

  bool ready() const { return port_ > 0 && port_ <= 65535; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int port_ = 0;
};

// Synchronises the shared clock, running the main loop here, until a trusted report.
netclock::ClockState synchronizeAndWait() {
  const auto& clock = QNNetworkClock::sharedNetworkClock();
  clock->synchronize();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!clock->isSynchronized() && std::chrono::steady_clock::now() < deadline) {
    netclock::MainLoop::runOnce(std::chrono::milliseconds(100));
  }
  return clock->state();
}

bool trustedAtTheShift(const netclock::ClockState& state) {
  return state.synchronized && state.source == netclock::OffsetSource::Network &&
         std::fabs(state.offset + kShiftSeconds) < kTolerance;
}

std::string describe(const netclock::ClockState& state) {
  return "synchronized " + std::to_string(state.synchronized) + ", trusted " +
         std::to_string(state.trusted) + ", offset " + std::to_string(state.offset);
}

TEST(ForkAgainstChronyd, ChildAndParentBothSynchroniseAfterFork) {
  if (netclock::testing::kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer does not support threads after fork";
  if (!installed("command -v chronyd >/dev/null 2>&1 || test -x /usr/sbin/chronyd") ||
      !installed("command -v faketime >/dev/null 2>&1")) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "chrony or faketime is missing";
    GTEST_SKIP() << "chrony and faketime are needed";
  }
  const ShiftedPair pair;
  ASSERT_TRUE(pair.ready()) << "the chronyd pair did not start";
  setenv("NETCLOCK_DEFAULTS_DIR", (pair.dir() + "/defaults").c_str(), 1);
  netclock::setNtpPort(pair.port());
  netclock::setResourceDirectory(pair.dir());

  const netclock::ClockState before = synchronizeAndWait();
  ASSERT_TRUE(trustedAtTheShift(before)) << describe(before);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(kChildAlarmSeconds);
    // 0 when the child reached a trusted offset at the shift; 1 otherwise.
    _exit(trustedAtTheShift(synchronizeAndWait()) ? 0 : 1);
  }
  // The parent keeps working while the child runs.
  const netclock::ClockState parentAfter = synchronizeAndWait();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  QNNetworkClock::sharedNetworkClock()->reset();
  netclock::setNtpPort(123);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "the child was killed by signal " + std::to_string(WTERMSIG(status))
                              : "the child did not reach a trusted offset of -2.5 s");
  EXPECT_TRUE(trustedAtTheShift(parentAfter)) << describe(parentAfter);
}

}  // namespace
