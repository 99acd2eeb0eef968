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
#include <map>
#include <random>

#include "driver/kor_check.h"
#include "driver/kor_faces.h"
#include "driver/kor_selfx.h"

namespace {

// n^3 cubes, six tets each around the main diagonal, nodes jittered by up to
// 5% of the spacing; labels are three nested spheres (1 inside .. 3 outside).
const tn::Mesh& block_mesh() {
    static const tn::Mesh mesh = [] {
        const int n = 119;  // 6 * 119^3 = 10.1 million tets
        tn::Mesh m;
        std::mt19937 rng(42);
        std::uniform_real_distribution<double> jitter(-0.05, 0.05);
        auto id = [n](int i, int j, int k) { return int32_t(i + (n + 1) * (j + (n + 1) * k)); };
        m.nodes.reserve(3 * size_t(n + 1) * (n + 1) * (n + 1));
        for (int k = 0; k <= n; ++k)
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n; ++i)
                    m.nodes.insert(m.nodes.end(), {i + jitter(rng), j + jitter(rng), k + jitter(rng)});
        const int paths[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
        m.tets.reserve(24 * size_t(n) * n * n);
        m.tet_labels.reserve(6 * size_t(n) * n * n);
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    const double dx = i + 0.5 - n / 2.0, dy = j + 0.5 - n / 2.0, dz = k + 0.5 - n / 2.0;
                    const double r = std::sqrt(dx * dx + dy * dy + dz * dz) / n;
                    const int32_t label = r < 0.2 ? 1 : r < 0.35 ? 2 : 3;
                    for (const auto& p : paths) {
                        int c[3] = {i, j, k};
                        int32_t v[4];
                        v[0] = id(c[0], c[1], c[2]);
                        for (int s = 0; s < 3; ++s) {
                            ++c[p[s]];
                            v[s + 1] = id(c[0], c[1], c[2]);
                        }
                        // Odd axis orders give the mirrored tet: swap to keep all positive.
                        if ((p[0] + 1) % 3 != p[1]) std::swap(v[2], v[3]);
                        m.tets.insert(m.tets.end(), v, v + 4);
                        m.tet_labels.push_back(label);
                    }
                }
        return m;
    }();
    return mesh;
}

// Icosahedron subdivided 8 times onto a bumpy sphere: 1,310,720 triangles.
const tn::Mesh& sphere_surface() {
    static const tn::Mesh mesh = [] {
        const double t = (1 + std::sqrt(5.0)) / 2;
        tn::Mesh s;
        s.nodes = {-1, t, 0, 1, t, 0, -1, -t, 0, 1, -t, 0, 0, -1, t, 0, 1, t,
                   0, -1, -t, 0, 1, -t, t, 0, -1, t, 0, 1, -t, 0, -1, -t, 0, 1};
        s.tris = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4, 11, 10, 2,
                  10, 7, 6, 7, 1, 8, 3, 9, 4, 3, 4, 2, 3, 2, 6, 3, 6, 8, 3, 8, 9, 4, 9, 5,
                  2, 4, 11, 6, 2, 10, 8, 6, 7, 9, 8, 1};
        for (int round = 0; round < 8; ++round) {
            std::vector<int32_t> next;
            next.reserve(4 * s.tris.size());
            std::map<std::pair<int32_t, int32_t>, int32_t> mid;
            auto midpoint = [&](int32_t a, int32_t b) {
                const auto key = std::minmax(a, b);
                auto it = mid.find(key);
                if (it != mid.end()) return it->second;
                const int32_t v = int32_t(s.nodes.size() / 3);
                for (int k = 0; k < 3; ++k) s.nodes.push_back((s.nodes[3 * a + k] + s.nodes[3 * b + k]) / 2);
                mid.emplace(key, v);
                return v;
            };
            for (size_t i = 0; i < s.tris.size(); i += 3) {
                const int32_t a = s.tris[i], b = s.tris[i + 1], c = s.tris[i + 2];
                const int32_t ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
                next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
            }
            s.tris.swap(next);
        }
        for (size_t i = 0; i < s.nodes.size(); i += 3) {
            double* p = &s.nodes[i];
            const double len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            const double r = 1 + 0.05 * std::sin(7 * p[0] / len) * std::cos(5 * p[1] / len);
            for (int k = 0; k < 3; ++k) p[k] *= r / len;
        }
        return s;
    }();
    return mesh;
}

void BM_extract_faces(benchmark::State& state) {
    const tn::Mesh& m = block_mesh();
    std::vector<int32_t> faces;
    for (auto _ : state) {
        tn::extract_faces(m.tets, m.tet_labels, m.nodes, faces);
        benchmark::DoNotOptimize(faces.data());
    }
    state.counters["tets"] = double(m.tet_labels.size());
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
    CGAL::Polygon_mesh_processing::polygon_soup_to_polygon_mesh(points, faces, sm);
    size_t n = 0;
    for (auto _ : state) {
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
