// SPDX-License-Identifier: MIT
// Waiting for synchronisation on virtual time: why a wait ends, the one-shot
// completion, and the state's word on a main loop that never ran.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "netclock/network_clock.h"
#include "netclock/notification_center.h"
#include "platform/log.h"
#include "platform/time_source.h"
#include "tests/support/clock_simulation.h"
#include "tests/support/sim_ntp_server.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

// Virtual seconds passed since an earlier monotonicNow() reading. Taken from the monotonic clock,
// so a step of the wall clock cannot distort it.
double elapsedSeconds(std::chrono::nanoseconds since) {
  return std::chrono::duration<double>(platform::monotonicNow() - since).count();
}

struct WaitCase {
  const char* name;
  std::vector<SimServerModel> servers;  // served as s0.example, s1.example, ...
  const char* hostsText;                // null: one line per server
  SyncStatus expected;
  double longestWaitSeconds;  // virtual seconds the wait may take, of its 60
};

TEST_F(ClockSimulation, AWaitEndsWithTheReasonItCannotGoOn) {
  const WaitCase cases[] = {
      {"a server ahead", {{.trueOffset = 0.35}}, nullptr, SyncStatus::Synchronized, 20},
      {"a silent server", {{.trueOffset = 0.35, .reply = false}}, nullptr, SyncStatus::NoReply, 60},
      {"stratum 0 only", {{.trueOffset = 0.35, .stratum = 0}}, nullptr,
       SyncStatus::NoTrustedServer, 60},
      {"a server that agrees with the local clock", {{.trueOffset = 0.0}}, nullptr,
       SyncStatus::Synchronized, 20},
      {"an empty list", {}, "# nothing\n", SyncStatus::NoServers, 0.001},
      {"a list that is not UTF-8", {}, "bad \xC3\x28\n", SyncStatus::NoServers, 0.001},
      {"names that resolve to nothing", {}, "nowhere.example\n", SyncStatus::NothingResolved,
       0.001},
  };
  int index = 0;
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hosts;
    for (const SimServerModel& model : c.servers) {
      const std::string name = "s" + std::to_string(index) + ".example";
      addServer(name, "198.51.100." + std::to_string(100 + index), model);
      hosts += name + "\n";
      ++index;
    }
    useHostsFile(c.hostsText ? c.hostsText : hosts);
    clock->synchronize();
    // Read after synchronize(), so the limit covers the wait alone.
    const auto started = platform::monotonicNow();
    const SyncResult result = clock->waitForSync(60s);
    EXPECT_EQ(result.status, c.expected) << syncStatusText(result.status) << ": " << result.detail;
    EXPECT_LE(elapsedSeconds(started), c.longestWaitSeconds);
    // The flag and the status must tell the same story. The case with offset 0.0 shows that
    // synchronised does not mean a nonzero offset.
    EXPECT_EQ(result.state.synchronized, c.expected == SyncStatus::Synchronized);
    // The detail explains failures only: it is empty exactly when the wait succeeded.
    EXPECT_EQ(result.detail.empty(), c.expected == SyncStatus::Synchronized) << result.detail;
    EXPECT_FALSE(result.state.awaitingMainLoop) << "the wait drove the loop";
    // One clock serves all the cases, so a synchronisation reached in one must not answer the wait
    // of the next.
    clock->reset();
  }
}

// What the detail says of what went wrong: the name and the resolver's words, the
// request that could not leave and the system's reason (no reply, whatever else).
TEST_F(ClockSimulation, AWaitsDetailNamesWhatFailed) {
  // No server was added under this name, so the failure lies in resolving it and no address is
  // ever queried.
  useHostsFile("nowhere.example\n");
  clock->synchronize();
  SyncResult result = clock->waitForSync(60s);
  EXPECT_EQ(result.detail, "no name resolved (nowhere.example: not in the simulated table)");
  clock->reset();

  addServer("a.example", "198.51.100.1", {.trueOffset = 0.35});
  useHostsFile("a.example\n");
  // The name now resolves and the error strikes at the socket. The status is still NoReply, so
  // only the detail tells this from a server that stays silent.
  world.network.setSocketError(ENETUNREACH);
  clock->synchronize();
  result = clock->waitForSync(10s);
  EXPECT_EQ(result.status, SyncStatus::NoReply) << result.detail;
  // The system's words come from osErrorText(), as they differ between platforms.
  EXPECT_EQ(result.detail, "no reply from any of 1 server address (198.51.100.1: socket error: " +
                               platform::osErrorText(ENETUNREACH) + ")");
}

TEST_F(ClockSimulation, AWaitWithoutSynchronizeEndsAtOnce) {
  addServer("a.example", "198.51.100.1", {.trueOffset = 0.35});
  useHostsFile("a.example\n");
  EXPECT_EQ(clock->waitForSync(60s).status, SyncStatus::NotStarted);
  synchronizeAndRun(30s);
  ASSERT_TRUE(clock->isSynchronized());
  clock->reset();
  const auto started = platform::monotonicNow();
  const SyncResult result = clock->waitForSync(60s);
  EXPECT_EQ(result.status, SyncStatus::NotStarted) << "after a reset nothing comes either";
  // Exact equality is meant: virtual time must not advance at all, not merely stay under a limit.
  EXPECT_EQ(elapsedSeconds(started), 0.0);
  // The reset ends the synchronisation, yet the state still has an offset to report, the saved
  // one.
  EXPECT_EQ(result.state.source, OffsetSource::Saved);
}

TEST_F(ClockSimulation, ACompletionRunsOnceAndAnObserverEveryTimeWithTheClockSynchronised) {
  addServer("a.example", "198.51.100.1", {.trueOffset = 0.35});
  useHostsFile("a.example\n");
  std::vector<ClockState> completed;
  // Starts as true so that the expectation of false below also fails if the observer never ran.
  bool flagInObserver = true;
  const Subscription observer = NotificationCenter::defaultCenter().subscribe(
      kQNNetworkTimeSyncCompleteNotification,
      [&](const std::string&) { flagInObserver = clock->isSynchronized(); });
  // Registered before the first synchronize(), so it has to stay pending until the clock
  // synchronises.
  const Subscription completion =
      clock->whenSynchronized([&](const ClockState& state) { completed.push_back(state); });
  std::vector<bool> observed;
  const Subscription everyTime = clock->addSyncObserver(
      [&](const ClockState& state) { observed.push_back(state.synchronized); });

  synchronizeAndRun(30s);
  // An assertion that stops the test, because completed[0] is read next.
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].synchronized) << "unlike the notification's observers";
  EXPECT_FALSE(flagInObserver) << "the observers still run before the flag is set";
  EXPECT_EQ(completed[0].source, OffsetSource::Network);
  EXPECT_NEAR(completed[0].offset, 0.35, 0.001);

  synchronizeAndRun(30s);
  ASSERT_TRUE(clock->isSynchronized());
  EXPECT_EQ(completed.size(), 1u) << "the notification posted again; the completion did not";
  EXPECT_EQ(observed, (std::vector<bool>{true, true})) << "a sync observer hears every time";

  // No loop runs between the registration and the check, so a count of 1 means the callback ran
  // inside whenSynchronized().
  int atOnce = 0;
  const Subscription already = clock->whenSynchronized([&](const ClockState& state) {
    EXPECT_TRUE(state.synchronized);
    ++atOnce;
  });
  EXPECT_EQ(atOnce, 1) << "an already synchronised clock completes on the calling thread";
}

TEST_F(ClockSimulation, ACancelledCompletionNeverRuns) {
  addServer("a.example", "198.51.100.1", {.trueOffset = 0.35});
  useHostsFile("a.example\n");
  int runs = 0;
  Subscription completion = clock->whenSynchronized([&](const ClockState&) { ++runs; });
  completion.cancel();
  synchronizeAndRun(30s);
  // Without this, zero runs would prove nothing: the clock might simply never have synchronised.
  ASSERT_TRUE(clock->isSynchronized());
  EXPECT_EQ(runs, 0);
}

TEST_F(ClockSimulation, TheStateSaysWhenNoMainLoopRanSinceSynchronize) {
  addServer("a.example", "198.51.100.1", {.trueOffset = 0.35});
  useHostsFile("a.example\n");
  EXPECT_FALSE(clock->state().awaitingMainLoop) << "nothing was asked of the loop yet";
  clock->synchronize();
  EXPECT_TRUE(clock->state().awaitingMainLoop);
  // A single virtual millisecond of the loop is enough to clear the flag.
  world.scheduler.runFor(1ms);
  EXPECT_FALSE(clock->state().awaitingMainLoop);
  clock->synchronize();
  EXPECT_TRUE(clock->state().awaitingMainLoop) << "asked again by the newest synchronize()";
  // Called while the second synchronize() is still waiting for the loop, so the flag has to be
  // cleared by the reset itself.
  clock->reset();
  EXPECT_FALSE(clock->state().awaitingMainLoop) << "a reset clock awaits nothing";
}

}  // namespace
}  // namespace netclock::testing
