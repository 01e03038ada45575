// SPDX-License-Identifier: MIT
// Tests of the c-ares resolver on the main loop against name servers of the test's
// own on loopback: numeric texts answer without a query, the name server's reason
// reaches the answer and the log, a look-up of a server that never answers ends at
// c-ares' time-out, a cancelled one never completes, destroying the resolver does
// not wait for its name server, and a forked child's look-ups are its own.
#include "platform/linux/cares_resolver.h"

#include <ares.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netclock/log.h"
#include "platform/linux/epoll_run_loop.h"
#include "platform/linux/system.h"
#include "tests/support/dns_responder.h"
#include "tests/support/sanitizers.h"

namespace netclock::platform {
namespace {

using namespace std::chrono_literals;
using testing::DnsResponder;

std::vector<std::string> textsOf(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> texts;
  for (const SocketAddress& address : addresses)
    texts.push_back(hostFromAddress(address).value_or("?"));
  return texts;
}

// Drives the process's main loop here until done() holds, or a deadline that only a
// hang reaches.
template <typename Done>
bool driveUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    systemEpollRunLoop().runOnce(10ms);
  }
  return true;
}

// One look-up and what became of it.
struct Watched {
  std::optional<ResolveAnswer> answer;
  std::unique_ptr<ResolveLookup> lookup;
  void start(Resolver& resolver, const std::string& name) {
    lookup = resolver.lookUp(name, [this](ResolveAnswer got) { answer = std::move(got); });
  }
};

class CaresResolverTest : public ::testing::Test {
 protected:
  CaresResolverTest() {
    setLogSink([this](LogLevel, std::string_view component, std::string_view text) {
      const std::lock_guard lock(logMutex_);
      log_.push_back(std::string(component) + ": " + std::string(text));
    });
  }
  ~CaresResolverTest() override { setLogSink({}); }

  bool logged(const std::string& line) {
    const std::lock_guard lock(logMutex_);
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }

  // Every query sent once, with a short time-out: a server that never answers makes
  // c-ares give up soon.
  static CaresSettings askOnly(const DnsResponder& server) {
    return {.servers = server.servers(), .timeoutMs = 200, .tries = 1};
  }

 private:
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(CaresResolverTest, NumericTextsAnswerWithoutAQuery) {
  DnsResponder server(DnsResponder::Mode::kSilent);
  ASSERT_TRUE(server.usable());
  CaresResolver resolver(systemEpollRunLoop(), askOnly(server));
  for (const char* text : {"127.0.0.1", "::1", "2001:db8::1", "192.0.2.7"}) {
    Watched watched;
    watched.start(resolver, text);
    ASSERT_TRUE(driveUntil([&] { return watched.answer.has_value(); })) << text;
    EXPECT_EQ(textsOf(watched.answer->addresses), std::vector<std::string>{text});
  }
  EXPECT_EQ(server.queries(), 0u);
}

TEST_F(CaresResolverTest, NamesThatCannotBeAskedForAnswerWithAReason) {
  DnsResponder server(DnsResponder::Mode::kSilent);
  CaresResolver resolver(systemEpollRunLoop(), askOnly(server));
  using namespace std::string_literals;
  // A zero byte would otherwise cut the name down to "localhost".
  for (const std::string& name : {""s, "localhost\0.invalid"s}) {
    Watched watched;
    watched.start(resolver, name);
    ASSERT_TRUE(driveUntil([&] { return watched.answer.has_value(); }));
    EXPECT_TRUE(watched.answer->addresses.empty());
    EXPECT_FALSE(watched.answer->whyNot.empty());
  }
  EXPECT_EQ(server.queries(), 0u);
}

// The answer gives the resolver's own words, and the log says them too.
TEST_F(CaresResolverTest, TheNameServersAnswerGivesTheResolversReason) {
  DnsResponder server(DnsResponder::Mode::kNoSuchName);
  CaresResolver resolver(systemEpollRunLoop(), askOnly(server));
  const std::string expected = ::ares_strerror(ARES_ENOTFOUND);
  Watched watched;
  watched.start(resolver, "missing.test");
  ASSERT_TRUE(driveUntil([&] { return watched.answer.has_value(); }));
  EXPECT_TRUE(watched.answer->addresses.empty());
  EXPECT_EQ(watched.answer->whyNot, expected);
  EXPECT_TRUE(logged("resolver: 'missing.test' did not resolve: " + expected));
  EXPECT_GE(server.queries(), 1u);
}

TEST_F(CaresResolverTest, ALookUpOfASilentServerEndsAtTheTimeOut) {
  DnsResponder server(DnsResponder::Mode::kSilent);
  CaresResolver resolver(systemEpollRunLoop(), askOnly(server));
  Watched watched;
  watched.start(resolver, "slow.test");
  // Only the loop's timer from ares_timeout() can end it: no answer ever comes.
  ASSERT_TRUE(driveUntil([&] { return watched.answer.has_value(); }));
  EXPECT_TRUE(watched.answer->addresses.empty());
  EXPECT_EQ(watched.answer->whyNot, ::ares_strerror(ARES_ETIMEOUT));
  EXPECT_GE(server.queries(), 1u);
}

TEST_F(CaresResolverTest, ALookUpDestroyedWhileItsQueryWaitsNeverCompletes) {
  DnsResponder server(DnsResponder::Mode::kSilent);
  CaresResolver resolver(systemEpollRunLoop(), askOnly(server));
  Watched cancelled;
  cancelled.start(resolver, "first.test");
  ASSERT_TRUE(driveUntil([&] { return server.queries() >= 1; }));
  cancelled.lookup.reset();
  // Sent later, it times out later: the first query's end comes before its answer.
  Watched later;
  later.start(resolver, "second.test");
  ASSERT_TRUE(driveUntil([&] { return later.answer.has_value(); }));
  EXPECT_EQ(later.answer->whyNot, ::ares_strerror(ARES_ETIMEOUT));
  EXPECT_FALSE(cancelled.answer.has_value());
}

// The resolver's end (the channel destroyed) returns while its name server is silent,
// and what was in flight never completes.
TEST_F(CaresResolverTest, DestroyingTheResolverDoesNotWaitForItsNameServer) {
  DnsResponder server(DnsResponder::Mode::kSilent);
  // c-ares' own time-outs: seconds, and several tries.
  auto resolver = std::make_unique<CaresResolver>(
      systemEpollRunLoop(), CaresSettings{.servers = server.servers()});
  Watched pending;
  pending.start(*resolver, "pending.test");
  ASSERT_TRUE(driveUntil([&] { return server.queries() >= 1; }));
  resolver.reset();
  bool drained = false;
  systemEpollRunLoop().post([&drained] { drained = true; });
  ASSERT_TRUE(driveUntil([&] { return drained; }));
  EXPECT_FALSE(pending.answer.has_value());
}

// The child closes the parent's resolver sockets: the answer to the parent's query
// reaches the parent only, and the child's own look-up goes through a channel of its own.
TEST_F(CaresResolverTest, AForkedChildsLookUpsAreItsOwn) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << "the sanitizers' runtimes do not support threads after fork";
  DnsResponder server(DnsResponder::Mode::kHoldUntilReleased);
  CaresResolver resolver(systemEpollRunLoop(), {.servers = server.servers()});
  Watched parents;
  parents.start(resolver, "parent.test");
  ASSERT_TRUE(driveUntil([&] { return server.queries() >= 1; }));
  const std::size_t askedBeforeFork = server.queries();
  int toChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    char go = 0;
    // The parent's query has been answered when the child drives its loop.
    if (::read(toChild[0], &go, 1) != 1) _exit(10);
    Watched own;
    own.start(resolver, "child.test");
    if (!driveUntil([&] { return own.answer.has_value(); })) _exit(11);
    if (own.answer->whyNot != ::ares_strerror(ARES_ENOTFOUND)) _exit(12);
    _exit(parents.answer.has_value() ? 13 : 0);
  }
  // The answer waits in the socket that parent and child share until the child ends.
  server.release();
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(toChild[0]);
  ::close(toChild[1]);
  ASSERT_TRUE(driveUntil([&] { return parents.answer.has_value(); }));
  EXPECT_EQ(parents.answer->whyNot, ::ares_strerror(ARES_ENOTFOUND));
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no go; 11: no answer; 12: wrong answer; "
                                       "13: the parent's query was answered in the child";
  EXPECT_GT(server.queries(), askedBeforeFork) << "the child asked for itself";
}

}  // namespace
}  // namespace netclock::platform
