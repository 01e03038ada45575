// SPDX-License-Identifier: MIT
// The Linux implementations of the swappable seams, each built on first use.
#pragma once

namespace netclock::platform {

class TimeSource;
class Dispatcher;
class Network;
class Resolver;
class WallClockMonitor;
class RunLoop;
class RandomSource;

TimeSource& systemTimeSource();
RunLoop& systemMainLoop();
Dispatcher& systemDispatcher();
Network& systemNetwork();
Resolver& systemResolver();
WallClockMonitor& systemWallClockMonitor();
RandomSource& systemRandomSource();

}  // namespace netclock::platform
