#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts and stops chronyd as an NTS server on loopback inside a network namespace of
# its own, for the NTS end-to-end test and benchmark: U serves its own clock on
# 127.0.0.2, S takes its time from U and serves NTS-KE on 127.0.0.1:4460 and NTP on
# 127.0.0.1:123, with a CA and certificate made here (CN nts.test, SAN DNS:nts.test
# and IP:127.0.0.1). A second CA that signed nothing is made for the wrong-CA case.
# --shift SECONDS runs U under libfaketime, so S serves a clock shifted by that much;
# --ntp-via HOST makes S's key exchange name HOST as the NTP server (a relay there);
# --cert-window FROM TO makes S's certificate valid from FROM to TO seconds after now
# (default -3600 and 30 days), e.g. around a shifted server's time. The CA is valid
# from 25 years before now to 25 years after.
#
#   nts-server.sh start DIR [--shift SECONDS] [--ntp-via HOST] [--cert-window FROM TO]
#                               needs root; writes DIR/server.env (NTS_NETNS, NTS_CA, NTS_WRONG_CA)
#   nts-server.sh exec  DIR COMMAND...   runs COMMAND inside the namespace
#   nts-server.sh stop  DIR
set -euo pipefail

readonly DIE_PREFIX=nts-server
# shellcheck source=scripts/chronyd-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/chronyd-common.sh"

readonly READY_TIMEOUT_SECONDS=30
readonly CA_YEARS=25
SHIFT_SECONDS=""
NTP_VIA=""
CERT_FROM=-3600
CERT_TO=$((30 * 86400))

# An openssl ca date, SECONDS after now.
ca_date() {
  date -u -d "@$(($(date +%s) + $1))" +%Y%m%d%H%M%SZ
}

# `openssl ca` sets both ends of a validity period, which `openssl x509` cannot.
write_ca_config() {
  local dir=$1
  mkdir -p "$dir/ca-db"
  : >"$dir/ca-db/index.txt"
  echo 01 >"$dir/ca-db/serial"
  cat >"$dir/ca.cnf" <<CONF
[ca]
default_ca = test_ca
[test_ca]
dir = $dir/ca-db
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
[any_name]
commonName = supplied
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:nts.test,IP:127.0.0.1
CONF
}

make_certificates() {
  local dir=$1
  local year=$((365 * 86400))
  write_ca_config "$dir"
  (
    cd "$dir"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.csr \
      -subj "/CN=NTS Test CA"
    openssl ca -batch -notext -config ca.cnf -selfsign -keyfile ca.key -in ca.csr -out ca.pem \
      -extensions ca_ext -startdate "$(ca_date $((-CA_YEARS * year)))" \
      -enddate "$(ca_date $((CA_YEARS * year)))"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout wrong-ca.key \
      -out wrong-ca.pem -days 30 -subj "/CN=Other Test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key \
      -out server.csr -subj "/CN=nts.test"
    openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in server.csr \
      -out server.pem -extensions server_ext -startdate "$(ca_date "$CERT_FROM")" \
      -enddate "$(ca_date "$CERT_TO")"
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
  # A one-shot NTS client of S (chronyd -Q), to compare measurements with. Its clock
  # is this machine's, so its first key exchange skips the certificate time check
  # (a certificate made for a shifted server's time is outside its validity here).
  # One sample makes its measurement, as one reply makes netclock's first report: it
  # ends in about 2 s instead of 6.
  cat >"$dir/c.conf" <<CONF
server 127.0.0.1 iburst nts maxsamples 1
ntstrustedcerts $dir/ca.pem
nosystemcert
nocerttimecheck 1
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
      --cert-window)
        CERT_FROM=${2:?--cert-window needs FROM and TO} CERT_TO=${3:?--cert-window needs FROM and TO}
        shift 3
        ;;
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

(($# >= 2)) || { sed -n '13,16p' "$0" >&2; exit 2; }
command=$1 dir=$2
shift 2
case $command in
  start) cmd_start "$dir" "$@" ;;
  stop) cmd_stop "$dir" ;;
  exec) cmd_exec "$dir" "$@" ;;
  *) sed -n '13,16p' "$0" >&2; exit 2 ;;
esac
