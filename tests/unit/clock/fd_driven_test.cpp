// SPDX-License-Identifier: MIT
// A host that drives the library only by watching MainLoop::fd(): no timeout(), no
// thread of the library's own. Against an NTP responder on loopback.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "netclock/main_loop.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "tests/support/association_state.h"
#include "tests/support/ntp_reply.h"
#include "tests/unit/platform/network_test_support.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

// Answers every request with a clock 0.25 s ahead of the local one.
class AheadServer {
 public:
  AheadServer() : thread_([this] { serve(); }) {}
  ~AheadServer() {
    stop_ = true;
    // A datagram of our own wakes the server from its wait.
    platform::testing::UdpServer waker{AF_INET};
    const std::uint8_t nudge[1] = {0};
    waker.sendTo(*platform::numericAddress("127.0.0.1", server_.port()), nudge);
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  void serve() {
    while (!stop_) {
      const auto request = server_.receive();
      if (!request || request->data.size() < 48) continue;
      ReplyFields fields;
      fields.origin = requestTransmitTime(request->data.data());
      timespec now;
      ::clock_gettime(CLOCK_REALTIME, &now);
      timeval tv{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
      ntpTimestamp local;
      unix2ntp(&tv, &local);
      fields.receive = fields.transmit = addSeconds(local, 0.25);
      fields.reference = addSeconds(fields.transmit, -16.0);
      server_.sendTo(request->from, encodeReply(fields));
    }
  }

  platform::testing::UdpServer server_{AF_INET};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(FdDrivenHost, SynchronisesByWatchingTheDescriptorAlone) {
  useTemporaryDefaults("netclock-fd-driven-tests");
  AheadServer server;
  const auto hosts = std::filesystem::path(temporaryDirectory()) / "loopback.hosts";
  std::ofstream(hosts) << "127.0.0.1\n";
  setHostsFilePath(hosts.string());
  setNtpPort(server.port());

  const auto clock = QNNetworkClock::init();
  clock->synchronize();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int dispatched = 0;
  while (!clock->isSynchronized() && std::chrono::steady_clock::now() < deadline) {
    // The first request leaves about 2 s after synchronize, on a timer of the loop:
    // the descriptor alone must wake us for it, and for the report after the reply.
    pollfd watched{MainLoop::fd(), POLLIN, 0};
    if (::poll(&watched, 1, 1000) == 1) dispatched += MainLoop::dispatch();
  }
  ASSERT_TRUE(clock->isSynchronized());
  EXPECT_GE(dispatched, 2) << "the timer's firing and the report";
  EXPECT_NEAR(clock->networkOffset(), -0.25, 0.005);
  clock->reset();
  setHostsFilePath("");
}

}  // namespace
}  // namespace netclock::testing
