#!/usr/bin/env bash
# The grid's wide slot smoothing beside scipy's gaussian_filter per label
# (smooth_scipy_run.py) and the kernel g_smooth on the device, 3 alternated
# rounds on the sample atlases that are on the machine. Usage: bench/particles/smooth_run.sh BUILD_DIR
set -uo pipefail
build=${1:?build folder}
exe="$build/driver/korvane"
[ -x "$exe" ] || { echo "korvane not built"; exit 0; }
data=${KOR_SHARED_DATA:-/work/shared/data}
inputs=()
for f in labels/JHU-WhiteMatter-labels-1mm.nii.gz labels/aal.nii.gz labels/cgal-liver.nii.gz; do
  [ -f "$data/$f" ] && inputs+=("$data/$f")
done
[ ${#inputs[@]} -gt 0 ] || { echo "no sample atlases in $data"; exit 0; }
cl=()
[ -x "$build/bench/device/grid_smooth_cl" ] && cl=(--cl "$build/bench/device/grid_smooth_cl")
"$(dirname "$0")/smooth_scipy_run.py" "$exe" 3 "${cl[@]}" "${inputs[@]}"
