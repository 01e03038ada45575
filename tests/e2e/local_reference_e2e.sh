#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The netclock program against servers that serve their own clock, and beside a server
# that never answers: each daemon in a network namespace of this script's own, on port
# 123 of its loopback, without the right to set the clock.
#
#   local_reference_e2e.sh SCENARIO NETCLOCK_BINARY [NTPSEC_DIR]
#   SCENARIO: chronyd-local | ntpsec-orphan | ntpsec-nts | silent-peer
#   NTPSEC_DIR: where ntpsec's ntpd is unpacked from Debian's package (fetched with
#   apt-get download when it is not there yet; installing the package would remove chrony)
#
# Exit 0 passed, 77 skipped (no root, or a daemon missing outside CI), anything else failed.
set -euo pipefail

readonly SCENARIO=${1:?scenario}
readonly NETCLOCK=${2:?netclock binary}
readonly NTPSEC_DIR=${3:-${TMPDIR:-/tmp}/netclock-e2e-ntpsec}
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
readonly SOURCE_DIR
readonly DIE_PREFIX="local-reference [$SCENARIO]"
# shellcheck source=scripts/chronyd-common.sh
source "$SOURCE_DIR/scripts/chronyd-common.sh"
readonly SKIP=77

skip() {
  if [[ "${CI:-}" == true ]]; then
    echo "$DIE_PREFIX: $* (required under CI)" >&2
    exit 1
  fi
  echo "SKIP [$SCENARIO]: $*"
  exit "$SKIP"
}

[[ $EUID -eq 0 ]] || skip "needs root for a network namespace"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-local-ref.XXXXXX")
# The daemons drop to their own users, which must reach their files.
chmod 755 "$WORK"
export NETCLOCK_DEFAULTS_DIR="$WORK/defaults"
NETNS="netclock-localref-$$-$RANDOM"
ip netns add "$NETNS"

cleanup() {
  [[ -n "${PAIR_DIR:-}" ]] && "$SOURCE_DIR/scripts/chrony-pair.sh" stop "$PAIR_DIR"
  stop_pid_file "$WORK/chronyd.pid"
  stop_pid_file "$WORK/ntpd.pid" ntpd
  ip netns delete "$NETNS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ip -n "$NETNS" link set lo up

in_netns() { ip netns exec "$NETNS" "$@"; }

fail() {
  echo "FAIL [$SCENARIO]: $*" >&2
  for file in "$WORK"/*.log "$WORK"/*.out "$WORK"/*.err; do
    [[ -s "$file" ]] && { echo "--- $(basename "$file")" >&2; cat "$file" >&2; }
  done
  exit 1
}

note() { echo "[$SCENARIO] $*"; }

# Waits until ntpdig takes an answer from 127.0.0.1: the server serves.
wait_until_serving() {
  local deadline=$((SECONDS + 30))
  until in_netns ntpdig -t 1 127.0.0.1 >"$WORK/ntpdig.out" 2>&1; do
    ((SECONDS < deadline)) || fail "the server did not answer ntpdig within 30 s"
    sleep 0.5
  done
}

start_chronyd() {
  local chronyd
  chronyd=$(find_chronyd) || skip "chronyd is not installed (Debian package chrony)"
  id _chrony >/dev/null 2>&1 && chown _chrony "$WORK"
  {
    echo "# chronyd serving its own clock only; nothing else reads this file."
    printf '%s\n' "$@"
    printf '%s\n' "bindaddress 127.0.0.1" "allow 127.0.0.0/8" "cmdport 0" "bindcmdaddress /"
    echo "pidfile $WORK/chronyd.pid"
  } >"$WORK/chronyd.conf"
  local user=()
  id _chrony >/dev/null 2>&1 && user=(-u _chrony)
  # -x: chronyd never touches the system clock.
  in_netns env LC_ALL=C "$chronyd" -x -d "${user[@]}" -f "$WORK/chronyd.conf" \
    </dev/null >"$WORK/chronyd.log" 2>&1 &
}

# ntpsec's ntpd, unpacked from Debian's package once into NTPSEC_DIR.
ntpd_binary() {
  local binary="$NTPSEC_DIR/usr/sbin/ntpd"
  mkdir -p "$NTPSEC_DIR"
  # Scenarios running at once fetch it once: the first holds the lock while it does.
  exec {lock}>"$NTPSEC_DIR/.lock"
  flock "$lock"
  if [[ ! -x "$binary" ]]; then
    local download="$WORK/download"
    mkdir -p "$download"
    (cd "$download" && apt-get download ntpsec) >"$WORK/apt.log" 2>&1 ||
      skip "apt-get download ntpsec failed: $(tail -1 "$WORK/apt.log")"
    dpkg-deb -x "$download"/ntpsec_*.deb "$NTPSEC_DIR" || fail "could not unpack ntpsec"
  fi
  exec {lock}>&-
  "$binary" --version >/dev/null 2>&1 || skip "the unpacked ntpd does not run here"
  echo "$binary"
}

# ntpd in orphan mode with no source at all: it serves its own clock at stratum 8.
# Its bounding set lacks CAP_SYS_TIME, so it cannot set the clock even as root.
start_ntpd() {
  local ntpd
  ntpd=$(ntpd_binary)
  {
    echo "# ntpd serving its own clock in orphan mode; nothing else reads this file."
    echo "tos orphan 8 orphanwait 0"
    echo "restrict default kod limited nomodify noquery"
    echo "restrict 127.0.0.1"
    echo "interface listen 127.0.0.1"
    echo "driftfile $WORK/ntpd.drift"
    echo "disable ntp"
    printf '%s\n' "$@"
  } >"$WORK/ntpd.conf"
  in_netns setpriv --bounding-set -sys_time --inh-caps -sys_time "$ntpd" -n -c "$WORK/ntpd.conf" \
    -l "$WORK/ntpd.log" -p "$WORK/ntpd.pid" -s "$WORK" </dev/null >"$WORK/ntpd.out" 2>&1 &
}

# Runs the program in the namespace; its status goes to STATUS, its seconds to TOOK.
run_netclock() {
  local name=$1 started
  shift
  STATUS=0
  started=$(date +%s.%N)
  timeout 60 ip netns exec "$NETNS" "$NETCLOCK" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" ||
    STATUS=$?
  TOOK=$(echo "$(date +%s.%N) - $started" | bc)
}

# The program synchronises on the local-reference server alone, and the server's
# reply carries the root dispersion of 0 that such servers send.
expect_synchronised_on_it() {
  run_netclock json --json "$@"
  ((STATUS == 0)) || fail "netclock exited $STATUS"
  jq -e '.associations[0].last_reply == "accepted" and .associations[0].root_dispersion == 0' \
    "$WORK/json.out" >/dev/null || fail "the server's reply was not accepted with dispersion 0"
  note "synchronised in ${TOOK} s: $(jq -c '.associations[0] | {stratum, root_dispersion, offset}' \
    "$WORK/json.out")"
}

scenario_chronyd_local() {
  start_chronyd "local stratum 8"
  wait_until_serving
  expect_synchronised_on_it 127.0.0.1
}

scenario_ntpsec_orphan() {
  start_ntpd
  wait_until_serving
  expect_synchronised_on_it 127.0.0.1
}

# ntpd in orphan mode as an NTS server, with a certificate for 127.0.0.1 from a CA
# of the test's own.
scenario_ntpsec_nts() {
  command -v openssl >/dev/null 2>&1 || skip "openssl is not installed"
  (
    cd "$WORK"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
      -out ca.pem -days 2 -subj "/CN=netclock test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
      -out server.csr -subj "/CN=127.0.0.1"
    printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
      extendedKeyUsage=serverAuth subjectAltName=IP:127.0.0.1 >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
      -days 2 -extfile server.ext
    chmod 644 server.key
  ) >"$WORK/openssl.log" 2>&1 || fail "openssl could not make the certificates"
  start_ntpd "nts enable" "nts cert $WORK/server.pem" "nts key $WORK/server.key"
  wait_until_serving
  run_netclock nts --json --authenticated-only --ca "$WORK/ca.pem" --nts 127.0.0.1
  ((STATUS == 0)) || fail "netclock over NTS exited $STATUS"
  jq -e '.associations[0].authenticated == true and .associations[0].last_reply == "accepted"' \
    "$WORK/nts.out" >/dev/null || fail "no authenticated, accepted reply"
  note "synchronised over NTS in ${TOOK} s"
}

# One chronyd that answers (the second of a chained pair, at stratum 9) and one
# address where nothing listens: the silent one is counted out once its first request
# goes unanswered, so the program ends within 3 s.
scenario_silent_peer() {
  find_chronyd >/dev/null || skip "chronyd is not installed (Debian package chrony)"
  local pair="$SOURCE_DIR/scripts/chrony-pair.sh"
  PAIR_DIR="$WORK/pair"
  "$pair" start "$PAIR_DIR" --namespace yes >"$WORK/pair.out" 2>"$WORK/pair.err" ||
    fail "could not start the chronyd pair"
  STATUS=0
  local started
  started=$(date +%s.%N)
  timeout 60 "$pair" exec "$PAIR_DIR" "$NETCLOCK" 127.0.0.1 127.0.0.7 >"$WORK/silent.out" \
    2>"$WORK/silent.err" || STATUS=$?
  TOOK=$(echo "$(date +%s.%N) - $started" | bc)
  ((STATUS == 0)) || fail "netclock exited $STATUS"
  # A sanitizer's slowdown is not what this measures.
  local limit=3
  [[ -z "${NETCLOCK_E2E_SANITIZE:-}" ]] || limit=10
  (($(echo "$TOOK < $limit" | bc) == 1)) || fail "took ${TOOK} s, more than $limit s"
  note "synchronised in ${TOOK} s with 127.0.0.7 silent"
}

command -v ntpdig >/dev/null 2>&1 || skip "ntpdig is not installed (Debian package ntpsec-ntpdig)"
command -v jq >/dev/null 2>&1 || skip "jq is not installed"
case $SCENARIO in
  chronyd-local) scenario_chronyd_local ;;
  ntpsec-orphan) scenario_ntpsec_orphan ;;
  ntpsec-nts) scenario_ntpsec_nts ;;
  silent-peer) scenario_silent_peer ;;
  *) fail "unknown scenario" ;;
esac
