#!/usr/bin/env bash
# Builds the STEP parser's fuzz target with clang's libFuzzer (plus ASan and
# UBSan) and runs it for a bounded number of inputs, starting from the
# committed corpus. Usage: run_fuzz.sh WORK_DIR [RUNS]
# Exit 0 when the run found nothing; 77 when clang or libFuzzer is missing.
# The target reaches the parser and the entity model only: the geometry and
# triangulation sources (which need the planar CDT, kit and surface code)
# stay out of the build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../../fuzz/run_fuzz.sh" --target "$here/fuzz_step.cpp" --max-len 8192 --rss-mb 2048 \
    --src 'step/kor_sg.cpp' --src 'step/detail/step_parser.cpp' --src 'step/detail/step_model.cpp' "$@"
