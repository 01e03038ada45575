// SPDX-License-Identifier: MIT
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
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "netclock/export.h"
#include "netclock/net_association.h"
#include "netclock/notification_center.h"

// Posted on the main run loop at the first agreeing report after each start (see
// QNNetworkClock::agreesWithNetwork).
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

// The saved offset and where it came from.
struct SavedOffset {
  double offset = 0.0;  // local clock minus network time, in seconds
  // When it was saved, by the local clock; none for an offset stored without it.
  std::optional<std::chrono::system_clock::time_point> savedAt;
  // It came from an association authenticated by NTS (or was carried over from
  // such an offset across a setting of the local clock).
  bool authenticated = false;
  // How fast the offset grew when it was saved, in seconds per second (0 when the
  // clock knew no rate, and for an offset stored without one).
  double rate = 0.0;
};

// What the clock's selection made of its candidates at the last report.
enum class SelectionState : std::uint8_t {
  NoCandidates,    // no association is trusted and heard
  NoMajority,      // no offset lies within the error bounds of more than half of them
  AwaitingOthers,  // one candidate alone, while the pool holds others that may answer
  Agreed,          // a majority agrees: its cluster sets network time
};

// One consistent view of the clock: the model published at the last report,
// evaluated at one reading of the clock.
struct ClockState {
  double offset = 0.0;  // local clock minus network time, in seconds
  OffsetSource source = OffsetSource::None;
  int trusted = 0;  // associations that entered the offset (at most 8)
  // A bound of the offset's error, in seconds: where the intervals (offset +- error
  // bound) of the associations that entered it meet, taken from the offset, and grown
  // by the frequency tolerance since. NaN unless the source is Network.
  double errorBound = std::numeric_limits<double>::quiet_NaN();
  bool synchronized = false;  // an agreeing report came since the last start
  SelectionState selection = SelectionState::NoCandidates;
  int candidates = 0;  // associations the selection weighed (at most 8)
  // The source is Network, but no majority agrees now: the last agreed model answers,
  // carried forward on its rate while its bound grows.
  bool holdover = false;
  // synchronize() was called and no thread has driven the main run loop since: the
  // associations' timers and reports run there, so nothing moves until one does
  // (see netclock/main_loop.h).
  bool awaitingMainLoop = false;
  // The standard defaults file (where the offset is saved) was found damaged in this
  // process: renamed to this path and replaced by a fresh one. Empty when it was sound.
  std::string defaultsSetAside;
  // The saved offset (as savedOffsetRecord() gives it), whether or not it answers
  // now; none when nothing is saved.
  std::optional<SavedOffset> saved;
  // Why the last save of the offset in this process failed, naming the defaults file
  // and the reason ("cannot make the directory ...: Read-only file system (EROFS)");
  // empty when it succeeded or nothing was saved yet. The saved offset then still
  // holds what an earlier save left.
  std::string saveFailure;
};

// Why a wait for synchronisation ended. The values are fixed: new reasons get new
// numbers, and the C API (netclock/clock.h) uses the same ones.
enum class SyncStatus : std::uint8_t {
  Synchronized = 0,       // an agreeing report came since the last start
  NotStarted = 1,         // synchronize() was not called since the clock was made or reset
  NoServers = 2,          // the server list is empty, unreadable or not valid UTF-8
  NothingResolved = 3,    // no name of the list resolved to an address
  TimedOut = 4,           // the time ran out while names were still being resolved
  NoReply = 5,            // the time ran out and no server replied
  KeyExchangeFailed = 6,  // no server replied and an NTS key exchange failed
  NoTrustedServer = 7,    // servers replied, but none is trusted (yet)
};

// A short lower-case text for the status; a static string, never null.
NETCLOCK_API const char* syncStatusText(SyncStatus status) noexcept;

// The outcome of waitForSync(): the clock as it stood when the wait ended, why it
// ended, and a sentence with the particulars ("no reply from any of 2 server
// addresses"); empty when synchronised.
struct SyncResult {
  ClockState state;
  SyncStatus status = SyncStatus::NotStarted;
  std::string detail;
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
  // Local clock minus network time, in seconds, computed at the read from the model
  // that the clock published at its last report (or change of the pool). The model
  // comes from the candidates: up to eight associations that are trusted and heard
  // (in authenticated-only mode, authenticated), those of the least root distance,
  // each standing for its line's offset +- its error bound. When more than half of
  // them agree and the clock is synchronised, the survivors of RFC 5905's clustering
  // are combined into a line against the monotonic clock, so that a step of the local
  // clock never moves network time; once agreed, that line answers on (holdover)
  // while no majority agrees. Otherwise it is the saved offset, or 0 when
  // shouldUseSavedSynchronizedTime() is false, or when authenticatedOnly() is set and
  // the saved offset did not come from an authenticated association. Takes no lock
  // and allocates nothing.
  double networkOffset();
  // Network time from the same model, with one read of the clock.
  Date networkTime();
  // The shared clock's networkTime(), for the date functions (internal).
  NETCLOCK_LOCAL static Date sharedNetworkTime();
  // On the main run loop: reads the server list, looks its names up and adds one
  // enabled association per address to the pool as the answers come, for at most
  // the first 256 distinct addresses in list order. Returns at once. A reset or
  // synchronize stops it and cancels its look-ups.
  void createAssociations();
  // Stops every association of the pool; the pool keeps them. A reply to a request
  // sent before this still counts: it makes its association active again (see
  // QNNetAssociation::finish), and networkOffset() then uses it.
  void finishAssociations();
  // Resets, then builds the pool on the main run loop (as createAssociations());
  // returns at once. The reset supersedes any building still running and cancels
  // its look-ups, so only the newest one adds to the pool.
  void synchronize();
  // An association's report, on the main loop: when it agrees with the network
  // (agreesWithNetwork), its own offset is saved with the time and whether it was
  // authenticated, and the first such report since the reset posts
  // kQNNetworkTimeSyncCompleteNotification. The notification's observers run before
  // isSynchronized() turns true, so within them it still answers false.
  void netAssociationDidFinishGetTime(
      const std::shared_ptr<QNNetAssociation>& association) override;

  // Calls observer on the main run loop after the clock has handled each report of
  // any association of its pool (trusted or not), until the subscription ends. The
  // way to follow every reply without taking over the associations' delegates.
  using ReportObserver = std::function<void(const std::shared_ptr<QNNetAssociation>&)>;
  [[nodiscard]] netclock::Subscription addReportObserver(ReportObserver observer);
  // The offset, where it comes from and how many associations it rests on, from the
  // published model (see networkOffset).
  netclock::ClockState state();
  // True when the association is among the survivors of a fresh selection over the
  // pool (see networkOffset): a candidate whose interval meets the offsets on which
  // more than half of the candidates agree, and that clustering kept. False when no
  // such majority exists, and when it is a single association while the pool holds
  // another that may become a candidate (in authenticated-only mode: another NTS
  // association): no one server alone sets the time. Walks the pool; while it holds
  // more than eight associations, each active but untrusted one met in the order of
  // the sort descriptors before the eighth trusted one is removed and finished.
  bool agreesWithNetwork(const QNNetAssociation& association);

  // Calls completion once with the state, as soon as the clock is synchronised: at
  // once on the calling thread when it already is, else on the main run loop right
  // after isSynchronized() turns true (so the completion sees it true, unlike the
  // notification's observers). Runs once however often the clock synchronises again;
  // ending the subscription first cancels it. Must not throw.
  using SyncCompletion = std::function<void(const netclock::ClockState&)>;
  [[nodiscard]] netclock::Subscription whenSynchronized(SyncCompletion completion);
  // Calls observer with the state on the main run loop each time the clock turns
  // synchronised (the first trusted report after every start, the automatic one
  // after a step of the local clock included), right after isSynchronized() turns
  // true, until the subscription ends. Must not throw.
  [[nodiscard]] netclock::Subscription addSyncObserver(SyncCompletion observer);
  // Blocks until the clock is synchronised, the timeout passes, or nothing more can
  // come (synchronize() never called, no server listed, no name resolved). While no
  // other thread drives the main run loop, this thread drives it meanwhile; while one
  // does (the library's thread, or the host's run()), it only waits. A host that
  // integrates the loop into its own calls this from another thread only if its loop
  // keeps dispatching meanwhile, or uses whenSynchronized(). Not from a callback that
  // runs on the main loop: nothing would move until the timeout.
  netclock::SyncResult waitForSync(std::chrono::duration<double> timeout);

  // A copy of the pool. This and sortDescriptors() throw std::bad_alloc when memory
  // runs out for the copy; the other calls of the clock do not: without memory a
  // registration answers an empty Subscription, and the rest leave undone what needed
  // it, and log that.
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

  // The saved offset, when one is stored (none too when memory ran out reading it,
  // which is logged).
  std::optional<double> savedOffset() const;
  // The saved offset with when it was saved and whether it was authenticated; none
  // as for savedOffset().
  std::optional<netclock::SavedOffset> savedOffsetRecord() const;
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

namespace netclock {

// The shared clock's waitForSync().
NETCLOCK_API SyncResult wait_for_sync(std::chrono::duration<double> timeout);

}  // namespace netclock

// Whole hours since 1970-01-01 00:00:00 UTC by network time (low 32 bits).
NETCLOCK_API std::uint32_t ZRHoursEscapedSince1970FromNetwork();
NETCLOCK_API std::uint32_t ZRHoursEscapedSince1970();

#endif
