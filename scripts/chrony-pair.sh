#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts and stops a chained pair of real chronyd daemons on loopback, for the
# end-to-end tests and the demo: A serves its own clock on 127.0.0.2, B takes its
# time from A and serves 127.0.0.1 and ::1; A's clock may be shifted by libfaketime.
#
#   chrony-pair.sh start STATE_DIR [--shift SECONDS] [--port N] [--namespace auto|yes|no]
#   chrony-pair.sh exec  STATE_DIR COMMAND...   runs COMMAND where the pair can be reached
#   chrony-pair.sh stop  STATE_DIR
#
# "start" writes STATE_DIR/pair.env (PAIR_NETNS, PAIR_PORT, PAIR_SHIFT) and returns once
# B serves replies that a client accepts (stratum 9, fresh reference time). As root the
# pair lives in a network namespace of its own, where B listens on port 123; without
# root it listens on a free high port of the machine's loopback. Every query of the pair
# goes to 127.0.0.1, 127.0.0.2 or ::1 and nowhere else; the packaged configuration of
# chrony is never used.
set -euo pipefail

readonly DIE_PREFIX=chrony-pair
# shellcheck source=scripts/chronyd-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/chronyd-common.sh"

readonly READY_TIMEOUT_SECONDS=30

usage() {
  sed -n '5,7p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# True when some socket of the machine already listens on the UDP port: chronyd opens
# its sockets with SO_REUSEPORT, so a second daemon would start and share the queries.
udp_port_busy() {
  [[ -n "$(ss -Hlun "sport = :$1" 2>/dev/null)" ]]
}

# Another process that took the port between our check and chronyd's bind would share
# the queries (SO_REUSEPORT): make sure the daemon is alone on it.
only_listener() {
  local port=$1 pid=$2 owners
  owners=$(ss -Hlunp "sport = :$port" | grep -o 'pid=[0-9]*' | sort -u | tr '\n' ' ')
  [[ "$owners" == "pid=$pid " ]] || die "UDP port $port is shared (listeners: ${owners:-none})"
}

pick_free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! udp_port_busy "$port" && ! udp_port_busy "$((port + 1))"; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Makes a network namespace with its loopback up, in which commands can be run; the
# reason goes to ERROR_FILE when any step fails (a root whose / is no mount point lets
# "ip netns add" succeed and "ip netns exec" fail), and nothing is left behind then.
make_namespace() {
  local name=$1 error_file=$2
  ip netns add "$name" 2>"$error_file" || return 1
  if ip -n "$name" link set lo up 2>>"$error_file" && ip netns exec "$name" true 2>>"$error_file"; then
    return 0
  fi
  ip netns delete "$name" 2>/dev/null || true
  return 1
}

# Runs a command inside the pair's namespace when it has one.
in_pair() {
  if [[ -n "${PAIR_NETNS:-}" ]]; then
    ip netns exec "$PAIR_NETNS" "$@"
  else
    "$@"
  fi
}

load_env() {
  local dir=$1
  [[ -r "$dir/pair.env" ]] || die "no pair was started in $dir"
  # shellcheck source=/dev/null
  source "$dir/pair.env"
}

write_config() {
  local file=$1 dir=$2 name=$3
  shift 3
  {
    printf '# chronyd %s of a loopback test pair; nothing else reads this file.\n' "$name"
    printf '%s\n' "$@"
    printf 'cmdport 0\n'
    printf 'bindcmdaddress /\n'
    printf 'pidfile %s/%s.pid\n' "$dir" "$name"
    printf 'driftfile %s/%s.drift\n' "$dir" "$name"
    printf 'allow all\n'
  } >"$file"
}

# Starts one chronyd in the background and echoes its process id, read from the
# daemon's own pid file so that it is chronyd's and not a wrapper's.
start_daemon() {
  local dir=$1 name=$2
  shift 2
  local -a env_prefix=("$@")
  local chronyd user_args=()
  chronyd=$(find_chronyd) || die "chronyd is not installed (Debian package chrony)"
  if [[ $EUID -ne 0 ]]; then
    # Not root: chronyd needs no privilege for high ports with -x, only its check skipped.
    user_args=(-U)
  elif id _chrony >/dev/null 2>&1; then
    user_args=(-u _chrony)
  fi
  in_pair env "${env_prefix[@]}" "$chronyd" -x -d "${user_args[@]}" -f "$dir/$name.conf" \
    </dev/null >"$dir/$name.log" 2>&1 &
  local launcher=$!
  local waited=0
  while [[ ! -s "$dir/$name.pid" ]]; do
    if ! kill -0 "$launcher" 2>/dev/null; then
      cat "$dir/$name.log" >&2 || true
      die "chronyd $name exited at start (log above)"
    fi
    sleep 0.1
    waited=$((waited + 1))
    ((waited < 100)) || die "chronyd $name wrote no pid file"
  done
  tr -d '[:space:]' <"$dir/$name.pid"
}

# B is ready once it has selected A as its source: from then on it answers at
# stratum 9 with a non-zero root dispersion and a fresh reference time.
wait_until_serving() {
  local dir=$1 deadline=$((SECONDS + READY_TIMEOUT_SECONDS))
  until grep -q 'Selected source' "$dir/b.log" 2>/dev/null; do
    ((SECONDS < deadline)) || {
      cat "$dir/a.log" "$dir/b.log" >&2 || true
      die "chronyd B did not take its time from A within ${READY_TIMEOUT_SECONDS} s"
    }
    kill -0 "$(cat "$dir/b.pid")" 2>/dev/null || die "chronyd B died (see $dir/b.log)"
    sleep 0.2
  done
  # B's first replies after the selection carry a root dispersion of about a second,
  # which clients rightly refuse, until its next update from A (it polls every second)
  # brings it down to microseconds; that update also refreshes the reference time.
  # After one second it had not always come (3 first queries in 10 were refused).
  sleep 2
}

# True for a --shift value of zero in any spelling (0, +0, -0.0, .0).
is_zero_shift() {
  [[ $1 =~ ^[+-]?0*\.?0*$ && $1 =~ [0-9] ]]
}

# libfaketime reads a relative offset only with its sign ("+2.5s"): without one it
# takes the value for an absolute date, which "0s" or "2.5s" is not.
faketime_offset() {
  local value=$1
  [[ $value =~ ^[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)$ ]] ||
    die "--shift wants seconds such as +2.5, -3600 or 0, not '$value'"
  [[ $value == [+-]* ]] || value="+$value"
  echo "${value}s"
}

cmd_start() {
  local dir=$1
  shift
  local shift_seconds="" port="" namespace=auto
  while (($#)); do
    case $1 in
      --shift) shift_seconds=${2:?--shift needs a value}; shift 2 ;;
      --port) port=${2:?--port needs a value}; shift 2 ;;
      --namespace) namespace=${2:?--namespace needs a value}; shift 2 ;;
      *) usage ;;
    esac
  done
  local faketime_value=""
  if [[ -n "$shift_seconds" ]] && ! is_zero_shift "$shift_seconds"; then
    faketime_value=$(faketime_offset "$shift_seconds")
  fi
  [[ -d "$dir" ]] || mkdir -p "$dir"
  [[ ! -e "$dir/pair.env" ]] || die "a pair already runs from $dir; stop it first"
  find_chronyd >/dev/null || die "chronyd is not installed (Debian package chrony)"

  PAIR_NETNS=""
  local required=yes
  case $namespace in
    auto) required=no; [[ $EUID -eq 0 ]] && namespace=yes || namespace=no ;;
    yes) [[ $EUID -eq 0 ]] || die "a network namespace needs root" ;;
    no) ;;
    *) usage ;;
  esac
  if [[ $namespace == yes ]]; then
    PAIR_NETNS="netclock-pair-$$-$RANDOM"
    if ! make_namespace "$PAIR_NETNS" "$dir/netns.err"; then
      [[ $required == no ]] || die "cannot set up network namespace: $(tr '\n' ' ' <"$dir/netns.err")"
      echo "chrony-pair: no network namespace here ($(tr '\n' ' ' <"$dir/netns.err")); using high ports" >&2
      PAIR_NETNS=""
      namespace=no
    fi
  fi
  local port_a
  if [[ $namespace == yes ]]; then
    port=${port:-123}
    port_a=11123
    [[ $port != "$port_a" ]] || port_a=11124
  else
    if [[ -z "$port" ]]; then
      port=$(pick_free_port) || die "found no free UDP port"
    fi
    udp_port_busy "$port" && die "UDP port $port is already in use"
    port_a=$((port + 1))
    udp_port_busy "$port_a" && die "UDP port $port_a is already in use"
  fi
  PAIR_PORT=$port
  PAIR_SHIFT=$shift_seconds
  {
    printf 'PAIR_NETNS=%q\n' "$PAIR_NETNS"
    printf 'PAIR_PORT=%q\n' "$PAIR_PORT"
    printf 'PAIR_SHIFT=%q\n' "$PAIR_SHIFT"
  } >"$dir/pair.env"
  # A start that fails half-way leaves no daemon and no namespace behind.
  trap 'cmd_stop "$dir"' EXIT

  if [[ $EUID -eq 0 ]] && id _chrony >/dev/null 2>&1; then
    chown _chrony "$dir"
  fi
  write_config "$dir/a.conf" "$dir" a "local stratum 8" "bindaddress 127.0.0.2" "bindaddress ::1" \
    "port $port_a"
  write_config "$dir/b.conf" "$dir" b "server 127.0.0.2 port $port_a iburst minpoll 0 maxpoll 4" \
    "bindaddress 127.0.0.1" "bindaddress ::1" "port $port"

  # The shift goes to A: B follows its source (with -x it keeps the correction to
  # itself), so the whole chain serves A's shifted clock. A shift of 0 is no shift.
  local -a a_env=(LC_ALL=C)
  if [[ -n "$faketime_value" ]]; then
    local lib
    lib=$(find_faketime_lib) || die "libfaketime is not installed (Debian package faketime)"
    a_env+=("LD_PRELOAD=$lib" "FAKETIME=$faketime_value" "FAKETIME_NO_CACHE=1")
  fi
  start_daemon "$dir" a "${a_env[@]}" >/dev/null
  start_daemon "$dir" b LC_ALL=C >/dev/null
  wait_until_serving "$dir"
  if [[ -z "$PAIR_NETNS" ]]; then
    only_listener "$port_a" "$(cat "$dir/a.pid")"
    only_listener "$port" "$(cat "$dir/b.pid")"
  fi
  trap - EXIT
  cat "$dir/pair.env"
}

cmd_stop() {
  local dir=$1
  [[ -e "$dir/pair.env" ]] || return 0
  load_env "$dir"
  stop_pid_file "$dir/b.pid"
  stop_pid_file "$dir/a.pid"
  if [[ -n "${PAIR_NETNS:-}" ]]; then
    ip netns delete "$PAIR_NETNS" 2>/dev/null || true
  fi
  rm -f "$dir/pair.env"
}

cmd_exec() {
  local dir=$1
  shift
  (($#)) || usage
  load_env "$dir"
  in_pair "$@"
}

main() {
  (($# >= 2)) || usage
  local command=$1 dir=$2
  shift 2
  case $command in
    start) cmd_start "$dir" "$@" ;;
    stop) cmd_stop "$dir" ;;
    exec) cmd_exec "$dir" "$@" ;;
    *) usage ;;
  esac
}

main "$@"
