#!/usr/bin/env bash
# The volume road (mode points: grid, seeding, relaxation) on one thread and
# on every core, beside CGAL's Mesh_3 whole-image run (cgal_mesh3, criteria
# chosen so that its vertex count is within 20 % of our node count) on the
# same label images. Usage: bench/particles/points_run.sh BUILD_DIR [NAME...].
# Prints per run: wall and CPU seconds, CPU / wall, peak RSS, then per stage
# line its wall (the stage's own ms) and the CPU the process spent in it
# (stage_times.py), and the relaxation's CPU per node and iteration.
# The machine may be shared: compare ratios measured in the same run, and
# read the load average printed before each run.
set -euo pipefail
build=${1:?build folder}; shift || true
here=$(cd "$(dirname "$0")" && pwd)
templates=/usr/share/mricron/templates
names=("$@"); [ ${#names[@]} -gt 0 ] || names=(JHU-WhiteMatter-labels-2mm aal ch2better)
declare -A extra=([ch2better]="--thresholds 70,100")
# facet size, facet distance, cell size (mm): JHU 2 mm gives 21 k vertices
# (ours 23 k nodes), aal 303 k (ours 314 k)
declare -A criteria=([JHU-WhiteMatter-labels-2mm]="2.1 0.7 2.1" [aal]="1.6 0.55 1.6")
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
load() { echo "  (load average $(cut -d' ' -f1-3 /proc/loadavg))"; }
echo "$(nproc) cores"
for name in "${names[@]}"; do
  image=$templates/$name.nii.gz
  [ -f "$image" ] || { echo "$name: not on this machine"; continue; }
  load
  # shellcheck disable=SC2086
  KOR_THREADS=1 "$here/stage_times.py" "$name points, 1 thread" "$build/driver/korvane" -i "$image" \
    ${extra[$name]:-} --mode points -o "$out/p1.jmsh" || true
  load
  # shellcheck disable=SC2086
  "$here/stage_times.py" "$name points, every core" "$build/driver/korvane" -i "$image" ${extra[$name]:-} \
    --mode points -o "$out/pn.jmsh" || true
  if [ ! -s "$out/p1.jmsh" ] || [ ! -s "$out/pn.jmsh" ]; then
    echo "    (a run failed: no node files to compare)"
  elif cmp -s "$out/p1.jmsh" "$out/pn.jmsh"; then
    echo "    same node file on 1 thread and every core"
  else
    echo "    NODE FILES DIFFER"
  fi
  rm -f "$out/p1.jmsh" "$out/pn.jmsh"
  if [ -n "${criteria[$name]:-}" ] && [ -x "$build/bench/tetra/cgal_mesh3" ]; then
    load
    KOR_STAGE_LOG="$out/cgal.log" "$here/stage_times.py" "$name cgal_mesh3 ${criteria[$name]} (whole mesh)" \
      "$build/bench/tetra/cgal_mesh3" "$image" "$out/mesh.jmsh" ${criteria[$name]} || true
    grep -i "vertices" "$out/cgal.log" | sed 's/^/    /' || true
  fi
done
