#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every goal of bench/nts/ke_lifecycle.cpp: exits, threads and rounds against
# its own dripping KE server, silent against a listener that never answers, forks
# inside a network namespace where chronyd serves NTS (scripts/nts-server.sh, needs
# root).
#
#   bench/nts/run_ke_lifecycle.sh [KE_LIFECYCLE_BINARY]
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
readonly BINARY=${1:-$SOURCE_DIR/build/release/bench/nts/ke_lifecycle}
status=0
"$BINARY" exits 1000 || status=1
"$BINARY" threads 100 || status=1
"$BINARY" silent 100 || status=1
"$BINARY" rounds 200 || status=1
WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-ke-lifecycle.XXXXXX")
cleanup() {
  bash "$SOURCE_DIR/scripts/nts-server.sh" stop "$WORK" || true
  rm -rf "$WORK"
}
trap cleanup EXIT
bash "$SOURCE_DIR/scripts/nts-server.sh" start "$WORK" >/dev/null
# shellcheck source=/dev/null
source "$WORK/server.env"
bash "$SOURCE_DIR/scripts/nts-server.sh" exec "$WORK" "$BINARY" forks 20 "$NTS_CA" 127.0.0.1:4460 ||
  status=1
exit "$status"
