// The move's label searches alone, on one thread, with the grid's octant
// bounds against without them, in alternated rounds so that both see the
// same spells of a shared machine's load: at every node of an atlas after 20
// relaxation iterations, the owner and runner-up (kor_site_owner_b), and at
// every interface and junction node the third label with the validity
// (kor_third_and_valid_b) and the validity with its third label
// (kor_valid_on_b). Counters: processor time per node of each path and the
// ratio. Cases are search/<atlas>; atlases that are not installed are
// skipped.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/particles/atlas_input.h"
#include "bench/support/process_cpu.h"
#include "particles/kor_grid.h"
#include "particles/kor_particles.h"

namespace {

namespace ph = tn::particle_host;

// Sum of the searches' answers over every node (a check that both paths agree).
long long search_all(const tn::Grid& g, const tn::Nodes& nodes, const float* phib)
{
    const uint16_t* L = g.vol->labels.data();
    long long sum = 0;
    const size_t n = nodes.lab.size();
    for (size_t i = 0; i < n; ++i) {
        const float* q = &nodes.P[3 * i];
        const ph::KorSite st = ph::kor_site_of(g.dims, g.bl_cnt.data(), g.bl_slot.data(), q[0], q[1], q[2]);
        int second = 0;
        float margin = 0.0f;
        sum += ph::kor_site_owner_b(g.dims, L, g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(), g.phi.data(), g.gI,
                                    g.gTW.data(), g.gm, phib, st, q[0], q[1], q[2], &second, &margin);
        sum += second;
        if (nodes.typ[i] == 0) continue;
        const int a = nodes.lab[i], b = nodes.part[2 * i], c = nodes.part[2 * i + 1];
        int valid = 0;
        sum += ph::kor_third_and_valid_b(g.dims, L, g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(),
                                         g.phi.data(), g.gI, g.gTW.data(), g.gm, phib, a, b, q[0], q[1], q[2], &valid);
        sum += valid;
        sum += ph::kor_valid_on_b(g.dims, L, g.bl_cnt.data(), g.bl_lab.data(), g.bl_slot.data(), g.phi.data(), g.gI,
                                  g.gTW.data(), g.gm, phib, a, b, c, q[0], q[1], q[2]);
    }
    return sum;
}

void bench_search(benchmark::State& state, const std::string& file)
{
    const auto at = bench_particles::relaxed_atlas(state, file);
    if (!at) return;
    const tn::Grid& grid = at->in->grid;
    const tn::Nodes& nodes = at->nodes;
    const float* paths[2] = {nullptr, tn::grid_slot_bounds(grid)};
    double cpu[2] = {0, 0};
    long long sums[2] = {0, 0};
    int64_t rounds = 0;
    for (auto _ : state) {
        for (int p = 0; p < 2; ++p) {
            const double c0 = kor_bench::process_cpu_ms();
            sums[p] = search_all(grid, nodes, paths[p]);
            cpu[p] += kor_bench::process_cpu_ms() - c0;
        }
        ++rounds;
    }
    if (sums[0] != sums[1]) state.SkipWithError("the searches with bounds answer differently");
    const size_t n = nodes.lab.size();
    const double per = rounds > 0 && n > 0 ? 1e6 / ((double)rounds * n) : 0.0;
    state.counters["nodes"] = (double)n;
    state.counters["plain_ns"] = cpu[0] * per;
    state.counters["bounded_ns"] = cpu[1] * per;
    state.counters["bounded/plain"] = cpu[0] > 0 ? cpu[1] / cpu[0] : 0.0;
    state.counters["bounds_bytes"] = (double)grid.phib.size() * sizeof(float);
    state.counters["phi_bytes"] = (double)grid.phi.size() * sizeof(float);
}

const int registered = bench_particles::register_node_atlases("search", bench_search);

}  // namespace
