#!/usr/bin/env bash
# The device Delaunay (PoCL) against the kit's tetrahedrize and CGAL's
# parallel Delaunay_triangulation_3 on as many threads as PoCL uses, on the
# same points, each build in its own process (wall time, peak memory).
# Usage: bench/device/gdel_run.sh BUILD_DIR
# Inputs: 1 M uniform points, and the relaxed nodes in KOR_BENCH_NODES (a
# mesh file, e.g. what `korvane --mode points` writes) when that is set.
set -uo pipefail
build=${1:?build folder}
exe="$build/bench/device/gdel_build"
[ -x "$exe" ] || { echo "gdel_build not built"; exit 0; }
threads=$(nproc)
inputs=("uniform:1000000")
[ -n "${KOR_BENCH_NODES:-}" ] && inputs+=("$KOR_BENCH_NODES")
field() { sed -n "s/.* $1 \([0-9.]*\).*/\1/p" <<<"$2"; }
for input in "${inputs[@]}"; do
  echo "# $input ($threads threads)"
  cold=$(POCL_KERNEL_CACHE=0 "$exe" gdel "$input" "$threads")
  echo "gdel (PoCL cache cold): $cold"
  gdel=$("$exe" gdel "$input" "$threads"); echo "$gdel"
  kit=$("$exe" kit "$input" "$threads"); echo "$kit"
  cgal=$("$exe" cgal "$input" "$threads"); echo "$cgal"
  g=$(field ms "$gdel"); k=$(field ms "$kit"); c=$(field ms "$cgal")
  awk -v g="$g" -v k="$k" -v c="$c" 'BEGIN { printf "ratio gdel/kit %.2f  gdel/cgal-parallel %.2f\n", g / k, g / c }'
  g=$(field cpu_s "$gdel"); k=$(field cpu_s "$kit"); c=$(field cpu_s "$cgal")
  awk -v g="$g" -v k="$k" -v c="$c" 'BEGIN { printf "processor time gdel/kit %.2f  gdel/cgal-parallel %.2f\n", g / k, g / c }'
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  # The phases of a round, in a run of its own (the profile waits after each phase).
  KOR_GDEL_PROFILE=1 "$exe" gdel "$input" "$threads" 2>&1 | grep "^\[gdel\] ms:"
done
