# SPDX-License-Identifier: MIT
"""Network time for Python: the netclock library's in-process NTP (and NTS) clock.

    import netclock
    netclock.set_hosts_file("/etc/myapp/ntp.hosts")   # or the built-in pool servers
    netclock.synchronize()
    state = netclock.wait_for_sync(5)                  # raises SyncError on failure
    print(netclock.now(), state.offset)

The clock is process-wide and every call may come from any thread. Its work runs
on a main loop: wait_for_sync() runs it while nothing else does, start_thread()
hands it to a library thread, and netclock.asyncio.attach(loop) runs it in an
asyncio loop.
"""

import atexit as _atexit

from netclock._netclock import (
    ClockState,
    SavedOffset,
    Subscription,
    SyncStatus,
    authenticated_only,
    dispatch,
    fd,
    hosts_file,
    nts_ca_file,
    nts_servers,
    offset,
    port,
    reset,
    set_authenticated_only,
    set_hosts_file,
    set_nts_ca_file,
    set_nts_servers,
    set_port,
    start_thread,
    state,
    stop_thread,
    synchronize,
    time,
    time_ns,
    timeout,
)
from netclock import _netclock

__all__ = [
    "ClockState", "SavedOffset", "Subscription", "SyncError", "SyncStatus",
    "authenticated_only", "dispatch", "fd", "hosts_file", "now", "nts_ca_file", "nts_servers", "offset", "port",
    "reset", "set_authenticated_only", "set_hosts_file", "set_nts_ca_file",
    "set_nts_servers", "set_port", "start_thread", "state", "stop_thread",
    "subscribe_sync", "synchronize", "time", "time_ns", "timeout", "wait_for_sync",
]


class SyncError(Exception):
    """A wait for synchronisation ended without it.

    status is the SyncStatus (why), detail the library's sentence with the
    particulars, state the ClockState when the wait ended."""

    def __init__(self, status, detail, state):
        super().__init__(f"{_netclock.status_text(status)}: {detail}" if detail
                         else _netclock.status_text(status))
        self.status = status
        self.detail = detail
        self.state = state


def wait_for_sync(timeout):
    """Blocks until the clock is synchronised and returns its ClockState; raises
    SyncError when the timeout (seconds) passes or nothing more can come. The GIL
    is released meanwhile."""
    status, detail, clock_state = _netclock.wait_for_sync(float(timeout))
    if status != SyncStatus.SYNCHRONIZED:
        raise SyncError(status, detail, clock_state)
    return clock_state


def now():
    """Network time as an aware datetime in UTC."""
    from datetime import datetime, timedelta, timezone

    seconds, nanoseconds = divmod(time_ns(), 1_000_000_000)
    return (datetime.fromtimestamp(seconds, timezone.utc)
            + timedelta(microseconds=nanoseconds // 1000))


def subscribe_sync(callback):
    """Calls callback(state) each time the clock becomes synchronised, on the thread
    that runs the main loop, until the returned Subscription is cancelled."""
    return Subscription(callback)


# No library thread may call into Python while the interpreter shuts down.
_atexit.register(stop_thread)
