#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end scenarios of the netclock program (and the host-loop examples) against a
# real chained chronyd pair on loopback, started and stopped here by process id.
#
#   program_e2e.sh SCENARIO NETCLOCK_BINARY [EXAMPLE_BINARY...]
#   SCENARIO: usage | real-clock | right-after-shift | authenticated-only | shift-plus |
#             shift-minus-hour | saved-offset | offline | dead-network | silent-resolver |
#             examples | flood | c-api | hosts-lines | damaged-defaults | json
#
# Exit 0 passed, 77 skipped (chronyd missing outside CI), anything else failed.
set -euo pipefail

readonly SCENARIO=${1:?scenario}
readonly NETCLOCK=${2:?netclock binary}
shift 2
EXAMPLES=()
for example in "$@"; do
  [[ -n "$example" ]] && EXAMPLES+=("$example")
done
readonly EXAMPLES
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/e2e/watch.sh
source "$SOURCE_DIR/tests/e2e/watch.sh"
readonly SOURCE_DIR
readonly PAIR="$SOURCE_DIR/scripts/chrony-pair.sh"
readonly SKIP=77

WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-e2e.XXXXXX")
PAIR_DIR="$WORK/pair"
export NETCLOCK_DEFAULTS_DIR="$WORK/defaults"

cleanup() {
  "$PAIR" stop "$PAIR_DIR" || true
  local pid
  for pid in ${LISTENER_PID:-} ${FLOOD_PIDS:-}; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n "${OFFLINE_NETNS:-}" ]]; then
    ip netns delete "$OFFLINE_NETNS" 2>/dev/null || true
    rm -rf "/etc/netns/$OFFLINE_NETNS"
    rmdir /etc/netns 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL [$SCENARIO]: $*" >&2
  for file in "$WORK"/*.out "$WORK"/*.err; do
    [[ -s "$file" ]] && { echo "--- $(basename "$file")" >&2; cat "$file" >&2; }
  done
  exit 1
}

note() { echo "[$SCENARIO] $*"; }

require_tool() {
  if ! command -v "$1" >/dev/null 2>&1 && [[ ! -x "/usr/sbin/$1" ]]; then
    if [[ "${CI:-}" == "true" ]]; then
      fail "$1 is not installed (Debian package $2)"
    fi
    echo "SKIP [$SCENARIO]: $1 is not installed (Debian package $2)"
    exit "$SKIP"
  fi
}

# True when FILE holds JSON and CONDITION, written in jq, holds for its last document
# (jq -e alone passes an empty file). Further arguments go to jq (--argjson NAME VALUE).
json_holds() {
  local file=$1 condition=$2
  shift 2
  jq -e -s "$@" "length > 0 and (last | $condition)" "$file" >/dev/null
}

# Checks a condition written in jq against a JSON file, with a readable failure.
expect_json() {
  local file=$1 condition=$2 what=$3
  json_holds "$file" "$condition" || fail "$what (checked: $condition)"
}

start_pair() {
  "$PAIR" start "$PAIR_DIR" "$@" >"$WORK/pair.out" 2>"$WORK/pair.err" ||
    fail "could not start the chronyd pair"
  # shellcheck source=/dev/null
  source "$PAIR_DIR/pair.env"
  printf '127.0.0.1\n::1\n' >"$WORK/hosts"
}

# Runs the program where the pair can be reached; its status goes to $STATUS.
run_netclock() {
  local name=$1
  shift
  STATUS=0
  timeout 120 "$PAIR" exec "$PAIR_DIR" "$NETCLOCK" --hosts "$WORK/hosts" --port "$PAIR_PORT" \
    "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" || STATUS=$?
}

# The offset that ntpsec's reference client measures against B; ntpdig prints the
# correction to apply (server minus local), the opposite sign of netclock's offset.
ntpdig_offset() {
  local line
  line=$("$PAIR" exec "$PAIR_DIR" ntpdig -t 2 127.0.0.1 2>"$WORK/ntpdig.err") ||
    fail "ntpdig found no answer"
  echo "$line" >"$WORK/ntpdig.out"
  awk '{ for (i = 1; i <= NF; i++) if ($i == "+/-") { print $(i - 1); exit } }' <<<"$line"
}

# A shifted pair: the program must synchronise to minus the shift, and agree with ntpdig.
check_shift() {
  local shift_seconds=$1
  local numeric=${shift_seconds#+}
  start_pair --shift "$shift_seconds"
  # The first agreeing report needs both associations (no single server sets the
  # time), so the offset is their mean.
  run_netclock sync --json --timeout 20
  [[ $STATUS -eq 0 ]] || fail "exit status $STATUS, expected 0 (synchronised)"
  local json="$WORK/sync.out"
  expect_json "$json" '.synchronized == true' "not synchronised"
  # Within 5 ms, or the offset's own error bound where a busy machine made that wider.
  json_holds "$json" '(.offset + $shift | fabs) < ([0.005, .error_bound] | max)' \
    --argjson shift "$numeric" ||
    fail "network offset $(jq .offset "$json") s is not within 5 ms (or its error bound) of minus $numeric s"
  expect_json "$json" '[.associations[] | select(.trusty and .active)] | length == 2' \
    "the two associations are not both trusted"
  # Loopback gives software stamps both ways.
  expect_json "$json" \
    '[.associations[] | select(.trusty) | .transmit_stamp == "kernel" and .arrival_stamp == "kernel"] | all' \
    "a trusted association's times were not the kernel's"
  expect_json "$json" '.saved_offset_used == false' "the saved offset was used"
  note "offset $(jq .offset "$json") s, first trusted report after $(jq .first_trusted_after "$json") s"
  # The comparison wants a quiet machine and the build's own speed, so it runs alone, in
  # the builds without a sanitizer; sanitizer builds run the rest beside other tests.
  if [[ -n "${NETCLOCK_E2E_SANITIZE:-}" ]]; then
    note "sanitizer build: the comparison with ntpdig is the other builds'"
  elif [[ -n "$PAIR_NETNS" ]]; then
    require_tool ntpdig ntpsec-ntpdig
    local reference
    reference=$(ntpdig_offset)
    [[ -n "$reference" ]] || fail "could not read ntpdig's offset"
    json_holds "$json" '.offset + $ref | fabs < 0.001' --argjson ref "$reference" ||
      fail "offset $(jq .offset "$json") s differs by 1 ms or more from ntpdig's -($reference) s"
    note "ntpdig measured $reference s (server minus local)"
  else
    note "not root: no network namespace, so no ntpdig comparison (it queries port 123 only)"
  fi
}

# Seconds since the epoch, with nanoseconds.
now_seconds() { date +%s.%N; }

# A right clock: the pair serves the machine's own time (a shift of 0, which the pair's
# script must take as no shift). Both associations agree with each other and with the
# local clock, so the program synchronises at once and says that the clock agrees.
check_right_clock() {
  local name=$1
  local begun ended
  begun=$(now_seconds)
  run_netclock "$name" --json --timeout 10
  ended=$(now_seconds)
  [[ $STATUS -eq 0 ]] || fail "$name: exit status $STATUS, expected 0 (synchronised)"
  local json="$WORK/$name.out"
  expect_json "$json" '.synchronized == true' "$name: not synchronised"
  expect_json "$json" '.offset | fabs < 0.001' "$name: offset $(jq .offset "$json") s on a right clock"
  expect_json "$json" '.saved_offset_used == false' "$name: the saved offset was used"
  expect_json "$json" '.local_clock_agrees == true' "$name: the local clock is not said to agree"
  expect_json "$json" '.saved_offset.offset | fabs < 0.001' "$name: the saved offset is not this run's"
  expect_json "$json" '.saved_offset.age < 10 and (.saved_offset.authenticated | not)' \
    "$name: the saved offset's age or source is wrong"
  # The time is the build's own: a sanitizer's slowdown (and ThreadSanitizer's second
  # of sleep at exit) is not what it measures.
  if [[ -z "${NETCLOCK_E2E_SANITIZE:-}" ]]; then
    awk -v a="$begun" -v b="$ended" 'BEGIN { exit !(b - a < 3) }' ||
      fail "$name: the program took $(awk -v a="$begun" -v b="$ended" 'BEGIN { print b - a }') s"
  fi
  note "$name: offset $(jq .offset "$json") s in $(awk -v a="$begun" -v b="$ended" \
    'BEGIN { printf "%.2f", b - a }') s"
}

# Two servers that answer at once give two agreeing reports at once: asked for two, the
# program ends as soon as it is synchronised, without a warning.
check_two_samples() {
  local begun ended
  begun=$(now_seconds)
  run_netclock samples --json --timeout 10 --samples 2
  ended=$(now_seconds)
  [[ $STATUS -eq 0 ]] || fail "--samples 2: exit status $STATUS, expected 0"
  expect_json "$WORK/samples.out" '.trusted_reports >= 2 and .trusted_reports <= .reports' \
    "--samples 2: not two agreeing reports of those heard"
  [[ ! -s "$WORK/samples.err" ]] || fail "--samples 2: $(cat "$WORK/samples.err")"
  if [[ -z "${NETCLOCK_E2E_SANITIZE:-}" ]]; then
    awk -v a="$begun" -v b="$ended" 'BEGIN { exit !(b - a < 3) }' ||
      fail "--samples 2 took $(awk -v a="$begun" -v b="$ended" 'BEGIN { print b - a }') s"
  fi
}

# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Ten runs of the program and of ntpdig, taking turns: the medians must be within 0.05 ms.
compare_with_ntpdig() {
  local runs=10 i offset reference
  : >"$WORK/netclock.offsets"
  : >"$WORK/ntpdig.offsets"
  for ((i = 1; i <= runs; i++)); do
    run_netclock compare --json --timeout 10
    [[ $STATUS -eq 0 ]] || fail "comparison run $i: exit status $STATUS"
    jq .offset "$WORK/compare.out" >>"$WORK/netclock.offsets"
    reference=$(ntpdig_offset)
    [[ -n "$reference" ]] || fail "could not read ntpdig's offset"
    # ntpdig prints server minus local: turned to netclock's sign.
    awk -v r="$reference" 'BEGIN { printf "%.9f\n", -r }' >>"$WORK/ntpdig.offsets"
  done
  local ours theirs
  ours=$(median <"$WORK/netclock.offsets")
  theirs=$(median <"$WORK/ntpdig.offsets")
  note "median offsets over $runs interleaved runs: netclock $ours s, ntpdig $theirs s" \
    "(netclock $(paste -sd' ' "$WORK/netclock.offsets"); ntpdig $(paste -sd' ' "$WORK/ntpdig.offsets"))"
  awk -v a="$ours" -v b="$theirs" 'BEGIN { d = a - b; exit !(d < 0.00005 && d > -0.00005) }' ||
    fail "netclock's median $ours s is not within 0.05 ms of ntpdig's $theirs s"
}

scenario_real_clock() {
  start_pair --shift 0
  grep -q FAKETIME "$PAIR_DIR/a.log" && fail "a shift of 0 started the pair under libfaketime"
  check_right_clock fresh
  check_two_samples
  expect_json "$WORK/fresh.out" '.associations | length == 2' "expected one association per address"
  expect_json "$WORK/fresh.out" 'all(.associations[]; .stratum == 9)' \
    "the pair did not answer at stratum 9"
  # The table names each association's state and the agreement of the local clock, in
  # 80 columns; --wide adds the rest of each row.
  run_netclock table --timeout 5
  [[ $STATUS -eq 0 ]] || fail "table: exit status $STATUS, expected 0"
  grep -Eq '^(127\.0\.0\.1|::1) +9 +trusted +-?[0-9.]+ +[0-9.]+ +[0-7]{3} +[0-9]+$' \
    "$WORK/table.out" || fail "the table does not show a trusted association"
  awk 'length > 80 { exit 1 }' "$WORK/table.out" || fail "the table is wider than 80 columns"
  run_netclock wide --timeout 5 -w
  [[ $STATUS -eq 0 ]] || fail "wide table: exit status $STATUS, expected 0"
  grep -Eq '^(127\.0\.0\.1|::1) +9 +trusted +yes .*accepted$' "$WORK/wide.out" ||
    fail "the wide table does not show a trusted association with its reply accepted"
  grep -q 'local clock already agrees' "$WORK/table.out" ||
    fail "the table does not say that the local clock agrees"
  grep -q '^Saved offset: .*from an unauthenticated server' "$WORK/table.out" ||
    fail "the table does not show where the saved offset came from"
  if [[ -n "${NETCLOCK_E2E_SANITIZE:-}" ]]; then
    note "sanitizer build: the comparison with ntpdig is the other builds'"
  elif [[ -n "$PAIR_NETNS" ]]; then
    require_tool ntpdig ntpsec-ntpdig
    compare_with_ntpdig
  else
    note "not root: no network namespace, so no ntpdig comparison (it queries port 123 only)"
  fi
}

# A run against a pair shifted +2.5 s saves -2.5 s; a run against a right pair afterwards
# answers from the right servers at once, not from that saved offset.
scenario_right_after_shift() {
  start_pair --shift +2.5
  run_netclock shifted --json --timeout 20
  [[ $STATUS -eq 0 ]] || fail "shifted run: exit status $STATUS, expected 0"
  expect_json "$WORK/shifted.out" '.saved_offset.offset + 2.5 | fabs < 0.005' \
    "the shifted run did not save -2.5 s"
  "$PAIR" stop "$PAIR_DIR"
  # A directory of its own: the daemons' files of the first pair stay behind.
  PAIR_DIR="$WORK/right-pair"
  start_pair --shift 0
  check_right_clock right
  note "the saved $(jq .saved_offset.offset "$WORK/shifted.out") s gave way to $(jq .offset "$WORK/right.out") s"
}

# An authenticated-only clock whose servers are plain never answers from a saved offset
# that a plain run stored: it answers 0 and says why.
scenario_authenticated_only() {
  start_pair --shift +2.5
  run_netclock plain --json --timeout 20
  [[ $STATUS -eq 0 ]] || fail "plain run: exit status $STATUS, expected 0"
  run_netclock authonly --json --timeout 4 --authenticated-only
  [[ $STATUS -eq 1 ]] || fail "authenticated-only run: exit status $STATUS, expected 1"
  local json="$WORK/authonly.out"
  expect_json "$json" '.offset == 0' "offset $(jq .offset "$json") s, expected 0"
  expect_json "$json" '.saved_offset_used == false' "the unauthenticated saved offset was used"
  expect_json "$json" '(.saved_offset.offset + 2.5 | fabs) < 0.005 and (.saved_offset.authenticated | not)' \
    "the plain run's saved offset is not kept as it was"
  grep -q 'is not authenticated, so the authenticated-only clock answers 0' "$WORK/authonly.err" ||
    fail "the program did not say why the saved offset was not used"
  note "saved $(jq .saved_offset.offset "$json") s (plain) refused; offset $(jq .offset "$json") s"
}

# The C API's consumer synchronises to the shifted pair and checks every call itself.
scenario_c_api() {
  local consumer=$1
  start_pair --shift +1.5
  STATUS=0
  timeout 120 "$PAIR" exec "$PAIR_DIR" "$consumer" "$WORK/hosts" "$PAIR_PORT" 1.5 \
    >"$WORK/c-api.out" 2>"$WORK/c-api.err" || STATUS=$?
  [[ $STATUS -eq 0 ]] || fail "the C consumer failed (exit status $STATUS)"
  note "$(tr '\n' ';' <"$WORK/c-api.out")"
}

scenario_saved_offset() {
  start_pair --shift +2.5
  run_netclock first --json --timeout 20
  [[ $STATUS -eq 0 ]] || fail "first run: exit status $STATUS, expected 0"
  local first
  first=$(jq .offset "$WORK/first.out")
  # Point the second run at a port where nothing listens.
  local silent_port=$((PAIR_PORT + 2))
  if [[ -z "$PAIR_NETNS" && -n "$(ss -Hlun "sport = :$silent_port")" ]]; then
    fail "port $silent_port, meant to be silent, is in use"
  fi
  STATUS=0
  timeout 120 "$PAIR" exec "$PAIR_DIR" "$NETCLOCK" --hosts "$WORK/hosts" --port "$silent_port" \
    --json --timeout 5 >"$WORK/second.out" 2>"$WORK/second.err" || STATUS=$?
  [[ $STATUS -eq 1 ]] || fail "second run: exit status $STATUS, expected 1"
  local json="$WORK/second.out"
  expect_json "$json" '.synchronized == false' "second run claims to be synchronised"
  expect_json "$json" '.saved_offset_used == true' "second run did not use the saved offset"
  expect_json "$json" 'all(.associations[]; .last_reply == "no reply yet")' "a reply came"
  json_holds "$json" '.offset - $first | fabs < 0.005' --argjson first "$first" ||
    fail "second run offset $(jq .offset "$json") s is not the first run's $first s"
  grep -q 'no reply' "$WORK/second.err" || fail "second run did not say that nothing replied"
  grep -q 'saved offset' "$WORK/second.err" || fail "second run did not say the saved offset answered"
  note "first run $first s, second run answered with the saved $(jq .offset "$json") s"
  # A defaults directory that cannot be made: the run synchronises and says, once, that
  # its offset was not saved.
  : >"$WORK/not-a-directory"
  NETCLOCK_DEFAULTS_DIR="$WORK/not-a-directory/defaults" run_netclock unsaved --timeout 20
  [[ $STATUS -eq 0 ]] || fail "unsaved run: exit status $STATUS, expected 0"
  [[ $(grep -c 'the offset was not saved' "$WORK/unsaved.err") -eq 1 ]] ||
    fail "the unsaved run did not say once that its offset was not saved: $(cat "$WORK/unsaved.err")"
  note "unsaved run: $(grep 'not saved' "$WORK/unsaved.err")"
}

scenario_shift_minus_hour() {
  check_shift -3600
  # --watch prints a line at every report and ends cleanly on SIGINT, with status 0 once
  # synchronised: after both associations' reports.
  watch_until "$WORK/watch.out" "$WORK/watch.err" 8 both_reported "$PAIR" exec "$PAIR_DIR" -- \
    "$NETCLOCK" --hosts "$WORK/hosts" --port "$PAIR_PORT" --watch
  [[ $WATCH_STATUS -eq 0 ]] || fail "--watch: exit status $WATCH_STATUS after SIGINT, expected 0"
  (($(trusted_report_lines "$WORK/watch.out") >= 1)) || fail "--watch printed no trusted report line"
}

trusted_report_lines() {
  grep -Ec '^[0-9T:.-]+Z +(127\.0\.0\.1|::1) +stratum +9 +trusted +accepted' "$1"
}

both_reported() { (($(trusted_report_lines "$1") >= 2)); }

# Makes the network namespace OFFLINE_NETNS, with its loopback up unless "down" is
# given, or skips the scenario where none can be used (a root whose / is no mount
# point lets "ip netns add" succeed and everything after it fail).
make_offline_namespace() {
  local loopback=${1:-up}
  if [[ $EUID -ne 0 ]]; then
    echo "SKIP [$SCENARIO]: needs root for a network namespace"
    exit "$SKIP"
  fi
  OFFLINE_NETNS="netclock-offline-$$-$RANDOM"
  if ! ip netns add "$OFFLINE_NETNS" 2>"$WORK/netns.err" ||
    ! ip netns exec "$OFFLINE_NETNS" true 2>>"$WORK/netns.err" ||
    { [[ $loopback == up ]] && ! ip -n "$OFFLINE_NETNS" link set lo up 2>>"$WORK/netns.err"; }; then
    echo "SKIP [$SCENARIO]: no usable network namespace here: $(tr '\n' ' ' <"$WORK/netns.err")"
    exit "$SKIP"
  fi
}

# The nine built-in names cannot resolve without a name server: the program says so
# within its time-out. The namespace's resolver points at 127.0.0.1:53, where either
# nothing listens (queries are refused at once) or, with a listener, nothing answers
# (each query waits the resolver's full time-out, far longer than the program's).
# The kernel does not answer every query to a closed port with its refusal: of the
# dozens that the resolver sends and retries at once, some go unanswered and wait out
# the resolver's time-out too. Without a listener the program therefore names the
# names with the resolver's reason, or says that resolution had not finished.
scenario_offline() {
  local listener=${1:-}
  make_offline_namespace
  mkdir -p "/etc/netns/$OFFLINE_NETNS"
  printf 'nameserver 127.0.0.1\n' >"/etc/netns/$OFFLINE_NETNS/resolv.conf"
  if [[ -n "$listener" ]]; then
    ip netns exec "$OFFLINE_NETNS" "$listener" 127.0.0.1 53 >"$WORK/listener.out" \
      2>"$WORK/listener.err" </dev/null &
    LISTENER_PID=$!
    local tries=0
    until grep -q ready "$WORK/listener.out" 2>/dev/null; do
      ((++tries < 100)) || fail "the silent listener did not start"
      sleep 0.1
    done
  fi
  STATUS=0
  timeout 60 ip netns exec "$OFFLINE_NETNS" "$NETCLOCK" --timeout 3 \
    >"$WORK/offline.out" 2>"$WORK/offline.err" || STATUS=$?
  [[ $STATUS -ne 124 ]] || fail "the program outlived its time-out by a minute"
  [[ $STATUS -eq 1 ]] || fail "exit status $STATUS, expected 1"
  if [[ -n "$listener" ]]; then
    grep -q 'name resolution had not finished' "$WORK/offline.err" ||
      fail "the program did not say that name resolution was still going on"
  else
    grep -q -e 'no name resolved (pool.ntp.org, uk.pool.ntp.org, us.pool.ntp.org and 6 other names: [A-Z]' \
      -e 'name resolution had not finished within the time-out ([0-9] of 9 names answered, none resolved)' \
      "$WORK/offline.err" ||
      fail "the program named neither the names with the resolver's reason nor the unfinished look-ups"
  fi
  grep -q 'no saved offset' "$WORK/offline.err" || fail "the program did not say no saved offset answered"
  [[ ! -e "$NETCLOCK_DEFAULTS_DIR" ]] || fail "a run that saved nothing created $NETCLOCK_DEFAULTS_DIR"
  note "$(head -1 "$WORK/offline.err")"
}

scenario_examples() {
  ((${#EXAMPLES[@]} > 0)) || {
    echo "SKIP [$SCENARIO]: no example was built"
    exit "$SKIP"
  }
  start_pair --shift +2.5
  local example name
  for example in "${EXAMPLES[@]}"; do
    name=$(basename "$example")
    STATUS=0
    timeout 120 "$PAIR" exec "$PAIR_DIR" "$example" "$WORK/hosts" "$PAIR_PORT" \
      >"$WORK/$name.out" 2>"$WORK/$name.err" || STATUS=$?
    [[ $STATUS -eq 0 ]] || fail "$name: exit status $STATUS, expected 0"
    local offset
    offset=$(sed -n 's/^synchronised, network time: .*(offset \([-+0-9.]*\) s)$/\1/p' \
      "$WORK/$name.out")
    [[ -n "$offset" ]] || fail "$name printed no network time"
    awk -v o="$offset" 'BEGIN { d = o + 2.5; exit !(d < 0.005 && d > -0.005) }' ||
      fail "$name: offset $offset s is not within 5 ms of -2.5 s"
    note "$name: $(cat "$WORK/$name.out")"
  done
  # The runs above saved the offset; with nothing answering, it is what they print, and
  # they say so. Both wait out their time-out at once.
  local silent_port=$((PAIR_PORT + 2)) pids=()
  for example in "${EXAMPLES[@]}"; do
    name=$(basename "$example")-saved
    "$PAIR" exec "$PAIR_DIR" "$example" "$WORK/hosts" "$silent_port" >"$WORK/$name.out" \
      2>"$WORK/$name.err" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    STATUS=0
    wait "$pid" || STATUS=$?
    [[ $STATUS -eq 1 ]] || fail "an example without replies: exit status $STATUS, expected 1"
  done
  for example in "${EXAMPLES[@]}"; do
    name=$(basename "$example")-saved
    offset=$(sed -n 's/^not synchronised, network time from the saved offset: .*(offset \([-+0-9.]*\) s)$/\1/p' \
      "$WORK/$name.out")
    [[ -n "$offset" ]] || fail "$name does not label the saved offset's time as such"
    awk -v o="$offset" 'BEGIN { d = o + 2.5; exit !(d < 0.005 && d > -0.005) }' ||
      fail "$name: saved offset $offset s is not within 5 ms of -2.5 s"
    note "$name: $(cat "$WORK/$name.out")"
  done
}

# Starts the flood server on 127.0.0.1 (shift +5 s); its port goes to $FLOOD_PORT.
start_flood_server() {
  local name=$1 copies=$2 rate=$3
  "${EXAMPLES[0]:?flood server binary}" 127.0.0.1 0 5.0 "$copies" "$rate" \
    >"$WORK/$name-server.out" 2>"$WORK/$name-server.err" </dev/null &
  FLOOD_PIDS="${FLOOD_PIDS:-} $!"
  local tries=0
  until grep -q '^ready' "$WORK/$name-server.out" 2>/dev/null; do
    ((++tries < 100)) || fail "the $name server did not start"
    sleep 0.1
  done
  FLOOD_PORT=$(awk '/^ready/ { print $2 }' "$WORK/$name-server.out")
}

# A ThreadSanitizer build sleeps a second at exit (atexit_sleep_ms) so that threads
# still running can be caught racing; the flood's timings would count that second as
# the program's. Other builds ignore the variable. env execs the command, so that a
# process id taken with $! is the program's own.
readonly NO_EXIT_SLEEP=(env "TSAN_OPTIONS=${TSAN_OPTIONS:+$TSAN_OPTIONS:}atexit_sleep_ms=0")

# Runs the program for at most SECONDS against the last server started, under GNU time:
# "$WORK/$name.time" holds the peak resident kilobytes, elapsed, user and system seconds.
timed_run() {
  local name=$1 seconds=$2
  shift 2
  STATUS=0
  "${NO_EXIT_SLEEP[@]}" /usr/bin/time -o "$WORK/$name.time" -f '%M %e %U %S' "$NETCLOCK" \
    --hosts "$WORK/hosts" --port "$FLOOD_PORT" --timeout "$seconds" --json "$@" >"$WORK/$name.out" \
    2>"$WORK/$name.err" || STATUS=$?
}

# A server that sends each reply 8 times and floods 50 000 copies a second between
# requests: one sample per request, bounded memory and CPU, and a program that still
# keeps its time-out and ends at once on SIGINT.
scenario_flood() {
  require_tool /usr/bin/time time
  FLOOD_SECONDS=${FLOOD_SECONDS:-10}
  printf '127.0.0.1\n' >"$WORK/hosts"
  # The peak without a flood: the program's start and its first replies.
  start_flood_server quiet 1 0
  timed_run quiet 3 --samples 1000
  local quiet_rss
  read -r quiet_rss _ _ _ <"$WORK/quiet.time"

  start_flood_server flood 8 50000
  local flooder=${FLOOD_PIDS##* }
  timed_run flood "$FLOOD_SECONDS" --samples 8
  [[ $STATUS -eq 0 ]] || fail "under the flood: exit status $STATUS, expected 0 (synchronised)"
  kill "$flooder"
  wait "$flooder" || true
  local requests
  requests=$(awk '/^requests/ { sub(",", "", $2); print $2 }' "$WORK/flood-server.err")
  local rss elapsed user system
  read -r rss elapsed user system <"$WORK/flood.time"
  local json="$WORK/flood.out"
  json_holds "$json" '.offset + 5 | fabs < 0.001' ||
    fail "offset $(jq .offset "$json") s under the flood is not within 1 ms of -5 s"
  # Eight copies of a reply, and the flood between, are one sample per request.
  json_holds "$json" '.reports == $n and .trusted_reports == $n' --argjson n "$requests" ||
    fail "$(jq .reports "$json") reports for $requests requests: copies counted as samples"
  expect_json "$json" '.associations[0].last_reply == "duplicate"' "the copies were not duplicates"
  awk -v e="$elapsed" -v t="$FLOOD_SECONDS" 'BEGIN { exit !(e <= t + 1) }' ||
    fail "the program ran ${elapsed} s on a ${FLOOD_SECONDS} s time-out"
  # AddressSanitizer keeps freed memory in quarantine, so a flood of short-lived
  # datagrams raises its peak whatever the program holds: the budget is the other builds'.
  if [[ "${NETCLOCK_E2E_SANITIZE:-}" == *address* ]]; then
    note "AddressSanitizer build: the memory budget is checked on the other builds only"
  else
    awk -v r="$rss" -v q="$quiet_rss" 'BEGIN { exit !(r - q <= 10240) }' ||
      fail "peak memory ${rss} KiB under the flood against ${quiet_rss} KiB without it"
  fi
  if [[ "${NETCLOCK_E2E_SANITIZE:-}" == *thread* ]]; then
    note "ThreadSanitizer build: the one-core budget is checked on the other builds only"
  else
    awk -v u="$user" -v s="$system" -v e="$elapsed" 'BEGIN { exit !(u + s <= e) }' ||
      fail "${user} s user and ${system} s system CPU in ${elapsed} s: more than one core"
  fi
  note "flood: offset $(jq .offset "$json") s, peak ${rss} KiB (${quiet_rss} KiB quiet)," \
    "CPU ${user} s user + ${system} s system in ${elapsed} s," \
    "$(jq '.associations[0].dropped_datagrams' "$json") datagrams dropped"

  # An interrupt ends the program within a second, flood or not.
  start_flood_server watched 8 50000
  "${NO_EXIT_SLEEP[@]}" "$NETCLOCK" --hosts "$WORK/hosts" --port "$FLOOD_PORT" --watch \
    >"$WORK/watch.out" 2>"$WORK/watch.err" &
  local program=$!
  sleep 4
  local begun
  begun=$(date +%s.%N)
  kill -INT "$program"
  STATUS=0
  wait "$program" || STATUS=$?
  local ended
  ended=$(date +%s.%N)
  [[ $STATUS -eq 0 ]] || fail "--watch under the flood: exit status $STATUS after SIGINT"
  awk -v a="$begun" -v b="$ended" 'BEGIN { exit !(b - a <= 1) }' ||
    fail "SIGINT took $(awk -v a="$begun" -v b="$ended" 'BEGIN { print b - a }') s to end the program"
  note "SIGINT ended --watch in $(awk -v a="$begun" -v b="$ended" 'BEGIN { printf "%.3f", b - a }') s"
}

# Bad usage and unreadable hosts files end with status 2 and a message, before anything
# is sent; no daemon is needed for these.
scenario_usage() {
  printf 'pool.example\n\xc3\x28\n' >"$WORK/not-utf8.hosts"
  printf '127.0.0.1\n' >"$WORK/unreadable.hosts"
  chmod 000 "$WORK/unreadable.hosts"
  local -a cases=(
    "not valid UTF-8|--hosts $WORK/not-utf8.hosts"
    "cannot read hosts file|--hosts $WORK/missing.hosts"
    "--port wants a number|--port 0"
    "--port wants a number|--port 70000"
    "--timeout wants seconds|--timeout -1"
    "--samples wants a count|--samples 0"
    "needs a value|--hosts"
    "unknown argument|--frobnicate"
    "takes no value|--json=yes"
    "not both|--hosts $WORK/missing.hosts 127.0.0.1"
    "the server name is missing|nts:"
    "the port is not a number from 1 to 65535|[::1]:99999"
    "did you mean --json?|--jsno"
    "did you mean --timeout?|--tiemout=3"
    "unknown option '-x'|-x"
    "did you mean --json?|-json"
    "--timeout wants seconds|-jt0"
  )
  # Neither a FIFO nor a device blocks the program or is read without end.
  mkfifo "$WORK/fifo.hosts"
  head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' '#' >"$WORK/huge.hosts"
  cases+=(
    "not a regular file|--hosts $WORK/fifo.hosts"
    "not a regular file|--hosts /dev/zero"
    "larger than 1048576 bytes|--hosts $WORK/huge.hosts"
  )
  # root reads any file whatever its mode, so the unreadable case only holds for users.
  [[ $EUID -eq 0 ]] || cases+=("cannot read hosts file|--hosts $WORK/unreadable.hosts")
  local entry message args
  for entry in "${cases[@]}"; do
    message=${entry%%|*}
    args=${entry#*|}
    STATUS=0
    # shellcheck disable=SC2086
    timeout 60 "$NETCLOCK" $args >"$WORK/usage.out" 2>"$WORK/usage.err" || STATUS=$?
    [[ $STATUS -eq 2 ]] || fail "netclock $args: exit status $STATUS, expected 2"
    grep -qF -- "$message" "$WORK/usage.err" || fail "netclock $args: no '$message' on stderr"
    [[ $(wc -l <"$WORK/usage.err") -eq 1 ]] && grep -qF -- '--help' "$WORK/usage.err" ||
      grep -qF "cannot read hosts file" "$WORK/usage.err" || [[ $message == "not valid UTF-8" ]] ||
      fail "netclock $args: the usage error is not one line pointing at --help"
  done
  # The application's own ntp.hosts (../share/netclock/ beside the program) is read by
  # the library, which takes a bad one as an empty list; the program reports it.
  mkdir -p "$WORK/app/bin" "$WORK/app/share/netclock"
  cp "$NETCLOCK" "$WORK/app/bin/netclock"
  printf '\xff\xfe127.0.0.1\n' >"$WORK/app/share/netclock/ntp.hosts"
  STATUS=0
  timeout 60 "$WORK/app/bin/netclock" --timeout 5 >"$WORK/usage.out" 2>"$WORK/usage.err" ||
    STATUS=$?
  [[ $STATUS -eq 2 ]] || fail "a bad ntp.hosts of the application: exit status $STATUS, expected 2"
  grep -q "ntp.hosts could not be read or is not valid UTF-8" "$WORK/usage.err" ||
    fail "a bad ntp.hosts of the application was not reported"
  note "${#cases[@]} bad invocations and a bad ntp.hosts rejected with status 2"
  check_unwritable_output
  # The pair's script takes a shift only as a number of seconds, before it starts anything.
  STATUS=0
  "$PAIR" start "$PAIR_DIR" --shift 2.5x >"$WORK/pair.out" 2>"$WORK/pair.err" || STATUS=$?
  [[ $STATUS -ne 0 ]] || fail "chrony-pair.sh took --shift 2.5x"
  grep -q "wants seconds" "$WORK/pair.err" || fail "chrony-pair.sh did not say what --shift wants"
  [[ ! -e "$PAIR_DIR/pair.env" ]] || fail "chrony-pair.sh left a pair behind"
  # The status line's escape sequences need a terminal that understands them: script(1)
  # gives the program one, and TERM says which. Nothing listens on port 9.
  require_tool script bsdutils
  local term
  for term in xterm dumb; do
    TERM=$term timeout 60 script -qec "'$NETCLOCK' --port 9 --timeout 1 127.0.0.1" \
      "$WORK/script-$term.out" >/dev/null 2>&1 </dev/null || true
  done
  grep -q $'\e\\[K' "$WORK/script-xterm.out" || fail "no status line on an xterm"
  ! grep -q $'\e' "$WORK/script-dumb.out" || fail "escape sequences with TERM=dumb"
  grep -q 'not synchronised' "$WORK/script-dumb.out" || fail "the run under script(1) did not end"
}

# Output that cannot be written fails with status 3 and a message, whatever the mode:
# standard output on a full device or closed. Nothing listens on port 9.
check_unwritable_output() {
  local -a runs=("--help" "--version" "--port 9 --timeout 0.5 127.0.0.1"
    "--json --port 9 --timeout 0.5 127.0.0.1")
  local args how
  for args in "${runs[@]}"; do
    for how in full closed; do
      STATUS=0
      if [[ $how == full ]]; then
        # shellcheck disable=SC2086
        timeout 60 "$NETCLOCK" $args >/dev/full 2>"$WORK/write.err" || STATUS=$?
      else
        # shellcheck disable=SC2086
        timeout 60 "$NETCLOCK" $args >&- 2>"$WORK/write.err" || STATUS=$?
      fi
      [[ $STATUS -eq 3 ]] || fail "netclock $args, output $how: exit status $STATUS, expected 3"
      grep -q '^netclock: cannot write to standard output: ' "$WORK/write.err" ||
        fail "netclock $args, output $how: no message on standard error"
    done
  done
  note "${#runs[@]} modes fail with status 3 on a full or closed standard output"
}

# A network namespace whose loopback is down: every request fails at once for good, so
# the program ends at once and says that no server can be reached, not that one replied.
scenario_dead_network() {
  make_offline_namespace down
  local begun ended
  begun=$(now_seconds)
  STATUS=0
  timeout 60 ip netns exec "$OFFLINE_NETNS" "$NETCLOCK" --json --timeout 10 127.0.0.1 ::1 \
    >"$WORK/dead.out" 2>"$WORK/dead.err" || STATUS=$?
  ended=$(now_seconds)
  [[ $STATUS -eq 1 ]] || fail "exit status $STATUS, expected 1"
  awk -v a="$begun" -v b="$ended" 'BEGIN { exit !(b - a < 3) }' ||
    fail "the program took $(awk -v a="$begun" -v b="$ended" 'BEGIN { print b - a }') s"
  expect_json "$WORK/dead.out" '.reason | startswith("no server can be reached (127.0.0.1: ")' \
    "the reason does not say that no server can be reached"
  expect_json "$WORK/dead.out" '.reports == 0 and all(.associations[]; .state == "no reply yet")' \
    "a reply is counted where none came"
  grep -q 'not synchronised: no server can be reached (127.0.0.1: Network is unreachable' \
    "$WORK/dead.err" || fail "standard error does not say why no server can be reached"
  note "$(head -1 "$WORK/dead.err")"
}

# The JSON of every mode validates against the schema that docs/json.md goes with: a
# synchronised run (positional servers, and a hosts file), the lines and the final
# object of --watch, a run that nothing answered (the saved offset answers), and one
# whose server list names nothing.
has_two_report_lines() { (($(grep -c '"association":' "$1") >= 2)); }

scenario_json() {
  start_pair --shift +2.5
  local validator=(/usr/bin/python3 "$SOURCE_DIR/tests/docs/validate_json.py"
    "$SOURCE_DIR/docs/netclock-json.schema.json")
  "${validator[0]}" -c 'import jsonschema' 2>/dev/null ||
    fail "python3-jsonschema is not installed for /usr/bin/python3"
  # The first agreeing report comes once both associations have replied.
  run_netclock synced --json --timeout 20
  [[ $STATUS -eq 0 ]] || fail "synchronised run: exit status $STATUS"
  expect_json "$WORK/synced.out" 'all(.associations[]; .error_bound > 0 and .reach % 2 == 1)'     "a trusted association without an error bound or a reach bit for its last request"
  STATUS=0
  timeout 60 "$PAIR" exec "$PAIR_DIR" "$NETCLOCK" --port "$PAIR_PORT" --json 127.0.0.1     "nts:127.0.0.1:1" >"$WORK/positional.out" 2>"$WORK/positional.err" || STATUS=$?
  [[ $STATUS -eq 0 ]] || fail "positional servers: exit status $STATUS"
  expect_json "$WORK/positional.out" '[.associations[].server] | sort == ["127.0.0.1", "127.0.0.1"]'     "the positional plain and NTS servers were not both polled"
  watch_until "$WORK/watch.out" "$WORK/watch.err" 5 has_two_report_lines "$PAIR" exec "$PAIR_DIR" -- \
    "$NETCLOCK" --hosts "$WORK/hosts" --port "$PAIR_PORT" --watch --json
  [[ $WATCH_STATUS -eq 0 ]] || fail "--watch --json: exit status $WATCH_STATUS after SIGINT"
  has_two_report_lines "$WORK/watch.out" || fail "--watch --json printed no report lines"
  STATUS=0
  timeout 60 "$PAIR" exec "$PAIR_DIR" "$NETCLOCK" --hosts "$WORK/hosts" --port "$((PAIR_PORT + 2))"     --json --timeout 2 >"$WORK/silent.out" 2>"$WORK/silent.err" || STATUS=$?
  [[ $STATUS -eq 1 ]] || fail "a run without replies: exit status $STATUS, expected 1"
  expect_json "$WORK/silent.out" 'all(.associations[]; .state == "no reply yet" and .reach == 0)'     "a run without replies shows a reply"
  printf '# nothing\n' >"$WORK/empty.hosts"
  STATUS=0
  timeout 60 "$NETCLOCK" --hosts "$WORK/empty.hosts" --json --timeout 2 >"$WORK/empty.out"     2>"$WORK/empty.err" || STATUS=$?
  [[ $STATUS -eq 1 ]] || fail "an empty server list: exit status $STATUS, expected 1"
  "${validator[@]}" "$WORK"/{synced,positional,watch,silent,empty}.out 2>"$WORK/schema.err" ||
    fail "the JSON does not validate against the schema"
  note "$(cat "$WORK"/{synced,positional,watch,silent,empty}.out | wc -l) JSON documents of five modes validate"
}

# Lines of a hosts file and --nts values that cannot work are warned of by file and
# line, still tried whole, and named as the cause when nothing else is left; a leading
# byte-order mark is no part of the first name.
scenario_hosts_lines() {
  printf '\xef\xbb\xbf127.0.0.1\n' >"$WORK/bom.hosts"
  start_flood_server quiet 1 0
  STATUS=0
  timeout 60 "$NETCLOCK" --hosts "$WORK/bom.hosts" --port "$FLOOD_PORT" --json \
    >"$WORK/bom.out" 2>"$WORK/bom.err" || STATUS=$?
  [[ $STATUS -eq 0 ]] || fail "a hosts file with a byte-order mark: exit status $STATUS, expected 0"
  expect_json "$WORK/bom.out" '.associations[0].server == "127.0.0.1"' "the mark stayed in the name"

  local -a bad=("::1   " "127.0.0.1 # comment" "127.0.0.1:123" "[::1]" "nts:" "nts:foo:99999")
  printf '%s\n' "# unusable, one per line" "${bad[@]}" >"$WORK/bad.hosts"
  STATUS=0
  timeout 60 "$NETCLOCK" --hosts "$WORK/bad.hosts" --timeout 5 \
    >"$WORK/bad.out" 2>"$WORK/bad.err" || STATUS=$?
  [[ $STATUS -eq 1 ]] || fail "a hosts file of unusable lines: exit status $STATUS, expected 1"
  local i
  for i in "${!bad[@]}"; do
    grep -qF "warning: $WORK/bad.hosts line $((i + 2)): \"${bad[$i]}\"" "$WORK/bad.err" ||
      fail "no warning for line $((i + 2)) '${bad[$i]}'"
  done
  grep -q "not synchronised: none of the 6 server names can be used" "$WORK/bad.err" ||
    fail "the final error does not name the unusable lines"
  ! grep -q "name server" "$WORK/bad.err" || fail "the final error blames the name server"

  STATUS=0
  timeout 60 "$NETCLOCK" --nts foo:99999 --timeout 5 >"$WORK/nts.out" 2>"$WORK/nts.err" ||
    STATUS=$?
  [[ $STATUS -eq 1 ]] || fail "an unusable --nts value: exit status $STATUS, expected 1"
  grep -qF 'warning: --nts "foo:99999": the port is not a number' "$WORK/nts.err" ||
    fail "no warning for the unusable --nts value"
  grep -q "the one server name cannot be used" "$WORK/nts.err" ||
    fail "the final error does not name the unusable --nts value"
  # The command line's servers are warned of as the file's lines are.
  STATUS=0
  timeout 60 "$NETCLOCK" --port "$FLOOD_PORT" --timeout 5 127.0.0.1:123 "[::1]" \
    >"$WORK/positional.out" 2>"$WORK/positional.err" || STATUS=$?
  [[ $STATUS -eq 1 ]] || fail "unusable command-line servers: exit status $STATUS, expected 1"
  grep -qF 'warning: server "127.0.0.1:123" names a port' "$WORK/positional.err" ||
    fail "no warning for the command line's 127.0.0.1:123"
  grep -qF 'warning: server "[::1]" holds brackets' "$WORK/positional.err" ||
    fail "no warning for the command line's [::1]"
  grep -q "none of the 2 server names can be used" "$WORK/positional.err" ||
    fail "the final error does not name the unusable command-line servers"
  note "a byte-order mark skipped; ${#bad[@]} unusable lines, one --nts value and two" \
    "command-line servers warned of"
}

# A damaged defaults file is reported once, set aside and replaced: the run saves its
# offset in the fresh file, and the next run finds that offset and no damage.
scenario_damaged_defaults() {
  mkdir -p "$NETCLOCK_DEFAULTS_DIR"
  head -c 4096 /dev/urandom >"$NETCLOCK_DEFAULTS_DIR/netclock.sqlite"
  printf '127.0.0.1\n' >"$WORK/hosts"
  start_flood_server quiet 1 0
  local run
  for run in first second; do
    STATUS=0
    timeout 60 "$NETCLOCK" --hosts "$WORK/hosts" --port "$FLOOD_PORT" --json \
      >"$WORK/$run.out" 2>"$WORK/$run.err" || STATUS=$?
    [[ $STATUS -eq 0 ]] || fail "$run run: exit status $STATUS, expected 0"
  done
  grep -q "the defaults file was damaged: it was set aside as $NETCLOCK_DEFAULTS_DIR/netclock.sqlite.damaged-" \
    "$WORK/first.err" || fail "the damaged defaults file was not reported"
  ! grep -q "damaged" "$WORK/second.err" || fail "the damage was reported again"
  local aside
  aside=$(find "$NETCLOCK_DEFAULTS_DIR" -name 'netclock.sqlite.damaged-*' ! -name '*-wal' ! -name '*-shm' | wc -l)
  [[ $aside -eq 1 ]] || fail "$aside damaged files set aside, expected 1"
  sqlite3 -readonly "$NETCLOCK_DEFAULTS_DIR/netclock.sqlite" \
    "SELECT value FROM defaults WHERE key = 'kTimeOffsetKey'" >"$WORK/saved.out" 2>&1 ||
    fail "the fresh defaults file cannot be read"
  awk '{ exit !($1 + 5 < 0.01 && $1 + 5 > -0.01) }' "$WORK/saved.out" ||
    fail "the fresh file holds $(cat "$WORK/saved.out") as the saved offset, expected about -5 s"
  note "set aside once, reported once, the offset saved in the fresh file"
}

if [[ $SCENARIO == damaged-defaults ]]; then
  require_tool sqlite3 sqlite3
  scenario_damaged_defaults
  note "passed"
  exit 0
fi
if [[ $SCENARIO == hosts-lines ]]; then
  require_tool jq jq
  scenario_hosts_lines
  note "passed"
  exit 0
fi
if [[ $SCENARIO == usage ]]; then
  scenario_usage
  note "passed"
  exit 0
fi
if [[ $SCENARIO == flood ]]; then
  require_tool jq jq
  scenario_flood
  note "passed"
  exit 0
fi
require_tool chronyd chrony
require_tool jq jq
case $SCENARIO in
  real-clock) scenario_real_clock ;;
  right-after-shift) require_tool faketime faketime; scenario_right_after_shift ;;
  authenticated-only) require_tool faketime faketime; scenario_authenticated_only ;;
  shift-plus) require_tool faketime faketime; check_shift +2.5 ;;
  shift-minus-hour) require_tool faketime faketime; scenario_shift_minus_hour ;;
  saved-offset) require_tool faketime faketime; scenario_saved_offset ;;
  offline) scenario_offline ;;
  dead-network) scenario_dead_network ;;
  silent-resolver) scenario_offline "${EXAMPLES[0]:?silent listener binary}" ;;
  examples) require_tool faketime faketime; scenario_examples ;;
  c-api) require_tool faketime faketime; scenario_c_api "${EXAMPLES[0]:?C consumer binary}" ;;
  json) require_tool faketime faketime; scenario_json ;;
  *) fail "unknown scenario" ;;
esac
note "passed"
