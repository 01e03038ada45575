# SPDX-License-Identifier: MIT
# Sourced by the end-to-end scripts: runs the program in --watch mode until its output
# shows what the test waits for, rather than for a fixed time.
#
#   watch_until OUT ERR SECONDS CHECK [PREFIX...] -- PROGRAM [ARG...]
#
# Runs PROGRAM with its standard output in OUT and its standard error in ERR,
# through PREFIX (a command that enters a namespace or sets the environment, and then
# runs the rest), and interrupts it with SIGINT once `CHECK OUT` succeeds, or after
# SECONDS at the latest (only then, for an empty CHECK). The program's exit status
# goes to WATCH_STATUS.
watch_until() {
  local out=$1 err=$2 seconds=$3 check=$4
  shift 4
  local prefix=()
  while [[ $1 != -- ]]; do
    prefix+=("$1")
    shift
  done
  shift
  rm -f "$out.pid"
  # The shell writes its pid, which exec hands to timeout, whose SIGINT reaches the
  # program; it is the same pid inside and outside a network namespace.
  "${prefix[@]}" sh -c 'echo $$ >"$0" && exec "$@"' "$out.pid" \
    timeout --preserve-status -s INT "$seconds" "$@" >"$out" 2>"$err" &
  local runner=$!
  while [[ -n $check ]] && kill -0 "$runner" 2>/dev/null; do
    if "$check" "$out"; then
      kill -INT "$(cat "$out.pid")" 2>/dev/null || true
      break
    fi
    sleep 0.2
  done
  WATCH_STATUS=0
  wait "$runner" || WATCH_STATUS=$?
}
