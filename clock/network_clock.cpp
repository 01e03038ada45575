// SPDX-License-Identifier: MIT
// QNNetworkClock: the pool, the selection and the model it publishes, the saved
// offset and the reports.
#include "netclock/network_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock/association_pool.h"
#include "clock/clock_model.h"
#include "clock/clock_private.h"
#include "clock/poll_plan.h"
#include "netclock/notification_center.h"
#include "netclock/settings.h"
#include "ntp/nts_clock_link.h"
#include "ntp/poll_link.h"
#include "platform/fork_generation.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/run_loop.h"
#include "platform/services.h"
#include "platform/time_source.h"
#include "platform/user_defaults.h"

extern "C" const char* const kQNNetworkTimeSyncCompleteNotification =
    "kQNNetworkTimeSyncCompleteNotification";

namespace {

// The standard-defaults keys of the saved offset, of when it was saved (seconds since
// 1970 by the local clock), of whether it came from an authenticated association
// (1.0 or 0.0) and of its rate (seconds per second). The offset stays a double of its
// own, for readers that know only it; the four are written in one transaction.
constexpr const char* kTimeOffsetKey = "kTimeOffsetKey";
constexpr const char* kTimeOffsetSavedAtKey = "kTimeOffsetSavedAtKey";
constexpr const char* kTimeOffsetAuthenticatedKey = "kTimeOffsetAuthenticatedKey";
constexpr const char* kTimeOffsetRateKey = "kTimeOffsetRateKey";

// The cell of a key of the saved offset, found once. Not a function's static: its first
// use opens the defaults file, and a fork meanwhile would leave the child waiting for it.
const std::atomic<double>& cellOf(std::atomic<const std::atomic<double>*>& found, const char* key) {
  const std::atomic<double>* cell = found.load(std::memory_order_acquire);
  if (cell == nullptr) {
    cell = &netclock::platform::UserDefaults::standardDoubleCell(key);
    found.store(cell, std::memory_order_release);
  }
  return *cell;
}

// Read on every network-time call that finds no trusted association.
const std::atomic<double>& savedOffsetCell() {
  static std::atomic<const std::atomic<double>*> found{nullptr};
  return cellOf(found, kTimeOffsetKey);
}

const std::atomic<double>& savedAuthenticatedCell() {
  static std::atomic<const std::atomic<double>*> found{nullptr};
  return cellOf(found, kTimeOffsetAuthenticatedKey);
}

double secondsSince1970(QNNetworkClock::Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// Why the last save of the offset failed; empty after a success. state() reads it
// on the host's threads, so fork() takes its lock.
struct SaveFailure {
  netclock::platform::Mutex mutex;
  netclock::platform::ForkLock forkLock{mutex, netclock::platform::ForkLockRank::kLeaf};
  std::string text GUARDED_BY(mutex);
};

SaveFailure& saveFailure() {
  static netclock::platform::NoDestructor<SaveFailure> failure;
  return *failure;
}

// Made when the library is loaded: state() may be called in a child forked while
// another thread made it.
const bool saveFailureMadeAtLoad = (saveFailure(), true);

std::string lastSaveFailure() {
  static_cast<void>(saveFailureMadeAtLoad);
  SaveFailure& failure = saveFailure();
  netclock::platform::MutexLock guard(failure.mutex);
  return failure.text;
}

// A save that fails is said once, until one succeeds again.
void saveOffset(double offset, double rate, bool authenticated) {
  const auto defaults = netclock::platform::UserDefaults::standard();
  const std::pair<std::string_view, double> record[] = {
      {kTimeOffsetKey, offset},
      {kTimeOffsetSavedAtKey, secondsSince1970(netclock::platform::wallDateNow())},
      {kTimeOffsetAuthenticatedKey, authenticated ? 1.0 : 0.0},
      {kTimeOffsetRateKey, rate}};
  const bool saved = defaults->setDoubles(record);
  std::string why = saved ? std::string() : defaults->lastWriteFailure();
  if (!saved && why.empty()) why = "the defaults store refused it";
  bool first = false;
  {
    SaveFailure& failure = saveFailure();
    netclock::platform::MutexLock guard(failure.mutex);
    first = !saved && failure.text.empty();
    failure.text = why;
  }
  if (first) {
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "the offset could not be saved: " + why);
  }
}

}  // namespace

const std::shared_ptr<QNNetworkClock>& QNNetworkClock::sharedNetworkClock() {
  static netclock::platform::NoDestructor<std::shared_ptr<QNNetworkClock>> shared(init());
  return *shared;
}

namespace {

// Made when the library is loaded: a first use on one of the host's threads while
// another forks would leave the child the shared clock half made, and the child's
// first use would wait for it for good.
[[maybe_unused]] const bool sharedClockMadeAtLoad = (QNNetworkClock::sharedNetworkClock(), true);

}  // namespace

std::shared_ptr<QNNetworkClock> QNNetworkClock::init() {
  return std::make_shared<QNNetworkClock>(ConstructionKey{});
}

QNNetworkClock::QNNetworkClock(ConstructionKey) : d_(std::make_unique<Private>(*this)) {}

QNNetworkClock::~QNNetworkClock() {
  netclock::NotificationCenter::defaultCenter().removeObserver(this);
}

void QNNetworkClock::reset() {
  // First, so that a build still running appends nothing after the pool is emptied.
  d_->pool.supersedeBuilds();
  d_->started.store(false, std::memory_order_release);
  // The superseded buildings' look-ups are cancelled on the loop, which owns them;
  // until then they add nothing.
  try {
    netclock::platform::services().mainLoop->post([weakSelf = weak_from_this()] {
      if (const auto clock = weakSelf.lock()) clock->d_->dropSupersededBuilds();
    });
  } catch (const std::exception&) {
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: look-ups of a reset pool run on");
  }
  setIsSynchronized(false);
  finishAssociations();
  // Released here, outside the pool's lock: the last owner destroys them.
  Associations removed = d_->pool.clear();
  d_->forgetAgreedLine();
  d_->republish();
}

namespace {

double monotonicSeconds(std::int64_t nanoseconds) {
  return static_cast<double>(nanoseconds) * 1e-9;
}

std::int64_t nanosecondsOf(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Beyond a million years an offset can only be a corrupt saved value: the local
// time answers, as for one that is not finite.
bool usableOffset(double offset) {
  constexpr double kLargestOffsetSeconds = 3.2e13;
  return std::fabs(offset) < kLargestOffsetSeconds;
}

// The selection's view of a candidate at the instant now.
netclock::clock::Candidate weighed(const netclock::ntp::SourceModel& model, double now) {
  return {netclock::ntp::offsetAt(model, now),
          netclock::ntp::boundAt(model, now),
          model.jitter,
          model.rate,
          netclock::ntp::rateTolerance(model),
          std::max(0.0, now - model.sampleTime)};
}

// The combined line of an agreed selection, as the model publishes it.
netclock::clock::ClockModel agreedModel(
    std::int64_t nowNs, const netclock::clock::Selection& selection,
    const std::vector<netclock::clock::PoolCandidate>& candidates) {
  const netclock::clock::Combination& line = selection.combined;
  netclock::clock::ClockModel model;
  model.referenceNs = nowNs;
  model.networkAtReferenceNs = nowNs - std::llround(line.offset * 1e9);
  model.scaledRate = netclock::clock::scaledRateOf(line.rate);
  model.bound = line.bound;
  model.rateError = line.rateError;
  model.survivors = static_cast<std::int32_t>(selection.survivors.size());
  model.candidates = static_cast<std::int32_t>(candidates.size());
  model.selection = selection.state;
  model.network = true;
  model.authenticated = true;
  for (const std::size_t i : selection.survivors) {
    model.authenticated = model.authenticated && candidates[i].model.authenticated;
  }
  return model;
}

}  // namespace

bool QNNetworkClock::Private::Selected::survives(const QNNetAssociation& association) const {
  if (selection.state != netclock::SelectionState::Agreed) return false;
  return std::any_of(selection.survivors.begin(), selection.survivors.end(), [&](std::size_t i) {
    return candidates[i].association.get() == &association;
  });
}

QNNetworkClock::Private::Selected QNNetworkClock::Private::selectNow() {
  Selected selected;
  selected.generation = pool.generation();
  selected.nowNs = netclock::platform::monotonicNow().count();
  const double now = monotonicSeconds(selected.nowNs);
  try {
    netclock::clock::PoolWalk walk = pool.walk(now);
    for (const auto& association : walk.pruned) association->finish();
    selected.candidates = std::move(walk.candidates);
    std::vector<netclock::clock::Candidate> candidates;
    candidates.reserve(selected.candidates.size());
    for (const auto& candidate : selected.candidates) {
      candidates.push_back(weighed(candidate.model, now));
    }
    selected.selection = netclock::clock::select(candidates);
    if (selected.selection.state == netclock::SelectionState::Agreed &&
        awaitsOthers(selected.selection, selected.candidates.size())) {
      selected.selection.state = netclock::SelectionState::AwaitingOthers;
    }
  } catch (const std::bad_alloc&) {
    // A pool too large to walk without memory answers as if nothing were trusted.
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: the pool could not be walked");
    selected.candidates.clear();
    selected.selection = {};
  }
  return selected;
}

// No single server sets the time while the pool has another that may yet answer;
// nor does a cluster that still holds an outlier while there is room for candidates
// that would let clustering drop it.
bool QNNetworkClock::Private::awaitsOthers(const netclock::clock::Selection& selection,
                                           std::size_t candidates) const {
  if (selection.survivors.size() >= 2 && !selection.outlierKept) return false;
  const std::size_t possible = possibleCandidates();
  if (selection.survivors.size() < 2 && possible != 1) return true;
  return selection.outlierKept && candidates < netclock::clock::kMaximumCandidates &&
         possible > candidates;
}

std::shared_ptr<QNNetAssociation> QNNetworkClock::Private::firstSurvivor(
    const Selected& selected) const {
  for (const auto& member : pool.copy()) {
    if (member && selected.survives(*member)) return member;
  }
  return nullptr;
}

void QNNetworkClock::Private::publish(Selected selected) {
  netclock::platform::MutexLock guard(modelMutex);
  // A reset (or a new pool) came between the selection and now: it is out of date.
  if (selected.generation != pool.generation()) selected = selectNow();
  netclock::clock::ClockModel next;
  if (selected.selection.state == netclock::SelectionState::Agreed) {
    next = agreedModel(selected.nowNs, selected.selection, selected.candidates);
    lastAgreed = next;
  } else if (lastAgreed) {
    next = netclock::clock::heldOver(*lastAgreed, selected.nowNs, selected.selection.state,
                                     static_cast<std::int32_t>(selected.candidates.size()));
  } else {
    next.referenceNs = selected.nowNs;
    next.selection = selected.selection.state;
    next.candidates = static_cast<std::int32_t>(selected.candidates.size());
  }
  model.publish(next);
}

void QNNetworkClock::Private::forgetAgreedLine() {
  netclock::platform::MutexLock guard(modelMutex);
  lastAgreed.reset();
}

bool QNNetworkClock::Private::lineAnswers(
    const netclock::clock::NetworkLine& published) const noexcept {
  return published.network && isSynchronized.load(std::memory_order_acquire) &&
         (published.authenticated || !netclock::authenticatedOnly());
}

double QNNetworkClock::Private::fallbackOffset() const {
  if (!savedOffsetAnswers()) return 0.0;
  return savedOffsetCell().load(std::memory_order_relaxed);
}

// The saved offset answers while nothing is trusted, unless it is switched off, or
// the clock takes authenticated time only and the saved offset was not.
bool QNNetworkClock::Private::savedOffsetAnswers() const {
  if (!shouldUseSavedSynchronizedTime.load(std::memory_order_relaxed)) return false;
  return !netclock::authenticatedOnly() ||
         savedAuthenticatedCell().load(std::memory_order_relaxed) == 1.0;
}

// The members that may become candidates: in authenticated-only mode the NTS ones.
namespace {

// Whether the association may yet give a candidate offset: not one that its server
// refused for good, nor one whose server has not answered its first request in time
// or any of its last eight (until it answers again), nor an NTS association whose
// last key exchange failed (until it runs again), nor, in authenticated-only mode, a
// plain one.
bool mayBecomeCandidate(const QNNetAssociation& association, bool authenticatedOnly) {
  if (!netclock::ntp::mayYetAnswer(netclock::ntp::PollLink::reach(association))) return false;
  const netclock::ReplyFate fate = association.replyFate();
  if (fate == netclock::ReplyFate::KissDeny || fate == netclock::ReplyFate::KissRestrict) {
    return false;
  }
  if (authenticatedOnly && association.keyExchangeFate().empty()) return false;
  return association.authenticated() ||
         !netclock::ntp::NtsClockLink::keyExchangeFailed(association);
}

}  // namespace

// Polling follows the selection: after each report the associations that the
// selection needs, and a few spares, keep polling, and the rest pause until too few
// survive (clock/poll_plan.h). What the plan reads of each member is here.
namespace {

netclock::clock::PollMember pollMemberOf(const QNNetAssociation& association,
                                         bool authenticatedOnly) {
  const QNNetAssociation::Reading reading = association.reading();
  const netclock::ntp::Reach reach = netclock::ntp::PollLink::reach(association);
  netclock::clock::PollMember member;
  member.silentLately = netclock::ntp::silentLately(reach);
  member.usable = reading.active && reading.trusty && netclock::ntp::reachable(reach) &&
                  !member.silentLately && (!authenticatedOnly || association.authenticated());
  member.mayYetAnswer = mayBecomeCandidate(association, authenticatedOnly);
  member.polled = netclock::ntp::PollLink::polled(association);
  member.rank = association.serverFacts().errorBound;
  return member;
}

void steerPolling(const QNNetworkClock::Associations& pool, std::size_t survivors) {
  const bool authenticatedOnly = netclock::authenticatedOnly();
  std::vector<QNNetAssociation*> members;
  std::vector<netclock::clock::PollMember> seen;
  for (const auto& association : pool) {
    if (!association) continue;
    members.push_back(association.get());
    seen.push_back(pollMemberOf(*association, authenticatedOnly));
  }
  const std::vector<bool> polled = netclock::clock::planPolls(seen, survivors);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (polled[i] != seen[i].polled) netclock::ntp::PollLink::setPolled(*members[i], polled[i]);
  }
}

}  // namespace

std::size_t QNNetworkClock::Private::possibleCandidates() const {
  const bool authenticatedOnly = netclock::authenticatedOnly();
  const auto members = pool.copy();
  std::size_t count = 0;
  for (const auto& association : members) {
    if (association && mayBecomeCandidate(*association, authenticatedOnly)) ++count;
  }
  // A build still appending may bring more: the first reply can come before the
  // second address is in the pool.
  return count + netclock::clock::associationsToCome(currentProgress(), members.size());
}

double QNNetworkClock::networkOffset() {
  const netclock::clock::NetworkLine published = d_->model.line();
  if (!d_->lineAnswers(published)) return d_->fallbackOffset();
  const std::int64_t wall = nanosecondsOf(netclock::platform::wallClockNow());
  const std::int64_t network =
      netclock::clock::networkNanosecondsAt(published, netclock::platform::monotonicNow().count());
  return static_cast<double>(wall - network) * 1e-9;
}

netclock::ClockState QNNetworkClock::state() {
  netclock::ClockState state;
  state.synchronized = isSynchronized();
  const netclock::clock::ClockModel published = d_->model.load();
  state.selection = published.selection;
  state.candidates = published.candidates;
  state.awaitingMainLoop =
      d_->started.load(std::memory_order_acquire) &&
      d_->loopSeenGeneration.load(std::memory_order_acquire) != d_->pool.generation();
  const bool lineAnswers = d_->lineAnswers(published);
  if (lineAnswers) {
    const std::int64_t wall = nanosecondsOf(netclock::platform::wallClockNow());
    const std::int64_t monotonic = netclock::platform::monotonicNow().count();
    state.source = netclock::OffsetSource::Network;
    state.offset =
        static_cast<double>(wall - netclock::clock::networkNanosecondsAt(published, monotonic)) *
        1e-9;
    state.errorBound = netclock::clock::boundAt(published, monotonic);
    state.trusted = published.survivors;
    state.holdover = published.holdover;
  }
  // Without memory the saved record (see savedOffsetRecord) and the texts are left
  // out; the offset and its source stay whole.
  state.saved = savedOffsetRecord();
  if (!lineAnswers && state.saved && d_->savedOffsetAnswers()) {
    state.source = netclock::OffsetSource::Saved;
    state.offset = state.saved->offset;
  }
  netclock::platform::unlessOutOfMemory(
      "clock", "out of memory: the state lacks the defaults' texts", [&] {
        state.defaultsSetAside = netclock::platform::UserDefaults::standard()->setAsideFile();
        state.saveFailure = lastSaveFailure();
      });
  return state;
}

bool QNNetworkClock::agreesWithNetwork(const QNNetAssociation& association) {
  const QNNetAssociation::Reading reading = association.reading();
  if (!reading.active || !reading.trusty) return false;
  if (netclock::authenticatedOnly() && !association.authenticated()) return false;
  return d_->selectNow().survives(association);
}

// The subscription is made before the observer is registered, so that memory running
// out leaves nothing registered: the subscription answered is then empty.
netclock::Subscription QNNetworkClock::addReportObserver(ReportObserver observer) {
  try {
    auto shared = std::make_shared<const ReportObserver>(std::move(observer));
    const std::uint64_t id = d_->nextObserverId();
    netclock::Subscription subscription = Private::reportObserverRemoval(*this, id);
    netclock::platform::MutexLock guard(d_->propertiesMutex);
    d_->reportObservers.emplace_back(id, std::move(shared));
    return subscription;
  } catch (const std::bad_alloc&) {
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: a report observer was not registered");
    return {};
  }
}

netclock::Subscription QNNetworkClock::Private::reportObserverRemoval(const QNNetworkClock& clock,
                                                                      std::uint64_t id) {
  return netclock::Subscription([weakSelf = clock.weak_from_this(), id] {
    const auto self = weakSelf.lock();
    if (!self) return;
    std::shared_ptr<const ReportObserver> removed;
    netclock::platform::MutexLock lock(self->d_->propertiesMutex);
    auto& observers = self->d_->reportObservers;
    const auto found = std::find_if(observers.begin(), observers.end(),
                                    [id](const auto& entry) { return entry.first == id; });
    if (found == observers.end()) return;
    removed = std::move(found->second);
    observers.erase(found);
  });
}

// The shared clock is never destroyed: its state is found once, not through the
// shared pointer on every read.
QNNetworkClock::Date QNNetworkClock::sharedNetworkTime() {
  // Constant-initialised, so no guard of the C++ runtime is taken here: any thread
  // that finds it empty stores the same value.
  static std::atomic<Private*> shared{nullptr};
  Private* d = shared.load(std::memory_order_acquire);
  if (d == nullptr) [[unlikely]] {
    d = sharedNetworkClock()->d_.get();
    shared.store(d, std::memory_order_release);
  }
  return d->networkTime();
}

QNNetworkClock::Date QNNetworkClock::networkTime() {
  return d_->networkTime();
}

QNNetworkClock::Date QNNetworkClock::Private::networkTime() {
  if (model.network()) {
    // The clock first, the line after: the loads of the line then run beside the
    // arithmetic instead of ahead of a clock read that waits for them. A line
    // published in between is as good at this instant.
    const std::int64_t monotonic = netclock::platform::monotonicNow().count();
    const netclock::clock::NetworkLine published = model.line();
    if (lineAnswers(published)) {
      const std::int64_t network = netclock::clock::networkNanosecondsAt(published, monotonic);
      return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(network)));
    }
  }
  const double offset = fallbackOffset();
  const Date now = netclock::platform::wallDateNow();
  if (offset == 0.0 || !usableOffset(offset)) return now;
  return now - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(offset));
}

void QNNetworkClock::finishAssociations() {
  // Member by member, which needs no memory: a reset must finish them all.
  for (std::size_t i = 0; const auto association = d_->pool.at(i); ++i) {
    association->setDelegate({});
    association->finish();
  }
  netclock::NotificationCenter::defaultCenter().removeObserver(this);
  d_->republish();
}

void QNNetworkClock::synchronize() {
  reset();
  d_->started.store(true, std::memory_order_release);
  try {
    watchWallClock();
    const std::uint64_t generation = d_->pool.generation();
    // Tells state() that some thread drives the main run loop.
    netclock::platform::services().mainLoop->post([weakSelf = weak_from_this(), generation] {
      if (const auto clock = weakSelf.lock()) {
        clock->d_->loopSeenGeneration.store(generation, std::memory_order_release);
      }
    });
    d_->postBuild(generation);
  } catch (const std::exception&) {
    // Without memory for the operation the pool stays empty: the saved offset answers.
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: synchronisation could not start");
  }
}

// Only a report that survives the selection is kept: its own offset is saved, and
// the first after a start is announced. Then the clock publishes its model of the
// same selection.
void QNNetworkClock::netAssociationDidFinishGetTime(
    const std::shared_ptr<QNNetAssociation>& association) {
  if (!association) return;
  const bool wasSynchronized = isSynchronized();
  Private::Selected selected = d_->selectNow();
  const QNNetAssociation::Reading reading = association->reading();
  const bool admitted = reading.active && reading.trusty &&
                        (!netclock::authenticatedOnly() || association->authenticated());
  std::shared_ptr<QNNetAssociation> agreeing =
      admitted && selected.survives(*association) ? association : nullptr;
  // Until the clock is synchronised, news from an untrusted association (a key
  // exchange that failed, say) may let another one's earlier report agree now. A
  // trusted report outside the agreeing set saves nothing, whatever the others say.
  // Each step that needs memory is done or left on its own: without memory the report
  // still publishes, and a clock that turned synchronised still tells its waiters.
  if (!agreeing && !wasSynchronized && !reading.trusty) {
    netclock::platform::unlessOutOfMemory("clock",
                                          "out of memory: an earlier report was not weighed again",
                                          [&] { agreeing = d_->firstSurvivor(selected); });
  }
  if (agreeing) {
    netclock::platform::unlessOutOfMemory("clock", "out of memory: the offset was not saved", [&] {
      saveOffset(agreeing->offset(), selected.selection.combined.rate, agreeing->authenticated());
    });
    if (agreeing->authenticated()) netclock::ntp::NtsClockLink::authenticatedSynchronisation();
    if (!isSynchronized()) {
      netclock::NotificationCenter::defaultCenter().postNotificationName(
          kQNNetworkTimeSyncCompleteNotification);
      setIsSynchronized(true);
      // Key exchanges that the local clock's time failed may now run at network time.
      netclock::platform::unlessOutOfMemory(
          "clock", "out of memory: the key exchanges were not told of network time", [&] {
            for (const auto& member : timeAssociations()) {
              if (member) netclock::ntp::NtsClockLink::networkTimeArrived(*member);
            }
          });
    }
  }
  const std::size_t survivors = selected.selection.state == netclock::SelectionState::Agreed
                                    ? selected.selection.survivors.size()
                                    : 0;
  d_->publish(std::move(selected));
  if (!wasSynchronized && isSynchronized()) Private::completeWaits(*this);
  netclock::platform::unlessOutOfMemory("clock", "out of memory: the polls were not steered",
                                        [&] { steerPolling(d_->pool.copy(), survivors); });
  std::vector<std::shared_ptr<const ReportObserver>> observers;
  const auto copyObservers = [&] {
    netclock::platform::MutexLock guard(d_->propertiesMutex);
    for (const auto& entry : d_->reportObservers) observers.push_back(entry.second);
  };
  netclock::platform::unlessOutOfMemory(
      "clock", "out of memory: the report observers were not called", copyObservers);
  for (const auto& observer : observers) (*observer)(association);
}

void QNNetworkClock::watchWallClock() {
  {
    netclock::platform::MutexLock guard(d_->propertiesMutex);
    if (d_->wallClockWatch) return;
  }
  // Made outside the properties' lock: a watch holds locks that fork() takes, and is
  // made and destroyed with none of those held.
  std::weak_ptr<QNNetworkClock> weakSelf = weak_from_this();
  std::unique_ptr<netclock::platform::WallClockMonitor::Watch> watch =
      netclock::platform::services().wallClock->watch([weakSelf](double step) {
        if (auto self = weakSelf.lock()) self->wallClockWasSet(step);
      });
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  // Another thread's watch came first: this one is dropped once the lock is released.
  if (!d_->wallClockWatch) d_->wallClockWatch.swap(watch);
}

// Carries network time across a setting of the local clock: the saved offset grows
// by the step, and the pool, whose samples predate the step, is built anew.
void QNNetworkClock::wallClockWasSet(double stepSeconds) {
  if (!isAutoSynchronizedWhenUserChangeLocalTime()) return;
  const netclock::clock::NetworkLine published = d_->model.line();
  if (d_->lineAnswers(published)) {
    // The line is on the monotonic clock: the offset read now has the step in it.
    saveOffset(networkOffset(), netclock::clock::rateOf(published), published.authenticated);
  } else if (const auto saved = savedOffsetRecord(); saved && d_->savedOffsetAnswers()) {
    saveOffset(saved->offset + stepSeconds, saved->rate, saved->authenticated);
  } else {
    // Nothing answered: network time was the local time, and stays where it was.
    saveOffset(stepSeconds, 0.0, false);
  }
  synchronize();
}

bool QNNetworkClock::isSynchronized() const {
  return d_->isSynchronized.load(std::memory_order_acquire);
}

void QNNetworkClock::setIsSynchronized(bool value) {
  d_->isSynchronized.store(value, std::memory_order_release);
}

bool QNNetworkClock::shouldUseSavedSynchronizedTime() const {
  return d_->shouldUseSavedSynchronizedTime.load(std::memory_order_relaxed);
}

void QNNetworkClock::setShouldUseSavedSynchronizedTime(bool value) {
  d_->shouldUseSavedSynchronizedTime.store(value, std::memory_order_relaxed);
}

bool QNNetworkClock::isAutoSynchronizedWhenUserChangeLocalTime() const {
  return d_->isAutoSynchronizedWhenUserChangeLocalTime.load(std::memory_order_relaxed);
}

void QNNetworkClock::setIsAutoSynchronizedWhenUserChangeLocalTime(bool value) {
  d_->isAutoSynchronizedWhenUserChangeLocalTime.store(value, std::memory_order_relaxed);
}

std::recursive_mutex& QNNetworkClock::synchronizationLock() {
  return d_->synchronizationLock;
}

QNNetworkClock::Associations QNNetworkClock::timeAssociations() const {
  return d_->pool.copy();
}

void QNNetworkClock::setTimeAssociations(Associations associations) {
  Associations previous = d_->pool.replace(std::move(associations));
  d_->republish();
}

QNNetworkClock::SortDescriptors QNNetworkClock::sortDescriptors() const {
  return d_->pool.descriptors();
}

void QNNetworkClock::setSortDescriptors(SortDescriptors descriptors) {
  d_->pool.setDescriptors(std::move(descriptors));
  d_->republish();
}

std::shared_ptr<QNSortDescriptor> QNNetworkClock::dispersionSortDescriptor() const {
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  return d_->dispersionSortDescriptor;
}

void QNNetworkClock::setDispersionSortDescriptor(std::shared_ptr<QNSortDescriptor> descriptor) {
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  d_->dispersionSortDescriptor.swap(descriptor);
}

std::shared_ptr<netclock::DispatchQueue> QNNetworkClock::associationDelegateQueue() const {
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  return d_->associationDelegateQueue;
}

void QNNetworkClock::setAssociationDelegateQueue(std::shared_ptr<netclock::DispatchQueue> queue) {
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  d_->associationDelegateQueue.swap(queue);
}

std::optional<double> QNNetworkClock::savedOffset() const {
  std::optional<double> saved;
  netclock::platform::unlessOutOfMemory(
      "clock", "out of memory: the saved offset was not read", [&] {
        const auto defaults = netclock::platform::UserDefaults::standard();
        if (defaults->hasDouble(kTimeOffsetKey)) saved = defaults->doubleForKey(kTimeOffsetKey);
      });
  return saved;
}

// The four values of one save, read at one time.
std::optional<netclock::SavedOffset> QNNetworkClock::savedOffsetRecord() const {
  constexpr std::string_view keys[] = {kTimeOffsetKey, kTimeOffsetSavedAtKey,
                                       kTimeOffsetAuthenticatedKey, kTimeOffsetRateKey};
  std::vector<std::optional<double>> record;
  netclock::platform::unlessOutOfMemory(
      "clock", "out of memory: the saved offset was not read",
      [&] { record = netclock::platform::UserDefaults::standard()->doublesForKeys(keys); });
  if (record.empty() || !record[0]) return std::nullopt;
  netclock::SavedOffset saved;
  saved.offset = *record[0];
  if (record[1]) {
    saved.savedAt = Date{} + std::chrono::duration_cast<Date::duration>(
                                 std::chrono::duration<double>(*record[1]));
  }
  saved.authenticated = record[2] == 1.0;
  saved.rate = record[3].value_or(0.0);
  return saved;
}

QNServerListProgress QNNetworkClock::serverListProgress() const {
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  return d_->progress;
}

netclock::network_clock::time_point netclock::network_clock::now() noexcept {
  return NetworkClock::networkDate();
}
