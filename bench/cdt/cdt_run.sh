#!/usr/bin/env bash
# korvane --mode cdt beside tetgen on the same surfaces, each run its own
# process: processor time (user + system), wall time (ours on every core,
# tetgen on one) and peak resident set of the whole program, tets and
# Steiner points.
#   constrained only:  --mode cdt --cdt-fill 0 --opt 0   beside  tetgen -pQAA
#   default quality:   --mode cdt                        beside  tetgen -pqQAA
#                      (plus the smallest dihedral angle of each)
# Usage: bench/cdt/cdt_run.sh BUILD_DIR. Surfaces: shared/data samples and
# the region surfaces of --mode surface on the JHU and aal atlases (set
# KOR_BENCH_CDT_QUICK=1 to leave out aal).
set -uo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
data=$(cd "$here/../../../shared/data" 2>/dev/null && pwd) || { echo "shared/data not found"; exit 0; }
exe="$build/driver/korvane"
[ -x "$exe" ] || { echo "korvane not built"; exit 0; }
command -v tetgen >/dev/null || { echo "tetgen not installed"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

inputs=()
for s in elephant.off fandisk.off knot1.off femur.off cheese.off; do inputs+=("$data/surfaces/$s"); done
atlases=(JHU-WhiteMatter-labels-2mm)
[ "${KOR_BENCH_CDT_QUICK:-0}" = 1 ] || atlases+=(aal)
for a in "${atlases[@]}"; do
  "$exe" --mode surface -i "$data/labels/$a.nii.gz" -o "$work/$a.jmsh" >/dev/null 2>&1 && inputs+=("$work/$a.jmsh")
done

# "user system peak_kB wall" of a command; its stderr goes to $work/err.
measure() { /usr/bin/time -f "%U %S %M %e" -o "$work/time" "$@" >"$work/out" 2>"$work/err"; cat "$work/time"; }
cpu() { awk '{ printf "%.2f", $1 + $2 }' <<<"$1"; }
peak() { awk '{ printf "%.1f", $3 / 1024 }' <<<"$1"; }
wall() { awk '{ printf "%.2f", $4 }' <<<"$1"; }

printf "%-28s %-13s %9s %9s %9s %9s %8s %8s\n" surface run cpu_s wall_s peak_MB tets steiner min_dih
for in in "${inputs[@]}"; do
  name=$(basename "$in"); name=${name%.*}
  "$here/surface_to_smesh.py" "$in" "$work/s.smesh" || continue
  points=$(head -1 "$work/s.smesh" | cut -d' ' -f1)
  for mode in constrained quality; do
    if [ $mode = constrained ]; then ours=(--cdt-fill 0 --opt 0); flags=-pQAA; else ours=(); flags=-pqQAA; fi
    t=$(measure "$exe" --mode cdt -i "$in" "${ours[@]}")
    line=$(grep "^\[cdt\]   [0-9]" "$work/err")
    tets=$(sed -n 's/.*-> \([0-9]*\) tets.*/\1/p' <<<"$line")
    steiner=$(sed -n 's/.*; \([0-9]*\) recovery Steiner.*/\1/p' <<<"$line")
    dih=$(sed -n 's/.*min dihedral \([0-9.]*\) deg.*/\1/p' "$work/err")
    printf "%-28s %-13s %9s %9s %9s %9s %8s %8s\n" "$name" "ours" "$(cpu "$t")" "$(wall "$t")" "$(peak "$t")" "$tets" \
      "$steiner" "$dih"
    ours_cpu=$(cpu "$t"); ours_peak=$(peak "$t"); ours_wall=$(wall "$t")
    rm -f "$work"/s.1.*
    t=$(cd "$work" && measure tetgen "$flags" s.smesh)
    tets=$(head -1 "$work/s.1.ele" 2>/dev/null | awk '{ print $1 }')
    nodes=$(head -1 "$work/s.1.node" 2>/dev/null | awk '{ print $1 }')
    dih=$("$here/min_dihedral.py" "$work/s.1" 2>/dev/null)
    printf "%-28s %-13s %9s %9s %9s %9s %8s %8s\n" "$name" "tetgen$flags" "$(cpu "$t")" "$(wall "$t")" "$(peak "$t")" "$tets" \
      "$(( ${nodes:-0} - points ))" "$dih"
    awk -v a="$ours_cpu" -v b="$(cpu "$t")" -v c="$ours_peak" -v d="$(peak "$t")" -v e="$ours_wall" -v f="$(wall "$t")" \
      'BEGIN { printf "%-28s %-13s time %.2f, wall %.2f, peak %.2f\n", "", "ratio", (b > 0 ? a / b : 0), (f > 0 ? e / f : 0),
               (d > 0 ? c / d : 0) }'
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
