// Whole runs of mode points (load, grid, seed, relax) on real volumes, with
// the milliseconds and the peak resident memory of each stage as counters.
// The peak of a stage is the process's high-water mark after the mark was
// reset at the stage's start (/proc/self/clear_refs), so each counter is
// what that stage needed on top of what stayed from earlier stages.
//
//   build-bench/bench/pipeline/bench_pipeline --benchmark_filter=aal
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/process_peak.h"
#include "driver/kor_pipeline.h"
#include "driver/kor_volume_input.h"
#include "pool/stopwatch.h"

namespace {

using kor_bench::peak_mib;
using kor_bench::reset_peak;

struct StagePeaks {
    double grid = 0, seed = 0, relax = 0;
};
StagePeaks g_peaks;
const tn::PipelineStages kReal;

void grid_stage(const tn::LabelVolume& v, std::vector<float>&& soft, const tn::GridParams& p, tn::Grid& g) {
    reset_peak();
    kReal.build_grid(v, std::move(soft), p, g);
    g_peaks.grid = peak_mib();
}
void seed_stage(const tn::Grid& g, const tn::RelaxParams& p, tn::Nodes& n) {
    reset_peak();
    kReal.seed(g, p, n);
    g_peaks.seed = peak_mib();
}
void relax_stage(const tn::Grid& g, const tn::RelaxParams& p, tn::Nodes& n, tn::RelaxStats& s) {
    reset_peak();
    kReal.relax_host(g, p, n, s);
    g_peaks.relax = peak_mib();
}

void points_run(benchmark::State& state, const char* path, std::vector<float> thresholds) {
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("volume not on this machine");
        return;
    }
    tn::PipelineStages stages;
    stages.build_grid = grid_stage;
    stages.seed = seed_stage;
    stages.relax_host = relax_stage;
    tn::PipelineOptions o;
    o.points = true;
    o.thresholds = thresholds;
    for (auto _ : state) {
        reset_peak();
        const auto t0 = tn::timing::Clock::now();
        tn::LabelVolume volume = tn::load_volume_file(path, o);
        const double load_ms = tn::timing::ms_since(t0);
        const double load_peak = peak_mib();
        tn::PipelineResult r;
        tn::run_pipeline(volume, o, r, stages);
        state.counters["load_ms"] = load_ms;
        state.counters["grid_ms"] = r.grid_ms;
        state.counters["seed_ms"] = r.seed_ms;
        state.counters["relax_ms"] = r.relax_ms;
        state.counters["total_ms"] = load_ms + r.total_ms;
        state.counters["nodes"] = double(r.node_label.size());
        state.counters["load_peak_MiB"] = load_peak;
        state.counters["grid_peak_MiB"] = g_peaks.grid;
        state.counters["seed_peak_MiB"] = g_peaks.seed;
        state.counters["relax_peak_MiB"] = g_peaks.relax;
    }
}

}  // namespace

BENCHMARK_CAPTURE(points_run, aal, "/usr/share/mricron/templates/aal.nii.gz", std::vector<float>{})
    ->Name("points/aal/full")
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(points_run, ch2better, "/usr/share/mricron/templates/ch2better.nii.gz",
                  std::vector<float>{70, 100})
    ->Name("points/ch2better-thresholds-70-100/full")
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

BENCHMARK_MAIN();
