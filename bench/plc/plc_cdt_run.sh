#!/usr/bin/env bash
# korvane --mode cdt --cdt-fill 0 --opt 0 beside tetgen -pQAA on every PLC of
# shared/data/plc (the seeds of the file label and remove compartments in
# both), each run its own process: processor time (user + system), peak
# resident set and tets. Usage: bench/plc/plc_cdt_run.sh BUILD_DIR.
set -uo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
data=$(cd "$here/../../../shared/data/plc" 2>/dev/null && pwd) || { echo "shared/data/plc not found"; exit 0; }
exe="$build/driver/korvane"
[ -x "$exe" ] || { echo "korvane not built"; exit 0; }
command -v tetgen >/dev/null || { echo "tetgen not installed"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "user system peak_kB" of a command; its stderr goes to $work/err.
measure() { /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >"$work/out" 2>"$work/err"; cat "$work/time"; }
cpu() { awk '{ printf "%.3f", $1 + $2 }' <<<"$1"; }
peak() { awk '{ printf "%.1f", $3 / 1024 }' <<<"$1"; }

printf "%-28s %-8s %9s %9s %9s\n" plc run cpu_s peak_MB tets
sum_ours=0; sum_tetgen=0
for in in "$data"/*.poly "$data"/*.smesh; do
  name=$(basename "$in")
  t=$(measure "$exe" --mode cdt --cdt-fill 0 --opt 0 -i "$in")
  tets=$(sed -n 's/.*-> \([0-9]*\) tets.*/\1/p' "$work/err" | head -1)
  ours_cpu=$(cpu "$t"); ours_peak=$(peak "$t")
  printf "%-28s %-8s %9s %9s %9s\n" "$name" ours "$ours_cpu" "$ours_peak" "${tets:-failed}"
  cp "$in" "$work/$name"
  t=$(cd "$work" && measure tetgen -pQAA "$name")
  tets=$(head -1 "$work/${name%.*}.1.ele" 2>/dev/null | awk '{ print $1 }')
  printf "%-28s %-8s %9s %9s %9s\n" "$name" tetgen "$(cpu "$t")" "$(peak "$t")" "${tets:-failed}"
  awk -v a="$ours_cpu" -v b="$(cpu "$t")" -v c="$ours_peak" -v d="$(peak "$t")" \
    'BEGIN { printf "%-28s %-8s time %.2f, peak %.2f\n", "", "ratio", (b > 0 ? a / b : 0), (d > 0 ? c / d : 0) }'
  sum_ours=$(awk -v s="$sum_ours" -v a="$ours_cpu" 'BEGIN { print s + a }')
  sum_tetgen=$(awk -v s="$sum_tetgen" -v a="$(cpu "$t")" 'BEGIN { print s + a }')
  rm -f "$work"/*.1.*
done
awk -v a="$sum_ours" -v b="$sum_tetgen" 'BEGIN { printf "all PLCs: ours %.3f s, tetgen %.3f s, ratio %.2f\n", a, b, (b > 0 ? a / b : 0) }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
