// relax_cl on the OpenCL device (PoCL's CPU device here) against relax_cpu,
// one run each from the same seeds: wall time to the stop, milliseconds per
// iteration in the hash builds, forces and moves, iterations, rebuilds,
// nodes per type, and peak memory; the device case also reports its program
// build, upload and read-back from the "[relax] OpenCL" line (run with
// POCL_KERNEL_CACHE=0 for a cold build). Cases: relax/<atlas>/<host|device>.
// The grid and the seeding run outside the timed region; atlases that are
// not installed and a missing device are skipped.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/process_peak.h"
#include "device/kor_cl_ctx.h"
#include "device/kor_gpu.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "volume/kor_volume.h"

namespace {

struct Seeded {
    tn::LabelVolume vol;
    tn::Grid grid;
    tn::Nodes nodes;
};

// Grid and seeds of an atlas, built once per process.
const Seeded* seeded(const std::string& file)
{
    static std::map<std::string, std::unique_ptr<Seeded>> cache;
    auto it = cache.find(file);
    if (it != cache.end()) return it->second.get();
    const std::string path = "/usr/share/mricron/templates/" + file;
    if (!std::filesystem::exists(path)) return nullptr;
    auto s = std::make_unique<Seeded>();
    s->vol = tn::load_label_volume(path, false);
    tn::build_grid_cpu(s->vol, tn::GridParams{}, s->grid);
    tn::seed_cpu(s->grid, tn::RelaxParams{}, s->nodes);
    return (cache[file] = std::move(s)).get();
}

void bench_relax(benchmark::State& state, const std::string& file, bool device)
{
    const Seeded* s = seeded(file);
    if (s == nullptr) {
        state.SkipWithError(("not installed: " + file).c_str());
        return;
    }
    if (device) {
        try {
            tn::cl_shared_ctx(-1);
        } catch (const std::exception& e) {
            state.SkipWithError((std::string("no OpenCL device: ") + e.what()).c_str());
            return;
        }
    }
    tn::RelaxParams rp;
    rp.verbose = device;  // the "[relax] OpenCL" stage line
    tn::RelaxStats st;
    for (auto _ : state) {
        state.PauseTiming();
        tn::Nodes nodes = s->nodes;
        st = tn::RelaxStats{};
        state.ResumeTiming();
        if (device)
            tn::relax_cl(s->grid, rp, nodes, st, -1);
        else
            tn::relax_cpu(s->grid, rp, nodes, st);
    }
    const double it = st.iterations > 0 ? st.iterations : 1;
    state.counters["nodes"] = (double)s->nodes.lab.size();
    state.counters["iterations"] = st.iterations;
    state.counters["rebuilds"] = st.rebuilds;
    state.counters["hash_ms_per_it"] = st.ms_hash / it;
    state.counters["force_ms_per_it"] = st.ms_force / it;
    state.counters["move_ms_per_it"] = st.ms_move / it;
    state.counters["interface"] = (double)st.n_interface;
    state.counters["junction"] = (double)st.n_junction;
    state.counters["cores"] = (double)std::thread::hardware_concurrency();
    state.counters["peak_MB"] = kor_bench::peak_mib();
}

void reg(const char* atlas, const char* file)
{
    for (bool device : {false, true}) {
        const std::string name = std::string("relax/") + atlas + "/" + (device ? "device" : "host");
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { bench_relax(s, file, device); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    }
}

// The JHU atlas at 1 mm (about 83 k nodes) and aal (about 314 k nodes).
const int registered = [] {
    reg("JHU-1mm", "JHU-WhiteMatter-labels-1mm.nii.gz");
    reg("aal", "aal.nii.gz");
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
