// SPDX-License-Identifier: MIT
// What the record store's tests and benchmarks need to see of it.
#pragma once

#include <string_view>

namespace netclock::store {

// The identifier of the shared defaults suite that the record store works in.
std::string_view sharedDefaultsSuiteName() noexcept;

}  // namespace netclock::store
