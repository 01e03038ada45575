// SPDX-License-Identifier: MIT
// The key exchange over the Linux TLS connector against a server on loopback that
// answers one byte at a time: the exchange's deadline ends it although no single read
// waits long, and a stop request ends it at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "nts/ke_client.h"
#include "platform/linux/openssl_tls.h"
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
    return performKeyExchange(platform::systemTlsConnector(), "127.0.0.1", server.port(),
                              settings);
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

TEST_F(KeAgainstADrippingServer, AStopRequestEndsTheExchange) {
  ASSERT_TRUE(server.ready());
  std::stop_source stop;
  settings.stop = stop.get_token();
  std::thread stopper([&] {
    while (server.requests() == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  const KeResult result = exchange();
  stopper.join();
  EXPECT_EQ(result.fate, KeFate::Cancelled) << result.detail;
}

TEST_F(KeAgainstADrippingServer, AnExchangeStoppedBeforeItStartsNeverConnects) {
  ASSERT_TRUE(server.ready());
  std::stop_source stop;
  stop.request_stop();
  settings.stop = stop.get_token();
  EXPECT_EQ(exchange().fate, KeFate::Cancelled);
  EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace netclock::nts
