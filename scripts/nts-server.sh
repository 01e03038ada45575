#!/usr/bin/env bash
# Starts and stops chronyd as an NTS server on loopback inside a network namespace of
# its own, for the NTS end-to-end test and benchmark: U serves its own clock on
# 127.0.0.2, S takes its time from U and serves NTS-KE on 127.0.0.1:4460 and NTP on
# 127.0.0.1:123, with a CA and certificate made here (CN nts.test, SAN DNS:nts.test
# and IP:127.0.0.1). A second CA that signed nothing is made for the wrong-CA case.
# --shift SECONDS runs U under libfaketime, so S serves a clock shifted by that much;
# --ntp-via HOST makes S's key exchange name HOST as the NTP server (a relay there).
#
#   nts-server.sh start DIR [--shift SECONDS] [--ntp-via HOST]
#                               needs root; writes DIR/server.env (NTS_NETNS, NTS_CA, NTS_WRONG_CA)
#   nts-server.sh exec  DIR COMMAND...   runs COMMAND inside the namespace
#   nts-server.sh stop  DIR
set -euo pipefail

readonly DIE_PREFIX=nts-server
# shellcheck source=scripts/chronyd-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/chronyd-common.sh"

readonly READY_TIMEOUT_SECONDS=30
SHIFT_SECONDS=""
NTP_VIA=""

make_certificates() {
  local dir=$1
  (
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
      -days 30 -subj "/CN=NTS Test CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout wrong-ca.key \
      -out wrong-ca.pem -days 30 -subj "/CN=Other Test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
      -out server.csr -subj "/CN=nts.test"
    printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
      extendedKeyUsage=serverAuth 'subjectAltName=DNS:nts.test,IP:127.0.0.1' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
      -days 30 -extfile server.ext
  ) >"$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; die "openssl could not make the certificates"; }
  # chronyd reads the key after dropping to _chrony.
  chgrp _chrony "$dir/server.key"
  chmod 640 "$dir/server.key"
}

write_configs() {
  local dir=$1
  cat >"$dir/u.conf" <<CONF
local stratum 8
bindaddress 127.0.0.2
allow 127.0.0.0/8
cmdport 0
bindcmdaddress /
pidfile $dir/run/u.pid
CONF
  cat >"$dir/s.conf" <<CONF
server 127.0.0.2 iburst minpoll 0 maxpoll 4
bindaddress 127.0.0.1
allow 127.0.0.0/8
allow ::1
ntsserverkey $dir/server.key
ntsservercert $dir/server.pem
ntsport 4460
ntsdumpdir $dir/run/ntsdump
cmdport 0
bindcmdaddress /
pidfile $dir/run/s.pid
CONF
  [[ -z "$NTP_VIA" ]] || echo "ntsntpserver $NTP_VIA" >>"$dir/s.conf"
  # A one-shot NTS client of S (chronyd -Q), to compare measurements with.
  cat >"$dir/c.conf" <<CONF
server 127.0.0.1 iburst nts
ntstrustedcerts $dir/ca.pem
nosystemcert
cmdport 0
bindcmdaddress /
pidfile $dir/run/c.pid
CONF
}

start_daemon() {
  local dir=$1 name=$2 chronyd
  chronyd=$(find_chronyd)
  local -a environment=(LC_ALL=C)
  # The shift goes to U: S follows its source (with -x it keeps the correction to
  # itself), so S serves U's shifted clock.
  if [[ $name == u && -n "$SHIFT_SECONDS" ]]; then
    environment+=("LD_PRELOAD=$(find_faketime_lib)" "FAKETIME=${SHIFT_SECONDS}s" "FAKETIME_NO_CACHE=1")
  fi
  ip netns exec "$NTS_NETNS" env "${environment[@]}" "$chronyd" -x -d -u _chrony -f "$dir/$name.conf" \
    </dev/null >"$dir/$name.log" 2>&1 &
  local waited=0
  until [[ -s "$dir/run/$name.pid" ]]; do
    ((waited++ < 100)) || { cat "$dir/$name.log" >&2; die "chronyd $name did not start"; }
    sleep 0.1
  done
}

cmd_start() {
  local dir=$1
  shift
  while (($#)); do
    case $1 in
      --shift) SHIFT_SECONDS=${2:?--shift needs a value}; shift 2 ;;
      --ntp-via) NTP_VIA=${2:?--ntp-via needs a host}; shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  [[ -z "$SHIFT_SECONDS" ]] || find_faketime_lib >/dev/null ||
    die "libfaketime is not installed (Debian package faketime)"
  [[ $EUID -eq 0 ]] || die "needs root (a network namespace and chronyd as _chrony)"
  find_chronyd >/dev/null || die "chronyd is not installed (Debian package chrony)"
  id _chrony >/dev/null 2>&1 || die "user _chrony is missing (Debian package chrony)"
  mkdir -p "$dir"
  [[ ! -e "$dir/server.env" ]] || die "a server already runs from $dir"
  dir=$(cd "$dir" && pwd)
  # Every directory on the way must be traversable by _chrony.
  chmod 755 "$dir"
  mkdir -p "$dir/run"
  chown _chrony "$dir/run"
  make_certificates "$dir"
  write_configs "$dir"
  NTS_NETNS="netclock-nts-$$-$RANDOM"
  ip netns add "$NTS_NETNS" || die "cannot create a network namespace"
  printf 'NTS_NETNS=%q\nNTS_CA=%q\nNTS_WRONG_CA=%q\n' "$NTS_NETNS" "$dir/ca.pem" \
    "$dir/wrong-ca.pem" >"$dir/server.env"
  trap 'cmd_stop "$dir"' EXIT
  ip -n "$NTS_NETNS" link set lo up
  start_daemon "$dir" u
  start_daemon "$dir" s
  local deadline=$((SECONDS + READY_TIMEOUT_SECONDS))
  until grep -q 'Selected source' "$dir/s.log"; do
    ((SECONDS < deadline)) || { cat "$dir/s.log" >&2; die "S did not synchronise to U"; }
    sleep 0.2
  done
  # Just after the first selection the root dispersion is still about 1 s.
  sleep 3
  trap - EXIT
  cat "$dir/server.env"
}

cmd_stop() {
  local dir=$1
  [[ -e "$dir/server.env" ]] || return 0
  # shellcheck source=/dev/null
  source "$dir/server.env"
  stop_pid_file "$dir/run/s.pid"
  stop_pid_file "$dir/run/u.pid"
  ip netns delete "$NTS_NETNS" 2>/dev/null || true
  rm -f "$dir/server.env"
}

cmd_exec() {
  local dir=$1
  shift
  # shellcheck source=/dev/null
  source "$dir/server.env"
  ip netns exec "$NTS_NETNS" env NTS_CA="$NTS_CA" NTS_WRONG_CA="$NTS_WRONG_CA" "$@"
}

(($# >= 2)) || { sed -n '10,13p' "$0" >&2; exit 2; }
command=$1 dir=$2
shift 2
case $command in
  start) cmd_start "$dir" "$@" ;;
  stop) cmd_stop "$dir" ;;
  exec) cmd_exec "$dir" "$@" ;;
  *) sed -n '10,13p' "$0" >&2; exit 2 ;;
esac
