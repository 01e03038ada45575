// SPDX-License-Identifier: MIT
// The name resolution seam: blocking, to IPv4 and IPv6 addresses.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/socket_address.h"

namespace netclock::platform {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of a name in the resolver's order, each once (port 0); empty
  // when the name does not resolve, and then whyNot (when given) says why, in the
  // resolver's words ("Name or service not known"). Blocks the calling thread.
  virtual std::vector<SocketAddress> resolve(const std::string& name,
                                             std::string* whyNot = nullptr) = 0;
};

}  // namespace netclock::platform
