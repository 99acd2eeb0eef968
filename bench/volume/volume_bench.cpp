// Volume loading: the largest packaged atlas (301 x 370 x 316 voxels, gzip)
// read onto the canonical grid as labels, against nibabel's load of the same
// file. Each case runs in a child process so that its peak resident memory
// (reported as the counter peak_MiB) is its own.
//
//   build/bench/volume/bench_volume --benchmark_out=volume.json --benchmark_out_format=json
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/bench_child.h"
#include "volume/kor_volume.h"

namespace {

const char* const kAtlas = "/usr/share/mricron/templates/ch2better.nii.gz";

struct ChildResult {
    double seconds = -1;
    double peak_mib = 0;
};

// Runs `work` (returning the seconds it measured) in a forked child.
template <class F>
ChildResult in_child(F work) {
    ChildResult r;
    kor_bench::ChildExit exit;
    if (!kor_bench::fork_child(work, r.seconds, exit)) r.seconds = -1;
    r.peak_mib = exit.peak_mb;
    return r;
}

void report(benchmark::State& state, const ChildResult& r) {
    if (r.seconds < 0) {
        state.SkipWithError("the load failed");
        return;
    }
    state.SetIterationTime(r.seconds);
    state.counters["peak_MiB"] = r.peak_mib;
}

void load_korvane(benchmark::State& state) {
    if (!std::filesystem::exists(kAtlas)) {
        state.SkipWithError("mricron-data is not installed");
        return;
    }
    for (auto _ : state) {
        report(state, in_child([] {
            const auto t0 = std::chrono::steady_clock::now();
            tn::LabelVolume v = tn::load_label_volume(kAtlas, false);
            benchmark::DoNotOptimize(v.labels.data());
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }));
    }
}

void load_nibabel(benchmark::State& state) {
    if (!std::filesystem::exists(kAtlas) || !std::filesystem::exists("/usr/bin/python3")) {
        state.SkipWithError("mricron-data or python3 is not installed");
        return;
    }
    // nibabel's closest-canonical image, rounded to 16-bit labels like ours;
    // python prints the load time and its peak RSS beyond the interpreter's.
    const std::string cmd = std::string(
        "/usr/bin/python3 -c \"import resource, time, numpy as np, nibabel as nib\n"
        "base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "t = time.perf_counter()\n"
        "img = nib.as_closest_canonical(nib.load('") + kAtlas + "'))\n"
        "lab = np.clip(np.rint(img.get_fdata(dtype=np.float32)), 0, 65534).astype(np.uint16)\n"
        "print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)\"";
    for (auto _ : state) {
        ChildResult r;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (fscanf(p, "%lf %lf", &r.seconds, &r.peak_mib) != 2) r.seconds = -1;
            if (pclose(p) != 0) r.seconds = -1;
        } else {
            r.seconds = -1;
        }
        report(state, r);
    }
}

}  // namespace

BENCHMARK(load_korvane)->Name("load/ch2better/korvane")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(load_nibabel)->Name("load/ch2better/nibabel")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
