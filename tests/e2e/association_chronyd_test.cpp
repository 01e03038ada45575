// SPDX-License-Identifier: MIT
// One QNNetAssociation against a real chained chronyd pair on loopback: its replies
// are decoded and accepted, and a server shifted by libfaketime becomes trusted.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "netclock/main_loop.h"
#include "netclock/net_association.h"
#include "netclock/settings.h"

namespace {

bool runningUnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

bool chronydInstalled() {
  return std::system("command -v chronyd >/dev/null 2>&1 || test -x /usr/sbin/chronyd") == 0;
}

bool faketimeInstalled() {
  return std::system("command -v faketime >/dev/null 2>&1") == 0;
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A chronyd pair on free high ports of the machine's loopback (no namespace, so that
// the sockets of this process reach it), stopped when the object goes away.
class ChronydPair {
 public:
  static std::unique_ptr<ChronydPair> start(const std::optional<std::string>& shift) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "netclock-e2e-assoc.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return nullptr;
    auto pair = std::make_unique<ChronydPair>(pattern);
    std::string command =
        "bash " + shellQuoted(script()) + " start " + shellQuoted(pair->dir_) + " --namespace no";
    if (shift) command += " --shift " + shellQuoted(*shift);
    command += " >/dev/null";
    if (std::system(command.c_str()) != 0) return nullptr;
    std::ifstream env(pair->dir_ + "/pair.env");
    std::string line;
    while (std::getline(env, line)) {
      if (line.rfind("PAIR_PORT=", 0) == 0) pair->port_ = std::stoi(line.substr(10));
    }
    if (pair->port_ <= 0 || pair->port_ > 65535) return nullptr;
    return pair;
  }

  explicit ChronydPair(std::string dir) : dir_(std::move(dir)) {}
  ~ChronydPair() {
    std::system(("bash " + shellQuoted(script()) + " stop " + shellQuoted(dir_)).c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ChronydPair(const ChronydPair&) = delete;
  ChronydPair& operator=(const ChronydPair&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  static std::string script() {
    return std::string(NETCLOCK_SOURCE_DIR) + "/scripts/chrony-pair.sh";
  }

  std::string dir_;
  int port_ = 0;
};

class ReportCounter final : public QNNetAssociationDelegate {
 public:
  void netAssociationDidFinishGetTime(const std::shared_ptr<QNNetAssociation>&) override {
    ++reports;
  }
  int reports = 0;  // only touched on the main run loop, which this test runs
};

struct PairCase {
  const char* name;
  const char* server;
  std::optional<std::string> shift;
  double shiftSeconds;
};

void PrintTo(const PairCase& c, std::ostream* os) {
  *os << c.name;
}

class AssociationAgainstChronyd : public ::testing::TestWithParam<PairCase> {};

TEST_P(AssociationAgainstChronyd, RepliesAreDecodedAndJudged) {
  const PairCase& c = GetParam();
  if (!chronydInstalled() || (c.shift && !faketimeInstalled())) {
    if (runningUnderCi()) FAIL() << "chrony or faketime is not installed";
    GTEST_SKIP() << "chrony (and faketime for shifted servers) is not installed";
  }
  const auto pair = ChronydPair::start(c.shift);
  ASSERT_NE(pair, nullptr) << "the chronyd pair did not start";
  netclock::setNtpPort(pair->port());

  auto association = QNNetAssociation::initWithServerName(c.server);
  ASSERT_NE(association, nullptr);
  auto counter = std::make_shared<ReportCounter>();
  association->setDelegate(counter);
  association->enable();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (counter->reports == 0 && std::chrono::steady_clock::now() < deadline) {
    netclock::MainLoop::runOnce(std::chrono::milliseconds(100));
  }
  const bool active = association->active();
  association->finish();
  netclock::setNtpPort(123);

  ASSERT_GE(counter->reports, 1) << "no reply was reported within 20 s";
  EXPECT_TRUE(active);
  EXPECT_EQ(association->lastReplyFate(), "accepted");
  EXPECT_EQ(association->stratum(), 9);
  EXPECT_GT(association->dispersion(), 0.0);
  EXPECT_GT(association->roundtrip(), 0.0);
  EXPECT_LT(association->roundtrip(), 1.0);
  if (c.shift) {
    EXPECT_TRUE(association->trusty());
    EXPECT_NEAR(association->offset(), -c.shiftSeconds, 0.005);
  } else {
    // A sample that agrees with the local clock is evidence like any other.
    EXPECT_TRUE(association->trusty());
    EXPECT_NEAR(association->offset(), 0.0, 0.001);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, AssociationAgainstChronyd,
    ::testing::Values(PairCase{"RealClockIPv4", "127.0.0.1", std::nullopt, 0.0},
                      PairCase{"ShiftedPlusIPv4", "127.0.0.1", std::string("+2.5"), 2.5},
                      PairCase{"ShiftedMinusHourIPv6", "::1", std::string("-3600"), -3600.0}),
    [](const ::testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

}  // namespace
