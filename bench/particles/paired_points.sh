#!/usr/bin/env bash
# Two builds of korvane (or one build two ways) on the same image, run
# alternately, so that a shared machine's load falls on both alike.
# Usage: bench/particles/paired_points.sh ROUNDS IMAGE NAME_A CMD_A NAME_B CMD_B [korvane args...]
# CMD is a korvane binary or a wrapper script that ends in one. Prints per
# run the load average, wall / user / system seconds, peak RSS and the
# "[relax]" line's times, then whether the two node files are identical.
# Example: paired_points.sh 2 /usr/share/mricron/templates/aal.nii.gz \
#   main /work/main/build-bench/driver/korvane ours build-bench/driver/korvane --mode points
set -euo pipefail
rounds=${1:?rounds}; image=${2:?image}; na=${3:?name}; a=${4:?command}; nb=${5:?name}; b=${6:?command}
shift 6
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
for _ in $(seq "$rounds"); do
  for side in a b; do
    if [ $side = a ]; then name=$na; cmd=$a; else name=$nb; cmd=$b; fi
    load=$(cut -d' ' -f1 /proc/loadavg)
    /usr/bin/time -f "%e %U %S %M" -o "$out/time" "$cmd" -i "$image" "$@" -o "$out/$side.jmsh" >"$out/log" 2>&1 || true
    relax=$(grep -E '^\[relax\] [0-9]+ iterations' "$out/log" | sed -E 's/.*\(([0-9]+ ms[^)]*)\).*/\1/' || true)
    read -r wall user sys kb <"$out/time"
    echo "$name: load $load, wall $wall s, user $user s, sys $sys s, peak $((kb / 1024)) MB; relax $relax"
  done
done
if cmp -s "$out/a.jmsh" "$out/b.jmsh"; then echo "node files identical"; else echo "NODE FILES DIFFER"; fi
