// build_grid_cpu on real volumes: wall time of the whole build, the time of
// every stage (read from the builder's own "[gridprof]" lines), the CPU
// time of all threads per build and the process's peak resident memory.
// Cases are grid/<input>/threads:<t> (t 1, and 0 for every core, side by
// side); inputs that are not on the machine are skipped with a reason.
//
//   bench_particles --benchmark_out=grid.json --benchmark_out_format=json
//
// Peak memory is per process: run one case per process
// (--benchmark_filter) for a figure of that input alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "bench/support/process_cpu.h"
#include "bench/support/process_peak.h"
#include "particles/kor_grid.h"
#include "pool/diagnostics.h"
#include "pool/parallel_for.h"
#include "volume/kor_volume.h"

namespace {

const char* kTemplates = "/usr/share/mricron/templates/";

// Runs the build with the timing lines on and stderr caught in a file.
std::map<std::string, double> build_profiled(const tn::LabelVolume& vol, tn::Grid& grid)
{
    std::FILE* tmp = std::tmpfile();
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(fileno(tmp), 2);
    const tn::Diagnostics saved_diagnostics = tn::diagnostics();
    tn::Diagnostics profile = saved_diagnostics;
    profile.grid_profile = true;
    tn::set_diagnostics(profile);
    tn::build_grid_cpu(vol, tn::GridParams{}, grid);
    tn::set_diagnostics(saved_diagnostics);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::rewind(tmp);
    std::map<std::string, double> ms;
    char name[64];
    double t;
    while (std::fscanf(tmp, "[gridprof] %63s %lf ms\n", name, &t) == 2) ms[name] += t;
    std::fclose(tmp);
    return ms;
}

void run(benchmark::State& state, const tn::LabelVolume& vol, int threads)
{
    std::map<std::string, double> total;
    size_t slots = 0;
    int sweeps = 0;
    tn::pool::set_default_threads(threads);
    const double cpu0 = kor_bench::process_cpu_ms();
    for (auto _ : state) {
        tn::Grid grid;
        for (const auto& [stage, ms] : build_profiled(vol, grid)) total[stage] += ms;
        slots = grid.slot_brick.size();
        sweeps = grid.sweeps;
        benchmark::DoNotOptimize(grid.grade.data());
    }
    state.counters["cpu_ms"] = (kor_bench::process_cpu_ms() - cpu0) / (double)state.iterations();
    tn::pool::set_default_threads(0);
    for (const auto& [stage, ms] : total) state.counters[stage + "_ms"] = ms / (double)state.iterations();
    state.counters["slots"] = (double)slots;
    state.counters["sweeps"] = sweeps;
    state.counters["Mvoxels"] = (double)vol.labels.size() / 1e6;
    state.counters["peak_MB"] = kor_bench::peak_mib();
}

void bench_atlas(benchmark::State& state, const char* file, int threads)
{
    const std::string path = std::string(kTemplates) + file;
    if (!std::filesystem::exists(path)) {
        state.SkipWithError((path + " is not installed (mricron-data)").c_str());
        return;
    }
    const tn::LabelVolume vol = tn::load_label_volume(path, false);
    run(state, vol, threads);
}

void bench_gray(benchmark::State& state, int threads)
{
    const std::string path = std::string(kTemplates) + "ch2better.nii.gz";
    if (!std::filesystem::exists(path)) {
        state.SkipWithError((path + " is not installed (mricron-data)").c_str());
        return;
    }
    tn::LabelVolume vol = tn::load_label_volume(path, true);
    tn::apply_thresholds(vol, {40.0f, 80.0f, 100.0f}, 0.0f);
    run(state, vol, threads);
}

// One thread and every core, each case side by side.
const bool registered = [] {
    const struct {
        const char* name;
        const char* file;
        int iterations;
    } atlases[] = {{"aal", "aal.nii.gz", 2},
                   {"AICHAmc", "AICHAmc.nii.gz", 3},
                   {"JHU-2mm", "JHU-WhiteMatter-labels-2mm.nii.gz", 3}};
    for (const auto& a : atlases)
        for (int threads : {1, 0}) {
            const std::string name = std::string("grid/") + a.name + "/threads:" + std::to_string(threads);
            const char* file = a.file;
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { bench_atlas(s, file, threads); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(a.iterations);
        }
    for (int threads : {1, 0})
        benchmark::RegisterBenchmark(("grid/ch2better-3-thresholds/threads:" + std::to_string(threads)).c_str(),
                                     [=](benchmark::State& s) { bench_gray(s, threads); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
