// SPDX-License-Identifier: MIT
// The simulated name resolver: a table from names to numeric addresses, which
// also counts how often each name was asked for.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/resolver.h"

namespace netclock::platform::sim {

// Thread-safe.
class TableResolver final : public Resolver {
 public:
  // The addresses of a name, numeric texts in resolver order; a text given twice
  // answers once. Replaces what the name had. False (and the name left as it was)
  // when a text is not numeric.
  bool add(const std::string& name, std::vector<std::string> addressTexts);
  // Port 0 addresses; unknown names answer none, with a reason. Every call counts.
  ResolveAnswer answer(const std::string& name);
  // That answer, posted to the main loop (the simulation's scheduler).
  std::unique_ptr<ResolveLookup> lookUp(const std::string& name, ResolveCompletion done) override;
  std::size_t resolutions(const std::string& name) const;

 private:
  mutable Mutex mutex_;
  std::map<std::string, std::vector<SocketAddress>> table_ GUARDED_BY(mutex_);
  std::map<std::string, std::size_t> calls_ GUARDED_BY(mutex_);
};

}  // namespace netclock::platform::sim
