// SPDX-License-Identifier: MIT
// Where a datagram's time of leaving or reaching the host was read, and how far that
// reading may be from the moment the datagram crossed the wire.
#ifndef NETCLOCK_WIRE_STAMP_H
#define NETCLOCK_WIRE_STAMP_H

#include <cstdint>

#include "netclock/export.h"

namespace netclock {

// The values are fixed, so that a stored or logged value keeps its meaning.
enum class StampSource : std::uint8_t {
  None = 0,       // no datagram has been stamped yet
  Kernel = 1,     // the kernel's software timestamp, taken where the datagram met the driver
  UserSpace = 2,  // the library's own clock reading: before sending, or after receiving
};

struct StampProvenance {
  StampSource source = StampSource::None;
  // An estimate of how far the reading may be from the wire, in seconds.
  double errorSeconds = 0.0;
};

// "none", "kernel" or "user space"; a static string, never null.
NETCLOCK_API const char* stampSourceText(StampSource source) noexcept;

}  // namespace netclock

#endif
