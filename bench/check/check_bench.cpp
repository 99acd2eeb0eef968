// bench_check: extract_faces/block/10M, check_mesh/block/10M,
// self_intersections/sphere/1.3M and cgal_self_intersections/sphere/1.3M.
// Run: build/bench/check/bench_check --benchmark_out=check.json
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Polygon_mesh_processing/self_intersections.h>
#include <CGAL/Surface_mesh.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <random>

#include "check_fixtures.h"
#include "driver/kor_check.h"
#include "driver/kor_faces.h"
#include "surface/kor_selfx.h"

namespace {

// n^3 cubes, six tets each around the main diagonal, nodes jittered by up to
// 5% of the spacing; labels are three nested spheres (1 inside .. 3 outside).
const tn::Mesh& block_mesh() {
    // Built on the first call and kept until exit. Both block benchmarks fetch it before their
    // timing loop, so generation costs start-up time but is not measured.
    static const tn::Mesh mesh = [] {
        const int n = 119;  // 6 * 119^3 = 10.1 million tets
        // The constant seed repeats the same generator sequence in each run. The jitter lambda
        // takes the generator by reference, so a node's offset depends on the order in which the
        // fixture asks for nodes.
        std::mt19937 rng(42);
        std::uniform_real_distribution<double> jitter(-0.05, 0.05);
        return kor_check_fixture::labelled_block(
            n,
            [n](int i, int j, int k) {
                // Adding 0.5 moves from the cell's index to its centre, and n / 2.0 is the middle
                // of the block: cell 59 of 119 gives 59 + 0.5 - 59.5 = 0.
                const double dx = i + 0.5 - n / 2.0, dy = j + 0.5 - n / 2.0, dz = k + 0.5 - n / 2.0;
                // Dividing by n makes the distance a fraction of the block's side, so the spheres
                // keep their proportions if n changes. With n = 119 the radii 0.2 and 0.35 are
                // 23.8 and 41.65 cells, and a corner cell reaches about 0.86.
                const double r = std::sqrt(dx * dx + dy * dy + dz * dz) / n;
                // The tests run from the inside out: 0.3 fails the first and gets 2, and a value
                // of exactly 0.35 already gets 3.
                return int32_t(r < 0.2 ? 1 : r < 0.35 ? 2 : 3);
            },
            [&](int, int, int) { return std::array<double, 3>{jitter(rng), jitter(rng), jitter(rng)}; });
    }();
    return mesh;
}

// Icosahedron subdivided 8 times onto a bumpy sphere: 1,310,720 triangles.
const tn::Mesh& sphere_surface() {
    // Each subdivision turns one triangle into four, so 20 * 4^8 gives the 1,310,720. The lambda's
    // value stays between 0.95 and 1.05.
    static const tn::Mesh mesh = kor_check_fixture::icosphere(
        8, [](const double* p) { return 1 + 0.05 * std::sin(7 * p[0]) * std::cos(5 * p[1]); });
    return mesh;
}

void BM_extract_faces(benchmark::State& state) {
    const tn::Mesh& m = block_mesh();
    // Declared outside the loop because the face counter is read from the last pass.
    std::vector<int32_t> faces;
    for (auto _ : state) {
        tn::extract_faces(m.tets, m.tet_labels, m.nodes, faces);
        benchmark::DoNotOptimize(faces.data());
    }
    state.counters["tets"] = double(m.tet_labels.size());
    // The list is flat, with five integers to a face.
    state.counters["faces"] = double(faces.size() / 5);
}
BENCHMARK(BM_extract_faces)->Name("extract_faces/block/10M")->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_check_mesh(benchmark::State& state) {
    const tn::Mesh& m = block_mesh();
    tn::MeshReport r;
    for (auto _ : state) {
        r = tn::check_mesh(m);
        benchmark::DoNotOptimize(r.volume);
    }
    state.counters["tets"] = double(r.tets);
    state.counters["inverted"] = double(r.inverted);
    state.counters["self_intersections"] = double(r.self_intersections);
}
BENCHMARK(BM_check_mesh)->Name("check_mesh/block/10M")->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_self_intersections(benchmark::State& state) {
    const tn::Mesh& s = sphere_surface();
    uint64_t n = 0;
    for (auto _ : state) {
        // The same nodes and triangles go to the CGAL case, so the two timings and pair counts can
        // be set side by side.
        n = tn::self_intersections(s.nodes, s.tris, nullptr, 20);
        benchmark::DoNotOptimize(n);
    }
    state.counters["triangles"] = double(s.tris.size() / 3);
    state.counters["pairs"] = double(n);
}
BENCHMARK(BM_self_intersections)->Name("self_intersections/sphere/1.3M")->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_cgal_self_intersections(benchmark::State& state) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    using SurfaceMesh = CGAL::Surface_mesh<K::Point_3>;
    const tn::Mesh& s = sphere_surface();
    std::vector<K::Point_3> points;
    for (size_t i = 0; i < s.nodes.size(); i += 3) points.emplace_back(s.nodes[i], s.nodes[i + 1], s.nodes[i + 2]);
    std::vector<std::array<size_t, 3>> faces;
    for (size_t i = 0; i < s.tris.size(); i += 3)
        faces.push_back({size_t(s.tris[i]), size_t(s.tris[i + 1]), size_t(s.tris[i + 2])});
    SurfaceMesh sm;
    // Converting the flat arrays into CGAL's mesh happens before the loop, so the CGAL figure
    // covers the intersection search alone.
    CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(points, faces, sm);
    size_t n = 0;
    for (auto _ : state) {
        // A new vector for each pass keeps pairs from adding up across iterations; its growth is
        // part of the measured time.
        std::vector<std::pair<SurfaceMesh::Face_index, SurfaceMesh::Face_index>> pairs;
        CGAL::Polygon_mesh_processing::self_intersections(sm, std::back_inserter(pairs));
        n = pairs.size();
        benchmark::DoNotOptimize(n);
    }
    state.counters["triangles"] = double(faces.size());
    state.counters["pairs"] = double(n);
}
BENCHMARK(BM_cgal_self_intersections)
    ->Name("cgal_self_intersections/sphere/1.3M")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
