// bench_surface: labels/NAME (tn::normalize_surface_labels on the
// unlabelled surface) and cgal_pmp/NAME (soup to mesh, does_self_intersect,
// volume_connected_components, orient_to_bound_a_volume) on elephant,
// knot1, cheese, the two spheres merged and the JHU 2 mm region surfaces
// given as one closed surface per label (KOR_BENCH_JHU names such a file,
// else --mode surface makes it). Processor time of the work alone; each
// case in a forked child for its own peak memory ("peak_MB").
// Run: build/bench/surface/bench_surface --benchmark_out=surface.json
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_child.h"
#include "bench/support/bench_main.h"
#include "bench/support/run_program.h"
#include "meshio/kor_meshio.h"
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

std::string jhu_regions() {
    if (const char* given = std::getenv("KOR_BENCH_JHU"); given != nullptr && *given != 0) return given;
    const fs::path atlas = fs::path(KOR_SHARED_DATA) / "labels/JHU-WhiteMatter-labels-2mm.nii.gz";
    const fs::path out = fs::temp_directory_path() / ("kor_bench_jhu_" + std::to_string(getpid()) + ".jmsh");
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
    inputs.push_back({"jhu-regions", jhu_regions()});
    for (const auto& [name, source] : inputs) {
        if (source.empty() || (source != "spheres" && !fs::exists(source))) continue;
        const std::string s = source;
        benchmark::RegisterBenchmark(("labels/" + name).c_str(), [s](benchmark::State& st) { run_ours(st, s); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("cgal_pmp/" + name).c_str(), [s](benchmark::State& st) { run_cgal(st, s); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) { return kor_bench::run_registered(argc, argv, register_cases); }
