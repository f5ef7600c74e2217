#!/usr/bin/env bash
# The Windows program once under Wine on the demo retail database, as
# scripts/demo.sh runs the Linux worker: Trelvex.exe from the package
# (dist/Trelvex-<version>-win32.zip, scripts/package-windows.sh) in a folder
# of its own, a private Firebird server on loopback reached through the
# test-only fbclient.dll forwarder, and the ERP stand-in registered as a COM
# server (OptimaStandin.dll) in a Wine prefix of the demo's own. Then shows
# what happened. Everything lives in demo-win/ (the Wine prefix, the server
# and its database); the server is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

TRELVEX_NO_WINDOWS=0 bash scripts/install-deps.sh
build=${TRELVEX_WIN32_BUILD:-build-win32}
zip_file=$(bash scripts/package-windows.sh | tail -n 1)
# The demo's helpers, never part of the package: the client forwarder and
# the ERP stand-in.
bash scripts/fetch-pugixml.sh >/dev/null
cmake --build "$build" -j"$(nproc)" --target fbclient_forwarder OptimaStandin >/dev/null
build_dir=$(cd "$build" && pwd)

demo=$root/demo-win
[ ! -f "$demo/server/pid" ] || bash scripts/fbserver.sh stop "$demo/server" >/dev/null 2>&1 || true
rm -rf "$demo"
mkdir -p "$demo/program" "$demo/xml" "$demo/optima" "$demo/db"
export WINEPREFIX=$demo/wine WINEDEBUG=-all
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  bash scripts/fbserver.sh stop "$demo/server" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# shellcheck source=lib/databases.sh
source scripts/lib/databases.sh

(cd "$demo/program" && unzip -q "$root/$zip_file" Trelvex.exe)
cp "$build_dir/fbclient-wine/pe/fbclient.dll" "$demo/program/"

db_password=Demo.Sys7
echo "== Starting a private Firebird server"
port=$(bash scripts/fbserver.sh start "$demo/server" "$db_password" vemtux7390)
db_server=127.0.0.1/$port:
db=$db_server$demo/db/retail.fdb
echo "== Creating the demo database $db"
db_create "$demo/db/retail.fdb"
# The shared retail fixture, the demo's own orders and requests, and the
# administrator's password, which the worker reads as PLANER.
db_load "$demo/db/retail.fdb" "$(windows_path "$demo/optima")" "$(windows_path "$demo/xml")" \
  demo-data/fixture.sql demo-data/fixture_konf.sql demo-data/retail_demo.sql demo-data/password.sql

# The ERP stand-in's state, as in the Linux demo.
cp demo-data/optima-sim.json "$demo/optima/optima-sim.json"

echo "== Registering the ERP stand-in (wine regsvr32 OptimaStandin.dll)"
bash scripts/wine-standin.sh register "$WINEPREFIX" "$build_dir/OptimaStandin.dll"
# The Wine server of the registration has no display: the worker's window
# needs one started on the virtual display.
timeout 60 wineserver -w || wineserver -k

# Polish in UTF-8 for the ANSI code page 1250, compiled into the demo's folder.
mkdir -p "$demo/locale"
localedef -i pl_PL -f UTF-8 "$demo/locale/pl_PL.UTF-8" >/dev/null 2>&1 || true

echo
echo "== Queued: request 1 (orders 101 exportable, 102 refused, 103 locked, 999 missing),"
echo "   request 2 (expired), request 3 (incomplete), request 4 (order 104)"
echo
echo "== Running: wine Trelvex.exe -DBHOST=127.0.0.1/$port: -DBPATH=$demo/db/ -DBFILE=retail.fdb -ID=1 -LOGLEVEL=1"
(
  cd "$demo/program"
  # The ANSI code page 1250 of a Polish Windows; the client forwarder's code
  # through WINEDLLPATH.
  LOCPATH=$demo/locale LC_ALL=pl_PL.UTF-8 WINEDLLPATH=$build_dir/fbclient-wine timeout 300 xvfb-run -a \
    wine Trelvex.exe "-DBHOST=127.0.0.1/$port:" "-DBPATH=$demo/db/" -DBFILE=retail.fdb -ID=1 -LOGLEVEL=1 2>&1 |
    tr -d '\r' | grep -v '^X connection to' || true
)
echo "(a Windows program without a console: its records are in the log file at the end)"

show() { db_isql -ch UTF8 "$db" <<SQL
SET LIST $2;
$1
SQL
}
source scripts/lib/demo-report.sh
demo_report "$demo"
echo "== Log file"
log=$(ls "$demo/program/Log/" | tail -n 1)
echo "$log"
iconv -f WINDOWS-1250 -t UTF-8 "$demo/program/Log/$log" | tr -d '\r'
