#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ABI baseline of libnetclock.so. `update` records the ABI of the release library
# (types from its debug information, public headers only) in abi/<SONAME>.xml; `check`
# compares the library built from the tree with that file and fails on a change that
# breaks existing binaries, unless the SONAME changed too (and with it the baseline).
#
#   bash scripts/abi.sh update            after any change to the public API, commit the result
#   bash scripts/abi.sh check [LIBRARY]   what CI runs (scripts/test.sh abi)
#
# Both build the library alone in build/abi (release flags plus -g: abidw reads DWARF);
# `check LIBRARY` compares a library built elsewhere, with debug information, instead
# (CI: the one the Debian package build made).
# Environment: JOBS (default: number of cores).
set -euo pipefail

cd "$(dirname "$0")/.."
readonly BUILD=build/abi
readonly HEADERS=include/netclock
JOBS=${JOBS:-$(nproc)}

build_library() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g \
    -DCMAKE_CXX_FLAGS=-g -DNETCLOCK_BUILD_TESTS=OFF -DNETCLOCK_BUILD_BENCH=OFF \
    -DNETCLOCK_BUILD_EXAMPLES=OFF -DNETCLOCK_BUILD_FUZZ=OFF >/dev/null
  cmake --build "$BUILD" --target netclock -j "$JOBS" >/dev/null
}

soname_of() {
  readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'
}

update() {
  build_library
  local soname
  soname=$(soname_of "$BUILD/libnetclock.so")
  [[ -n "$soname" ]] || { echo "the library has no SONAME" >&2; return 1; }
  mkdir -p abi
  # One baseline, that of the current SONAME: an older one describes a library that
  # binaries linked against the new SONAME never load.
  local old
  for old in abi/libnetclock.so.*.xml; do
    [[ -e "$old" && "$old" != "abi/$soname.xml" ]] && rm -f "$old" && echo "removed $old"
  done
  abidw --headers-dir "$PWD/$HEADERS" --drop-private-types --exported-interfaces-only \
    --type-id-style hash --no-corpus-path --no-comp-dir-path \
    --no-show-locs --out-file "abi/$soname.xml" "$BUILD/libnetclock.so"
  echo "recorded the ABI of $soname in abi/$soname.xml: commit it with the change"
}

check() {
  local library=${1:-}
  if [[ -z "$library" ]]; then
    build_library
    library=$BUILD/libnetclock.so
  fi
  [[ -e "$library" ]] || { echo "no library $library to check" >&2; return 1; }
  local soname baseline report
  soname=$(soname_of "$library")
  baseline=abi/$soname.xml
  if [[ ! -f "$baseline" ]]; then
    echo "no ABI baseline abi/$soname.xml for the library's SONAME $soname" >&2
    echo "a new SONAME needs a new baseline: bash scripts/abi.sh update" >&2
    return 1
  fi
  grep -q "soname='$soname'" "$baseline" ||
    { echo "$baseline does not describe $soname" >&2; return 1; }
  # abidiff's status is a bit mask: 1 error, 2 usage, 4 ABI change, 8 incompatible
  # change. Additions are left out of the first comparison: they break nothing. A
  # changed type (a class that grew a member) is only "4", and fails all the same,
  # but for the growth abi/suppressions.ini names, which breaks nothing either.
  local status=0
  report=$(dirname "$library")/abidiff.txt
  abidiff --exported-interfaces-only --no-added-syms --no-show-locs \
    --suppressions abi/suppressions.ini "$baseline" "$library" >"$report" 2>&1 || status=$?
  if ((status & 3)); then
    cat "$report" >&2
    echo "abidiff failed (status $status)" >&2
    return 1
  fi
  if ((status & 12)); then
    cat "$report" >&2
    echo "ABI change against $baseline that breaks binaries built with it: keep the ABI, or" >&2
    echo "raise the project's major version (the SONAME) and record the new baseline with" >&2
    echo "  bash scripts/abi.sh update" >&2
    return 1
  fi
  status=0
  abidiff --exported-interfaces-only --no-show-locs "$baseline" "$library" >"$report" 2>&1 ||
    status=$?
  if ((status & 4)); then
    cat "$report"
    echo "$soname adds to its ABI baseline; record the additions with: bash scripts/abi.sh update"
    return 0
  fi
  echo "$soname matches its ABI baseline $baseline"
}

case "${1:-}" in
  update) update ;;
  check) check "${2:-}" ;;
  *)
    echo "usage: bash scripts/abi.sh update | check [LIBRARY]" >&2
    exit 2
    ;;
esac
