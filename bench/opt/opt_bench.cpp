// bench_opt: the optimiser's fixed costs, tn::optimize_mesh with no pass
// round (working-mesh fill, orientation, adjacency, markers, the two quality
// reports, point compaction and write-back), against CGAL's tet-soup loader
// CGAL::build_triangulation (vertices, cells, hull cells, adjacency) on the
// same tets, each measured with its time per million tets and the peak
// memory it adds above what was resident before it started.
//
// Inputs: the kit's Delaunay tets of random points labelled by octant
// (delaunay/1M, delaunay/10M) and CGAL Mesh_3's mesh of the 1 mm MNI152
// tissue atlas (mesh3/atlas1mm, cached as a .bmsh in the working folder,
// skipped when the atlas is missing).
// Run: build-bench/bench/opt/bench_opt --benchmark_out=opt.json
#include "opt_bench_support.h"

#include <CGAL/Mesh_3/tet_soup_to_c3t3.h>

#include <random>

#include "bench/support/bench_main.h"
#include "pool/log.h"
#include "kit/tet_layout.h"
#include "kit/tet_mesh.h"
#include "opt/kor_opt.h"

void register_flip_benchmarks();
void register_interior_benchmarks();

namespace {

using namespace kor_opt_bench::cgal_mesh3;

// Tets in CGAL's positive orientation, labels, doubles.
struct Soup {
    std::vector<double> xyz;
    std::vector<int32_t> tets;
    std::vector<int32_t> labels;
};

Soup delaunay_soup(uint32_t points) {
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> u(-1, 1);
    Soup s;
    s.xyz.resize(3 * size_t(points));
    for (double& x : s.xyz) x = u(rng);
    tn::TetMesh tm;
    tm.init_vertices(s.xyz.data(), points);
    tm.tetrahedrize();
    for (uint64_t t = 0; t < tm.numTets(); ++t) {
        const uint32_t* q = &tm.tet_node[4 * t];
        if (q[3] == tn::kInfinite) continue;
        // The kit's tets are negative for CGAL: swap two corners.
        s.tets.insert(s.tets.end(), {int32_t(q[0]), int32_t(q[1]), int32_t(q[3]), int32_t(q[2])});
        double c[3] = {0, 0, 0};
        for (int k = 0; k < 4; ++k)
            for (int a = 0; a < 3; ++a) c[a] += s.xyz[3 * q[k] + a];
        s.labels.push_back(1 + (c[0] > 0) + 2 * (c[1] > 0) + 4 * (c[2] > 0));
    }
    return s;
}

Soup atlas_soup() {
    tn::Mesh mesh = kor_opt_bench::atlas1mm_mesh();
    Soup s;
    s.xyz = std::move(mesh.nodes);
    s.tets = std::move(mesh.tets);
    s.labels = std::move(mesh.tet_labels);
    return s;
}

const Soup& soup(int which) {
    static std::map<int, Soup> made;
    auto it = made.find(which);
    if (it == made.end()) {
        made.clear();  // one input resident at a time
        Soup s = which == 0 ? delaunay_soup(155000) : which == 1 ? delaunay_soup(1550000) : atlas_soup();
        it = made.emplace(which, std::move(s)).first;
    }
    return it->second;
}

const char* kNames[] = {"delaunay/1M", "delaunay/10M", "mesh3/atlas1mm"};

void quiet(const char*) {}

void BM_optimize_mesh(benchmark::State& state) {
    const Soup& s = soup(int(state.range(0)));
    if (s.tets.empty()) {
        state.SkipWithError("the 1 mm atlas is not on this machine");
        return;
    }
    tn::set_log_writer(quiet);
    tn::OptParams params;
    params.verbose = true;  // both quality reports
    double peak_mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tn::TetOut out;
        out.P.assign(s.xyz.begin(), s.xyz.end());
        out.tets = s.tets;
        out.labels = s.labels;
        tn::Nodes nodes;
        nodes.P = out.P;
        nodes.lab.assign(s.xyz.size() / 3, 1);
        nodes.typ.assign(s.xyz.size() / 3, 0);
        nodes.part.assign(2 * s.xyz.size() / 3, 0xFFFF);
        std::vector<double> xyz = s.xyz;
        tn::OptStats stats{};
        const long base = kor_opt_bench::start_peak();
        state.ResumeTiming();
        tn::optimize_mesh(out, nodes, params, stats, &xyz);
        state.PauseTiming();
        peak_mb = std::max(peak_mb, kor_opt_bench::peak_mb_since(base));
        state.ResumeTiming();
    }
    tn::set_log_writer(nullptr);
    state.SetLabel(kNames[state.range(0)]);
    state.counters["tets"] = double(s.labels.size());
    state.counters["ms_per_Mtet"] = kor_opt_bench::per_million_tets(s.labels.size());
    state.counters["peak_MB"] = peak_mb;
}

void BM_cgal_build_triangulation(benchmark::State& state) {
    const Soup& s = soup(int(state.range(0)));
    if (s.tets.empty()) {
        state.SkipWithError("the 1 mm atlas is not on this machine");
        return;
    }
    const auto points = kor_opt_bench::soup_points(s.xyz);
    const auto cells = kor_opt_bench::soup_cells(s.tets, s.labels);
    const std::map<std::array<int, 3>, Tr::Cell::Surface_patch_index> border;
    double peak_mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tr = std::make_unique<Tr>();
        std::vector<Tr::Vertex_handle> handles;
        const long base = kor_opt_bench::start_peak();
        state.ResumeTiming();
        const bool ok = CGAL::build_triangulation<Tr, true>(*tr, points, cells, border, handles);
        state.PauseTiming();
        peak_mb = std::max(peak_mb, kor_opt_bench::peak_mb_since(base));
        tr.reset();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("build_triangulation refused the tets");
            break;
        }
    }
    state.SetLabel(kNames[state.range(0)]);
    state.counters["tets"] = double(s.labels.size());
    state.counters["ms_per_Mtet"] = kor_opt_bench::per_million_tets(s.labels.size());
    state.counters["peak_MB"] = peak_mb;
}

// Ours and the peer side by side on each input before the next is made.
void register_all() {
    for (int which : {0, 2, 1}) {
        const std::string name = kNames[which];
        benchmark::RegisterBenchmark(("optimize_mesh_rounds0/" + name).c_str(), BM_optimize_mesh)
            ->Arg(which)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
        benchmark::RegisterBenchmark(("cgal_build_triangulation/" + name).c_str(),
                                     BM_cgal_build_triangulation)
            ->Arg(which)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return kor_bench::run_registered(argc, argv, [] {
        register_all();
        register_flip_benchmarks();
        register_interior_benchmarks();
    });
}
