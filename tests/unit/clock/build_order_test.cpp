// SPDX-License-Identifier: MIT
// The pool's building on the main loop when the answers come out of order: each
// name's associations join the pool as soon as every name before it has answered, so
// the pool keeps the list's order whatever the resolver's timing.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netclock/main_loop.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "platform/resolver.h"
#include "platform/run_loop.h"
#include "platform/services.h"
#include "platform/socket_address.h"
#include "tests/support/association_state.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

// Holds every look-up until the test answers it, by name; answering one the clock
// has cancelled does nothing.
class HeldResolver final : public platform::Resolver {
 public:
  // Each name the test will answer needs an entry in the map, because answer() reads it with at(),
  // which throws for a name it lacks.
  explicit HeldResolver(std::map<std::string, std::string> addresses)
      : addresses_(std::move(addresses)) {}
  // Files the request under its name and returns a handle that shares the same Held. Because the
  // map keeps its own reference, answer() and cancelled() still work after the clock has dropped
  // the handle. A second look-up of one name replaces the first entry.
  std::unique_ptr<platform::ResolveLookup> lookUp(const std::string& name,
                                                  platform::ResolveCompletion done) override {
    auto held = std::make_shared<Held>();
    held->done = std::move(done);
    held_[name] = held;
    return std::make_unique<Lookup>(held);
  }
  bool asked(const std::string& name) const { return held_.count(name) != 0; }
  bool cancelled(const std::string& name) const { return held_.at(name)->cancelled; }
  // Posts the completion instead of calling it here, so it runs on the main loop at the next
  // runReady(). The cancelled flag is read at that moment, so a look-up dropped after the post
  // stays silent too.
  void answer(const std::string& name) {
    const auto held = held_.at(name);
    const platform::ResolveAnswer answer{{*platform::numericAddress(addresses_.at(name), 0)}, {}};
    platform::services().mainLoop->post([held, answer] {
      if (!held->cancelled) held->done(answer);
    });
  }

 private:
  struct Held {
    platform::ResolveCompletion done;
    bool cancelled = false;
  };
  class Lookup final : public platform::ResolveLookup {
   public:
    explicit Lookup(std::shared_ptr<Held> held) : held_(std::move(held)) {}
    // Dropping the handle is the cancellation; there is no separate call for it.
    ~Lookup() override { held_->cancelled = true; }

   private:
    std::shared_ptr<Held> held_;
  };
  const std::map<std::string, std::string> addresses_;
  std::map<std::string, std::shared_ptr<Held>> held_;
};

// Runs what the main loop has ready, here.
void runReady() {
  // Repeats until runOnce reports false, so that work posted by a completion has also run before
  // the test looks at the pool.
  while (MainLoop::runOnce(0ms)) {
  }
}

// Keeps the pool's order, which is what these tests compare.
std::vector<std::string> serversOf(const QNNetworkClock& clock) {
  std::vector<std::string> servers;
  for (const auto& association : clock.timeAssociations()) servers.push_back(association->server());
  return servers;
}

// The members are built in the order resolver, installed, clock and destroyed in reverse. The
// clock therefore starts with the held resolver in place and is released before the resolver it
// may still refer to.
class BuildOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    useTemporaryDefaults("netclock-build-order-tests");
    // Nothing listens there: requests stay unanswered.
    setNtpPort(9);
    setServerNames({"a.test", "b.test", "c.test"});
  }
  void TearDown() override {
    // Resets and drains the loop while the resolver and the clock still exist; the settings go
    // back afterwards so that the next test does not inherit them.
    clock->reset();
    runReady();
    setServerNames({});
    setNtpPort(123);
  }

  HeldResolver resolver{{{"a.test", "127.0.0.1"}, {"b.test", "127.0.0.2"}, {"c.test", "127.0.0.3"}}};
  const platform::ScopedServices installed{[this] {
    platform::Services replacement;
    replacement.resolver = &resolver;
    return replacement;
  }()};
  std::shared_ptr<QNNetworkClock> clock = QNNetworkClock::init();
};

TEST_F(BuildOrder, AnAnswerWaitsForTheNamesBeforeIt) {
  clock->synchronize();
  runReady();
  ASSERT_TRUE(resolver.asked("a.test") && resolver.asked("b.test") && resolver.asked("c.test"))
      << "every name is looked up at once";
  resolver.answer("c.test");
  runReady();
  EXPECT_TRUE(serversOf(*clock).empty()) << "c waits for a and b";
  // An answer that is still waiting does not count as tried: c has answered, yet the figure stays
  // 0.
  EXPECT_EQ(clock->serverListProgress().namesTried, 0u);
  resolver.answer("a.test");
  runReady();
  EXPECT_EQ(serversOf(*clock), std::vector<std::string>{"127.0.0.1"}) << "a joins at once";
  EXPECT_FALSE(clock->serverListProgress().finished);
  // Closes the gap, so b and the waiting c join in one step and the pool goes from one server to
  // three.
  resolver.answer("b.test");
  runReady();
  EXPECT_EQ(serversOf(*clock), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  const QNServerListProgress progress = clock->serverListProgress();
  EXPECT_EQ(progress.namesTried, 3u);
  EXPECT_EQ(progress.addresses, 3u);
  EXPECT_TRUE(progress.finished);
}

TEST_F(BuildOrder, AResetCancelsTheLookUpsInFlight) {
  clock->synchronize();
  runReady();
  resolver.answer("a.test");
  runReady();
  ASSERT_EQ(serversOf(*clock).size(), 1u);
  // Checked before the reset, so that the flags seen below can only come from it.
  EXPECT_FALSE(resolver.cancelled("b.test"));
  clock->reset();
  runReady();
  EXPECT_TRUE(resolver.cancelled("b.test"));
  EXPECT_TRUE(resolver.cancelled("c.test"));
  // Answers that arrive too late: the posted work finds the flag set and never calls the clock.
  resolver.answer("b.test");
  resolver.answer("c.test");
  runReady();
  // Also shows that the reset removed the association a had already added.
  EXPECT_TRUE(serversOf(*clock).empty()) << "a cancelled look-up added to the pool";
  EXPECT_FALSE(clock->serverListProgress().finished);
}

}  // namespace
}  // namespace netclock::testing
