#!/usr/bin/env bash
# The whole image-to-mesh run of korvane beside CGAL's Mesh_3 (cgal_mesh3:
# labelled image domain, perturb and exude) on the same images, measured by
# one metric code. Usage: bench/tetra/whole_run.sh BUILD_DIR [NAME...]
# (default: every image of shared/data/labels; KOR_WHOLE_RUN_QUICK=1 runs
# the four benchmark images only). Per image: ours on every core, ours on
# one core and CGAL on one core (both pinned with taskset), each printing
# wall seconds, CPU seconds, peak RSS (MB), then mesh_metrics.py's figures:
# nodes, tets, min dihedral, % tets under 10 deg, max |volume error| %, % centroid
# label agreement, labels lost, Joe-Liu p5 and median; the labels lost by
# voxel class (mesh_metrics.py --lost), the nodes outside the voxel box
# (mesh_metrics.py --outside) and the interface placement
# (mesh_placement: random-point agreement overall, label mean and worst;
# interface distance mean and p95, voxels); for korvane on every core also
# its "[tp]" stage times and quality lines. CGAL's criteria per image
# (facet size, facet distance, cell size, mm) are chosen so that its vertex
# count is near our node count; an image without an entry gets 1.05 times
# its largest voxel edge (distance a third of that). KOR_WHOLE_RUN_CORE
# picks the core of the one-core runs (default 0), so that two runs over
# different images may share the machine; KOR_WHOLE_RUN_LIMIT=SECONDS stops
# each run after that long (reported as "timed out"; default no limit).
set -euo pipefail
build=${1:?build folder}; shift || true
here=$(cd "$(dirname "$0")" && pwd)
data=${KOR_SHARED_DATA:-$here/../../../shared/data}/labels
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  if [ -n "${KOR_WHOLE_RUN_QUICK:-}" ]; then
    names=(JHU-WhiteMatter-labels-2mm aal mni152-2mm-fast-pveseg cgal-liver)
  else
    for f in "$data"/*.nii.gz; do n=$(basename "$f"); names+=("${n%.nii.gz}"); done
  fi
fi
declare -A criteria=(
  [JHU-WhiteMatter-labels-2mm]="2.05 0.683 2.05"
  [aal]="1.6 0.55 1.6"
  [mni152-2mm-fast-pveseg]="2.1 0.7 2.1"
  [cgal-liver]="1.5 0.5 1.5"
  [inia19-NeuroMaps]="0.6 0.2 0.6"  # each mesher takes about 20 min
  [cgal-420]="13.5 4.5 13.5"  # 2 x 2 x 2 voxels of 100 mm: we cut them finer
  [cgal-12323]="12.4 4.13 12.4"
  [cgal-20012323]="13.3 4.43 13.3"
  [cgal-40420]="16.5 5.5 16.5"
)
default_criteria() {
  /usr/bin/python3 -c "import nibabel as nib, sys; v = 1.05 * max(nib.load(sys.argv[1]).header.get_zooms()[:3]); print('%.3g %.3g %.3g' % (v, v / 3, v))" "$1"
}
core=${KOR_WHOLE_RUN_CORE:-0}
limit=()
[ -z "${KOR_WHOLE_RUN_LIMIT:-}" ] || limit=(timeout "$KOR_WHOLE_RUN_LIMIT")
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
measure() {  # label, then the command
  local label=$1; shift
  local rc=0
  /usr/bin/time -f "%e %U %S %M" -o "$out/time" "${limit[@]}" "$@" >"$out/log" 2>&1 || rc=$?
  if [ "$rc" -eq 124 ]; then
    read -r secs user sys kb < <(tail -1 "$out/time")
    echo "$label timed out after $KOR_WHOLE_RUN_LIMIT s ($(echo "$user + $sys" | bc) cpu-s)"; return
  fi
  [ "$rc" -eq 0 ] || { echo "$label failed"; tail -3 "$out/log"; return; }
  read -r secs user sys kb <"$out/time"
  printf '%-40s %7.1f s %7.1f cpu-s %6.0f MB  %s\n' "$label" "$secs" "$(echo "$user + $sys" | bc)" "$((kb / 1024))" \
    "$(/usr/bin/python3 "$here/mesh_metrics.py" "$image" "$out/mesh.jmsh" | cut -c1-160)"
  echo "    lost: $(/usr/bin/python3 "$here/mesh_metrics.py" --lost "$image" "$out/mesh.jmsh")"
  echo "    box: $(/usr/bin/python3 "$here/mesh_metrics.py" --outside "$image" "$out/mesh.jmsh")"
  echo "    placement: $("$build/bench/tetra/mesh_placement" "$image" "$out/mesh.jmsh")"
}
echo "run                                         wall      cpu        peak  nodes tets mindih %<10deg maxvolerr% agree% lost jl-p5 jl-median"
for name in "${names[@]}"; do
  image=$data/$name.nii.gz
  [ -f "$image" ] || { echo "$name: not on this machine"; continue; }
  crit=${criteria[$name]:-$(default_criteria "$image")}
  measure "$name korvane" env KOR_TESS_TIMING=1 "$build/driver/korvane" -i "$image" -o "$out/mesh.jmsh"
  grep -E "written: |vertices|^\[tp\]|^\[quality\]|^\[smooth\]|^\[opt\]|^\[qual\]  min|^\[place\]|labels with a tet" "$out/log" | sed 's/^/    /' || true
  measure "$name korvane 1 core" env KOR_THREADS=1 taskset -c "$core" "$build/driver/korvane" -i "$image" -o "$out/mesh.jmsh"
  measure "$name cgal 1 core $crit" taskset -c "$core" "$build/bench/tetra/cgal_mesh3" "$image" "$out/mesh.jmsh" $crit
done
