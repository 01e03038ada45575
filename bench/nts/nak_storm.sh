#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The NAK-storm goal on loopback: the netclock program watches an NTS chronyd for
# SECONDS through a relay that sends a forged NAK before each reply, beside the same
# run through a relay that only forwards. Prints the key exchanges (TCP connections
# the KE server accepted) and the queries (requests the relay saw) of each.
#
#   bench/nts/nak_storm.sh [BUILD_DIR] [SECONDS]    (as root)
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
readonly BUILD=${1:-$SOURCE_DIR/build/release}
readonly SECONDS_RUN=${2:-60}
readonly SERVER="$SOURCE_DIR/scripts/nts-server.sh"
readonly RELAY_HOST=127.0.0.3
WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-nak-storm.XXXXXX")
cleanup() {
  [[ -z "${KEEP:-}" ]] || cp -r "$WORK" "$KEEP"
  bash "$SERVER" stop "$WORK/server" || true
  rm -rf "$WORK"
}
trap cleanup EXIT
# chronyd drops its privileges and must still reach the server directory.
chmod 755 "$WORK"
bash "$SERVER" start "$WORK/server" --ntp-via "$RELAY_HOST" >/dev/null
in_ns() { bash "$SERVER" exec "$WORK/server" "$@"; }
accepted() { in_ns nstat -az TcpPassiveOpens | awk '/TcpPassiveOpens/ {print $2}'; }

for mode in ${MODES:-pass nak-each}; do
  in_ns "$BUILD/tests/e2e/netclock_e2e_nts_relay" "$RELAY_HOST" 123 127.0.0.1 123 "$mode" \
    $((SECONDS_RUN + 10)) "$WORK/relay.pid" >"$WORK/relay-$mode.log" 2>&1 &
  relay=$!
  for _ in $(seq 1 50); do [[ -s "$WORK/relay.pid" ]] && break; sleep 0.1; done
  before=$(accepted)
  mkdir -p "$WORK/defaults-$mode"
  in_ns env NETCLOCK_DEFAULTS_DIR="$WORK/defaults-$mode" timeout -s INT "$SECONDS_RUN" \
    "$BUILD/tools/netclock" --nts 127.0.0.1 --ca "$WORK/server/ca.pem" --watch \
    >"$WORK/netclock-$mode.log" 2>&1 || true
  after=$(accepted)
  kill "$(cat "$WORK/relay.pid")" 2>/dev/null || true
  wait "$relay" 2>/dev/null || true
  rm -f "$WORK/relay.pid"
  naks=$(grep -c "^relay: forged NAK" "$WORK/relay-$mode.log" || true)
  # Every query was answered on loopback: the program's count of reports is the
  # count of queries in both modes.
  echo "$mode: ${SECONDS_RUN} s, key exchanges $((after - before)), forged NAKs $naks;" \
    "$(grep -o '[0-9]* trusted of [0-9]* reports' "$WORK/netclock-$mode.log" | tail -n 1)"
done
