// SPDX-License-Identifier: MIT
// Tests of the getaddrinfo resolver against this machine's /etc/hosts.
#include "platform/linux/getaddrinfo_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace netclock::platform {
namespace {

std::vector<std::string> textsOf(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> texts;
  for (const SocketAddress& address : addresses)
    texts.push_back(hostFromAddress(address).value_or("?"));
  return texts;
}

bool portIsZero(const SocketAddress& address) {
  return address.family() == AF_INET
             ? reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port == 0
             : reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port == 0;
}

TEST(GetaddrinfoResolver, LocalhostGivesLoopbackAddressesEachOnce) {
  GetaddrinfoResolver resolver;
  const auto addresses = resolver.resolve("localhost");
  const auto texts = textsOf(addresses);
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(std::count(texts.begin(), texts.end(), "127.0.0.1") == 1 ||
              std::count(texts.begin(), texts.end(), "::1") == 1);
  for (const SocketAddress& address : addresses) {
    EXPECT_TRUE(address.family() == AF_INET || address.family() == AF_INET6);
    EXPECT_TRUE(portIsZero(address));
  }
  auto sorted = texts;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicate address";
}

TEST(GetaddrinfoResolver, NumericTextsResolveToThemselves) {
  GetaddrinfoResolver resolver;
  for (const char* text : {"127.0.0.1", "::1", "2001:db8::1", "192.0.2.7"}) {
    EXPECT_EQ(textsOf(resolver.resolve(text)), std::vector<std::string>{text}) << text;
  }
}

TEST(GetaddrinfoResolver, NamesThatCannotResolveGiveNothing) {
  GetaddrinfoResolver resolver;
  using namespace std::string_literals;
  // ".invalid" never resolves (RFC 6761); on this offline machine the lookup fails
  // at once. A zero byte would otherwise cut the name down to "localhost".
  for (const std::string& name : {"no-such-host.invalid"s, ""s, "localhost\0.invalid"s}) {
    EXPECT_TRUE(resolver.resolve(name).empty()) << name;
  }
}

}  // namespace
}  // namespace netclock::platform
