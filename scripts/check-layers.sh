#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a library file includes a header of a layer above its own, or of a layer
# beside it, so that calls keep going downwards only.
#
#   bash scripts/check-layers.sh [ROOT]     ROOT: the source tree (default: this one)
#
# The layers, lowest first: platform/, wire/, nts/, ntp/, then clock/, identity/ and
# store/ side by side. A file may include its own layer's headers and those of the
# layers below. Each public header in include/netclock/ belongs to the layer that
# implements it; tools/, tests/, bench/ and examples/ stand above them all and are not
# checked.
set -euo pipefail

root=${1:-"$(dirname "$0")/.."}
cd "$root"

# The rank of each layer; layers of one rank may not include each other.
declare -A rank=(
  [platform]=0 [wire]=1 [nts]=2 [ntp]=3 [clock]=4 [identity]=4 [store]=4
)
# The layer of each public header: the one whose code implements it. export.h holds
# only the visibility macro, which every layer uses; netclock.h gathers them all for
# the host.
declare -A owner=(
  [export.h]=any
  [main_loop.h]=platform [notification_center.h]=platform [scheduling.h]=platform
  [settings.h]=platform [log.h]=platform [wire_stamp.h]=platform
  [ntp_time.h]=wire
  [net_association.h]=ntp [reply_fate.h]=ntp
  [network_clock.h]=clock [clock.h]=clock [server_list.h]=clock
  [uuid.h]=identity [uuid_object.h]=identity
  [md5.h]=store [record_store.h]=store [xor_encrypt.h]=store
  [netclock.h]=host
)

failures=0
fail() {
  echo "$*" >&2
  failures=$((failures + 1))
}

# The layer of a file of the tree, or of a header that a file includes: its first
# folder, or the owner of a public header; empty for anything else.
layer_of() {
  local path=$1
  if [[ $path == include/netclock/* || $path == netclock/* ]]; then
    echo "${owner[${path##*/}]:-}"
  elif [[ -n ${rank[${path%%/*}]:-} ]]; then
    echo "${path%%/*}"
  fi
}

# Whether a file of layer `from` may include a header of layer `to`.
may_include() {
  local from=$1 to=$2
  [[ $to == any || $from == "$to" ]] && return 0
  [[ $to == host || $from == any ]] && return 1
  [[ $from == host ]] && return 0
  ((${rank[$to]} < ${rank[$from]}))
}

# Each quoted include of a file as LINE:HEADER.
quoted_includes() {
  awk '/^[[:space:]]*#[[:space:]]*include[[:space:]]*"/ {
    header = $0; sub(/^[^"]*"/, "", header); sub(/".*/, "", header); print FNR ":" header
  }' "$1"
}

mapfile -t files < <(find platform wire nts ntp clock identity store include/netclock \
  -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) 2>/dev/null | sort)
for file in "${files[@]}"; do
  from=$(layer_of "$file")
  if [[ -z $from ]]; then
    fail "$file: a public header without a layer: name its layer in ${0##*/}"
    continue
  fi
  while IFS=: read -r line header; do
    # A header named without a folder sits beside the file that includes it.
    if [[ $header != */* && -e "$(dirname "$file")/$header" ]]; then
      to=$from
    else
      to=$(layer_of "$header")
    fi
    if [[ -z $to ]]; then
      fail "$file:$line: includes \"$header\", which belongs to no layer"
    elif ! may_include "$from" "$to"; then
      fail "$file:$line: $from/ includes \"$header\" of $to/, which is not below it"
    fi
  done < <(quoted_includes "$file")
done

if ((failures > 0)); then
  echo "$failures include(s) run against the layers" >&2
  exit 1
fi
echo "every include of ${#files[@]} files goes downwards"
