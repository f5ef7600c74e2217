#!/usr/bin/env bash
# Cross-builds Trelvex.exe and the Windows test programs for 32-bit Windows
# (mingw-w64, folder build-win32/) and runs them under Wine in a Wine prefix
# of their own, on a virtual display. Prints "N passed, N failed" at the end
# and exits non-zero on any failure.
#
# The test host also runs Trelvex.exe against a real database: a private
# Firebird server on loopback (scripts/fbserver.sh) with the databases of
# scripts/lib/wine-databases.txt, reached through the test-only fbclient.dll
# (tests/win32/fbclient/), which forwards to Debian's 32-bit Linux client.
# It is built into <build>/fbclient-wine/ and copied only into the folders
# of the worker copies that use it, so the tests of a machine without a
# client still see none. The programs run are those of
# scripts/lib/wine-programs.txt (scripts/lib/wine-run.sh); then the Linux
# worker build/trelvex runs on the same data for a comparison
# (scripts/lib/compare-linux.sh). All of this is done once against a
# Firebird 3 server and once against a Firebird 4 server (its root made by
# scripts/fb4-root.sh), each pass with its own server, databases and Wine
# prefix, running the programs whose line names that version.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${TRELVEX_WIN32_BUILD:-build-win32}

fail() {
  echo "test-windows: $*" >&2
  echo "0 passed, 1 failed"
  exit 1
}

# The tools.
for tool in i686-w64-mingw32-g++-posix wine xvfb-run winegcc winebuild isql-fb; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
dpkg-query -W -f='${Status}' libfbclient2:i386 2>/dev/null | grep -q 'install ok installed' ||
  fail "the 32-bit Firebird client libfbclient2:i386 is missing (scripts/install-deps.sh installs it)"

# The build. pugixml's source is for the ERP stand-in's COM server
# (OptimaStandin.dll).
bash scripts/fetch-pugixml.sh >/dev/null || fail "pugixml's source is missing (scripts/fetch-pugixml.sh)"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null || fail "configure failed"
cmake --build "$build" -j"$(nproc)" --target Trelvex win32_tests test_host fbclient_forwarder OptimaStandin \
  win32_standin_tests || fail "build failed"
build_dir=$(cd "$build" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/trelvex-wine.XXXXXX")
out=$work/out
versions=(3 4)
cleanup() {
  local v
  for v in "${versions[@]}"; do
    WINEPREFIX=$work/wine$v wineserver -k >/dev/null 2>&1
    bash scripts/fbserver.sh stop "$work/fb$v/server" >/dev/null 2>&1
  done
  [ "${TRELVEX_KEEP_PREFIX:-0}" = "1" ] || rm -rf "$work"
}
trap cleanup EXIT
: >"$out"

source scripts/lib/databases.sh
db_password=Trelvex.Sys7
# Polish in UTF-8 for the runs under the code page 1250 (the machine need not
# have it: localedef from the locales package writes it into the run's folder).
mkdir -p "$work/locale"
localedef -i pl_PL -f UTF-8 "$work/locale/pl_PL.UTF-8" >/dev/null 2>&1 || fail "localedef pl_PL.UTF-8 failed"

# Wine loads the placeholder fbclient.dll (copied beside the worker by the
# test host) and finds its code, fbclient.dll.so, through WINEDLLPATH. The
# placeholder is kept out of that folder: Wine would find it there for every
# program, and the tests of a machine without a client would see one.
export WINEDLLPATH=$build_dir/fbclient-wine${WINEDLLPATH:+:$WINEDLLPATH}
export TRELVEX_FBCLIENT
TRELVEX_FBCLIENT=$(windows_path "$build_dir/fbclient-wine/pe/fbclient.dll")
export WINEDEBUG=-all

# pass VERSION: the private server of that version and its databases, what
# the test host reads (tests/win32/test_host.h), the programs under Wine on
# one virtual display with one Wine server, then the Linux worker on the
# same data. PLANER's password is the one the worker uses for its password
# lookup.
pass() {
  local version=$1 fbroot=$work/fb$1 port
  echo "== Firebird $version server"
  mkdir -p "$fbroot"
  port=$(TRELVEX_FB_VERSION=$version bash scripts/fbserver.sh start "$fbroot/server" "$db_password" vemtux7390) ||
    { echo "the Firebird $version server did not start"; echo "0 passed, 1 failed"; return; }
  db_server="127.0.0.1/$port:"
  wine_databases "$fbroot" || { echo "the test databases could not be made"; echo "0 passed, 1 failed"; return; }
  export TRELVEX_FB_ROOT TRELVEX_FB_HOST=$db_server TRELVEX_FB_PATH="$fbroot/db/" TRELVEX_FB_PASSWORD=$db_password
  TRELVEX_FB_ROOT=$(windows_path "$fbroot")
  export WINEPREFIX=$work/wine$version
  xvfb-run -a bash scripts/lib/wine-run.sh "$build_dir" "$work/locale" "$version"
  bash scripts/lib/compare-linux.sh "$fbroot" "$WINEPREFIX"
  WINEPREFIX=$WINEPREFIX wineserver -k >/dev/null 2>&1
  bash scripts/fbserver.sh stop "$fbroot/server" >/dev/null 2>&1
}

# Sum the summaries: per pass, one per line of its run list and one of the
# comparison (and one of a pass that could not start); a program that
# printed none, or ended with an error, failed.
expected=0
for v in "${versions[@]}"; do
  pass "$v" | tee -a "$out"
  expected=$((expected + $(bash scripts/lib/wine-run.sh --list "$v" | wc -l) + 1))
done
passed=0
failed=0
while read -r p _ f _; do
  passed=$((passed + p))
  failed=$((failed + f))
done < <(grep -aE '^[0-9]+ passed, [0-9]+ failed$' "$out")
programs=$(grep -ac '^== exit' "$out")
summaries=$(grep -acE '^[0-9]+ passed, [0-9]+ failed$' "$out")
if [ "$programs" -ne "$expected" ] || [ "$summaries" -ne "$expected" ]; then
  echo "test-windows: $expected programs expected, $programs ended, $summaries with a summary" >&2
  failed=$((failed + 1))
fi
if grep -aE '^== exit [1-9]' "$out" >/dev/null; then
  [ "$failed" -gt 0 ] || failed=1
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
