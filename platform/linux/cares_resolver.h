// SPDX-License-Identifier: MIT
// The Linux name resolver: c-ares, its sockets and time-outs on the main loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/resolver.h"

namespace netclock::platform {

class EpollRunLoop;

// How the channel is set up; the defaults are the system's (/etc/resolv.conf for
// the name servers, /etc/nsswitch.conf for whether /etc/hosts is read first).
struct CaresSettings {
  // Name servers as a c-ares list of "address:port" ("127.0.0.1:5353,[::1]:53");
  // empty for the system's.
  std::string servers;
  // Milliseconds before a query is sent again, and how many times it is sent; 0 for
  // c-ares' own figures.
  int timeoutMs = 0;
  int tries = 0;
};

// One c-ares channel whose sockets the loop watches and whose next time-out is a
// timer of the loop; c-ares runs only on the loop's thread (lookUp() posts the query
// there), apart from the destructor and a forked child's renewal. Numeric addresses
// answer without a query. Destroying the resolver destroys the channel without waiting
// for its name servers: the completions of look-ups still in flight never run. A forked
// child closes the parent's resolver sockets and opens a channel of its own, so that
// no query of the parent is answered in the child.
class CaresResolver final : public Resolver {
 public:
  explicit CaresResolver(EpollRunLoop& loop, CaresSettings settings = {});
  ~CaresResolver() override;
  CaresResolver(const CaresResolver&) = delete;
  CaresResolver& operator=(const CaresResolver&) = delete;

  std::unique_ptr<ResolveLookup> lookUp(const std::string& name, ResolveCompletion done) override;

  class Channel;

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace netclock::platform
