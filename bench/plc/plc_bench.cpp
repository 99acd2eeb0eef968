// bench_plc: read/NAME (tn::read_poly of a whole file: the bunny, cheese.off
// written as a .smesh, and a generated .poly of two large facets at size
// 0.5) with its bytes per second; facet/ours/NAME (one facet's triangulation) beside
// facet/cgal/NAME (CGAL's Constrained_Delaunay_triangulation_2 on the same
// projected points and loops, faces kept by nesting parity as in CGAL's
// polygon example). NAME "polygon" is a 16 000-corner loop with 200 hole
// loops of 20 corners on a tilted plane, "lattice" a 100 mm square in an
// axis plane filled at spacing 0.5 (CGAL gets our lattice points as input).
// Processor time of the work alone; each case in a forked child for its own
// peak memory ("peak_MB").
// Run: build-bench/bench/plc/bench_plc --benchmark_out=plc.json
#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "bench/support/bench_child.h"
#include "bench/support/bench_main.h"
#include "meshio/kor_meshio.h"
#include "surface/detail/plc_facets.h"
#include "surface/kor_plc.h"

namespace {

namespace fs = std::filesystem;
using K = CGAL::Exact_predicates_inexact_constructions_kernel;
struct FaceInfo {
    int nesting = -1;
};
using Fbb = CGAL::Triangulation_face_base_with_info_2<FaceInfo, K>;
using Fb = CGAL::Constrained_triangulation_face_base_2<K, Fbb>;
using Tds = CGAL::Triangulation_data_structure_2<CGAL::Triangulation_vertex_base_2<K>, Fb>;
using CDT = CGAL::Constrained_Delaunay_triangulation_2<K, Tds, CGAL::Exact_predicates_tag>;

constexpr double kSize = 0.5;
constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------- inputs

// The two large facets: loops of corners (x, y, z), hole points.
struct Loops {
    std::vector<std::vector<std::array<double, 3>>> loops;
    std::vector<double> holes;
};

std::array<double, 3> tilted(double x, double y) { return {x, y, 5 + 0.3 * x + 0.2 * y}; }

Loops polygon_facet() {
    Loops f;
    std::vector<std::array<double, 3>> outer;
    for (int i = 0; i < 16000; ++i) {
        const double a = 2 * kPi * i / 16000;
        outer.push_back(tilted(100 * std::cos(a), 100 * std::sin(a)));
    }
    f.loops.push_back(outer);
    for (int h = 0; h < 200; ++h) {
        const double cx = -70 + 10 * (h % 15), cy = -65 + 10 * (h / 15);
        std::vector<std::array<double, 3>> loop;
        for (int i = 0; i < 20; ++i) {
            const double a = 2 * kPi * i / 20;
            loop.push_back(tilted(cx + 2 * std::cos(a), cy + 2 * std::sin(a)));
        }
        f.loops.push_back(loop);
        const auto c = tilted(cx, cy);
        f.holes.insert(f.holes.end(), c.begin(), c.end());
    }
    return f;
}

Loops lattice_facet() {
    Loops f;
    f.loops.push_back({{0, 0, -10}, {100, 0, -10}, {100, 100, -10}, {0, 100, -10}});
    return f;
}

// The facet over its own node list, edges refined at kSize.
struct Facet {
    std::vector<double> nodes;
    tn::PlcFacet facet;
};

Facet make_facet(const Loops& loops) {
    Facet f;
    for (const auto& loop : loops.loops) {
        std::vector<int32_t> poly;
        for (const auto& p : loop) {
            poly.push_back(int32_t(f.nodes.size() / 3));
            f.nodes.insert(f.nodes.end(), p.begin(), p.end());
        }
        f.facet.polygons.push_back(poly);
    }
    f.facet.holes = loops.holes;
    f.facet.name = "bench";
    std::vector<tn::PlcFacet> one{f.facet};
    tn::refine_edges(one, f.nodes, kSize, "bench");
    f.facet = one[0];
    return f;
}

std::string write_large_poly(const fs::path& dir) {
    std::string points, facets;
    size_t id = 0;
    for (const Loops& f : {polygon_facet(), lattice_facet()}) {
        facets += std::to_string(f.loops.size()) + " " + std::to_string(f.holes.size() / 3) + "\n";
        for (const auto& loop : f.loops) {
            facets += std::to_string(loop.size());
            for (const auto& p : loop) {
                char line[128];
                std::snprintf(line, sizeof line, "%zu %.17g %.17g %.17g\n", id, p[0], p[1], p[2]);
                points += line;
                facets += " " + std::to_string(id++);
            }
            facets += "\n";
        }
        for (size_t h = 0; h < f.holes.size(); h += 3) {
            char line[128];
            std::snprintf(line, sizeof line, "%zu %.17g %.17g %.17g\n", h / 3, f.holes[h], f.holes[h + 1], f.holes[h + 2]);
            facets += line;
        }
    }
    const fs::path p = dir / "large.poly";
    std::ofstream(p) << id << " 3\n" << points << "2\n" << facets;
    return p.string();
}

std::string write_smesh(const std::string& off, const fs::path& dir) {
    const tn::Mesh m = tn::read_mesh(off);
    std::string text = std::to_string(m.nodes.size() / 3) + " 3 0 0\n";
    char line[128];
    for (size_t i = 0; i < m.nodes.size(); i += 3) {
        std::snprintf(line, sizeof line, "%zu %.17g %.17g %.17g\n", i / 3, m.nodes[i], m.nodes[i + 1], m.nodes[i + 2]);
        text += line;
    }
    text += std::to_string(m.tris.size() / 3) + " 0\n";
    for (size_t i = 0; i < m.tris.size(); i += 3)
        text += "3 " + std::to_string(m.tris[i]) + " " + std::to_string(m.tris[i + 1]) + " " +
                std::to_string(m.tris[i + 2]) + "\n";
    text += "0\n0\n";
    const fs::path p = dir / (fs::path(off).stem().string() + ".smesh");
    std::ofstream(p) << text;
    return p.string();
}

// ---------------------------------------------------------------- cases

void run_read(benchmark::State& state, const std::string& path, double h) {
    const double bytes = double(fs::file_size(path));
    kor_bench::measure(state, "triangles", 3, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        tn::PlcStats stats;
        watch.start();
        const tn::Mesh m = tn::read_poly(path, &stats, h);
        watch.stop(out);
        out.count = double(stats.triangles);
    });
    state.SetBytesProcessed(int64_t(bytes) * int64_t(state.iterations()));  // bytes_per_second on the processor time
}

void run_facet_ours(benchmark::State& state, const Loops& loops) {
    kor_bench::measure(state, "triangles", 3, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        const Facet f = make_facet(loops);
        std::vector<double> nodes = f.nodes;
        std::vector<int32_t> tris;
        bool dropped = false;
        malloc_trim(0);  // both sides start from a heap that holds nothing freed
        watch.start();
        tn::triangulate_facet(f.facet, nodes, tris, dropped, kSize, "bench");
        watch.stop(out);
        out.count = double(tris.size() / 3);
    });
}

// CGAL's polygon example: nesting levels flooded from the infinite face.
size_t mark_and_count(CDT& cdt) {
    for (auto f = cdt.all_faces_begin(); f != cdt.all_faces_end(); ++f) f->info().nesting = -1;
    std::list<CDT::Face_handle> border{cdt.infinite_face()};
    int level = 0;
    size_t inside = 0;
    while (!border.empty()) {
        std::list<CDT::Face_handle> next;
        for (CDT::Face_handle start : border) {
            if (start->info().nesting != -1) continue;
            std::list<CDT::Face_handle> queue{start};
            while (!queue.empty()) {
                const CDT::Face_handle fh = queue.front();
                queue.pop_front();
                if (fh->info().nesting != -1) continue;
                fh->info().nesting = level;
                if (level % 2 == 1 && !cdt.is_infinite(fh)) ++inside;
                for (int i = 0; i < 3; ++i) {
                    const CDT::Face_handle n = fh->neighbor(i);
                    if (n->info().nesting != -1) continue;
                    (cdt.is_constrained({fh, i}) ? next : queue).push_back(n);
                }
            }
        }
        border.swap(next);
        ++level;
    }
    return inside;
}

void run_facet_cgal(benchmark::State& state, const Loops& loops, bool lattice) {
    kor_bench::measure(state, "triangles", 3, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        const Facet f = make_facet(loops);
        // Our lattice points, found by a run of ours before the clock starts
        // (its memory then counts in this case's peak).
        std::vector<double> nodes = f.nodes;
        std::vector<int32_t> tris;
        bool dropped = false;
        if (lattice) tn::triangulate_facet(f.facet, nodes, tris, dropped, kSize, "bench");
        // Projection of both facets: along z.
        std::vector<std::vector<K::Point_2>> polys;
        for (const auto& poly : f.facet.polygons) {
            polys.emplace_back();
            for (int32_t j : poly) polys.back().emplace_back(f.nodes[3 * size_t(j)], f.nodes[3 * size_t(j) + 1]);
        }
        std::vector<K::Point_2> extra;
        for (size_t i = f.nodes.size(); i < nodes.size(); i += 3) extra.emplace_back(nodes[i], nodes[i + 1]);
        tris = {};
        nodes = {};
        malloc_trim(0);  // the memory of that run is not handed to CGAL ready-made
        watch.start();
        CDT cdt;
        cdt.insert(extra.begin(), extra.end());
        for (const auto& poly : polys) cdt.insert_constraint(poly.begin(), poly.end(), true);
        out.count = double(mark_and_count(cdt));
        watch.stop(out);
    });
}

// The folder of the generated inputs, removed when the run ends.
const fs::path& work_dir() {
    static const fs::path dir = fs::temp_directory_path() / ("kor_bench_plc_" + std::to_string(getpid()));
    return dir;
}

void register_cases() {
    const fs::path dir = work_dir();
    fs::create_directories(dir);
    const std::string data = KOR_SHARED_DATA;
    const std::vector<std::tuple<std::string, std::string, double>> reads = {
        {"bunny", data + "/plc/drafts-stanfordbunny.smesh", 0},
        {"cheese", fs::exists(data + "/surfaces/cheese.off") ? write_smesh(data + "/surfaces/cheese.off", dir) : "", 0},
        {"large", write_large_poly(dir), kSize},
    };
    for (const auto& [name, path, h] : reads) {
        if (path.empty() || !fs::exists(path)) continue;
        const std::string p = path;
        const double size = h;
        benchmark::RegisterBenchmark(("read/" + name).c_str(), [p, size](benchmark::State& st) { run_read(st, p, size); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    static const Loops polygon = polygon_facet(), lattice = lattice_facet();
    for (const auto& [name, loops] : {std::pair<std::string, const Loops*>{"polygon", &polygon}, {"lattice", &lattice}}) {
        const Loops* l = loops;
        benchmark::RegisterBenchmark(("facet/ours/" + name).c_str(), [l](benchmark::State& st) { run_facet_ours(st, *l); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("facet/cgal/" + name).c_str(), [l](benchmark::State& st) { run_facet_cgal(st, *l, l->holes.empty()); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int status = kor_bench::run_registered(argc, argv, register_cases);
    std::error_code ignored;
    fs::remove_all(work_dir(), ignored);
    return status;
}
