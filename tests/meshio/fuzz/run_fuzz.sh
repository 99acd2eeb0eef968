#!/usr/bin/env bash
# Builds the mesh readers' fuzz target with clang's libFuzzer (plus ASan and
# UBSan) and runs it for a bounded number of inputs, starting from the
# committed corpus. Usage: run_fuzz.sh WORK_DIR [RUNS]
# Exit 0 when the run found nothing; 77 when clang or libFuzzer is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=${1:?work folder}
runs=${2:-20000}
cxx=${CXX_FUZZ:-clang++}
command -v "$cxx" >/dev/null 2>&1 || { echo "no $cxx"; exit 77; }
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    > "$work/probe.cpp"
"$cxx" -fsanitize=fuzzer "$work/probe.cpp" -o "$work/probe" >/dev/null 2>&1 || { echo "no libFuzzer"; exit 77; }
mkdir -p "$work/corpus"
cp "$here"/corpus/* "$work/corpus/" 2>/dev/null || true
flags="-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$root"
mkdir -p "$work/obj"
# The mesh readers and the codec, instrumented for coverage; the hand-offs
# to STEP, PLC and shapes readers link against their current stubs.
ls "$root"/meshio/*.cpp "$root"/meshio/detail/*.cpp "$root"/codec/*.cpp "$root"/codec/detail/*.cpp \
   "$root"/step/*.cpp "$root"/surface/*.cpp "$root"/shapes/*.cpp "$root"/csg/*.cpp "$here/fuzz_meshio.cpp" |
    xargs -P 4 -I{} sh -c "$cxx $flags -fsanitize=fuzzer-no-link -c {} -o \"$work/obj/\$(basename {} .cpp).o\""
"$cxx" $flags -fsanitize=fuzzer "$work"/obj/*.o -ldl -lpthread -o "$work/fuzz_meshio"
cd "$work"
./fuzz_meshio -runs="$runs" -max_len=8192 -seed=1 -rss_limit_mb=2048 -timeout=10 corpus
