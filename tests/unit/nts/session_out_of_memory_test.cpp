// SPDX-License-Identifier: MIT
// The NTS session's request when memory runs out while it is built: the cookie it
// took goes back to the jar. This program replaces the global operator new so that a
// test can make every allocation of its own thread fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "nts/session.h"
#include "nts_test_support.h"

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

namespace netclock::nts {
namespace {

using test::cookieOf;
using test::keyOf;

const ntpTimestamp kT1{0xe1000000u, 0x12345678u};

KeOutcome keyed() {
  KeOutcome outcome;
  outcome.result.c2s = keyOf(0x43);
  outcome.result.s2c = keyOf(0x53);
  outcome.result.cookies = {cookieOf(100, 1), cookieOf(100, 2)};
  outcome.ntpAddress = "127.0.0.1";
  return outcome;
}

TEST(SessionOutOfMemory, ARequestThatCouldNotBeBuiltKeepsItsCookie) {
  Session session("nts.test", 4460);
  ASSERT_TRUE(session.keyExchangeFinished(keyed()));
  ASSERT_EQ(session.cookies(), 2u);
  {
    const NoMemory none;
    EXPECT_THROW(session.prepareRequest(kT1), std::bad_alloc);
  }
  EXPECT_EQ(session.cookies(), 2u) << "the cookie of the request that was not built was lost";
  EXPECT_TRUE(session.prepareRequest(kT1).has_value());
  EXPECT_EQ(session.cookies(), 1u) << "a request that was built uses its cookie";
}

}  // namespace
}  // namespace netclock::nts
