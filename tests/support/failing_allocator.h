// SPDX-License-Identifier: MIT
// A test program's own global operator new, which fails every allocation of a thread
// while a NoMemory lives on it. Include it in one source file of the program only.
#pragma once

#include <cstdlib>
#include <new>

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
