#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The size of the defaults store's write-ahead log through a save stress: WRITERS
processes save a double under one key of one domain as fast as they can for SECONDS,
one of them killed with SIGKILL and restarted every KILL_PERIOD seconds, while the
-wal file's size is sampled every millisecond.

    defaults_wal_stress.py [--seconds S] [--writers N] [--kill-period P] [--child PATH]

PATH is tests/unit/platform/defaults_child.cpp's program (its "save" mode). Prints the
saves acknowledged, the kills, the largest and the final size of the log. Exit status:
0 the log stayed under 4 MiB, 1 it did not or a writer failed, 2 bad usage.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

GOAL_BYTES = 4 * 1024 * 1024
DOMAIN = "org.netclock.stress"


class Writer:
    def __init__(self, child, env):
        self.saves = 0
        self.process = subprocess.Popen([child, "save", DOMAIN, "kTimeOffsetKey"], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._count, daemon=True)
        self.reader.start()

    def _count(self):
        for _ in self.process.stdout:
            self.saves += 1

    def stop(self, sig):
        self.process.send_signal(sig)
        self.process.wait()
        self.reader.join()
        return self.process.returncode


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--writers", type=int, default=4)
    parser.add_argument("--kill-period", type=float, default=0.25)
    parser.add_argument("--child", default=os.path.join(
        here, "../../build/release/tests/unit/platform/platform_defaults_child"))
    args = parser.parse_args()
    if args.seconds <= 0 or args.writers < 1 or not os.access(args.child, os.X_OK):
        parser.error("need --seconds above 0, --writers of 1 or more and an executable --child")

    with tempfile.TemporaryDirectory(prefix="netclock-wal-stress.") as directory:
        env = dict(os.environ, NETCLOCK_DEFAULTS_DIR=directory)
        wal = os.path.join(directory, DOMAIN + ".sqlite-wal")
        writers = [Writer(args.child, env) for _ in range(args.writers)]
        saves = kills = largest = 0
        failed = False
        started = time.monotonic()
        next_kill = started + args.kill_period
        victim = 0
        while time.monotonic() - started < args.seconds:
            try:
                largest = max(largest, os.stat(wal).st_size)
            except FileNotFoundError:
                pass
            if time.monotonic() >= next_kill:
                old = writers[victim]
                old.stop(signal.SIGKILL)
                saves += old.saves
                kills += 1
                writers[victim] = Writer(args.child, env)
                victim = (victim + 1) % len(writers)
                next_kill += args.kill_period
            for writer in writers:
                failed |= writer.process.poll() is not None
            time.sleep(0.001)
        for writer in writers:
            writer.stop(signal.SIGTERM)
            saves += writer.saves
        final = os.stat(wal).st_size if os.path.exists(wal) else 0
    print(f"{saves} saves acknowledged by {args.writers} writers in {args.seconds:g} s, "
          f"{kills} SIGKILLs")
    print(f"largest WAL {largest} bytes ({largest / 1048576:.2f} MiB), after the run {final} "
          f"bytes; goal under {GOAL_BYTES / 1048576:g} MiB")
    if failed:
        print("a writer ended on its own: a save failed", file=sys.stderr)
    return 0 if largest < GOAL_BYTES and not failed else 1


if __name__ == "__main__":
    sys.exit(main())
