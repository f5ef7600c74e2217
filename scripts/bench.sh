#!/usr/bin/env bash
# Benchmark of the export worker against its floor, and of several workers on
# one server.
#
#   scripts/bench.sh [--check]
#
# Builds the worker and the floor (scripts/build.sh), generates the workloads
# (embedded databases and ERP stand-in folders), then measures build/trelvex
# against build/trelvex_floor (the same statements, commits, ERP calls, files
# and record writes without the worker around them) on the same data, every
# run on a fresh copy of it:
#
# 1. Wall-time pairs: worker, floor, worker, floor ... (BENCH_PAIRS pairs)
#    on the mix workload (forced writes off), the durable one (forced writes
#    on) and the small one (one request). A ratio is the median of the pairs'
#    ratios, printed with its smallest and largest. The first pair of each
#    workload checks that the floor leaves the worker's files byte for byte
#    (the XML files and the ERP stand-in's folder: its journal, documents and
#    state); the benchmark fails when they differ. --check runs only that
#    check, on a small workload.
# 2. Instruction counts (valgrind's callgrind) of the small and mix workloads,
#    and of one order for the start-up, each program's main thread: the
#    worker's count over the floor's, and the part of each that is the
#    Firebird client and engine (bench/instructions.awk).
# 3. Memory: the worker alone on one request of BENCH_SMALL, BENCH_BIG and
#    BENCH_LARGE orders (the small one three times), its peak resident size,
#    and its processor time per order on the big request over the small one.
#    These runs keep their data and the worker's record in memory (BENCH_MEM,
#    a tmpfs), so that they measure the worker and not the disk.
# 4. Scale-out: 1, 2 and 4 workers started together on one private server
#    (scripts/fbserver.sh), on BENCH_SCALE_REQUESTS x BENCH_SCALE_PER orders
#    with the ERP stand-in's import delayed BENCH_SCALE_DELAY seconds per
#    order, BENCH_SCALE_ROUNDS times. Each run is checked afterwards: exactly
#    one document per order in the stand-in's documents file, every item at 2.
#
# Prints tables and, as its last line:
#
#   bench: orders_per_s=N overhead_us=U durable_ratio=R scale_ratio=S peak_rss_mb=M
#          ratio_off=R ratio_off_min=R ratio_off_max=R durable_ratio_min=R durable_ratio_max=R
#          instr_ratio_mix=R instr_ratio_small=R peak_rss_large_mb=M
#          speedup_2=X speedup_2_min=X speedup_2_max=X speedup_4=X speedup_4_min=X speedup_4_max=X
#
# (one line). orders_per_s and overhead_us: the worker's throughput and its
# time per order over the floor's (mix workload, forced writes off, medians of
# the pairs); ratio_off and durable_ratio: worker over floor in wall time,
# forced writes off (mix) and on (durable), with their spread over the pairs;
# instr_ratio_mix and instr_ratio_small: worker over floor in instructions;
# scale_ratio: the worker's processor time per order on the big request over
# the small one (the median of three); peak_rss_mb and peak_rss_large_mb: the
# worker's peak resident size on the big and the large request; speedup_2
# and speedup_4: orders per second of 2 and 4 workers over 1 worker (medians
# of the rounds, with their spread).
#
# BENCH_PAIRS (default 5): pairs per workload. BENCH_WORK: the work folder.
# BENCH_MIX_REQUESTS, BENCH_MIX_PER, BENCH_SYNC_REQUESTS, BENCH_SYNC_PER,
# BENCH_SMALL, BENCH_BIG, BENCH_LARGE, BENCH_SCALE_REQUESTS, BENCH_SCALE_PER,
# BENCH_SCALE_DELAY, BENCH_SCALE_ROUNDS: the workloads. BENCH_MEM: the folder
# of the memory runs (default a new folder in /dev/shm). BENCH_SCALE_HOLD=0:
# no attachment holds the scale-out's database open (bench/scale_out.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
started=$(date +%s)

check=0
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    *) echo "usage: scripts/bench.sh [--check]" >&2; exit 2 ;;
  esac
done

# BENCH_BUILD names a build folder made beforehand (setup is then skipped).
if [ -z "${BENCH_BUILD:-}" ]; then
  TRELVEX_NO_WINDOWS=1 bash scripts/install-deps.sh
  bash scripts/build.sh trelvex trelvex_floor >/dev/null
fi
build=${BENCH_BUILD:-$root/build}
worker=$build/trelvex
floor=$build/trelvex_floor
work=${BENCH_WORK:-$root/build-bench/work}
pairs=${BENCH_PAIRS:-5}
mix_requests=${BENCH_MIX_REQUESTS:-10}
mix_per=${BENCH_MIX_PER:-50}
# With forced writes on, every commit waits for the disk (tens of
# milliseconds per order on a busy machine), so this workload is small.
sync_requests=${BENCH_SYNC_REQUESTS:-5}
sync_per=${BENCH_SYNC_PER:-20}
small=${BENCH_SMALL:-1000}
big=${BENCH_BIG:-20000}
large=${BENCH_LARGE:-100000}
scale_requests=${BENCH_SCALE_REQUESTS:-8}
scale_per=${BENCH_SCALE_PER:-50}
scale_delay=${BENCH_SCALE_DELAY:-0.02}
scale_rounds=${BENCH_SCALE_ROUNDS:-3}
run=$work/run

# shellcheck source=bench/workload.sh
source bench/workload.sh
# shellcheck source=bench/scale_out.sh
source bench/scale_out.sh

die() { echo "bench: $*" >&2; exit 1; }

# The memory runs' folder and the scale-out's server are removed and stopped
# however the benchmark ends.
mem="" server=""
cleanup() {
  if [ -n "$server" ]; then bash scripts/fbserver.sh stop "$server" >/dev/null 2>&1 || true; fi
  if [ -n "$mem" ] && [ -z "${BENCH_MEM:-}" ]; then rm -rf "$mem"; fi
}
trap cleanup EXIT

mkdir -p "$work"
echo "bench: generating workloads in $work" >&2
if [ "$check" = 1 ]; then
  make_workload "$work/check" "$run" 3 7
else
  command -v valgrind >/dev/null || die "valgrind is missing (scripts/install-deps.sh installs it)"
  if [ -n "${BENCH_MEM:-}" ]; then
    mem=$BENCH_MEM
    mkdir -p "$mem"
  elif [ -d /dev/shm ] && [ -w /dev/shm ]; then
    mem=$(mktemp -d /dev/shm/trelvex-bench.XXXXXX)
  else
    mem=$(mktemp -d "$work/mem.XXXXXX")
  fi
  make_workload "$work/mix" "$run" "$mix_requests" "$mix_per"
  make_workload "$work/durable" "$run" "$sync_requests" "$sync_per"
  make_workload "$work/small" "$run" 1 "$small"
  make_workload "$work/one" "$run" 1 1
  make_workload "$mem/small" "$mem/run" 1 "$small"
  make_workload "$mem/big" "$mem/run" 1 "$big"
  make_workload "$mem/large" "$mem/run" 1 "$large"
fi

# A fresh copy of workload folder $1 in run folder $2 with forced writes $3
# (async|sync), flushed to disk so that no earlier write-back lands inside a
# timed run.
prepare() {
  local from=$1 to=$2 mode=$3
  rm -rf "$to"
  mkdir -p "$to/xml"
  cp "$from/retail.fdb" "$to/retail.fdb"
  cp -r "$from/erp" "$to/erp"
  gfix -write "$mode" "$to/retail.fdb" -user SYSDBA -password masterkey
  sync
}

# Items exported in the embedded database $1 (EKSPDETAIL status 2).
exported() {
  isql-fb -q "$1" <<'SQL' | awk 'NF == 1 && $1 ~ /^[0-9]+$/ { print $1 }'
SELECT COUNT(*) FROM EKSPDETAIL WHERE STATUS = 2;
SQL
}

# Fails unless every one of $3 orders was exported in run folder $2 by $1.
expect_exported() {
  local what=$1 dir=$2 expect=$3 done_
  done_=$(exported "$dir/retail.fdb")
  if [ "$done_" != "$expect" ]; then
    echo "bench: $what exported $done_ of $expect orders ($dir)" >&2
    tail -n 20 "$work/$what.err" "$work/$what.out" >&2 2>/dev/null || true
    exit 1
  fi
}

now_ns() { date +%s%N; }

# Program $1 (worker|floor, or a path to a copy of the worker) on run folder
# $2, under the command prefix in the remaining arguments (may be none);
# output in $work/<worker|floor>.out and .err.
start_program() {
  local what=$1 dir=$2
  shift 2
  case $what in
    floor) "$@" "$floor" "$dir/retail.fdb" 1 >"$work/floor.out" 2>"$work/floor.err" ;;
    worker) "$@" "$worker" "-DBPATH=$dir/" -DBFILE=retail.fdb -ID=1 >"$work/worker.out" 2>"$work/worker.err" ;;
    *) "$@" "$what" "-DBPATH=$dir/" -DBFILE=retail.fdb -ID=1 >"$work/worker.out" 2>"$work/worker.err" ;;
  esac
}

# Runs program $1 on workload $2 with forced writes $3, expecting $4 orders
# exported; sets `secs` (wall time) and `rss_kb` (peak resident size).
timed() {
  local what=$1 load=$2 mode=$3 expect=$4 t0 t1
  prepare "$work/$load" "$run" "$mode"
  t0=$(now_ns)
  start_program "$what" "$run" /usr/bin/time -f %M -o "$work/rss"
  t1=$(now_ns)
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')
  rss_kb=$(tail -n 1 "$work/rss")
  expect_exported "$what" "$run" "$expect"
}

# median, smallest and largest of the numbers on standard input.
spread() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) exit 1
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.6f %.6f %.6f\n", m, v[1], v[NR] }'
}

# The files a run leaves, set aside as $work/files-$1: the XML files and the
# ERP stand-in's folder.
keep_files() {
  rm -rf "$work/files-$1"
  mkdir -p "$work/files-$1"
  mv "$run/xml" "$run/erp" "$work/files-$1/"
}

# Fails unless the floor's files are the worker's, byte for byte.
same_files() {
  local load=$1
  if ! diff -r "$work/files-worker" "$work/files-floor" >"$work/files.diff" 2>&1; then
    echo "bench: the floor's files differ from the worker's ($load):" >&2
    head -n 20 "$work/files.diff" >&2
    exit 1
  fi
  echo "bench: $load: the floor's files are the worker's ($(find "$work/files-worker" -type f | wc -l) files)" >&2
}

# Pairs of runs, worker then floor, on workload $1 with forced writes $2 and
# $3 orders; the first pair's files are compared. Sets, from the pairs:
# worker_s and floor_s (median seconds), ratio, ratio_min, ratio_max (worker
# over floor) and over_us (median of the worker's time over the floor's, per
# order).
paired() {
  local load=$1 mode=$2 orders=$3 p w
  : >"$work/pairs"
  for ((p = 1; p <= pairs; p++)); do
    timed worker "$load" "$mode" "$orders"
    w=$secs
    [ "$p" = 1 ] && keep_files worker
    timed floor "$load" "$mode" "$orders"
    if [ "$p" = 1 ]; then
      keep_files floor
      same_files "$load"
    fi
    echo "$w $secs" >>"$work/pairs"
    awk -v w="$w" -v f="$secs" -v l="$load" -v m="$mode" -v p="$p" \
      'BEGIN { printf "bench: %s (%s) pair %d: worker %.3f s, floor %.3f s, ratio %.3f\n", l, m, p, w, f, w / f }' >&2
  done
  read -r worker_s _ _ < <(awk '{ print $1 }' "$work/pairs" | spread)
  read -r floor_s _ _ < <(awk '{ print $2 }' "$work/pairs" | spread)
  read -r ratio ratio_min ratio_max < <(awk '{ print $1 / $2 }' "$work/pairs" | spread)
  read -r over_us _ _ < <(awk -v n="$orders" '{ print ($1 - $2) * 1e6 / n }' "$work/pairs" | spread)
}

if [ "$check" = 1 ]; then
  pairs=1
  paired check async 21
  exit 0
fi

# --- 1. wall-time pairs ------------------------------------------------------

part_started=$started
took=""
# Adds part $1's seconds to the closing line.
part_done() {
  took+="${took:+, }$1 $(($(date +%s) - part_started)) s"
  part_started=$(date +%s)
}
part_done "build and workloads"

pair_row() {  # label orders
  awk -v l="$1" -v n="$2" -v w="$worker_s" -v f="$floor_s" -v o="$over_us" -v r="$ratio" -v a="$ratio_min" -v b="$ratio_max" 'BEGIN {
    printf "%-26s %7d %9.3f %9.3f %10.1f %10.1f %9.1f %7.3f %7.3f %7.3f\n",
      l, n, w, f, w * 1e6 / n, f * 1e6 / n, o, r, a, b }'
}

mix_orders=$((mix_requests * mix_per))
sync_orders=$((sync_requests * sync_per))
paired mix async "$mix_orders"
mix_w=$worker_s mix_over=$over_us ratio_off=$ratio ratio_off_min=$ratio_min ratio_off_max=$ratio_max
mix_row=$(pair_row "${mix_requests}x${mix_per} orders (off)" "$mix_orders")
paired durable sync "$sync_orders"
durable_ratio=$ratio durable_ratio_min=$ratio_min durable_ratio_max=$ratio_max
durable_row=$(pair_row "${sync_requests}x${sync_per} orders (on)" "$sync_orders")
paired small async "$small"
small_row=$(pair_row "1x${small} orders (off)" "$small")
part_done pairs

# --- 2. instruction counts ------------------------------------------------------

# Counts program $1 on workload $2 ($3 orders) under callgrind; sets instr
# (the main thread's instructions), engine (its instructions inside the
# Firebird client and engine) and others (the other threads': the worker's
# watchdog and the engine's own threads, whose ticks depend on time, so they
# are left out of the figure).
counted() {
  local what=$1 load=$2 orders=$3 out=$work/callgrind.$1.$2 f
  prepare "$work/$load" "$run" async
  rm -f "$out" "$out"-*
  start_program "$what" "$run" valgrind --tool=callgrind --separate-threads=yes --dump-instr=no \
    --callgrind-out-file="$out"
  expect_exported "$what" "$run" "$orders"
  read -r instr engine < <(awk -f bench/instructions.awk "$out-01") || die "no profile of $what on $load"
  others=0
  for f in "$out"-*; do
    [ "$f" = "$out-01" ] && continue
    others=$((others + $(awk '/^summary:/ { print $2 }' "$f")))
  done
  echo "bench: $load: $what counted $instr instructions (main thread)" >&2
}

instr_row() {  # label orders instr engine others (of the program), start-up instr
  awk -v l="$1" -v n="$2" -v i="$3" -v e="$4" -v o="$5" -v s="$6" 'BEGIN {
    printf "%-26s %7d %15.0f %8.1f %13.0f %12.0f\n", l, n, i, e * 100 / i, (i - s) / n, o }'
}

counted worker one 1
w_one=$instr w_one_engine=$engine w_one_others=$others
counted floor one 1
f_one=$instr f_one_engine=$engine f_one_others=$others
instr_table=$(
  instr_row "start-up (1 order) worker" 1 "$w_one" "$w_one_engine" "$w_one_others" 0
  instr_row "                   floor" 1 "$f_one" "$f_one_engine" "$f_one_others" 0
)
for load in mix small; do
  if [ "$load" = mix ]; then orders=$mix_orders label="${mix_requests}x${mix_per} orders"; else orders=$small label="1x${small} orders"; fi
  counted worker "$load" "$orders"
  w_instr=$instr
  w_line=$(instr_row "$label worker" "$orders" "$instr" "$engine" "$others" "$w_one")
  counted floor "$load" "$orders"
  f_instr=$instr
  f_line=$(instr_row "$(printf '%*s' ${#label} '') floor" "$orders" "$instr" "$engine" "$others" "$f_one")
  ratio=$(awk -v w="$w_instr" -v f="$f_instr" 'BEGIN { printf "%.4f", w / f }')
  per_order=$(awk -v w="$w_instr" -v f="$f_instr" -v ws="$w_one" -v fs="$f_one" \
    'BEGIN { printf "%.4f", (w - ws) / (f - fs) }')
  instr_table+=$'\n'"$w_line"$'\n'"$f_line   ratio $ratio, per order $per_order"
  if [ "$load" = mix ]; then instr_ratio_mix=$ratio; else instr_ratio_small=$ratio; fi
done

part_done instructions

# --- 3. memory ----------------------------------------------------------------------

# A copy of the worker in the memory folder, so that its record (Journal/
# beside the program) is there too.
mkdir -p "$mem/program"
cp "$worker" "$mem/program/trelvex"
mem_table=""
# The worker alone on memory workload $1 of $2 orders; sets secs (wall),
# cpu (user and system seconds) and rss_kb.
alone() {
  local load=$1 orders=$2 t0 t1
  prepare "$mem/$load" "$mem/run" async
  t0=$(now_ns)
  start_program "$mem/program/trelvex" "$mem/run" /usr/bin/time -f "%M %U %S" -o "$work/rss"
  t1=$(now_ns)
  expect_exported worker "$mem/run" "$orders"
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')
  read -r rss_kb cpu < <(tail -n 1 "$work/rss" | awk '{ printf "%d %.2f\n", $1, $2 + $3 }')
  echo "bench: memory: 1x$orders orders, worker $secs s ($cpu s processor), peak $rss_kb KB" >&2
  mem_table+=$(awk -v n="$orders" -v s="$secs" -v c="$cpu" -v k="$rss_kb" \
    'BEGIN { printf "%-26s %7d %9.3f %8.2f %10.1f %9.1f", "1x" n " orders", n, s, c, c * 1e6 / n, k / 1024 }')$'\n'
}
: >"$work/small-cpu"
for r in 1 2 3; do
  alone small "$small"
  echo "$cpu" >>"$work/small-cpu"
done
read -r small_cpu _ _ < <(spread <"$work/small-cpu")
alone big "$big"
big_cpu=$cpu big_rss_kb=$rss_kb
alone large "$large"
large_rss_kb=$rss_kb
rm -rf "$mem/run" "$mem/program"
part_done memory

# --- 4. scale-out ----------------------------------------------------------------

scale_orders=$((scale_requests * scale_per))
server=$work/server
scale_out_setup "$work/scale" "$work/scale-run" "$server" "$scale_requests" "$scale_per" "$scale_delay"
: >"$work/scale-rounds"
scale_table=""
for ((r = 1; r <= scale_rounds; r++)); do
  line="$r"
  for n in 1 2 4; do
    scale_out_run "$work/scale" "$work/scale-run" "$n" "$scale_requests" "$scale_orders"
    line+=" $scale_secs"
    scale_table+=$(awk -v r="$r" -v n="$n" -v s="$scale_secs" -v o="$scale_orders" -v wc="$scale_worker_cpu" \
      -v sc="$scale_server_cpu" -v busy="$scale_busy" -v ideal="$(awk -v o="$scale_orders" -v d="$scale_delay" -v n="$n" 'BEGIN { print o * d / n }')" \
      'BEGIN { printf "%5d %7d %9.3f %9.1f %9.3f %11.2f %10.2f %10.2f\n", r, n, s, o / s, ideal, wc, sc, busy }')$'\n'
  done
  echo "$line" >>"$work/scale-rounds"
done
bash scripts/fbserver.sh stop "$server" >/dev/null 2>&1 || true
server=""
read -r secs_1 _ _ < <(awk '{ print $2 }' "$work/scale-rounds" | spread)
read -r secs_2 _ _ < <(awk '{ print $3 }' "$work/scale-rounds" | spread)
read -r secs_4 _ _ < <(awk '{ print $4 }' "$work/scale-rounds" | spread)
read -r speedup_2 speedup_2_min speedup_2_max < <(awk '{ print $2 / $3 }' "$work/scale-rounds" | spread)
read -r speedup_4 speedup_4_min speedup_4_max < <(awk '{ print $2 / $4 }' "$work/scale-rounds" | spread)
part_done scale-out

# --- report --------------------------------------------------------------------------

echo
echo "Wall time, worker and floor in turn ($pairs pairs; medians, ratio with its smallest and largest):"
printf "%-26s %7s %9s %9s %10s %10s %9s %7s %7s %7s\n" \
  "workload (forced writes)" orders worker_s floor_s worker_us floor_us over_us ratio min max
echo "$mix_row"
echo "$durable_row"
echo "$small_row"
echo
echo "Instructions (callgrind, main thread; engine: the Firebird client and engine's part;"
echo "per order: after the start-up; other threads: left out of the counts):"
printf "%-26s %7s %15s %8s %13s %12s\n" "workload" orders instructions engine_% per_order other_thr
echo "$instr_table"
echo
echo "Memory, the worker alone (data and record in $(df --output=fstype "$mem" | tail -n 1)):"
printf "%-26s %7s %9s %8s %10s %9s\n" "workload" orders worker_s cpu_s cpu_us rss_mb
printf "%s" "$mem_table"
echo
echo "Scale-out: ${scale_requests}x${scale_per} orders on one server, the ERP's import ${scale_delay} s per order;"
echo "ideal_s: the imports' time shared by the workers; cpu: seconds; busy_cores: cores in use by all processes:"
printf "%5s %7s %9s %9s %9s %11s %10s %10s\n" round workers secs orders_s ideal_s workers_cpu server_cpu busy_cores
printf "%s" "$scale_table"
awk -v a="$secs_1" -v b="$secs_2" -v c="$secs_4" -v o="$scale_orders" 'BEGIN {
  printf "medians: 1 worker %.1f orders/s, 2 workers %.1f, 4 workers %.1f\n", o / a, o / b, o / c }'
if [ -n "$mem" ] && [ -z "${BENCH_MEM:-}" ]; then rm -rf "$mem"; mem=""; fi
echo "(took $(($(date +%s) - started)) s: $took)"
echo

awk -v n="$mix_orders" -v aw="$mix_w" -v over="$mix_over" -v dr="$durable_ratio" -v drn="$durable_ratio_min" \
    -v drx="$durable_ratio_max" -v ro="$ratio_off" -v ron="$ratio_off_min" -v rox="$ratio_off_max" \
    -v s="$small" -v ss="$small_cpu" -v b="$big" -v bs="$big_cpu" -v rss="$big_rss_kb" -v lrss="$large_rss_kb" \
    -v im="$instr_ratio_mix" -v is="$instr_ratio_small" \
    -v s2="$speedup_2" -v s2n="$speedup_2_min" -v s2x="$speedup_2_max" \
    -v s4="$speedup_4" -v s4n="$speedup_4_min" -v s4x="$speedup_4_max" 'BEGIN {
  printf "bench: orders_per_s=%.2f overhead_us=%.2f durable_ratio=%.3f scale_ratio=%.2f peak_rss_mb=%.2f", \
    n / aw, over, dr, (bs / b) / (ss / s), rss / 1024
  printf " ratio_off=%.3f ratio_off_min=%.3f ratio_off_max=%.3f durable_ratio_min=%.3f durable_ratio_max=%.3f", \
    ro, ron, rox, drn, drx
  printf " instr_ratio_mix=%.4f instr_ratio_small=%.4f peak_rss_large_mb=%.2f", im, is, lrss / 1024
  printf " speedup_2=%.2f speedup_2_min=%.2f speedup_2_max=%.2f speedup_4=%.2f speedup_4_min=%.2f speedup_4_max=%.2f\n", \
    s2, s2n, s2x, s4, s4n, s4x }'
