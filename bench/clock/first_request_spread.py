#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How far apart two netclock programs started at the same instant send their first
request: each try starts two `netclock --hosts FILE --port P` at once, both polling one
UDP listener on 127.0.0.1 that never answers, and takes the gap between the arrival of
each process's first datagram (told apart by source port).

    first_request_spread.py [--tries N] [--netclock PATH]

Prints each gap in milliseconds and how many exceed 10 ms. Exit status: 0 at least
9 of 10 (that share of N) gaps exceed 10 ms, 1 otherwise or a try saw no request,
2 bad usage.
"""
import argparse
import os
import select
import socket
import subprocess
import sys
import tempfile
import time

GOAL_MS = 10.0
FIRST_REQUEST_WAIT_S = 4.0  # the first request comes 1.5 to 2.5 s after start


def one_try(netclock, hosts_file, listener, port):
    with tempfile.TemporaryDirectory(prefix="netclock-spread.") as defaults:
        return gap_between_first_requests(netclock, hosts_file, listener, port, defaults)


def gap_between_first_requests(netclock, hosts_file, listener, port, defaults):
    env = dict(os.environ, NETCLOCK_DEFAULTS_DIR=defaults)
    command = [netclock, "--hosts", hosts_file, "--port", str(port), "--timeout", "3"]
    programs = [subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL) for _ in range(2)]
    first = {}
    deadline = time.monotonic() + FIRST_REQUEST_WAIT_S
    while len(first) < 2 and time.monotonic() < deadline:
        ready, _, _ = select.select([listener], [], [], 0.1)
        if not ready:
            continue
        _, source = listener.recvfrom(2048)
        first.setdefault(source[1], time.monotonic())
    for program in programs:
        program.wait()
    if len(first) < 2:
        return None
    earlier, later = sorted(first.values())
    return (later - earlier) * 1000.0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tries", type=int, default=10)
    parser.add_argument("--netclock",
                        default=os.path.join(here, "../../build/release/tools/netclock"))
    args = parser.parse_args()
    if args.tries < 1 or not os.access(args.netclock, os.X_OK):
        parser.error("need --tries of 1 or more and an executable --netclock")

    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    with tempfile.NamedTemporaryFile("w", suffix=".hosts", delete=False) as hosts:
        hosts.write("127.0.0.1\n")
    gaps = []
    try:
        for attempt in range(args.tries):
            gap = one_try(args.netclock, hosts.name, listener, port)
            if gap is None:
                print(f"try {attempt + 1}: a process sent no request", file=sys.stderr)
                return 1
            gaps.append(gap)
            print(f"try {attempt + 1}: first requests {gap:.1f} ms apart")
    finally:
        os.unlink(hosts.name)
    apart = sum(gap > GOAL_MS for gap in gaps)
    needed = -(-9 * args.tries // 10)
    print(f"{apart} of {args.tries} tries more than {GOAL_MS:g} ms apart (goal: {needed})")
    return 0 if apart >= needed else 1


if __name__ == "__main__":
    sys.exit(main())
