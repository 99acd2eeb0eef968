#!/usr/bin/env bash
# Two builds of korvane mesh the sample volumes of the grid stages (JHU 2 mm,
# aal, cgal-liver, ch2bet with thresholds, the 2 mm tissue map) with the same
# options; for each: the decoded arrays of the two meshes
# (jmsh_arrays_equal.py), the grid dumps (sizes and grades) byte for byte,
# and the "[grid]" line, the overflow warning and the "[gridprof]" stage
# names of both sides. Exits 1 when anything differs.
# Usage: bench/particles/same_mesh.sh KORVANE_A KORVANE_B [korvane options...]
# (e.g. --thick 2 --preserve 0.05 --isize 0.9 to reach every size-field body)
set -uo pipefail
a=${1:?first korvane}; b=${2:?second korvane}; shift 2
here=$(cd "$(dirname "$0")" && pwd)
data=${KOR_SHARED_DATA:-/work/shared/data}
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
cases=(
  "jhu2mm|labels/JHU-WhiteMatter-labels-2mm.nii.gz|"
  "aal|labels/aal.nii.gz|"
  "liver|labels/cgal-liver.nii.gz|"
  "ch2bet|gray/ch2bet.nii.gz|--thresholds 40,80,100"
  "tpm2mm|tpm/mni152-2mm-fast-pve-csf-gm-wm.nii.gz|"
)
# The lines that must not change: [grid] without its time, the overflow
# warning, the names of the profiled stages.
grid_lines() {
  grep -E '^\[grid\]|overflow|^\[gridprof\]' "$1" | sed -E 's/ \([0-9]+ ms\)$//; s/^(\[gridprof\] \S+)\s+[0-9]+ ms$/\1/'
}
bad=0
for c in "${cases[@]}"; do
  IFS='|' read -r name file extra <<<"$c"
  [ -f "$data/$file" ] || { echo "$name: $file missing, skipped"; continue; }
  for side in A B; do
    bin=$a; [ "$side" = B ] && bin=$b
    # shellcheck disable=SC2086
    KOR_GRID_PROFILE=1 "$bin" -i "$data/$file" $extra "$@" -o "$out/$side.$name.jmsh" \
      --dump-grid "$out/$side.$name.grid.bjd" 2>"$out/$side.$name.err" >/dev/null ||
      { echo "$name: side $side failed ($?)"; tail -3 "$out/$side.$name.err"; bad=1; continue 2; }
  done
  verdict=$("$here/../pipeline/jmsh_arrays_equal.py" "$out/A.$name.jmsh" "$out/B.$name.jmsh" | tail -1)
  grid=same; cmp -s "$out/A.$name.grid.bjd" "$out/B.$name.grid.bjd" || grid=DIFFERENT
  lines=same; [ "$(grid_lines "$out/A.$name.err")" = "$(grid_lines "$out/B.$name.err")" ] || lines=DIFFERENT
  stages=$(grep -c '^\[gridprof\]' "$out/B.$name.err")
  echo "$name: mesh $verdict; grid dump $grid; [grid]/overflow/[gridprof] lines $lines ($stages stages)"
  [ "$verdict" = "same arrays" ] && [ $grid = same ] && [ $lines = same ] && [ "$stages" = 6 ] || bad=1
done
[ $bad = 0 ] && echo "all the same" || echo "DIFFERENCES"
exit $bad
