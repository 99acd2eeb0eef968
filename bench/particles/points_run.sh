#!/usr/bin/env bash
# The volume road (mode points: grid, seeding, relaxation) on one thread and
# on every core, beside CGAL's Mesh_3 whole-image run (cgal_mesh3, criteria
# as in bench/tetra/whole_run.sh: its vertex count within 20 % of our node
# count) on the same label images. Usage: bench/particles/points_run.sh
# BUILD_DIR [NAME...]. Prints per run: wall and CPU seconds, CPU / wall,
# peak RSS, then the run's stage lines (grid, seed, relax with their ms).
# The machine may be shared: compare ratios measured in the same run, and
# read the load average printed first.
set -euo pipefail
build=${1:?build folder}; shift || true
here=$(cd "$(dirname "$0")" && pwd)
templates=/usr/share/mricron/templates
names=("$@"); [ ${#names[@]} -gt 0 ] || names=(JHU-WhiteMatter-labels-2mm aal ch2better)
declare -A extra=([ch2better]="--thresholds 70,100")
declare -A criteria=([JHU-WhiteMatter-labels-2mm]="2.1 0.7 2.1" [aal]="2.2 0.7 2.2")
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
measure() {  # label, then the command
  local label=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$out/time" "$@" >"$out/log" 2>&1 || { echo "$label failed"; tail -3 "$out/log"; return; }
  read -r secs user sys kb <"$out/time"
  awk -v l="$label" -v w="$secs" -v u="$user" -v s="$sys" -v k="$kb" \
    'BEGIN { printf "%-40s %7.1f s wall %7.1f s CPU  x%4.1f  %6.0f MB\n", l, w, u + s, (u + s) / (w > 0 ? w : 1), k / 1024 }'
  grep -E "^\[(grid|seed|relax)\] |vertices" "$out/log" | grep -v "iter " | sed 's/^/    /' || true
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
for name in "${names[@]}"; do
  image=$templates/$name.nii.gz
  [ -f "$image" ] || { echo "$name: not on this machine"; continue; }
  # shellcheck disable=SC2086
  KOR_THREADS=1 measure "$name points, 1 thread" "$build/driver/korvane" -i "$image" ${extra[$name]:-} \
    --mode points -o "$out/p1.jmsh"
  # shellcheck disable=SC2086
  measure "$name points, every core" "$build/driver/korvane" -i "$image" ${extra[$name]:-} \
    --mode points -o "$out/pn.jmsh"
  cmp -s "$out/p1.jmsh" "$out/pn.jmsh" && echo "    same node file on 1 thread and every core" ||
    echo "    NODE FILES DIFFER"
  if [ -n "${criteria[$name]:-}" ] && [ -x "$build/bench/tetra/cgal_mesh3" ]; then
    # shellcheck disable=SC2086
    measure "$name cgal_mesh3 ${criteria[$name]}" "$build/bench/tetra/cgal_mesh3" "$image" "$out/mesh.jmsh" \
      ${criteria[$name]}
  fi
done
