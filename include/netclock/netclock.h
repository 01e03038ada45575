// SPDX-License-Identifier: MIT
// The whole public API of netclock.
#ifndef NETCLOCK_NETCLOCK_H
#define NETCLOCK_NETCLOCK_H

// The C++ headers use C++20 (std::span among others): say so plainly rather than
// through the first missing declaration. The CMake target NetClock::netclock asks for
// C++20 itself; with pkg-config, add `pkg-config --variable=cxxflags netclock`.
#if __cplusplus < 202002L
#error "netclock needs C++20: compile with -std=c++20 (pkg-config --variable=cxxflags netclock)"
#endif

#include "netclock/clock.h"
#include "netclock/export.h"
#include "netclock/log.h"
#include "netclock/main_loop.h"
#include "netclock/md5.h"
#include "netclock/net_association.h"
#include "netclock/network_clock.h"
#include "netclock/notification_center.h"
#include "netclock/ntp_time.h"
#include "netclock/record_store.h"
#include "netclock/server_list.h"
#include "netclock/settings.h"
#include "netclock/uuid.h"
#include "netclock/uuid_object.h"
#include "netclock/wire_stamp.h"
#include "netclock/xor_encrypt.h"

#endif
