// One tessellation pass on the relaxed nodes of real volumes, side by side
// with CGAL's Delaunay_triangulation_3 rebuilding the same points and
// labelling its cells at their centroids' voxels (what a rebuild-per-round
// tessellation would cost).
//
// Cases, each timed once on the same nodes:
//   pass_full/<vol>        a fresh pass (Delaunay, labels, peeling, tests)
//   pass_incremental/<vol> a pass that inserts the last 2 % of the nodes
//                          into the tetrahedralization of the others (the
//                          first pass, on 98 %, is set-up and not timed)
//   cgal_dt3/<vol>         CGAL's build of all nodes plus the labelling
// Counters: the pass's stage times (delaunay_ms, label_ms, sculpt_ms,
// check_ms) or CGAL's (build_ms, label_ms), tets, and peak_MB, the
// process's high-water mark with the mark reset at the start of the case
// (/proc/self/clear_refs), so it holds the nodes and grid held by all cases.
//
// The relaxed nodes take minutes to make; they are kept in
// <cwd>/bench-cache/<vol>.nodes after the first run (seeding and 100
// relaxation iterations with default settings).
//
//   build-bench/bench/tetra/bench_tetra --benchmark_filter=aal
#include <benchmark/benchmark.h>

#include <CGAL/Delaunay_triangulation_3.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_tess.h"
#include "volume/kor_volume.h"

namespace {

namespace fs = std::filesystem;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Dt3 = CGAL::Delaunay_triangulation_3<K>;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

struct Scene {
    tn::LabelVolume vol;
    tn::Grid grid;
    tn::Nodes nodes;
};

template <class T>
void put(std::ofstream& out, const std::vector<T>& v) {
    const uint64_t n = v.size();
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(n * sizeof(T)));
}

template <class T>
bool get(std::ifstream& in, std::vector<T>& v) {
    uint64_t n = 0;
    if (!in.read(reinterpret_cast<char*>(&n), sizeof n) || n > (uint64_t(1) << 34)) return false;
    v.resize(n);
    return bool(in.read(reinterpret_cast<char*>(v.data()), std::streamsize(n * sizeof(T))));
}

// The scene of a volume, its relaxed nodes from the cache when there.
Scene* scene(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Scene>> scenes;
    if (auto it = scenes.find(name); it != scenes.end()) return it->second.get();
    const fs::path data = fs::path(KOR_SHARED_DATA) / "labels" / (name + ".nii.gz");
    if (!fs::exists(data)) return nullptr;
    auto s = std::make_unique<Scene>();
    s->vol = tn::load_label_volume(data.string(), false);
    tn::build_grid_cpu(s->vol, tn::GridParams{}, s->grid);
    const fs::path cache = fs::path("bench-cache") / (name + ".nodes");
    std::ifstream in(cache, std::ios::binary);
    tn::Nodes& n = s->nodes;
    if (!(in && get(in, n.P) && get(in, n.lab) && get(in, n.typ) && get(in, n.part) && get(in, n.part3))) {
        n = tn::Nodes{};
        tn::RelaxParams rp;
        rp.iters = 100;
        tn::seed_cpu(s->grid, rp, n);
        tn::RelaxStats st;
        tn::relax_cpu(s->grid, rp, n, st);
        fs::create_directories(cache.parent_path());
        std::ofstream out(cache, std::ios::binary);
        put(out, n.P);
        put(out, n.lab);
        put(out, n.typ);
        put(out, n.part);
        put(out, n.part3);
    }
    return (scenes[name] = std::move(s)).get();
}

tn::Nodes first_nodes(const tn::Nodes& all, size_t n) {
    tn::Nodes part = all;
    part.P.resize(3 * n);
    part.lab.resize(n);
    part.typ.resize(n);
    part.part.resize(2 * n);
    part.part3.resize(std::min(part.part3.size(), n));
    return part;
}

struct PassState {
    tn::TetOut out;
    tn::TetStats stats;
    std::unique_ptr<tn::TetMesh> mesh;
    std::vector<tn::Fix> face_fixes, edge_fixes;
    std::vector<tn::SpanTet> span_tets;
    tn::EdgeCache cache;
    void run(const Scene& s, const tn::Nodes& nodes, bool full, int first_new) {
        tn::tessellate_once(s.grid, nodes, false, out, stats, mesh, full, face_fixes, edge_fixes, span_tets, cache,
                            first_new, false, nullptr);
    }
};

void pass_case(benchmark::State& state, const std::string& name, bool incremental) {
    Scene* s = scene(name);
    if (s == nullptr) {
        state.SkipWithError("volume not in shared/data/labels");
        return;
    }
    const size_t n = s->nodes.lab.size(), base = n - n / 50;
    for (auto _ : state) {
        PassState p;
        if (incremental) p.run(*s, first_nodes(s->nodes, base), true, -1);
        reset_peak();
        const auto t0 = Clock::now();
        p.run(*s, s->nodes, !incremental, incremental ? int(base) : -1);
        const double ms = ms_since(t0);
        state.SetIterationTime(ms / 1e3);
        state.counters["delaunay_ms"] = p.stats.delaunay_ms;
        state.counters["label_ms"] = p.stats.label_ms;
        state.counters["check_ms"] = p.stats.check_ms;
        state.counters["sculpt_ms"] = ms - p.stats.delaunay_ms - p.stats.label_ms - p.stats.check_ms;
        state.counters["tets"] = double(p.stats.delaunay_tets);
        state.counters["kept"] = double(p.stats.kept_tets);
        state.counters["nodes"] = double(n);
        state.counters["peak_MB"] = peak_mib();
    }
}

void cgal_case(benchmark::State& state, const std::string& name) {
    Scene* s = scene(name);
    if (s == nullptr) {
        state.SkipWithError("volume not in shared/data/labels");
        return;
    }
    const size_t n = s->nodes.lab.size();
    const tn::LabelVolume& v = s->vol;
    for (auto _ : state) {
        reset_peak();
        const auto t0 = Clock::now();
        std::vector<K::Point_3> pts(n);
        for (size_t i = 0; i < n; ++i)
            pts[i] = K::Point_3(s->nodes.P[3 * i], s->nodes.P[3 * i + 1], s->nodes.P[3 * i + 2]);
        Dt3 dt(pts.begin(), pts.end());
        const double build = ms_since(t0);
        const auto t1 = Clock::now();
        std::vector<int32_t> labels;
        labels.reserve(dt.number_of_finite_cells());
        const double vs[3] = {s->grid.dims.vx, s->grid.dims.vy, s->grid.dims.vz};
        const int dims[3] = {v.nx, v.ny, v.nz};
        for (auto c = dt.finite_cells_begin(); c != dt.finite_cells_end(); ++c) {
            int ijk[3];
            bool inside = true;
            for (int a = 0; a < 3; ++a) {
                double sum = 0;
                for (int k = 0; k < 4; ++k) sum += c->vertex(k)->point()[a];
                ijk[a] = int(std::floor(0.25 * sum / vs[a] + 0.5));
                inside = inside && ijk[a] >= 0 && ijk[a] < dims[a];
            }
            labels.push_back(inside ? v.labels[size_t(ijk[0]) + size_t(v.nx) * (size_t(ijk[1]) + size_t(v.ny) * size_t(ijk[2]))]
                                    : 0);
        }
        const double label = ms_since(t1);
        benchmark::DoNotOptimize(labels.data());
        state.SetIterationTime((build + label) / 1e3);
        state.counters["build_ms"] = build;
        state.counters["label_ms"] = label;
        state.counters["tets"] = double(dt.number_of_finite_cells());
        state.counters["nodes"] = double(n);
        state.counters["peak_MB"] = peak_mib();
    }
}

void register_all() {
    for (const char* vol : {"aal", "mni152-2mm-fast-pveseg"}) {
        const std::string name = vol;
        benchmark::RegisterBenchmark(("pass_full/" + name).c_str(), [name](benchmark::State& s) { pass_case(s, name, false); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("pass_incremental/" + name).c_str(),
                                     [name](benchmark::State& s) { pass_case(s, name, true); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("cgal_dt3/" + name).c_str(), [name](benchmark::State& s) { cgal_case(s, name); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
