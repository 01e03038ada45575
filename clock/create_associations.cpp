// Building the pool: the server list, name resolution, one association per address.
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "clock/clock_private.h"
#include "clock/server_list.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "platform/bundle.h"
#include "platform/no_destructor.h"
#include "platform/resolver.h"
#include "platform/services.h"
#include "platform/socket_address.h"

namespace {

// One build polls at most this many servers: more would use up the process's
// descriptors and add nothing to a mean of eight.
constexpr std::size_t kMaxAddressesPerBuild = 256;

struct HostsFileSetting {
  netclock::platform::Mutex mutex;
  std::string path GUARDED_BY(mutex);
};

HostsFileSetting& hostsFileSetting() {
  static netclock::platform::NoDestructor<HostsFileSetting> setting;
  return *setting;
}

// The server list: ntp.hosts when there is one (empty when it cannot be read or is
// not UTF-8), else the built-in names.
std::vector<std::string> serverList(QNServerListProgress& progress) {
  std::string path = netclock::hostsFilePath();
  if (path.empty()) path = netclock::platform::pathForResource("ntp.hosts").value_or("");
  if (path.empty()) {
    const auto& names = netclock::clock_detail::builtInServerNames();
    return {names.begin(), names.end()};
  }
  progress.listFromFile = true;
  std::optional<std::vector<std::string>> lines;
  if (auto bytes = netclock::platform::contentsAtPath(path)) {
    lines = netclock::clock_detail::decodeServerList(*bytes);
  }
  if (!lines) {
    progress.listReadable = false;
    return {};
  }
  return std::move(*lines);
}

}  // namespace

void netclock::setHostsFilePath(const std::string& path) {
  HostsFileSetting& setting = hostsFileSetting();
  netclock::platform::MutexLock guard(setting.mutex);
  setting.path = path;
}

std::string netclock::hostsFilePath() {
  HostsFileSetting& setting = hostsFileSetting();
  netclock::platform::MutexLock guard(setting.mutex);
  return setting.path;
}

void QNNetworkClock::createAssociations() {
  Private::buildPool(*this, d_->pool.generation());
}

void QNNetworkClock::Private::buildPool(QNNetworkClock& clock, std::uint64_t generation) {
  Private& d = *clock.d_;
  const auto superseded = [&d, generation] { return d.pool.generation() != generation; };
  try {
    // A superseded build must not overwrite what a newer one reported.
    auto publish = [&d, generation](const QNServerListProgress& reached) {
      netclock::platform::MutexLock guard(d.propertiesMutex);
      if (generation < d.progressGeneration) return;
      d.progressGeneration = generation;
      d.progress = reached;
    };
    QNServerListProgress progress;
    std::vector<std::string> names = serverList(progress);
    for (const auto& name : names) {
      if (netclock::clock_detail::isServerEntry(name)) ++progress.namesListed;
    }
    publish(progress);

    std::vector<std::string> addresses;
    addresses.reserve(100);
    std::unordered_set<std::string> seen;
    seen.reserve(100);
    for (const auto& name : names) {
      if (superseded()) return;
      if (!netclock::clock_detail::isServerEntry(name)) continue;
      const auto resolved = netclock::platform::services().resolver->resolve(name);
      ++progress.namesTried;
      if (!resolved.empty()) ++progress.namesResolved;
      for (const auto& address : resolved) {
        auto text = netclock::platform::hostFromAddress(address);
        if (!text || !seen.insert(*text).second) continue;
        if (addresses.size() < kMaxAddressesPerBuild) {
          addresses.push_back(std::move(*text));
        } else {
          ++progress.addressesOverLimit;
        }
      }
      progress.addresses = addresses.size();
      publish(progress);
    }

    const std::weak_ptr<QNNetworkClock> self = clock.weak_from_this();
    for (const auto& address : addresses) {
      auto association = QNNetAssociation::initWithServerName(address);
      if (!association) continue;
      association->setDelegate(self);
      if (!d.pool.appendFor(generation, association)) return;
      association->enable();
      // A reset between the append and the enable has finished it already.
      if (superseded()) {
        association->setDelegate({});
        association->finish();
        return;
      }
    }
    progress.finished = true;
    publish(progress);
  } catch (const std::bad_alloc&) {
    // Out of memory the building ends where it is; what it appended stays.
  }
}
