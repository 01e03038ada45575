// SPDX-License-Identifier: MIT
// The C API of netclock/clock.h: each call forwards to the shared clock, its settings
// or the main loop, and turns every exception into a result code.
#include "netclock/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "clock/server_list.h"
#include "netclock/main_loop.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "platform/mutex.h"
#include "platform/time_source.h"

static_assert(NETCLOCK_OK == static_cast<int>(netclock::SyncStatus::Synchronized));
static_assert(NETCLOCK_NOT_STARTED == static_cast<int>(netclock::SyncStatus::NotStarted));
static_assert(NETCLOCK_NO_SERVERS == static_cast<int>(netclock::SyncStatus::NoServers));
static_assert(NETCLOCK_NOTHING_RESOLVED ==
              static_cast<int>(netclock::SyncStatus::NothingResolved));
static_assert(NETCLOCK_TIMED_OUT == static_cast<int>(netclock::SyncStatus::TimedOut));
static_assert(NETCLOCK_NO_REPLY == static_cast<int>(netclock::SyncStatus::NoReply));
static_assert(NETCLOCK_KEY_EXCHANGE_FAILED ==
              static_cast<int>(netclock::SyncStatus::KeyExchangeFailed));
static_assert(NETCLOCK_NO_TRUSTED_SERVER ==
              static_cast<int>(netclock::SyncStatus::NoTrustedServer));
static_assert(NETCLOCK_SOURCE_NETWORK == static_cast<int>(netclock::OffsetSource::Network));
static_assert(NETCLOCK_SOURCE_SAVED == static_cast<int>(netclock::OffsetSource::Saved));
static_assert(NETCLOCK_SOURCE_NONE == static_cast<int>(netclock::OffsetSource::None));

namespace {

QNNetworkClock& sharedClock() {
  return *QNNetworkClock::sharedNetworkClock();
}

// Runs body, which returns a result code; what it throws becomes one.
template <typename Body>
int guarded(Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return NETCLOCK_ENOMEM;
  } catch (...) {
    return NETCLOCK_EFAILED;
  }
}

netclock_clock_state toC(const netclock::ClockState& state) {
  netclock_clock_state out{};
  out.size = sizeof out;
  out.offset = state.offset;
  out.source = static_cast<int>(state.source);
  out.trusted = state.trusted;
  out.synchronized = state.synchronized ? 1 : 0;
  out.awaiting_main_loop = state.awaitingMainLoop ? 1 : 0;
  out.error_bound = state.errorBound;
  out.has_saved = state.saved ? 1 : 0;
  out.saved_offset = state.saved ? state.saved->offset : 0.0;
  out.saved_age = std::numeric_limits<double>::quiet_NaN();
  if (state.saved && state.saved->savedAt) {
    out.saved_age = std::chrono::duration<double>(netclock::platform::wallDateNow() -
                                                  *state.saved->savedAt)
                        .count();
  }
  out.saved_authenticated = state.saved && state.saved->authenticated ? 1 : 0;
  return out;
}

// Copies as much of the state as the caller's struct holds, leaving its size alone.
int fill(netclock_clock_state* target, const netclock::ClockState& state) {
  if (target == nullptr || target->size < sizeof target->size) return NETCLOCK_EINVAL;
  const netclock_clock_state full = toC(state);
  const std::size_t size = std::min(target->size, sizeof full);
  std::memcpy(reinterpret_cast<unsigned char*>(target) + sizeof target->size,
              reinterpret_cast<const unsigned char*>(&full) + sizeof full.size,
              size - sizeof full.size);
  return NETCLOCK_OK;
}

std::string textOrEmpty(const char* text) {
  return text == nullptr ? std::string() : std::string(text);
}

}  // namespace

// A sync observer of the shared clock. A cancel waits for a call in progress, without
// a lock held around the callback.
struct netclock_subscription {
  struct Target {
    netclock::platform::Mutex mutex;
    netclock::platform::ConditionVariable idle;
    netclock_sync_callback callback GUARDED_BY(mutex) = nullptr;
    void* user GUARDED_BY(mutex) = nullptr;
    bool running GUARDED_BY(mutex) = false;

    void call(const netclock_clock_state& state) {
      netclock_sync_callback function = nullptr;
      void* context = nullptr;
      {
        netclock::platform::MutexLock guard(mutex);
        if (callback == nullptr) return;
        function = callback;
        context = user;
        running = true;
      }
      function(&state, context);
      netclock::platform::MutexLock guard(mutex);
      running = false;
      idle.notify_all();
    }

    void cancel() {
      netclock::platform::MutexLock guard(mutex);
      callback = nullptr;
      user = nullptr;
      while (running) idle.wait(guard);
    }
  };
  std::shared_ptr<Target> target;
  netclock::Subscription observer;
};

extern "C" {

const char* netclock_strerror(int code) {
  switch (code) {
    case NETCLOCK_EINVAL: return "invalid argument";
    case NETCLOCK_ENOMEM: return "out of memory";
    case NETCLOCK_EBUSY: return "the library's loop thread already runs";
    case NETCLOCK_EFAILED: return "the library could not do it";
    default: break;
  }
  if (code >= NETCLOCK_OK && code <= NETCLOCK_NO_TRUSTED_SERVER) {
    if (code == NETCLOCK_OK) return "ok";
    return netclock::syncStatusText(static_cast<netclock::SyncStatus>(code));
  }
  return "unknown result code";
}

int netclock_synchronize(void) {
  return guarded([] {
    sharedClock().synchronize();
    return NETCLOCK_OK;
  });
}

int netclock_reset(void) {
  return guarded([] {
    sharedClock().reset();
    return NETCLOCK_OK;
  });
}

// networkTime() as a timespec: the C form is read as often as clock_gettime, so
// only integer arithmetic stands between the two.
int netclock_now(struct timespec* now) {
  if (now == nullptr) return NETCLOCK_EINVAL;
  return guarded([now] {
    constexpr std::int64_t kNsPerSecond = 1'000'000'000;
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                sharedClock().networkTime().time_since_epoch())
                                .count();
    std::int64_t seconds = ns / kNsPerSecond, rest = ns % kNsPerSecond;
    if (rest < 0) {
      rest += kNsPerSecond;
      --seconds;
    }
    now->tv_sec = static_cast<time_t>(seconds);
    now->tv_nsec = static_cast<long>(rest);
    return NETCLOCK_OK;
  });
}

int netclock_offset(double* offset) {
  if (offset == nullptr) return NETCLOCK_EINVAL;
  return guarded([offset] {
    *offset = sharedClock().networkOffset();
    return NETCLOCK_OK;
  });
}

int netclock_state(netclock_clock_state* state) {
  return guarded([state] { return fill(state, sharedClock().state()); });
}

int netclock_wait_for_sync(double timeout_seconds, netclock_clock_state* state) {
  if (std::isnan(timeout_seconds)) return NETCLOCK_EINVAL;
  if (state != nullptr && state->size < sizeof state->size) return NETCLOCK_EINVAL;
  return guarded([timeout_seconds, state] {
    const netclock::SyncResult result =
        sharedClock().waitForSync(std::chrono::duration<double>(timeout_seconds));
    if (state != nullptr) fill(state, result.state);
    return static_cast<int>(result.status);
  });
}

int netclock_set_hosts_file(const char* path) {
  return guarded([path] {
    netclock::setHostsFilePath(textOrEmpty(path));
    return NETCLOCK_OK;
  });
}

int netclock_set_nts_servers(const char* const* servers, size_t count) {
  if (count > 0 && servers == nullptr) return NETCLOCK_EINVAL;
  return guarded([servers, count] {
    std::vector<std::string> list;
    list.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (servers[i] == nullptr || !netclock::clock::parseNtsEndpoint(servers[i])) {
        return NETCLOCK_EINVAL;
      }
      list.emplace_back(servers[i]);
    }
    netclock::setNtsServers(list);
    return NETCLOCK_OK;
  });
}

int netclock_set_nts_ca_file(const char* path) {
  return guarded([path] {
    netclock::setNtsCaFile(textOrEmpty(path));
    return NETCLOCK_OK;
  });
}

int netclock_set_authenticated_only(int enabled) {
  netclock::setAuthenticatedOnly(enabled != 0);
  return NETCLOCK_OK;
}

int netclock_authenticated_only(void) {
  return netclock::authenticatedOnly() ? 1 : 0;
}

int netclock_set_port(uint16_t port) {
  if (port == 0) return NETCLOCK_EINVAL;
  netclock::setNtpPort(port);
  return NETCLOCK_OK;
}

uint16_t netclock_port(void) {
  return netclock::ntpPort();
}

netclock_subscription* netclock_subscribe_sync(netclock_sync_callback callback, void* user) {
  if (callback == nullptr) return nullptr;
  try {
    auto subscription = std::make_unique<netclock_subscription>();
    subscription->target = std::make_shared<netclock_subscription::Target>();
    {
      netclock::platform::MutexLock guard(subscription->target->mutex);
      subscription->target->callback = callback;
      subscription->target->user = user;
    }
    std::weak_ptr<netclock_subscription::Target> weakTarget = subscription->target;
    subscription->observer =
        sharedClock().addSyncObserver([weakTarget](const netclock::ClockState& state) {
          if (const auto target = weakTarget.lock()) target->call(toC(state));
        });
    return subscription.release();
  } catch (...) {
    return nullptr;
  }
}

void netclock_unsubscribe(netclock_subscription* subscription) {
  if (subscription == nullptr) return;
  const std::unique_ptr<netclock_subscription> owned(subscription);
  owned->observer.cancel();
  owned->target->cancel();
}

int netclock_fd(void) {
  return netclock::MainLoop::fd();
}

int netclock_dispatch(void) {
  return guarded([] { return netclock::MainLoop::dispatch(); });
}

int netclock_timeout(void) {
  return static_cast<int>(netclock::MainLoop::timeout().count());
}

int netclock_start_thread(void) {
  return guarded([] { return netclock::MainLoop::startThread() ? NETCLOCK_OK : NETCLOCK_EBUSY; });
}

int netclock_stop_thread(void) {
  return guarded([] {
    netclock::MainLoop::stopThread();
    return NETCLOCK_OK;
  });
}

}  // extern "C"
