#!/usr/bin/env bash
# Builds the decoder's fuzz target with clang's libFuzzer (plus ASan and
# UBSan) and runs it for a bounded number of inputs, starting from the
# committed corpus. Usage: run_fuzz.sh WORK_DIR [RUNS]
# Exit 0 when the run found nothing; 77 when clang or libFuzzer is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# The codec's sources but the two the decoder never reaches (base64 and the
# file writer: a seventh of the compile).
exec bash "$here/../run_fuzz.sh" --target "$here/fuzz_inflate.cpp" --max-len 8192 --rss-mb 1024 \
    --src 'codec/*.cpp' --src 'codec/detail/*.cpp' --exclude '/\(base64\|file_io\)\.cpp$' "$@"
