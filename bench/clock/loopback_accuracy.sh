#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the netclock program's offset with ntpsec's ntpdig, the reference client,
# against the chained chronyd pair on 127.0.0.1 and ::1, quiet or with every core busy.
#
#   loopback_accuracy.sh [--busy] [--runs N] [--netclock PATH]
#
# As root: the pair lives in a network namespace of its own, where it serves port 123
# (the only port ntpdig asks), with its clock shifted by +2.5 s so that both clients
# measure a real offset. For each address, N runs of `netclock --samples 4 --json` and
# N runs of ntpdig take turns; the two addresses are measured side by side (a netclock
# run sends one query every 16 s, so the two sequences do not get in each other's way).
# It prints, per address, both medians (ntpdig's sign turned to netclock's: local minus
# network), their difference and each client's spread (largest minus smallest run).
# --busy keeps every core busy with `yes` at normal priority during the runs.
# Exit status: 0 every difference within its goal (0.1 ms quiet, 0.5 ms busy), 1 a goal
# missed or no usable run, 2 bad usage or a missing tool.
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
readonly SOURCE_DIR
readonly PAIR="$SOURCE_DIR/scripts/chrony-pair.sh"
readonly SHIFT_SECONDS=+2.5
readonly ADDRESSES=(127.0.0.1 ::1)
# Four reports 16 s apart after a first poll at about 2 s, with room for a late one.
readonly NETCLOCK_TIMEOUT_SECONDS=90

usage() {
  sed -n '5p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

die() {
  echo "loopback_accuracy: $*" >&2
  exit 2
}

busy=no
runs=10
netclock="$SOURCE_DIR/build/release/tools/netclock"
while (($#)); do
  case $1 in
    --busy) busy=yes; shift ;;
    --runs) runs=${2:-}; shift 2 || usage ;;
    --netclock) netclock=${2:-}; shift 2 || usage ;;
    *) usage ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive count, not '$runs'"
[[ $EUID -eq 0 ]] || die "needs root: ntpdig asks port 123 only, served in a network namespace"
[[ -x "$netclock" ]] || die "no netclock program at $netclock (build the release preset)"
for tool in ntpdig:ntpsec-ntpdig jq:jq yes:coreutils; do
  command -v "${tool%%:*}" >/dev/null || die "${tool%%:*} is not installed (Debian package ${tool#*:})"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-accuracy.XXXXXX")
readonly WORK
BURNERS=()
MEASURERS=()

# shellcheck disable=SC2317 # runs from the EXIT trap
cleanup() {
  local pid
  for pid in "${MEASURERS[@]}" "${BURNERS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  "$PAIR" stop "$WORK/pair" || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_burners() {
  local cores
  cores=$(nproc)
  for _ in $(seq 1 "$cores"); do
    yes >/dev/null &
    BURNERS+=($!)
  done
  echo "busy: $cores burners (yes) at normal priority"
}

# One netclock run: its network offset (local minus network), or nothing.
netclock_offset() {
  local hosts=$1 out=$2
  timeout $((NETCLOCK_TIMEOUT_SECONDS + 30)) "$PAIR" exec "$WORK/pair" "$netclock" \
    --hosts "$hosts" --port 123 --samples 4 --json --timeout "$NETCLOCK_TIMEOUT_SECONDS" \
    >"$out" 2>"$out.err" || return 0
  jq -e '.synchronized and .trusted_reports >= 4' "$out" >/dev/null || return 0
  jq -r '.offset' "$out"
}

# One ntpdig run, turned to netclock's sign: ntpdig prints server minus local.
ntpdig_offset() {
  local address=$1 line
  line=$("$PAIR" exec "$WORK/pair" ntpdig -t 2 "$address" 2>/dev/null) || return 0
  awk '{ for (i = 1; i < NF; i++) if ($(i + 1) == "+/-") { printf "%.9f\n", -$i; exit } }' \
    <<<"$line"
}

# Takes turns between the two clients against one address; one line per result.
measure_address() {
  local address=$1 results=$2 tag=${1//[.:]/_}
  local hosts="$WORK/hosts.$tag"
  printf '%s\n' "$address" >"$hosts"
  local run value
  for run in $(seq 1 "$runs"); do
    value=$(netclock_offset "$hosts" "$WORK/netclock.$tag.json")
    echo "netclock $run ${value:-failed}" >>"$results"
    value=$(ntpdig_offset "$address")
    echo "ntpdig $run ${value:-failed}" >>"$results"
  done
}

# Median, smallest and largest value of one client's runs, in seconds.
summarise() {
  local client=$1 results=$2
  awk -v client="$client" '$1 == client && $3 != "failed" { print $3 }' "$results" | sort -g |
    awk '{ v[NR] = $1 }
         END {
           if (NR == 0) exit
           median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
           printf "%d %.9f %.9f %.9f\n", NR, median, v[1], v[NR]
         }'
}

# Prints one address's figures in milliseconds; false when the goal is missed.
report_address() {
  local address=$1 results=$2 goal_ms=$3
  local own reference
  own=$(summarise netclock "$results")
  reference=$(summarise ntpdig "$results")
  if [[ -z "$own" || -z "$reference" ]]; then
    echo "$address: no usable run (netclock: ${own:-none}, ntpdig: ${reference:-none})"
    return 1
  fi
  awk -v address="$address" -v goal="$goal_ms" -v own="$own" -v ref="$reference" 'BEGIN {
    split(own, a, " "); split(ref, b, " ")
    difference = (a[2] - b[2]) * 1000
    met = (difference <= goal && difference >= -goal)
    printf "%-9s netclock median %+.6f s (%d runs, spread %.3f ms)\n", address, a[2], a[1], (a[4] - a[3]) * 1000
    printf "%-9s ntpdig   median %+.6f s (%d runs, spread %.3f ms)\n", address, b[2], b[1], (b[4] - b[3]) * 1000
    printf "%-9s difference %+.3f ms, goal %.1f ms: %s\n", address, difference, goal, met ? "met" : "MISSED"
    exit met ? 0 : 1
  }'
}

"$PAIR" start "$WORK/pair" --shift "$SHIFT_SECONDS" --namespace yes >/dev/null ||
  die "could not start the chronyd pair"
goal_ms=0.1
if [[ $busy == yes ]]; then
  goal_ms=0.5
  start_burners
fi
echo "pair shifted by $SHIFT_SECONDS s; $runs runs of each client per address"
for address in "${ADDRESSES[@]}"; do
  measure_address "$address" "$WORK/results.${address//[.:]/_}" &
  MEASURERS+=($!)
done
for pid in "${MEASURERS[@]}"; do
  wait "$pid"
done
MEASURERS=()

status=0
for address in "${ADDRESSES[@]}"; do
  results="$WORK/results.${address//[.:]/_}"
  echo "$address runs (s): $(awk '{ printf "%s%s=%s", (NR > 1 ? " " : ""), $1 $2, $3 }' "$results")"
  report_address "$address" "$results" "$goal_ms" || status=1
done
exit "$status"
