// SPDX-License-Identifier: MIT
// The clock with a name server that never answers (one of the test's own on
// loopback), the host driving the main loop: a look-up waits without a thread of the
// library's, and neither a reset nor the process's exit waits for it; the reset's
// cancelled look-up never completes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "netclock/main_loop.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "platform/linux/cares_resolver.h"
#include "platform/linux/system.h"
#include "platform/resolver.h"
#include "platform/services.h"
#include "tests/support/association_state.h"
#include "tests/support/dns_responder.h"
#include "tests/support/sanitizers.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

std::size_t threads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Drives the main loop here until done() holds, or a deadline only a hang reaches.
template <typename Done>
bool driveUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MainLoop::runOnce(10ms);
  }
  return true;
}

// Forwards to c-ares and counts, by name, the look-ups asked for and the completions
// that ran.
class CountingResolver final : public platform::Resolver {
 public:
  explicit CountingResolver(platform::Resolver& inner) : inner_(inner) {}
  std::unique_ptr<platform::ResolveLookup> lookUp(const std::string& name,
                                                  platform::ResolveCompletion done) override {
    {
      const std::lock_guard lock(mutex_);
      ++asked_[name];
    }
    return inner_.lookUp(name, [this, name, done = std::move(done)](platform::ResolveAnswer got) {
      {
        const std::lock_guard lock(mutex_);
        ++completed_[name];
      }
      done(std::move(got));
    });
  }
  std::size_t asked(const std::string& name) {
    const std::lock_guard lock(mutex_);
    return asked_[name];
  }
  std::size_t completed(const std::string& name) {
    const std::lock_guard lock(mutex_);
    return completed_[name];
  }

 private:
  platform::Resolver& inner_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> asked_;
  std::map<std::string, std::size_t> completed_;
};

class SlowNameServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.usable());
    useTemporaryDefaults("netclock-slow-name-server-tests");
    setNtpPort(9);
  }
  void TearDown() override {
    setServerNames({});
    setNtpPort(123);
  }

  DnsResponder server{DnsResponder::Mode::kSilent};
};

TEST_F(SlowNameServer, AResetReturnsAtOnceAndTheCancelledLookUpNeverCompletes) {
  // Every query sent once, with a short time-out, so that c-ares gives up on the
  // cancelled one soon and a later one shows when it has.
  platform::CaresResolver cares(platform::systemEpollRunLoop(),
                                {.servers = server.servers(), .timeoutMs = 200, .tries = 1});
  CountingResolver resolver(cares);
  platform::Services replacement;
  replacement.resolver = &resolver;
  const platform::ScopedServices installed(replacement);
  const auto clock = QNNetworkClock::init();

  // A first build brings up what the platform starts lazily.
  setServerNames({"127.0.0.1"});
  clock->synchronize();
  ASSERT_TRUE(driveUntil([&] { return clock->serverListProgress().finished; }));
  const std::size_t before = threads();

  setServerNames({"slow.test"});
  clock->synchronize();
  ASSERT_TRUE(driveUntil([&] { return server.queries() >= 1; }));
  EXPECT_EQ(threads(), before) << "a look-up waits on the loop, not on a thread";
  EXPECT_FALSE(clock->serverListProgress().finished);
  clock->reset();

  // Asked after the reset, it times out after the cancelled one has.
  std::optional<platform::ResolveAnswer> later;
  const auto sentinel =
      resolver.lookUp("later.test", [&later](platform::ResolveAnswer got) { later = got; });
  ASSERT_TRUE(driveUntil([&] { return later.has_value(); }));
  EXPECT_FALSE(later->whyNot.empty());
  EXPECT_EQ(resolver.asked("slow.test"), 1u);
  EXPECT_EQ(resolver.completed("slow.test"), 0u) << "the cancelled look-up completed";
  EXPECT_TRUE(clock->timeAssociations().empty());
  EXPECT_EQ(threads(), before);
}

// The child exits (static destructors and exit handlers run) with its look-up pending,
// c-ares' own time-outs of seconds and tries left to run.
TEST_F(SlowNameServer, TheProcessExitsWithALookUpPending) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizers' runtimes do not support threads after fork";
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    ::fcntl(go[0], F_SETFL, O_NONBLOCK);
    auto* cares = new platform::CaresResolver(platform::systemEpollRunLoop(),
                                              {.servers = server.servers()});
    auto* resolver = new CountingResolver(*cares);
    platform::Services replacement;
    replacement.resolver = resolver;
    static_cast<void>(new platform::ScopedServices(replacement));
    setServerNames({"slow.test"});
    const auto clock = QNNetworkClock::init();
    clock->synchronize();
    char byte = 0;
    // Until the parent has seen the query arrive.
    while (::read(go[0], &byte, 1) != 1) MainLoop::runOnce(10ms);
    std::exit(resolver->asked("slow.test") == 1 && resolver->completed("slow.test") == 0 ? 0 : 3);
  }
  const bool asked = server.waitForQueries(1);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_TRUE(asked);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the look-up was not asked for once, or completed";
}

}  // namespace
}  // namespace netclock::testing
