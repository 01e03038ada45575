// SPDX-License-Identifier: MIT
// Tests of socket address values and their numeric text.
#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/un.h>

#include <cstring>

namespace netclock::platform {
namespace {

// Checks the conversion between socket addresses and numeric text in both directions. The two
// builders fill the system structures through inet_pton, independently of the code under test, and
// hostFromAddress and numericAddress are then compared against them or against literal text.
// Scoped IPv6 addresses go the full round, from structure to text and back. Input that can't be
// converted must give an empty optional.
SocketAddress fromV6Bytes(const char* text, uint32_t scope = 0) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_scope_id = scope;
  v6.sin6_port = htons(123);
  // A mistyped literal is reported here with its text, but the helper still returns an address.
  EXPECT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
  SocketAddress address;
  std::memcpy(&address.storage, &v6, sizeof v6);
  // The length has to match the family's structure, since hostFromAddress refuses values that are
  // too short.
  address.length = sizeof v6;
  return address;
}

SocketAddress fromV4Bytes(const char* text) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // A port other than zero, so that a text which wrongly included it would fail the comparison.
  v4.sin_port = htons(123);
  EXPECT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
  SocketAddress address;
  std::memcpy(&address.storage, &v4, sizeof v4);
  address.length = sizeof v4;
  return address;
}

struct TextCase {
  const char* name;
  SocketAddress address;
  const char* text;
};

TEST(HostFromAddress, WritesTheNumericTextWithoutPort) {
  // In 2001:db8:0:0:1:0:0:1 both zero runs are two groups long, and the first is the one
  // shortened. Hex digits come out in lower case, and mapped addresses keep their dotted tail.
  const TextCase cases[] = {
      {"IPv4 loopback", fromV4Bytes("127.0.0.1"), "127.0.0.1"},
      {"IPv4 broadcast", fromV4Bytes("255.255.255.255"), "255.255.255.255"},
      {"IPv6 loopback", fromV6Bytes("::1"), "::1"},
      {"IPv6 unspecified", fromV6Bytes("::"), "::"},
      {"IPv6 written long", fromV6Bytes("2001:0db8:0000:0000:0000:0000:0000:0001"), "2001:db8::1"},
      {"IPv6 longest zero run compressed", fromV6Bytes("2001:db8:0:0:1:0:0:1"),
       "2001:db8::1:0:0:1"},
      {"IPv6 upper case", fromV6Bytes("2001:DB8::ABCD"), "2001:db8::abcd"},
      {"IPv4-mapped IPv6", fromV6Bytes("::ffff:192.0.2.1"), "::ffff:192.0.2.1"},
  };
  for (const TextCase& c : cases) {
    // Both overloads must agree: this one takes a sockaddr pointer, the next the value with its
    // length.
    EXPECT_EQ(hostFromAddress(c.address.get()), std::optional<std::string>(c.text)) << c.name;
    EXPECT_EQ(hostFromAddress(c.address), std::optional<std::string>(c.text)) << c.name;
  }
}

// A link-local address means nothing without its interface: the text keeps it, by
// name while the interface exists, else by number, as getaddrinfo reads both back.
TEST(HostFromAddress, KeepsTheScopeOfAScopedAddress) {
  // Looked up at run time because the index is the system's choice; the test needs an interface
  // called lo.
  const unsigned loopback = ::if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  const TextCase cases[] = {
      {"named interface", fromV6Bytes("fe80::61", loopback), "fe80::61%lo"},
      {"interface that does not exist", fromV6Bytes("fe80::61", 4000000), "fe80::61%4000000"},
  };
  for (const TextCase& c : cases) {
    const auto text = hostFromAddress(c.address);
    EXPECT_EQ(text, std::optional<std::string>(c.text)) << c.name;
    // The port must equal the one fromV6Bytes sets, as the comparison below covers the whole
    // sockaddr_in6, port and scope included. If there was no text, the empty string fails to parse
    // and the assertion stops the case.
    const auto parsed = numericAddress(text.value_or(""), 123);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(std::memcmp(&parsed->storage, &c.address.storage, sizeof(sockaddr_in6)), 0)
        << c.name << ": the text reads back as the same address";
  }
}

TEST(HostFromAddress, AnswersNoneForOtherFamiliesNullAndShortValues) {
  SocketAddress unixAddress;
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strcpy(local.sun_path, "/tmp/not-an-ip");
  std::memcpy(&unixAddress.storage, &local, sizeof local);
  // The length is ample for an IP address, so the family alone is what rules this value out.
  unixAddress.length = sizeof local;
  EXPECT_EQ(hostFromAddress(unixAddress.get()), std::nullopt);
  EXPECT_EQ(hostFromAddress(unixAddress), std::nullopt);

  // The cast selects the pointer overload for a null argument.
  EXPECT_EQ(hostFromAddress(static_cast<const sockaddr*>(nullptr)), std::nullopt);
  EXPECT_EQ(hostFromAddress(SocketAddress{}), std::nullopt);

  SocketAddress shortV4 = fromV4Bytes("127.0.0.1");
  // One byte short of a full sockaddr_in is enough for refusal, although the family and address
  // bytes are intact.
  shortV4.length = sizeof(sockaddr_in) - 1;
  EXPECT_EQ(hostFromAddress(shortV4), std::nullopt);
  SocketAddress shortV6 = fromV6Bytes("::1");
  // The size of an IPv4 structure under an IPv6 family: the length needed depends on the family.
  shortV6.length = sizeof(sockaddr_in);
  EXPECT_EQ(hostFromAddress(shortV6), std::nullopt);
}

TEST(NumericAddress, ParsesNumericTextsWithThePort) {
  struct Case {
    const char* host;
    int family;
    // The expected text after a round trip, which may be shorter than host: 2001:0db8::0001 comes
    // back as 2001:db8::1.
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"192.0.2.255", AF_INET, "192.0.2.255"},
      {"::1", AF_INET6, "::1"},
      {"2001:0db8::0001", AF_INET6, "2001:db8::1"},
      {"::ffff:192.0.2.1", AF_INET6, "::ffff:192.0.2.1"},
      {"fe80::1%lo", AF_INET6, "fe80::1%lo"},
  };
  for (const Case& c : cases) {
    const auto address = numericAddress(c.host, 4123);
    ASSERT_TRUE(address.has_value()) << c.host;
    EXPECT_EQ(address->family(), c.family) << c.host;
    // The port goes in and comes out in host byte order.
    EXPECT_EQ(portOf(*address), 4123) << c.host;
    EXPECT_EQ(hostFromAddress(*address), std::optional<std::string>(c.text)) << c.host;
  }
}

TEST(NumericAddress, ScopeOfALinkLocalTextIsKept) {
  const auto address = numericAddress("fe80::1%1", 0);
  ASSERT_TRUE(address.has_value());
  // A scope given as a number is taken as the interface index itself, so %1 yields 1.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&address->storage)->sin6_scope_id, 1u);
}

TEST(NumericAddress, AnswersNoneForTextsThatAreNotNumeric) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",     "localhost",  "pool.ntp.org",  "127.1", "1.2.3.256", "[::1]",
      "::1 ", " 127.0.0.1", "127.0.0.1:123", "::g",   "1.2.3.4.5", "127.0.0.1\0junk"s,
  };
  for (const std::string& host : cases) {
    EXPECT_EQ(numericAddress(host, 123), std::nullopt) << host;
  }
}

}  // namespace
}  // namespace netclock::platform
