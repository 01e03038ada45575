// SPDX-License-Identifier: MIT
// The Linux implementations of the swappable seams, each built on first use.
#pragma once

namespace netclock::platform {

class TimeSource;
class Network;
class Resolver;
class WallClockMonitor;
class RunLoop;
class EpollRunLoop;
class RandomSource;

TimeSource& systemTimeSource();
RunLoop& systemMainLoop();
// The process's main loop as its concrete type, for the public MainLoop calls and the
// Linux services that watch descriptors on it.
EpollRunLoop& systemEpollRunLoop();
Network& systemNetwork();
Resolver& systemResolver();
WallClockMonitor& systemWallClockMonitor();
RandomSource& systemRandomSource();

}  // namespace netclock::platform
