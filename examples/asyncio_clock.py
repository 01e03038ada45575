#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Network time in an asyncio program: netclock's main loop runs inside the asyncio
event loop (no thread of its own), and the wait for synchronisation is awaited while
the event loop goes on with other work.

    PYTHONPATH=build/release/python python3 examples/asyncio_clock.py [--hosts FILE] [--port N]
"""

import argparse
import asyncio
import sys

import netclock
import netclock.asyncio

# What the printed time rests on, for each source of the offset.
LABELS = {
    "network": "network time",
    "saved": "network time from the saved offset",
    "none": "local time (no offset known)",
}


async def main(arguments):
    if arguments.hosts:
        netclock.set_hosts_file(arguments.hosts)
    if arguments.port:
        netclock.set_port(arguments.port)
    # One answer is all it wants: the first requests leave at once, not after 2 s.
    netclock.set_first_request_delay(0)
    netclock.asyncio.attach(asyncio.get_running_loop())
    netclock.synchronize()
    try:
        state = await netclock.asyncio.wait_for_sync(arguments.timeout)
    except netclock.SyncError as error:
        print(f"not synchronised: {error}", file=sys.stderr)
        state = error.state
    print(f"{LABELS[state.source]}: {netclock.now().isoformat()} "
          f"(offset {state.offset:+.6f} s, {state.trusted} trusted)")
    return 0 if state.synchronized else 1


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hosts", help="server list file, one name per line")
    parser.add_argument("--port", type=int, help="NTP port (default 123)")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait")
    sys.exit(asyncio.run(main(parser.parse_args())))
