#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How `netclock --watch` follows a server whose clock runs at another rate: chronyd,
# with `local stratum 8` and no upstream, serves its own clock on 127.0.0.1 under
# libfaketime's rate (the server side only), while the netclock program watches it;
# at the end `chronyd -Q` measures the same server, and the program's last report is
# carried to that moment at the known rate.
#
#   rate_watch.sh [--minutes N] [--ppm P] [--port N] [--netclock PATH]
#
# Prints each report's time, offset, error bound and poll interval, then the
# program's offset and chronyd's at the moment chronyd measured, and their difference
# in milliseconds. The server's clock runs P ppm fast (default 200) for N minutes
# (default 10). Exit status: 0 figures printed, 1 no figure, 2 bad usage or a missing
# tool.
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
readonly SOURCE_DIR
DIE_PREFIX=rate_watch
# shellcheck source=scripts/chronyd-common.sh
source "$SOURCE_DIR/scripts/chronyd-common.sh"

minutes=10
ppm=200
port=12623
netclock="$SOURCE_DIR/build/release/tools/netclock"
preload="$SOURCE_DIR/build/release/bench/clock/netclock_no_kernel_stamps.so"
while (($#)); do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --ppm) ppm=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --netclock) netclock=$2; shift 2 ;;
    *) sed -n '8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ "$minutes" =~ ^[0-9]+$ && "$port" =~ ^[0-9]+$ && "$ppm" =~ ^[0-9]+$ ]] ||
  { echo "rate_watch: --minutes, --ppm and --port take whole numbers" >&2; exit 2; }
chronyd=$(find_chronyd) || { echo "rate_watch: chronyd is not installed" >&2; exit 2; }
faketime=$(find_faketime_lib) || { echo "rate_watch: libfaketime is not installed" >&2; exit 2; }
for tool in "$netclock" "$preload"; do
  [[ -e "$tool" ]] || { echo "rate_watch: $tool is missing (build the release preset)" >&2; exit 2; }
done
command -v jq >/dev/null || { echo "rate_watch: jq is not installed" >&2; exit 2; }

WORK=$(mktemp -d)
readonly WORK
cleanup() {
  stop_pid_file "$WORK/server.pid"
  rm -rf "$WORK"
}
trap cleanup EXIT

cat >"$WORK/server.conf" <<CONF
port $port
bindaddress 127.0.0.1
allow 127.0.0.1
local stratum 8
cmdport 0
pidfile $WORK/server.pid
CONF
rate=$(awk -v p="$ppm" 'BEGIN { printf "%.9f", 1 + p / 1e6 }')
FAKETIME="+0 x$rate" LD_PRELOAD="$preload $faketime" \
  "$chronyd" -x -d -f "$WORK/server.conf" </dev/null >"$WORK/server.log" 2>&1 &
for _ in $(seq 1 50); do
  [[ -s "$WORK/server.pid" ]] && break
  sleep 0.1
done
[[ -s "$WORK/server.pid" ]] || { cat "$WORK/server.log" >&2; echo "rate_watch: chronyd did not start" >&2; exit 1; }

# The program's own defaults, so that no saved offset of another run answers first.
HOME="$WORK" XDG_CONFIG_HOME="$WORK" timeout "$((minutes * 60))" stdbuf -oL \
  "$netclock" --watch --json --port "$port" 127.0.0.1 >"$WORK/watch.jsonl" 2>"$WORK/watch.err" || true

cat >"$WORK/q.conf" <<CONF
server 127.0.0.1 port $port iburst
cmdport 0
pidfile $WORK/q.pid
CONF
measured=$("$chronyd" -Q -t 30 -f "$WORK/q.conf" 2>&1 |
  sed -n 's/.*System clock wrong by \(-\{0,1\}[0-9.]*\) seconds.*/\1/p' | tail -1)
measuredAt=$(date +%s.%N)
[[ -n "$measured" ]] || { echo "rate_watch: chronyd -Q measured nothing" >&2; exit 1; }

echo "reports (network time, offset ms, error bound ms, poll s):"
jq -r 'select(.association.state == "trusted") |
  [.network_time, (.offset * 1000), (.error_bound * 1000), .association.poll_interval] | @tsv' \
  "$WORK/watch.jsonl"
last=$(jq -r 'select(.association.state == "trusted") |
  [(.network_time | sub("\\.[0-9]+Z$"; "Z") | fromdate) + (.network_time | capture("(?<f>\\.[0-9]+)Z$").f | tonumber) + .offset, .offset] | @tsv' \
  "$WORK/watch.jsonl" | tail -1)
[[ -n "$last" ]] || { echo "rate_watch: the program reported no trusted offset" >&2; exit 1; }
# chronyd -Q prints network minus local; the program local minus network. The
# server's clock gains ppm every second, so local minus network falls by that much.
awk -v last="$last" -v at="$measuredAt" -v measured="$measured" -v ppm="$ppm" 'BEGIN {
  split(last, f, "\t")
  carried = f[2] - (at - f[1]) * ppm / 1e6
  printf "at chronyd -Q: netclock %.6f s (its last report, %.0f s before, carried at %d ppm), chronyd %.6f s, difference %.3f ms\n",
    carried, at - f[1], ppm, -measured, (carried + measured) * 1000
}'
