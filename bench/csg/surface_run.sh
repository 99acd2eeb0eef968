#!/usr/bin/env bash
# The exact surface end to end beside gmsh's OCC fragment and surface mesh
# on the generated scenes. Usage: bench/csg/surface_run.sh BUILD_DIR
set -euo pipefail
build=${1:?build folder}
exec /usr/bin/python3 "$(dirname "$0")/surface_vs_gmsh.py" "$build/driver/korvane"
