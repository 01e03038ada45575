// SPDX-License-Identifier: MIT
// netclock's digest: the MD5 structure with the library's own initial chaining
// words and step-constant order (both documented in netclock/md5.h).
#include "netclock/md5.h"

#include "store/md5_engine.h"

namespace netclock::store {
namespace {

constexpr std::array<std::uint32_t, 64> permutedSines() {
  std::array<std::uint32_t, 64> step{};
  for (std::size_t k = 0; k < 64; ++k) step[k] = kRfc1321Sines[(37 * k + 11) % 64];
  return step;
}

constexpr Md5Constants kNetclockDigest = {
    {0x6E3C0B1D, 0x9A7F24C5, 0x2D58E6F0, 0xC1B3478A},
    permutedSines(),
};

using NetclockMd5 = Md5<kNetclockDigest>;

}  // namespace
}  // namespace netclock::store

extern "C" {

void md5_init(md5_state_s* state) {
  netclock::store::NetclockMd5::init(state);
}

void md5_append(md5_state_s* state, const unsigned char* data, int32_t length) {
  netclock::store::NetclockMd5::append(state, data, length);
}

void md5_finish(md5_state_s* state, unsigned char digest[16]) {
  netclock::store::NetclockMd5::finish(state, digest);
}
}
