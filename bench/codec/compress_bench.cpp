// Compression speed and ratio, own engine against the system zlib, by level
// and thread count, on mesh-like arrays, text and random bytes; checksum
// speed. Run: build-bench/bench/codec/bench_codec (or `make bench`).
// Cases: compress/<engine>/<input>/64MiB/L<level>/t<threads>,
// checksum/<kind>/64MiB/t<threads>. Time is wall time; the CPU column is the
// CPU time of all threads, so on a busy machine CPU(t1) / CPU(tN) still shows
// what the threads cost in extra work.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/checksum.h"
#include "codec/codec.h"
#include "codec/zlib_binding.h"
#include "bench_data.h"

namespace oz = orbasu::zlib;
namespace zd = orbasu::zlib::detail;

namespace {

// 67,108,864 bytes, a multiple of 8, which the eight-byte writes in random_data rely on.
constexpr size_t kSize = 64u << 20;

using Bytes = std::vector<uint8_t>;

Bytes text_data() {
    static const char* words[] = {"mesh", "node", "element", "tetrahedron", "label", "volume",
                                  "the",  "of",   "and",     "surface",     "quality", "radius",
                                  "edge", "face", "region",  "boundary",    "0.25",    "1e-3"};
    std::mt19937 rng(2);
    // Low indices are favoured: word 0 comes up with probability 0.2, word 1 with 0.16, and so on
    // down, which gives the compressor uneven word frequencies.
    std::geometric_distribution<int> pick(0.2);
    Bytes b;
    b.reserve(kSize + 32);
    while (b.size() < kSize) {
        // The distribution has no upper bound, so the cap at 17, the last of the 18 words, keeps
        // the index inside the table. About 2% of the draws land on that last entry.
        const char* w = words[std::min(pick(rng), 17)];
        b.insert(b.end(), w, w + std::strlen(w));
        b.push_back(rng() % 11 == 0 ? '\n' : ' ');
    }
    // The loop can overshoot by part of a word, at most 11 letters and a separator, which the 32
    // spare bytes reserved above absorb. The cut may split the last word.
    b.resize(kSize);
    return b;
}

Bytes random_data() {
    std::mt19937_64 rng(3);
    Bytes b(kSize);
    // Each draw fills eight bytes, so the last write ends exactly at kSize.
    for (size_t i = 0; i < kSize; i += 8) {
        uint64_t v = rng();
        std::memcpy(&b[i], &v, 8);
    }
    return b;
}

const Bytes& input(int which) {
    // The first call builds all three inputs, whichever is asked for, and holds 192 MiB until
    // exit. Callers fetch their input before the timing loop, so this is not measured.
    static const Bytes mesh = codec_bench::mesh_like(kSize, 1), text = text_data(), rnd = random_data();
    return which == 0 ? mesh : which == 1 ? text : rnd;
}

void compress(benchmark::State& st, bool system, int which, int level, int threads) {
    // Without a usable system library the case is reported as skipped, before any input is built,
    // so no other engine's time can appear under the zlib name.
    if (system) {
        zd::libz_load();
        if (!zd::libz().ok || zd::libz_disabled()) {
            st.SkipWithError(("system zlib unavailable: " + zd::libz().error).c_str());
            return;
        }
    }
    const Bytes& in = input(which);
    oz::Options o;
    o.level = level;
    o.threads = threads;
    o.engine = system ? oz::Engine::system : oz::Engine::own;
    uint64_t out_len = 0;
    for (auto _ : st) {
        // The buffer is new in each pass, so allocating the output counts towards the time. Its
        // length is copied out below because the buffer is gone once the pass ends.
        oz::Buffer b;
        if (!zd::compress_mt(in.data(), nullptr, in.size(), b, o, oz::Format::zlib)) {
            st.SkipWithError("compression failed");
            return;
        }
        out_len = b.len;
        benchmark::DoNotOptimize(b.data);
    }
    // Speed counts uncompressed bytes, so levels and engines with different output sizes remain
    // comparable.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
    // Output as a percentage of input: 16 MiB from 64 MiB would show 25, and lower is better.
    st.counters["ratio_pct"] = 100.0 * double(out_len) / double(in.size());
}

void checksum(benchmark::State& st, bool crc, int threads) {
    // Uses the random bytes.
    const Bytes& in = input(2);
    for (auto _ : st) benchmark::DoNotOptimize(zd::checksum(crc, in.data(), in.size(), threads));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
}

// The order must match the index that input() takes, or cases would run under the wrong name.
const char* kInputs[] = {"mesh", "text", "random"};

// Registers 3 inputs * 3 levels * 4 thread counts * 2 engines = 72 compression cases, then 4
// checksum cases.
int register_all() {
    for (int which = 0; which < 3; ++which)
        for (int level : {1, 6, 9})
            for (int threads : {1, 2, 4, 8})
                for (bool system : {false, true}) {
                    std::string name = std::string("compress/") + (system ? "zlib" : "own") + "/" +
                                       kInputs[which] + "/64MiB/L" + std::to_string(level) + "/t" +
                                       std::to_string(threads);
                    benchmark::RegisterBenchmark(name.c_str(), compress, system, which, level, threads)
                        ->Unit(benchmark::kMillisecond)
                        ->MeasureProcessCPUTime()
                        ->UseRealTime()
                        ->MinTime(0.5);
                }
    for (bool crc : {true, false})
        for (int threads : {1, 8})
            benchmark::RegisterBenchmark(
                (std::string("checksum/") + (crc ? "crc32" : "adler32") + "/64MiB/t" + std::to_string(threads)).c_str(),
                checksum, crc, threads)
                ->Unit(benchmark::kMillisecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
    return 0;
}
// Initialising this constant runs the registration before main starts, so the cases are in place
// when the library looks for them.
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
