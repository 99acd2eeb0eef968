// The relaxation's neighbour lists alone: full hash builds (keys, counting
// sort, every node's list) over the nodes of an atlas after the first
// relaxation iterations, on one thread and on every core, the distance test
// eight slots at a time (where the processor has AVX) or one at a time.
// Cases are nbr/<atlas>/threads:<t>/lanes:<l>; the grid, the seeding and the relaxation that
// places the nodes run outside the timed region. Atlases that are not
// installed are skipped.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/particles/atlas_input.h"
#include "bench/support/process_cpu.h"
#include "bench/support/process_peak.h"
#include "particles/detail/hash_build.h"
#include "particles/detail/nbr_search.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "pool/cpu_features.h"
#include "pool/parallel_for.h"
#include "volume/kor_volume.h"

namespace {

void bench_nbr(benchmark::State& state, const std::string& file, int threads, bool wide)
{
    const auto at = bench_particles::relaxed_atlas(state, file);
    if (!at) return;
    const tn::Grid& grid = at->in->grid;
    const tn::RelaxParams& rp = at->rp;
    tn::Nodes& nodes = at->nodes;
    std::vector<float>& hn = at->hn;
    const int32_t n = (int32_t)nodes.lab.size();
    tn::relax_detail::RelaxHash hash = bench_particles::laid_out_hash(grid, rp);
    tn::pool::set_default_threads(threads);
    tn::relax_detail::set_wide_search(wide);
    tn::relax_detail::hash_build(nodes.P, nodes.lab, nodes.typ, hn, rp.t, rp.skin, hash);  // first touch outside
    const double cpu0 = kor_bench::process_cpu_ms();
    int64_t builds = 0;
    for (auto _ : state) {
        tn::relax_detail::hash_build(nodes.P, nodes.lab, nodes.typ, hn, rp.t, rp.skin, hash);
        ++builds;
    }
    const double cpu = kor_bench::process_cpu_ms() - cpu0;
    tn::pool::set_default_threads(0);
    tn::relax_detail::set_wide_search(true);
    int64_t kept = 0;
    for (int32_t c : hash.nnb) kept += c;
    state.counters["nodes"] = n;
    state.counters["keys"] = hash.W;
    state.counters["kept_per_node"] = n > 0 ? (double)kept / n : 0.0;
    state.counters["cpu_ns_per_node"] = builds > 0 && n > 0 ? cpu * 1e6 / ((double)builds * n) : 0.0;
    state.counters["peak_MB"] = kor_bench::peak_mib();
}

const int registered = [] {
    for (const auto& [atlas, file] : bench_particles::kNodeAtlases)
        for (const auto& [threads, wide] : {std::pair{1, true}, {1, false}, {0, true}}) {
            const std::string name = std::string("nbr/") + atlas + "/threads:" + std::to_string(threads) +
                                     "/lanes:" + (wide && tn::cpu_has_avx() ? "8" : "1");
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { bench_nbr(s, file, threads, wide); })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(2.0);
        }
    return 0;
}();

}  // namespace
