// SPDX-License-Identifier: MIT
// Socket address values to and from their numeric text, without a socket.
#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace netclock::platform {
namespace {

// The interface's name, or its number once it is gone.
std::string scopeText(std::uint32_t scope) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

}  // namespace

std::optional<std::string> hostFromAddress(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  const char* written = nullptr;
  std::uint32_t scope = 0;
  // The caller's bytes need not be aligned for sockaddr_in6, so copy them out.
  if (address->sa_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    written = ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    written = ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    scope = v6.sin6_scope_id;
  }
  if (written == nullptr) return std::nullopt;
  try {
    std::string host(written);
    if (scope != 0) host += "%" + scopeText(scope);
    return host;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string> hostFromAddress(const SocketAddress& address) {
  const auto length = static_cast<std::size_t>(address.length);
  if (address.family() == AF_INET && length < sizeof(sockaddr_in)) return std::nullopt;
  if (address.family() == AF_INET6 && length < sizeof(sockaddr_in6)) return std::nullopt;
  return hostFromAddress(address.get());
}

bool sameEndpoint(const SocketAddress& a, const SocketAddress& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET && a.length >= sizeof(sockaddr_in) && b.length >= sizeof(sockaddr_in)) {
    sockaddr_in x;
    sockaddr_in y;
    std::memcpy(&x, &a.storage, sizeof x);
    std::memcpy(&y, &b.storage, sizeof y);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.family() == AF_INET6 && a.length >= sizeof(sockaddr_in6) &&
      b.length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 x;
    sockaddr_in6 y;
    std::memcpy(&x, &a.storage, sizeof x);
    std::memcpy(&y, &b.storage, sizeof y);
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

uint16_t portOf(const SocketAddress& address) {
  if (address.family() == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &address.storage, sizeof v4);
    return ntohs(v4.sin_port);
  }
  if (address.family() == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address.storage, sizeof v6);
    return ntohs(v6.sin6_port);
  }
  return 0;
}

void setPort(SocketAddress& address, uint16_t port) {
  if (address.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  } else if (address.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  }
}

std::optional<SocketAddress> numericAddress(const std::string& host, uint16_t port) {
  if (host.find('\0') != std::string::npos) return std::nullopt;
  SocketAddress result;
  sockaddr_in v4{};
  // inet_pton, unlike inet_aton behind getaddrinfo, takes only the full dotted quad:
  // "127.1" is left to the resolver rather than being read as a number here.
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    std::memcpy(&result.storage, &v4, sizeof v4);
    result.length = sizeof v4;
    setPort(result, port);
    return result;
  }
  // getaddrinfo rather than inet_pton for IPv6, so that a zone ("fe80::1%eth0") is
  // kept. AI_NUMERICHOST makes it a pure parse that never queries the network.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) {
    return std::nullopt;
  }
  const AddrinfoList list(raw);
  if (list->ai_family != AF_INET6 || list->ai_addrlen < sizeof(sockaddr_in6)) return std::nullopt;
  std::memcpy(&result.storage, list->ai_addr, sizeof(sockaddr_in6));
  result.length = sizeof(sockaddr_in6);
  setPort(result, port);
  return result;
}

}  // namespace netclock::platform
