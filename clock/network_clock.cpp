// QNNetworkClock: the pool, the network offset, the saved offset and the reports.
#include "netclock/network_clock.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <new>

#include "clock/association_pool.h"
#include "clock/clock_private.h"
#include "netclock/notification_center.h"
#include "netclock/settings.h"
#include "platform/dispatch.h"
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

double QNNetworkClock::networkOffset() {
  if (d_->pool.size() != 0) {
    try {
      netclock::clock_detail::OffsetWalk walk = d_->pool.walk();
      for (const auto& association : walk.pruned) association->finish();
      if (walk.trusted > 0) return walk.sum / walk.trusted;
    } catch (const std::bad_alloc&) {
      // A pool too large to walk without memory answers as if nothing were trusted.
    }
  }
  if (!shouldUseSavedSynchronizedTime()) return 0.0;
  return savedOffsetCell().load(std::memory_order_relaxed);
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
  }
}

void QNNetworkClock::netAssociationDidFinishGetTime(
    const std::shared_ptr<QNNetAssociation>& association) {
  if (!association) return;
  const QNNetAssociation::Reading reading = association->reading();
  if (!reading.active || !reading.trusty) return;
  if (netclock::authenticatedOnly() && !association->authenticated()) return;
  netclock::platform::UserDefaults::standard()->setDouble(kTimeOffsetKey, reading.offset);
  if (!isSynchronized()) {
    netclock::NotificationCenter::defaultCenter().postNotificationName(
        kQNNetworkTimeSyncCompleteNotification);
    setIsSynchronized(true);
  }
}

void QNNetworkClock::watchWallClock() {
  std::lock_guard guard(d_->propertiesMutex);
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

void QNNetworkClock::setIsAutoSynchronizedWhenUserChangeLocalTime(bool value) {
  isAutoSynchronizedWhenUserChangeLocalTime_.store(value, std::memory_order_relaxed);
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
  std::lock_guard guard(d_->propertiesMutex);
  return d_->dispersionSortDescriptor;
}

void QNNetworkClock::setDispersionSortDescriptor(std::shared_ptr<QNSortDescriptor> descriptor) {
  std::lock_guard guard(d_->propertiesMutex);
  d_->dispersionSortDescriptor.swap(descriptor);
}

std::shared_ptr<netclock::platform::DispatchQueue> QNNetworkClock::associationDelegateQueue()
    const {
  std::lock_guard guard(d_->propertiesMutex);
  return d_->associationDelegateQueue;
}

void QNNetworkClock::setAssociationDelegateQueue(
    std::shared_ptr<netclock::platform::DispatchQueue> queue) {
  std::lock_guard guard(d_->propertiesMutex);
  d_->associationDelegateQueue.swap(queue);
}

std::optional<double> QNNetworkClock::savedOffset() const {
  const auto defaults = netclock::platform::UserDefaults::standard();
  if (!defaults->hasDouble(kTimeOffsetKey)) return std::nullopt;
  return defaults->doubleForKey(kTimeOffsetKey);
}

QNServerListProgress QNNetworkClock::serverListProgress() const {
  std::lock_guard guard(d_->propertiesMutex);
  return d_->progress;
}
