// The whole public API of netclock.
#ifndef NETCLOCK_NETCLOCK_H
#define NETCLOCK_NETCLOCK_H

#include "netclock/export.h"
#include "netclock/main_loop.h"
#include "netclock/net_association.h"
#include "netclock/network_clock.h"
#include "netclock/notification_center.h"
#include "netclock/ntp_time.h"
#include "netclock/settings.h"

#endif
