#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Python package's tests that need servers where they can be reached: the
# tests marked "pair" beside a shifted chronyd pair, those marked "nts" beside chronyd
# serving NTS (each daemon set on loopback in a network namespace of its own, so one
# pytest run per namespace). The rest run as the ctest python_unit.
#
#   run_e2e.sh PYTHON NETCLOCK_PROGRAM
# Exit 0 passed, 77 skipped (no root or no chronyd, outside CI), anything else failed.
set -euo pipefail

readonly PYTHON=${1:?python interpreter}
readonly PROGRAM=${2:?netclock program}
TESTS=$(cd "$(dirname "$0")" && pwd)
readonly TESTS
readonly SOURCE_DIR=$TESTS/../..
readonly PAIR=$SOURCE_DIR/scripts/chrony-pair.sh
readonly NTS=$SOURCE_DIR/scripts/nts-server.sh
readonly SHIFT=+2.5

skip() {
  if [[ "${CI:-}" == true ]]; then
    echo "python tests: $* (required under CI)" >&2
    exit 1
  fi
  echo "python tests: skipped: $*" >&2
  exit 77
}

[[ $EUID -eq 0 ]] || skip "needs root for the servers' network namespaces"
command -v chronyd >/dev/null 2>&1 || [[ -x /usr/sbin/chronyd ]] || skip "chronyd is not installed"
command -v faketime >/dev/null 2>&1 || skip "faketime is not installed"
"$PYTHON" -c 'import pytest' 2>/dev/null || skip "$PYTHON has no pytest (Debian python3-pytest)"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-python.XXXXXX")
# chronyd reads the NTS server's key below it as _chrony.
chmod 755 "$WORK"
cleanup() {
  bash "$PAIR" stop "$WORK/pair" || true
  bash "$NTS" stop "$WORK/nts" || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Runs the tests of one mark with private defaults, through the command in front of it
# when one is given (a server script's exec, which enters its namespace), with the
# settings NAME=VALUE that follow.
#   run_tests MARK [VIA...] -- [NAME=VALUE...]
run_tests() {
  local mark=$1
  shift
  local via=()
  while [[ $1 != -- ]]; do via+=("$1"); shift; done
  shift
  "${via[@]}" env NETCLOCK_DEFAULTS_DIR="$WORK/defaults-${mark// /-}" NETCLOCK_PROGRAM="$PROGRAM" "$@" \
    "$PYTHON" -m pytest -q -p no:cacheprovider -m "$mark" "$TESTS"
}

status=0
bash "$PAIR" start "$WORK/pair" --shift "$SHIFT" >"$WORK/pair.log" 2>&1 ||
  { cat "$WORK/pair.log" >&2; exit 1; }
# shellcheck source=/dev/null
source "$WORK/pair/pair.env"
run_tests pair bash "$PAIR" exec "$WORK/pair" -- NETCLOCK_PAIR_PORT="$PAIR_PORT" \
  NETCLOCK_PAIR_SHIFT="$SHIFT" || status=1

bash "$NTS" start "$WORK/nts" --shift "$SHIFT" >"$WORK/nts.log" 2>&1 || { cat "$WORK/nts.log" >&2; exit 1; }
# shellcheck source=/dev/null
source "$WORK/nts/server.env"
run_tests nts bash "$NTS" exec "$WORK/nts" -- NETCLOCK_NTS_CA="$NTS_CA" \
  NETCLOCK_NTS_WRONG_CA="$NTS_WRONG_CA" NETCLOCK_NTS_SHIFT="$SHIFT" || status=1
exit "$status"
