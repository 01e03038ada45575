// What the record store's tests and benchmarks need to see of it.
#pragma once

#include <string_view>

namespace netclock::detail {

// The identifier of the shared defaults suite that the record store works in.
std::string_view sharedDefaultsSuiteName() noexcept;

}  // namespace netclock::detail
