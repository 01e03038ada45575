// SPDX-License-Identifier: MIT
// Which sanitizers a test program runs under: GCC names them in macros, clang answers
// __has_feature.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define NETCLOCK_TEST_UNDER_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define NETCLOCK_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NETCLOCK_TEST_UNDER_TSAN 1
#elif __has_feature(address_sanitizer)
#define NETCLOCK_TEST_UNDER_ASAN 1
#endif
#endif

namespace netclock::testing {

// ThreadSanitizer cannot follow a child that starts threads after a multi-threaded
// fork: by default it ends the child, and with die_after_fork=0 it aborts on the first
// new thread, whose id glibc reuses from a thread of the parent that it still records
// ("dup thread with used id"). Tests of such children are skipped under it.
#ifdef NETCLOCK_TEST_UNDER_TSAN
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// AddressSanitizer's allocator (clang 14) is not fork-safe either: a child forked
// while another thread of the parent is inside it inherits the allocator's lock held,
// and the child's own new threads then wait on it for ever (seen in gdb: every thread
// of such a child in SizeClassAllocator64::GetFromAllocator). Tests whose children
// start threads while the parent's threads allocate are skipped under it too.
#ifdef NETCLOCK_TEST_UNDER_ASAN
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

inline constexpr bool kUnderSanitizer = kUnderThreadSanitizer || kUnderAddressSanitizer;

}  // namespace netclock::testing
