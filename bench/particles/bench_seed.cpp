// seed_cpu and thin_nodes on real volumes: seeding time with the node count
// per type, and the thinning time on the seeds of the same input. The grid
// is built once per case, outside the timed loop. Cases are
// seed/<input>/threads:<t> (t 1, and 0 for every core, side by side; the
// CPU time of all threads per call in cpu_ms) and thin/<input>; inputs that
// are not on the machine are skipped with a reason.
//
//   bench_particles --benchmark_filter='seed|thin' --benchmark_out=seed.json --benchmark_out_format=json
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bench/particles/atlas_input.h"
#include "bench/support/process_cpu.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "pool/parallel_for.h"
#include "volume/kor_volume.h"

namespace {

void counters(benchmark::State& state, const tn::Nodes& nodes)
{
    size_t per[4] = {0, 0, 0, 0};
    for (uint8_t t : nodes.typ) ++per[std::min<int>(t, 3)];
    state.counters["nodes"] = (double)nodes.lab.size();
    state.counters["interior"] = (double)per[0];
    state.counters["interface"] = (double)per[1];
    state.counters["junction"] = (double)per[2];
    state.counters["corner"] = (double)per[3];
}

void bench_seed(benchmark::State& state, const char* file, bool gray, int threads)
{
    std::string why;
    const auto in = bench_particles::load_atlas(file, gray, why);
    if (!in) {
        state.SkipWithError(why.c_str());
        return;
    }
    tn::Nodes nodes;
    tn::pool::set_default_threads(threads);
    const double cpu0 = kor_bench::process_cpu_ms();
    for (auto _ : state) {
        tn::seed_cpu(in->grid, tn::RelaxParams{}, nodes);
        benchmark::DoNotOptimize(nodes.P.data());
    }
    state.counters["cpu_ms"] = (kor_bench::process_cpu_ms() - cpu0) / (double)state.iterations();
    tn::pool::set_default_threads(0);
    counters(state, nodes);
}

void bench_thin(benchmark::State& state, const char* file, bool gray)
{
    std::string why;
    const auto in = bench_particles::load_atlas(file, gray, why);
    if (!in) {
        state.SkipWithError(why.c_str());
        return;
    }
    tn::Nodes seeds;
    tn::seed_cpu(in->grid, tn::RelaxParams{}, seeds);
    tn::RelaxParams rp;
    rp.thin = 0.7f;
    tn::Nodes nodes;
    uint64_t removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nodes = seeds;
        state.ResumeTiming();
        removed = tn::thin_nodes(in->grid, rp, nodes);
    }
    state.counters["seeds"] = (double)seeds.lab.size();
    state.counters["removed"] = (double)removed;
}

// One thread and every core, each case side by side.
const bool registered = [] {
    for (int threads : {1, 0}) {
        const std::string t = "/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(("seed/aal" + t).c_str(),
                                     [=](benchmark::State& s) { bench_seed(s, "aal.nii.gz", false, threads); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark(("seed/ch2better-3-thresholds" + t).c_str(),
                                     [=](benchmark::State& s) { bench_seed(s, "ch2better.nii.gz", true, threads); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    return true;
}();
BENCHMARK_CAPTURE(bench_thin, aal, "aal.nii.gz", false)->Name("thin/aal")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(bench_thin, ch2better, "ch2better.nii.gz", true)
    ->Name("thin/ch2better-3-thresholds")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
