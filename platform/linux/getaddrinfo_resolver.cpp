// SPDX-License-Identifier: MIT
// Blocking name resolution through getaddrinfo, and the process's resolver.
#include "platform/linux/getaddrinfo_resolver.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/linux/system.h"
#include "platform/log.h"
#include "platform/no_destructor.h"

namespace netclock::platform {
namespace {

bool sameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.length == b.length &&
         std::memcmp(&a.storage, &b.storage, static_cast<std::size_t>(a.length)) == 0;
}

// The resolver's words for a failed lookup; EAI_SYSTEM leaves the reason in errno.
std::string lookupErrorText(int status, int systemError) {
  if (status == EAI_SYSTEM) return osErrorText(systemError);
  return ::gai_strerror(status);
}

}  // namespace

std::vector<SocketAddress> GetaddrinfoResolver::resolve(const std::string& name,
                                                        std::string* whyNot) {
  const auto refuse = [whyNot](std::string why) {
    if (whyNot) *whyNot = std::move(why);
    return std::vector<SocketAddress>{};
  };
  // A name with a zero byte would be cut short at it and resolve as another name.
  if (name.empty()) return refuse("the name is empty");
  if (name.find('\0') != std::string::npos) return refuse("the name holds a zero byte");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or every address would come once per type.
  hints.ai_socktype = SOCK_DGRAM;
  // No AI_ADDRCONFIG: glibc does not count loopback addresses for it, so on a host
  // with only loopback (or only IPv4 configured) it would hide addresses of a family
  // that the caller still wants listed, "localhost" and "::1" among them. An address
  // that cannot be reached fails at send time, which the clock already tolerates.
  hints.ai_flags = 0;
  addrinfo* raw = nullptr;
  errno = 0;
  const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  if (status != 0) return refuse(lookupErrorText(status, errno));
  if (raw == nullptr) return refuse("the resolver gave no address");
  const AddrinfoList list(raw);

  std::vector<SocketAddress> result;
  try {
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
      const std::size_t needed = entry->ai_family == AF_INET    ? sizeof(sockaddr_in)
                                 : entry->ai_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                : 0;
      if (needed == 0 || entry->ai_addr == nullptr || entry->ai_addrlen < needed) continue;
      SocketAddress address;
      std::memcpy(&address.storage, entry->ai_addr, needed);
      address.length = static_cast<socklen_t>(needed);
      setPort(address, 0);
      const bool seen = std::any_of(result.begin(), result.end(), [&](const SocketAddress& s) {
        return sameAddress(s, address);
      });
      if (!seen) result.push_back(address);
    }
  } catch (const std::bad_alloc&) {
    logMessage(LogLevel::Error, "resolver", "out of memory: a name resolved to no address");
    return refuse("out of memory");
  }
  if (result.empty()) return refuse("the resolver gave no IPv4 or IPv6 address");
  return result;
}

Resolver& systemResolver() {
  static NoDestructor<GetaddrinfoResolver> resolver;
  return resolver.get();
}

std::unique_ptr<ResolveLookup> GetaddrinfoResolver::lookUp(const std::string& name,
                                                           ResolveCompletion done) {
  ResolveAnswer answer;
  answer.addresses = resolve(name, &answer.whyNot);
  return postAnswer(std::move(answer), std::move(done));
}

}  // namespace netclock::platform
