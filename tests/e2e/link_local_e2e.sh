#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The netclock program against a server on an IPv6 link-local address: two network
# namespaces of the test's own joined by a veth pair, the server on fe80::61 of one
# end, and a hosts file naming it as fe80::61%IFNAME through the other end. The scope
# must reach the socket address (else no reply comes back) and the server's text.
#
#   link_local_e2e.sh NETCLOCK_BINARY SERVER_BINARY
#
# SERVER_BINARY is tests/e2e/flood_ntp_server.cpp's program. Exit 0 passed, 77
# skipped (not root, or no network namespaces), anything else failed.
set -euo pipefail

readonly NETCLOCK=${1:?netclock binary}
readonly SERVER=${2:?server binary}
readonly SKIP=77
readonly SHIFT_SECONDS=3.0
readonly CLIENT_NS=netclock-ll-client-$$
readonly SERVER_NS=netclock-ll-server-$$
# Interface names, each at most 15 bytes (with the decoy's "-p"), that name the two ends of the pair.
readonly CLIENT_IF=ncll-c$$
readonly SERVER_IF=ncll-s$$
readonly DECOY_IF=ncll-d$$

WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-link-local.XXXXXX")
export NETCLOCK_DEFAULTS_DIR="$WORK/defaults"
SERVER_PID=""

cleanup() {
  if [[ -n "$SERVER_PID" ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  ip netns delete "$CLIENT_NS" 2>/dev/null || true
  ip netns delete "$SERVER_NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL [link-local]: $*" >&2
  for file in "$WORK"/*.out "$WORK"/*.err; do
    [[ -s "$file" ]] && { echo "--- $(basename "$file")" >&2; cat "$file" >&2; }
  done
  exit 1
}

skip() {
  echo "SKIP [link-local]: $*"
  exit "$SKIP"
}

[[ $EUID -eq 0 ]] || skip "network namespaces need root"
command -v ip >/dev/null || skip "ip is not installed (Debian package iproute2)"
command -v jq >/dev/null || skip "jq is not installed (Debian package jq)"
ip netns add "$CLIENT_NS" 2>"$WORK/netns.err" || skip "no network namespaces: $(cat "$WORK/netns.err")"
ip netns add "$SERVER_NS"
ip link add "$CLIENT_IF" netns "$CLIENT_NS" type veth peer name "$SERVER_IF" netns "$SERVER_NS"
ip -n "$CLIENT_NS" address add fe80::1/64 dev "$CLIENT_IF" nodad
ip -n "$SERVER_NS" address add fe80::61/64 dev "$SERVER_IF" nodad
for ns in "$CLIENT_NS" "$SERVER_NS"; do
  ip -n "$ns" link set lo up
done
ip -n "$CLIENT_NS" link set "$CLIENT_IF" up
ip -n "$SERVER_NS" link set "$SERVER_IF" up
# A second link of the client's, whose fe80::/64 route comes first: a datagram that
# lost its scope leaves through it and never reaches the server.
ip -n "$CLIENT_NS" link add "$DECOY_IF" type veth peer name "$DECOY_IF-p"
ip -n "$CLIENT_NS" address add fe80::2/64 dev "$DECOY_IF" nodad
ip -n "$CLIENT_NS" link set "$DECOY_IF-p" up
ip -n "$CLIENT_NS" link set "$DECOY_IF" up
ip -n "$CLIENT_NS" -6 route replace fe80::/64 dev "$DECOY_IF" metric 1
# Both ends know each other's link address already: the program asks at once, and a
# neighbour discovery on the new link would hold its first request back a second.
mac_of() { ip -n "$1" -o link show dev "$2" | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2; }
ip -n "$CLIENT_NS" neigh replace fe80::61 lladdr "$(mac_of "$SERVER_NS" "$SERVER_IF")" \
  dev "$CLIENT_IF" nud permanent
ip -n "$SERVER_NS" neigh replace fe80::1 lladdr "$(mac_of "$CLIENT_NS" "$CLIENT_IF")" \
  dev "$SERVER_IF" nud permanent

ip netns exec "$SERVER_NS" "$SERVER" "fe80::61%$SERVER_IF" 0 "$SHIFT_SECONDS" 1 0 \
  >"$WORK/server.out" 2>"$WORK/server.err" </dev/null &
SERVER_PID=$!
for _ in $(seq 1 100); do
  grep -q '^ready' "$WORK/server.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready' "$WORK/server.out" || fail "the server did not start"
port=$(awk '/^ready/ { print $2 }' "$WORK/server.out")

readonly SERVER_TEXT="fe80::61%$CLIENT_IF"
printf '%s\n' "$SERVER_TEXT" >"$WORK/hosts"
status=0
ip netns exec "$CLIENT_NS" "$NETCLOCK" --hosts "$WORK/hosts" --port "$port" --timeout 10 --json \
  >"$WORK/netclock.out" 2>"$WORK/netclock.err" || status=$?
[[ $status -eq 0 ]] || fail "exit status $status, expected 0 (synchronised)"
jq -e --arg server "$SERVER_TEXT" '.associations | length == 1 and .[0].server == $server' \
  "$WORK/netclock.out" >/dev/null || fail "the association's server text is not $SERVER_TEXT"
# The server's clock runs ahead, so the local clock is behind: a negative offset.
jq -e --argjson shift "$SHIFT_SECONDS" '(.offset + $shift) | fabs < 0.01' "$WORK/netclock.out" \
  >/dev/null || fail "offset $(jq .offset "$WORK/netclock.out") s, expected -$SHIFT_SECONDS s"
echo "[link-local] passed"
