// bench_surface: labels/NAME (tn::normalize_surface_labels on the
// unlabelled surface) and cgal_pmp/NAME (soup to mesh, does_self_intersect,
// volume_connected_components, orient_to_bound_a_volume) on elephant,
// knot1, cheese, the two spheres merged and the region surfaces of the JHU
// 2 mm and aal atlases given as one closed surface per label
// (KOR_BENCH_JHU and KOR_BENCH_AAL name such files, else --mode surface
// makes them: about 2 minutes for aal). Processor time of the work alone; each
// case in a forked child for its own peak memory ("peak_MB").
// raster/NAME/STEP (tn::rasterize_surfaces, rule "split") and
// cgal_sdf/NAME/STEP (one AABB tree with Side_of_triangle_mesh per shell,
// the same signed distance capped at three voxels on the same raster) on
// elephant, cheese, knot1 and bones at the default raster voxel (STEP 1)
// and at half of it (STEP 2).
// Run: build/bench/surface/bench_surface --benchmark_out=surface.json
#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Side_of_triangle_mesh.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <numeric>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_child.h"
#include "bench/support/bench_main.h"
#include "bench/support/run_program.h"
#include "driver/kor_volume_input.h"
#include "meshio/kor_meshio.h"
#include "pool/parallel_for.h"
#include "surface/kor_remesh.h"
#include "surface/kor_surflabel.h"

namespace {

namespace fs = std::filesystem;
namespace PMP = CGAL::Polygon_mesh_processing;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<K::Point_3>;

// The input as the cases get it: sample files as read, "spheres" the two
// spheres in one mesh, "jhu" the region surfaces one label per face.
tn::Mesh load(const std::string& source) {
    if (source == "spheres") {
        tn::Mesh both = tn::read_mesh(std::string(KOR_SHARED_DATA) + "/surfaces/sphere.off");
        const tn::Mesh o = tn::read_mesh(std::string(KOR_SHARED_DATA) + "/surfaces/larger_sphere.off");
        const int32_t base = int32_t(both.nodes.size() / 3);
        both.nodes.insert(both.nodes.end(), o.nodes.begin(), o.nodes.end());
        for (int32_t i : o.tris) both.tris.push_back(i + base);
        return both;
    }
    tn::Mesh m = tn::read_mesh(source);
    if (m.tri_labels.size() != m.tris.size() / 3 * 2) return m;
    // Label pairs: one closed surface per label, shared faces twice.
    tn::Mesh per_label;
    per_label.nodes = m.nodes;
    for (size_t t = 0; 3 * t + 2 < m.tris.size(); ++t)
        for (int k = 0; k < 2; ++k) {
            const int32_t label = m.tri_labels[2 * t + size_t(k)];
            if (label <= 0) continue;
            const int32_t* c = &m.tris[3 * t];
            per_label.tris.insert(per_label.tris.end(), {c[0], k ? c[2] : c[1], k ? c[1] : c[2]});
            per_label.tri_labels.insert(per_label.tri_labels.end(), {label, 0});
        }
    return per_label;
}

void run_ours(benchmark::State& state, const std::string& source) {
    kor_bench::measure(state, "cells", 3, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        tn::Mesh m = load(source);
        tn::SurfLabelStats stats;
        // One thread (the crossing test would use every core): processor
        // time beside the peer's one thread.
        tn::pool::set_default_threads(1);
        watch.start();
        tn::normalize_surface_labels(m, {}, stats);
        watch.stop(out);
        out.count = stats.cells;
    });
}

void run_cgal(benchmark::State& state, const std::string& source) {
    kor_bench::measure(state, "components", 3, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        const tn::Mesh m = load(source);
        std::vector<K::Point_3> points;
        for (size_t i = 0; i + 2 < m.nodes.size(); i += 3) points.emplace_back(m.nodes[i], m.nodes[i + 1], m.nodes[i + 2]);
        std::vector<std::array<size_t, 3>> soup;
        for (size_t i = 0; i + 2 < m.tris.size(); i += 3)
            soup.push_back({size_t(m.tris[i]), size_t(m.tris[i + 1]), size_t(m.tris[i + 2])});
        watch.start();
        PMP::orient_polygon_soup(points, soup);
        SurfaceMesh sm;
        PMP::polygon_soup_to_polygon_mesh(points, soup, sm);
        const bool crossing = PMP::does_self_intersect(sm);
        auto volume_id = sm.add_property_map<SurfaceMesh::Face_index, std::size_t>("f:volume_id").first;
        const std::size_t components = crossing ? 0 : PMP::volume_connected_components(sm, volume_id);
        if (!crossing) PMP::orient_to_bound_a_volume(sm);
        watch.stop(out);
        out.count = double(components);
    });
}

// The raster voxel of a run without --raster-voxel, divided by step.
double raster_voxel(const tn::Mesh& m, int step) { return tn::default_raster_voxel(m, 0) / step; }

void run_raster(benchmark::State& state, const std::string& source, int step) {
    kor_bench::measure(state, "voxels", 3, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        const tn::Mesh m = tn::read_mesh(source);
        tn::RasterStats stats;
        tn::SurfLabelOptions options;
        options.overlap = "split";
        watch.start();
        const tn::Tpm tpm = tn::rasterize_surfaces(m, raster_voxel(m, step), stats, options);
        watch.stop(out);
        out.count = double(stats.nx) * stats.ny * stats.nz;
    });
}

// The connected pieces of m (by shared nodes) as CGAL meshes.
std::vector<SurfaceMesh> shells_of(const tn::Mesh& m) {
    std::vector<int32_t> parent(m.nodes.size() / 3);
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int32_t i) {
        while (parent[size_t(i)] != i) i = parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
        return i;
    };
    for (size_t t = 0; t + 2 < m.tris.size(); t += 3) {
        parent[size_t(find(m.tris[t + 1]))] = find(m.tris[t]);
        parent[size_t(find(m.tris[t + 2]))] = find(m.tris[t]);
    }
    std::map<int32_t, SurfaceMesh> by_root;
    std::map<std::pair<int32_t, int32_t>, SurfaceMesh::Vertex_index> vertex;
    for (size_t t = 0; t + 2 < m.tris.size(); t += 3) {
        const int32_t root = find(m.tris[t]);
        SurfaceMesh& sm = by_root[root];
        std::array<SurfaceMesh::Vertex_index, 3> v;
        for (size_t k = 0; k < 3; ++k) {
            const int32_t i = m.tris[t + k];
            auto [it, fresh] = vertex.try_emplace({root, i});
            if (fresh) it->second = sm.add_vertex(K::Point_3(m.nodes[3 * size_t(i)], m.nodes[3 * size_t(i) + 1], m.nodes[3 * size_t(i) + 2]));
            v[k] = it->second;
        }
        sm.add_face(v[0], v[1], v[2]);
    }
    std::vector<SurfaceMesh> out;
    for (auto& [root, sm] : by_root) out.push_back(std::move(sm));
    return out;
}

void run_cgal_sdf(benchmark::State& state, const std::string& source, int step) {
    using Primitive = CGAL::AABB_face_graph_triangle_primitive<SurfaceMesh>;
    using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, Primitive>>;
    kor_bench::measure(state, "voxels", 1, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        const tn::Mesh m = tn::read_mesh(source);
        const double h = raster_voxel(m, step);
        watch.start();
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        for (size_t i = 0; i < m.nodes.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], m.nodes[i]);
            hi[i % 3] = std::max(hi[i % 3], m.nodes[i]);
        }
        size_t n[3];
        for (int a = 0; a < 3; ++a) n[a] = size_t(std::ceil((hi[a] - lo[a]) / h)) + 9;
        const size_t nvox = n[0] * n[1] * n[2];
        const double band = 3 * h;
        std::vector<std::vector<float>> fields;
        for (const SurfaceMesh& sm : shells_of(m)) {
            Tree tree(faces(sm).first, faces(sm).second, sm);
            tree.accelerate_distance_queries();
            const CGAL::Side_of_triangle_mesh<SurfaceMesh, K> side(tree);
            std::vector<float>& f = fields.emplace_back(nvox);
            size_t v = 0;
            for (size_t k = 0; k < n[2]; ++k)
                for (size_t j = 0; j < n[1]; ++j)
                    for (size_t i = 0; i < n[0]; ++i, ++v) {
                        const K::Point_3 q(lo[0] + (double(i) - 4) * h, lo[1] + (double(j) - 4) * h, lo[2] + (double(k) - 4) * h);
                        const double d = std::min(band, std::sqrt(tree.squared_distance(q)));
                        f[v] = float(side(q) == CGAL::ON_BOUNDED_SIDE ? d : -d);
                    }
        }
        watch.stop(out);
        out.count = double(nvox);
    });
}

// The region surfaces of a label atlas: the file the environment variable
// `given` names, else --mode surface makes it from the atlas.
std::string region_surfaces(const char* given, const std::string& atlas_name) {
    if (const char* path = std::getenv(given); path != nullptr && *path != 0) return path;
    const fs::path atlas = fs::path(KOR_SHARED_DATA) / "labels" / atlas_name;
    const fs::path out = fs::temp_directory_path() / ("kor_bench_" + atlas.stem().stem().string() + "_" +
                                                      std::to_string(getpid()) + ".jmsh");
    if (!fs::exists(atlas)) return "";
    const kor_bench::ProgramRun run =
        kor_bench::run_program({KORVANE_EXE, "--mode", "surface", "-i", atlas.string(), "-o", out.string()},
                               fs::temp_directory_path());
    return run.status == 0 ? out.string() : "";
}

void register_cases() {
    const std::string data = KOR_SHARED_DATA;
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const char* s : {"elephant", "knot1", "cheese"}) inputs.push_back({s, data + "/surfaces/" + s + ".off"});
    inputs.push_back({"spheres", "spheres"});
    inputs.push_back({"jhu-regions", region_surfaces("KOR_BENCH_JHU", "JHU-WhiteMatter-labels-2mm.nii.gz")});
    inputs.push_back({"aal-regions", region_surfaces("KOR_BENCH_AAL", "aal.nii.gz")});
    for (const auto& [name, source] : inputs) {
        if (source.empty() || (source != "spheres" && !fs::exists(source))) continue;
        const std::string s = source;
        benchmark::RegisterBenchmark(("labels/" + name).c_str(), [s](benchmark::State& st) { run_ours(st, s); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("cgal_pmp/" + name).c_str(), [s](benchmark::State& st) { run_cgal(st, s); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    for (const char* s : {"elephant", "cheese", "knot1", "bones"}) {
        const std::string file = data + "/surfaces/" + s + ".off";
        if (!fs::exists(file)) continue;
        for (int step : {1, 2}) {
            const std::string tail = std::string(s) + "/" + std::to_string(step);
            benchmark::RegisterBenchmark(("raster/" + tail).c_str(), [file, step](benchmark::State& st) { run_raster(st, file, step); })
                ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("cgal_sdf/" + tail).c_str(), [file, step](benchmark::State& st) { run_cgal_sdf(st, file, step); })
                ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return kor_bench::run_registered(argc, argv, register_cases); }
