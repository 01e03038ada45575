// A counter that a forked child sees changed, so per-process state (buffered
// randomness, open SQLite connections) can tell that it was copied from a parent.
#pragma once

#include <cstdint>

namespace netclock::platform {

// The current generation; it changes in the child of every fork(). The first call
// installs the fork handler, so state that records the generation after that call
// is always invalidated in a child.
std::uint64_t forkGeneration() noexcept;

}  // namespace netclock::platform
