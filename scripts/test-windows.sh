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
# tests of a machine without a client still see none. With the ERP stand-in
# registered, the test host runs the whole job (cases "stand-in:"), and the
# Linux worker build/trelvex runs on the same data for a comparison.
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
newdb() {
  local db="127.0.0.1/$port:$fbroot/db/$1.fdb"
  printf "SET SQL DIALECT 1;\nCREATE DATABASE '%s' DEFAULT CHARACTER SET WIN1250;\n" "$db" |
    isql 2> >(quiet) || fail "creating $1.fdb failed"
  isql -i sql/retail_schema.sql "$db" 2> >(quiet) || fail "the schema of $1.fdb failed"
}
load() { isql -ch UTF8 -i "$2" "127.0.0.1/$port:$fbroot/db/$1.fdb" >/dev/null 2> >(quiet) || fail "loading $2 into $1.fdb failed"; }
sed_path() { windows_path "$1" | sed 's/\\/\\\\/g'; }
for file in world nopass; do newdb "$file"; done
sed -e "s|@SYSDBA_PASSWORD@|$sysdba_password|" \
    -e "s|@XMLDIR@|$(sed_path "$fbroot/xml")|g" -e "s|@ERPDIR@|$(sed_path "$fbroot/optima")|g" \
    tests/win32/fbclient/world.sql > "$fbroot/world.sql"
load world "$fbroot/world.sql"

# The ERP stand-in's state in an ERP folder: one operator, the customer
# BAŁTYK, the generic product PL, the group KABLE; $2 is its "fail" map.
standin_state() {
  local fail=${2:-'{}'}
  mkdir -p "$1"
  # The shared fixture's state (demo-data/optima-sim.json) with the calls
  # that are to fail.
  { sed '$d' demo-data/optima-sim.json | sed '$s/$/,/'; printf '  "fail": %s\n}\n' "$fail"; } > "$1/optima-sim.json"
}

# Databases of the runs with the ERP stand-in, each with an ERP folder and an
# XML folder of its own (<root>/<name>/optima, <root>/<name>/xml):
#   fail6, fail72   world.sql, the stand-in refusing the login or the import
#   twins, killed   world.sql and queue.sql (configuration 3, 32 orders)
#   slow            world.sql, the stand-in's import delayed past the limit
#   mixed           the demo data (demo-data/): a request of mixed outcomes;
#                   mixed-linux the same for the Linux worker, whose XML files
#                   and ERP files must come out the same
for name in fail6 fail72 twins killed slow; do
  newdb "$name"
  mkdir -p "$fbroot/$name/xml"
  sed -e "s|@SYSDBA_PASSWORD@|$sysdba_password|" \
      -e "s|@XMLDIR@|$(sed_path "$fbroot/$name/xml")|g" -e "s|@ERPDIR@|$(sed_path "$fbroot/$name/optima")|g" \
      tests/win32/fbclient/world.sql > "$fbroot/$name.sql"
  load "$name" "$fbroot/$name.sql"
done
load twins tests/win32/fbclient/queue.sql
load killed tests/win32/fbclient/queue.sql
standin_state "$fbroot/fail6/optima" '{ "Login": "Nieprawidłowe hasło operatora" }'
standin_state "$fbroot/fail72/optima" '{ "Import.ImportFromFile": "Błąd importu: nieznany kontrahent" }'
standin_state "$fbroot/twins/optima"
standin_state "$fbroot/killed/optima"
standin_state "$fbroot/slow/optima"
password_row="INSERT INTO PARAMETRY (NAME, WARTSTRING, IDREPKOPIE) VALUES ('E_OOU_ICDFRK_SQOLQBGE', '$sysdba_password', GEN_ID(BAZA_NR, 0));"
# The demo's data: the shared fixture, then the demo's orders and requests.
demo_data="demo-data/fixture.sql demo-data/fixture_konf.sql demo-data/retail_demo.sql"
for name in mixed mixed-linux; do
  newdb "$name"
  mkdir -p "$fbroot/$name/xml"
  standin_state "$fbroot/$name/optima"
  if [ "$name" = mixed ]; then
    dir=$(sed_path "$fbroot/$name")
    sed -e "s|@ERPDIR@|$dir\\\\optima|g" -e "s|@XMLDIR@|$dir\\\\xml|g" $demo_data
  else
    sed -e "s|@ERPDIR@|$fbroot/$name/optima|g" -e "s|@XMLDIR@|$fbroot/$name/xml|g" $demo_data
  fi > "$fbroot/$name.sql"
  # The requests' times in whole hundredths of a day before midnight, the
  # same in both databases.
  printf 'SET SQL DIALECT 1;\n%s\n%s\nCOMMIT;\n' "$password_row" \
    "UPDATE EKSPHEAD SET DATA = CAST('TODAY' AS DATE) - CAST(CAST('NOW' AS DATE) - DATA AS NUMERIC(9,2));" \
    >> "$fbroot/$name.sql"
  load "$name" "$fbroot/$name.sql"
done

# Wine loads the placeholder fbclient.dll (copied beside the worker by the
# test host) and finds its code, fbclient.dll.so, through WINEDLLPATH. The
# placeholder is kept out of that folder: Wine would find it there for every
# program, and the tests of a machine without a client would see one.
export WINEDLLPATH=$build_dir/fbclient-wine${WINEDLLPATH:+:$WINEDLLPATH}
export TRELVEX_FBCLIENT
TRELVEX_FBCLIENT=$(windows_path "$build_dir/fbclient-wine/pe/fbclient.dll")
export TRELVEX_FB_HOST="127.0.0.1/$port:" TRELVEX_FB_PATH="$fbroot/db/" TRELVEX_FB_PASSWORD=$sysdba_password
export TRELVEX_FB_ROOT
TRELVEX_FB_ROOT=$(windows_path "$fbroot")

export WINEPREFIX=$prefix WINEDEBUG=-all
# Polish in UTF-8 for the runs under the code page 1250 (the machine need not
# have it: localedef from the locales package writes it into the run's folder).
mkdir -p "$fbroot/locale"
localedef -i pl_PL -f UTF-8 "$fbroot/locale/pl_PL.UTF-8" >/dev/null 2>&1 || fail "localedef pl_PL.UTF-8 failed"
out=$(mktemp "${TMPDIR:-/tmp}/trelvex-wine-out.XXXXXX")
trap 'rm -f "$out"; cleanup' EXIT

# One virtual display and one Wine server for the whole run.
xvfb-run -a bash -c '
  set -u
  build=$1
  out=$2
  root=$3
  standin=$4
  locales=$5
  wineboot -i >/dev/null 2>&1
  run() {
    echo "== $*"
    timeout 300 env ${RUN_ENV:-} wine "$@" 2>&1 | tr -d "\r"
    echo "== exit ${PIPESTATUS[0]}"
  }
  cd "$build"
  {
    run win32_tests.exe
    run test_host.exe Trelvex.exe -stand-in:
    # The ERP stand-in registered last: the tests above expect no ERP. The
    # runs with it under the ANSI code page 1250, as on a Polish Windows
    # (LC_ALL=pl_PL.UTF-8, a locale made for this run: without it Wine
    # gets no UTF-8 for the file names).
    if bash "$root/scripts/wine-standin.sh" register "$WINEPREFIX" "$standin"; then
      run win32_standin_tests.exe
      RUN_ENV="LOCPATH=$locales LC_ALL=pl_PL.UTF-8" run test_host.exe Trelvex.exe stand-in:
    else
      echo "== exit 1 (OptimaStandin.dll did not register)"
    fi
  } | tee "$out"
  wineserver -w
' bash "$build" "$out" "$(pwd)" "$(cd "$build" && pwd)/OptimaStandin.dll" "$fbroot/locale"

# The same data through the Linux worker (build/trelvex, with the ERP
# stand-in built in): its XML files must be the Windows program's byte for
# byte, and the ERP's files and the database's rows the same, the paths of
# the XML files in the documents file aside.
linux_worker=build/trelvex
# Up to date with the sources (nothing to do after scripts/test.sh quick).
linux_built=1
bash scripts/build.sh trelvex >/dev/null || { echo "== exit 1 (build/trelvex failed)" >> "$out"; linux_built=0; }
if [ "$linux_built" = 1 ]; then
  {
    echo "== Linux worker on the same data"
    mkdir -p "$fbroot/linux"
    cp "$linux_worker" "$fbroot/linux/trelvex"
    timeout 120 "$fbroot/linux/trelvex" "-DBHOST=127.0.0.1/$port:" "-DBPATH=$fbroot/db/" -DBFILE=mixed-linux.fdb \
      -ID=1 -LOGLEVEL=1 >/dev/null
    echo "== exit $?"
    same=0
    differ=0
    compare() {
      if cmp -s "$2" "$3"; then same=$((same + 1)); else differ=$((differ + 1)); echo "differs from Linux: $1"; fi
    }
    compare "the XML files written" <(ls "$fbroot/mixed/xml") <(ls "$fbroot/mixed-linux/xml")
    for xml in "$fbroot"/mixed-linux/xml/*.xml; do
      compare "$(basename "$xml")" "$fbroot/mixed/xml/$(basename "$xml")" "$xml"
    done
    compare optima-sim.json "$fbroot/mixed/optima/optima-sim.json" "$fbroot/mixed-linux/optima/optima-sim.json"
    # The XML files by name: Z:\...\101.xml (Z:\\...\\101.xml in JSON) or /.../101.xml.
    by_name() { sed -E 's#[^" ]*[\\/]([0-9]+\.xml)#\1#g' "$1"; }
    for file in optima-sim-documents.jsonl optima-sim.log; do
      compare "$file" <(by_name "$fbroot/mixed/optima/$file") <(by_name "$fbroot/mixed-linux/optima/$file")
    done
    rows() {
      isql -ch UTF8 "127.0.0.1/$port:$fbroot/db/$1.fdb" <<SQL
SET LIST ON;
SELECT ID, IDEKSPHEAD, IDREKORDU, STATUS, STATUSINFO, NUMERDOK FROM EKSPDETAIL ORDER BY ID;
SELECT ID, STATUS, STATUSINFO, CAST(LOG AS VARCHAR(4000)) AS LOG FROM EKSPHEAD ORDER BY ID;
SELECT IDOPERATORA, IDTYPU, IDADRESATA, IDGRUPY, PRIORYTET, IDOBIEKTU, TEMAT, CAST(TRESC AS VARCHAR(4000)) AS TRESC,
  IDTABELI, IDRODZAJU FROM WIADOMOSCI ORDER BY ID;
SELECT ID, STATUS, STAN, DATAAKCEPTACJI FROM ZAMHEAD ORDER BY ID;
SELECT TYPOBIEKTU, IDOBIEKTU FROM BLOKADY ORDER BY IDOBIEKTU;
SQL
    }
    # The log files from the first record on, without their time stamps and
    # the START record's value (the window, or on Linux the process id).
    records() { tail -n +5 "$1" | cut -c25- | tr -d '\r' | sed 's/^START([0-9]*,/START(,/'; }
    win_log=$(find "$prefix/drive_c/users" -path '*/trelvex-host/fb-mieszane-*/Log/*.log' | head -n 1)
    compare "the log file" <(records "$win_log") <(records "$(ls "$fbroot"/linux/Log/*.log | head -n 1)")
    if [[ $(rows mixed 2>&1) == *'Eksport zamówienia "ZAM/2026/101"'* ]]; then
      compare "the rows of the database" <(rows mixed 2>&1) <(rows mixed-linux 2>&1)
    else
      differ=$((differ + 1))
      echo "no rows read from mixed.fdb"
    fi
    echo "$same passed, $differ failed"
  } | tee -a "$out"
fi

# Sum the closing lines of the programs; a program that printed none failed.
passed=0
failed=0
programs=$(grep -ac '^== exit' "$out")
summaries=$(grep -acE '^[0-9]+ passed, [0-9]+ failed$' "$out")
while read -r p _ f _; do
  passed=$((passed + p))
  failed=$((failed + f))
done < <(grep -aE '^[0-9]+ passed, [0-9]+ failed$' "$out")
if [ "$programs" -ne 5 ] || [ "$summaries" -ne 5 ]; then
  echo "test-windows: a test program ended without its summary" >&2
  failed=$((failed + 1))
fi
if grep -aE '^== exit [1-9]' "$out" >/dev/null; then
  [ "$failed" -gt 0 ] || failed=1
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
