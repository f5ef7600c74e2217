#!/usr/bin/env bash
# The Linux worker (build/trelvex, with the ERP stand-in built in) on the
# data the Windows program had (mixed-linux.fdb, loaded as mixed.fdb): its
# XML files must be the Windows program's byte for byte, the ERP stand-in's
# files and the database's rows the same, the paths of the XML files aside,
# and its log file's records the same but for the START record's value.
# Prints "== exit <code>" of the Linux worker and "N passed, N failed".
# Started by scripts/test-windows.sh after the programs under Wine.
#
#   scripts/lib/compare-linux.sh ROOT WINEPREFIX
#     ROOT        the test server's folder (scripts/lib/wine-databases.txt)
#     WINEPREFIX  the prefix the Windows program ran in (its log file)
#   TRELVEX_FB_HOST and TRELVEX_FB_PASSWORD name the server, as for the
#   test host.
set -u
cd "$(dirname "$0")/../.."
root=$1
prefix=$2
# shellcheck source=databases.sh
source scripts/lib/databases.sh
db_server=$TRELVEX_FB_HOST
db_password=$TRELVEX_FB_PASSWORD

# Up to date with the sources (nothing to do after scripts/test.sh quick).
bash scripts/build.sh trelvex >/dev/null || { echo "== exit 1 (build/trelvex failed)"; exit 1; }

echo "== Linux worker on the same data"
mkdir -p "$root/linux"
cp build/trelvex "$root/linux/trelvex"
timeout 120 "$root/linux/trelvex" "-DBHOST=$db_server" "-DBPATH=$root/db/" -DBFILE=mixed-linux.fdb \
  -ID=1 -LOGLEVEL=1 >/dev/null
echo "== exit $?"

same=0
differ=0
compare() {
  if cmp -s "$2" "$3"; then same=$((same + 1)); else differ=$((differ + 1)); echo "differs from Linux: $1"; fi
}
compare "the XML files written" <(ls "$root/mixed/xml") <(ls "$root/mixed-linux/xml")
for xml in "$root"/mixed-linux/xml/*.xml; do
  compare "$(basename "$xml")" "$root/mixed/xml/$(basename "$xml")" "$xml"
done
compare optima-sim.json "$root/mixed/optima/optima-sim.json" "$root/mixed-linux/optima/optima-sim.json"
# The XML files by name: Z:\...\101.xml (Z:\\...\\101.xml in JSON) or /.../101.xml.
by_name() { sed -E 's#[^" ]*[\\/]([0-9]+\.xml)#\1#g' "$1"; }
for file in optima-sim-documents.jsonl optima-sim.log; do
  compare "$file" <(by_name "$root/mixed/optima/$file") <(by_name "$root/mixed-linux/optima/$file")
done
rows() {
  db_isql -ch UTF8 "$db_server$root/db/$1.fdb" <<SQL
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
compare "the log file" <(records "$win_log") <(records "$(ls "$root"/linux/Log/*.log | head -n 1)")
if [[ $(rows mixed 2>&1) == *'Eksport zamówienia "ZAM/2026/101"'* ]]; then
  compare "the rows of the database" <(rows mixed 2>&1) <(rows mixed-linux 2>&1)
else
  differ=$((differ + 1))
  echo "no rows read from mixed.fdb"
fi
echo "$same passed, $differ failed"
