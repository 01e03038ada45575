// SPDX-License-Identifier: MIT
// The notification centre: observers by name, posted synchronously on the posting
// thread. Thread-safe; no lock is held while an observer runs.
#ifndef NETCLOCK_NOTIFICATION_CENTER_H
#define NETCLOCK_NOTIFICATION_CENTER_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "netclock/export.h"

namespace netclock {

// A registration that ends when this object does (or at cancel()). Move-only; an
// empty one (default-made or moved from) holds nothing. Destroy it on any thread,
// but not from inside the handler it registered.
class NETCLOCK_API Subscription {
 public:
  Subscription() noexcept;
  explicit Subscription(std::function<void()> cancel) noexcept;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  void cancel() noexcept;
  explicit operator bool() const noexcept { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

class NETCLOCK_API NotificationCenter {
 public:
  using Handler = std::function<void(const std::string& name)>;

  // The process-wide centre, never destroyed.
  static NotificationCenter& defaultCenter();

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Registers handler for notifications named name, on behalf of observer (any
  // address that identifies the caller; it is never dereferenced).
  void addObserver(const void* observer, std::string name, Handler handler);
  // Registers handler for notifications named name until the subscription ends:
  //   auto synced = NotificationCenter::defaultCenter().subscribe(
  //       kQNNetworkTimeSyncCompleteNotification, [](const std::string&) { ... });
  [[nodiscard]] Subscription subscribe(std::string name, Handler handler);
  // Removes every registration of observer, or only those for one name.
  void removeObserver(const void* observer);
  void removeObserver(const void* observer, std::string_view name);
  // Runs the handlers registered for name, in registration order, on this thread.
  // A handler removed by an earlier handler of the same post does not run.
  void postNotificationName(std::string_view name);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace netclock

#endif
