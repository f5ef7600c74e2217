#!/usr/bin/env bash
# Cross-builds Trelvex.exe and the Windows test programs for 32-bit Windows
# (mingw-w64, folder build-win32/) and runs them under Wine in a Wine prefix
# of their own, on a virtual display. Prints "N passed, N failed" at the end
# and exits non-zero on any failure.
#
# The test host also runs Trelvex.exe against a real database: a private
# Firebird server on loopback (scripts/fbserver.sh) with databases made from
# sql/retail_schema.sql and tests/win32/fbclient/world.sql, reached through
# the test-only fbclient.dll (tests/win32/fbclient/), which forwards to
# Debian's 32-bit Linux client. It is built into <build>/fbclient-wine/ and
# copied only into the folders of the worker copies that use it, so the
# tests of a machine without a client still see none.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${TRELVEX_WIN32_BUILD:-build-win32}
jobs=$(nproc)

fail() {
  echo "test-windows: $*" >&2
  echo "0 passed, 1 failed"
  exit 1
}

for tool in i686-w64-mingw32-g++-posix wine xvfb-run winegcc winebuild isql-fb; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
dpkg-query -W -f='${Status}' libfbclient2:i386 2>/dev/null | grep -q 'install ok installed' ||
  fail "the 32-bit Firebird client libfbclient2:i386 is missing (scripts/install-deps.sh installs it)"

# pugixml's source for the ERP stand-in's COM server (OptimaStandin.dll).
bash scripts/fetch-pugixml.sh >/dev/null || fail "pugixml's source is missing (scripts/fetch-pugixml.sh)"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null || fail "configure failed"
cmake --build "$build" -j"$jobs" --target Trelvex win32_tests test_host fbclient_forwarder OptimaStandin \
  win32_standin_tests || fail "build failed"
build_dir=$(cd "$build" && pwd)

prefix=$(mktemp -d "${TMPDIR:-/tmp}/trelvex-wine.XXXXXX")
fbroot=$(mktemp -d "${TMPDIR:-/tmp}/trelvex-wine-fb.XXXXXX")
cleanup() {
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1
  bash scripts/fbserver.sh stop "$fbroot/server" >/dev/null 2>&1
  [ "${TRELVEX_KEEP_PREFIX:-0}" = "1" ] || rm -rf "$prefix" "$fbroot"
}
trap cleanup EXIT

# The private server and its databases. PLANER's password is the one the
# worker uses for its password lookup.
sysdba_password=Trelvex.Sys7
port=$(bash scripts/fbserver.sh start "$fbroot/server" "$sysdba_password" vemtux7390) ||
  fail "the Firebird server did not start"
mkdir -p "$fbroot/db" "$fbroot/xml" "$fbroot/optima"
isql() { isql-fb -q -b -user SYSDBA -password "$sysdba_password" "$@"; }
# isql warns that DATE is now called TIMESTAMP: dialect 1's DATE, as meant.
quiet() { grep -v -e 'DATE data type is now called TIMESTAMP' -e '^-\?SQL warning code = 301' >&2 || true; }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
for file in world nopass; do
  db="127.0.0.1/$port:$fbroot/db/$file.fdb"
  printf "SET SQL DIALECT 1;\nCREATE DATABASE '%s' DEFAULT CHARACTER SET WIN1250;\n" "$db" |
    isql 2> >(quiet) || fail "creating $file.fdb failed"
  isql -i sql/retail_schema.sql "$db" 2> >(quiet) || fail "the schema of $file.fdb failed"
done
sed_path() { windows_path "$1" | sed 's/\\/\\\\/g'; }
sed -e "s|@SYSDBA_PASSWORD@|$sysdba_password|" \
    -e "s|@XMLDIR@|$(sed_path "$fbroot/xml")|g" -e "s|@ERPDIR@|$(sed_path "$fbroot/optima")|g" \
    tests/win32/fbclient/world.sql > "$fbroot/world.sql"
isql -ch UTF8 -i "$fbroot/world.sql" "127.0.0.1/$port:$fbroot/db/world.fdb" >/dev/null 2> >(quiet) ||
  fail "loading world.sql failed"

# Wine loads the placeholder fbclient.dll (copied beside the worker by the
# test host) and finds its code, fbclient.dll.so, through WINEDLLPATH. The
# placeholder is kept out of that folder: Wine would find it there for every
# program, and the tests of a machine without a client would see one.
export WINEDLLPATH=$build_dir/fbclient-wine${WINEDLLPATH:+:$WINEDLLPATH}
export TRELVEX_FBCLIENT
TRELVEX_FBCLIENT=$(windows_path "$build_dir/fbclient-wine/pe/fbclient.dll")
export TRELVEX_FB_HOST="127.0.0.1/$port:" TRELVEX_FB_PATH="$fbroot/db/" TRELVEX_FB_PASSWORD=$sysdba_password

export WINEPREFIX=$prefix WINEDEBUG=-all
out=$(mktemp "${TMPDIR:-/tmp}/trelvex-wine-out.XXXXXX")
trap 'rm -f "$out"; cleanup' EXIT

# One virtual display and one Wine server for the whole run.
xvfb-run -a bash -c '
  set -u
  build=$1
  out=$2
  root=$3
  standin=$4
  wineboot -i >/dev/null 2>&1
  run() {
    echo "== $*"
    timeout 300 wine "$@" 2>&1 | tr -d "\r"
    echo "== exit ${PIPESTATUS[0]}"
  }
  cd "$build"
  {
    run win32_tests.exe
    run test_host.exe Trelvex.exe
    # The ERP stand-in registered last: the tests above expect no ERP.
    if bash "$root/scripts/wine-standin.sh" register "$WINEPREFIX" "$standin"; then
      run win32_standin_tests.exe
    else
      echo "== exit 1 (OptimaStandin.dll did not register)"
    fi
  } | tee "$out"
  wineserver -w
' bash "$build" "$out" "$(pwd)" "$(cd "$build" && pwd)/OptimaStandin.dll"

# Sum the closing lines of the programs; a program that printed none failed.
passed=0
failed=0
programs=$(grep -ac '^== exit' "$out")
summaries=$(grep -acE '^[0-9]+ passed, [0-9]+ failed$' "$out")
while read -r p _ f _; do
  passed=$((passed + p))
  failed=$((failed + f))
done < <(grep -aE '^[0-9]+ passed, [0-9]+ failed$' "$out")
if [ "$programs" -ne 3 ] || [ "$summaries" -ne 3 ]; then
  echo "test-windows: a test program ended without its summary" >&2
  failed=$((failed + 1))
fi
if grep -aE '^== exit [1-9]' "$out" >/dev/null; then
  [ "$failed" -gt 0 ] || failed=1
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
