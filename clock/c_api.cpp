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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clock/server_list.h"
#include "netclock/main_loop.h"
#include "netclock/network_clock.h"
#include "netclock/settings.h"
#include "platform/mutex.h"
#include "platform/time_source.h"

// Gives C callers the process-wide clock through plain structs, buffers and integer codes.
// Pointers, sizes and numbers from the caller are mostly checked before the clock is touched, and
// work that may throw then runs in a lambda under guarded(). Clock state passes through toC() and,
// for structs the caller owns, through fill(), which needs their size field set beforehand. Sync
// observers get the whole converted struct instead, by way of a shared Target that unsubscribing
// empties and waits on. Enum values cross as bare integers, which holds only while these
// assertions do.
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
// toC() casts source and selection straight to int, so a renumbered enumerator stops the build
// here instead of reaching C callers with another meaning.
static_assert(NETCLOCK_SOURCE_NETWORK == static_cast<int>(netclock::OffsetSource::Network));
static_assert(NETCLOCK_SOURCE_SAVED == static_cast<int>(netclock::OffsetSource::Saved));
static_assert(NETCLOCK_SELECTION_NO_CANDIDATES ==
              static_cast<int>(netclock::SelectionState::NoCandidates));
static_assert(NETCLOCK_SELECTION_NO_MAJORITY ==
              static_cast<int>(netclock::SelectionState::NoMajority));
static_assert(NETCLOCK_SELECTION_AWAITING_OTHERS ==
              static_cast<int>(netclock::SelectionState::AwaitingOthers));
static_assert(NETCLOCK_SELECTION_AGREED == static_cast<int>(netclock::SelectionState::Agreed));
static_assert(NETCLOCK_SOURCE_NONE == static_cast<int>(netclock::OffsetSource::None));

namespace {

// Callers use it inside guarded() or a try block, so a failure to obtain the clock also ends as a
// result code or a null handle.
QNNetworkClock& sharedClock() {
  return *QNNetworkClock::sharedNetworkClock();
}

// Runs body, which returns a result code; what it throws becomes one.
template <typename Body>
int guarded(Body body) noexcept {
  // No exception may unwind into a C caller. The bad_alloc handler has to stand first, since the
  // catch-all would otherwise report memory exhaustion as a general failure.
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
  // Tells a saved offset of exactly 0.0 from no saved offset, as saved_offset reads 0.0 in both
  // cases.
  out.has_saved = state.saved ? 1 : 0;
  out.saved_offset = state.saved ? state.saved->offset : 0.0;
  // NaN stands for an unknown age, both without a saved offset and with one that has no date; 0
  // would read as saved just now.
  out.saved_age = std::numeric_limits<double>::quiet_NaN();
  if (state.saved && state.saved->savedAt) {
    // Measured on the wall clock, so the age comes out negative when that clock now stands before
    // the saved date.
    out.saved_age = std::chrono::duration<double>(netclock::platform::wallDateNow() -
                                                  *state.saved->savedAt)
                        .count();
  }
  out.saved_authenticated = state.saved && state.saved->authenticated ? 1 : 0;
  out.saved_rate = state.saved ? state.saved->rate : 0.0;
  out.selection = static_cast<int>(state.selection);
  out.candidates = state.candidates;
  out.holdover = state.holdover ? 1 : 0;
  // Only a flag fits the fixed struct; the text itself is fetched with netclock_save_failure(),
  // and the path below with netclock_defaults_set_aside().
  out.save_failed = state.saveFailure.empty() ? 0 : 1;
  out.defaults_set_aside = state.defaultsSetAside.empty() ? 0 : 1;
  return out;
}

// Copies as much of the state as the caller's struct holds, leaving its size alone.
int fill(netclock_clock_state* target, const netclock::ClockState& state) {
  // A size smaller than its own field would make the subtraction in the copy wrap around to a huge
  // length.
  if (target == nullptr || target->size < sizeof target->size) return NETCLOCK_EINVAL;
  const netclock_clock_state full = toC(state);
  // The shorter struct decides: with an 8-byte size field, a caller that states 24 gets the 16
  // bytes after it, and one with a longer struct keeps its tail unwritten. This needs size to stay
  // the first field and new fields to go at the end.
  const std::size_t size = std::min(target->size, sizeof full);
  std::memcpy(reinterpret_cast<unsigned char*>(target) + sizeof target->size,
              reinterpret_cast<const unsigned char*>(&full) + sizeof full.size,
              size - sizeof full.size);
  return NETCLOCK_OK;
}

// Building a std::string from a null pointer is undefined, so null becomes the empty setting here.
std::string textOrEmpty(const char* text) {
  return text == nullptr ? std::string() : std::string(text);
}

// The C strings of a list as a vector, when each is one that accepts; none otherwise.
template <typename Accepts>
std::optional<std::vector<std::string>> listOf(const char* const* texts, std::size_t count,
                                               Accepts accepts) {
  // One bad entry rejects the whole list, so a setter never applies part of it. A count of 0 gives
  // an empty list, not none, without reading texts, which may then be null.
  std::vector<std::string> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The null test must come first, as a string_view cannot be made from a null pointer.
    if (texts[i] == nullptr || !accepts(std::string_view(texts[i]))) return std::nullopt;
    list.emplace_back(texts[i]);
  }
  return list;
}

// Copies text into a buffer of size bytes with its NUL, cut at a UTF-8 character
// boundary when it does not fit.
void copyText(const std::string& text, char* buffer, std::size_t size) {
  // Returns before size - 1 can wrap, and lets callers pass a null buffer with size 0.
  if (size == 0) return;
  std::size_t length = std::min(text.size(), size - 1);
  const auto continuation = [&text](std::size_t at) {
    // UTF-8 continuation bytes have 10 as their top two bits.
    return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  // Only a cut can split a character. The bytes 61 C3 A9 in a buffer of 3 start at length 2; A9 is
  // a continuation byte, so length drops to 1, where C3 begins a character, and "a" plus the NUL
  // is stored.
  if (length < text.size()) {
    while (length > 0 && continuation(length)) --length;
  }
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

int waitForSync(double timeoutSeconds, netclock_clock_state* state, std::string* detail) {
  // Refuses only NaN; negative and infinite timeouts go on to the clock as given.
  if (std::isnan(timeoutSeconds)) return NETCLOCK_EINVAL;
  // Checked before the wait, so that a bad struct fails at once rather than after the timeout; the
  // result of fill() below can then be ignored.
  if (state != nullptr && state->size < sizeof state->size) return NETCLOCK_EINVAL;
  return guarded([timeoutSeconds, state, detail] {
    netclock::SyncResult result =
        sharedClock().waitForSync(std::chrono::duration<double>(timeoutSeconds));
    if (state != nullptr) fill(state, result.state);
    if (detail != nullptr) *detail = std::move(result.detail);
    return static_cast<int>(result.status);
  });
}

}  // namespace

// A sync observer of the shared clock. A cancel waits for a call in progress, without
// a lock held around the callback, unless it comes from that call itself: the call
// holds the target alive until it returns, so it may end after its subscription.
struct netclock_subscription {
  struct Target {
    netclock::platform::Mutex mutex;
    netclock::platform::ConditionVariable idle;
    // Null means cancelled: call() then returns without marking itself as running.
    netclock_sync_callback callback GUARDED_BY(mutex) = nullptr;
    void* user GUARDED_BY(mutex) = nullptr;
    bool running GUARDED_BY(mutex) = false;
    // Meaningful only while running is set; lets cancel() recognise that it was called from inside
    // the callback.
    std::thread::id caller GUARDED_BY(mutex);

    void call(const netclock_clock_state& state) {
      netclock_sync_callback function = nullptr;
      void* context = nullptr;
      {
        netclock::platform::MutexLock guard(mutex);
        if (callback == nullptr) return;
        // Copied under the lock and used after it is released, so the callback can unsubscribe
        // itself without blocking on this mutex.
        function = callback;
        context = user;
        running = true;
        caller = std::this_thread::get_id();
      }
      // The state is a temporary of the observer lambda, so the callback must copy what it wants
      // to keep after returning.
      function(&state, context);
      netclock::platform::MutexLock guard(mutex);
      running = false;
      idle.notify_all();
    }

    void cancel() {
      netclock::platform::MutexLock guard(mutex);
      // Cleared before waiting, so no later call can start. The wait is skipped on the calling
      // thread, which would otherwise wait for itself forever, and loops because a condition
      // variable may wake without cause.
      callback = nullptr;
      user = nullptr;
      while (running && caller != std::this_thread::get_id()) idle.wait(guard);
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
  // Takes these two constants as the ends of the status range: a status added beyond the last one
  // reads as unknown until this bound moves.
  if (code >= NETCLOCK_OK && code <= NETCLOCK_NO_TRUSTED_SERVER) {
    if (code == NETCLOCK_OK) return "ok";
    return netclock::syncStatusText(static_cast<netclock::SyncStatus>(code));
  }
  return "unknown result code";
}

// NETCLOCK_OK says only that the call did not throw; whether the clock is synchronized is told by
// netclock_state() or a wait.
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
    // Division truncates toward zero, but tv_nsec must lie in 0 to 999,999,999. For -1.25 s,
    // seconds is -1 and rest -250,000,000; the correction makes them -2 and 750,000,000, which is
    // the same instant.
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
  // fill() alone checks the struct here, after the state was read; nothing blocks on a timeout, so
  // no earlier check is made.
  return guarded([state] { return fill(state, sharedClock().state()); });
}

int netclock_wait_for_sync(double timeout_seconds, netclock_clock_state* state) {
  return waitForSync(timeout_seconds, state, nullptr);
}

int netclock_wait_for_sync_detail(double timeout_seconds, netclock_clock_state* state, char* detail,
                                  size_t detail_size) {
  if (detail == nullptr && detail_size > 0) return NETCLOCK_EINVAL;
  std::string text;
  const int result = waitForSync(timeout_seconds, state, &text);
  // A negative result leaves the clock's detail empty, so the text of the code takes its place.
  copyText(result < 0 ? std::string(netclock_strerror(result)) : text, detail, detail_size);
  return result;
}

int netclock_save_failure(char* text, size_t text_size) {
  if (text == nullptr && text_size > 0) return NETCLOCK_EINVAL;
  return guarded([text, text_size] {
    // Without a failure the buffer gets just the NUL. A text that was cut also returns
    // NETCLOCK_OK, so the code does not reveal truncation.
    copyText(sharedClock().state().saveFailure, text, text_size);
    return NETCLOCK_OK;
  });
}

int netclock_defaults_set_aside(char* path, size_t path_size) {
  if (path == nullptr && path_size > 0) return NETCLOCK_EINVAL;
  return guarded([path, path_size] {
    copyText(sharedClock().state().defaultsSetAside, path, path_size);
    return NETCLOCK_OK;
  });
}

int netclock_set_hosts_file(const char* path) {
  return guarded([path] {
    netclock::setHostsFilePath(textOrEmpty(path));
    return NETCLOCK_OK;
  });
}

int netclock_set_servers(const char* const* servers, size_t count) {
  if (count > 0 && servers == nullptr) return NETCLOCK_EINVAL;
  return guarded([servers, count] {
    // Both tests are needed: an entry may have the form of a server entry and still have a
    // problem.
    auto list = listOf(servers, count, [](std::string_view entry) {
      return netclock::clock::isServerEntry(entry) && !netclock::clock::entryProblem(entry);
    });
    // Nothing has been set yet, so a rejected list leaves the earlier servers in place.
    if (!list) return NETCLOCK_EINVAL;
    netclock::setServerNames(*list);
    return NETCLOCK_OK;
  });
}

int netclock_set_nts_servers(const char* const* servers, size_t count) {
  if (count > 0 && servers == nullptr) return NETCLOCK_EINVAL;
  return guarded([servers, count] {
    // Parsing serves only as the test; the setting keeps the text as given, not the parsed
    // endpoint.
    auto list = listOf(servers, count, [](std::string_view server) {
      return netclock::clock::parseNtsEndpoint(server).has_value();
    });
    if (!list) return NETCLOCK_EINVAL;
    netclock::setNtsServers(*list);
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
  // AssociationPool::walk() reads this setting as it starts, so a change counts from the next walk
  // on.
  netclock::setAuthenticatedOnly(enabled != 0);
  return NETCLOCK_OK;
}

int netclock_authenticated_only(void) {
  return netclock::authenticatedOnly() ? 1 : 0;
}

int netclock_set_port(uint16_t port) {
  // Port 0 cannot be addressed; the parameter type already caps the upper end.
  if (port == 0) return NETCLOCK_EINVAL;
  netclock::setNtpPort(port);
  return NETCLOCK_OK;
}

uint16_t netclock_port(void) {
  return netclock::ntpPort();
}

int netclock_set_first_request_delay(double seconds) {
  // NaN compares false with everything, so the sign test alone would let it through. Zero is
  // accepted.
  if (!std::isfinite(seconds) || seconds < 0) return NETCLOCK_EINVAL;
  netclock::setFirstRequestDelay(seconds);
  return NETCLOCK_OK;
}

double netclock_first_request_delay(void) {
  return netclock::firstRequestDelay();
}

netclock_subscription* netclock_subscribe_sync(netclock_sync_callback callback, void* user) {
  if (callback == nullptr) return nullptr;
  try {
    auto subscription = std::make_unique<netclock_subscription>();
    subscription->target = std::make_shared<netclock_subscription::Target>();
    {
      // No other thread can see the target yet; the lock satisfies the GUARDED_BY annotations. The
      // callback is stored before the observer is added, because a notification may arrive as soon
      // as it is.
      netclock::platform::MutexLock guard(subscription->target->mutex);
      subscription->target->callback = callback;
      subscription->target->user = user;
    }
    // The observer holds the target weakly, so a notification that comes after the subscription is
    // gone finds nothing to call.
    std::weak_ptr<netclock_subscription::Target> weakTarget = subscription->target;
    subscription->observer =
        sharedClock().addSyncObserver([weakTarget](const netclock::ClockState& state) {
          if (const auto target = weakTarget.lock()) target->call(toC(state));
        });
    // The caller owns the handle from here until netclock_unsubscribe(). Had anything above
    // thrown, the unique_ptr would have freed it.
    return subscription.release();
  } catch (...) {
    return nullptr;
  }
}

void netclock_unsubscribe(netclock_subscription* subscription) {
  if (subscription == nullptr) return;
  const std::unique_ptr<netclock_subscription> owned(subscription);
  // The observer goes first to stop new notifications; the target then waits out a call that
  // already got past it. On return the caller may free user, unless it is unsubscribing from
  // within the callback.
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
  // A false return becomes NETCLOCK_EBUSY, while a thread that fails to start by throwing gets its
  // code from guarded().
  return guarded([] { return netclock::MainLoop::startThread() ? NETCLOCK_OK : NETCLOCK_EBUSY; });
}

int netclock_stop_thread(void) {
  return guarded([] {
    netclock::MainLoop::stopThread();
    return NETCLOCK_OK;
  });
}

}  // extern "C"
