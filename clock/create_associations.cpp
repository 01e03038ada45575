// SPDX-License-Identifier: MIT
// Building the pool: the server list, name resolution, one association per address.
#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "clock/clock_private.h"
#include "clock/server_list.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "ntp/nts_clock_link.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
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
  Private::buildPool(*this, d_->pool.generation());
}

void QNNetworkClock::Private::buildPool(QNNetworkClock& clock, std::uint64_t generation) {
  Private& d = *clock.d_;
  const auto superseded = [&d, generation] { return d.pool.generation() != generation; };
  try {
    std::string listProblem;
    // A superseded build must not overwrite what a newer one reported.
    auto publish = [&d, generation, &listProblem](const QNServerListProgress& reached) {
      netclock::platform::MutexLock guard(d.propertiesMutex);
      if (generation < d.progressGeneration) return;
      d.progressGeneration = generation;
      d.progress = reached;
      d.listProblem = listProblem;
    };
    netclock::clock::startNameLookups(&clock, generation);
    QNServerListProgress progress;
    const std::vector<std::string> settingServers = netclock::ntsServers();
    std::vector<std::string> names = serverList(progress, !settingServers.empty(), listProblem);
    for (const auto& name : names) {
      if (netclock::clock::isServerEntry(name)) ++progress.namesListed;
    }
    progress.namesListed += settingServers.size();
    // NTS servers first: there are few, and the address limit must not cut them off.
    // Their names are resolved by the key exchange, so they count as tried here.
    const auto endpoints = ntsEndpoints(names, settingServers);
    progress.namesTried += settingServers.size();
    progress.namesResolved += endpoints.size();
    progress.addresses = std::min(endpoints.size(), kMaxAddressesPerBuild);
    publish(progress);
    const std::weak_ptr<QNNetworkClock> self = clock.weak_from_this();
    const bool plainServersListed = std::any_of(names.begin(), names.end(), [](const auto& name) {
      return netclock::clock::isServerEntry(name) && !netclock::clock::isNtsEntry(name);
    });
    // Appends and enables one association; false when the build was superseded.
    auto addToPool = [&d, generation, &self, &superseded](
                         const std::shared_ptr<QNNetAssociation>& association) {
      if (!association) return true;
      association->setDelegate(self);
      if (!d.pool.appendFor(generation, association)) return false;
      association->enable();
      // A reset between the append and the enable has finished it already.
      if (superseded()) {
        association->setDelegate({});
        association->finish();
        return false;
      }
      return true;
    };
    for (std::size_t i = 0; i < progress.addresses; ++i) {
      if (superseded()) return;
      const auto& endpoint = endpoints[i];
      auto association = QNNetAssociation::initWithNtsServer(endpoint.host, endpoint.port);
      if (association) {
        netclock::ntp::NtsClockLink::setNetworkTime(*association,
                                                    networkTimeOf(self, plainServersListed));
      }
      if (!addToPool(association)) return;
    }

    std::vector<std::string> addresses;
    addresses.reserve(100);
    std::unordered_set<std::string> seen;
    seen.reserve(100);
    for (const auto& name : names) {
      if (superseded()) return;
      if (!netclock::clock::isServerEntry(name)) continue;
      if (netclock::clock::isNtsEntry(name)) {
        ++progress.namesTried;
        continue;
      }
      netclock::NameLookup lookup{name, {}, {}};
      const auto resolved = netclock::platform::services().resolver->resolve(name, &lookup.error);
      ++progress.namesTried;
      if (!resolved.empty()) ++progress.namesResolved;
      for (const auto& address : resolved) {
        auto text = netclock::platform::hostFromAddress(address);
        if (text) lookup.addresses.push_back(*text);
        if (!text || !seen.insert(*text).second) continue;
        if (addresses.size() + endpoints.size() < kMaxAddressesPerBuild) {
          addresses.push_back(std::move(*text));
        } else {
          ++progress.addressesOverLimit;
        }
      }
      if (!lookup.addresses.empty()) lookup.error.clear();
      netclock::clock::recordNameLookup(&clock, generation, std::move(lookup));
      progress.addresses = addresses.size() + std::min(endpoints.size(), kMaxAddressesPerBuild);
      publish(progress);
    }

    for (const auto& address : addresses) {
      if (!addToPool(QNNetAssociation::initWithServerName(address))) return;
    }
    progress.finished = true;
    publish(progress);
  } catch (const std::bad_alloc&) {
    // Out of memory the building ends where it is; what it appended stays.
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: the pool's building stopped early");
  }
}

void QNNetworkClock::Private::buildInBackground(std::uint64_t generation) {
  netclock::platform::services().dispatch->runOperation(
      [self = owner.shared_from_this(), generation] {
        buildPool(*self, generation);
        Private& d = *self->d_;
        netclock::platform::MutexLock guard(d.buildMutex);
        d.builtGeneration = std::max(d.builtGeneration, generation);
      });
}

void QNNetworkClock::Private::resumeBuildInChild(void* context) {
  Private& d = *static_cast<Private*>(context);
  const std::uint64_t generation = d.pool.generation();
  {
    netclock::platform::MutexLock guard(d.buildMutex);
    if (!d.started.load(std::memory_order_acquire) || d.builtGeneration >= generation) return;
  }
  // What the parent's build appended before the fork is dropped with the rest of
  // that generation: the child's own build starts from the server list again.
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
