// SPDX-License-Identifier: MIT
// A host that drives the library only by watching MainLoop::fd(): no timeout(), no
// thread of the library's own. Against an NTP responder on loopback.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "netclock/main_loop.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "tests/support/association_state.h"
#include "tests/support/loopback_ntp_server.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

TEST(FdDrivenHost, SynchronisesByWatchingTheDescriptorAlone) {
  useTemporaryDefaults("netclock-fd-driven-tests");
  LoopbackNtpServer server(0.25);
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
