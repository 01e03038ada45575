// SPDX-License-Identifier: MIT
// The randomness seam: the draws that spread an association's polls in time, so
// that a simulated run repeats from its world's seed and from nothing global.
#pragma once

namespace netclock::platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A value from 0 to RAND_MAX (2147483647) inclusive, as rand() gives.
  virtual int nextValue() noexcept = 0;
};

// A draw from the current services' source.
int randomValue() noexcept;

}  // namespace netclock::platform
