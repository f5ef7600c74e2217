#!/usr/bin/env bash
# The ERP stand-in as a COM server under Wine (test-only; never packaged):
# OptimaStandin.dll registers the worker's application and import classes,
# and keeps its state, journal and documents in the current directory (the
# ERP directory the worker makes current), as the Linux stand-in does.
#
#   scripts/wine-standin.sh build                      cross-builds build-win32/OptimaStandin.dll
#   scripts/wine-standin.sh register <prefix> [dll]    wine regsvr32 in that Wine prefix
#   scripts/wine-standin.sh unregister <prefix> [dll]  wine regsvr32 /u
#
# The dll defaults to build-win32/OptimaStandin.dll ($TRELVEX_WIN32_BUILD);
# it is registered where it lies, so it must stay there. A prefix that does
# not exist yet is created (wineboot). Exits non-zero when the classes are
# not registered afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TRELVEX_WIN32_BUILD:-build-win32}
case "$build" in /*) ;; *) build=$root/$build ;; esac

# The application class the worker creates.
clsid='{2C83934E-47CE-4B1E-93FA-5F8656BCFA0C}'

usage() {
  sed -n '7,9s/^# *//p' "$0" >&2
  exit 2
}

command=${1:-}
case "$command" in
  build)
    bash "$root/scripts/fetch-pugixml.sh" >/dev/null
    cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target OptimaStandin
    echo "$build/OptimaStandin.dll"
    ;;
  register | unregister)
    [ $# -ge 2 ] || usage
    prefix=$2
    dll=${3:-$build/OptimaStandin.dll}
    [ -f "$dll" ] || { echo "wine-standin: $dll is missing (scripts/wine-standin.sh build)" >&2; exit 1; }
    export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}
    [ -f "$prefix/system.reg" ] || timeout 120 wineboot -i >/dev/null 2>&1
    windll=$(winepath -w "$(cd "$(dirname "$dll")" && pwd)/$(basename "$dll")" 2>/dev/null)
    flag=
    [ "$command" = unregister ] && flag=/u
    timeout 120 wine regsvr32 /s $flag "$windll" >/dev/null 2>&1 || true
    if timeout 60 wine reg query "HKCR\\CLSID\\$clsid\\InprocServer32" >/dev/null 2>&1; then registered=1; else registered=0; fi
    if [ "$command" = register ] && [ $registered -ne 1 ]; then
      echo "wine-standin: $windll did not register in $prefix" >&2
      exit 1
    fi
    if [ "$command" = unregister ] && [ $registered -ne 0 ]; then
      echo "wine-standin: $windll is still registered in $prefix" >&2
      exit 1
    fi
    ;;
  *) usage ;;
esac
