#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows the netclock program at work on any machine, networked or not: builds it if
# needed, starts a real chained chronyd pair on loopback whose clock is shifted by
# +2.5 s, runs netclock against it, and stops the daemons.
#
#   bash scripts/demo.sh [SHIFT_SECONDS]     (default +2.5; the program should report
#                                             a network offset of minus the shift)
set -euo pipefail

cd "$(dirname "$0")/.."
readonly SHIFT=${1:-+2.5}
readonly NETCLOCK=build/release/tools/netclock

if ! command -v chronyd >/dev/null 2>&1 && [[ ! -x /usr/sbin/chronyd ]] ||
  ! command -v faketime >/dev/null 2>&1 || ! command -v cmake >/dev/null 2>&1; then
  echo "demo: chrony, faketime or the build tools are missing; run 'bash scripts/test.sh deps' first" >&2
  exit 1
fi
if [[ ! -x $NETCLOCK ]]; then
  echo "demo: building the netclock program"
  cmake --preset release >/dev/null
  cmake --build --preset release --target netclock_program
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/netclock-demo.XXXXXX")
trap 'bash scripts/chrony-pair.sh stop "$work/pair"; rm -rf "$work"' EXIT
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
