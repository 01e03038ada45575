// SPDX-License-Identifier: MIT
// The resolver's contract for look-ups, run against c-ares (this machine's /etc/hosts,
// and a name server of the test's own on loopback that knows no name) and against
// the simulated table given the same entry: the addresses of a name, IPv4 and IPv6
// only, each once, with port 0, in an order that a second look-up repeats; a reason
// for a name that does not resolve; a completion that runs on the main loop, never
// inside lookUp(), and never once the look-up is destroyed.
//
// Where the simulation differs from Linux:
// - Order. c-ares sorts the addresses of a name by its own rules (RFC 6724); the
//   table answers in the order it was given. The contract asks only that the order
//   is the resolver's and stays the same from call to call.
// - Names. The table knows only the names it was given: a numeric text answers as
//   itself through c-ares (resolver_test.cpp), but not through the table unless a
//   test adds it. No look-up of either leaves the machine from these tests.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/cares_resolver.h"
#include "platform/linux/system.h"
#include "platform/resolver.h"
#include "platform/run_loop.h"
#include "platform/services.h"
#include "platform/sim/table_resolver.h"
#include "platform/socket_address.h"
#include "tests/support/dns_responder.h"

namespace netclock::platform::contract {

using namespace std::chrono_literals;

// c-ares on the process's main loop, asking only the test's name server.
class LinuxResolver {
 public:
  Resolver& resolver() { return resolver_; }

 private:
  testing::DnsResponder server_{testing::DnsResponder::Mode::kNoSuchName};
  CaresResolver resolver_{systemEpollRunLoop(), {.servers = server_.servers()}};
};

// The table, holding what /etc/hosts of this machine says of localhost.
class SimulatedResolver {
 public:
  SimulatedResolver() { table_.add("localhost", {"127.0.0.1"}); }
  Resolver& resolver() { return table_; }

 private:
  sim::TableResolver table_;
};

std::vector<std::string> textsOf(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> texts;
  for (const SocketAddress& address : addresses) {
    texts.push_back(hostFromAddress(address).value_or("?"));
  }
  return texts;
}

template <typename Driver>
class ResolverContract : public ::testing::Test {
 protected:
  // The answer of one look-up, with the main loop driven here until it comes.
  ResolveAnswer lookUp(const std::string& name) {
    std::optional<ResolveAnswer> answer;
    const auto lookup = resolver.lookUp(name, [&answer](ResolveAnswer got) { answer = got; });
    EXPECT_FALSE(answer) << "answered inside lookUp()";
    drive([&] { return answer.has_value(); });
    return answer.value_or(ResolveAnswer{{}, "no answer came"});
  }
  template <typename Done>
  static bool drive(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      services().mainLoop->driveOnce(10ms);
    }
    return true;
  }

  Driver driver;
  Resolver& resolver = driver.resolver();
};

using Resolvers = ::testing::Types<LinuxResolver, SimulatedResolver>;
TYPED_TEST_SUITE(ResolverContract, Resolvers);

TYPED_TEST(ResolverContract, ANameGivesItsAddressesEachOnceWithPortZero) {
  const ResolveAnswer answer = this->lookUp("localhost");
  ASSERT_FALSE(answer.addresses.empty()) << answer.whyNot;
  EXPECT_TRUE(answer.whyNot.empty());
  for (const SocketAddress& address : answer.addresses) {
    EXPECT_TRUE(address.family() == AF_INET || address.family() == AF_INET6);
    EXPECT_EQ(portOf(address), 0);
  }
  auto texts = textsOf(answer.addresses);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "127.0.0.1"), 1) << "from /etc/hosts";
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end()) << "an address twice";
}

TYPED_TEST(ResolverContract, AnotherLookUpGivesTheSameOrder) {
  const auto first = textsOf(this->lookUp("localhost").addresses);
  EXPECT_EQ(textsOf(this->lookUp("localhost").addresses), first);
}

TYPED_TEST(ResolverContract, ANameThatDoesNotResolveSaysWhy) {
  // ".invalid" never resolves (RFC 6761); the test's name server knows no name.
  for (const std::string name : {"no-such-host.invalid", ""}) {
    const ResolveAnswer answer = this->lookUp(name);
    EXPECT_TRUE(answer.addresses.empty()) << name;
    EXPECT_FALSE(answer.whyNot.empty()) << "no reason for '" << name << "'";
  }
}

TYPED_TEST(ResolverContract, ADestroyedLookUpNeverCompletes) {
  for (const std::string name : {"localhost", "no-such-host.invalid"}) {
    bool cancelledRan = false;
    this->resolver.lookUp(name, [&cancelledRan](ResolveAnswer) { cancelledRan = true; }).reset();
    // A later look-up of the same name answers after the cancelled one would have.
    EXPECT_FALSE(this->lookUp(name).whyNot == "no answer came") << name;
    EXPECT_FALSE(cancelledRan) << name;
  }
}

}  // namespace netclock::platform::contract
