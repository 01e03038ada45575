// QNNetworkClock: the process-wide network clock, and the date functions through
// which callers read network time.
//
// Ownership: sharedNetworkClock() is created on first use and never destroyed;
// init() makes further clocks, held by std::shared_ptr. The clock owns its pool of
// associations. Threads: every operation may be called from any thread; reports
// from the associations arrive on the main run loop (see netclock/main_loop.h),
// where the clock saves the offset and posts kQNNetworkTimeSyncCompleteNotification.
#ifndef NETCLOCK_NETWORK_CLOCK_H
#define NETCLOCK_NETWORK_CLOCK_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netclock/export.h"
#include "netclock/net_association.h"

namespace netclock::platform {
class DispatchQueue;
}

// Posted on the main run loop at the first trusted report after each start.
extern "C" NETCLOCK_API const char* const kQNNetworkTimeSyncCompleteNotification;

// Orders the pool by a numeric property of the association, named by its key.
class NETCLOCK_API QNSortDescriptor {
 public:
  QNSortDescriptor(std::string key, bool ascending) : key_(std::move(key)), ascending_(ascending) {}
  const std::string& key() const { return key_; }
  bool ascending() const { return ascending_; }

 private:
  std::string key_;
  bool ascending_;
};

// How far the last building of the pool got; for diagnostics.
struct QNServerListProgress {
  bool listFromFile = false;    // ntp.hosts was found (else the built-in names)
  bool listReadable = true;     // false when ntp.hosts could not be read or was not UTF-8
  std::size_t namesListed = 0;  // entries of the list, skipped lines left out
  std::size_t namesTried = 0;   // names whose resolution has ended
  std::size_t namesResolved = 0;
  std::size_t addresses = 0;           // distinct addresses, one association each (at most 256)
  std::size_t addressesOverLimit = 0;  // further distinct addresses, left out
  bool finished = false;               // the building has run to its end
};

class NETCLOCK_API QNNetworkClock : public QNNetAssociationDelegate,
                                    public std::enable_shared_from_this<QNNetworkClock> {
 private:
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  using Date = std::chrono::system_clock::time_point;
  using Associations = std::vector<std::shared_ptr<QNNetAssociation>>;
  using SortDescriptors = std::vector<QNSortDescriptor>;

  static const std::shared_ptr<QNNetworkClock>& sharedNetworkClock();
  static std::shared_ptr<QNNetworkClock> init();
  ~QNNetworkClock() override;
  QNNetworkClock(const QNNetworkClock&) = delete;
  QNNetworkClock& operator=(const QNNetworkClock&) = delete;

  // Finishes every association (delegate cleared first) and empties the pool. A
  // building of the pool still running (see synchronize) stops adding to it.
  void reset();
  // Local clock minus network time, in seconds, computed afresh from the pool: the
  // mean offset of up to eight active, trusted associations taken in the order of
  // the sort descriptors (ascending dispersion unless set otherwise), else the saved
  // offset (or 0 when shouldUseSavedSynchronizedTime() is false). Not a pure read:
  // while the pool holds more than eight associations, each active but untrusted
  // one met before the eighth trusted one is removed from the pool and finished.
  double networkOffset();
  // Local now minus the network offset; prunes the pool as networkOffset() does.
  Date networkTime();
  // Reads the server list, resolves it and adds one enabled association per
  // address to the pool, for at most the first 256 distinct addresses in list
  // order. Blocks during name resolution. A reset or synchronize on another thread
  // stops it.
  void createAssociations();
  // Stops every association of the pool; the pool keeps them. A reply to a request
  // sent before this still counts: it makes its association active again (see
  // QNNetAssociation::finish), and networkOffset() then uses it.
  void finishAssociations();
  // Resets, then builds the pool on a background operation queue; returns at once.
  // The reset supersedes any building still running, so only the newest one adds
  // to the pool.
  void synchronize();
  // An association's report, on the main queue: when it is active and trusted, its
  // offset is saved, and the first such report since the reset posts
  // kQNNetworkTimeSyncCompleteNotification. The notification's observers run before
  // isSynchronized() turns true, so within them it still answers false.
  void netAssociationDidFinishGetTime(
      const std::shared_ptr<QNNetAssociation>& association) override;

  // A copy of the pool.
  Associations timeAssociations() const;
  void setTimeAssociations(Associations associations);
  SortDescriptors sortDescriptors() const;
  void setSortDescriptors(SortDescriptors descriptors);
  std::shared_ptr<QNSortDescriptor> dispersionSortDescriptor() const;
  void setDispersionSortDescriptor(std::shared_ptr<QNSortDescriptor> descriptor);
  std::shared_ptr<netclock::platform::DispatchQueue> associationDelegateQueue() const;
  void setAssociationDelegateQueue(std::shared_ptr<netclock::platform::DispatchQueue> queue);

  bool isSynchronized() const { return isSynchronized_.load(std::memory_order_acquire); }
  void setIsSynchronized(bool value) { isSynchronized_.store(value, std::memory_order_release); }
  bool shouldUseSavedSynchronizedTime() const {
    return shouldUseSavedSynchronizedTime_.load(std::memory_order_relaxed);
  }
  void setShouldUseSavedSynchronizedTime(bool value) {
    shouldUseSavedSynchronizedTime_.store(value, std::memory_order_relaxed);
  }
  bool isAutoSynchronizedWhenUserChangeLocalTime() const {
    return isAutoSynchronizedWhenUserChangeLocalTime_.load(std::memory_order_relaxed);
  }
  void setIsAutoSynchronizedWhenUserChangeLocalTime(bool value);

  // The saved offset, when one is stored.
  std::optional<double> savedOffset() const;
  // Progress of the most recent createAssociations().
  QNServerListProgress serverListProgress() const;

  // The recursive lock that threadsafeNetworkDate() takes around networkTime().
  std::recursive_mutex& synchronizationLock() { return synchronizationLock_; }

  // Use init().
  explicit QNNetworkClock(ConstructionKey);

 private:
  struct Private;
  void watchWallClock();
  void wallClockWasSet(double stepSeconds);

  std::atomic<bool> isSynchronized_{false};
  std::atomic<bool> shouldUseSavedSynchronizedTime_{true};
  std::atomic<bool> isAutoSynchronizedWhenUserChangeLocalTime_{true};
  std::recursive_mutex synchronizationLock_;
  std::unique_ptr<Private> d_;
};

// The date functions: each asks the shared clock afresh.
namespace NetworkClock {

using Date = std::chrono::system_clock::time_point;

NETCLOCK_API Date networkDate();
NETCLOCK_API Date threadsafeNetworkDate();
// date minus network now, in seconds.
NETCLOCK_API double timeIntervalSinceNetworkDate(Date date);
// Local now minus network now, in seconds.
NETCLOCK_API double timeIntervalSinceNetworkDate();

}  // namespace NetworkClock

// Whole hours since 1970-01-01 00:00:00 UTC by network time (low 32 bits).
NETCLOCK_API std::uint32_t ZRHoursEscapedSince1970FromNetwork();
NETCLOCK_API std::uint32_t ZRHoursEscapedSince1970();

#endif
