// Host relaxation per stage on the mricron-data atlases: milliseconds per
// iteration in the hash builds, force passes and move passes, iterations to
// the stop, rebuilds, cost per node and iteration, and peak memory. Cases
// are relax/<atlas>/<step>-<trap>/threads:<t> (t 1, and 0 for every core);
// the grid and the seeding run outside the timed region. Atlases that are
// not installed are skipped.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/particles/atlas_input.h"
#include "bench/support/process_cpu.h"
#include "bench/support/process_peak.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "pool/parallel_for.h"
#include "pool/stopwatch.h"
#include "volume/kor_volume.h"

namespace {

void bench_relax(benchmark::State& state, const std::string& file, bool fire, bool voxmode, int iters, int threads)
{
    std::string why;
    const auto in = bench_particles::load_atlas(file, false, why);
    if (!in) {
        state.SkipWithError(why.c_str());
        return;
    }
    const tn::Grid& grid = in->grid;
    tn::RelaxParams rp;
    rp.fire = fire;
    rp.voxmode = voxmode;
    rp.iters = iters;
    tn::Nodes seeded;
    tn::seed_cpu(grid, rp, seeded);
    tn::RelaxStats st;
    const double cpu0 = kor_bench::process_cpu_ms();
    const auto wall0 = tn::timing::Clock::now();
    tn::pool::set_default_threads(threads);
    for (auto _ : state) {
        state.PauseTiming();
        tn::Nodes nodes = seeded;
        st = tn::RelaxStats{};
        state.ResumeTiming();
        tn::relax_cpu(grid, rp, nodes, st);
    }
    tn::pool::set_default_threads(0);
    const double wall_ms = tn::timing::ms_since(wall0);
    const double cpu_ms = kor_bench::process_cpu_ms() - cpu0;
    const double it = st.iterations > 0 ? st.iterations : 1;
    const double n = (double)seeded.lab.size();
    state.counters["nodes"] = n;
    state.counters["iterations"] = st.iterations;
    state.counters["rebuilds"] = st.rebuilds;
    state.counters["hash_ms_per_it"] = st.ms_hash / it;
    state.counters["force_ms_per_it"] = st.ms_force / it;
    state.counters["move_ms_per_it"] = st.ms_move / it;
    state.counters["ns_per_node_it"] = (st.ms_hash + st.ms_force + st.ms_move) * 1e6 / (it * (n > 0 ? n : 1));
    // CPU of every thread (the copy of the seeded nodes included) per node and iteration
    state.counters["cpu_ns_per_node_it"] = cpu_ms * 1e6 / (it * (n > 0 ? n : 1));
    state.counters["cpu_over_wall"] = wall_ms > 0 ? cpu_ms / wall_ms : 0.0;
    state.counters["peak_MB"] = kor_bench::peak_mib();
}

void reg(const char* atlas, const char* file, bool fire, bool voxmode, int iters)
{
    for (int threads : {1, 0}) {
        const std::string name = std::string("relax/") + atlas + "/" + (fire ? "fire" : "jacobi") + "-" +
                                 (voxmode ? "voxel" : "smooth") + "/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& s) { bench_relax(s, file, fire, voxmode, iters, threads); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
}

// Three sizes (2 mm atlas, 1 mm atlas, 1 mm atlas with many labels). The
// 2 mm atlas runs to the stop with both step rules and both trapping modes;
// the 1 mm atlases run the first 30 iterations (the busiest ones) for the
// cost per iteration.
const int registered = [] {
    reg("JHU-2mm", "JHU-WhiteMatter-labels-2mm.nii.gz", true, false, 500);
    reg("JHU-2mm", "JHU-WhiteMatter-labels-2mm.nii.gz", false, false, 500);
    reg("JHU-2mm", "JHU-WhiteMatter-labels-2mm.nii.gz", false, true, 500);
    reg("JHU-2mm-30it", "JHU-WhiteMatter-labels-2mm.nii.gz", true, false, 30);
    reg("JHU-1mm-30it", "JHU-WhiteMatter-labels-1mm.nii.gz", true, false, 30);
    reg("HarvardOxford-1mm-30it", "HarvardOxford-cort-maxprob-thr0-1mm.nii.gz", true, false, 30);
    return 0;
}();

}  // namespace
