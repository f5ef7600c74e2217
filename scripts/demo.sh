#!/usr/bin/env bash
# Builds the worker and runs it once on a demo retail database with the ERP
# stand-in, then shows what happened.
#
#   scripts/demo.sh          the database opened by the embedded engine
#                            (Firebird 3, this machine's packages)
#   scripts/demo.sh --fb4    the database on a private Firebird 4 server on
#                            loopback (Debian 13's, in the root of
#                            scripts/fb4-root.sh, made first when missing),
#                            with its default configuration; the same rows,
#                            files and log
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

fb4=0
case "${1:-}" in
  "") ;;
  --fb4) fb4=1 ;;
  *) echo "usage: scripts/demo.sh [--fb4]" >&2; exit 2 ;;
esac

# Only the Linux packages and the worker itself are needed here.
TRELVEX_NO_WINDOWS=1 bash scripts/install-deps.sh
bash scripts/build.sh trelvex >/dev/null

demo=$root/demo
[ ! -f "$demo/server/pid" ] || bash scripts/fbserver.sh stop "$demo/server" >/dev/null 2>&1 || true
rm -rf "$demo"
mkdir -p "$demo/xml" "$demo/optima"
db=$demo/retail.fdb

# isql warns that DATE is now called TIMESTAMP: that is dialect 1's DATE,
# a date with a time, as the retail database has it.
quiet() { grep -v -e 'DATE data type is now called TIMESTAMP' -e '^-\?SQL warning code = 301' >&2 || true; }
# The shared retail fixture (operators, dictionaries, customers, products and
# configuration 1 pointing at the demo folders), then the demo's own orders
# and requests.
# The demo's ERP is new on every run, and so is the ledger of what it received.
printf "UPDATE EKSPKONF SET DODATKOWE = DODATKOWE || ASCII_CHAR(13) || ASCII_CHAR(10) || 'REJESTR_FOLDER=%s/Ledger';\nCOMMIT;\n" \
  "$demo" > "$demo/ledger.sql"
data=(demo-data/fixture.sql demo-data/fixture_konf.sql demo-data/retail_demo.sql "$demo/ledger.sql")
if [ "$fb4" = 0 ]; then
  echo "== Creating the demo database $db"
  isql-fb -q 2> >(quiet) <<SQL
SET SQL DIALECT 1;
CREATE DATABASE '$db' USER 'SYSDBA' PASSWORD 'masterkey' DEFAULT CHARACTER SET WIN1250;
SQL
  isql-fb -q -i sql/retail_schema.sql "$db" 2> >(quiet)
  sed -e "s|@ERPDIR@|$demo/optima|g" -e "s|@XMLDIR@|$demo/xml|g" "${data[@]}" > "$demo/data.sql"
  isql-fb -q -ch UTF8 -i "$demo/data.sql" "$db" >/dev/null 2> >(quiet)
  switches=("-DBPATH=$demo/" -DBFILE=retail.fdb -ID=1 -LOGLEVEL=1)
  show() { isql-fb -q -ch UTF8 "$db" <<SQL
SET LIST $2;
$1
SQL
  }
else
  # The server sees the demo folder at its own path; it is stopped at the
  # end. The worker reads the administrator's password as PLANER
  # (demo-data/password.sql), as against a shop's server.
  trap 'bash scripts/fbserver.sh stop "$demo/server" >/dev/null 2>&1 || true' EXIT
  db_password=Demo.Sys7
  echo "== Starting a private Firebird 4 server"
  port=$(TRELVEX_FB_VERSION=4 TRELVEX_FB_SHARE=$demo bash scripts/fbserver.sh start "$demo/server" "$db_password" vemtux7390)
  db_server=127.0.0.1/$port:
  # shellcheck source=lib/databases.sh
  source scripts/lib/databases.sh
  echo "== Creating the demo database $db_server$db"
  db_create "$db"
  db_load "$db" "$demo/optima" "$demo/xml" "${data[@]}" demo-data/password.sql
  switches=("-DBHOST=$db_server" "-DBPATH=$demo/" -DBFILE=retail.fdb -ID=1 -LOGLEVEL=1)
  show() { db_isql -ch UTF8 "$db_server$db" <<SQL
SET LIST $2;
$1
SQL
  }
fi

# The ERP stand-in (the fixture's state): one operator, one known customer,
# the generic product PL and the product group KABLE.
cp demo-data/optima-sim.json "$demo/optima/optima-sim.json"

echo
echo "== Queued: request 1 (orders 101 exportable, 102 refused, 103 locked, 999 missing),"
echo "   request 2 (expired), request 3 (incomplete), request 4 (order 104)"
echo
echo "== Running: build/trelvex ${switches[*]}"
build/trelvex "${switches[@]}"

source scripts/lib/demo-report.sh
demo_report "$demo"
echo "== Log file"
ls build/Log/ | tail -n 1
