#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures the error of the netclock program's offset beside chronyd -Q and ntpdig in
# one run, against the chained chronyd pair shifted by +2.5 s, optionally over a delay
# line, to see where each client takes its timestamps.
#
#   stamp_accuracy.sh [--runs N] [--samples N] [--link FORWARD_MS/BACK_MS [--jitter MS] [--seed N] [--hold MS]] [--busy] [--netclock PATH]...
#
# As root: the pair lives in a network namespace of its own, serving port 123. Each run
# asks the pair once with every client in turn (each --netclock given, default the
# release build's, with --samples N; then chronyd -Q; then ntpdig). The error of a
# client is its offset (local minus network) plus the shift, in milliseconds; it
# prints each client's mean and standard deviation, then each run's error. The server
# side adds its own error to every client alike. --link puts the release build's
# delay relay (bench/clock/delay_relay.cpp) on 127.0.0.3:123 in front of the pair,
# holding requests FORWARD_MS and replies BACK_MS: an asymmetry adds
# (BACK_MS - FORWARD_MS) / 2 to every client's error; --jitter MS draws each hold
# uniformly from its time +- MS, seeded by --seed (default 1); --hold MS holds one
# request in a hundred, drawn from that seed, MS longer. With a relay it also
# prints the one-way holds the relay measured over all exchanges of the run, and
# their (BACK - FORWARD) / 2. --busy keeps every core busy with `yes`.
# Exit status: 0 figures printed, 1 no usable run, 2 bad usage or a missing tool.
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
readonly SOURCE_DIR
readonly PAIR="$SOURCE_DIR/scripts/chrony-pair.sh"
readonly SHIFT_SECONDS=2.5

usage() {
  sed -n '6p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

die() {
  echo "stamp_accuracy: $*" >&2
  exit 2
}

runs=10
samples=1
link=""
jitter=0
seed=1
hold=0
busy=no
netclocks=()
while (($#)); do
  case $1 in
    --runs) runs=${2:-}; shift 2 || usage ;;
    --samples) samples=${2:-}; shift 2 || usage ;;
    --link) link=${2:-}; shift 2 || usage ;;
    --jitter) jitter=${2:-}; shift 2 || usage ;;
    --seed) seed=${2:-}; shift 2 || usage ;;
    --hold) hold=${2:-}; shift 2 || usage ;;
    --busy) busy=yes; shift ;;
    --netclock) netclocks+=("${2:-}"); shift 2 || usage ;;
    *) usage ;;
  esac
done
((${#netclocks[@]})) || netclocks=("$SOURCE_DIR/build/release/tools/netclock")
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "--runs wants a positive count, not '$runs'"
[[ "$samples" =~ ^[1-9][0-9]*$ ]] || die "--samples wants a positive count, not '$samples'"
readonly RELAY="$SOURCE_DIR/build/release/bench/clock/netclock_delay_relay"
[[ -z "$link" || "$link" =~ ^[0-9.]+/[0-9.]+$ ]] || die "--link wants FORWARD_MS/BACK_MS"
[[ -z "$link" || -x "$RELAY" ]] || die "no delay relay at $RELAY (build the release preset)"
[[ "$jitter" =~ ^[0-9.]+$ ]] || die "--jitter wants milliseconds, not '$jitter'"
[[ "$seed" =~ ^[0-9]+$ ]] || die "--seed wants a count, not '$seed'"
[[ "$hold" =~ ^[0-9.]+$ ]] || die "--hold wants milliseconds, not '$hold'"
[[ -n "$link" || ( "$jitter" == 0 && "$seed" == 1 && "$hold" == 0 ) ]] ||
  die "--jitter, --seed and --hold need --link"
[[ $EUID -eq 0 ]] || die "needs root: ntpdig asks port 123 only, served in a network namespace"
for program in "${netclocks[@]}"; do
  [[ -x "$program" ]] || die "no netclock program at $program"
done
for tool in ntpdig:ntpsec-ntpdig jq:jq chronyd:chrony; do
  command -v "${tool%%:*}" >/dev/null || die "${tool%%:*} is not installed (Debian package ${tool#*:})"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-stamps.XXXXXX")
readonly WORK
BURNERS=()
SERVER=127.0.0.1

# shellcheck disable=SC2317 # runs from the EXIT trap
cleanup() {
  local pid
  for pid in "${BURNERS[@]}" ${RELAY_PID:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  "$PAIR" stop "$WORK/pair" || true
  rm -rf "$WORK"
}
trap cleanup EXIT

in_pair() {
  "$PAIR" exec "$WORK/pair" "$@"
}

# netclock's offset (local minus network), or nothing.
netclock_offset() {
  local program=$1 out=$WORK/netclock.json
  in_pair "$program" --hosts "$WORK/hosts" --port 123 --samples "$samples" --json \
    --timeout $((20 + 20 * samples)) >"$out" 2>/dev/null || return 0
  jq -r 'select(.synchronized) | .offset' "$out"
}

# chronyd -Q prints "System clock wrong by X seconds": network minus local.
chronyd_offset() {
  mkdir -p "$WORK/q"
  cat >"$WORK/q/q.conf" <<CONF
server $SERVER iburst
cmdport 0
bindcmdaddress /
pidfile $WORK/q/q.pid
CONF
  in_pair chronyd -Q -t 20 -f "$WORK/q/q.conf" 2>&1 |
    sed -n 's/.*System clock wrong by \(-\{0,1\}[0-9.]*\) seconds.*/\1/p' | tail -1 |
    awk 'NF { printf "%.9f\n", -$1 }'
}

# ntpdig prints server minus local before "+/-".
ntpdig_offset() {
  in_pair ntpdig -t 2 "$SERVER" 2>/dev/null |
    awk '{ for (i = 1; i < NF; i++) if ($(i + 1) == "+/-") { printf "%.9f\n", -$i; exit } }'
}

record() {
  local client=$1 value=$2
  [[ -n "$value" ]] && echo "$client $value" >>"$WORK/results"
  return 0
}

"$PAIR" start "$WORK/pair" --shift "+$SHIFT_SECONDS" --namespace yes >/dev/null ||
  die "could not start the chronyd pair"
if [[ -n "$link" ]]; then
  SERVER=127.0.0.3
  # ip netns exec becomes the relay, so that the clean-up can end it by its pid.
  # shellcheck source=/dev/null
  PAIR_NETNS=$(source "$WORK/pair/pair.env" && echo "$PAIR_NETNS")
  [[ -n "$PAIR_NETNS" ]] || die "the pair has no network namespace"
  ip netns exec "$PAIR_NETNS" "$RELAY" "$SERVER" 123 127.0.0.1 123 "${link%/*}" "${link#*/}" \
    "$jitter" "$seed" "$hold" >"$WORK/relay.log" &
  RELAY_PID=$!
  sleep 1
fi
printf '%s\n' "$SERVER" >"$WORK/hosts"
if [[ $busy == yes ]]; then
  for _ in $(seq 1 "$(nproc)"); do
    yes >/dev/null &
    BURNERS+=($!)
  done
fi
echo "pair shifted by +$SHIFT_SECONDS s, link ${link:-direct} (ms forward/back) +- $jitter ms" \
  "(seed $seed), one request in 100 held $hold ms more, busy $busy, $runs runs," \
  "netclock --samples $samples"
for _ in $(seq 1 "$runs"); do
  for index in "${!netclocks[@]}"; do
    record "netclock[$index]" "$(netclock_offset "${netclocks[$index]}")"
  done
  record chronyd-Q "$(chronyd_offset)"
  record ntpdig "$(ntpdig_offset)"
done
[[ -s "$WORK/results" ]] || { echo "no usable run"; exit 1; }
for index in "${!netclocks[@]}"; do
  echo "netclock[$index] = ${netclocks[$index]}"
done
awk -v shift="$SHIFT_SECONDS" '
  { error = ($2 + shift) * 1000; n[$1]++; sum[$1] += error; squares[$1] += error * error
    runs[$1] = runs[$1] sprintf(" %+.3f", error) }
  END {
    for (client in n) {
      mean = sum[client] / n[client]
      variance = n[client] > 1 ? (squares[client] - n[client] * mean * mean) / (n[client] - 1) : 0
      printf "%-12s error %+.3f ms (sd %.3f) over %d runs:%s\n", client, mean,
        sqrt(variance > 0 ? variance : 0), n[client], runs[client]
    }
  }' "$WORK/results" | sort
[[ -s "$WORK/relay.log" ]] || exit 0
awk '$1 == "exchange" {
    n++; forward += $2; back += $3; half = ($3 - $2) / 2; sum += half
    if (n == 1 || half < low) low = half
    if (n == 1 || half > high) high = half
  }
  END {
    if (n) printf "relay: %d exchanges, mean hold forward %.3f ms, back %.3f ms; " \
      "(back - forward)/2 mean %+.3f ms, from %+.3f to %+.3f\n",
      n, forward / n, back / n, sum / n, low, high
  }' "$WORK/relay.log"
