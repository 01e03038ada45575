#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs time_bench.py in a network namespace of its own (its NTP responders bind port
# 123 on 127.0.0.1 to 127.0.0.8 there), against the Python package of a build.
#
#   run_time_bench.sh [BUILD_DIR]      default build/release; needs root
set -euo pipefail

cd "$(dirname "$0")/../.."
readonly BUILD=${1:-build/release}
readonly PYTHON=/usr/bin/python3
[[ $EUID -eq 0 ]] || { echo "needs root for a network namespace" >&2; exit 1; }
[[ -d "$BUILD/python/netclock" ]] || { echo "no Python package in $BUILD (build it first)" >&2; exit 1; }

NETNS="netclock-bench-$$"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-bench.XXXXXX")
cleanup() {
  ip netns delete "$NETNS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NETNS"
ip -n "$NETNS" link set lo up
ip netns exec "$NETNS" env PYTHONPATH="$PWD/$BUILD/python" NETCLOCK_DEFAULTS_DIR="$WORK" \
  "$PYTHON" bench/python/time_bench.py
