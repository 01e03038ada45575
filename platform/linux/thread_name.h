// SPDX-License-Identifier: MIT
// Names the library's own threads, so that ps, top, gdb and /proc/PID/task/TID/comm
// tell them from the host's and from each other.
#pragma once

#include <pthread.h>

namespace netclock::platform {

// At most 15 characters, the kernel's limit. A name that cannot be set changes
// nothing else.
inline void nameThisThread(const char* name) noexcept {
  static_cast<void>(::pthread_setname_np(::pthread_self(), name));
}

}  // namespace netclock::platform
