# SPDX-License-Identifier: MIT
# Shared by the scripts that start chronyd daemons for the tests (chrony-pair.sh,
# nts-server.sh): finding chronyd and libfaketime, and stopping a daemon by its pid
# file. Sourced, not run; the sourcing script sets DIE_PREFIX for its messages.

readonly FAKETIME_LIB_CANDIDATES=(
  /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
  /usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1
  /usr/lib/faketime/libfaketime.so.1
)

die() {
  echo "${DIE_PREFIX:-chronyd}: $*" >&2
  exit 1
}

find_chronyd() {
  local candidate
  for candidate in "$(command -v chronyd 2>/dev/null || true)" /usr/sbin/chronyd /sbin/chronyd; do
    if [[ -n "$candidate" && -x "$candidate" ]]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

find_faketime_lib() {
  local candidate
  for candidate in "${FAKETIME_LIB_CANDIDATES[@]}"; do
    if [[ -r "$candidate" ]]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# Stops the daemon (chronyd unless named) whose pid the file holds: TERM, then KILL
# after 5 s.
stop_pid_file() {
  local file=$1 daemon=${2:-chronyd} pid
  [[ -s "$file" ]] || return 0
  pid=$(tr -d '[:space:]' <"$file")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  # A daemon removes its pid file when it ends; a left-over file must not make us
  # signal whatever process has the number now.
  [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == "$daemon" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
