// SPDX-License-Identifier: MIT
// The name resolution seam: to IPv4 and IPv6 addresses, answered on the main loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket_address.h"

namespace netclock::platform {

// What a look-up found: the addresses of a name in the resolver's order, each once
// (port 0); when there are none, whyNot says why in the resolver's words.
struct ResolveAnswer {
  std::vector<SocketAddress> addresses;
  std::string whyNot;
};

using ResolveCompletion = std::function<void(ResolveAnswer)>;

// A look-up on its way. Destroying it on the main loop's thread cancels it: its
// completion never runs afterwards.
class ResolveLookup {
 public:
  virtual ~ResolveLookup() = default;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Starts looking `name` up. `done` runs once, on the main run loop and never inside
  // this call, unless the look-up is destroyed first. Never null.
  virtual std::unique_ptr<ResolveLookup> lookUp(const std::string& name,
                                                ResolveCompletion done) = 0;
};

// A look-up whose answer is known now: posts it to the main loop.
std::unique_ptr<ResolveLookup> postAnswer(ResolveAnswer answer, ResolveCompletion done);

}  // namespace netclock::platform
