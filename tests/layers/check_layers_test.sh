#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The layer check against small trees of one file each: it passes the includes that go
# downwards and fails every other.
#
#   bash check_layers_test.sh CHECK     CHECK: scripts/check-layers.sh
set -uo pipefail

check=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/netclock-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT

# expected result, the file, the header it includes
cases=(
  "pass ntp/a.cpp nts/session.h"
  "pass nts/a.cpp wire/packet.h"
  "pass ntp/a.cpp netclock/ntp_time.h"
  "pass platform/linux/a.cpp platform/tls.h"
  "pass clock/a.cpp netclock/export.h"
  "pass nts/a.cpp beside.h"
  "pass include/netclock/network_clock.h netclock/net_association.h"
  "fail nts/a.cpp ntp/sample_filter.h"
  "fail wire/a.h nts/aead.h"
  "fail platform/a.h netclock/net_association.h"
  "fail clock/a.cpp store/md5_engine.h"
  "fail include/netclock/uuid.h netclock/network_clock.h"
  "fail ntp/a.cpp netclock/netclock.h"
  "fail ntp/a.cpp tests/support/text.h"
  "fail include/netclock/unnamed.h netclock/export.h"
)

failures=0
for entry in "${cases[@]}"; do
  read -r expected file header <<<"$entry"
  tree="$work/case"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '// A case.\n#include <vector>\n\n#include "%s"\n' "$header" >"$tree/$file"
  [[ $header != beside.h ]] || touch "$tree/$(dirname "$file")/beside.h"
  if bash "$check" "$tree" >/dev/null 2>&1; then actual=pass; else actual=fail; fi
  if [[ $actual != "$expected" ]]; then
    echo "$file including \"$header\": expected $expected, the check said $actual" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "${#cases[@]} cases as expected"
exit $((failures > 0))
