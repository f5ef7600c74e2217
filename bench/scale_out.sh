# shellcheck shell=bash
# Scale-out of the export benchmark: several workers started together on one
# private Firebird server. Sourced by scripts/bench.sh after bench/workload.sh;
# uses its `work`, `worker` and `die`.
#
# scale_out_setup DIR RUN SERVER REQUESTS ORDERS DELAY
#   Makes the workload in DIR (bench/workload.sh's, with forced writes off,
#   the administrator's password row that the worker reads as PLANER, and the
#   ERP stand-in's import delayed DELAY seconds per order), and starts a
#   private server in SERVER (scripts/fbserver.sh); sets scale_port.
# scale_out_run DIR RUN N REQUESTS ORDERS
#   Starts N workers together on a fresh copy of DIR in RUN, through the
#   server, and waits for all of them. Meanwhile one idle attachment keeps
#   the database open, as the shop's own programs do: attachments that reach
#   a server together while it opens or closes the database wait a whole
#   second there (measured: 1.1 s instead of 0.1 s for two of four), and the
#   worker attaches twice (the password look-up, then its work). With
#   BENCH_SCALE_HOLD=0 nothing holds it. Fails unless every order has exactly
#   one document in the stand-in's documents file and every item and request
#   has status 2. Sets scale_secs (from the start of the first to the end of
#   the last), scale_worker_cpu and scale_server_cpu (seconds of processor
#   time) and scale_busy (cores in use on the machine meanwhile, by any
#   process).

scale_password=Bench.Sys7
# The password of PLANER, the user the worker reads the administrator's
# password as.
scale_planer_password=vemtux7390

scale_out_setup() {
  local dir=$1 run=$2 server=$3 requests=$4 per=$5 delay=$6 state
  make_workload "$dir" "$run" "$requests" "$per"
  sed "s|@SYSDBA_PASSWORD@|$scale_password|" demo-data/password.sql | isql-fb -q "$dir/retail.fdb"
  gfix -write async "$dir/retail.fdb" -user SYSDBA -password masterkey
  # The delay map beside the state's lists (the file ends with its closing
  # brace on a line of its own).
  state=$dir/erp/optima-sim.json
  { sed '$d' "$state" | sed '$s/$/,/'; printf '  "delay": { "Import.ImportFromFile": %s }\n}\n' "$delay"; } \
    >"$state.new"
  mv "$state.new" "$state"
  bash scripts/fbserver.sh stop "$server" >/dev/null 2>&1 || true
  scale_port=$(bash scripts/fbserver.sh start "$server" "$scale_password" "$scale_planer_password") ||
    die "the private server did not start"
  scale_server_pid=$(cat "$server/pid")
}

# Processor ticks of process $1 (user and system).
scale_process_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Busy processor ticks of the machine (all but idle and waiting for the disk).
scale_machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }

scale_isql() {
  isql-fb -q -user SYSDBA -password "$scale_password" "127.0.0.1/$scale_port:$1"
}

# An attachment to database $1 held open, idle and without a transaction,
# until scale_release; returns once it is made.
scale_hold() {
  local i
  rm -f "$work/scale-hold" "$work/scale-hold.out"
  mkfifo "$work/scale-hold"
  scale_isql "$1" <"$work/scale-hold" >"$work/scale-hold.out" 2>&1 &
  scale_holder=$!
  exec 7>"$work/scale-hold"
  printf 'SELECT 12345 FROM RDB$DATABASE;\nCOMMIT;\n' >&7
  for ((i = 0; i < 300; i++)); do
    grep -q 12345 "$work/scale-hold.out" && return 0
    kill -0 "$scale_holder" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/scale-hold.out" >&2
  die "the attachment that holds the database open did not come"
}

scale_release() {
  exec 7>&-
  wait "$scale_holder" || true
  rm -f "$work/scale-hold"
}

scale_out_run() {
  local dir=$1 run=$2 n=$3 requests=$4 orders=$5 i t0 t1 s0 s1 m0 m1 hz pids=() counts
  rm -rf "$run"
  mkdir -p "$run/xml"
  cp "$dir/retail.fdb" "$run/retail.fdb"
  cp -r "$dir/erp" "$run/erp"
  sync
  [ "${BENCH_SCALE_HOLD:-1}" = 0 ] || scale_hold "$run/retail.fdb"
  hz=$(getconf CLK_TCK)
  rm -f "$work"/scale-time.*
  s0=$(scale_process_ticks "$scale_server_pid")
  m0=$(scale_machine_ticks)
  t0=$(date +%s%N)
  for ((i = 1; i <= n; i++)); do
    /usr/bin/time -f "%U %S" -o "$work/scale-time.$i" "$worker" "-DBHOST=127.0.0.1/$scale_port:" "-DBPATH=$run/" \
      -DBFILE=retail.fdb -ID=1 >"$work/scale-worker.$i.out" 2>&1 &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || die "a worker of $n failed"; done
  t1=$(date +%s%N)
  s1=$(scale_process_ticks "$scale_server_pid")
  m1=$(scale_machine_ticks)
  [ "${BENCH_SCALE_HOLD:-1}" = 0 ] || scale_release
  scale_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')
  scale_worker_cpu=$(cat "$work"/scale-time.* | awk '{ s += $1 + $2 } END { printf "%.2f", s }')
  scale_server_cpu=$(awk -v a="$s0" -v b="$s1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')
  scale_busy=$(awk -v a="$m0" -v b="$m1" -v hz="$hz" -v s="$scale_secs" 'BEGIN { printf "%.2f", (b - a) / hz / s }')

  # Exactly one document per order: the documents file names each order's
  # number (Z:ZAM/2026/<order>) once, and no other.
  if ! awk -v n="$orders" '
      match($0, /"NUMER_PELNY":"Z:ZAM\/2026\/[0-9]+"/) {
        id = substr($0, RSTART + 26, RLENGTH - 27) + 0
        if (id < 1 || id > n) { print "an unknown order " id; bad = 1 }
        if (++seen[id] == 2) { print "order " id " imported more than once"; bad = 1 }
        lines++
        next
      }
      { print "a document without its number: " $0; bad = 1 }
      END {
        for (i = 1; i <= n; i++) if (!(i in seen)) { print "order " i " not imported"; bad = 1; break }
        if (lines != n) { print lines " documents for " n " orders"; bad = 1 }
        exit bad
      }' "$run/erp/optima-sim-documents.jsonl" >"$work/scale-check" 2>&1; then
    cat "$work/scale-check" >&2
    die "scale-out with $n workers: the documents are not one per order"
  fi
  counts=$(scale_isql "$run/retail.fdb" <<'SQL' | awk 'NF == 4 && $1 ~ /^[0-9]+$/ { print $1, $2, $3, $4 }'
SELECT (SELECT COUNT(*) FROM EKSPDETAIL WHERE STATUS = 2), (SELECT COUNT(*) FROM EKSPDETAIL),
  (SELECT COUNT(*) FROM EKSPHEAD WHERE STATUS = 2), (SELECT COUNT(*) FROM EKSPHEAD) FROM RDB$DATABASE;
SQL
  )
  if [ "$counts" != "$orders $orders $requests $requests" ]; then
    tail -n 5 "$work"/scale-worker.*.out >&2
    die "scale-out with $n workers: items at 2, items, requests at 2, requests: $counts (expected $orders $orders $requests $requests)"
  fi
  echo "bench: scale-out: $n workers, $orders orders in $scale_secs s, one document each, every item at 2" >&2
}
