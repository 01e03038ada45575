// SPDX-License-Identifier: MIT
// A socket address value and its numeric text, for IPv4 and IPv6.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace netclock::platform {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// Owns a list that getaddrinfo returned.
struct AddrinfoDeleter {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// The numeric host text of an IPv4 or IPv6 address, as inet_ntop writes it (no
// brackets or port), with "%INTERFACE" after a scoped IPv6 address (its number when
// no interface has it), as numericAddress reads it back; none for any other family.
// Needs no socket.
std::optional<std::string> hostFromAddress(const sockaddr* address);
// The same for a value, which also answers none when its length is too short for
// its family.
std::optional<std::string> hostFromAddress(const SocketAddress& address);

// The port of an IPv4 or IPv6 address, in host order; 0 for any other family.
uint16_t portOf(const SocketAddress& address);
// Sets the port of an IPv4 or IPv6 address; any other family is left as it is.
void setPort(SocketAddress& address, uint16_t port);

// Whether two IPv4 or IPv6 addresses name one endpoint: family, address, port and,
// for IPv6, scope; false for any other family or an address too short for its own.
bool sameEndpoint(const SocketAddress& a, const SocketAddress& b);

// Parses a numeric IPv4 or IPv6 text with a port; none when it is not numeric.
std::optional<SocketAddress> numericAddress(const std::string& host, uint16_t port);

}  // namespace netclock::platform
