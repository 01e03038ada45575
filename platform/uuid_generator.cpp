// SPDX-License-Identifier: MIT
// Version-4 UUIDs drawn from a per-thread buffer of system randomness, so that a
// UUID costs a copy and a table look-up rather than a system call.
#include "platform/uuid_generator.h"

#include <cstddef>
#include <cstring>

#include "platform/fork_generation.h"
#include "platform/random_bytes.h"

namespace netclock::platform {
namespace {

constexpr std::size_t kBufferBytes = 512;  // 32 UUIDs per refill
static_assert(kBufferBytes % sizeof(UuidBytes) == 0);

struct RandomBuffer {
  unsigned char bytes[kBufferBytes];
  std::size_t used = kBufferBytes;
  std::uint64_t generation = 0;

  void take(unsigned char* out, std::size_t length) noexcept {
    const std::uint64_t current = forkGeneration();
    if (used + length > kBufferBytes || generation != current) {
      fillRandomBytes(bytes, kBufferBytes);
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
