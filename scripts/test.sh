#!/usr/bin/env bash
# The whole test suite from a fresh Debian 12 machine: installs the missing Debian
# packages, builds the release, AddressSanitizer+UBSan and ThreadSanitizer presets and
# runs every test in each (end-to-end tests against real chronyd included), checks the
# exported symbols and the installed package, and runs the fuzz targets for a while.
#
#   bash scripts/test.sh [STEP...]     steps: deps release symbols install clang-tsa asan tsan fuzz
#                                      (default: all of them, in that order)
# Environment: FUZZ_SECONDS (default 20 per target), JOBS (default: number of cores).
set -euo pipefail

cd "$(dirname "$0")/.."
readonly ALL_STEPS=(deps release symbols install clang-tsa asan tsan fuzz)
readonly PACKAGES=(
  build-essential cmake ninja-build pkg-config libsqlite3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libssl-dev uuid-dev
  clang libclang-rt-14-dev
  chrony faketime ntpsec-ntpdig iproute2 jq
  libglib2.0-dev libuv1-dev
)
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
STARTED=$SECONDS
PASSED_STEPS=()
FAILED_STEPS=()
SANITIZER_LOGS=""

log() { printf '\n==> %s\n' "$*"; }

missing_packages() {
  local package status
  for package in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || echo "$package"
  done
}

step_deps() {
  local missing
  mapfile -t missing < <(missing_packages)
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

run_suite() {
  local preset=$1
  shift
  build_preset "$preset" || return 1
  "$@" ctest --preset "$preset" -j "$JOBS"
}

step_release() { run_suite release; }

# Clang's thread-safety analysis over the library and the tests: every lock-guarded
# member is declared with its lock, and any access the analysis cannot prove held fails.
step_clang-tsa() {
  cmake -S . -B build/clang-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" \
    -DNETCLOCK_BUILD_BENCH=OFF -DNETCLOCK_BUILD_EXAMPLES=OFF >/dev/null &&
    cmake --build build/clang-tsa -j "$JOBS"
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
# instantiation, no internals of netclock::platform or netclock::detail.
step_symbols() {
  local library=build/release/libnetclock.so
  [[ -e "$library" ]] || { echo "$library is not built (run the release step)" >&2; return 1; }
  local bad
  bad=$(nm -D --defined-only -C "$library" | awk '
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
      if (head ~ /^netclock::(MainLoop|NotificationCenter)::/) next
      if (head ~ /^netclock::(set)?(applicationIdentifier|ApplicationIdentifier|resourceDirectory|ResourceDirectory|hostsFilePath|HostsFilePath|ntpPort|NtpPort)$/) next
      if (head ~ /^(md5_(init|append|finish)|unix2ntp|ntp2unix|ntp_time_now|ntpDiffSeconds|NTP_1970|kQNNetworkTimeSyncCompleteNotification|ZR_UUID_[A-Z_]+)$/) next
      print
    }')
  local soname
  soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  echo "SONAME $soname; $(nm -D --defined-only "$library" | wc -l) exported symbols"
  [[ "$soname" =~ ^libnetclock\.so\.[0-9]+$ ]] || { echo "unexpected SONAME '$soname'" >&2; return 1; }
  if [[ -n "$bad" ]]; then
    echo "symbols outside the public API:" >&2
    echo "$bad" >&2
    return 1
  fi
}

# Installs into a temporary prefix and builds a consumer with find_package and with
# pkg-config; both print network time once (no network needed).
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
  local prefix=$tmp/prefix file flags
  cmake --install build/release --prefix "$prefix" >/dev/null || return 1
  for file in lib/libnetclock.so include/netclock/netclock.h lib/cmake/NetClock/NetClockConfig.cmake \
    lib/pkgconfig/netclock.pc bin/netclock; do
    [[ -e "$prefix/$file" ]] || { echo "not installed: $file" >&2; return 1; }
  done
  NETCLOCK_DEFAULTS_DIR=$tmp/defaults "$prefix/bin/netclock" --help >/dev/null ||
    { echo "the installed netclock does not start" >&2; return 1; }
  cmake -S tests/install -B "$tmp/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
    return 1
  cmake --build "$tmp/consumer" >/dev/null || return 1
  NETCLOCK_DEFAULTS_DIR=$tmp/defaults "$tmp/consumer/netclock_consumer" >"$tmp/cmake.out" ||
    return 1
  grep -E '^network time [0-9]{4}-' "$tmp/cmake.out" || return 1
  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --define-prefix --cflags --libs netclock) ||
    return 1
  # shellcheck disable=SC2086
  c++ tests/install/consumer.cpp -o "$tmp/consumer-pc" $flags -Wl,-rpath,"$prefix/lib" || return 1
  NETCLOCK_DEFAULTS_DIR=$tmp/defaults "$tmp/consumer-pc" >"$tmp/pc.out" || return 1
  grep -E '^network time [0-9]{4}-' "$tmp/pc.out"
}

step_fuzz() {
  cmake --preset fuzz >/dev/null || return 1
  # Only the fuzz targets: the rest of the tree has nothing to do in this configuration.
  local targets
  mapfile -t targets < <(cmake --build --preset fuzz --target help |
    sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p')
  ((${#targets[@]})) || { echo "no fuzz target is defined" >&2; return 1; }
  cmake --build --preset fuzz -j "$JOBS" --target "${targets[@]}" || return 1
  local fuzzer found=0 status=0 corpus
  for fuzzer in build/fuzz/tests/fuzz/fuzz_*; do
    [[ -x "$fuzzer" && -f "$fuzzer" ]] || continue
    found=1
    corpus=$(mktemp -d "${TMPDIR:-/tmp}/netclock-corpus.XXXXXX")
    echo "fuzzing $(basename "$fuzzer") for ${FUZZ_SECONDS} s"
    if ! "$fuzzer" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$corpus" \
      >"$corpus.log" 2>&1; then
      echo "$(basename "$fuzzer") failed:" >&2
      tail -50 "$corpus.log" >&2
      status=1
    fi
    rm -rf "$corpus" "$corpus.log"
  done
  ((found)) || { echo "no fuzz target was built" >&2; return 1; }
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

main() {
  local steps=("$@")
  ((${#steps[@]})) || steps=("${ALL_STEPS[@]}")
  local step known
  for step in "${steps[@]}"; do
    known=0
    for candidate in "${ALL_STEPS[@]}"; do [[ $step == "$candidate" ]] && known=1; done
    ((known)) || { echo "unknown step '$step'; steps: ${ALL_STEPS[*]}" >&2; exit 2; }
  done
  for step in "${steps[@]}"; do
    run_step "$step"
    # Without the packages nothing else can build.
    if [[ $step == deps && ${#FAILED_STEPS[@]} -gt 0 ]]; then break; fi
  done
  local elapsed=$((SECONDS - STARTED))
  echo
  if ((${#FAILED_STEPS[@]})); then
    echo "netclock test suite: FAILED (${FAILED_STEPS[*]}); passed: ${PASSED_STEPS[*]:-none}; ${elapsed} s"
    exit 1
  fi
  echo "netclock test suite: PASSED (${PASSED_STEPS[*]}) in ${elapsed} s"
}

main "$@"
