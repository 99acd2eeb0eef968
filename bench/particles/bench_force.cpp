// The relaxation's force pass alone (kor_force of every node over its list)
// on one thread, one node at a time against four and eight AVX lanes and
// four lanes reading the packed position-and-size records, in alternated
// rounds of one case so that all four see the same spells of a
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
    std::vector<float> Q((size_t)n * 4);
    for (int32_t i = 0; i < n; ++i)
        for (int c = 0; c < 4; ++c) Q[4 * (size_t)i + c] = c < 3 ? nodes.P[3 * (size_t)i + c] : hn[i];
    tn::relax_detail::ForceInput packed = input;
    packed.Q = Q.data();

    const ForceLanes paths[4] = {ForceLanes::kOne, ForceLanes::kFour, ForceLanes::kEight, ForceLanes::kFour};
    const tn::relax_detail::ForceInput* inputs[4] = {&input, &input, &input, &packed};
    std::vector<float> F[4];
    for (int p = 0; p < 4; ++p) {
        F[p].assign((size_t)n * 4, 0.0f);
        tn::relax_detail::node_forces(*inputs[p], 0, n, F[p].data(), paths[p]);  // first touch outside
    }
    double cpu[4] = {0, 0, 0, 0};
    int64_t rounds = 0;
    for (auto _ : state) {
        for (int p = 0; p < 4; ++p) {
            const double c0 = kor_bench::process_cpu_ms();
            tn::relax_detail::node_forces(*inputs[p], 0, n, F[p].data(), paths[p]);
            cpu[p] += kor_bench::process_cpu_ms() - c0;
        }
        ++rounds;
    }
    bool same = true;
    for (int p = 1; p < 4; ++p) same = same && std::memcmp(F[0].data(), F[p].data(), F[0].size() * sizeof(float)) == 0;
    if (!same) state.SkipWithError("the lanes' forces differ from the one-node forces");
    int64_t kept = 0;
    for (int32_t c : hash.nnb) kept += c;
    const double per = rounds > 0 && n > 0 ? 1e6 / ((double)rounds * n) : 0.0;
    state.counters["nodes"] = n;
    state.counters["kept_per_node"] = n > 0 ? (double)kept / n : 0.0;
    state.counters["one_ns"] = cpu[0] * per;
    state.counters["four_ns"] = cpu[1] * per;
    state.counters["eight_ns"] = cpu[2] * per;
    state.counters["packed_ns"] = cpu[3] * per;
    state.counters["four/one"] = cpu[0] > 0 ? cpu[1] / cpu[0] : 0.0;
    state.counters["eight/one"] = cpu[0] > 0 ? cpu[2] / cpu[0] : 0.0;
    state.counters["packed/four"] = cpu[1] > 0 ? cpu[3] / cpu[1] : 0.0;
}

const int registered = bench_particles::register_node_atlases("force", bench_force);

}  // namespace
