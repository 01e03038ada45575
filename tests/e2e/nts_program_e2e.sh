#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The netclock program against chronyd serving NTS in a network namespace of its own
# (scripts/nts-server.sh), with the server's clock shifted by +2.5 s.
#
#   nts_program_e2e.sh sync    NETCLOCK    synchronise and compare with chronyd -Q
#   nts_program_e2e.sh modes   NETCLOCK    authenticated-only mode, wrong CA, closed KE port
#   nts_program_e2e.sh attacks NETCLOCK RELAY   tampering through a relay on the path
#   nts_program_e2e.sh cert-shifted NETCLOCK   a server 400 days ahead and one 20 years
#                                 behind, each with a plain server beside: compare with chronyd -Q
#   nts_program_e2e.sh cert-time NETCLOCK   certificate times without a plain server,
#                                 with skips of the time check, and an expired certificate
# Exit 0 passed, 77 skipped (no root or tools, outside CI), anything else failed.
set -euo pipefail

readonly SCENARIO=${1:?scenario}
readonly NETCLOCK=${2:?netclock program}
readonly RELAY=${3:-}
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
readonly SERVER="$SOURCE_DIR/scripts/nts-server.sh"
# shellcheck source=tests/e2e/watch.sh
source "$SOURCE_DIR/tests/e2e/watch.sh"
readonly SHIFT=2.5
# The relay's address inside the namespace: the KE names it as the NTP server.
readonly RELAY_HOST=127.0.0.3
readonly RELAY_PORT=123

skip() {
  if [[ "${CI:-}" == true ]]; then
    echo "nts_program_e2e: $* (required under CI)" >&2
    exit 1
  fi
  echo "nts_program_e2e: skipped: $*" >&2
  exit 77
}
fail() {
  echo "nts_program_e2e: FAIL: $*" >&2
  exit 1
}
note() { echo "nts_program_e2e: $*"; }

[[ $EUID -eq 0 ]] || skip "needs root for a network namespace"
for tool in chronyd openssl jq faketime; do
  command -v "$tool" >/dev/null 2>&1 || [[ -x /usr/sbin/$tool ]] || skip "$tool is not installed"
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-nts-program.XXXXXX")
chmod 755 "$WORK"
RELAY_PID_FILE="$WORK/relay.pid"
cleanup() {
  if [[ -s "$RELAY_PID_FILE" ]]; then kill "$(cat "$RELAY_PID_FILE")" 2>/dev/null || true; fi
  bash "$SERVER" stop "$WORK/server" || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_server() {
  bash "$SERVER" start "$WORK/server" --shift "+$SHIFT" "$@" >/dev/null
}

in_ns() { bash "$SERVER" exec "$WORK/server" "$@"; }

# Runs the program in the namespace with a fresh defaults directory (no saved offset);
# its JSON goes to $WORK/NAME.json, the exit status to $STATUS.
run_netclock() {
  local name=$1
  shift
  rm -rf "$WORK/defaults-$name"
  STATUS=0
  in_ns env NETCLOCK_DEFAULTS_DIR="$WORK/defaults-$name" "$NETCLOCK" --json "$@" \
    >"$WORK/$name.json" 2>"$WORK/$name.err" || STATUS=$?
  note "$name: exit $STATUS: $(jq -c '{offset, synchronized, reason, associations: [.associations[] | {server, trusty, authenticated, key_exchange, last_reply}]}' "$WORK/$name.json")"
  # Every NTS outcome (authenticated, refused, failed key exchange) keeps to the schema.
  /usr/bin/python3 "$SOURCE_DIR/tests/docs/validate_json.py" \
    "$SOURCE_DIR/docs/netclock-json.schema.json" "$WORK/$name.json" ||
    fail "$name: the JSON does not validate against docs/netclock-json.schema.json"
}

expect() {
  local name=$1 filter=$2 message=$3
  # jq -e alone passes an empty file.
  jq -e -s "length > 0 and (last | $filter)" "$WORK/$name.json" >/dev/null || {
    cat "$WORK/$name.json" "$WORK/$name.err" >&2
    fail "$name: $message"
  }
}

# Within 5 ms of minus the shift, or within the offset's own error bound where that is
# wider: a machine busy with other tests can hold up one leg of a round trip through
# the relay by more, and the bound (half the round trip and more) says so.
expect_shifted() {
  local name=$1
  expect "$name" ".synchronized == true" "not synchronised"
  expect "$name" "(.offset + $SHIFT | fabs) < ([0.005, .error_bound] | max)" \
    "offset is not within 5 ms (or its error bound) of -$SHIFT s"
}

# chronyd -Q as an NTS client of the same server: "System clock wrong by X seconds".
chronyd_offset() {
  local chronyd
  chronyd=$(command -v chronyd || echo /usr/sbin/chronyd)
  in_ns "$chronyd" -Q -t 20 -f "$WORK/server/c.conf" 2>&1 |
    sed -n 's/.*System clock wrong by \(-\{0,1\}[0-9.]*\) seconds.*/\1/p' | tail -1
}

# Synchronises and compares with chronyd -Q to 1 ms: the one check that wants a quiet
# machine and the build's own speed, so it runs alone, in the builds without a
# sanitizer; sanitizer builds synchronise beside other tests and skip the comparison.
scenario_sync() {
  start_server
  run_netclock nts --nts 127.0.0.1 --ca "$WORK/server/ca.pem" --timeout 20
  [[ $STATUS -eq 0 ]] || fail "nts: exit status $STATUS"
  expect_shifted nts
  expect nts '.associations[0].authenticated == true and .associations[0].key_exchange == "ok"' \
    "the association is not authenticated"
  if [[ -n "${NETCLOCK_E2E_SANITIZE:-}" ]]; then
    note "sanitizer build: the comparison with chronyd -Q is the other builds'"
    return 0
  fi
  local reference
  reference=$(chronyd_offset)
  [[ -n "$reference" ]] || fail "chronyd -Q gave no offset"
  note "chronyd -Q: system clock wrong by $reference s"
  expect nts ".offset + ($reference) | fabs < 0.001" "differs by 1 ms or more from chronyd -Q"
}

# Authenticated-only mode, the wrong CA and a closed KE port: clients of one server,
# side by side.
readonly MODES=(plain-only mixed wrong-ca closed-port)

scenario_modes() {
  start_server
  run_side_by_side run_mode "${MODES[@]}"
}

run_mode() { "mode_$1"; }

# Authenticated-only: a plain association to the same server is polled but not used,
# and with NTS beside it the clock still synchronises on the authenticated one.
mode_plain-only() {
  printf '127.0.0.1\n' >"$WORK/plain.hosts"
  run_netclock plain-only --hosts "$WORK/plain.hosts" --authenticated-only --timeout 6
  [[ $STATUS -eq 1 ]] || fail "plain-only: exit status $STATUS, expected 1"
  expect plain-only '.synchronized == false and .offset == 0' "a plain association was used"
  expect plain-only '.associations[0].trusty == true and .associations[0].authenticated == false' \
    "the plain association did not answer as expected"
  expect plain-only '.reason | test("authenticated-only")' "the reason does not say why"
}

mode_mixed() {
  printf '127.0.0.1\nnts:127.0.0.1:4460\n' >"$WORK/mixed.hosts"
  run_netclock mixed --hosts "$WORK/mixed.hosts" --ca "$WORK/server/ca.pem" --authenticated-only \
    --timeout 20
  [[ $STATUS -eq 0 ]] || fail "mixed: exit status $STATUS"
  expect_shifted mixed
  expect mixed '[.associations[] | select(.authenticated)] | length == 1' \
    "the hosts file's nts: line made no authenticated association"
}

mode_wrong-ca() {
  run_netclock wrong-ca --nts 127.0.0.1 --ca "$WORK/server/wrong-ca.pem" --timeout 5
  [[ $STATUS -eq 1 ]] || fail "wrong-ca: exit status $STATUS, expected 1"
  expect wrong-ca '.offset == 0 and ([.associations[] | select(.trusty)] | length == 0)' \
    "something was trusted with the wrong CA"
  expect wrong-ca '.associations[0].key_exchange | test("certificate rejected")' \
    "the KE fate does not name the certificate"
  expect wrong-ca '.reason | test("certificate rejected")' "the reason does not say why"
  # A rejected certificate stays rejected: the run ends at once, saying so.
  expect wrong-ca '.reason | startswith("no server can be used (127.0.0.1: NTS certificate rejected")' \
    "the run did not end on the rejected certificate"
}

mode_closed-port() {
  run_netclock closed-port --nts 127.0.0.1:4461 --ca "$WORK/server/ca.pem" --timeout 5
  [[ $STATUS -eq 1 ]] || fail "closed-port: exit status $STATUS, expected 1"
  expect closed-port '.offset == 0 and ([.associations[] | select(.trusty)] | length == 0)' \
    "something was trusted without a KE"
  expect closed-port '.associations[0].key_exchange | test("refused")' \
    "the KE fate does not say the connection was refused"
  expect closed-port '.reason | startswith("no server can be reached (127.0.0.1: NTS KE connection failed")' \
    "the run did not end on the refused key exchange"
}

# Runs FUNCTION NAME for each NAME in a subshell of its own, all at once, and fails
# after the last if any failed; each one's output is shown in the order of the names.
run_side_by_side() {
  local function=$1 name failed=()
  shift
  local -A pids=()
  mkdir -p "$WORK/logs"
  for name in "$@"; do
    ("$function" "$name") >"$WORK/logs/$name.log" 2>&1 &
    pids[$name]=$!
  done
  for name in "$@"; do
    wait "${pids[$name]}" || failed+=("$name")
    cat "$WORK/logs/$name.log"
  done
  ((${#failed[@]} == 0)) || fail "failed: ${failed[*]}"
}

# Starts the relay in MODE between the client and S's NTP port.
start_relay() {
  local mode=$1
  rm -f "$RELAY_PID_FILE"
  in_ns "$RELAY" "$RELAY_HOST" "$RELAY_PORT" 127.0.0.1 123 "$mode" 120 "$RELAY_PID_FILE" \
    >"$WORK/relay-$mode.log" 2>&1 &
  for _ in $(seq 1 50); do
    [[ -s "$RELAY_PID_FILE" ]] && return 0
    sleep 0.1
  done
  fail "the relay did not start"
}

stop_relay() {
  kill "$(cat "$RELAY_PID_FILE")" 2>/dev/null || true
  wait || true
  rm -f "$RELAY_PID_FILE"
}

tampered() { grep -c "^relay: " "$WORK/relay-$1.log" || true; }

# A mode where no authentic reply reaches the client: nothing is trusted and the offset
# stays where it was (0: no saved offset), with the rejection as the last fate.
expect_rejected_all() {
  local mode=$1 fate=$2
  start_relay "$mode"
  run_netclock "$mode" --nts 127.0.0.1 --ca "$WORK/server/ca.pem" --timeout 8
  stop_relay
  (($(tampered "$mode") >= 1)) || fail "$mode: the relay tampered with nothing"
  [[ $STATUS -eq 1 ]] || fail "$mode: exit status $STATUS, expected 1"
  # The one report allowed says that the first request went unanswered: no tampered
  # reply is reported.
  expect "$mode" '.offset == 0 and .reports <= 1 and .trusted_reports == 0' \
    "a tampered reply moved the offset"
  expect "$mode" ".associations[0].last_reply | test(\"$fate\")" "the fate is not '$fate'"
}

# Each attack has a server, a relay and a client of its own, in a namespace of its own
# (the relay's address is the same in each), so the attacks run side by side: they
# spend their time waiting for the client's next poll, not computing.
readonly ATTACKS=(pass flip-t3 strip flip-t3-even replay nak-second impostor)

attack_pass() {
  start_relay pass
  run_netclock pass --nts 127.0.0.1 --ca "$WORK/server/ca.pem" --timeout 20
  stop_relay
  expect_shifted pass
}

attack_flip-t3() { expect_rejected_all flip-t3 "unauthenticated \\\\(authentication failed\\\\)"; }

attack_strip() { expect_rejected_all strip "unauthenticated"; }

# Every other reply (the 2nd, 4th, ...) lies by a second: between two genuine replies,
# the lie is rejected and the association goes on with the genuine ones alone.
attack_flip-t3-even() {
  start_relay flip-t3-even
  run_netclock flip-t3-even --nts 127.0.0.1 --ca "$WORK/server/ca.pem" --samples 2 --timeout 60
  stop_relay
  (($(tampered flip-t3-even) >= 1)) || fail "flip-t3-even: the relay tampered with nothing"
  expect_shifted flip-t3-even
  expect flip-t3-even '.trusted_reports >= 2' "fewer than two trusted reports"
}

# The first reply is genuine; every later request is answered with it again.
attack_replay() {
  start_relay replay
  # Requests go out every 12 to 20 s after the first: 30 s see at least one replay.
  run_netclock replay --nts 127.0.0.1 --ca "$WORK/server/ca.pem" --samples 3 --timeout 30
  stop_relay
  (($(tampered replay) >= 1)) || fail "replay: the relay replayed nothing"
  expect_shifted replay
  expect replay '.reports == 1' "a replayed reply was reported"
  # Its origin is the first request's: dropped as such before it is verified.
  expect replay '.associations[0].last_reply == "origin mismatch"' \
    "the replay was not dropped as the answer to an older request"
}

# A forged NAK for the second request: one new KE, then the association goes on.
attack_nak-second() {
  start_relay nak-second
  run_netclock nak-second --nts 127.0.0.1 --ca "$WORK/server/ca.pem" --samples 3 --timeout 60
  stop_relay
  grep -q "forged NAK" "$WORK/relay-nak-second.log" || fail "nak-second: no NAK was forged"
  expect_shifted nak-second
  expect nak-second '.trusted_reports >= 3' "the association stopped after the forged NAK"
}

# An impostor answers every request, with a plain reply 100 s late: the plain
# association takes the lie, the NTS one rejects it, and in authenticated-only mode
# the network offset does not move.
attack_impostor() {
  printf '%s\nnts:127.0.0.1\n' "$RELAY_HOST" >"$WORK/impostor.hosts"
  start_relay forge-plain
  run_netclock impostor --hosts "$WORK/impostor.hosts" --ca "$WORK/server/ca.pem" \
    --authenticated-only --timeout 8
  stop_relay
  (($(tampered forge-plain) >= 1)) || fail "forge-plain: the impostor answered nothing"
  expect impostor '[.associations[] | select(.authenticated == false and .trusty and .offset < -50)]
    | length == 1' "the impostor's plain association did not take its lie"
  expect impostor '[.associations[] | select(.authenticated)][0].last_reply | test("unauthenticated")' \
    "the NTS association did not reject the impostor"
  expect impostor '.offset == 0 and .synchronized == false' "the impostor moved the network offset"
}

# One attack, in its subshell: WORK, the relay's pid file and the trap that stops the
# attack's server are its own.
run_attack() {
  local attack=$1
  WORK=$WORK/$attack
  RELAY_PID_FILE=$WORK/relay.pid
  mkdir -p "$WORK"
  chmod 755 "$WORK"
  trap cleanup EXIT
  start_server --ntp-via "$RELAY_HOST"
  "attack_$attack"
}

scenario_attacks() {
  [[ -x "$RELAY" ]] || fail "no relay program"
  run_side_by_side run_attack "${ATTACKS[@]}"
}

# Certificate times. Each case has a server of its own, shifted by its SHIFT seconds,
# with a certificate valid from FROM to TO seconds after the real now: the client's
# clock (this machine's) is the one that is wrong.
readonly DAY=86400
readonly AHEAD=$((400 * DAY))
readonly BEHIND=$((-(20 * 365 + 5) * DAY))

start_cert_server() {
  local shift=$1 from=$2 to=$3
  bash "$SERVER" start "$WORK/server" --shift "$(printf '%+d' "$shift")" \
    --cert-window "$from" "$to" >/dev/null
}

# Runs the program with --watch for SECONDS, then interrupts it: every report's line and
# the final object go to $WORK/NAME.json. With --until FILTER it is interrupted as soon
# as one report's line holds FILTER.
watch_netclock() {
  local name=$1 seconds=$2 check=""
  shift 2
  if [[ ${1:-} == --until ]]; then
    UNTIL_FILTER=$2
    check=holds_until_filter
    shift 2
  fi
  rm -rf "$WORK/defaults-$name"
  watch_until "$WORK/$name.json" "$WORK/$name.err" "$seconds" "$check" \
    in_ns env NETCLOCK_DEFAULTS_DIR="$WORK/defaults-$name" -- "$NETCLOCK" --json --watch "$@"
  note "$name: $(jq -s -c 'last | {offset, synchronized, associations: [.associations[] | {server, trusty, authenticated, key_exchange, offset}]}' "$WORK/$name.json")"
}

# A line still being written does not parse, so it holds nothing yet.
holds_until_filter() { jq -e -s "any(.[]; $UNTIL_FILTER)" "$1" >/dev/null 2>&1; }

# Whether NAME's run left a saved offset: the program asked again, with no server.
expect_no_saved_offset() {
  local name=$1
  : >"$WORK/no-servers.hosts"
  in_ns env NETCLOCK_DEFAULTS_DIR="$WORK/defaults-$name" "$NETCLOCK" --json \
    --hosts "$WORK/no-servers.hosts" --timeout 1 >"$WORK/$name-saved.json" 2>/dev/null || true
  expect "$name-saved" '.saved_offset_used == false' "the run saved an offset"
}

# The server's clock SHIFT seconds off, a plain server beside the NTS one: the plain one
# synchronises the clock, then the key exchange that failed at the local clock's time is
# retried at network time. The NTS association is authenticated within 20 s, and its
# offset is within 1 ms of chronyd -Q's on the same server.
expect_authenticated_beside_plain() {
  local name=$1 shift=$2 local_fate=$3
  start_cert_server "$shift" $((shift - 30 * DAY)) $((shift + 30 * DAY))
  printf '127.0.0.1\nnts:127.0.0.1\n' >"$WORK/$name.hosts"
  local authenticated='.association.authenticated == true and .association.trusty == true'
  watch_netclock "$name" 20 --until "$authenticated" --hosts "$WORK/$name.hosts" \
    --ca "$WORK/server/ca.pem"
  expect "$name" '.synchronized == true' "not synchronised"
  jq -e -s "any(.[]; $authenticated)" "$WORK/$name.json" >/dev/null ||
    fail "$name: no authenticated trusted report within 20 s"
  expect "$name" '[.associations[] | select(.authenticated and .key_exchange == "ok")] | length == 1' \
    "the NTS association is not authenticated"
  # The local clock's check must have failed first, or this tested nothing.
  local ke
  ke=$(in_ns env NETCLOCK_DEFAULTS_DIR="$WORK/defaults-$name-alone" "$NETCLOCK" --json \
    --nts 127.0.0.1 --ca "$WORK/server/ca.pem" --timeout 2 2>/dev/null |
    jq -r '.associations[0].key_exchange') || true
  [[ "$ke" == *"$local_fate"* ]] || fail "$name: at the local clock the KE gave '$ke', not '$local_fate'"
  if [[ -n "${NETCLOCK_E2E_SANITIZE:-}" ]]; then
    note "sanitizer build: the comparison with chronyd -Q is the other builds'"
    return 0
  fi
  local reference
  reference=$(chronyd_offset)
  [[ -n "$reference" ]] || fail "$name: chronyd -Q gave no offset"
  note "$name: chronyd -Q (nocerttimecheck 1): system clock wrong by $reference s"
  expect "$name" "[.associations[] | select(.authenticated)][0].offset + ($reference) | fabs < 0.001" \
    "the NTS offset differs by 1 ms or more from chronyd -Q"
}

# Each side has a server and a client of its own, side by side: they wait on polls and
# key exchanges, not on the processor.
readonly SHIFTED_CASES=(ahead behind)
cert_ahead() { expect_authenticated_beside_plain ahead "$AHEAD" "certificate is not yet valid"; }
cert_behind() { expect_authenticated_beside_plain behind "$BEHIND" "certificate has expired"; }

scenario_cert-shifted() { run_side_by_side run_cert_case "${SHIFTED_CASES[@]}"; }

# Authenticated-only, no plain server, no skip: nothing can tell the time, and the
# local clock's check rejects the certificate.
cert_alone() {
  start_cert_server "$AHEAD" $((AHEAD - DAY)) $((AHEAD + 30 * DAY))
  run_netclock alone --nts 127.0.0.1 --ca "$WORK/server/ca.pem" --authenticated-only --timeout 8
  [[ $STATUS -eq 1 ]] || fail "alone: exit status $STATUS, expected 1"
  expect alone '.synchronized == false and .offset == 0' "synchronised without a valid certificate"
  expect alone '.associations[0].key_exchange | test("certificate rejected: certificate is not yet valid")' \
    "the KE fate does not say the certificate is not yet valid"
  expect_no_saved_offset alone
}

# The same with one skip allowed: synchronised, and the fate says the time was not checked.
cert_skip() {
  start_cert_server "$AHEAD" $((AHEAD - DAY)) $((AHEAD + 30 * DAY))
  run_netclock skip --nts 127.0.0.1 --ca "$WORK/server/ca.pem" --authenticated-only \
    --no-cert-time-check 1 --timeout 20
  [[ $STATUS -eq 0 ]] || fail "skip: exit status $STATUS"
  expect skip ".synchronized == true and (.offset + $AHEAD | fabs < 0.005)" \
    "not synchronised on the server's time"
  expect skip '.associations[0].authenticated == true and .associations[0].key_exchange ==
    "certificate time not checked: clock not synchronised"' "the fate does not say the time was not checked"
}

# A certificate that expired yesterday, with the clock synchronised by a plain server:
# rejected whatever the setting.
cert_expired() {
  start_cert_server 3 $((-30 * DAY)) $((-DAY))
  printf '127.0.0.1\nnts:127.0.0.1\n' >"$WORK/expired.hosts"
  local skips
  for skips in 0 1; do
    watch_netclock "expired-$skips" 8 --hosts "$WORK/expired.hosts" --ca "$WORK/server/ca.pem" \
      --no-cert-time-check "$skips"
    expect "expired-$skips" '.synchronized == true' "the plain server did not synchronise the clock"
    expect "expired-$skips" '[.associations[] | select(.key_exchange != null)][0] |
      .authenticated == false and (.key_exchange | test("certificate has expired"))' \
      "an expired certificate was accepted with $skips skips allowed"
  done
}

readonly CERT_CASES=(alone skip expired)

run_cert_case() {
  local case=$1
  WORK=$WORK/$case
  mkdir -p "$WORK"
  chmod 755 "$WORK"
  trap cleanup EXIT
  "cert_$case"
}

scenario_cert-time() { run_side_by_side run_cert_case "${CERT_CASES[@]}"; }

case $SCENARIO in
  sync) scenario_sync ;;
  modes) scenario_modes ;;
  attacks) scenario_attacks ;;
  cert-shifted) scenario_cert-shifted ;;
  cert-time) scenario_cert-time ;;
  *) fail "unknown scenario $SCENARIO" ;;
esac
note "$SCENARIO passed"
