// SPDX-License-Identifier: MIT
// The key functions of the public timer, queue and socket interfaces, so that their
// type information lives once, in the library.
#include "netclock/scheduling.h"

namespace netclock {

Timer::~Timer() = default;
DispatchQueue::~DispatchQueue() = default;
UdpSocket::~UdpSocket() = default;

}  // namespace netclock
