// SPDX-License-Identifier: MIT
// A test program's own global operator new, which fails every allocation of a thread
// while a NoMemory lives on it, or one chosen allocation while a FailingAllocation
// lives on it. Include it in one source file of the program only.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local bool failAllocations = false;
// While counting: the allocations of this thread so far, and the number of the one
// that fails (0: none).
thread_local bool countAllocations = false;
thread_local std::size_t allocationsCounted = 0;
thread_local std::size_t failingAllocation = 0;

void* allocate(std::size_t size) {
  if (failAllocations) return nullptr;
  if (countAllocations && ++allocationsCounted == failingAllocation) return nullptr;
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

// Counts the allocations of this thread while it lives, and makes allocation number
// `failing` (counted from 1) fail; 0 fails none, which counts what a run allocates.
class FailingAllocation {
 public:
  explicit FailingAllocation(std::size_t failing) {
    allocationsCounted = 0;
    failingAllocation = failing;
    countAllocations = true;
  }
  ~FailingAllocation() { countAllocations = false; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // The allocations made so far, the failed one included.
  std::size_t counted() const { return allocationsCounted; }
  // Whether the failing allocation was reached.
  bool failed() const { return failingAllocation != 0 && allocationsCounted >= failingAllocation; }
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
