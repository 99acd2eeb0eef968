#!/usr/bin/env bash
# Two builds of korvane on the same whole runs, alternated (A B, then B A,
# ...) so that both see the same spells of a shared machine's load. Each run
# is timed by /usr/bin/time (wall, processor time of every thread, peak
# resident set); the two meshes of a pair are decoded and compared array by
# array (jmsh_arrays_equal.py). Last, per image, the medians of each side and
# the ratios B / A of wall, processor time and peak (the median of the
# rounds' own ratios).
# Usage: bench/pipeline/whole_pairs.sh KORVANE_A KORVANE_B ROUNDS [NAME...]
# (default names: the four benchmark images of shared/data/labels;
# KOR_THREADS in the environment pins the thread count of both sides).
set -euo pipefail
a=${1:?first korvane}; b=${2:?second korvane}; rounds=${3:?rounds}; shift 3
here=$(cd "$(dirname "$0")" && pwd)
data=${KOR_SHARED_DATA:-$here/../../../shared/data}/labels
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(JHU-WhiteMatter-labels-2mm aal mni152-2mm-fast-pveseg cgal-liver)
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
run_one() {  # side, binary, image; appends "wall cpu peak_mb" to $out/<name>.<side>
  local side=$1 bin=$2 image=$3
  /usr/bin/time -f "%e %U %S %M" -o "$out/time" "$bin" -i "$image" -o "$out/$side.jmsh" >"$out/log" 2>&1 ||
    { echo "    $side failed: $(tail -1 "$out/log")"; return 1; }
  read -r secs user sys kb <"$out/time"
  local cpu; cpu=$(echo "$user + $sys" | bc)
  printf '    %s %7.2f s %8.2f cpu-s %6d MB  (load %s)\n' "$side" "$secs" "$cpu" "$((kb / 1024))" \
    "$(cut -d' ' -f1 /proc/loadavg)"
  echo "$secs $cpu $((kb / 1024))" >>"$out/$name.$side"
}
for name in "${names[@]}"; do
  image=$data/$name.nii.gz
  [ -f "$image" ] || { echo "$name: not on this machine"; continue; }
  echo "$name"
  for r in $(seq 1 "$rounds"); do
    order="A B"; [ $((r % 2)) -eq 0 ] && order="B A"
    for side in $order; do
      bin=$a; [ "$side" = B ] && bin=$b
      run_one "$side" "$bin" "$image"
    done
    if /usr/bin/python3 "$here/jmsh_arrays_equal.py" "$out/A.jmsh" "$out/B.jmsh" >"$out/cmp"; then
      echo "    round $r: same mesh arrays"
    else
      echo "    round $r: MESHES DIFFER"; grep -v equal "$out/cmp" | sed 's/^/      /'
    fi
  done
done
echo "image                        A wall  B wall  ratio   A cpu   B cpu  ratio  A MB  B MB  ratio"
for name in "${names[@]}"; do
  [ -f "$out/$name.A" ] && [ -f "$out/$name.B" ] || continue
  /usr/bin/python3 - "$name" "$out/$name.A" "$out/$name.B" <<'EOF'
import statistics, sys
name, fa, fb = sys.argv[1:4]
rows = lambda f: [list(map(float, l.split())) for l in open(f)]
ra, rb = rows(fa), rows(fb)
ma = [statistics.median(c) for c in zip(*ra)]
mb = [statistics.median(c) for c in zip(*rb)]
# The ratio is the median of the rounds' own ratios: a pair shares its spell of load.
rr = [statistics.median(y[i] / x[i] for x, y in zip(ra, rb)) for i in range(3)]
cells = "".join(f" {x:7.2f} {y:7.2f} {r:6.3f}" if i < 2 else f" {x:5.0f} {y:5.0f} {r:6.3f}"
                for i, (x, y, r) in enumerate(zip(ma, mb, rr)))
print(f"{name:28s}{cells}")
EOF
done
