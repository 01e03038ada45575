// SPDX-License-Identifier: MIT
// The resolver's contract, run against getaddrinfo (this machine's /etc/hosts) and
// against the simulated table given the same entry: the addresses of a name, IPv4
// and IPv6 only, each once, with port 0, in an order that a second call repeats;
// and nothing for a name that does not resolve.
//
// Where the simulation differs from Linux:
// - Order. getaddrinfo sorts the addresses of a name by its own rules (RFC 6724 and
//   /etc/gai.conf); the table answers in the order it was given. The contract asks
//   only that the order is the resolver's and stays the same from call to call.
// - Names. The table knows only the names it was given: a numeric text resolves to
//   itself through getaddrinfo (resolver_test.cpp), but not through the table unless
//   a test adds it. No call of either reaches a name server from these tests.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/linux/getaddrinfo_resolver.h"
#include "platform/resolver.h"
#include "platform/sim/table_resolver.h"
#include "platform/socket_address.h"

namespace netclock::platform::contract {

class LinuxResolver {
 public:
  Resolver& resolver() { return resolver_; }

 private:
  GetaddrinfoResolver resolver_;
};

// The table, holding what /etc/hosts of a Debian machine says of localhost.
class SimulatedResolver {
 public:
  SimulatedResolver() { table_.add("localhost", {"127.0.0.1", "::1"}); }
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
  Driver driver;
  Resolver& resolver = driver.resolver();
};

using Resolvers = ::testing::Types<LinuxResolver, SimulatedResolver>;
TYPED_TEST_SUITE(ResolverContract, Resolvers);

TYPED_TEST(ResolverContract, ANameGivesItsAddressesEachOnceWithPortZero) {
  const auto addresses = this->resolver.resolve("localhost");
  ASSERT_FALSE(addresses.empty());
  for (const SocketAddress& address : addresses) {
    EXPECT_TRUE(address.family() == AF_INET || address.family() == AF_INET6);
    EXPECT_EQ(portOf(address), 0);
  }
  auto texts = textsOf(addresses);
  EXPECT_TRUE(std::count(texts.begin(), texts.end(), "127.0.0.1") == 1 ||
              std::count(texts.begin(), texts.end(), "::1") == 1);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end()) << "an address twice";
}

TYPED_TEST(ResolverContract, AnotherCallGivesTheSameOrder) {
  const auto first = textsOf(this->resolver.resolve("localhost"));
  EXPECT_EQ(textsOf(this->resolver.resolve("localhost")), first);
}

TYPED_TEST(ResolverContract, ANameThatDoesNotResolveGivesNothing) {
  // ".invalid" never resolves (RFC 6761); on an offline machine the lookup fails at once.
  EXPECT_TRUE(this->resolver.resolve("no-such-host.invalid").empty());
  EXPECT_TRUE(this->resolver.resolve("").empty());
}

TYPED_TEST(ResolverContract, ANameThatDoesNotResolveSaysWhy) {
  for (const std::string name : {"no-such-host.invalid", ""}) {
    std::string why;
    EXPECT_TRUE(this->resolver.resolve(name, &why).empty()) << name;
    EXPECT_FALSE(why.empty()) << "no reason for '" << name << "'";
  }
}

}  // namespace netclock::platform::contract
