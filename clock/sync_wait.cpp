// SPDX-License-Identifier: MIT
// Waiting for synchronisation: the one-shot completion, the blocking wait and the
// reason a wait ended without a trusted report.
#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "clock/clock_private.h"
#include "clock/sync_status.h"
#include "netclock/network_clock.h"
#include "netclock/server_list.h"
#include "netclock/settings.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/run_loop.h"
#include "platform/services.h"
#include "platform/time_source.h"

namespace netclock::clock {
namespace {

// Waits until the clock is synchronised and puts into words why it was not. waitForSync()
// registers a one-shot completion through whenSynchronized(), then loops in short slices, driving
// the main loop itself or sleeping on a signal. Each pass tests for success, then for a final
// status that more waiting cannot change, then for the deadline, where unsynchronizedStatus()
// turns lookups, replies and selection into one reason. completeWaits() runs the registered
// callbacks: their lists and the spare vector it copies them into are guarded by propertiesMutex,
// and the callbacks themselves run outside that lock.
std::string plural(std::size_t count, const char* noun, const char* suffix) {
  // Zero takes the suffix too: 0 gives "0 names", 1 gives "1 name", and 2 with "es" gives "2
  // server addresses".
  return std::to_string(count) + " " + noun + (count == 1 ? "" : suffix);
}

// The last failed NTS key exchange among the associations, or nothing.
std::string failedKeyExchange(const QNNetworkClock::Associations& associations) {
  std::string failed;
  for (const auto& association : associations) {
    if (!association) continue;
    const std::string fate = association->keyExchangeFate();
    if (fate.starts_with("KE: ")) failed = "NTS " + association->server() + ": " + fate;
  }
  return failed;
}

// A request that could not leave is no reply: nothing came back.
bool answered(const QNNetAssociation& association) {
  const netclock::ReplyFate fate = association.replyFate();
  return fate != netclock::ReplyFate::NoReply && fate != netclock::ReplyFate::SocketError;
}

// Why the last requests that could not leave did not: "127.0.0.1: socket error: ...".
std::string refusedRequests(const QNNetworkClock::Associations& associations) {
  std::string refused;
  for (const auto& association : associations) {
    if (!association || association->replyFate() != netclock::ReplyFate::SocketError) continue;
    if (!refused.empty()) refused += "; ";
    refused += association->server() + ": " + association->lastReplyFate();
  }
  return refused;
}

StatusAndDetail unanswered(const QNServerListProgress& progress,
                           const QNNetworkClock::Associations& associations) {
  const std::string polled = plural(progress.addresses, "server address", "es");
  const std::string keyExchange = failedKeyExchange(associations);
  const std::string refused = refusedRequests(associations);
  const std::string why = refused.empty() ? std::string() : " (" + refused + ")";
  if (!keyExchange.empty()) {
    return {netclock::SyncStatus::KeyExchangeFailed,
            "no reply from any of " + polled + why + "; " + keyExchange};
  }
  return {netclock::SyncStatus::NoReply, "no reply from any of " + polled + why};
}

}  // namespace

// Answers only when waiting longer cannot help. An unreadable list file is final at once; the
// other two verdicts need progress.finished, because names and addresses may still be counted
// until then. The empty list is tested before the missing addresses, or it would be reported as a
// failed resolution.
std::optional<StatusAndDetail> finalStatus(const QNServerListProgress& progress,
                                           const std::string& listProblem) {
  if (progress.listFromFile && !progress.listReadable) {
    return StatusAndDetail{netclock::SyncStatus::NoServers,
                           listProblem.empty()
                               ? "the server list could not be read or is not valid UTF-8"
                               : listProblem};
  }
  if (!progress.finished) return std::nullopt;
  if (progress.namesListed == 0) {
    return StatusAndDetail{netclock::SyncStatus::NoServers, "the server list holds no names"};
  }
  if (progress.addresses == 0) {
    const std::string failed = netclock::failedLookupsText(netclock::nameLookups());
    // Without any lookup text the count stands in: three listed names give "no name resolved (3
    // names tried)".
    return StatusAndDetail{
        netclock::SyncStatus::NothingResolved,
        "no name resolved (" +
            (failed.empty() ? plural(progress.namesListed, "name", "s") + " tried" : failed) + ")"};
  }
  return std::nullopt;
}

// Narrows the reason step by step, each test relying on the ones before it: addresses exist,
// someone replied, a reply was accepted, authentication allows it, and only then what the
// selection made of the candidates. Moving a later test up would blame the selection for servers
// that never answered.
StatusAndDetail unsynchronizedStatus(const QNServerListProgress& progress,
                                     const QNNetworkClock::Associations& associations,
                                     bool authenticatedOnly, const netclock::ClockState& state) {
  // The choice made by finalStatus() depends on progress alone, and waitForSync() has already
  // tested the same copy, so this yields nothing when called from there.
  if (auto final = finalStatus(progress)) return *final;
  if (progress.addresses == 0) {
    return {netclock::SyncStatus::TimedOut,
            "name resolution had not finished (" + std::to_string(progress.namesTried) + " of " +
                plural(progress.namesListed, "name", "s") + " answered, none resolved)"};
  }
  std::size_t replied = 0;
  std::size_t accepted = 0;
  bool anyAuthenticated = false;
  for (const auto& association : associations) {
    if (!association) continue;
    // Taken before the skips below, so an authenticated association that has not replied yet
    // counts as well.
    anyAuthenticated = anyAuthenticated || association->authenticated();
    if (!answered(*association)) continue;
    ++replied;
    const QNNetAssociation::Reading reading = association->reading();
    // An inactive reading counts as replied but not as accepted. With three addresses and two such
    // replies the detail is "2 of 3 server addresses replied, but every reply was rejected".
    if (!reading.active) continue;
    ++accepted;
  }
  if (replied == 0) return unanswered(progress, associations);
  const std::string polled = plural(progress.addresses, "server address", "es");
  if (accepted == 0) {
    return {netclock::SyncStatus::NoTrustedServer,
            std::to_string(replied) + " of " + polled + " replied, but every reply was rejected"};
  }
  if (authenticatedOnly && !anyAuthenticated) {
    return {netclock::SyncStatus::NoTrustedServer,
            "authenticated-only mode, and no association is authenticated by NTS"};
  }
  const std::string candidates = plural(static_cast<std::size_t>(state.candidates), "server", "s");
  if (state.selection == netclock::SelectionState::NoMajority) {
    return {netclock::SyncStatus::NoTrustedServer,
            candidates +
                " trusted, but no more than half of them agree on one offset within "
                "their error bounds"};
  }
  if (state.selection == netclock::SelectionState::AwaitingOthers) {
    return {netclock::SyncStatus::NoTrustedServer,
            "only 1 server trusted, while others of the " + polled + " may still answer"};
  }
  return {netclock::SyncStatus::NoTrustedServer,
          std::to_string(accepted) + " of " + polled +
              " answered with accepted replies, but none passed the trust rule yet"};
}

}  // namespace netclock::clock

const char* netclock::syncStatusText(SyncStatus status) noexcept {
  switch (status) {
    case SyncStatus::Synchronized:
      return "synchronised";
    case SyncStatus::NotStarted:
      return "synchronize() was not called";
    case SyncStatus::NoServers:
      return "no server listed";
    case SyncStatus::NothingResolved:
      return "no server name resolved";
    case SyncStatus::TimedOut:
      return "timed out while resolving server names";
    case SyncStatus::NoReply:
      return "no server replied";
    case SyncStatus::KeyExchangeFailed:
      return "NTS key exchange failed";
    case SyncStatus::NoTrustedServer:
      return "no trusted server";
  }
  // Reached by a value that has no case above, such as an out-of-range integer cast to SyncStatus.
  return "unknown status";
}

// Both registrations make their subscription before they register, so that memory
// running out leaves nothing registered: the subscription answered is then empty.
netclock::Subscription QNNetworkClock::whenSynchronized(SyncCompletion completion) {
  // Declared outside the try block because the direct call at the end needs it after the lock has
  // been released.
  std::shared_ptr<const SyncCompletion> shared;
  try {
    shared = std::make_shared<const SyncCompletion>(std::move(completion));
    const std::uint64_t id = d_->nextObserverId();
    netclock::Subscription subscription = Private::removal(*this, &Private::completions, id);
    netclock::platform::MutexLock guard(d_->propertiesMutex);
    // Checked under the lock that reports take the completions under, so that a
    // completion either sees the flag here or is taken by the report that sets it.
    if (!isSynchronized()) {
      // Room first, entry second: if either allocation throws, the list is unchanged, and an entry
      // that did get in already has its place in dueRoom for completeWaits().
      d_->reserveDueRoomLocked();
      d_->completions.emplace_back(id, shared);
      return subscription;
    }
  } catch (const std::bad_alloc&) {
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: a completion was not registered");
    return {};
  }
  (*shared)(state());
  return {};
}

// Unlike whenSynchronized(), this does not call back at once when the clock is already
// synchronised, and the entry outlasts each completeWaits() until its subscription removes it.
netclock::Subscription QNNetworkClock::addSyncObserver(SyncCompletion observer) {
  try {
    auto shared = std::make_shared<const SyncCompletion>(std::move(observer));
    const std::uint64_t id = d_->nextObserverId();
    netclock::Subscription subscription = Private::removal(*this, &Private::syncObservers, id);
    netclock::platform::MutexLock guard(d_->propertiesMutex);
    d_->reserveDueRoomLocked();
    d_->syncObservers.emplace_back(id, std::move(shared));
    return subscription;
  } catch (const std::bad_alloc&) {
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: a sync observer was not registered");
    return {};
  }
}

// The member pointer lets one function serve both callback lists. The entry is found again by id,
// since positions shift as others are erased, and the weak pointer keeps a subscription from
// prolonging the clock's life.
netclock::Subscription QNNetworkClock::Private::removal(const QNNetworkClock& clock,
                                                        SyncCallbacks Private::*member,
                                                        std::uint64_t id) {
  return netclock::Subscription([weakSelf = clock.weak_from_this(), member, id] {
    const auto self = weakSelf.lock();
    if (!self) return;
    // Declared before the lock, so it is destroyed after the unlock: destroying a callback runs
    // the destructors of its captures, which must not happen under this mutex. self comes earlier
    // still, because the mutex lives inside the clock.
    std::shared_ptr<const SyncCompletion> removed;
    netclock::platform::MutexLock lock(self->d_->propertiesMutex);
    auto& callbacks = (*self->d_).*member;
    const auto found = std::find_if(callbacks.begin(), callbacks.end(),
                                    [id](const auto& entry) { return entry.first == id; });
    // A completion is already gone once completeWaits() has cleared the list.
    if (found == callbacks.end()) return;
    removed = std::move(found->second);
    callbacks.erase(found);
  });
}

// Copies both lists under the lock and calls the copies without it, so that a callback may itself
// register or cancel. Completions are cleared in the same locked step and so are taken once, while
// observers stay for the next report. All callbacks of one run get the same state.
void QNNetworkClock::Private::completeWaits(QNNetworkClock& clock) {
  Private& d = *clock.d_;
  SyncCallbacks due;
  {
    netclock::platform::MutexLock guard(d.propertiesMutex);
    // Within the room the registrations made: no allocation.
    due.swap(d.dueRoom);
    due.assign(d.completions.begin(), d.completions.end());
    due.insert(due.end(), d.syncObservers.begin(), d.syncObservers.end());
    d.completions.clear();
  }
  if (!due.empty()) {
    const netclock::ClockState now = clock.state();
    for (const auto& entry : due) (*entry.second)(now);
  }
  // Releases the callbacks while the lock is not held; clear() keeps the vector's capacity for
  // reuse.
  due.clear();
  netclock::platform::MutexLock guard(d.propertiesMutex);
  // A callback that registered meanwhile may have given dueRoom larger room of its own. The bigger
  // of the two is kept: with 4 here and 8 there, nothing is swapped.
  if (due.capacity() > d.dueRoom.capacity()) d.dueRoom.swap(due);
}

// Success is tested before the deadline, so a timeout of zero still reports a synchronised clock,
// and a report that arrives during the last slice counts.
netclock::SyncResult QNNetworkClock::waitForSync(std::chrono::duration<double> timeout) {
  struct Signal {
    netclock::platform::Mutex mutex;
    netclock::platform::ConditionVariable changed;
    bool done GUARDED_BY(mutex) = false;
  };
  using namespace std::chrono;
  constexpr nanoseconds kSlice = milliseconds(50);
  constexpr double kLongestWait = 365.0 * 24 * 3600;
  // NaN and negative times wait not at all; longer ones than a year wait a year.
  double seconds = timeout.count();
  if (!(seconds > 0)) seconds = 0;
  // Clamping comes before the cast because a huge or infinite double does not fit the integer
  // count. A year is 31,536,000 s, about 3.2e16 ns, well within 64 bits.
  const auto wait = duration_cast<nanoseconds>(duration<double>(std::min(seconds, kLongestWait)));
  const nanoseconds deadline = netclock::platform::monotonicNow() + wait;
  // Without memory for the shared signal, nor for the completion, each slice waits
  // whole on one of its own that nothing wakes early.
  Signal unshared;
  std::shared_ptr<Signal> shared;
  netclock::Subscription completion;
  netclock::platform::unlessOutOfMemory("clock", "out of memory: a wait wakes only by slices", [&] {
    shared = std::make_shared<Signal>();
    // The lambda owns a share of the signal, since completeWaits() may still hold a copy of the
    // completion when this wait has returned.
    completion = whenSynchronized([shared](const netclock::ClockState&) {
      netclock::platform::MutexLock lock(shared->mutex);
      shared->done = true;
      shared->changed.notify_all();
    });
  });
  Signal* const signal = shared ? shared.get() : &unshared;
  netclock::SyncResult result;
  for (;;) {
    if (isSynchronized()) {
      result.status = netclock::SyncStatus::Synchronized;
      break;
    }
    if (!d_->started.load(std::memory_order_acquire)) {
      result.status = netclock::SyncStatus::NotStarted;
      result.detail = "the clock is new or was reset since";
      break;
    }
    const QNServerListProgress progress = d_->currentProgress();
    if (auto final = netclock::clock::finalStatus(progress, d_->currentListProblem())) {
      result.status = final->status;
      result.detail = std::move(final->detail);
      break;
    }
    const nanoseconds left = deadline - netclock::platform::monotonicNow();
    if (left <= nanoseconds(0)) {
      auto reason = netclock::clock::unsynchronizedStatus(progress, timeAssociations(),
                                                          netclock::authenticatedOnly(), state());
      result.status = reason.status;
      result.detail = std::move(reason.detail);
      break;
    }
    // A wait of 120 ms takes slices of at most 50, 50 and 20 ms; after each one all the conditions
    // are tested afresh.
    const nanoseconds slice = std::min(left, kSlice);
    if (!netclock::platform::services().mainLoop->driveOnce(slice)) {
      netclock::platform::MutexLock lock(signal->mutex);
      // done is read under the mutex that the completion sets it under, so a wake-up just before
      // the wait is not lost. A spurious wake-up merely starts the next pass early.
      if (!signal->done) signal->changed.wait_for(lock, slice);
    }
  }
  result.state = state();
  return result;
}

QNServerListProgress QNNetworkClock::Private::currentProgress() const {
  netclock::platform::MutexLock guard(propertiesMutex);
  // Until the newest build reports, what is stored belongs to an older one.
  if (progressGeneration != pool.generation()) return QNServerListProgress{};
  return progress;
}

std::string QNNetworkClock::Private::currentListProblem() const {
  netclock::platform::MutexLock guard(propertiesMutex);
  // The same test as in currentProgress(), so that an older build's problem is not reported for a
  // newer one.
  if (progressGeneration != pool.generation()) return {};
  return listProblem;
}

netclock::SyncResult netclock::wait_for_sync(std::chrono::duration<double> timeout) {
  return QNNetworkClock::sharedNetworkClock()->waitForSync(timeout);
}
