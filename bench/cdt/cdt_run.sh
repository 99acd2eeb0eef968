#!/usr/bin/env bash
# korvane --mode cdt beside tetgen on the same surfaces, each run its own
# process, one thread, pinned to one timing core under its lock, the two
# programs alternated run by run; medians of the runs:
#   constrained only:  --mode cdt --cdt-fill 0 --opt 0   beside  tetgen -pQAA
#   default quality:   --mode cdt                        beside  tetgen -pqQAA
# Columns: processor time (user + system), wall time, peak resident set, tets, points
# added to the surface's (recovery Steiner points, fill, refinement), and,
# by one script for both meshes (min_dihedral.py), the smallest dihedral
# angle and the share of tets whose smallest angle is under 10 degrees.
# Both programs write their mesh (ours a JMesh, tetgen .node/.ele).
# Usage: bench/cdt/cdt_run.sh BUILD_DIR. Surfaces: shared/data samples and
# the region surfaces of --mode surface on the JHU and aal atlases.
# Settings: KOR_BENCH_CDT_QUICK=1 leaves out aal, KOR_BENCH_CDT_RUNS (3),
# KOR_BENCH_CORE (6; the lock is /tmp/coreN.lock), KOR_BENCH_CDT_MODES
# ("constrained quality"), KOR_BENCH_CDT_ONLY (names of surfaces to keep),
# KOR_BENCH_CDT_THREADS (1; above 1 ours runs on that many threads, not
# pinned, and the ratio line adds its wall time against tetgen's).
set -uo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
data=$(cd "$here/../../../shared/data" 2>/dev/null && pwd) || { echo "shared/data not found"; exit 0; }
exe="$build/driver/korvane"
[ -x "$exe" ] || { echo "korvane not built"; exit 0; }
command -v tetgen >/dev/null || { echo "tetgen not installed"; exit 0; }
runs=${KOR_BENCH_CDT_RUNS:-3}
core=${KOR_BENCH_CORE:-6}
modes=${KOR_BENCH_CDT_MODES:-constrained quality}
threads=${KOR_BENCH_CDT_THREADS:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

inputs=()
for s in elephant.off fandisk.off knot1.off femur.off cheese.off; do inputs+=("$data/surfaces/$s"); done
atlases=(JHU-WhiteMatter-labels-2mm)
[ "${KOR_BENCH_CDT_QUICK:-0}" = 1 ] || atlases+=(aal)
for a in "${atlases[@]}"; do
  "$exe" --mode surface -i "$data/labels/$a.nii.gz" -o "$work/$a.jmsh" >/dev/null 2>&1 && inputs+=("$work/$a.jmsh")
done

# Appends "cpu_s peak_MB wall_s" of one run of a command to file $1, pinned
# to the timing core under its lock unless $pin is 0; the command's stdout
# and stderr go to $work/out and $work/err.
measure() {
  local into=$1; shift
  if [ "${pin:-1}" = 1 ]; then
    flock "/tmp/core$core.lock" taskset -c "$core" /usr/bin/time -f "%U %S %M %e" -o "$work/time" "$@" \
      >"$work/out" 2>"$work/err"
  else
    /usr/bin/time -f "%U %S %M %e" -o "$work/time" "$@" >"$work/out" 2>"$work/err"
  fi
  awk '{ printf "%.3f %.1f %.3f\n", $1 + $2, $3 / 1024, $4 }' "$work/time" >>"$into"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
column_median() { awk -v c="$2" '{ print $c }' "$1" | median; }

printf "%-28s %-13s %8s %8s %8s %9s %8s %8s %8s\n" surface run cpu_s wall_s peak_MB tets added min_dih "<10deg%"
for in in "${inputs[@]}"; do
  name=$(basename "$in"); name=${name%.*}
  if [ -n "${KOR_BENCH_CDT_ONLY:-}" ] && ! grep -qw "$name" <<<"$KOR_BENCH_CDT_ONLY"; then continue; fi
  "$here/surface_to_smesh.py" "$in" "$work/s.smesh" || continue
  points=$(head -1 "$work/s.smesh" | cut -d' ' -f1)
  for mode in $modes; do
    if [ "$mode" = constrained ]; then ours=(--cdt-fill 0 --opt 0); flags=-pQAA; else ours=(); flags=-pqQAA; fi
    rm -f "$work/ours.t" "$work/peer.t"
    for ((r = 0; r < runs; ++r)); do
      rm -f "$work/o.jmsh" "$work"/s.1.*
      pin=$([ "$threads" = 1 ] && echo 1 || echo 0) KOR_THREADS=$threads measure "$work/ours.t" \
        "$exe" --mode cdt -i "$in" -o "$work/o.jmsh" "${ours[@]}"
      ours_err=$(cat "$work/err")
      (cd "$work" && measure "$work/peer.t" tetgen "$flags" s.smesh)
    done
    tets=$(sed -n 's/.*-> \([0-9]*\) tets.*/\1/p' <<<"$ours_err" | head -1)
    [ "$mode" = quality ] && tets=$(sed -n 's/.*written: [0-9]* nodes, \([0-9]*\) tets.*/\1/p' <<<"$ours_err")
    nodes=$(sed -n 's/.*written: \([0-9]*\) nodes.*/\1/p' <<<"$ours_err")
    read -r dih share < <("$here/min_dihedral.py" "$work/o.jmsh" 2>/dev/null || echo "- -")
    oc=$(column_median "$work/ours.t" 1); op=$(column_median "$work/ours.t" 2); ow=$(column_median "$work/ours.t" 3); od=$dih
    printf "%-28s %-13s %8s %8s %8s %9s %8s %8s %8s\n" "$name" "ours x$threads" "$oc" "$ow" "$op" "$tets" "$(( ${nodes:-0} - points ))" "$dih" "$share"
    tets=$(head -1 "$work/s.1.ele" 2>/dev/null | awk '{ print $1 }')
    nodes=$(head -1 "$work/s.1.node" 2>/dev/null | awk '{ print $1 }')
    read -r dih share < <("$here/min_dihedral.py" "$work/s.1" 2>/dev/null || echo "- -")
    pc=$(column_median "$work/peer.t" 1); pp=$(column_median "$work/peer.t" 2); pw=$(column_median "$work/peer.t" 3)
    printf "%-28s %-13s %8s %8s %8s %9s %8s %8s %8s\n" "$name" "tetgen$flags" "$pc" "$pw" "$pp" "$tets" "$(( ${nodes:-0} - points ))" "$dih" "$share"
    awk -v a="$oc" -v b="$pc" -v c="$op" -v d="$pp" -v e="$od" -v f="$dih" -v q="$mode" -v w="$ow" -v x="$pw" 'BEGIN {
      t = b > 0 ? a / b : 0
      goal = q == "quality" ? sprintf(", goal (time <= 0.8, min dihedral >= tetgen) %s", (t <= 0.8 && e + 0 >= f + 0) ? "met" : "missed") : ""
      printf "%-28s %-13s time %.2f, wall %.2f, peak %.2f%s\n", "", "ratio", t, (x > 0 ? w / x : 0), (d > 0 ? c / d : 0), goal }'
  done
done
echo "runs: $runs, core $core, ours on $threads thread(s)$([ "$threads" = 1 ] || echo ", cores $(nproc)"); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
