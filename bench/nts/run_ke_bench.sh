#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs nts_bench inside a network namespace where chronyd serves NTS
# (scripts/nts-server.sh), so that the NTS-KE benchmarks run beside the codec ones.
#
#   bench/nts/run_ke_bench.sh [NTS_BENCH_BINARY] [BENCHMARK_ARGS...]    (as root)
set -euo pipefail

SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
readonly BINARY=${1:-$SOURCE_DIR/build/release/bench/nts/nts_bench}
shift || true
WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-nts-bench.XXXXXX")
cleanup() {
  bash "$SOURCE_DIR/scripts/nts-server.sh" stop "$WORK" || true
  rm -rf "$WORK"
}
trap cleanup EXIT
bash "$SOURCE_DIR/scripts/nts-server.sh" start "$WORK" >/dev/null
bash "$SOURCE_DIR/scripts/nts-server.sh" exec "$WORK" "$BINARY" "$@"
