#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the defaults store keeps of its acknowledged saves while its file is damaged,
over and over, or its writers are killed: the long runs behind the short cases of
tests/unit/platform/user_defaults_test.cpp.

    defaults_damage_probe.py sustained [--runs N] [--seconds S] [--damage-seconds D]
    defaults_damage_probe.py salvage   [--runs N] [--kind header|page|truncate] [--twice]
    defaults_damage_probe.py stopped   [--runs N] [--kind header|page|truncate]
    defaults_damage_probe.py kill      [--kills N]
    (every mode also takes --child PATH, the program of defaults_child.cpp)

sustained: two writers save 20 keys each in tight loops for S seconds (65) while the
  file is damaged every 20-150 ms for the first D seconds (60): random pages
  overwritten, the header overwritten, or the file truncated to 0 or to half.
salvage: the writers run for 1 s, the file is damaged once (or twice, 50 ms-1 s
  apart), the writers go on for 2 s.
stopped: the writers run for 1 s and are stopped, then the file is damaged once; a
  key counts as lost only while its value's bytes are still in the file or its log.
kill: one writer is killed with SIGKILL N times (200), each 20-80 ms after its start.
At the end of each run every key is read by a new process and compared with the last
value whose save was acknowledged. Prints one line per run and a summary; exit status
0 when nothing acknowledged was lost and (sustained) every writer saved again within
1 s of the last damage, 1 otherwise, 2 bad usage.
"""
import argparse
import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

DOMAIN = "org.netclock.probe"
KEYS = 20
PAGE = 4096


class Writer:
    """A child saving KEYS keys round-robin; it records when each save was answered."""

    def __init__(self, child, env, prefix, log=None):
        self.prefix = prefix
        self.last = {}  # key index -> last acknowledged value
        self.refused = 0
        self.last_refusal = None
        self.process = subprocess.Popen([child, "cycle", DOMAIN, prefix, str(KEYS)], env=env,
                                        stdout=subprocess.PIPE,
                                        stderr=log if log is not None else subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._follow, daemon=True)
        self.reader.start()

    def _follow(self):
        for line in self.process.stdout:
            text = line.decode().strip()
            if text.startswith("!"):
                self.refused += 1
                self.last_refusal = time.monotonic()
            elif text:
                value = int(text)
                self.last[value % KEYS] = value

    def stop(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.reader.join()


def damage(path, kind, rng):
    """Damages the domain file once, as a failing disk or a careless neighbour would."""
    try:
        size = os.path.getsize(path)
    except FileNotFoundError:
        return
    if kind == "truncate":
        os.truncate(path, rng.choice([0, size // 2]))
        return
    fd = os.open(path, os.O_WRONLY)
    try:
        if kind == "header" or size < 2 * PAGE:
            os.pwrite(fd, os.urandom(100), 0)
        else:
            for _ in range(rng.randint(1, 3)):
                os.pwrite(fd, os.urandom(PAGE), rng.randrange(1, size // PAGE) * PAGE)
    finally:
        os.close(fd)


def surviving_bytes(path):
    """What the damaged file and its log still hold, as the store will find them."""
    held = b""
    for name in (path, path + "-wal"):
        try:
            with open(name, "rb") as f:
                held += f.read()
        except FileNotFoundError:
            pass
    return held


def lost_values(child, env, writers):
    """The keys whose last acknowledged value a new process cannot read. A writer killed
    between a save and its answer leaves a later value of the key: that is no loss."""
    lost = []
    for writer in writers:
        for index, value in sorted(writer.last.items()):
            key = f"{writer.prefix}{index}"
            read = subprocess.run([child, "get", DOMAIN, key], env=env, capture_output=True,
                                  text=True, timeout=30)
            found = int(float(read.stdout)) if read.returncode == 0 else None
            if found is None or found < value or found % KEYS != index:
                lost.append(f"{key}={value} read {read.stdout.strip() or 'nothing'}")
    return lost


def run_once(args, rng, schedule):
    """Runs the writers for args' time while schedule damages; the keys lost and the
    seconds from the last damage to each writer's last refusal."""
    with tempfile.TemporaryDirectory(prefix="netclock-damage-probe.") as directory:
        env = dict(os.environ, NETCLOCK_DEFAULTS_DIR=directory)
        if args.log:
            env["NETCLOCK_CHILD_LOG"] = "1"
        path = os.path.join(directory, DOMAIN + ".sqlite")
        log = open(args.log, "ab") if args.log else None
        writers = [Writer(args.child, env, p, log) for p in ("a", "b")]
        last_damage = schedule(path, writers)
        for writer in writers:
            writer.stop()
        if log is not None:
            log.write(f"probe: last damage at {last_damage}; last refusals at "
                      f"{[w.last_refusal for w in writers]}\n".encode())
            log.close()
        left = b""
        if args.mode == "stopped":
            damage(path, args.kind, rng)
            last_damage = time.monotonic()
            left = surviving_bytes(path)
        late = [w.last_refusal - last_damage for w in writers
                if w.last_refusal is not None and last_damage is not None]
        refused = [w.refused for w in writers]
        lost = lost_values(args.child, env, writers)
        if args.mode == "stopped":
            # Only a value whose bytes no copy holds any more may be lost.
            lost = [entry for entry in lost
                    if struct.pack(">d", float(entry.split("=")[1].split()[0])) in left]
        return lost, late, refused


def sustained(args, rng):
    def schedule(path, writers):
        started = time.monotonic()
        last = None
        while time.monotonic() - started < args.damage_seconds:
            time.sleep(rng.uniform(0.020, 0.150))
            damage(path, rng.choice(["page", "header", "truncate"]), rng)
            last = time.monotonic()
        time.sleep(max(0.0, args.seconds - (time.monotonic() - started)))
        return last
    return schedule


def salvage(args, rng):
    def schedule(path, writers):
        time.sleep(1.0)
        damage(path, args.kind, rng)
        if args.twice:
            time.sleep(rng.uniform(0.050, 1.0))
            damage(path, args.kind, rng)
        last = time.monotonic()
        time.sleep(2.0)
        return last
    return schedule


def stopped(args, rng):
    def schedule(path, writers):
        time.sleep(1.0)
        return None
    return schedule


def kill(args, rng):
    """One writer killed over and over; after each kill its last acknowledged save must
    be readable."""
    lost = 0
    with tempfile.TemporaryDirectory(prefix="netclock-kill-probe.") as directory:
        env = dict(os.environ, NETCLOCK_DEFAULTS_DIR=directory)
        for _ in range(args.kills):
            writer = Writer(args.child, env, "k")
            time.sleep(rng.uniform(0.020, 0.080))
            writer.stop()
            lost += len(lost_values(args.child, env, [writer]))
    print(f"{args.kills} SIGKILLs, {lost} acknowledged values lost")
    return 0 if lost == 0 else 1


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["sustained", "salvage", "stopped", "kill"])
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=65.0)
    parser.add_argument("--damage-seconds", type=float, default=60.0)
    parser.add_argument("--kind", choices=["header", "page", "truncate"], default="header")
    parser.add_argument("--twice", action="store_true")
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--log", default=None,
                        help="append what the writers log to this file (monotonic seconds first)")
    parser.add_argument("--child", default=os.path.join(
        here, "../../build/release/tests/unit/platform/platform_defaults_child"))
    args = parser.parse_args()
    if args.runs < 1 or not os.access(args.child, os.X_OK):
        parser.error("need --runs of 1 or more and an executable --child")
    rng = random.Random(args.seed)
    if args.mode == "kill":
        return kill(args, rng)
    schedule = {"sustained": sustained, "salvage": salvage, "stopped": stopped}[args.mode]
    good = 0
    for run in range(args.runs):
        lost, late, refused = run_once(args, rng, schedule(args, rng))
        recovered = all(seconds <= 1.0 for seconds in late)
        good += not lost and recovered
        print(f"run {run + 1}: {len(lost)} of {2 * KEYS} keys lost; refused saves {refused}; "
              f"last refusal after the last damage {[round(s, 3) for s in late]} s"
              + ("; " + ", ".join(lost[:4]) if lost else ""), flush=True)
    print(f"{good} of {args.runs} runs lost nothing and recovered within 1 s")
    return 0 if good == args.runs else 1


if __name__ == "__main__":
    sys.exit(main())
