#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows the netclock program at work on any machine, networked or not: installs what
# it needs that is missing (as root, with apt-get), builds the program, starts a real
# chained chronyd pair on loopback whose clock is shifted by +2.5 s, runs netclock
# against it, and stops the daemons.
#
#   bash scripts/demo.sh [SHIFT_SECONDS]     (default +2.5; the program should report
#                                             a network offset of minus the shift)
set -euo pipefail

cd "$(dirname "$0")/.."
readonly SHIFT=${1:-+2.5}
# What the program's build and the daemons need, and nothing of the test suite's.
readonly DEMO_PACKAGES=(build-essential cmake ninja-build pkg-config libc-ares-dev libsqlite3-dev libssl-dev
  chrony faketime iproute2)
# shellcheck source=scripts/test.sh
source scripts/test.sh
install_missing "${DEMO_PACKAGES[@]}" || {
  echo "demo: the packages above are needed" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/netclock-demo.XXXXXX")
trap 'bash scripts/chrony-pair.sh stop "$work/pair"; rm -rf "$work"' EXIT

# The release tree when it is configured (the program is brought up to date there);
# else a tree of the demo's own that builds the library and the program alone.
if [[ -f build/release/CMakeCache.txt ]]; then
  readonly BUILD=build/release
else
  readonly BUILD=build/demo
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    echo "demo: configuring $BUILD for the netclock program"
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNETCLOCK_BUILD_TESTS=OFF \
      -DNETCLOCK_BUILD_BENCH=OFF -DNETCLOCK_BUILD_EXAMPLES=OFF -DNETCLOCK_BUILD_PYTHON=OFF \
      >/dev/null
  fi
fi
readonly NETCLOCK=$BUILD/tools/netclock
echo "demo: building the netclock program in $BUILD"
cmake --build "$BUILD" --target netclock_program >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  exit 1
}

echo "demo: starting chronyd A (its own clock shifted by ${SHIFT} s) and chronyd B (stratum 9, from A)"
bash scripts/chrony-pair.sh start "$work/pair" --shift "$SHIFT" >/dev/null
# shellcheck source=/dev/null
source "$work/pair/pair.env"
printf '127.0.0.1\n::1\n' >"$work/ntp.hosts"
where="port $PAIR_PORT of loopback"
[[ -z "$PAIR_NETNS" ]] || where="port $PAIR_PORT of loopback in network namespace $PAIR_NETNS"
echo "demo: netclock --hosts ntp.hosts (127.0.0.1 and ::1) --port $PAIR_PORT, against $where"
echo
status=0
NETCLOCK_DEFAULTS_DIR="$work/defaults" bash scripts/chrony-pair.sh exec "$work/pair" \
  "$NETCLOCK" --hosts "$work/ntp.hosts" --port "$PAIR_PORT" --samples 2 || status=$?
echo
echo "demo: netclock exited with status $status; stopping the daemons"
exit "$status"
