#!/usr/bin/env bash
# Builds the probability-map readers' fuzz target with clang's libFuzzer
# (plus ASan and UBSan) and runs it for a bounded number of inputs, starting
# from the committed corpus. Usage: run_fuzz.sh WORK_DIR [RUNS]
# Exit 0 when the run found nothing; 77 when clang or libFuzzer is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../run_fuzz.sh" --target "$here/fuzz_tpm.cpp" --max-len 16384 --rss-mb 1024 \
    --src 'volume/*.cpp' --src 'volume/detail/*.cpp' --src 'codec/*.cpp' --src 'codec/detail/*.cpp' \
    --src 'meshio/*.cpp' --src 'meshio/detail/*.cpp' "$@"
