// The relaxation's force pass alone (kor_force of every node over its list)
// on one thread, one node at a time against four and eight AVX lanes, in
// alternated rounds of one case so that all three see the same spells of a
// shared machine's load. Nodes are an atlas's after 20 relaxation
// iterations (the grid, the seeding, the relaxation and the lists run
// outside the timed region). Counters: processor time per node of each
// path and the ratios to the one-node path. Cases are force/<atlas>;
// atlases that are not installed are skipped.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/particles/atlas_input.h"
#include "bench/support/process_cpu.h"
#include "particles/detail/force_lanes.h"
#include "particles/detail/hash_build.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "pool/parallel_for.h"

namespace {

using tn::relax_detail::ForceLanes;

void bench_force(benchmark::State& state, const std::string& file)
{
    if (!tn::relax_detail::runs_lanes(ForceLanes::kEight)) {
        state.SkipWithError("this processor has no AVX");
        return;
    }
    const auto at = bench_particles::relaxed_atlas(state, file);
    if (!at) return;
    const tn::Grid& grid = at->in->grid;
    const tn::RelaxParams& rp = at->rp;
    tn::Nodes& nodes = at->nodes;
    std::vector<float>& hn = at->hn;
    const int32_t n = (int32_t)nodes.lab.size();
    tn::relax_detail::RelaxHash hash = bench_particles::laid_out_hash(grid, rp);
    tn::relax_detail::hash_build(nodes.P, nodes.lab, nodes.typ, hn, rp.t, rp.skin, hash);
    const tn::relax_detail::ForceInput input{hn.data(),       nodes.P.data(), nodes.typ.data(), hash.nbr.data(),
                                             hash.nnb.data(), n,              rp.fscale,        rp.fsurf};

    const ForceLanes paths[3] = {ForceLanes::kOne, ForceLanes::kFour, ForceLanes::kEight};
    std::vector<float> F[3];
    for (int p = 0; p < 3; ++p) {
        F[p].assign((size_t)n * 4, 0.0f);
        tn::relax_detail::node_forces(input, 0, n, F[p].data(), paths[p]);  // first touch outside
    }
    double cpu[3] = {0, 0, 0};
    int64_t rounds = 0;
    for (auto _ : state) {
        for (int p = 0; p < 3; ++p) {
            const double c0 = kor_bench::process_cpu_ms();
            tn::relax_detail::node_forces(input, 0, n, F[p].data(), paths[p]);
            cpu[p] += kor_bench::process_cpu_ms() - c0;
        }
        ++rounds;
    }
    const bool same = std::memcmp(F[0].data(), F[1].data(), F[0].size() * sizeof(float)) == 0 &&
                      std::memcmp(F[0].data(), F[2].data(), F[0].size() * sizeof(float)) == 0;
    if (!same) state.SkipWithError("the lanes' forces differ from the one-node forces");
    int64_t kept = 0;
    for (int32_t c : hash.nnb) kept += c;
    const double per = rounds > 0 && n > 0 ? 1e6 / ((double)rounds * n) : 0.0;
    state.counters["nodes"] = n;
    state.counters["kept_per_node"] = n > 0 ? (double)kept / n : 0.0;
    state.counters["one_ns"] = cpu[0] * per;
    state.counters["four_ns"] = cpu[1] * per;
    state.counters["eight_ns"] = cpu[2] * per;
    state.counters["four/one"] = cpu[0] > 0 ? cpu[1] / cpu[0] : 0.0;
    state.counters["eight/one"] = cpu[0] > 0 ? cpu[2] / cpu[0] : 0.0;
}

const int registered = bench_particles::register_node_atlases("force", bench_force);

}  // namespace
