#!/usr/bin/env bash
# korvane --mode cdt --cdt-fill 0 --opt 0 beside tetgen -pQAA on every PLC of
# shared/data/plc (the seeds of the file label and remove compartments in
# both), each run its own process writing its mesh, one thread, pinned to
# one timing core under its lock, the two programs alternated run by run;
# medians of processor time (user + system, to the microsecond: most of
# these runs take a few milliseconds), wall time, peak resident set, tets.
# Usage: bench/plc/plc_cdt_run.sh BUILD_DIR. Settings: KOR_BENCH_PLC_RUNS
# (5), KOR_BENCH_CORE (6; the lock is /tmp/coreN.lock).
set -uo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
data=$(cd "$here/../../../shared/data/plc" 2>/dev/null && pwd) || { echo "shared/data/plc not found"; exit 0; }
exe="$build/driver/korvane"
[ -x "$exe" ] || { echo "korvane not built"; exit 0; }
command -v tetgen >/dev/null || { echo "tetgen not installed"; exit 0; }
runs=${KOR_BENCH_PLC_RUNS:-5}
core=${KOR_BENCH_CORE:-6}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Appends "cpu_s wall_s peak_MB" of one pinned run of a command to file $1
# (bench/plc/child_usage: the child's own use, by wait4); its stderr goes
# to $work/err.
usage="$build/bench/plc/child_usage"
[ -x "$usage" ] || { echo "child_usage not built (a KOR_BENCH build)"; exit 0; }
measure() {
  local into=$1; shift
  flock "/tmp/core$core.lock" taskset -c "$core" "$usage" "$into" "$@" 2>"$work/err"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
column_median() { awk -v c="$2" '{ print $c }' "$1" | median; }

printf "%-28s %-8s %10s %10s %8s %8s\n" plc run cpu_ms wall_ms peak_MB tets
sum_ours=0; sum_tetgen=0
for in in "$data"/*.poly "$data"/*.smesh; do
  name=$(basename "$in")
  cp "$in" "$work/$name"
  rm -f "$work/ours.t" "$work/peer.t"
  for ((r = 0; r < runs; ++r)); do
    rm -f "$work"/*.1.* "$work/o.jmsh"
    KOR_THREADS=1 measure "$work/ours.t" "$exe" --mode cdt --cdt-fill 0 --opt 0 -i "$in" -o "$work/o.jmsh"
    tets=$(sed -n 's/.*-> \([0-9]*\) tets.*/\1/p' "$work/err" | head -1)
    (cd "$work" && measure "$work/peer.t" tetgen -pQAA "$name")
  done
  peer_tets=$(head -1 "$work/${name%.*}.1.ele" 2>/dev/null | awk '{ print $1 }')
  oc=$(column_median "$work/ours.t" 1); ow=$(column_median "$work/ours.t" 2); op=$(column_median "$work/ours.t" 3)
  pc=$(column_median "$work/peer.t" 1); pw=$(column_median "$work/peer.t" 2); pp=$(column_median "$work/peer.t" 3)
  awk -v n="$name" -v t="${tets:-failed}" -v u="${peer_tets:-failed}" -v a="$oc" -v b="$ow" -v c="$op" -v d="$pc" -v e="$pw" -v f="$pp" 'BEGIN {
    printf "%-28s %-8s %10.2f %10.2f %8.1f %8s\n", n, "ours", 1000 * a, 1000 * b, c, t
    printf "%-28s %-8s %10.2f %10.2f %8.1f %8s\n", n, "tetgen", 1000 * d, 1000 * e, f, u
    printf "%-28s %-8s time %.2f, wall %.2f, peak %.2f\n", "", "ratio", (d > 0 ? a / d : 0), (e > 0 ? b / e : 0), (f > 0 ? c / f : 0) }'
  sum_ours=$(awk -v s="$sum_ours" -v a="$oc" 'BEGIN { print s + a }')
  sum_tetgen=$(awk -v s="$sum_tetgen" -v a="$pc" 'BEGIN { print s + a }')
done
awk -v a="$sum_ours" -v b="$sum_tetgen" 'BEGIN { printf "all PLCs: ours %.1f ms, tetgen %.1f ms, ratio %.2f\n", 1000 * a, 1000 * b, (b > 0 ? a / b : 0) }'
echo "runs: $runs, core $core; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
