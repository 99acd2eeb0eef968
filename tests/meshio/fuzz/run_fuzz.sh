#!/usr/bin/env bash
# Builds the mesh readers' fuzz target with clang's libFuzzer (plus ASan and
# UBSan) and runs it for a bounded number of inputs, starting from the
# committed corpus. Usage: run_fuzz.sh WORK_DIR [RUNS]
# Exit 0 when the run found nothing; 77 when clang or libFuzzer is missing.
# The mesh readers and the codec only: the STEP, PLC and shapes readers are
# registered by the driver, and the target registers none.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../../fuzz/run_fuzz.sh" --target "$here/fuzz_meshio.cpp" --max-len 8192 --rss-mb 2048 \
    --src 'meshio/*.cpp' --src 'meshio/detail/*.cpp' --src 'codec/*.cpp' --src 'codec/detail/*.cpp' "$@"
