#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the NTS end-to-end test program inside a network namespace where chronyd serves
# NTS (scripts/nts-server.sh), and stops the server afterwards.
#
#   nts_e2e.sh TEST_BINARY [GTEST_ARGS...]
# Exit 0 passed, 77 skipped (no root or no chronyd, outside CI), anything else failed.
set -euo pipefail

readonly BINARY=${1:?test binary}
shift
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
readonly SERVER="$SOURCE_DIR/scripts/nts-server.sh"

skip() {
  if [[ "${CI:-}" == true ]]; then
    echo "nts_e2e: $* (required under CI)" >&2
    exit 1
  fi
  echo "nts_e2e: skipped: $*" >&2
  exit 77
}

[[ $EUID -eq 0 ]] || skip "needs root for a network namespace"
command -v chronyd >/dev/null 2>&1 || [[ -x /usr/sbin/chronyd ]] || skip "chronyd is not installed"
command -v openssl >/dev/null 2>&1 || skip "openssl is not installed"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-nts-e2e.XXXXXX")
cleanup() {
  bash "$SERVER" stop "$WORK" || true
  rm -rf "$WORK"
}
trap cleanup EXIT
bash "$SERVER" start "$WORK" >/dev/null
bash "$SERVER" exec "$WORK" "$BINARY" "$@"
