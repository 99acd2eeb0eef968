#!/usr/bin/env bash
# Builds a libFuzzer target with clang (plus ASan and UBSan) over the given
# sources and runs it for a bounded number of inputs, starting from the
# corpus folder beside the target. The per-target run_fuzz.sh scripts call it.
#
# Usage: run_fuzz.sh --target FILE.cpp --max-len N --rss-mb N
#                    [--exclude REGEX] --src GLOB [--src GLOB ...] WORK_DIR [RUNS]
#   --target   the fuzz entry point; the binary takes its base name and the
#              seed corpus is the "corpus" folder next to it
#   --src      a glob of sources relative to the repository root
#   --exclude  drops the sources whose path matches REGEX
# Exit 0 when the run found nothing; 77 when clang or libFuzzer is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
target="" max_len="" rss_mb="" exclude="" globs=()
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
        --target) target=$2 ;;
        --max-len) max_len=$2 ;;
        --rss-mb) rss_mb=$2 ;;
        --exclude) exclude=$2 ;;
        --src) globs+=("$2") ;;
        *) echo "run_fuzz.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
done
[[ -n $target && -n $max_len && -n $rss_mb && ${#globs[@]} -gt 0 ]] ||
    { echo "run_fuzz.sh: --target, --max-len, --rss-mb and --src are required" >&2; exit 2; }
work=${1:?work folder}
runs=${2:-20000}
name=$(basename "$target" .cpp)
cxx=${CXX_FUZZ:-clang++}
command -v "$cxx" >/dev/null 2>&1 || { echo "no $cxx"; exit 77; }
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    > "$work/probe.cpp"
"$cxx" -fsanitize=fuzzer "$work/probe.cpp" -o "$work/probe" >/dev/null 2>&1 || { echo "no libFuzzer"; exit 77; }
mkdir -p "$work/corpus"
cp "$(dirname "$target")"/corpus/* "$work/corpus/" 2>/dev/null || true
# The OpenCL bodies embedded as text, as the build makes them.
mkdir -p "$work/generated"
cl_list=$(ls "$root"/kernels/*.cl | paste -sd '|')
cmake "-DSOURCES=$cl_list" "-DOUT=$work/generated/kor_cl_embedded.h" -P "$root/kernels/embed_cl.cmake" >/dev/null
flags="-std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$root -I$work/generated"
mkdir -p "$work/obj"
srcs=()
for g in "${globs[@]}"; do
    # shellcheck disable=SC2206  # the glob is meant to expand here
    srcs+=("$root"/$g)
done
# The sources, instrumented for coverage, KOR_THREADS at a time (four when
# unset; under ctest each test has its share of the cores); each object is
# named by its whole path (codec/file_io.cpp and volume/detail/file_io.cpp
# both exist).
jobs=${KOR_THREADS:-4}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || jobs=4
ls "${srcs[@]}" "$target" | grep -v -e "${exclude:-^$}" |
    xargs -P "$jobs" -I{} sh -c "o=\$(echo {} | tr / _); $cxx $flags -fsanitize=fuzzer-no-link -c {} -o \"$work/obj/\${o%.cpp}.o\""
"$cxx" $flags -fsanitize=fuzzer "$work"/obj/*.o -ldl -lpthread -o "$work/$name"
cd "$work"
"./$name" -runs="$runs" -max_len="$max_len" -seed=1 -rss_limit_mb="$rss_mb" -timeout=10 corpus
