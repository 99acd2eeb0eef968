// The manifold repair on korvane's own meshes of two atlases, beside CGAL's
// orient_polygon_soup making the region surfaces of the same mesh manifold
// (it splits the soup at non-manifold edges and vertices: the surface-side
// cure of a pinched edge). Time per million tets (wall and processor) and
// the peak resident size above the size before the timed part, each side in
// its own child process; ours on every core and on one.
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/support/bench_child.h"
#include "meshio/kor_meshio.h"
#include "opt/detail/coarse_cdt.h"
#include "opt/kor_manifold.h"
#include "opt_bench_support.h"

namespace {

using Point = CGAL::Exact_predicates_inexact_constructions_kernel::Point_3;

// korvane's mode mesh output of a shared atlas, made once into the working
// folder; empty when the atlas is missing or the run fails.
tn::Mesh atlas_mesh(const std::string& atlas) {
    const std::string src = KOR_SHARED_DATA "/labels/" + atlas + ".nii.gz";
    const std::string cache = atlas + "-korvane.jmsh";
    if (!std::filesystem::exists(cache)) {
        if (!std::filesystem::exists(src)) return {};
        const std::string cmd = std::string(KORVANE_EXE) + " -i " + src + " -o " + cache + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return tn::read_mesh(cache);
}

struct Soup {
    std::vector<Point> points;
    std::vector<std::array<size_t, 3>> triangles;
};

// One polygon soup per region: the faces of its tets that have no tet of
// the same label on the other side, wound as seen from the tet.
std::vector<Soup> region_soups(const tn::Mesh& m) {
    std::map<std::array<int32_t, 3>, std::vector<size_t>> faces;  // sorted nodes -> slots
    const size_t nt = m.tet_labels.size();
    const int opposite[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
    for (size_t t = 0; t < nt; ++t)
        for (size_t k = 0; k < 4; ++k) {
            std::array<int32_t, 3> f;
            for (size_t i = 0; i < 3; ++i) f[i] = m.tets[4 * t + size_t(opposite[k][i])];
            std::sort(f.begin(), f.end());
            faces[f].push_back(4 * t + k);
        }
    std::map<int32_t, Soup> soups;
    std::map<int32_t, std::map<int32_t, size_t>> ids;
    for (const auto& [key, slots] : faces)
        for (size_t s : slots) {
            const size_t t = s / 4, k = s % 4;
            const int32_t label = m.tet_labels[t];
            bool inner = false;
            for (size_t o : slots) inner = inner || (o != s && m.tet_labels[o / 4] == label);
            if (inner) continue;
            Soup& soup = soups[label];
            std::array<size_t, 3> tri;
            for (size_t i = 0; i < 3; ++i) {
                const int32_t v = m.tets[4 * t + size_t(opposite[k][i])];
                auto [it, fresh] = ids[label].emplace(v, soup.points.size());
                if (fresh) {
                    const double* p = &m.nodes[3 * size_t(v)];
                    soup.points.emplace_back(p[0], p[1], p[2]);
                }
                tri[i] = it->second;
            }
            soup.triangles.push_back(tri);
        }
    std::vector<Soup> out;
    for (auto& [label, soup] : soups) out.push_back(std::move(soup));
    return out;
}

// One timed side: processor and wall time of the repair or of the soup
// orientation, its count, and the peak resident size above the size just
// before it (the mesh and the soups are made first).
struct SideRun {
    double cpu_s = 0, wall_s = 0, count = 0, peak_mb = 0;
};

// Our side when threads >= 0 (0 = every core), else CGAL's.
SideRun run_side(const tn::Mesh& mesh, int threads) {
    SideRun r;
    kor_bench::Stopwatch watch;
    kor_bench::ChildResult times;
    if (threads >= 0) {
        tn::set_opt_threads(threads);
        std::vector<int32_t> t = mesh.tets, l = mesh.tet_labels;
        tn::ManifoldStats stats;
        const long base = kor_opt_bench::start_peak();
        watch.start();
        tn::make_manifold<double>(t, l, mesh.nodes, {}, stats);
        watch.stop(times);
        r.peak_mb = kor_opt_bench::peak_mb_since(base);
        r.count = double(stats.pinched_found);
    } else {
        std::vector<Soup> soups = region_soups(mesh);
        const long base = kor_opt_bench::start_peak();
        watch.start();
        size_t split = 0;
        for (Soup& s : soups) split += CGAL::Polygon_mesh_processing::orient_polygon_soup(s.points, s.triangles) ? 0 : 1;
        watch.stop(times);
        r.peak_mb = kor_opt_bench::peak_mb_since(base);
        r.count = double(split);
    }
    r.cpu_s = times.cpu_s;
    r.wall_s = times.wall_s;
    return r;
}

// The least wall and the least processor time of five children (noise on
// a shared machine only adds time), the largest peak.
void manifold_case(benchmark::State& state, const std::string& atlas, int threads) {
    const tn::Mesh mesh = atlas_mesh(atlas);
    if (mesh.tets.empty()) {
        state.SkipWithError(("no mesh of " + atlas).c_str());
        return;
    }
    const double mtets = double(mesh.tet_labels.size()) / 1e6;
    SideRun best;
    for (auto _ : state) {
        for (int k = 0; k < 5; ++k) {
            SideRun r;
            kor_bench::ChildExit exit;
            if (!kor_bench::fork_child([&] { return run_side(mesh, threads); }, r, exit)) {
                state.SkipWithError("the child failed");
                return;
            }
            if (k > 0) {
                r.wall_s = std::min(r.wall_s, best.wall_s);
                r.cpu_s = std::min(r.cpu_s, best.cpu_s);
                r.peak_mb = std::max(r.peak_mb, best.peak_mb);
            }
            best = r;
        }
        state.SetIterationTime(best.wall_s);
    }
    state.counters["tets"] = 1e6 * mtets;
    state.counters["cpu_ms_per_Mtet"] = 1e3 * best.cpu_s / mtets;
    state.counters["wall_ms_per_Mtet"] = 1e3 * best.wall_s / mtets;
    state.counters["peak_MB"] = best.peak_mb;
    state.counters[threads >= 0 ? "pinched" : "soups_split"] = best.count;
}

}  // namespace

constexpr int kCgal = -1, kEveryCore = 0, kOneThread = 1;
BENCHMARK_CAPTURE(manifold_case, aal_ours, std::string("aal"), kEveryCore)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(manifold_case, aal_ours_1thread, std::string("aal"), kOneThread)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(manifold_case, aal_cgal_orient_soup, std::string("aal"), kCgal)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(manifold_case, jhu1mm_ours, std::string("JHU-WhiteMatter-labels-1mm"), kEveryCore)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(manifold_case, jhu1mm_ours_1thread, std::string("JHU-WhiteMatter-labels-1mm"), kOneThread)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(manifold_case, jhu1mm_cgal_orient_soup, std::string("JHU-WhiteMatter-labels-1mm"), kCgal)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
