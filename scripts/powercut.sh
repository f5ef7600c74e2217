#!/usr/bin/env bash
# Power cuts at random moments of an export run. The database file and the
# worker's program folder (its Journal/, Log/ and anything else it keeps
# beside the program) are on the power-cut file system (tests/powercut), which
# loses every write not yet synced when it is cut; the ERP stand-in's folder
# and the XML folder are not: the ERP keeps its own data.
#
#   scripts/powercut.sh [TRIALS]     TRIALS cuts per mode (default 5)
#
# For each mode, forced writes on (gfix -write sync) and off (async): one run
# without a cut first (its duration sets the range of the cut moments), then
# TRIALS times: a fresh copy of the data, the worker started on the mount,
# killed at a random moment between 0 and 1.2 times that duration (after
# its end when it finished first), the file system cut, unmounted and
# mounted again, and the worker run once more to its end. Each trial then
# counts the documents the ERP received per document number; a number
# received twice is an order imported twice.
#
# Prints one line per trial and ends with
#   powercut: trials=N twice=K sync=a/b async=c/d
# (trials with an order imported twice, per mode). Exits 0 when no order was
# imported twice, 1 when one was, 77 when it cannot run here (needs root,
# /dev/fuse and fusermount3).
#
#   POWERCUT_WORKER    the worker program (default build/trelvex)
#   POWERCUT_WORK      work folder (default build-powercut)
#   POWERCUT_REQUESTS  queued requests (default 4)
#   POWERCUT_ORDERS    orders per request (default 25)
#   POWERCUT_MODES     modes to run (default "sync async")
#   POWERCUT_SEED      seed of the cut moments (default: the time)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
trials=${1:-5}

if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
  echo "powercut: skipped (needs root, /dev/fuse and fusermount3)"
  exit 77
fi

TRELVEX_NO_WINDOWS=1 bash scripts/install-deps.sh
bash scripts/build.sh powercutfs trelvex >/dev/null || exit 1
fs=$root/build/powercutfs
worker=${POWERCUT_WORKER:-$root/build/trelvex}
work=${POWERCUT_WORK:-$root/build-powercut}
requests=${POWERCUT_REQUESTS:-4}
per=${POWERCUT_ORDERS:-25}
modes=${POWERCUT_MODES:-sync async}
RANDOM=${POWERCUT_SEED:-$(date +%s)}

back=$work/back
mnt=$work/mnt
erp=$work/erpside
pid=
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt"; fi
  [ -z "$pid" ] || wait "$pid" 2>/dev/null
}
trap cleanup EXIT
cleanup
rm -rf "$work"
mkdir -p "$work" "$mnt"

# The data every trial starts from: the benchmark's workload (all orders
# exportable, every customer and product known to the ERP), its
# configuration pointing at $erp/erp and $erp/xml.
source bench/workload.sh
make_workload "$work/seed" "$erp" "$requests" "$per" >/dev/null || { echo "powercut: no workload"; exit 1; }
orders=$((requests * per))

mount_fs() {
  "$fs" "$back" "$mnt" -f 2>>"$work/fs.err" &
  pid=$!
  for _ in $(seq 200); do
    mountpoint -q "$mnt" && return 0
    sleep 0.05
  done
  echo "powercut: the file system did not mount"; cat "$work/fs.err"; exit 1
}
unmount_fs() {
  fusermount3 -u "$mnt" || { sleep 1; fusermount3 -u "$mnt"; } || umount -l "$mnt"
  wait "$pid"
  pid=
}

# A fresh copy of the data, the database with forced writes $1; what is
# in the backing folder before the mount counts as durable.
fresh() {
  rm -rf "$back" "$erp"
  mkdir -p "$back/prog" "$erp/xml"
  cp -r "$work/seed/erp" "$erp/erp"
  cp "$work/seed/retail.fdb" "$back/retail.fdb"
  gfix -write "$1" "$back/retail.fdb" -user SYSDBA -password masterkey
  cp "$worker" "$back/prog/"
  sync
}

run_worker() {  # run_worker <output file>
  "$mnt/prog/$(basename "$worker")" "-DBPATH=$mnt/" -DBFILE=retail.fdb -ID=1 >"$1" 2>&1
}

# Documents the ERP received, and how many numbers it received more than once.
received() { grep -c '"NUMER_PELNY"' "$erp/erp/optima-sim-documents.jsonl" 2>/dev/null || echo 0; }
twice() {
  grep -o '"NUMER_PELNY":"[^"]*"' "$erp/erp/optima-sim-documents.jsonl" 2>/dev/null | sort | uniq -d | wc -l
}
item_statuses() {
  isql-fb -q "$back/retail.fdb" -user SYSDBA -password masterkey <<'SQL' 2>/dev/null |
SELECT 'S' || STATUS || '=' || COUNT(*) FROM EKSPDETAIL GROUP BY STATUS;
SQL
    grep -o 'S[0-9]*=[0-9]*' | tr '\n' ' '
}

total=0
bad=0
declare -A mode_bad mode_total
for mode in $modes; do
  mode_bad[$mode]=0
  mode_total[$mode]=0
  # A run without a cut: how long a run takes, and that it imports each
  # order once.
  fresh "$mode"
  mount_fs
  start=$(date +%s%N)
  run_worker "$work/$mode-full.out"
  duration_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  unmount_fs
  echo "powercut: forced writes $mode: a run without a cut takes ${duration_ms} ms," \
    "imports $(received) of $orders orders, $(twice) twice"
  [ "$(received)" -eq "$orders" ] || echo "powercut: WARNING the run without a cut imported $(received) of $orders"

  for trial in $(seq "$trials"); do
    fresh "$mode"
    mount_fs
    cut_ms=$(( (RANDOM * 32768 + RANDOM) % (duration_ms * 12 / 10 + 1) ))
    # In a subshell of its own, so that its kill is not reported here.
    ( run_worker "$work/$mode-$trial-cut.out" ) 2>/dev/null &
    wpid=$!
    sleep "$(printf '%d.%03d' $((cut_ms / 1000)) $((cut_ms % 1000)))"
    if kill -0 "$wpid" 2>/dev/null; then
      pkill -KILL -P "$wpid" 2>/dev/null
      how="killed"
    else
      how="after its end"
    fi
    wait "$wpid" 2>/dev/null
    before=$(received)
    undo=$(tr -d '\n' < "$mnt/.powercut")
    echo cut > "$mnt/.powercut"
    unmount_fs
    mount_fs
    run_worker "$work/$mode-$trial-after.out"
    unmount_fs
    n=$(twice)
    total=$((total + 1))
    mode_total[$mode]=$((mode_total[$mode] + 1))
    if [ "$n" -gt 0 ]; then
      bad=$((bad + 1))
      mode_bad[$mode]=$((mode_bad[$mode] + 1))
      verdict="IMPORTED TWICE: $n"
    else
      verdict="none twice"
    fi
    echo "powercut: forced writes $mode, trial $trial: cut at ${cut_ms} ms ($how; lost: $undo);" \
      "in the ERP before the cut $before, after the next run $(received) of $orders; items $(item_statuses); $verdict"
  done
done

summary="powercut: trials=$total twice=$bad"
for mode in $modes; do summary+=" $mode=${mode_bad[$mode]}/${mode_total[$mode]}"; done
echo "$summary"
[ "$bad" -eq 0 ]
