#!/usr/bin/env bash
# The whole image-to-mesh run of korvane beside CGAL's Mesh_3 (cgal_mesh3:
# labelled image domain, perturb and exude) on the same images, measured by
# one metric script. Usage: bench/tetra/whole_run.sh BUILD_DIR [NAME...]
# Prints per run: seconds, peak RSS (MB), then mesh_metrics.py's figures:
# tets, min dihedral, % tets under 10 deg, max |volume error| %, % centroid
# label agreement, labels lost, Joe-Liu p5 and median; for korvane also its
# "[tp]" stage times and quality lines; then for both the labels lost by
# voxel class (mesh_metrics.py --lost). CGAL's criteria per image (facet size,
# facet distance, cell size, mm) are chosen so that its vertex count is
# within 20 % of our node count.
set -euo pipefail
build=${1:?build folder}; shift || true
here=$(cd "$(dirname "$0")" && pwd)
data=${KOR_SHARED_DATA:-$here/../../../shared/data}/labels
names=("$@"); [ ${#names[@]} -gt 0 ] || names=(JHU-WhiteMatter-labels-2mm aal mni152-2mm-fast-pveseg cgal-liver)
declare -A criteria=(
  [JHU-WhiteMatter-labels-2mm]="2.1 0.7 2.1"
  [aal]="1.6 0.55 1.6"
  [mni152-2mm-fast-pveseg]="2.1 0.7 2.1"
  [cgal-liver]="1.5 0.5 1.5"
  [inia19-NeuroMaps]="0.6 0.2 0.6"  # by name only: each mesher takes about 20 min
)
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
measure() {  # label, then the command
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$out/time" "$@" >"$out/log" 2>&1 || { echo "$label failed"; tail -3 "$out/log"; return; }
  read -r secs kb <"$out/time"
  printf '%-34s %7.1f s %6.0f MB  %s\n' "$label" "$secs" "$((kb / 1024))" \
    "$(/usr/bin/python3 "$here/mesh_metrics.py" "$image" "$out/mesh.jmsh" | cut -c1-160)"
  echo "    lost: $(/usr/bin/python3 "$here/mesh_metrics.py" --lost "$image" "$out/mesh.jmsh")"
  grep -E "written: |vertices|^\[tp\]|^\[quality\]|^\[smooth\]|^\[opt\]|^\[qual\]  min|labels with a tet" "$out/log" | sed 's/^/    /'
}
echo "run                                   time    peak  tets mindih %<10deg maxvolerr% agree% lost jl-p5 jl-median"
for name in "${names[@]}"; do
  image=$data/$name.nii.gz
  [ -f "$image" ] || { echo "$name: not on this machine"; continue; }
  measure "$name korvane" env KOR_TESS_TIMING=1 "$build/driver/korvane" -i "$image" -o "$out/mesh.jmsh"
  measure "$name cgal ${criteria[$name]}" "$build/bench/tetra/cgal_mesh3" "$image" "$out/mesh.jmsh" ${criteria[$name]}
done
