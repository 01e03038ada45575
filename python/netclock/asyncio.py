# SPDX-License-Identifier: MIT
"""The clock in an asyncio program, without a thread of its own.

    netclock.asyncio.attach(asyncio.get_running_loop())
    netclock.synchronize()
    state = await netclock.asyncio.wait_for_sync(5)

attach() watches the library's main loop descriptor with loop.add_reader and wakes
for its next timer with loop.call_later (netclock.timeout() milliseconds ahead), so
every callback of the library runs on the asyncio thread. Do not also start the
library's thread (netclock.start_thread()).
"""

from __future__ import annotations

import asyncio as _asyncio

import netclock as _netclock

_attached: dict[_asyncio.AbstractEventLoop, _Driver] = {}


class _Driver:
    def __init__(self, loop: _asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.timer: _asyncio.TimerHandle | None = None
        loop.add_reader(_netclock.fd(), self.run)
        self.schedule()

    def run(self) -> None:
        _netclock.dispatch()
        self.schedule()

    def schedule(self) -> None:
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        wait_ms = _netclock.timeout()
        if wait_ms >= 0:
            self.timer = self.loop.call_later(wait_ms / 1000.0, self.run)

    def close(self) -> None:
        self.loop.remove_reader(_netclock.fd())
        if self.timer is not None:
            self.timer.cancel()


def attach(loop: _asyncio.AbstractEventLoop) -> None:
    """Runs the library's main loop inside the asyncio loop; idempotent."""
    if loop not in _attached:
        _attached[loop] = _Driver(loop)


def detach(loop: _asyncio.AbstractEventLoop) -> None:
    """Stops running the library's main loop inside loop."""
    driver = _attached.pop(loop, None)
    if driver is not None:
        driver.close()


async def wait_for_sync(timeout: float) -> _netclock.ClockState:
    """Waits, without blocking the event loop, until the clock is synchronised and
    returns its ClockState; raises netclock.SyncError as netclock.wait_for_sync()
    does after timeout seconds. The loop is attached if it is not."""
    loop = _asyncio.get_running_loop()
    attach(loop)
    synchronised: _asyncio.Future[_netclock.ClockState] = loop.create_future()

    def heard(clock_state: _netclock.ClockState) -> None:
        if not synchronised.done():
            synchronised.set_result(clock_state)

    subscription = _netclock.subscribe_sync(heard)
    try:
        clock_state = _netclock.state()
        if clock_state.synchronized:
            return clock_state
        deadline = loop.time() + max(0.0, float(timeout))
        # The library's wait with no time left says whether anything more can come.
        while True:
            try:
                return _netclock.wait_for_sync(0)
            except _netclock.SyncError as error:
                final = error.status in (_netclock.SyncStatus.NOT_STARTED,
                                         _netclock.SyncStatus.NO_SERVERS,
                                         _netclock.SyncStatus.NOTHING_RESOLVED)
                left = deadline - loop.time()
                if final or left <= 0:
                    raise
            try:
                return await _asyncio.wait_for(_asyncio.shield(synchronised), min(left, 0.1))
            except _asyncio.TimeoutError:
                pass
    finally:
        subscription.cancel()
