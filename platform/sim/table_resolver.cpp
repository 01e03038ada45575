// SPDX-License-Identifier: MIT
// The simulated name resolver.
#include "platform/sim/table_resolver.h"

#include <utility>

namespace netclock::platform::sim {

// Answers name lookups from a table filled beforehand and counts the queries for each name. Adding
// builds the whole list before it takes the lock, so a bad text leaves the table untouched; it
// compares canonical texts, so two spellings of one address give one entry, at the first one's
// place. A lookup fixes its answer when called, and a later add does not change it.
bool TableResolver::add(const std::string& name, std::vector<std::string> addressTexts) {
  std::vector<SocketAddress> addresses;
  std::vector<std::string> seen;
  for (const auto& text : addressTexts) {
    const auto address = numericAddress(text, 0);
    if (!address) return false;
    auto canonical = hostFromAddress(*address);
    if (!canonical) return false;
    bool repeated = false;
    for (const auto& earlier : seen) repeated = repeated || earlier == *canonical;
    if (repeated) continue;
    seen.push_back(std::move(*canonical));
    addresses.push_back(*address);
  }
  MutexLock lock(mutex_);
  table_[name] = std::move(addresses);
  return true;
}

ResolveAnswer TableResolver::answer(const std::string& name) {
  MutexLock lock(mutex_);
  // Counted before the search, so unknown names count too.
  ++calls_[name];
  const auto found = table_.find(name);
  // A name added with no addresses answers like an unknown one.
  if (found != table_.end() && !found->second.empty()) return {found->second, {}};
  return {{}, "not in the simulated table"};
}

std::unique_ptr<ResolveLookup> TableResolver::lookUp(const std::string& name,
                                                     ResolveCompletion done) {
  return postAnswer(answer(name), std::move(done));
}

std::size_t TableResolver::resolutions(const std::string& name) const {
  MutexLock lock(mutex_);
  const auto found = calls_.find(name);
  return found == calls_.end() ? 0 : found->second;
}

}  // namespace netclock::platform::sim
