// SPDX-License-Identifier: MIT
// The key exchange over the Linux TLS connector, on the process's main loop driven by
// the test, against a server on loopback that answers one byte at a time: the
// exchange's deadline ends it although no single read waits long, and destroying the
// exchange closes its connection and keeps its completion from running.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "nts/ke_client.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/openssl_tls.h"
#include "platform/linux/system.h"
#include "tests/support/key_exchange.h"
#include "tests/support/slow_ke_server.h"

namespace netclock::nts {
namespace {

using namespace std::chrono_literals;

class KeAgainstADrippingServer : public testing::Test {
 protected:
  KeAgainstADrippingServer()
      : server("/tmp/netclock-slow-ke-" + std::to_string(::getpid()) + ".pem", 2ms) {
    settings.caFile = server.caPath();
  }
  ~KeAgainstADrippingServer() override { ::unlink(server.caPath().c_str()); }

  KeResult exchange() {
    return netclock::test::exchangeKeys(platform::systemTlsConnector(), platform::systemMainLoop(),
                                        "127.0.0.1", server.port(), settings);
  }
  // Runs the tasks the main loop has ready, and those they post.
  static void runReady() {
    auto& loop = platform::systemEpollRunLoop();
    while (loop.timeout() == std::chrono::nanoseconds(0)) loop.dispatch();
  }
  static int descriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
      ::closedir(dir);
    }
    return count;
  }
  // Drives the main loop until `done` holds.
  template <typename Condition>
  static void driveUntil(Condition done) {
    while (!done()) platform::systemMainLoop().driveOnce(10ms);
  }

  test::SlowKeServer server;
  KeSettings settings;
};

TEST_F(KeAgainstADrippingServer, AnswersInTimeWhenTheDeadlineAllows) {
  ASSERT_TRUE(server.ready());
  settings.exchangeTimeout = 120s;
  const KeResult result = exchange();
  EXPECT_EQ(result.fate, KeFate::Success) << result.detail;
  EXPECT_EQ(result.cookies.size(), 8u);
}

// The trust anchors are kept between exchanges, but a CA file put in place of another
// counts from the next exchange on.
TEST_F(KeAgainstADrippingServer, ANewCaFileTakesEffectAtTheNextExchange) {
  ASSERT_TRUE(server.ready());
  const std::string other = "/tmp/netclock-other-ke-" + std::to_string(::getpid()) + ".pem";
  test::SlowKeServer stranger(other, 2ms);
  ASSERT_TRUE(stranger.ready());
  const std::string trusted = "/tmp/netclock-trusted-" + std::to_string(::getpid()) + ".pem";
  auto install = [&](const std::string& from) {
    const std::string staged = trusted + ".new";
    std::ifstream in(from, std::ios::binary);
    std::ofstream(staged, std::ios::binary) << in.rdbuf();
    return ::rename(staged.c_str(), trusted.c_str()) == 0;
  };
  settings.caFile = trusted;
  settings.exchangeTimeout = 120s;
  ASSERT_TRUE(install(other));
  const KeResult refused = exchange();
  EXPECT_EQ(refused.fate, KeFate::CertificateRejected) << refused.detail;
  ASSERT_TRUE(install(server.caPath()));
  const KeResult accepted = exchange();
  EXPECT_EQ(accepted.fate, KeFate::Success) << accepted.detail;
  ::unlink(trusted.c_str());
  ::unlink(other.c_str());
}

TEST_F(KeAgainstADrippingServer, TheWholeExchangeEndsAtItsDeadline) {
  ASSERT_TRUE(server.ready());
  // Each byte comes well within the read time-out; the whole response would take
  // about 2 s.
  settings.ioTimeout = 5s;
  settings.exchangeTimeout = 300ms;
  const KeResult result = exchange();
  EXPECT_EQ(result.fate, KeFate::Timeout) << result.detail;
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(KeAgainstADrippingServer, DestroyingTheExchangeClosesItsConnection) {
  ASSERT_TRUE(server.ready());
  bool completed = false;
  auto exchange = startKeyExchange(platform::systemTlsConnector(), "127.0.0.1", server.port(),
                                   settings, [&](KeResult) { completed = true; });
  driveUntil([&] { return server.requests() == 1; });
  const int before = descriptors();
  exchange.reset();
  // The teardown is the one task the loop has ready; it closes the socket.
  runReady();
  EXPECT_EQ(descriptors(), before - 1);
  // The server's next byte finds the connection gone, and it ends it.
  driveUntil([&] { return server.open() == 0; });
  EXPECT_FALSE(completed);
}

TEST_F(KeAgainstADrippingServer, AnExchangeDestroyedBeforeItStartsNeverConnects) {
  ASSERT_TRUE(server.ready());
  bool completed = false;
  auto exchange = startKeyExchange(platform::systemTlsConnector(), "127.0.0.1", server.port(),
                                   settings, [&](KeResult) { completed = true; });
  exchange.reset();
  // The exchange's start, then its teardown.
  runReady();
  EXPECT_FALSE(completed);
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(server.open(), 0);
}

}  // namespace
}  // namespace netclock::nts
