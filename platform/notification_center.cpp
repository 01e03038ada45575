// SPDX-License-Identifier: MIT
// The notification centre: a registry of observers by name. A post runs on a
// snapshot of the registrations, so handlers may add or remove observers freely.
#include "netclock/notification_center.h"

#include <atomic>
#include <functional>
#include <new>
#include <vector>

#include "platform/fork_generation.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"

namespace netclock {

struct NotificationCenter::State {
  struct Registration {
    const void* observer;
    std::string name;
    Handler handler;
    // Set under the mutex when removed; a post that already took a snapshot skips it.
    std::atomic<bool> removed{false};

    Registration(const void* o, std::string n, Handler h)
        : observer(o), name(std::move(n)), handler(std::move(h)) {}
  };

  platform::Mutex mutex;
  std::vector<std::shared_ptr<Registration>> registrations
      GUARDED_BY(mutex);  // in registration order
  // The host's threads post and register at any time: fork() takes the lock, so a
  // child never inherits it held by a thread that the child does not have.
  platform::ForkLock forkLock{mutex, platform::ForkLockRank::kLeaf};

  template <typename Match>
  void remove(Match match) {
    platform::MutexLock guard(mutex);
    std::erase_if(registrations, [&](const std::shared_ptr<Registration>& r) {
      if (!match(*r)) return false;
      r->removed.store(true, std::memory_order_release);
      return true;
    });
  }
};

namespace {

NotificationCenter& makeDefaultCenter() {
  static platform::NoDestructor<NotificationCenter> center;
  return *center;
}

// Made when the library is loaded: a first use on one of the host's threads while
// another forks would leave the child the centre half made, and its first post would
// wait for it for good.
const bool madeAtLoad = (makeDefaultCenter(), true);

}  // namespace

NotificationCenter& NotificationCenter::defaultCenter() {
  static_cast<void>(madeAtLoad);
  return makeDefaultCenter();
}

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}

NotificationCenter::~NotificationCenter() = default;

void NotificationCenter::addObserver(const void* observer, std::string name, Handler handler) {
  if (!handler) return;
  try {
    auto registration =
        std::make_shared<State::Registration>(observer, std::move(name), std::move(handler));
    platform::MutexLock guard(state_->mutex);
    state_->registrations.push_back(std::move(registration));
  } catch (const std::bad_alloc&) {
    // Without memory the observer is not registered; the centre stays as it was.
    platform::logMessage(LogLevel::Error, "notifications",
                         "out of memory: an observer was not registered");
  }
}

Subscription NotificationCenter::subscribe(std::string name, Handler handler) {
  try {
    // The token's address identifies the registration; it lives as long as it may be
    // removed. The cancel is made before the registration, so that one that could
    // not be made leaves nothing registered.
    auto token = std::make_shared<char>();
    std::function<void()> cancel = [this, token] { removeObserver(token.get()); };
    addObserver(token.get(), std::move(name), std::move(handler));
    return Subscription(std::move(cancel));
  } catch (const std::bad_alloc&) {
    platform::logMessage(LogLevel::Error, "notifications",
                         "out of memory: an observer was not registered");
    return Subscription();
  }
}

Subscription::Subscription() noexcept = default;

Subscription::Subscription(std::function<void()> cancel) noexcept : cancel_(std::move(cancel)) {}

Subscription::Subscription(Subscription&& other) noexcept : cancel_(std::move(other.cancel_)) {
  other.cancel_ = nullptr;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    cancel();
    cancel_ = std::move(other.cancel_);
    other.cancel_ = nullptr;
  }
  return *this;
}

Subscription::~Subscription() {
  cancel();
}

void Subscription::cancel() noexcept {
  if (!cancel_) return;
  const std::function<void()> cancel = std::move(cancel_);
  cancel_ = nullptr;
  cancel();
}

void NotificationCenter::removeObserver(const void* observer) {
  state_->remove([observer](const State::Registration& r) { return r.observer == observer; });
}

void NotificationCenter::removeObserver(const void* observer, std::string_view name) {
  state_->remove([observer, name](const State::Registration& r) {
    return r.observer == observer && r.name == name;
  });
}

void NotificationCenter::postNotificationName(std::string_view name) {
  std::vector<std::shared_ptr<State::Registration>> snapshot;
  std::string text;
  try {
    text.assign(name);
    platform::MutexLock guard(state_->mutex);
    for (const auto& r : state_->registrations) {
      if (r->name == name) snapshot.push_back(r);
    }
  } catch (const std::bad_alloc&) {
    // Without memory for the snapshot nothing can be delivered.
    platform::logMessage(LogLevel::Error, "notifications",
                         "out of memory: a notification was not delivered");
    return;
  }
  for (const auto& r : snapshot) {
    if (!r->removed.load(std::memory_order_acquire)) r->handler(text);
  }
}

}  // namespace netclock
