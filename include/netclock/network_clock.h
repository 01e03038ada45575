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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netclock/export.h"
#include "netclock/net_association.h"
#include "netclock/notification_center.h"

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
  bool listFromFile = false;    // ntp.hosts was read (else set names or the built-in ones)
  bool listReadable = true;     // false when ntp.hosts could not be read or was not UTF-8
  std::size_t namesListed = 0;  // entries of the list, skipped lines left out
  std::size_t namesTried = 0;   // names whose resolution has ended
  std::size_t namesResolved = 0;
  std::size_t addresses = 0;           // distinct addresses, one association each (at most 256)
  std::size_t addressesOverLimit = 0;  // further distinct addresses, left out
  bool finished = false;               // the building has run to its end
};

namespace netclock {

// Where the clock's offset comes from at one moment.
enum class OffsetSource : std::uint8_t {
  Network,  // the mean of the trusted associations
  Saved,    // no association is trusted: the offset saved by an earlier synchronisation
  None,     // neither: network time is the local time (offset 0)
};

// One consistent view of the clock: taken from a single walk of the pool.
struct ClockState {
  double offset = 0.0;  // local clock minus network time, in seconds
  OffsetSource source = OffsetSource::None;
  int trusted = 0;            // associations that entered the offset (at most 8)
  bool synchronized = false;  // a trusted report came since the last start
};

}  // namespace netclock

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

  // Calls observer on the main run loop after the clock has handled each report of
  // any association of its pool (trusted or not), until the subscription ends. The
  // way to follow every reply without taking over the associations' delegates.
  using ReportObserver = std::function<void(const std::shared_ptr<QNNetAssociation>&)>;
  [[nodiscard]] netclock::Subscription addReportObserver(ReportObserver observer);
  // The offset, where it comes from and how many associations it rests on, from one
  // walk of the pool (which, like networkOffset(), may prune untrusted associations).
  netclock::ClockState state();

  // A copy of the pool.
  Associations timeAssociations() const;
  void setTimeAssociations(Associations associations);
  SortDescriptors sortDescriptors() const;
  void setSortDescriptors(SortDescriptors descriptors);
  std::shared_ptr<QNSortDescriptor> dispersionSortDescriptor() const;
  void setDispersionSortDescriptor(std::shared_ptr<QNSortDescriptor> descriptor);
  std::shared_ptr<netclock::DispatchQueue> associationDelegateQueue() const;
  void setAssociationDelegateQueue(std::shared_ptr<netclock::DispatchQueue> queue);

  bool isSynchronized() const;
  void setIsSynchronized(bool value);
  bool shouldUseSavedSynchronizedTime() const;
  void setShouldUseSavedSynchronizedTime(bool value);
  bool isAutoSynchronizedWhenUserChangeLocalTime() const;
  void setIsAutoSynchronizedWhenUserChangeLocalTime(bool value);

  // The saved offset, when one is stored.
  std::optional<double> savedOffset() const;
  // Progress of the most recent createAssociations().
  QNServerListProgress serverListProgress() const;

  // The recursive lock that threadsafeNetworkDate() takes around networkTime().
  std::recursive_mutex& synchronizationLock();

  // Use init().
  NETCLOCK_LOCAL explicit QNNetworkClock(ConstructionKey);

 private:
  struct Private;
  NETCLOCK_LOCAL void watchWallClock();
  NETCLOCK_LOCAL void wallClockWasSet(double stepSeconds);

  // All state lives here, so that the class's layout never changes.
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

namespace netclock {

// Network time as a standard clock: netclock::network_clock::now() reads like
// std::chrono::system_clock::now(), and its time points are system_clock's, so they
// mix with dates of the system clock. Asks the shared clock, from any thread.
struct network_clock {
  using duration = std::chrono::system_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::system_clock::time_point;
  static constexpr bool is_steady = false;
  NETCLOCK_API static time_point now() noexcept;
};

}  // namespace netclock

// Whole hours since 1970-01-01 00:00:00 UTC by network time (low 32 bits).
NETCLOCK_API std::uint32_t ZRHoursEscapedSince1970FromNetwork();
NETCLOCK_API std::uint32_t ZRHoursEscapedSince1970();

#endif
