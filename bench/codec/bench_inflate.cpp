// Decompression speed, own decoder against the system zlib, serial against
// split over threads, on 64 MiB of mesh-like data compressed two ways: by
// the codec's own chunked compressor (a full-flush marker every 4 MiB, so
// the decode splits) and by the gzip program (one stream, no markers, so
// the decode stays serial whatever the thread count).
// Run: build-bench/bench/codec/bench_codec --benchmark_filter=inflate/
// Cases: inflate/<engine>/<stream>/64MiB/t<threads>; MB/s of decoded bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/process_cpu.h"
#include "bench_data.h"
#include "codec/codec.h"
#include "codec/inflate.h"
#include "codec/zlib_binding.h"

namespace {

namespace oz = orbasu::zlib;
namespace zd = orbasu::zlib::detail;
using Bytes = std::vector<uint8_t>;

constexpr size_t kInflateSize = 64u << 20;

const Bytes& plain() {
    static const Bytes b = codec_bench::mesh_like(kInflateSize, 7);
    return b;
}

const Bytes& own_stream() {
    static const Bytes z = [] {
        oz::Options o;
        o.level = 6;
        o.threads = 0;
        o.engine = oz::Engine::own;
        oz::Buffer b;
        zd::compress_mt(plain().data(), nullptr, plain().size(), b, o, oz::Format::gzip);
        return Bytes(b.data, b.data + b.len);
    }();
    return z;
}

// `gzip -c -6` of the same bytes through a temporary file; empty when the
// program is missing.
const Bytes& gzip_stream() {
    static const Bytes z = [] {
        char path[] = "/tmp/bench_inflate_XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return Bytes{};
        FILE* f = fdopen(fd, "wb");
        fwrite(plain().data(), 1, plain().size(), f);
        fclose(f);
        Bytes out;
        if (FILE* p = popen((std::string("gzip -c -6 ") + path).c_str(), "r")) {
            uint8_t buf[1 << 16];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
            if (pclose(p) != 0) out.clear();
        }
        std::remove(path);
        return out;
    }();
    return z;
}

void inflate(benchmark::State& st, bool system, bool own, int threads) {
    if (system && zd::resolve_engine(oz::Engine::system) != oz::Engine::system) {
        st.SkipWithError(("system zlib unavailable: " + zd::libz().error).c_str());
        return;
    }
    const Bytes& z = own ? own_stream() : gzip_stream();
    if (z.empty()) {
        st.SkipWithError("no input stream (gzip program missing?)");
        return;
    }
    Bytes out(kInflateSize);
    const double cpu0 = kor_bench::process_cpu_ms();
    for (auto _ : st) {
        zd::Out o = zd::Out::fixed(out.data(), out.size());
        bool ok = zd::inflate_framed(z.data(), z.size(), o, oz::Format::gzip, threads,
                                     system ? oz::Engine::system : oz::Engine::own, false, nullptr,
                                     nullptr);
        if (!ok || o.len != kInflateSize) {
            st.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // CPU time of all threads per decode: equal to the serial figure when
    // the split adds no work (no bridging), whatever the machine's load.
    st.counters["cpu_ms_all_threads"] = (kor_bench::process_cpu_ms() - cpu0) / double(st.iterations());
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kInflateSize));
    st.counters["ratio_pct"] = 100.0 * double(z.size()) / double(kInflateSize);
}

int register_inflate() {
    for (bool own : {true, false})
        for (bool system : {false, true})
            for (int threads : {1, 2, 4, 8}) {
                std::string name = std::string("inflate/") + (system ? "zlib" : "own") + "/" +
                                   (own ? "own-chunked" : "gzip-c") + "/64MiB/t" +
                                   std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(), inflate, system, own, threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->MinTime(0.5);
            }
    return 0;
}
const int inflate_registered = register_inflate();

}  // namespace
