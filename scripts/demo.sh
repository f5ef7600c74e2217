#!/usr/bin/env bash
# Builds the worker and runs it once on a demo retail database (embedded
# Firebird engine) with the ERP stand-in, then shows what happened.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Only the Linux packages and the worker itself are needed here.
TRELVEX_NO_WINDOWS=1 bash scripts/install-deps.sh
bash scripts/build.sh trelvex >/dev/null

demo=$root/demo
rm -rf "$demo"
mkdir -p "$demo/xml" "$demo/optima"
db=$demo/retail.fdb

# isql warns that DATE is now called TIMESTAMP: that is dialect 1's DATE,
# a date with a time, as the retail database has it.
quiet() { grep -v -e 'DATE data type is now called TIMESTAMP' -e '^-\?SQL warning code = 301' >&2 || true; }
echo "== Creating the demo database $db"
isql-fb -q 2> >(quiet) <<SQL
SET SQL DIALECT 1;
CREATE DATABASE '$db' USER 'SYSDBA' PASSWORD 'masterkey' DEFAULT CHARACTER SET WIN1250;
SQL
isql-fb -q -i sql/retail_schema.sql "$db" 2> >(quiet)
# The shared retail fixture (operators, dictionaries, customers, products and
# configuration 1 pointing at the demo folders), then the demo's own orders
# and requests.
sed -e "s|@ERPDIR@|$demo/optima|g" -e "s|@XMLDIR@|$demo/xml|g" \
  demo-data/fixture.sql demo-data/fixture_konf.sql demo-data/retail_demo.sql > "$demo/data.sql"
isql-fb -q -ch UTF8 -i "$demo/data.sql" "$db" >/dev/null 2> >(quiet)
# The demo's ERP is new on every run, and so is the ledger of what it received.
isql-fb -q "$db" 2> >(quiet) <<SQL
UPDATE EKSPKONF SET DODATKOWE = DODATKOWE || ASCII_CHAR(13) || ASCII_CHAR(10) || 'REJESTR_FOLDER=$demo/Ledger';
COMMIT;
SQL

# The ERP stand-in (the fixture's state): one operator, one known customer,
# the generic product PL and the product group KABLE.
cp demo-data/optima-sim.json "$demo/optima/optima-sim.json"

echo
echo "== Queued: request 1 (orders 101 exportable, 102 refused, 103 locked, 999 missing),"
echo "   request 2 (expired), request 3 (incomplete), request 4 (order 104)"
echo
echo "== Running: build/trelvex -DBPATH=$demo/ -DBFILE=retail.fdb -ID=1 -LOGLEVEL=1"
build/trelvex "-DBPATH=$demo/" -DBFILE=retail.fdb -ID=1 -LOGLEVEL=1

show() { isql-fb -q -ch UTF8 "$db" <<SQL
SET LIST $2;
$1
SQL
}
source scripts/lib/demo-report.sh
demo_report "$demo"
echo "== Log file"
ls build/Log/ | tail -n 1
