// SPDX-License-Identifier: MIT
// The host's setters of the platform when memory runs out: none lets bad_alloc out,
// and each keeps what was set before. This program replaces the global operator new
// so that a test can make every allocation of its own thread fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "netclock/log.h"
#include "netclock/notification_center.h"
#include "netclock/settings.h"

namespace {

thread_local bool failAllocations = false;

void* allocate(std::size_t size) {
  if (failAllocations) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

// Makes every allocation of this thread fail while it lives.
class NoMemory {
 public:
  NoMemory() { failAllocations = true; }
  ~NoMemory() { failAllocations = false; }
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
};

}  // namespace

// The replacements pair malloc with free; the compiler cannot see that they replace
// the standard pair and would warn about a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace netclock {
namespace {

// Long enough that no string keeps it in its own small buffer.
const std::string kBefore = "/the/setting/before/the/failed/one/kept/on/the/heap";
const std::string kAfter = "/the/setting/that/could/not/be/copied/for/want/of/memory";

TEST(OutOfMemory, TextSettingsKeepTheirValue) {
  setHostsFilePath(kBefore);
  setNtsCaFile(kBefore);
  {
    const NoMemory none;
    EXPECT_NO_THROW(setHostsFilePath(kAfter));
    EXPECT_NO_THROW(setNtsCaFile(kAfter));
  }
  EXPECT_EQ(hostsFilePath(), kBefore);
  EXPECT_EQ(ntsCaFile(), kBefore);
  setHostsFilePath("");
  setNtsCaFile("");
}

TEST(OutOfMemory, ListSettingsKeepTheirValue) {
  const std::vector<std::string> before{kBefore};
  const std::vector<std::string> after{kAfter, kAfter};
  setServerNames(before);
  setNtsServers(before);
  {
    const NoMemory none;
    EXPECT_NO_THROW(setServerNames(after));
    EXPECT_NO_THROW(setNtsServers(after));
  }
  EXPECT_EQ(serverNames(), before);
  EXPECT_EQ(ntsServers(), before);
  setServerNames({});
  setNtsServers({});
}

TEST(OutOfMemory, TheLogSinkStaysAsItWas) {
  int heard = 0;
  setLogSink([&heard](LogLevel, std::string_view, std::string_view) { ++heard; });
  {
    // Large enough that the function cannot keep it without the heap.
    const std::string captured(200, 'x');
    LogSink replacement = [captured](LogLevel, std::string_view, std::string_view) {};
    const NoMemory none;
    EXPECT_NO_THROW(setLogSink(std::move(replacement)));
  }
  EXPECT_GT(heard, 0) << "the sink that stayed was not told";
  setLogSink({});
}

TEST(OutOfMemory, ASubscriptionThatCannotBeMadeRegistersNothing) {
  NotificationCenter center;
  int calls = 0;
  {
    Subscription subscription;
    NotificationCenter::Handler handler = [&calls](const std::string&) { ++calls; };
    std::string name = "test.notification";
    {
      const NoMemory none;
      EXPECT_NO_THROW(subscription = center.subscribe(std::move(name), std::move(handler)));
    }
    center.postNotificationName("test.notification");
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace netclock
