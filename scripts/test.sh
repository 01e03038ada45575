#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite from a fresh Debian 12 machine: installs the missing Debian
# packages, builds the release, AddressSanitizer+UBSan and ThreadSanitizer presets and
# runs every test in each (end-to-end tests against real chronyd included), checks the
# exported symbols and the ABI baseline, the installed tree and the Debian packages,
# and runs the fuzz targets for a while.
#
#   bash scripts/test.sh [STEP...]     steps: deps release symbols install packages clang-tsa
#                                      asan tsan fuzz abi (default: all, in that order)
# Environment: FUZZ_SECONDS (default 20 per target), JOBS (default: number of cores).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
readonly ALL_STEPS=(deps release symbols install packages clang-tsa asan tsan fuzz abi)
readonly PACKAGES=(
  build-essential cmake ninja-build pkg-config libc-ares-dev libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev uuid-dev
  clang libclang-rt-14-dev
  chrony faketime ntpsec-ntpdig iproute2 jq time
  libglib2.0-dev libuv1-dev
  pybind11-dev python3-pybind11 python3-dev python3-pytest dh-python
  abigail-tools debhelper debootstrap dpkg-dev fakeroot lintian man-db scdoc
  python3-jsonschema
)
# What the packages step builds, installs and removes again.
readonly DEB_PACKAGES=(libnetclock0 libnetclock-dev netclock python3-netclock)
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
STARTED=$SECONDS
PASSED_STEPS=()
FAILED_STEPS=()
SANITIZER_LOGS=""

log() { printf '\n==> %s\n' "$*"; }

# Those of the packages given that are not installed.
missing_packages() {
  local package status
  for package in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || echo "$package"
  done
}

step_deps() { install_missing "${PACKAGES[@]}"; }

# Installs those of the packages given that are missing (scripts/demo.sh uses it too).
install_missing() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  if ((${#missing[@]} == 0)); then
    echo "all Debian packages present"
    return 0
  fi
  echo "missing Debian packages: ${missing[*]}"
  if [[ $EUID -ne 0 ]]; then
    echo "run this script as root, or install them: apt-get install ${missing[*]}" >&2
    return 1
  fi
  # chrony's package scripts would start a daemon with the packaged configuration,
  # which polls public servers: keep every service from starting during the install.
  local guard=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$guard"
    chmod 755 "$guard"
  fi
  local status=0
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null ||
    status=$?
  [[ -z "$guard" ]] || rm -f "$guard"
  return "$status"
}

build_preset() {
  local preset=$1
  cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$JOBS"
}

# Sanitizer reports go to files as well as failing the process, so that a report from
# a program whose exit status a test does not look at still fails the run.
sanitizer_environment() {
  SANITIZER_LOGS=$(mktemp -d "${TMPDIR:-/tmp}/netclock-sanitizers.XXXXXX")
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:exitcode=86:log_path=$SANITIZER_LOGS/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86:log_path=$SANITIZER_LOGS/ubsan"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=86:log_path=$SANITIZER_LOGS/tsan"
}

check_sanitizer_logs() {
  local reports
  reports=$(find "$SANITIZER_LOGS" -type f -size +0 2>/dev/null || true)
  if [[ -n "$reports" ]]; then
    echo "sanitizer reports:" >&2
    local file
    for file in $reports; do
      echo "--- $file" >&2
      cat "$file" >&2
    done
    return 1
  fi
  rm -rf "$SANITIZER_LOGS"
}

# Four times as many tests as cores at a time: most end-to-end cases wait on a daemon,
# a time-out or their next poll, not on the processor (on two cores the processors
# were busy a third of the time at twice as many; the ones that time themselves run
# alone).
run_suite() {
  local preset=$1
  shift
  build_preset "$preset" || return 1
  "$@" ctest --preset "$preset" -j "$((JOBS * 4))"
}

step_release() { run_suite release; }

# Clang's thread-safety analysis over the library, the simulated platform and the
# program: every lock-guarded member is declared with its lock, and any access the
# analysis cannot prove held fails. Every clang build runs it; this step builds those
# three in the clang tree of the asan step, which then builds the rest beside them.
step_clang-tsa() {
  cmake --preset asan >/dev/null &&
    cmake --build --preset asan -j "$JOBS" --target netclock netclock_sim netclock_program
}

step_asan() {
  sanitizer_environment
  local status=0
  run_suite asan || status=$?
  check_sanitizer_logs || status=1
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
  return "$status"
}

step_tsan() {
  sanitizer_environment
  # ThreadSanitizer maps its shadow at fixed addresses; with the larger address-space
  # randomisation of newer kernels it cannot start unless randomisation is off.
  local bits
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
  if ((bits > 28)) && [[ $EUID -eq 0 ]]; then
    sysctl -q -w vm.mmap_rnd_bits=28 || true
  fi
  local status=0
  run_suite tsan setarch "$(uname -m)" -R || status=$?
  check_sanitizer_logs || status=1
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
  return "$status"
}

# The shared library exports the public API and nothing else: no std:: template
# instantiation, no internals of netclock::platform or netclock::detail, no private
# member of a public class; and it binds its calls to its own functions locally.
step_symbols() {
  local library=build/release/libnetclock.so
  [[ -e "$library" ]] || { echo "$library is not built (run the release step)" >&2; return 1; }
  local soname status=0
  soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  echo "SONAME $soname; $(nm -D --defined-only "$library" | wc -l) exported symbols"
  [[ "$soname" =~ ^libnetclock\.so\.[0-9]+$ ]] || { echo "unexpected SONAME '$soname'" >&2; return 1; }
  exports_outside_api "$library" || status=1
  exports_private_members "$library" || status=1
  calls_bound_locally "$library" || status=1
  local interposition=build/release/tests/abi/netclock_interposition_test
  if [[ ! -x "$interposition" ]]; then
    echo "$interposition is not built (run the release step)" >&2
    status=1
  elif ! "$interposition" --gtest_brief=1 >"$interposition.log" 2>&1; then
    cat "$interposition.log" >&2
    echo "a host's definitions of the library's C names replace the library's own" >&2
    status=1
  else
    echo "a host defining ntpDiffSeconds and unix2ntp does not change the library's results"
  fi
  return "$status"
}

exports_outside_api() {
  local bad
  bad=$(nm -D --defined-only -C "$1" | awk '
    {
      name = $0
      sub(/^[0-9a-fA-F]+ [A-Za-z] /, "", name)
      sub(/@@?NETCLOCK_[0-9]+$/, "", name)
      gsub(/\[abi:[a-z0-9]+\]/, "", name)
      if (name ~ /^NETCLOCK_[0-9]+$/) next
      sub(/^(typeinfo name for |typeinfo for |vtable for |guard variable for )/, "", name)
      head = name
      sub(/\(.*/, "", head)
      if (head ~ /^std::/ || head ~ /netclock::(platform|detail)::/ || head ~ /::Private::/ ||
          head ~ /^__/) { print; next }
      if (head ~ /^(QN|ZR|NetworkClock::)/) next
      if (head ~ /^netclock::(MainLoop|NotificationCenter|Subscription|network_clock|Timer|DispatchQueue|UdpSocket)::/) next
      if (head ~ /^netclock::(Timer|DispatchQueue|UdpSocket|replyFateText|wait_for_sync|syncStatusText|stampSourceText|setLogSink|logLevelText|checkServerList|ntsServerProblem|nameLookups|failedLookupsText)$/) next
      if (head ~ /^netclock::(set)?(applicationIdentifier|ApplicationIdentifier|resourceDirectory|ResourceDirectory|hostsFilePath|HostsFilePath|ntpPort|NtpPort|ntsServers|NtsServers|ntsCaFile|NtsCaFile|authenticatedOnly|AuthenticatedOnly|ntsCertificateTimeSkips|NtsCertificateTimeSkips|serverNames|ServerNames|firstRequestDelay|FirstRequestDelay)$/) next
      if (head ~ /^netclock_[a-z_]+$/) next
      if (head ~ /^(md5_(init|append|finish)|unix2ntp|ntp2unix|ntp_time_now|ntpDiffSeconds|NTP_1970|kQNNetworkTimeSyncCompleteNotification|ZR_UUID_[A-Z_]+)$/) next
      print
    }')
  if [[ -n "$bad" ]]; then
    echo "symbols outside the public API:" >&2
    echo "$bad" >&2
    return 1
  fi
}

# A member that a public header declares private (a helper, a nested key type, a data
# member) must not be exported, nor appear in an exported signature.
exports_private_members() {
  local bad
  bad=$(nm -D --defined-only -C "$1" |
    awk 'NR == FNR { if ($0 != "") private[$0] = 1; next }
      {
        for (member in private) {
          at = index($0, member)
          if (at == 0) continue
          after = substr($0, at + length(member), 1)
          before = at > 1 ? substr($0, at - 1, 1) : ""
          if (after !~ /[A-Za-z0-9_]/ && before !~ /[A-Za-z0-9_]/) { print; next }
        }
      }' <(awk -f scripts/private-members.awk include/netclock/*.h) -)
  if [[ -n "$bad" ]]; then
    echo "exported symbols that name a private member of a public class:" >&2
    echo "$bad" >&2
    return 1
  fi
}

# Every relocation against a function that the library defines itself would let
# another definition of that name replace it (-Bsymbolic-functions leaves none).
calls_bound_locally() {
  local bad
  bad=$(comm -12 \
    <(nm -D --defined-only "$1" | awk '$2 ~ /^[TWi]$/ { sub(/@.*/, "", $3); print $3 }' | sort -u) \
    <(readelf -rW "$1" | awk '$3 ~ /^R_/ && NF >= 5 { sub(/@.*/, "", $5); print $5 }' | sort -u))
  if [[ -n "$bad" ]]; then
    echo "calls to the library's own functions that go through the dynamic linker:" >&2
    echo "$bad" | c++filt >&2
    return 1
  fi
  echo "every call to the library's own functions binds inside it"
}

# The library that the packages step of this run built (with its debug information: the
# packages ship it stripped), or without that step one built for the check alone.
readonly PACKAGE_BUILD_LIBRARY=build/packages/libnetclock.so
PACKAGED_LIBRARY=""
step_abi() {
  if [[ -n "$PACKAGED_LIBRARY" ]]; then
    echo "checking the library of the package build"
    bash scripts/abi.sh check "$PACKAGED_LIBRARY"
  else
    JOBS=$JOBS bash scripts/abi.sh check
  fi
}

# Installs into a temporary prefix and builds the consumers against it.
step_install() {
  local tmp
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/netclock-install.XXXXXX")
  local status=0
  install_check "$tmp" || status=$?
  rm -rf "$tmp"
  return "$status"
}

# Every command is checked by hand: this runs where errexit does not apply.
install_check() {
  local tmp=$1
  local prefix=$tmp/prefix file
  cmake --install build/release --prefix "$prefix" >/dev/null || return 1
  for file in lib/libnetclock.so include/netclock/netclock.h lib/cmake/NetClock/NetClockConfig.cmake \
    lib/pkgconfig/netclock.pc bin/netclock share/man/man1/netclock.1; do
    [[ -e "$prefix/$file" ]] || { echo "not installed: $file" >&2; return 1; }
  done
  NETCLOCK_DEFAULTS_DIR=$tmp/defaults "$prefix/bin/netclock" --help >/dev/null ||
    { echo "the installed netclock does not start" >&2; return 1; }
  local python_dir=$prefix/lib/python3/dist-packages
  if [[ -d "$python_dir/netclock" ]]; then
    (cd "$tmp" && NETCLOCK_DEFAULTS_DIR=$tmp/defaults PYTHONPATH=$python_dir /usr/bin/python3 -c \
      'import netclock, netclock.asyncio; netclock.time()') ||
      { echo "the installed Python package does not import" >&2; return 1; }
    echo "the installed Python package imports"
  fi
  consumer_checks "$tmp" "$prefix"
}

# Builds the consumers of tests/install against an installed netclock, the one under
# PREFIX or, without PREFIX, the system's (the Debian packages): a C++ program with
# find_package and with pkg-config, neither of which sets a C++ standard of its own; a
# C program on the two C headers with -Wall -Werror, one on clock.h as strict C99; and
# each header on its own.
consumer_checks() {
  local tmp=$1 prefix=${2:-}
  local cmake_args=() link_args=() includedir=/usr/include
  # No --define-prefix: netclock.pc must name the prefix it was installed under.
  if [[ -n "$prefix" ]]; then
    cmake_args=(-DCMAKE_PREFIX_PATH="$prefix")
    link_args=("-Wl,-rpath,$prefix/lib")
    includedir=$prefix/include
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  fi
  local status=0
  consumer_cmake "$tmp" "${cmake_args[@]}" || status=1
  consumer_pkg_config "$tmp" "${link_args[@]}" || status=1
  headers_stand_alone "$tmp" "$includedir" || status=1
  unset PKG_CONFIG_PATH
  return "$status"
}

consumer_cmake() {
  local tmp=$1
  shift
  if grep -nE 'CXX_STANDARD|cxx_std_|-std=' tests/install/CMakeLists.txt >&2; then
    echo "tests/install/CMakeLists.txt sets a C++ standard of its own" >&2
    return 1
  fi
  cmake -S tests/install -B "$tmp/consumer" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" \
    >"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log" >&2; return 1; }
  cmake --build "$tmp/consumer" >"$tmp/consumer.log" 2>&1 || { cat "$tmp/consumer.log" >&2; return 1; }
  grep -qE -- '-std=(gnu|c)\+\+(20|2a)' "$tmp/consumer/compile_commands.json" ||
    { echo "NetClock::netclock did not bring C++20 to its consumer" >&2; return 1; }
  local targets dirs
  targets=$(sed -n 's/^ *INTERFACE_INCLUDE_DIRECTORIES "\(.*\)"/\1/p' \
    "$(find_package_file "$tmp/consumer" NetClockTargets.cmake)")
  dirs=$(tr ';' '\n' <<<"$targets" | grep -c .)
  ((dirs == 1)) || { echo "NetClockTargets.cmake lists $dirs include directories: $targets" >&2; return 1; }
  NETCLOCK_DEFAULTS_DIR=$tmp/defaults "$tmp/consumer/netclock_consumer" >"$tmp/cmake.out" ||
    return 1
  grep -E '^network time [0-9]{4}-' "$tmp/cmake.out"
}

# The NetClockTargets.cmake that the consumer's configuration found.
find_package_file() {
  local dir
  dir=$(sed -n 's/^NetClock_DIR:[A-Z]*=//p' "$1/CMakeCache.txt")
  echo "$dir/$2"
}

consumer_pkg_config() {
  local tmp=$1
  shift
  local cflags libs cxxflags
  cflags=$(pkg-config --cflags netclock) || return 1
  libs=$(pkg-config --libs netclock) || return 1
  cxxflags=$(pkg-config --variable=cxxflags netclock) || return 1
  [[ $cflags != *-std=* ]] || { echo "netclock.pc puts a -std flag in Cflags: $cflags" >&2; return 1; }
  [[ $cxxflags == -std=c++20 ]] || { echo "netclock.pc gives cxxflags '$cxxflags'" >&2; return 1; }
  # shellcheck disable=SC2086
  c++ $cxxflags tests/install/consumer.cpp -o "$tmp/consumer-pc" $cflags $libs "$@" || return 1
  NETCLOCK_DEFAULTS_DIR=$tmp/defaults "$tmp/consumer-pc" >"$tmp/pc.out" || return 1
  grep -E '^network time [0-9]{4}-' "$tmp/pc.out" || return 1
  # shellcheck disable=SC2086
  cc -Wall -Wextra -Werror tests/install/c_consumer.c -o "$tmp/consumer-c" $cflags $libs "$@" ||
    { echo "the C consumer does not build warning-free" >&2; return 1; }
  "$tmp/consumer-c" || { echo "the C consumer failed" >&2; return 1; }
  # shellcheck disable=SC2086
  cc -std=c99 -Wall -Wextra -pedantic -Werror tests/install/c99_clock_consumer.c \
    -o "$tmp/consumer-c99" $cflags $libs "$@" ||
    { echo "the C99 consumer of clock.h does not build warning-free" >&2; return 1; }
  NETCLOCK_DEFAULTS_DIR=$tmp/defaults "$tmp/consumer-c99" ||
    { echo "the C99 consumer of clock.h failed" >&2; return 1; }
}

# Each installed header compiles as the first and only include of a file (twice, so
# its include guard is tested too); the C headers also as C.
headers_stand_alone() {
  local tmp=$1 includedir=$2
  local cflags header name status=0
  cflags=$(pkg-config --cflags netclock) || return 1
  local headers=("$includedir"/netclock/*.h)
  ((${#headers[@]} > 1)) || { echo "no header installed in $includedir/netclock" >&2; return 1; }
  for header in "${headers[@]}"; do
    name=netclock/$(basename "$header")
    printf '#include <%s>\n#include <%s>\n' "$name" "$name" >"$tmp/header.cpp"
    # shellcheck disable=SC2086
    c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only $cflags "$tmp/header.cpp" ||
      { echo "$name does not compile on its own" >&2; status=1; }
  done
  for name in export.h md5.h ntp_time.h clock.h; do
    # A declaration of its own: ISO C forbids a file that only defines macros.
    printf '#include <netclock/%s>\n#include <netclock/%s>\ntypedef int header_check;\n' \
      "$name" "$name" >"$tmp/header.c"
    # shellcheck disable=SC2086
    cc -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only $cflags "$tmp/header.c" ||
      { echo "netclock/$name does not compile on its own as C99" >&2; status=1; }
  done
  ((status == 0)) && echo "each of the ${#headers[@]} installed headers compiles on its own"
  return "$status"
}

# Builds the Debian packages in a minimal Debian 12 root that holds only their
# Build-Depends (and build-essential), checks them with lintian, installs them in a
# second minimal root, builds the consumers against them there, runs the program and
# reads its manual page, then purges them and looks for any file they left. Nothing is
# kept across runs; within one, both roots start from one debootstrap, and the second
# takes the .debs that the first downloaded.
step_packages() {
  rm -f "$PACKAGE_BUILD_LIBRARY"
  [[ $EUID -eq 0 ]] || { echo "the packages step makes chroots: run it as root" >&2; return 1; }
  command -v debootstrap >/dev/null || { echo "debootstrap is not installed" >&2; return 1; }
  local tmp status=0
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/netclock-packages.XXXXXX")
  chmod 755 "$tmp"
  if packages_base "$tmp" && packages_build "$tmp" && packages_lint "$tmp"; then
    packages_install_use_purge "$tmp" || status=1
  else
    status=1
  fi
  packages_cleanup "$tmp"
  return "$status"
}

readonly DEBIAN_MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# What debian/tests needs beside the packages (its Depends).
readonly CONSUMER_PACKAGES=(g++ gcc cmake ninja-build pkg-config libglib2.0-dev libuv1-dev man-db
  python3)
# apt in a root: no recommends, and waiting for the dpkg lock rather than failing.
readonly APT_IN_ROOT=(apt-get -y -q --no-install-recommends -o DPkg::Lock::Timeout=600)

# Runs a command inside ROOT with a clean environment.
in_root() {
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# A root with /proc, the host's name servers and hosts file (debootstrap makes none, and
# a build root without it cannot resolve localhost, as no Debian machine or buildd is),
# and no service that may start.
prepare_root() {
  local root=$1
  cp /etc/resolv.conf "$root/etc/resolv.conf" && cp /etc/hosts "$root/etc/hosts" || return 1
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d" ||
    return 1
  mount -t proc proc "$root/proc"
}

packages_base() {
  local tmp=$1 base=$1/base
  echo "making a minimal Debian 12 root (log: debootstrap.log)"
  debootstrap --variant=minbase bookworm "$base" "$DEBIAN_MIRROR" >"$tmp/debootstrap.log" 2>&1 ||
    { tail -30 "$tmp/debootstrap.log" >&2; return 1; }
  in_root "$base" "${APT_IN_ROOT[@]}" update >"$tmp/apt-update.log" 2>&1 ||
    { cat "$tmp/apt-update.log" >&2; return 1; }
  cp -a "$base" "$tmp/build" && cp -a "$base" "$tmp/install" || return 1
  prepare_root "$tmp/build" && prepare_root "$tmp/install"
}

packages_build() {
  local tmp=$1 root=$1/build
  local source=$root/src/netclock
  mkdir -p "$source"
  # The tree as it is, without build products (of CMake, or of a build in the tree).
  tar -c --exclude=./build --exclude=./.git --exclude=./install --exclude="./obj-*" \
    --exclude=./debian/.debhelper --exclude=./debian/tmp . | tar -x -C "$source" || return 1
  echo "installing the Build-Depends (log: build-dep.log)"
  in_root "$root" sh -c "cd /src/netclock && ${APT_IN_ROOT[*]} build-dep ./" \
    >"$tmp/build-dep.log" 2>&1 </dev/null || { tail -40 "$tmp/build-dep.log" >&2; return 1; }
  echo "building the packages (log: dpkg-buildpackage.log)"
  in_root "$root" sh -c "cd /src/netclock && DEB_BUILD_OPTIONS='noautodbgsym parallel=$JOBS' \
    dpkg-buildpackage -b -us -uc" >"$tmp/dpkg-buildpackage.log" 2>&1 </dev/null ||
    { tail -60 "$tmp/dpkg-buildpackage.log" >&2; return 1; }
  mkdir -p build/packages
  cp -L "$source"/obj-*/libnetclock.so "$PACKAGE_BUILD_LIBRARY" || return 1
  PACKAGED_LIBRARY=$PACKAGE_BUILD_LIBRARY
  local debs package
  debs=$(cd "$root/src" && ls ./*.deb)
  echo "$debs"
  for package in "${DEB_PACKAGES[@]}"; do
    grep -q "^\./${package}_" <<<"$debs" || { echo "no $package package was built" >&2; return 1; }
  done
}

# lintian --pedantic must find nothing at all to say.
packages_lint() {
  local tmp=$1 lint=0
  lintian --pedantic --fail-on error,warning,info,pedantic --info "$tmp"/build/src/*.changes \
    >"$tmp/lintian.log" 2>&1 || lint=$?
  grep -v 'root privileges' "$tmp/lintian.log" || true
  ((lint == 0)) || { echo "lintian --pedantic reports tags (status $lint)" >&2; return 1; }
  echo "lintian --pedantic: nothing reported"
}

# Every file of ROOT outside the package manager's own records, caches and logs.
root_files() {
  (cd "$1" && find . -xdev \( -path ./proc -o -path ./src -o -path ./debs -o -path ./tmp \
    -o -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log \
    -o -path ./root \) -prune -o -print) | sort
}

packages_install_use_purge() {
  local tmp=$1 root=$1/install status=0
  # The second root takes the .debs of the first instead of downloading them again.
  cp -l "$tmp"/build/var/cache/apt/archives/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
  in_root "$root" "${APT_IN_ROOT[@]}" install "${CONSUMER_PACKAGES[@]}" >"$tmp/apt-install.log" \
    2>&1 </dev/null || { tail -40 "$tmp/apt-install.log" >&2; return 1; }
  root_files "$root" >"$tmp/files-before"
  mkdir -p "$root/debs" "$root/src"
  cp "$tmp"/build/src/*.deb "$root/debs/" || return 1
  in_root "$root" sh -c "cd /debs && ${APT_IN_ROOT[*]} install ./*.deb" >>"$tmp/apt-install.log" 2>&1 </dev/null || { tail -40 "$tmp/apt-install.log" >&2; return 1; }
  echo "installed in a fresh root: ${DEB_PACKAGES[*]}"
  tar -c scripts/test.sh tests/install debian/changelog debian/tests | tar -x -C "$root/src" ||
    return 1
  mkdir -p "$root/tmp/use"
  in_root "$root" bash -c 'cd /src && source scripts/test.sh && packages_use /tmp/use' || status=1
  # What came only with them goes too: the root must be as it was before.
  in_root "$root" "${APT_IN_ROOT[@]}" purge --autoremove "${DEB_PACKAGES[@]}" >"$tmp/apt-purge.log" 2>&1 \
    </dev/null || { tail -20 "$tmp/apt-purge.log" >&2; return 1; }
  root_files "$root" >"$tmp/files-after"
  if ! diff "$tmp/files-before" "$tmp/files-after" >"$tmp/files.diff"; then
    echo "the purged packages changed the root's files:" >&2
    head -40 "$tmp/files.diff" >&2
    status=1
  else
    echo "purged: ${DEB_PACKAGES[*]}; no file left behind"
  fi
  return "$status"
}

# Runs each test of debian/tests/control as autopkgtest would, in the source tree with
# the packages installed.
packages_use() {
  local tmp=$1 status=0 test tests
  read -ra tests <<<"$(sed -n 's/^Tests: *//p' debian/tests/control | tr '\n' ' ')"
  for test in "${tests[@]}"; do
    echo "debian/tests/$test:"
    AUTOPKGTEST_TMP=$(mktemp -d "$tmp/$test.XXXXXX") "debian/tests/$test" ||
      { echo "debian/tests/$test FAILED" >&2; status=1; }
  done
  return "$status"
}

# Unmounts what the roots mounted, then removes them; never crosses into a mount.
packages_cleanup() {
  local tmp=$1 root
  for root in "$tmp/build" "$tmp/install"; do
    mountpoint -q "$root/proc" 2>/dev/null && umount "$root/proc"
  done
  rm -rf --one-file-system "$tmp"
}

# The fuzz targets live in the clang tree of the asan step, whose library they share.
step_fuzz() {
  cmake --preset asan >/dev/null || return 1
  local targets
  mapfile -t targets < <(cmake --build --preset asan --target help |
    sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p')
  ((${#targets[@]})) || { echo "no fuzz target is defined" >&2; return 1; }
  cmake --build --preset asan -j "$JOBS" --target "${targets[@]}" || return 1
  local fuzzers=() fuzzer
  for fuzzer in build/asan/tests/fuzz/fuzz_*; do
    [[ -x "$fuzzer" && -f "$fuzzer" ]] && fuzzers+=("$fuzzer")
  done
  ((${#fuzzers[@]})) || { echo "no fuzz target was built" >&2; return 1; }
  # Each target fuzzes on one core, so JOBS of them run at a time.
  echo "fuzzing ${#fuzzers[@]} targets for ${FUZZ_SECONDS} s each, $JOBS at a time"
  # Waits name the fuzzers' own jobs: a step may be running in the background.
  local -A running=()
  local status=0 ended
  for fuzzer in "${fuzzers[@]}"; do
    if ((${#running[@]} >= JOBS)); then
      wait -n -p ended "${!running[@]}" || status=1
      unset "running[$ended]"
    fi
    fuzz_target "$fuzzer" &
    running[$!]=1
  done
  while ((${#running[@]} > 0)); do
    wait -n -p ended "${!running[@]}" || status=1
    unset "running[$ended]"
  done
  return "$status"
}

# Runs one fuzz target for FUZZ_SECONDS on a fresh corpus; shows its log if it fails.
fuzz_target() {
  local fuzzer=$1 corpus status=0
  corpus=$(mktemp -d "${TMPDIR:-/tmp}/netclock-corpus.XXXXXX")
  "$fuzzer" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1 ||
    status=$?
  if ((status != 0)); then
    echo "$(basename "$fuzzer") failed:" >&2
    tail -50 "$corpus.log" >&2
  else
    echo "$(basename "$fuzzer"): no finding in ${FUZZ_SECONDS} s"
  fi
  rm -rf "$corpus" "$corpus.log"
  return "$status"
}

run_step() {
  local step=$1 begun=$SECONDS
  log "$step"
  if "step_$step"; then
    PASSED_STEPS+=("$step")
    echo "--- $step passed in $((SECONDS - begun)) s"
  else
    FAILED_STEPS+=("$step")
    echo "--- $step FAILED after $((SECONDS - begun)) s" >&2
  fi
}

# The packages step waits on downloads, apt and dpkg more than on the processor, so it
# runs beside the steps that follow it; its output is shown when it ends. Only one step
# runs so at a time.
BACKGROUND_STEP=""
BACKGROUND_PID=""
BACKGROUND_LOG=""
start_in_background() {
  BACKGROUND_STEP=$1
  BACKGROUND_LOG=$(mktemp "${TMPDIR:-/tmp}/netclock-$1.XXXXXX")
  log "$1 (beside the next steps; its output follows when it ends)"
  (
    begun=$SECONDS
    if "step_$1"; then
      echo "--- $1 passed in $((SECONDS - begun)) s"
    else
      echo "--- $1 FAILED after $((SECONDS - begun)) s"
      exit 1
    fi
  ) >"$BACKGROUND_LOG" 2>&1 </dev/null &
  BACKGROUND_PID=$!
}

finish_background() {
  [[ -n $BACKGROUND_PID ]] || return 0
  local status=0
  wait "$BACKGROUND_PID" || status=$?
  log "$BACKGROUND_STEP (ran beside the steps before this line)"
  cat "$BACKGROUND_LOG"
  rm -f "$BACKGROUND_LOG"
  if ((status == 0)); then
    PASSED_STEPS+=("$BACKGROUND_STEP")
    [[ $BACKGROUND_STEP != packages ]] || PACKAGED_LIBRARY=$PACKAGE_BUILD_LIBRARY
  else
    FAILED_STEPS+=("$BACKGROUND_STEP")
  fi
  BACKGROUND_PID=""
}

main() {
  local steps=("$@")
  ((${#steps[@]})) || steps=("${ALL_STEPS[@]}")
  local step known
  for step in "${steps[@]}"; do
    known=0
    for candidate in "${ALL_STEPS[@]}"; do [[ $step == "$candidate" ]] && known=1; done
    ((known)) || { echo "unknown step '$step'; steps: ${ALL_STEPS[*]}" >&2; exit 2; }
  done
  local last=${steps[-1]}
  for step in "${steps[@]}"; do
    if [[ $step == packages && $step != "$last" ]]; then
      start_in_background "$step"
      continue
    fi
    # The abi step checks the library that the packages step built.
    [[ $step != abi ]] || finish_background
    run_step "$step"
    # Without the packages nothing else can build.
    if [[ $step == deps && ${#FAILED_STEPS[@]} -gt 0 ]]; then break; fi
  done
  finish_background
  local elapsed=$((SECONDS - STARTED))
  echo
  if ((${#FAILED_STEPS[@]})); then
    echo "netclock test suite: FAILED (${FAILED_STEPS[*]}); passed: ${PASSED_STEPS[*]:-none}; ${elapsed} s"
    exit 1
  fi
  echo "netclock test suite: PASSED (${PASSED_STEPS[*]}) in ${elapsed} s"
}

# Sourced (inside the packages step's root), it only defines the functions.
[[ ${BASH_SOURCE[0]} != "$0" ]] || main "$@"
