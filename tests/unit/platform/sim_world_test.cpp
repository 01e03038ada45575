// SPDX-License-Identifier: MIT
// Tests of the table resolver, the simulated wall-clock monitor and the world that
// installs the simulated seams.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/resolver.h"
#include "platform/run_loop.h"
#include "platform/services.h"
#include "platform/sim/sim_world.h"
#include "platform/sim/table_resolver.h"
#include "platform/time_source.h"
#include "platform/udp_socket.h"
#include "platform/wall_clock_monitor.h"

namespace netclock::platform::sim {
namespace {

using namespace std::chrono_literals;

// Checks the table resolver's answers and call counts, then a SimWorld as a whole: that it
// installs its parts as the process-wide services and puts the former ones back, that wall-clock
// steps reach watchers through the main loop, and that its end frees what queued work held. The
// world tests reach the simulation both through services() and through the world's own members,
// which are the same objects while it lives. Time moves only when a test runs the world's
// scheduler.
std::vector<std::string> texts(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> result;
  // An address without numeric text shows up as "?" instead of vanishing, so the comparison still
  // fails on it.
  for (const auto& address : addresses) result.push_back(hostFromAddress(address).value_or("?"));
  return result;
}

TEST(TableResolverTest, AnswersInTableOrderAndCountsEveryCall) {
  TableResolver resolver;
  // The repeated address is answered once, at its first position.
  ASSERT_TRUE(resolver.add("a.example", {"198.51.100.1", "2001:db8::1", "198.51.100.1"}));
  ASSERT_TRUE(resolver.add("b.example", {"2001:DB8::2"}));
  EXPECT_EQ(texts(resolver.answer("a.example").addresses),
            (std::vector<std::string>{"198.51.100.1", "2001:db8::1"}));
  EXPECT_EQ(texts(resolver.answer("b.example").addresses), std::vector<std::string>{"2001:db8::2"});
  EXPECT_TRUE(resolver.answer("unknown.example").addresses.empty());
  // The second call for this name, made for the count alone.
  resolver.answer("a.example").addresses;
  EXPECT_EQ(resolver.resolutions("a.example"), 2u);
  EXPECT_EQ(resolver.resolutions("b.example"), 1u);
  // A name missing from the table is counted too; zero means that nobody asked.
  EXPECT_EQ(resolver.resolutions("unknown.example"), 1u);
  EXPECT_EQ(resolver.resolutions("never.example"), 0u);
}

TEST(TableResolverTest, AddressesHavePortZeroAndBadTextsAreRefused) {
  TableResolver resolver;
  ASSERT_TRUE(resolver.add("a.example", {"198.51.100.1"}));
  const auto addresses = resolver.answer("a.example").addresses;
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&addresses[0].storage)->sin_port, 0);
  EXPECT_FALSE(resolver.add("a.example", {"198.51.100.2", "host.example"}));
  EXPECT_EQ(texts(resolver.answer("a.example").addresses), std::vector<std::string>{"198.51.100.1"});
  // An empty list is valid and replaces the entry, leaving a known name without addresses.
  ASSERT_TRUE(resolver.add("a.example", {}));
  EXPECT_TRUE(resolver.answer("a.example").addresses.empty());
}

TEST(SimWorldTest, InstallsItsSeamsForItsLifetime) {
  // A copy, not a reference, since the installed services change while the world exists.
  const Services before = services();
  {
    // The second argument is the starting wall time in nanoseconds: 10^18 ns is 10^9 s, the value
    // expected below.
    SimWorld world(5, 1'000'000'000'000'000'000);
    const Services& now = services();
    EXPECT_EQ(now.time, &world.clock);
    EXPECT_EQ(now.mainLoop, &world.scheduler);
    EXPECT_EQ(now.network, &world.network);
    EXPECT_EQ(now.resolver, &world.resolver);
    EXPECT_EQ(now.wallClock, &world.wallClockMonitor);
    EXPECT_EQ(wallClockNow().tv_sec, 1'000'000'000);
    EXPECT_EQ(monotonicNow(), 0ns);
    // Running the scheduler moves wall and monotonic time together, so 90 s show up in the wall
    // clock.
    world.scheduler.runFor(90s);
    EXPECT_EQ(wallClockNow().tv_sec, 1'000'000'090);
  }
  EXPECT_EQ(services().time, before.time);
  EXPECT_EQ(services().mainLoop, before.mainLoop);
  EXPECT_EQ(services().network, before.network);
  EXPECT_EQ(services().wallClock, before.wallClock);
}

TEST(SimWorldTest, AWallClockStepReachesWatchersOnTheMainQueue) {
  SimWorld world(5);
  std::vector<double> steps;
  std::vector<std::chrono::nanoseconds> heardAt;
  // The returned handle keeps the watch alive; resetting it, as done with gone below, ends the
  // watch.
  auto watch = services().wallClock->watch([&](double step) {
    steps.push_back(step);
    heardAt.push_back(world.clock.monotonic());
  });
  auto gone = world.wallClockMonitor.watch([&](double) { steps.push_back(-1.0); });
  ASSERT_NE(watch, nullptr);
  const timespec wallBefore = world.clock.wallClock();
  world.scheduler.runFor(1s);
  world.stepWallClock(-90s);
  // The step is already queued for the main loop here, yet a watcher that leaves now must not hear
  // it. Otherwise -1.0 would appear in steps.
  gone.reset();  // before its task runs
  EXPECT_TRUE(steps.empty()) << "only on the main loop";
  world.scheduler.runUntilIdle();
  EXPECT_EQ(steps, std::vector<double>{-90.0});
  EXPECT_EQ(heardAt, std::vector<std::chrono::nanoseconds>{1s});
  // One second from runFor and minus 90 from the step; delivering the step took no virtual time.
  EXPECT_EQ(world.clock.wallClock().tv_sec, wallBefore.tv_sec + 1 - 90);
  // An empty callback gets no watch.
  EXPECT_EQ(world.wallClockMonitor.watch({}), nullptr);
}

// What an association does: its timer's action holds it, and it owns a socket.
struct Holder {
  std::unique_ptr<UdpSocket> socket;
  std::shared_ptr<Timer> timer;
};

TEST(SimWorldTest, EndingTheWorldReleasesWhatItsWorkHeld) {
  std::weak_ptr<Holder> weak;
  {
    SimWorld world(5);
    auto holder = std::make_shared<Holder>();
    holder->socket = services().network->createUdpSocket({});
    // The action's copy closes a cycle: holder owns timer, timer owns action, action owns holder.
    // It lasts until the action is released.
    holder->timer = services().mainLoop->scheduleTimer(1.0, true, [holder](Timer&) {
      const std::vector<unsigned char> datagram{1};
      holder->socket->sendData(datagram, "198.51.100.1", 123, 0);
    });
    weak = holder;
    // From here the action alone keeps the holder and its socket alive.
    holder.reset();
    world.scheduler.runFor(3s);
    // One datagram for each firing, at 1, 2 and 3 s.
    EXPECT_EQ(world.network.stats().sent, 3u);
    EXPECT_EQ(world.network.stats().openSockets, 1u);
  }
  // Destroying the world must drop the timer's action, which breaks the cycle; otherwise the
  // holder would leak.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace netclock::platform::sim
