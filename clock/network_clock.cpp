// QNNetworkClock: the pool, the network offset, the saved offset and the reports.
#include "netclock/network_clock.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "clock/association_pool.h"
#include "clock/clock_private.h"
#include "netclock/notification_center.h"
#include "netclock/settings.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/no_destructor.h"
#include "platform/services.h"
#include "platform/time_source.h"
#include "platform/user_defaults.h"

extern "C" const char* const kQNNetworkTimeSyncCompleteNotification =
    "kQNNetworkTimeSyncCompleteNotification";

namespace {

// The standard-defaults key of the saved offset.
constexpr const char* kTimeOffsetKey = "kTimeOffsetKey";

// Read on every network-time call that finds no trusted association.
const std::atomic<double>& savedOffsetCell() {
  static const std::atomic<double>& cell =
      netclock::platform::UserDefaults::standardDoubleCell(kTimeOffsetKey);
  return cell;
}

// A trusted report: its offset is saved, and the first after a start is announced.
void saveAndAnnounce(QNNetworkClock& clock, const QNNetAssociation& association) {
  const QNNetAssociation::Reading reading = association.reading();
  if (!reading.active || !reading.trusty) return;
  // In authenticated-only mode only an authenticated server's offset is kept.
  if (netclock::authenticatedOnly() && !association.authenticated()) return;
  netclock::platform::UserDefaults::standard()->setDouble(kTimeOffsetKey, reading.offset);
  if (!clock.isSynchronized()) {
    netclock::NotificationCenter::defaultCenter().postNotificationName(
        kQNNetworkTimeSyncCompleteNotification);
    clock.setIsSynchronized(true);
  }
}

}  // namespace

const std::shared_ptr<QNNetworkClock>& QNNetworkClock::sharedNetworkClock() {
  static netclock::platform::NoDestructor<std::shared_ptr<QNNetworkClock>> shared(init());
  return *shared;
}

std::shared_ptr<QNNetworkClock> QNNetworkClock::init() {
  return std::make_shared<QNNetworkClock>(ConstructionKey{});
}

QNNetworkClock::QNNetworkClock(ConstructionKey) : d_(std::make_unique<Private>()) {}

QNNetworkClock::~QNNetworkClock() {
  netclock::NotificationCenter::defaultCenter().removeObserver(this);
}

void QNNetworkClock::reset() {
  // First, so that a build still running appends nothing after the pool is emptied.
  d_->pool.supersedeBuilds();
  setIsSynchronized(false);
  finishAssociations();
  // Released here, outside the pool's lock: the last owner destroys them.
  Associations removed = d_->pool.clear();
}

// The mean offset of the trusted associations met first in sort order, and how many
// they are; the untrusted ones the walk removed are finished here.
std::pair<int, double> QNNetworkClock::Private::trustedMean() {
  if (pool.size() == 0) return {0, 0.0};
  try {
    netclock::clock::OffsetWalk walk = pool.walk();
    for (const auto& association : walk.pruned) association->finish();
    if (walk.trusted > 0) return {walk.trusted, walk.sum / walk.trusted};
  } catch (const std::bad_alloc&) {
    // A pool too large to walk without memory answers as if nothing were trusted.
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: the pool could not be walked");
  }
  return {0, 0.0};
}

double QNNetworkClock::networkOffset() {
  const auto [trusted, mean] = d_->trustedMean();
  if (trusted > 0) return mean;
  if (!shouldUseSavedSynchronizedTime()) return 0.0;
  return savedOffsetCell().load(std::memory_order_relaxed);
}

netclock::ClockState QNNetworkClock::state() {
  netclock::ClockState state;
  state.synchronized = isSynchronized();
  const auto [trusted, mean] = d_->trustedMean();
  state.trusted = trusted;
  if (trusted > 0) {
    state.source = netclock::OffsetSource::Network;
    state.offset = mean;
  } else if (const auto saved = savedOffset(); saved && shouldUseSavedSynchronizedTime()) {
    state.source = netclock::OffsetSource::Saved;
    state.offset = *saved;
  }
  return state;
}

netclock::Subscription QNNetworkClock::addReportObserver(ReportObserver observer) {
  auto shared = std::make_shared<const ReportObserver>(std::move(observer));
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  const std::uint64_t id = ++d_->lastObserverId;
  d_->reportObservers.emplace_back(id, std::move(shared));
  return netclock::Subscription([weakSelf = weak_from_this(), id] {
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

QNNetworkClock::Date QNNetworkClock::networkTime() {
  const double offset = networkOffset();
  const Date now = netclock::platform::wallDateNow();
  if (!std::isfinite(offset)) return now;
  return now - std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(offset));
}

void QNNetworkClock::finishAssociations() {
  for (const auto& association : d_->pool.copy()) {
    if (!association) continue;
    association->setDelegate({});
    association->finish();
  }
  netclock::NotificationCenter::defaultCenter().removeObserver(this);
}

void QNNetworkClock::synchronize() {
  reset();
  try {
    watchWallClock();
    auto self = shared_from_this();
    const std::uint64_t generation = d_->pool.generation();
    netclock::platform::services().dispatch->runOperation(
        [self, generation] { Private::buildPool(*self, generation); });
  } catch (const std::exception&) {
    // Without memory for the operation the pool stays empty: the saved offset answers.
    netclock::platform::logMessage(netclock::LogLevel::Error, "clock",
                                   "out of memory: synchronisation could not start");
  }
}

void QNNetworkClock::netAssociationDidFinishGetTime(
    const std::shared_ptr<QNNetAssociation>& association) {
  if (!association) return;
  saveAndAnnounce(*this, *association);
  std::vector<std::shared_ptr<const ReportObserver>> observers;
  {
    netclock::platform::MutexLock guard(d_->propertiesMutex);
    for (const auto& entry : d_->reportObservers) observers.push_back(entry.second);
  }
  for (const auto& observer : observers) (*observer)(association);
}

void QNNetworkClock::watchWallClock() {
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  if (d_->wallClockWatch) return;
  std::weak_ptr<QNNetworkClock> weakSelf = weak_from_this();
  d_->wallClockWatch = netclock::platform::services().wallClock->watch([weakSelf](double step) {
    if (auto self = weakSelf.lock()) self->wallClockWasSet(step);
  });
}

// Carries network time across a setting of the local clock: the offset grows by
// the step, and the pool, whose samples predate the step, is built anew.
void QNNetworkClock::wallClockWasSet(double stepSeconds) {
  if (!isAutoSynchronizedWhenUserChangeLocalTime()) return;
  const double carried = networkOffset() + stepSeconds;
  netclock::platform::UserDefaults::standard()->setDouble(kTimeOffsetKey, carried);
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
}

QNNetworkClock::SortDescriptors QNNetworkClock::sortDescriptors() const {
  return d_->pool.descriptors();
}

void QNNetworkClock::setSortDescriptors(SortDescriptors descriptors) {
  d_->pool.setDescriptors(std::move(descriptors));
}

std::shared_ptr<QNSortDescriptor> QNNetworkClock::dispersionSortDescriptor() const {
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  return d_->dispersionSortDescriptor;
}

void QNNetworkClock::setDispersionSortDescriptor(std::shared_ptr<QNSortDescriptor> descriptor) {
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  d_->dispersionSortDescriptor.swap(descriptor);
}

std::shared_ptr<netclock::DispatchQueue> QNNetworkClock::associationDelegateQueue()
    const {
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  return d_->associationDelegateQueue;
}

void QNNetworkClock::setAssociationDelegateQueue(
    std::shared_ptr<netclock::DispatchQueue> queue) {
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  d_->associationDelegateQueue.swap(queue);
}

std::optional<double> QNNetworkClock::savedOffset() const {
  const auto defaults = netclock::platform::UserDefaults::standard();
  if (!defaults->hasDouble(kTimeOffsetKey)) return std::nullopt;
  return defaults->doubleForKey(kTimeOffsetKey);
}

QNServerListProgress QNNetworkClock::serverListProgress() const {
  netclock::platform::MutexLock guard(d_->propertiesMutex);
  return d_->progress;
}

netclock::network_clock::time_point netclock::network_clock::now() noexcept {
  return NetworkClock::networkDate();
}
