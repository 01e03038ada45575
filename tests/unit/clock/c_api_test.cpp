// SPDX-License-Identifier: MIT
// The C API on a virtual clock: netclock_now's timespec arithmetic, the sized state,
// the settings and what they refuse, the wait's detail, and a subscription cancelled
// from its own callback.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "netclock/clock.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "platform/time_source.h"
#include "platform/sim/sim_world.h"
#include "platform/user_defaults.h"
#include "tests/support/clock_fixture.h"
#include "tests/support/clock_simulation.h"

namespace netclock::testing {
namespace {

// The local clock starts a quarter of a second past a whole one, so small offsets can cross a
// second boundary in either direction.
constexpr std::int64_t kLocalSeconds = 1'700'000'000;
constexpr long kLocalNanoseconds = 250'000'000;

// The offset is local minus network time, so a positive one makes the expected time earlier. For
// 2.5, 1,700,000,000.25 less 2.5 is 1,699,999,997.75: three seconds fewer and 750,000,000 ns. For
// -0.8 the fractions add up to 1.05, which carries a second and leaves 50,000,000 ns. An offset of
// 1e300 is expected to be ignored, leaving local time.
struct NowCase {
  const char* name;
  double savedOffset;
  std::int64_t seconds;  // expected network time
  long nanoseconds;
};

TEST(CApiNow, SubtractsTheOffsetFromTheLocalTimespec) {
  const NowCase cases[] = {
      {"ahead", 2.5, kLocalSeconds - 3, 750'000'000},
      {"behind", -2.5, kLocalSeconds + 2, 750'000'000},
      {"borrows a second", 0.3, kLocalSeconds - 1, 950'000'000},
      {"carries a second", -0.8, kLocalSeconds + 1, 50'000'000},
      {"one nanosecond", 1e-9, kLocalSeconds, 249'999'999},
      {"an hour and a bit", 3600.125, kLocalSeconds - 3600, 125'000'000},
      {"a corrupt saved value", 1e300, kLocalSeconds, kLocalNanoseconds},
  };
  for (const NowCase& c : cases) {
    SCOPED_TRACE(c.name);
    useTemporaryDefaults("netclock-c-api-tests");
    // Saved before the reset below, so that the shared clock starts again from this case's value.
    ASSERT_TRUE(platform::UserDefaults::standard()->setDouble("kTimeOffsetKey", c.savedOffset));
    platform::sim::SimWorld world(3, kLocalSeconds * 1'000'000'000 + kLocalNanoseconds);
    ASSERT_EQ(netclock_reset(), NETCLOCK_OK);
    timespec now{};
    ASSERT_EQ(netclock_now(&now), NETCLOCK_OK);
    EXPECT_EQ(now.tv_sec, c.seconds);
    EXPECT_EQ(now.tv_nsec, c.nanoseconds);
  }
}

class CApiTest : public ClockTest {};

TEST_F(CApiTest, AStateIsFilledOnlyAsFarAsItsSizeSays) {
  ASSERT_TRUE(platform::UserDefaults::standard()->setDouble("kTimeOffsetKey", 1.5));
  ASSERT_EQ(netclock_reset(), NETCLOCK_OK);
  netclock_clock_state state;
  // The size ends just before trusted, as for a caller whose structure stops there. The -7 marks
  // lie past that cut, so a write beyond the size would show.
  state.size = offsetof(netclock_clock_state, trusted);
  state.trusted = -7;
  state.synchronized = -7;
  ASSERT_EQ(netclock_state(&state), NETCLOCK_OK);
  EXPECT_EQ(state.size, offsetof(netclock_clock_state, trusted)) << "the size is the caller's";
  EXPECT_EQ(state.offset, 1.5);
  EXPECT_EQ(state.source, NETCLOCK_SOURCE_SAVED);
  EXPECT_EQ(state.trusted, -7) << "beyond the size nothing is written";
  EXPECT_EQ(state.synchronized, -7);
}

// The saved offset's facts, each as the defaults hold them (a negative value: absent).
struct SavedCase {
  // For the offset and the rate NaN means absent, since a negative number is a valid value there,
  // as -2.5 below. The time and the authenticated flag use -1.
  const char* name;
  double offset;
  double secondsAgo;
  double authenticated;
  double rate;
  int hasSaved;
  double age;  // NaN: none expected
};

TEST_F(CApiTest, AStateCarriesTheSavedOffsetsFacts) {
  const double none = std::nan("");
  const SavedCase cases[] = {
      {"nothing saved", none, -1, -1, none, 0, none},
      {"saved by an older version, without its time", -2.5, -1, -1, none, 1, none},
      {"saved 30 s ago from NTS", 0.75, 30, 1, none, 1, 30},
      {"saved with its rate", 0.5, 10, 0, 2e-6, 1, 10},
  };
  // Read once, so that every case's saving time is counted back from the same instant.
  const double wallNow =
      std::chrono::duration<double>(platform::wallDateNow().time_since_epoch()).count();
  for (const SavedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto defaults = platform::UserDefaults::standard();
    for (const char* key : {"kTimeOffsetKey", "kTimeOffsetSavedAtKey",
                            "kTimeOffsetAuthenticatedKey", "kTimeOffsetRateKey"}) {
      // The defaults outlive a pass of the loop, so each case first clears all four keys;
      // otherwise a fact it leaves out would still be there from the case before.
      defaults->removeObject(key);
    }
    if (!std::isnan(c.rate)) {
      ASSERT_TRUE(defaults->setDouble("kTimeOffsetRateKey", c.rate));
    }
    if (!std::isnan(c.offset)) {
      ASSERT_TRUE(defaults->setDouble("kTimeOffsetKey", c.offset));
    }
    if (c.secondsAgo >= 0) {
      ASSERT_TRUE(defaults->setDouble("kTimeOffsetSavedAtKey", wallNow - c.secondsAgo));
    }
    if (c.authenticated >= 0) {
      ASSERT_TRUE(defaults->setDouble("kTimeOffsetAuthenticatedKey", c.authenticated));
    }
    netclock_clock_state state;
    state.size = sizeof state;
    ASSERT_EQ(netclock_state(&state), NETCLOCK_OK);
    EXPECT_TRUE(std::isnan(state.error_bound)) << "no offset from the network";
    EXPECT_EQ(state.has_saved, c.hasSaved);
    // With nothing saved the field reads 0, so has_saved is what tells a missing offset from a
    // saved offset of zero.
    EXPECT_EQ(state.saved_offset, c.hasSaved ? c.offset : 0.0);
    // A missing flag and a stored 0 both read as not authenticated.
    EXPECT_EQ(state.saved_authenticated, c.authenticated == 1 ? 1 : 0);
    EXPECT_EQ(state.saved_rate, c.hasSaved && !std::isnan(c.rate) ? c.rate : 0.0);
    EXPECT_EQ(state.selection, NETCLOCK_SELECTION_NO_CANDIDATES);
    EXPECT_EQ(state.candidates, 0);
    EXPECT_EQ(state.holdover, 0);
    if (std::isnan(c.age)) {
      EXPECT_TRUE(std::isnan(state.saved_age)) << state.saved_age;
    } else {
      EXPECT_NEAR(state.saved_age, c.age, 1e-3);
    }
  }
}

TEST_F(CApiTest, AStateFromTheNetworkCarriesItsErrorBound) {
  // Both servers agree on the offset and differ only in the second argument; far ends up with the
  // wider error bound, as the last comparison of the bounds requires.
  const auto near = trusted(0.25, 655), far = trusted(0.25, 1965);
  const auto& shared = QNNetworkClock::sharedNetworkClock();
  shared->setTimeAssociations({near, far});
  // Only near is reported as finished, yet the state below counts two candidates and two trusted:
  // the whole list is weighed, not just the reporting server.
  shared->netAssociationDidFinishGetTime(near);
  netclock_clock_state state;
  state.size = sizeof state;
  ASSERT_EQ(netclock_state(&state), NETCLOCK_OK);
  timespec now{};
  ASSERT_EQ(netclock_now(&now), NETCLOCK_OK);
  // The state and the time are already copied out, so the shared clock can be reset before the
  // checks.
  ASSERT_EQ(netclock_reset(), NETCLOCK_OK);
  EXPECT_EQ(state.source, NETCLOCK_SOURCE_NETWORK);
  EXPECT_EQ(state.trusted, 2);
  EXPECT_EQ(state.selection, NETCLOCK_SELECTION_AGREED);
  EXPECT_EQ(state.candidates, 2);
  EXPECT_EQ(state.holdover, 0);
  EXPECT_EQ(state.save_failed, 0);
  EXPECT_EQ(state.defaults_set_aside, 0);
  EXPECT_NEAR(state.offset, 0.25, 1e-6);
  // Both lines agree, so they meet across the whole of the nearer server's interval:
  // the bound is its half-width, no wider.
  EXPECT_NEAR(state.error_bound, near->serverFacts().errorBound, 1e-6);
  EXPECT_LT(state.error_bound, far->serverFacts().errorBound);
  const timespec wall = platform::wallClockNow();
  // Subtracts seconds and nanoseconds as integers before converting, since a double holding whole
  // epoch seconds has too few digits left for nanoseconds. If the quarter second crosses a
  // boundary, the parts are 1 s and -750,000,000 ns, which again give 0.25.
  const double behind = static_cast<double>(wall.tv_sec - now.tv_sec) +
                        static_cast<double>(wall.tv_nsec - now.tv_nsec) * 1e-9;
  EXPECT_NEAR(behind, 0.25, 1e-6) << "network time from the same model";
}

// A save that fails: the state says so and netclock_save_failure() says why, cut short
// as its size says; a sound defaults file leaves netclock_defaults_set_aside() empty.
TEST_F(CApiTest, TheStateTellsOfAFailedSaveAndTheTextsSayWhy) {
  const std::string directory = useTemporaryDefaults("netclock-clock-tests");
  // A regular file stands where a directory is needed, so nothing can be created beneath it,
  // whatever rights the test runs with.
  const std::string blocker = directory + "/not-a-directory";
  std::ofstream(blocker) << "x";
  setenv("NETCLOCK_DEFAULTS_DIR", (blocker + "/defaults").c_str(), 1);
  const auto member = trusted(0.25);
  const auto& shared = QNNetworkClock::sharedNetworkClock();
  shared->setTimeAssociations({member});
  // Finishing a measurement makes the clock save its offset, which fails here because the defaults
  // directory lies under the blocker.
  shared->netAssociationDidFinishGetTime(member);
  netclock_clock_state state{};
  state.size = sizeof state;
  ASSERT_EQ(netclock_state(&state), NETCLOCK_OK);
  char text[512];
  ASSERT_EQ(netclock_save_failure(text, sizeof text), NETCLOCK_OK);
  // Four bytes hold three characters and the terminator, hence the comparison with the first three
  // below.
  char cut[4];
  ASSERT_EQ(netclock_save_failure(cut, sizeof cut), NETCLOCK_OK);
  // Filled beforehand, so that an empty result proves the call wrote an empty string and did not
  // leave the buffer alone.
  char aside[64] = "unwritten";
  ASSERT_EQ(netclock_defaults_set_aside(aside, sizeof aside), NETCLOCK_OK);
  // A save that succeeds again clears the failure for the tests after this one.
  useTemporaryDefaults("netclock-clock-tests");
  // The second save goes to a usable directory again, and its success is what empties the failure
  // text read next.
  shared->netAssociationDidFinishGetTime(member);
  char after[512] = "unwritten";
  ASSERT_EQ(netclock_save_failure(after, sizeof after), NETCLOCK_OK);
  ASSERT_EQ(netclock_reset(), NETCLOCK_OK);

  EXPECT_EQ(state.save_failed, 1);
  EXPECT_NE(std::string(text).find(blocker), std::string::npos) << text;
  EXPECT_EQ(std::string(cut), std::string(text).substr(0, 3));
  EXPECT_EQ(state.defaults_set_aside, 0);
  EXPECT_STREQ(aside, "");
  EXPECT_STREQ(after, "");
}

TEST_F(CApiTest, CallsRefuseWhatTheyCannotUse) {
  netclock_clock_state tooSmall;
  // One byte too few to cover even the size field itself.
  tooSmall.size = sizeof tooSmall.size - 1;
  // 70000 is above 65535, the highest port number.
  const char* badPort[] = {"nts.example:70000"};
  const char* noName[] = {":4460"};
  const char* missing[] = {nullptr};
  // Each row is a complete list of one entry, ready to be passed with count 1. Among the refused
  // forms are a port or brackets on a plain server, port 0 on an NTS one, and stray white space.
  const char* const unusableServers[][1] = {
      {""},      {"# a comment"},    {" leading.example"},   {"a b.example"}, {"127.0.0.1:123"},
      {"[::1]"}, {"time.example\n"}, {"nts:time.example:0"}, {nullptr},
  };
  const double infinity = std::numeric_limits<double>::infinity();
  char detail[8];
  struct Case {
    const char* name;
    int result;
  };
  // The calls run while this array is being initialised, in the order written. Only the last one
  // is given the detail buffer, so its text is what the check after the loop reads.
  const Case cases[] = {
      {"netclock_now(NULL)", netclock_now(nullptr)},
      {"netclock_offset(NULL)", netclock_offset(nullptr)},
      {"netclock_state(NULL)", netclock_state(nullptr)},
      {"netclock_save_failure(NULL, 8)", netclock_save_failure(nullptr, 8)},
      {"netclock_defaults_set_aside(NULL, 8)", netclock_defaults_set_aside(nullptr, 8)},
      {"a state smaller than its size", netclock_state(&tooSmall)},
      {"a wait into a state smaller than its size", netclock_wait_for_sync(0, &tooSmall)},
      {"a NaN time-out", netclock_wait_for_sync(std::nan(""), nullptr)},
      {"port 0", netclock_set_port(0)},
      {"an NTS port out of range", netclock_set_nts_servers(badPort, 1)},
      {"an NTS entry without a name", netclock_set_nts_servers(noName, 1)},
      {"a null NTS entry", netclock_set_nts_servers(missing, 1)},
      {"a count without a list", netclock_set_nts_servers(nullptr, 2)},
      {"servers: a count without a list", netclock_set_servers(nullptr, 1)},
      {"a negative first request delay", netclock_set_first_request_delay(-0.5)},
      {"a NaN first request delay", netclock_set_first_request_delay(std::nan(""))},
      {"an infinite first request delay", netclock_set_first_request_delay(infinity)},
      {"a detail size without a buffer", netclock_wait_for_sync_detail(0, nullptr, nullptr, 8)},
      {"a detail wait with a NaN time-out",
       netclock_wait_for_sync_detail(std::nan(""), nullptr, detail, sizeof detail)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, NETCLOCK_EINVAL) << c.name;
  // The buffer has 8 bytes: the seven letters of "invalid" and the terminator fill it exactly.
  EXPECT_STREQ(detail, "invalid") << "a failed call's detail is its code's text, cut short";
  // A known list is set first, so that a refused call that cleared or replaced it would be
  // noticed.
  const std::vector<std::string> before = {"kept.example"};
  setServerNames(before);
  for (const auto& entry : unusableServers) {
    EXPECT_EQ(netclock_set_servers(entry, 1), NETCLOCK_EINVAL) << (entry[0] ? entry[0] : "NULL");
    EXPECT_EQ(serverNames(), before) << "a refused list changes nothing";
  }
  setServerNames({});
  // Without a callback there is no subscription, and ending a null one must simply return.
  EXPECT_EQ(netclock_subscribe_sync(nullptr, nullptr), nullptr);
  netclock_unsubscribe(nullptr);
}

TEST_F(CApiTest, SettingsReadBackWhatWasSet) {
  // The accepted forms: a host name, an IPv4 address, a bare IPv6 address without brackets, and an
  // NTS entry, which may carry a port.
  const char* servers[] = {"time.example", "192.0.2.1", "fe80::1", "nts:nts.example:4461"};
  ASSERT_EQ(netclock_set_servers(servers, 4), NETCLOCK_OK);
  EXPECT_EQ(serverNames(), (std::vector<std::string>{servers, servers + 4}));
  ASSERT_EQ(netclock_set_servers(nullptr, 0), NETCLOCK_OK);
  EXPECT_TRUE(serverNames().empty()) << "count 0 restores the server list file";

  // Kept so that the last step can put it back for later tests.
  const double delay = netclock_first_request_delay();
  EXPECT_EQ(delay, 2.0) << "the default";
  // Zero is the lowest delay allowed; the loop leaves 30.0 set, which the refused -1 below must
  // not disturb.
  for (double seconds : {0.0, 0.25, 30.0}) {
    ASSERT_EQ(netclock_set_first_request_delay(seconds), NETCLOCK_OK);
    EXPECT_EQ(netclock_first_request_delay(), seconds);
  }
  ASSERT_EQ(netclock_set_first_request_delay(-1), NETCLOCK_EINVAL);
  EXPECT_EQ(netclock_first_request_delay(), 30.0) << "a refused value changes nothing";
  ASSERT_EQ(netclock_set_first_request_delay(delay), NETCLOCK_OK);
}

// The detail names the file the wait could not use and why, however small the buffer.
TEST_F(CApiTest, AWaitOnAListThatCannotBeUsedSaysWhichAndWhy) {
  // The file is never created. Its name holds a character of two bytes in UTF-8, which the
  // shortened buffer further down is made to split.
  const std::string missing =
      (std::filesystem::path(useTemporaryDefaults("netclock-c-api-tests")) / "h\xC3\xB4tes")
          .string();
  ASSERT_EQ(netclock_set_hosts_file(missing.c_str()), NETCLOCK_OK);
  ASSERT_EQ(netclock_synchronize(), NETCLOCK_OK);
  // Gives the synchronisation virtual time to run into the missing file before the waits ask about
  // it.
  world.scheduler.runFor(std::chrono::seconds(1));
  const std::string expected =
      "the server list " + missing + " cannot be used: No such file or directory";
  char detail[512];
  netclock_clock_state state;
  state.size = sizeof state;
  EXPECT_EQ(netclock_wait_for_sync_detail(10, &state, detail, sizeof detail), NETCLOCK_NO_SERVERS);
  EXPECT_EQ(std::string(detail), expected);
  EXPECT_EQ(state.synchronized, 0);
  // Cut inside the two bytes of "\xC3\xB4": the first goes too.
  const std::size_t inside = expected.find("\xC3\xB4") + 1;
  std::vector<char> small(inside + 1, 'x');
  EXPECT_EQ(netclock_wait_for_sync_detail(10, nullptr, small.data(), small.size()),
            NETCLOCK_NO_SERVERS);
  EXPECT_EQ(std::string(small.data()), expected.substr(0, inside - 1));
  // Room for the terminator only: the result code is unchanged and the text is empty.
  char one = 'x';
  EXPECT_EQ(netclock_wait_for_sync_detail(10, nullptr, &one, 1), NETCLOCK_NO_SERVERS);
  EXPECT_EQ(one, '\0');
  // A null buffer is accepted when its size is 0; with a size of 8 the call is refused, as
  // CallsRefuseWhatTheyCannotUse checks.
  EXPECT_EQ(netclock_wait_for_sync_detail(10, nullptr, nullptr, 0), NETCLOCK_NO_SERVERS);
  ASSERT_EQ(netclock_reset(), NETCLOCK_OK);
  ASSERT_EQ(netclock_set_hosts_file(nullptr), NETCLOCK_OK);
}

// A callback that ends its own subscription and counts its calls.
struct SelfEnding {
  // Filled in once the subscribe call has returned, so no synchronisation may start before that;
  // the callback needs the handle to end itself.
  netclock_subscription* subscription = nullptr;
  int calls = 0;
};

void endOwnSubscription(const netclock_clock_state* state, void* user) {
  auto* self = static_cast<SelfEnding*>(user);
  ++self->calls;
  EXPECT_EQ(state->synchronized, 1);
  // Ends the subscription while its own callback is still running, the case in which an
  // implementation that waits for running callbacks would hang.
  netclock_unsubscribe(self->subscription);
}

void countCalls(const netclock_clock_state*, void* user) {
  ++*static_cast<int*>(user);
}

class CApiSimulation : public ClockSimulation {
 protected:
  // Runs before the base class is torn down, so the shared clock lets go of the simulation while
  // it still exists.
  ~CApiSimulation() override { netclock_reset(); }
};

// Each synchronisation of the shared clock calls the callbacks that are still
// subscribed: the one that ended itself only the first time, and nothing hangs.
TEST_F(CApiSimulation, ACallbackMayEndItsOwnSubscription) {
  addServer("a.example", "198.51.100.1", {.trueOffset = 0.35});
  useHostsFile("a.example\n");
  SelfEnding selfEnding;
  selfEnding.subscription = netclock_subscribe_sync(endOwnSubscription, &selfEnding);
  ASSERT_NE(selfEnding.subscription, nullptr);
  int otherCalls = 0;
  netclock_subscription* other = netclock_subscribe_sync(countCalls, &otherCalls);
  ASSERT_NE(other, nullptr);
  // The first round calls both callbacks and the second only the remaining one, which gives the
  // counts 1 and 2 below.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(netclock_synchronize(), NETCLOCK_OK);
    EXPECT_EQ(netclock_wait_for_sync(60, nullptr), NETCLOCK_OK) << "round " << round;
  }
  // Only this one is left to end; the other handle was already given up inside its callback and
  // must not be used again.
  netclock_unsubscribe(other);
  EXPECT_EQ(selfEnding.calls, 1);
  EXPECT_EQ(otherCalls, 2);
}

TEST(CApiStrerror, EveryCodeHasATextOfItsOwn) {
  std::set<std::string> texts;
  // Walks the codes as one unbroken range, both ends included. The set drops repeated texts, so
  // its size equals the number of codes only if no two share one.
  for (int code = NETCLOCK_EFAILED; code <= NETCLOCK_NO_TRUSTED_SERVER; ++code) {
    texts.insert(netclock_strerror(code));
  }
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(NETCLOCK_NO_TRUSTED_SERVER - NETCLOCK_EFAILED + 1));
  // A code outside the range still gets a text, not a null pointer.
  EXPECT_EQ(std::string(netclock_strerror(99)), "unknown result code");
}

}  // namespace
}  // namespace netclock::testing
