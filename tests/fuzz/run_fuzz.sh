#!/usr/bin/env bash
# Builds a libFuzzer target with clang (plus ASan and UBSan) over the given
# sources and runs it for a bounded number of inputs, starting from the
# corpus folder beside the target. The per-target run_fuzz.sh scripts call it.
#
# Usage: run_fuzz.sh --target FILE.cpp --max-len N --rss-mb N
#                    [--exclude REGEX] [--objects DIR] --src GLOB [--src GLOB ...]
#                    WORK_DIR [RUNS]
#   --target   the fuzz entry point; the binary takes its base name and the
#              seed corpus is the "corpus" folder next to it
#   --src      a glob of sources relative to the repository root
#   --exclude  drops the sources whose path matches REGEX
#   --objects  keeps the instrumented objects of the sources in DIR, shared
#              by the targets (most compile the same codec, image and JSON
#              readers) and by runs at the same time: each object is made
#              once, under a lock, and kept while its source is older
# Exit 0 when the run found nothing; 77 when clang or libFuzzer is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
target="" max_len="" rss_mb="" exclude="" objects="" globs=()
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
        --target) target=$2 ;;
        --max-len) max_len=$2 ;;
        --rss-mb) rss_mb=$2 ;;
        --exclude) exclude=$2 ;;
        --objects) objects=$2 ;;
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
# The shared objects are named by the flags without the run's own folder of
# generated text (no shared object includes it), so that later runs find them.
shared_flags="-std=c++20 -O1 -gline-tables-only -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$root"
flags="$shared_flags -I$work/generated"
objects=${objects:-$work/obj}
mkdir -p "$objects" "$work/obj"
srcs=()
for g in "${globs[@]}"; do
    # shellcheck disable=SC2206  # the glob is meant to expand here
    srcs+=("$root"/$g)
done
# The sources, instrumented for coverage, KOR_THREADS at a time (four when
# unset; under ctest each test has its share of the cores). A shared object
# is named by its source's whole path (codec/file_io.cpp and
# volume/detail/file_io.cpp both exist) and a digest of that source, of
# every header of the tree and of the flags, so an edit anywhere makes it
# anew; it is made under its lock and renamed into place whole, so a run
# beside this one waits for it or takes it as made. The entry point and the
# source that includes the OpenCL text made above are compiled per run.
headers=$(find "$root" \( -path "$root/build*" -o -path "$root/tests" \) -prune -o \( -name '*.h' -o -name '*.hpp' \) -type f -print0 |
    sort -z | xargs -0 cat | md5sum | cut -c1-12)
compile() {
    local src=$1 o
    o=$(echo "${src#"$root"/}" | tr / _)
    o=${o%.cpp}
    if [[ $src == "$target" ]] || grep -q kor_cl_embedded "$src"; then
        "$cxx" $flags -fsanitize=fuzzer-no-link -c "$src" -o "$work/obj/$o.o"
        echo "$work/obj/$o.o"
        return
    fi
    o=$objects/$o-$(cat "$src" <(echo "$headers $cxx $shared_flags") | md5sum | cut -c1-12).o
    if [[ ! -s $o ]]; then
        (
            flock 9
            [[ -s $o ]] || { "$cxx" $flags -fsanitize=fuzzer-no-link -c "$src" -o "$o.tmp.$$" && mv -f "$o.tmp.$$" "$o"; }
        ) 9>"$o.lock"
    fi
    echo "$o"
}
export -f compile
export cxx flags shared_flags objects work target root headers
jobs=${KOR_THREADS:-4}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || jobs=4
ls "${srcs[@]}" "$target" | grep -v -e "${exclude:-^$}" |
    xargs -P "$jobs" -I{} bash -c 'compile "$1"' _ {} > "$work/objects.txt"
mapfile -t objs < "$work/objects.txt"
[[ ${#objs[@]} -gt 0 ]] || { echo "run_fuzz.sh: nothing compiled" >&2; exit 1; }
"$cxx" $flags -fsanitize=fuzzer "${objs[@]}" -ldl -lpthread -o "$work/$name"
cd "$work"
"./$name" -runs="$runs" -max_len="$max_len" -seed=1 -rss_limit_mb="$rss_mb" -timeout=10 corpus
