// SPDX-License-Identifier: MIT
// The Linux name resolver: getaddrinfo for IPv4 and IPv6 addresses.
#pragma once

#include "platform/resolver.h"

namespace netclock::platform {

// Stateless, so one instance serves every thread at once.
class GetaddrinfoResolver final : public Resolver {
 public:
  std::vector<SocketAddress> resolve(const std::string& name,
                                     std::string* whyNot = nullptr) override;
  // Resolves at once, on the calling thread, and posts the answer.
  std::unique_ptr<ResolveLookup> lookUp(const std::string& name, ResolveCompletion done) override;
};

}  // namespace netclock::platform
