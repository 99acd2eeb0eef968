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
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Image_3.h>
#include <CGAL/Labeled_mesh_domain_3.h>
#include <CGAL/Mesh_3/tet_soup_to_c3t3.h>
#include <CGAL/Mesh_complex_3_in_triangulation_3.h>
#include <CGAL/Mesh_criteria_3.h>
#include <CGAL/Mesh_triangulation_3.h>
#include <CGAL/make_mesh_3.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "driver/kor_log.h"
#include "kit/tet_layout.h"
#include "kit/tet_mesh.h"
#include "meshio/kor_jmesh.h"
#include "meshio/kor_meshio.h"
#include "opt/kor_opt.h"
#include "volume/kor_volume.h"

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Domain = CGAL::Labeled_mesh_domain_3<K>;
using Tr = CGAL::Mesh_triangulation_3<Domain, CGAL::Default, CGAL::Sequential_tag>::type;
using C3t3 = CGAL::Mesh_complex_3_in_triangulation_3<Tr>;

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

// CGAL Mesh_3's mesh of the atlas (no perturb, exude or smoothing), made
// once and kept as atlas1mm-mesh3.bmsh in the working folder.
Soup atlas_soup() {
    const std::string cache = "atlas1mm-mesh3.bmsh";
    const std::string atlas = KOR_SHARED_DATA "/labels/mni152-1mm-fast-pveseg.nii.gz";
    Soup s;
    if (!std::filesystem::exists(cache)) {
        if (!std::filesystem::exists(atlas)) return s;
        const tn::LabelVolume vol = tn::load_label_volume(atlas, false);
        _image* raw = _createImage(size_t(vol.nx), size_t(vol.ny), size_t(vol.nz), 1,
                                   vol.voxel_size[0], vol.voxel_size[1], vol.voxel_size[2], 2,
                                   WK_FIXED, SGN_UNSIGNED);
        std::memcpy(raw->data, vol.labels.data(), vol.labels.size() * sizeof(uint16_t));
        const CGAL::Image_3 image(raw);
        const Domain domain = Domain::create_labeled_image_mesh_domain(image);
        namespace params = CGAL::parameters;
        const CGAL::Mesh_criteria_3<Tr> criteria(params::facet_angle = 25, params::facet_size = 2,
                                                 params::facet_distance = 0.5,
                                                 params::cell_radius_edge_ratio = 3,
                                                 params::cell_size = 2);
        const C3t3 c3t3 = CGAL::make_mesh_3<C3t3>(domain, criteria, params::no_perturb(),
                                                  params::no_exude(), params::no_lloyd(),
                                                  params::no_odt());
        tn::Mesh mesh;
        std::map<Tr::Vertex_handle, int32_t> ids;
        for (auto c = c3t3.cells_in_complex_begin(); c != c3t3.cells_in_complex_end(); ++c) {
            for (int k = 0; k < 4; ++k) {
                auto [it, fresh] = ids.emplace(c->vertex(k), int32_t(ids.size()));
                if (fresh) {
                    const auto& p = c->vertex(k)->point().point();
                    mesh.nodes.insert(mesh.nodes.end(), {p.x(), p.y(), p.z()});
                }
                mesh.tets.push_back(it->second);
            }
            mesh.tet_labels.push_back(int32_t(c3t3.subdomain_index(c)));
        }
        tn::write_jmesh_auto(cache, mesh);
    }
    tn::Mesh mesh = tn::read_mesh(cache);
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

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return 0;
}

// Resets the peak resident size so that the next reading covers one run.
long start_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_kb("VmRSS:");
}

void quiet(const char*) {}

// Wall milliseconds per iteration and million tets.
benchmark::Counter per_million_tets(const Soup& s) {
    return benchmark::Counter(double(s.labels.size()) / 1e9,
                              benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}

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
        const long base = start_peak();
        state.ResumeTiming();
        tn::optimize_mesh(out, nodes, params, stats, &xyz);
        state.PauseTiming();
        peak_mb = std::max(peak_mb, double(status_kb("VmHWM:") - base) / 1024);
        state.ResumeTiming();
    }
    tn::set_log_writer(nullptr);
    state.SetLabel(kNames[state.range(0)]);
    state.counters["tets"] = double(s.labels.size());
    state.counters["ms_per_Mtet"] = per_million_tets(s);
    state.counters["peak_MB"] = peak_mb;
}

void BM_cgal_build_triangulation(benchmark::State& state) {
    const Soup& s = soup(int(state.range(0)));
    if (s.tets.empty()) {
        state.SkipWithError("the 1 mm atlas is not on this machine");
        return;
    }
    std::vector<Tr::Point> points;
    for (size_t i = 0; i < s.xyz.size(); i += 3)
        points.emplace_back(K::Point_3(s.xyz[i], s.xyz[i + 1], s.xyz[i + 2]));
    std::vector<std::array<int, 5>> cells(s.labels.size());
    for (size_t t = 0; t < cells.size(); ++t)
        cells[t] = {s.tets[4 * t], s.tets[4 * t + 1], s.tets[4 * t + 2], s.tets[4 * t + 3], s.labels[t]};
    const std::map<std::array<int, 3>, Tr::Cell::Surface_patch_index> border;
    double peak_mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tr = std::make_unique<Tr>();
        std::vector<Tr::Vertex_handle> handles;
        const long base = start_peak();
        state.ResumeTiming();
        const bool ok = CGAL::build_triangulation<Tr, true>(*tr, points, cells, border, handles);
        state.PauseTiming();
        peak_mb = std::max(peak_mb, double(status_kb("VmHWM:") - base) / 1024);
        if (!ok) state.SkipWithError("build_triangulation refused the tets");
        tr.reset();
        state.ResumeTiming();
    }
    state.SetLabel(kNames[state.range(0)]);
    state.counters["tets"] = double(s.labels.size());
    state.counters["ms_per_Mtet"] = per_million_tets(s);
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
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
