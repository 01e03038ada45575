// SPDX-License-Identifier: MIT
// System randomness for the UUID generator: getrandom(2), else /dev/urandom, else a
// mixer of time, pid and a counter.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/linux/unique_fd.h"
#include "platform/random_bytes.h"

namespace netclock::platform {
namespace {

bool fillFromGetrandom(unsigned char* out, std::size_t length) noexcept {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = getrandom(out + done, length - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// For kernels or sandboxes that refuse getrandom (ENOSYS, seccomp EPERM).
bool fillFromUrandom(unsigned char* out, std::size_t length) noexcept {
  const UniqueFd file(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!file) return false;
  const int fd = file.get();
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, out + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done == length;
}

// Last resort when the system offers no randomness at all: UUIDs stay distinct
// within and across processes (time, pid and a counter mixed by splitmix64), though
// they are no longer unpredictable.
void fillFromMixer(unsigned char* out, std::size_t length) noexcept {
  thread_local std::uint64_t counter = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t state = (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                        static_cast<std::uint64_t>(now.tv_nsec) ^
                        (static_cast<std::uint64_t>(getpid()) << 48);
  for (std::size_t i = 0; i < length; i += sizeof(std::uint64_t)) {
    state += 0x9E3779B97F4A7C15ULL + (++counter);
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(out + i, &z, std::min(sizeof z, length - i));
  }
}

}  // namespace

void fillRandomBytes(unsigned char* out, std::size_t length) noexcept {
  if (fillFromGetrandom(out, length) || fillFromUrandom(out, length)) return;
  fillFromMixer(out, length);
}

}  // namespace netclock::platform
