// SPDX-License-Identifier: MIT
// Clang's thread-safety attributes under short names, so that which lock guards a
// member, and which lock a function expects, is checked by the compiler
// (-Wthread-safety) rather than stated in a comment. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define NETCLOCK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NETCLOCK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NETCLOCK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NETCLOCK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NETCLOCK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NETCLOCK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) NETCLOCK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) NETCLOCK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) NETCLOCK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) NETCLOCK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) NETCLOCK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) NETCLOCK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) NETCLOCK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NETCLOCK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NETCLOCK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) NETCLOCK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) NETCLOCK_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (the lock types'
// own bodies); each use says why.
#define NO_THREAD_SAFETY_ANALYSIS NETCLOCK_THREAD_ANNOTATION(no_thread_safety_analysis)
