// SPDX-License-Identifier: MIT
// Building the pool on the main loop: the server list, its look-ups, one association
// per address as the answers come, in list order.
#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "clock/clock_private.h"
#include "clock/server_list.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "ntp/nts_clock_link.h"
#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/resolver.h"
#include "platform/run_loop.h"
#include "platform/services.h"
#include "platform/socket_address.h"

namespace {

// One build polls at most this many servers: more would use up the process's
// descriptors and add nothing to a mean of eight.
constexpr std::size_t kMaxAddressesPerBuild = 256;

// The server list: the names set by the host, else ntp.hosts when there is one (empty
// when it is no regular file of at most 1 MiB of UTF-8), else the built-in names,
// unless NTS servers are set: a host that chose authenticated servers did not ask for
// the public pool beside them. A file that cannot be used leaves which and why in
// listProblem.
std::vector<std::string> serverList(QNServerListProgress& progress, bool ntsServersSet,
                                    std::string& listProblem) {
  if (std::vector<std::string> names = netclock::serverNames(); !names.empty()) return names;
  std::string path = netclock::hostsFilePath();
  if (path.empty()) path = netclock::platform::pathForResource("ntp.hosts").value_or("");
  if (path.empty()) {
    if (ntsServersSet) return {};
    const auto& names = netclock::clock::builtInServerNames();
    return {names.begin(), names.end()};
  }
  progress.listFromFile = true;
  std::string whyNot;
  auto file = netclock::clock::readServerListFile(path, &whyNot);
  if (!file) {
    progress.listReadable = false;
    listProblem = "the server list " + path + " cannot be used: " + whyNot;
    return {};
  }
  return std::move(file->lines);
}

// The NTS servers of the list's "nts:" lines and of the setting, each once.
std::vector<netclock::clock::NtsEndpoint> ntsEndpoints(
    const std::vector<std::string>& lines, const std::vector<std::string>& settingServers) {
  using netclock::clock::NtsEndpoint;
  std::vector<NtsEndpoint> endpoints;
  auto addOnce = [&endpoints](std::optional<NtsEndpoint> endpoint) {
    if (!endpoint) return;
    if (std::find(endpoints.begin(), endpoints.end(), *endpoint) != endpoints.end()) return;
    endpoints.push_back(std::move(*endpoint));
  };
  for (const auto& server : settingServers) addOnce(netclock::clock::parseNtsEndpoint(server));
  for (const auto& line : lines) {
    if (!netclock::clock::isNtsEntry(line)) continue;
    addOnce(netclock::clock::parseNtsEndpoint(
        std::string_view(line).substr(netclock::clock::kNtsEntryPrefix.size())));
  }
  return endpoints;
}

// What the clock's NTS associations check certificates by: its network time once it is
// synchronised; before, whether plain servers of the list may still synchronise it.
netclock::ntp::NtsClockLink::NetworkTime networkTimeOf(std::weak_ptr<QNNetworkClock> clock,
                                                       bool plainServersListed) {
  return [clock = std::move(clock), plainServersListed] {
    netclock::nts::ClockTime time;
    const auto held = clock.lock();
    if (!held) return time;
    if (held->isSynchronized()) {
      time.network = held->networkTime();
    } else {
      time.plainServersListed = plainServersListed && !netclock::authenticatedOnly();
    }
    return time;
  };
}

}  // namespace

void QNNetworkClock::createAssociations() {
  d_->postBuild(d_->pool.generation());
}

// Appends and enables one association; false when the build was superseded.
bool QNNetworkClock::Private::addToPool(QNNetworkClock& clock, std::uint64_t generation,
                                        const std::shared_ptr<QNNetAssociation>& association) {
  if (!association) return true;
  Private& d = *clock.d_;
  association->setDelegate(clock.weak_from_this());
  if (!d.pool.appendFor(generation, association)) return false;
  association->enable();
  // A reset between the append and the enable has finished it already.
  if (d.pool.generation() != generation) {
    association->setDelegate({});
    association->finish();
    return false;
  }
  return true;
}

void QNNetworkClock::Private::publishProgress(const Build& build) {
  netclock::platform::MutexLock guard(propertiesMutex);
  // A superseded build must not overwrite what a newer one reported.
  if (build.generation < progressGeneration) return;
  progressGeneration = build.generation;
  progress = build.progress;
  listProblem = build.listProblem;
}

void QNNetworkClock::Private::postBuild(std::uint64_t generation) {
  try {
    netclock::platform::services().mainLoop->post(
        [weakClock = owner.weak_from_this(), generation] {
          if (const auto clock = weakClock.lock()) startBuild(*clock, generation);
        });
  } catch (const std::exception&) {
    // Without memory for the task the pool stays empty: the saved offset answers.
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: the pool's building could not start");
  }
}

void QNNetworkClock::Private::dropSupersededBuilds() {
  const std::uint64_t current = pool.generation();
  // Destroying a build cancels its look-ups: their completions never run.
  std::erase_if(builds, [current](const auto& build) { return build->generation != current; });
}

void QNNetworkClock::Private::forgetBuild(std::uint64_t generation) {
  std::erase_if(builds, [generation](const auto& build) { return build->generation == generation; });
}

void QNNetworkClock::Private::startBuild(QNNetworkClock& clock, std::uint64_t generation) {
  Private& d = *clock.d_;
  d.dropSupersededBuilds();
  if (d.pool.generation() != generation) return;
  try {
    auto owned = std::make_unique<Build>();
    Build& build = *owned;
    build.generation = generation;
    netclock::clock::startNameLookups(&clock, generation);
    QNServerListProgress& progress = build.progress;
    const std::vector<std::string> settingServers = netclock::ntsServers();
    std::vector<std::string> names =
        serverList(progress, !settingServers.empty(), build.listProblem);
    for (const auto& name : names) {
      if (netclock::clock::isServerEntry(name)) ++progress.namesListed;
    }
    progress.namesListed += settingServers.size();
    // NTS servers first: there are few, and the address limit must not cut them off.
    // Their names are resolved by the key exchange, so they count as tried here.
    const auto endpoints = ntsEndpoints(names, settingServers);
    progress.namesTried += settingServers.size();
    progress.namesResolved += endpoints.size();
    build.ntsAddresses = std::min(endpoints.size(), kMaxAddressesPerBuild);
    progress.addresses = build.ntsAddresses;
    d.publishProgress(build);
    const std::weak_ptr<QNNetworkClock> self = clock.weak_from_this();
    const bool plainServersListed = std::any_of(names.begin(), names.end(), [](const auto& name) {
      return netclock::clock::isServerEntry(name) && !netclock::clock::isNtsEntry(name);
    });
    for (std::size_t i = 0; i < build.ntsAddresses; ++i) {
      const auto& endpoint = endpoints[i];
      auto association = QNNetAssociation::initWithNtsServer(endpoint.host, endpoint.port);
      if (association) {
        netclock::ntp::NtsClockLink::setNetworkTime(*association,
                                                    networkTimeOf(self, plainServersListed));
      }
      if (!addToPool(clock, generation, association)) return;
    }

    for (auto& name : names) {
      if (!netclock::clock::isServerEntry(name)) continue;
      if (netclock::clock::isNtsEntry(name)) {
        ++progress.namesTried;
        continue;
      }
      build.names.push_back(std::move(name));
    }
    build.answers.resize(build.names.size());
    build.lookups.reserve(build.names.size());
    d.builds.push_back(std::move(owned));
    // Every look-up answers on a later turn of the loop, never inside lookUp().
    for (std::size_t i = 0; i < build.names.size(); ++i) {
      build.lookups.push_back(netclock::platform::services().resolver->lookUp(
          build.names[i],
          [self, built = &build, i](netclock::platform::ResolveAnswer answer) {
            if (const auto owner = self.lock()) answerArrived(*owner, built, i, std::move(answer));
          }));
    }
    addAnswered(clock, build);
  } catch (const std::bad_alloc&) {
    // Out of memory the building ends where it is; what it appended stays.
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: the pool's building stopped early");
    d.forgetBuild(generation);
  }
}

void QNNetworkClock::Private::answerArrived(QNNetworkClock& clock, Build* answered,
                                            std::size_t index,
                                            netclock::platform::ResolveAnswer answer) {
  Private& d = *clock.d_;
  // Only a build that is still held has look-ups whose completions run.
  const auto found = std::find_if(d.builds.begin(), d.builds.end(),
                                  [answered](const auto& build) { return build.get() == answered; });
  if (found == d.builds.end()) return;
  try {
    answered->answers[index] = std::move(answer);
    addAnswered(clock, *answered);
  } catch (const std::bad_alloc&) {
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: the pool's building stopped early");
    d.forgetBuild(answered->generation);
  }
}

void QNNetworkClock::Private::addAnswered(QNNetworkClock& clock, Build& build) {
  Private& d = *clock.d_;
  QNServerListProgress& progress = build.progress;
  // The pool follows the list's order: an answer waits for the names before it.
  while (build.added < build.names.size() && build.answers[build.added]) {
    if (d.pool.generation() != build.generation) {
      d.dropSupersededBuilds();
      return;
    }
    const std::size_t index = build.added++;
    netclock::platform::ResolveAnswer answer = std::move(*build.answers[index]);
    build.lookups[index].reset();
    netclock::NameLookup lookup{build.names[index], {}, std::move(answer.whyNot)};
    ++progress.namesTried;
    if (!answer.addresses.empty()) ++progress.namesResolved;
    std::vector<std::string> added;
    for (const auto& address : answer.addresses) {
      auto text = netclock::platform::hostFromAddress(address);
      if (text) lookup.addresses.push_back(*text);
      if (!text || !build.seen.insert(*text).second) continue;
      if (build.plainAddresses + build.ntsAddresses < kMaxAddressesPerBuild) {
        ++build.plainAddresses;
        added.push_back(std::move(*text));
      } else {
        ++progress.addressesOverLimit;
      }
    }
    if (!lookup.addresses.empty()) lookup.error.clear();
    netclock::clock::recordNameLookup(&clock, build.generation, std::move(lookup));
    progress.addresses = build.plainAddresses + build.ntsAddresses;
    d.publishProgress(build);
    for (const auto& address : added) {
      if (!addToPool(clock, build.generation, QNNetAssociation::initWithServerName(address))) {
        d.dropSupersededBuilds();
        return;
      }
    }
  }
  if (build.added < build.names.size()) return;
  if (d.pool.generation() != build.generation) {
    d.dropSupersededBuilds();
    return;
  }
  progress.finished = true;
  d.publishProgress(build);
  {
    netclock::platform::MutexLock guard(d.buildMutex);
    d.builtGeneration = std::max(d.builtGeneration, build.generation);
  }
  const Build* finished = &build;
  // Last: the build goes with it.
  std::erase_if(d.builds, [finished](const auto& held) { return held.get() == finished; });
}

void QNNetworkClock::Private::resumeBuildInChild(void* context) {
  Private& d = *static_cast<Private*>(context);
  const std::uint64_t generation = d.pool.generation();
  {
    netclock::platform::MutexLock guard(d.buildMutex);
    if (!d.started.load(std::memory_order_acquire) || d.builtGeneration >= generation) return;
  }
  // The parent's look-ups are not answered here, and what the parent's build appended
  // before the fork is dropped with the rest of that generation: the child's own build
  // starts from the server list again, with look-ups of its own.
  try {
    netclock::platform::services().mainLoop->post(
        [weakClock = d.owner.weak_from_this(), generation] {
          const auto clock = weakClock.lock();
          // Unless the child has synchronised or reset the clock itself meanwhile.
          if (!clock || clock->d_->pool.generation() != generation ||
              !clock->d_->started.load(std::memory_order_acquire)) {
            return;
          }
          clock->synchronize();
        });
  } catch (const std::exception&) {
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: the forked child's pool is not built");
  }
}
