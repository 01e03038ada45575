# SPDX-License-Identifier: MIT
"""netclock.time() beside time.time() in one timeit run, with an empty pool and with
eight trusted associations, and what `import netclock` adds to an interpreter's start
beside `python3 -c pass`. Run by run_time_bench.sh, inside a network namespace where
eight NTP responders of this script answer on 127.0.0.1 to 127.0.0.8.
"""

import os
import select
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time
import timeit

NTP_EPOCH = 2208988800
SHIFT = 2.5  # the responders' clocks run this far ahead of the local one
ADDRESSES = [f"127.0.0.{i}" for i in range(1, 9)]


def ntp_time(seconds):
    whole = int(seconds)
    return struct.pack("!II", whole + NTP_EPOCH, int((seconds - whole) * 2**32) & 0xFFFFFFFF)


def answer(request):
    now = time.time() + SHIFT
    header = struct.pack("!BBbbII4s", 0x24, 2, 6, -20, 0x10, 0x40, b"BNCH")
    return header + ntp_time(now - 16) + request[40:48] + ntp_time(now) + ntp_time(now)


def serve(sockets):
    while True:
        ready, _, _ = select.select(sockets, [], [])
        for sock in ready:
            request, peer = sock.recvfrom(512)
            if len(request) >= 48:
                sock.sendto(answer(request), peer)


def start_responders(port):
    sockets = []
    for address in ADDRESSES:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, port))
        sockets.append(sock)
    threading.Thread(target=serve, args=(sockets,), daemon=True).start()


def per_call_ns(function, peer, number=1_000_000, repeat=7):
    """Best time per call of function and of peer, their repeats interleaved."""
    ours, theirs = [], []
    for _ in range(repeat):
        theirs.append(timeit.timeit(peer, number=number))
        ours.append(timeit.timeit(function, number=number))
    return min(ours) / number * 1e9, min(theirs) / number * 1e9


def report(label, ours, theirs, goal):
    ratio = ours / theirs
    verdict = "meets" if ratio <= goal else "MISSES"
    print(f"{label}: netclock.time() {ours:.1f} ns, time.time() {theirs:.1f} ns, "
          f"ratio {ratio:.2f} ({verdict} the goal of at most {goal}x)")


def import_cost_ms(runs=20):
    """Median start of `python3 -c pass` and of `python3 -c "import netclock"`."""
    def start(code):
        begun = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        return (time.perf_counter() - begun) * 1000

    bare, imported = [], []
    for _ in range(runs):
        bare.append(start("pass"))
        imported.append(start("import netclock"))
    return statistics.median(imported), statistics.median(bare)


def main():
    import netclock

    port = 123
    netclock.reset()
    ours, theirs = per_call_ns(netclock.time, time.time)
    report("empty pool", ours, theirs, 3)

    start_responders(port)
    hosts = os.path.join(os.environ["NETCLOCK_DEFAULTS_DIR"], "bench.hosts")
    with open(hosts, "w") as out:
        out.write("\n".join(ADDRESSES) + "\n")
    netclock.set_hosts_file(hosts)
    netclock.set_port(port)
    netclock.start_thread()
    netclock.synchronize()
    netclock.wait_for_sync(10)
    deadline = time.monotonic() + 20
    while netclock.state().trusted < 8 and time.monotonic() < deadline:
        time.sleep(0.1)
    # Stopped, so that no poll runs while the reads are timed; the pool stays trusted.
    netclock.stop_thread()
    state = netclock.state()
    print(f"pool: {state}")
    if state.trusted != 8:
        sys.exit("the eight responders did not all become trusted")
    ours, theirs = per_call_ns(netclock.time, time.time)
    report("8 trusted associations", ours, theirs, 1.5)

    imported, bare = import_cost_ms()
    added = imported - bare
    verdict = "meets" if added <= 20 else "MISSES"
    print(f"import netclock: {imported:.1f} ms, python3 -c pass: {bare:.1f} ms (medians of 20), "
          f"adds {added:.1f} ms ({verdict} the goal of at most 20 ms)")


if __name__ == "__main__":
    main()
