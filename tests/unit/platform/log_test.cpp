// SPDX-License-Identifier: MIT
// The public log sink: what reaches it, and that the library is silent without one.
#include "netclock/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "network_test_support.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/posix_udp_socket.h"
#include "platform/log.h"
#include "runtime_test_support.h"
#include "tests/support/sanitizers.h"

namespace netclock::platform {
namespace {

struct Line {
  LogLevel level;
  std::string component;
  std::string text;
};

// Installs a sink that records every line for the test's lifetime.
class LogSinkTest : public ::testing::Test {
 protected:
  LogSinkTest() {
    setLogSink([this](LogLevel level, std::string_view component, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(component), std::string(text)});
    });
  }
  ~LogSinkTest() override { setLogSink({}); }

  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Whether an error line of the component holds the text.
  bool loggedError(std::string_view component, std::string_view text) {
    for (const Line& line : lines()) {
      if (line.level == LogLevel::Error && line.component == component &&
          line.text.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

TEST_F(LogSinkTest, ALineReachesTheSinkUntilItIsRemoved) {
  EXPECT_TRUE(logging());
  logMessage(LogLevel::Warning, "udp", "no kernel transmit timestamps");
  setLogSink({});
  EXPECT_FALSE(logging());
  logMessage(LogLevel::Error, "udp", "not heard");
  const auto heard = lines();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].level, LogLevel::Warning);
  EXPECT_EQ(heard[0].component, "udp");
  EXPECT_EQ(heard[0].text, "no kernel transmit timestamps");
}

TEST_F(LogSinkTest, ASinkThatThrowsChangesNothingForTheLibrary) {
  setLogSink([](LogLevel, std::string_view, std::string_view) {
    throw std::runtime_error("sink broken");
  });
  EXPECT_NO_THROW(logMessage(LogLevel::Error, "udp", "lost"));
}

// Linux refuses a broadcast from a socket that did not ask for it: the delegate hears
// of the failure with its errno, and the sink reads why.
TEST_F(LogSinkTest, ASendTheSystemRefusesIsReportedAndLogged) {
  testing::HostDrivenLoop host;
  auto delegate = std::make_shared<testing::RecordingDelegate>();
  PosixNetwork network(host.loop());
  auto socket = network.createUdpSocket(delegate);
  // Larger than any UDP datagram can be: the system refuses it before it looks for a
  // route, so the refusal is the same on every machine, with or without a network.
  const std::vector<unsigned char> oversized(70000, 0);
  socket->sendData(oversized, "127.0.0.1", 9, 3);
  ASSERT_TRUE(host.driveUntil([&] { return !delegate->failures().empty(); }));
  EXPECT_EQ(delegate->failures().front(), (std::pair<long, int>{3, EMSGSIZE}));
  EXPECT_TRUE(loggedError("udp", osErrorText(EMSGSIZE)));
}

// A loop made while no descriptor was free cannot watch anything: the socket that it
// refuses to watch says so in the log, with the errno.
TEST_F(LogSinkTest, ASocketTheLoopRefusesToWatchIsLogged) {
  if (netclock::testing::kUnderSanitizer) {
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (UBSan opens a pipe)";
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto unusable = std::make_unique<EpollRunLoop>();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(unusable->usable());

  testing::UdpServer server(AF_INET);
  ASSERT_TRUE(server.ready());
  PosixNetwork network(*unusable);
  auto socket = network.createUdpSocket(std::make_shared<testing::RecordingDelegate>());
  socket->sendData(testing::bytes("unwatched"), server.host(), server.port(), 4);
  EXPECT_TRUE(loggedError("udp", "refused to watch"));
  EXPECT_TRUE(loggedError("udp", osErrorText(EBADF)));
}

TEST(LogLevelText, NamesEachLevel) {
  EXPECT_STREQ(logLevelText(LogLevel::Error), "error");
  EXPECT_STREQ(logLevelText(LogLevel::Warning), "warning");
  EXPECT_STREQ(logLevelText(LogLevel::Info), "info");
  EXPECT_EQ(osErrorText(EMFILE), "Too many open files (EMFILE)");
}

}  // namespace
}  // namespace netclock::platform
