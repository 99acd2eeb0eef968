#!/usr/bin/env bash
# Two builds of korvane on one input, run alternately (A B A B ...) so that
# both see the same spells of a shared machine's load; each run through
# stage_times.py (per stage wall and processor time, peak memory, processor
# time per node and iteration of the relaxation), and the node files of each
# pair compared byte for byte.
# Usage: bench/particles/pair_compare.sh KORVANE_A KORVANE_B IMAGE ROUNDS [korvane options...]
# (KOR_THREADS in the environment pins the thread count of both.)
set -euo pipefail
a=${1:?first korvane}; b=${2:?second korvane}; image=${3:?image}; rounds=${4:?rounds}; shift 4
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
for r in $(seq 1 "$rounds"); do
  for side in A B; do
    bin=$a; [ "$side" = B ] && bin=$b
    echo "  (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    "$here/stage_times.py" "round $r $side" "$bin" -i "$image" --mode points -o "$out/$side.jmsh" "$@" || true
  done
  if cmp -s "$out/A.jmsh" "$out/B.jmsh"; then echo "    round $r: same node file"; else echo "    round $r: NODE FILES DIFFER"; fi
done
