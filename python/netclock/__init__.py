# SPDX-License-Identifier: MIT
"""Network time for Python: the netclock library's in-process NTP (and NTS) clock.

    import netclock
    netclock.set_application_identifier("com.example.myapp")   # names its saved offset
    netclock.set_hosts_file("/etc/myapp/ntp.hosts")   # or set_servers([...]), or the pool
    netclock.set_first_request_delay(0)                # ask at once, not after 2 s
    netclock.synchronize()
    state = netclock.wait_for_sync(5)                  # raises SyncError on failure
    print(netclock.now(), state.offset)

Offsets are local clock minus network time, in seconds: positive when the local clock
is ahead. The clock is process-wide and every call may come from any thread. Its work
runs on a main loop: wait_for_sync() runs it while nothing else does, start_thread()
hands it to a library thread, and netclock.asyncio.attach(loop) runs it in an asyncio
loop (netclock.asyncio is imported on first use).
"""

from __future__ import annotations

import atexit as _atexit
import enum as _enum
import weakref as _weakref

from netclock._netclock import (
    ClockState,
    SavedOffset,
    application_identifier,
    authenticated_only,
    dispatch,
    fd,
    first_request_delay,
    hosts_file,
    nts_ca_file,
    nts_servers,
    offset,
    port,
    reset,
    servers,
    set_application_identifier,
    set_authenticated_only,
    set_first_request_delay,
    set_hosts_file,
    set_nts_ca_file,
    set_nts_servers,
    set_port,
    set_servers,
    start_thread,
    state,
    stop_thread,
    synchronize,
    time,
    time_ns,
    timeout,
)
from netclock import _netclock

# Names for the annotations alone, so that importing the package stays cheap.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from datetime import datetime

__all__ = [
    "ClockState", "Error", "SavedOffset", "Subscription", "SyncError", "SyncStatus",
    "application_identifier", "authenticated_only", "dispatch", "fd", "first_request_delay",
    "hosts_file", "now", "nts_ca_file", "nts_servers", "offset", "port", "reset", "servers",
    "set_application_identifier", "set_authenticated_only", "set_first_request_delay",
    "set_hosts_file", "set_nts_ca_file", "set_nts_servers", "set_port", "set_servers",
    "start_thread", "state", "stop_thread", "subscribe_sync", "synchronize", "time",
    "time_ns", "timeout", "wait_for_sync",
]


class SyncStatus(_enum.IntEnum):
    """Why a wait for synchronisation ended; the values of the C API's netclock_status."""

    SYNCHRONIZED = 0         # an agreeing report came since synchronize()
    NOT_STARTED = 1          # synchronize() was not called since the last reset
    NO_SERVERS = 2           # the server list is empty, unreadable or not UTF-8
    NOTHING_RESOLVED = 3     # no server name resolved
    TIMED_OUT = 4            # the time ran out while names were being resolved
    NO_REPLY = 5             # the time ran out and no server replied
    KEY_EXCHANGE_FAILED = 6  # no server replied and an NTS key exchange failed
    NO_TRUSTED_SERVER = 7    # servers replied, but none is trusted (yet)


class Error(Exception):
    """The base of the errors that netclock raises itself."""


class SyncError(Error):
    """A wait for synchronisation ended without it.

    status is the SyncStatus (why), detail the library's sentence with the
    particulars, state the ClockState when the wait ended."""

    def __init__(self, status: SyncStatus, detail: str, state: ClockState) -> None:
        text = _netclock.status_text(status)
        super().__init__(f"{text}: {detail}" if detail else text)
        self.status = status
        self.detail = detail
        self.state = state


def wait_for_sync(timeout: float) -> ClockState:
    """Blocks until the clock is synchronised and returns its ClockState.

    Raises SyncError when timeout seconds (math.inf: no limit) pass first, or at once
    when nothing more can come (synchronize() not called, no server listed, no name
    resolved). While no other thread runs the main loop, this one runs it. The GIL is
    released meanwhile, and a signal (Ctrl-C's KeyboardInterrupt) ends the wait within
    about 0.05 s. The first requests leave first_request_delay() seconds (2 by default)
    after synchronize(): set it to 0 to spend the wait on replies."""
    status, detail, clock_state = _netclock.wait_for_sync(float(timeout))
    if status != SyncStatus.SYNCHRONIZED:
        raise SyncError(SyncStatus(status), detail, clock_state)
    return clock_state


def now() -> datetime:
    """Network time as an aware datetime in UTC, to the microsecond."""
    from datetime import datetime, timedelta, timezone

    seconds, nanoseconds = divmod(time_ns(), 1_000_000_000)
    return (datetime.fromtimestamp(seconds, timezone.utc)
            + timedelta(microseconds=nanoseconds // 1000))


class Subscription:
    """Calls callback(state) with the ClockState each time the clock becomes
    synchronised, on the thread that runs the main loop, until cancel() or until the
    subscription is collected. The library holds it only weakly, so a callback may
    refer to its own subscription (self.subscription = subscribe_sync(self.heard))."""

    def __init__(self, callback: Callable[[ClockState], object]) -> None:
        self._callback: Callable[[ClockState], object] | None = callback
        self._observer: _netclock.SyncObserver | None = _netclock.SyncObserver(
            _weakref.WeakMethod(self._heard))

    def _heard(self, clock_state: ClockState) -> None:
        callback = self._callback
        if callback is not None:
            callback(clock_state)

    def cancel(self) -> None:
        """Ends the subscription; the callback does not run again. Idempotent."""
        observer, self._observer = self._observer, None
        self._callback = None
        if observer is not None:
            observer.cancel()

    @property
    def active(self) -> bool:
        """Whether the callback still runs at each synchronisation."""
        return self._observer is not None


def subscribe_sync(callback: Callable[[ClockState], object]) -> Subscription:
    """Calls callback(state) each time the clock becomes synchronised, on the thread
    that runs the main loop, until the returned Subscription is cancelled or collected."""
    return Subscription(callback)


def __getattr__(name: str) -> object:
    # netclock.asyncio imports asyncio, which costs more than the rest of the package:
    # it is imported when first named.
    if name == "asyncio":
        import importlib

        return importlib.import_module("netclock.asyncio")
    raise AttributeError(f"module 'netclock' has no attribute {name!r}")


# No library thread may call into Python while the interpreter shuts down.
_atexit.register(stop_thread)
