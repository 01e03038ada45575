// The whole public API of netclock.
#ifndef NETCLOCK_NETCLOCK_H
#define NETCLOCK_NETCLOCK_H

#include "netclock/export.h"
#include "netclock/main_loop.h"
#include "netclock/md5.h"
#include "netclock/net_association.h"
#include "netclock/network_clock.h"
#include "netclock/notification_center.h"
#include "netclock/ntp_time.h"
#include "netclock/record_store.h"
#include "netclock/settings.h"
#include "netclock/uuid.h"
#include "netclock/uuid_object.h"
#include "netclock/xor_encrypt.h"

#endif
