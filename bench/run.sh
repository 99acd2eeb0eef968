#!/usr/bin/env bash
# Runs every benchmark program of a build and writes one JSON file each to
# <build>/bench-results/. Usage: bench/run.sh BUILD_DIR [benchmark flags...]
set -euo pipefail
build=${1:?build folder}; shift || true
mkdir -p "$build/bench-results"
found=0
for exe in "$build"/bench/*/bench_*; do
  [ -x "$exe" ] || continue
  found=1
  name=$(basename "$exe")
  echo "== $name"
  "$exe" --benchmark_out="$build/bench-results/$name.json" --benchmark_out_format=json "$@"
done
[ $found -eq 1 ] || echo "no benchmark programs built"
# Whole runs beside peer programs (scripts that take the build folder).
for script in "$(dirname "$0")"/*/*_run.sh; do
  [ -x "$script" ] || continue
  echo "== $(basename "$(dirname "$script")")/$(basename "$script")"
  "$script" "$build" | tee "$build/bench-results/$(basename "$(dirname "$script")")_$(basename "$script" .sh).txt"
done
