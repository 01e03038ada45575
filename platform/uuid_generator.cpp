// Version-4 UUIDs from getrandom(2), drawn from a per-thread buffer of randomness so
// that a UUID costs a copy and a table look-up rather than a system call.
#include "platform/uuid_generator.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "platform/fork_generation.h"

namespace netclock::platform {
namespace {

constexpr std::size_t kBufferBytes = 512;  // 32 UUIDs per refill
static_assert(kBufferBytes % sizeof(UuidBytes) == 0);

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
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(fd, out + done, length - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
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
    std::memcpy(out + i, &z, sizeof z);
  }
}

struct RandomBuffer {
  unsigned char bytes[kBufferBytes];
  std::size_t used = kBufferBytes;
  std::uint64_t generation = 0;

  void take(unsigned char* out, std::size_t length) noexcept {
    const std::uint64_t current = forkGeneration();
    if (used + length > kBufferBytes || generation != current) {
      if (!fillFromGetrandom(bytes, kBufferBytes) && !fillFromUrandom(bytes, kBufferBytes)) {
        fillFromMixer(bytes, kBufferBytes);
      }
      used = 0;
      generation = current;
    }
    std::memcpy(out, bytes + used, length);
    // Spent bytes are wiped so that a copy of this memory (a core dump) never
    // reveals UUIDs already handed out.
    std::memset(bytes + used, 0, length);
    used += length;
  }
};

thread_local RandomBuffer randomBuffer;

struct HexTable {
  char pairs[256][2];
  constexpr HexTable() : pairs{} {
    constexpr char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 256; ++i) {
      pairs[i][0] = digits[i >> 4];
      pairs[i][1] = digits[i & 0xF];
    }
  }
};

constexpr HexTable kHex;

}  // namespace

UuidBytes randomUuid() {
  UuidBytes bytes;
  randomBuffer.take(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  return bytes;
}

void writeUuidText(const UuidBytes& bytes, char* out) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    std::memcpy(out + pos, kHex.pairs[bytes[i]], 2);
    pos += 2;
  }
}

void writeRandomUuidText(char* out) {
  writeUuidText(randomUuid(), out);
}

}  // namespace netclock::platform
