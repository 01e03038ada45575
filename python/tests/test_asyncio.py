# SPDX-License-Identifier: MIT
"""netclock.asyncio: the library's main loop inside an asyncio loop, no thread of its own."""

import asyncio
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import netclock
import netclock.asyncio


@pytest.mark.pair
def test_await_wait_for_sync_keeps_the_event_loop_running(pair):
    async def main():
        loop = asyncio.get_running_loop()
        netclock.asyncio.attach(loop)
        threads = threading.active_count()
        heard_on = []
        subscription = netclock.subscribe_sync(
            lambda state: heard_on.append(threading.get_ident()))
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        ticker = asyncio.create_task(tick())
        try:
            netclock.synchronize()
            state = await netclock.asyncio.wait_for_sync(5)
        finally:
            ticker.cancel()
            subscription.cancel()
            netclock.asyncio.detach(loop)
        assert state.synchronized
        assert abs(state.offset + pair["shift"]) < 0.005
        assert ticks > 50, "the event loop was blocked while waiting"
        assert heard_on == [threading.get_ident()], "callbacks run on the asyncio thread"
        assert threading.active_count() == threads

    asyncio.run(main())


@pytest.mark.pair
def test_await_wait_for_sync_raises_the_reason_after_the_timeout(pair):
    async def main():
        netclock.set_port(pair["port"] + 2)
        netclock.synchronize()
        with pytest.raises(netclock.SyncError) as raised:
            await netclock.asyncio.wait_for_sync(3)
        assert raised.value.status == netclock.SyncStatus.NO_REPLY
        netclock.asyncio.detach(asyncio.get_running_loop())

    asyncio.run(main())


def test_await_without_synchronize_raises_not_started():
    async def main():
        netclock.reset()
        with pytest.raises(netclock.SyncError) as raised:
            await netclock.asyncio.wait_for_sync(3)
        assert raised.value.status == netclock.SyncStatus.NOT_STARTED
        netclock.asyncio.detach(asyncio.get_running_loop())

    asyncio.run(main())


@pytest.mark.pair
def test_the_asyncio_example_prints_network_time(pair):
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "asyncio_clock.py"
    done = subprocess.run(
        [sys.executable, str(example), "--hosts", pair["hosts"], "--port", str(pair["port"])],
        capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("network time: ")
    offset = float(done.stdout.split("offset ")[1].split()[0])
    assert abs(offset + pair["shift"]) < 0.005
