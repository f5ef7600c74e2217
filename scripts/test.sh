#!/usr/bin/env bash
# Builds and runs the tests. Exits non-zero on any failure.
#
#   scripts/test.sh           everything, as CI runs it: quick, asan, windows
#   scripts/test.sh quick     build/ and its suite (unit, integration, e2e;
#                             the suites of the private server against
#                             Firebird 3 and again against Firebird 4)
#   scripts/test.sh asan      the same suite built with AddressSanitizer and
#                             UndefinedBehaviorSanitizer in build-asan/, on
#                             Firebird 3
#   scripts/test.sh windows   Trelvex.exe and its tests under Wine
#                             (scripts/test-windows.sh), against Firebird 3
#                             and 4
#
# The Firebird 4 server runs in a Debian 13 root that scripts/fb4-root.sh
# makes once per machine (about a minute) before the first of these needs it.
#
# Missing packages are installed first (scripts/install-deps.sh, as root):
# quick and asan need only the Linux ones. TRELVEX_NO_WINDOWS=1 leaves out,
# with no mode given, the Windows packages and the Windows tests.
# ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS replace the sanitizer
# settings below.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=${1:-all}
# The packages each mode needs: the Linux ones, plus the Windows ones for
# the Windows tests.
case $mode in
  all) no_windows=${TRELVEX_NO_WINDOWS:-0} ;;
  quick | asan) no_windows=1 ;;
  windows) no_windows=0 ;;
  *) echo "usage: scripts/test.sh [quick|asan|windows]" >&2; exit 2 ;;
esac

jobs=$(nproc)
status=0

TRELVEX_NO_WINDOWS=$no_windows bash scripts/install-deps.sh || exit 1

# The Firebird 4 server's root, made when missing.
fb4_root() {
  bash scripts/fb4-root.sh >/dev/null || { echo "test: the Firebird 4 root could not be made" >&2; return 1; }
}

quick() {
  echo "== test suite"
  # The root (mostly downloads, the first time) is made while the build runs.
  local root_pid
  fb4_root &
  root_pid=$!
  bash scripts/build.sh || { wait "$root_pid"; return 1; }
  wait "$root_pid" || return 1
  ctest --test-dir build --output-on-failure -j"$jobs"
}

asan() {
  echo "== test suite with AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTRELVEX_SANITIZE=ON >/dev/null || return 1
  cmake --build build-asan -j"$jobs" || return 1
  # use_tls=0: the leak check crashes on the thread-local ranges of the
  # Firebird engine loaded at run time.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:alloc_dealloc_mismatch=0} \
  LSAN_OPTIONS=${LSAN_OPTIONS:-use_tls=0:suppressions=$root/tests/lsan.supp:print_suppressions=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE fb4
}

windows() {
  echo "== Windows program under Wine"
  fb4_root || return 1
  bash scripts/test-windows.sh
}

case $mode in
  quick) quick || status=1 ;;
  asan) asan || status=1 ;;
  windows) windows || status=1 ;;
  all)
    quick || status=1
    asan || status=1
    if [ "$no_windows" != "1" ]; then windows || status=1; fi
    ;;
esac

exit $status
