#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that `netclock --help` and the manual page source say the same: the same
# synopsis, the same option terms and the same exit statuses, that the program parses
# each documented option as documented (with or without a value), and that
# `netclock --version` prints the project's version.
#
#   help_matches_man.sh NETCLOCK_BINARY MAN_SOURCE VERSION
set -euo pipefail

readonly NETCLOCK=${1:?netclock binary}
readonly MAN_SOURCE=${2:?scdoc source of netclock(1)}
readonly VERSION=${3:?expected version}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/netclock-docs.XXXXXX")
readonly WORK
trap 'rm -rf "$WORK"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The lines of one "# HEADING" section of the scdoc source, markup removed.
man_section() {
  awk -v heading="# $1" '
    /^# / { inside = ($0 == heading); next }
    inside' "$MAN_SOURCE" | tr -d '*_'
}

compare() {
  local what=$1 help_file=$2 man_file=$3
  if ! diff -u --label "--help" --label "$(basename "$MAN_SOURCE")" "$help_file" "$man_file" \
    >"$WORK/diff"; then
    fail "$what differ:"
    cat "$WORK/diff" >&2
  fi
}

"$NETCLOCK" --help >"$WORK/help" || fail "netclock --help exits with status $?"

# Synopsis: the usage lines of --help (a form that runs over lines continues on lines
# indented to its first bracket), the SYNOPSIS paragraphs of the page.
awk '
  /^usage: / { form = substr($0, 8); next }
  form != "" && /^ +\[/ { sub(/^ +/, ""); form = form " " $0; next }
  form != "" && /^       netclock / { print form; sub(/^ +/, ""); form = $0; next }
  form != "" { print form; exit }
' "$WORK/help" >"$WORK/help.synopsis"
man_section SYNOPSIS | sed -n 's/^\(netclock .*\)/\1/p' >"$WORK/man.synopsis"
compare "synopses" "$WORK/help.synopsis" "$WORK/man.synopsis"

# Option terms: "  --port N   text" in --help, "*--port* _N_" lines under OPTIONS.
sed -n 's/^  \(-[^ ].*\)/\1/p' "$WORK/help" | sed 's/  .*//' >"$WORK/help.options"
man_section OPTIONS | grep '^-' >"$WORK/man.options" || true
compare "option lists" "$WORK/help.options" "$WORK/man.options"
[[ -s "$WORK/help.options" ]] || fail "no option found in netclock --help"

# Exit statuses: "exit status: 0 ..., 1 ..., 2 ..." to the end of --help (the list may
# run over lines), "*N*" lines under EXIT STATUS.
sed -n '/^exit status: /,$p' "$WORK/help" | sed 's/^exit status: //' | tr '\n' ' ' |
  grep -oE '(^|, )[0-9]+ ' | tr -dc '0-9\n' >"$WORK/help.status"
man_section "EXIT STATUS" | grep -E '^[0-9]+$' >"$WORK/man.status" || true
compare "exit statuses" "$WORK/help.status" "$WORK/man.status"

# The program parses each documented long option as documented: one that takes a
# value complains when it has none, one that takes none complains when given one.
while read -r term; do
  for option in ${term//,/ }; do
    [[ $option == --* ]] || continue
    if [[ $term =~ ^(-[a-z]+,\ )?$option\ [A-Z]+$ ]]; then
      args=("$option") message="$option needs a value"
    else
      args=("$option=x") message="$option takes no value"
    fi
    status=0
    "$NETCLOCK" "${args[@]}" >/dev/null 2>"$WORK/err" || status=$?
    if [[ $status -ne 2 ]] || ! grep -qF -- "$message" "$WORK/err"; then
      fail "netclock ${args[*]}: expected status 2 and '$message', got $status: $(head -1 "$WORK/err")"
    fi
  done
done <"$WORK/man.options"

version=$("$NETCLOCK" --version) || fail "netclock --version exits with status $?"
[[ $version == "netclock $VERSION" ]] || fail "netclock --version prints '$version', not 'netclock $VERSION'"

((failures == 0)) || exit 1
echo "--help and $(basename "$MAN_SOURCE") agree ($(wc -l <"$WORK/help.options") options); version $VERSION"
