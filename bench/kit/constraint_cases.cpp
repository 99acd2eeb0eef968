// The kit's implicit points and the constraint input preparation beside
// CGAL, each case in a forked child (processor time, wall time, peak).
//
// implicit/<set>/<mix>: build a pool of 1000 explicit, 1000 LPI and 1000
// TPI points and run orient3D on a fixed list of quadruples; cgal_epeck/
// <set>/<mix>: the same points constructed with CGAL's Epeck (Line_3 x
// Plane_3, three Plane_3) and the same quadruples through
// CGAL::orientation. Sets: random (points in [-1, 1]^3), near (every point
// on one plane or moved off it by one ulp of a defining coordinate, so the
// exact stage decides). Mixes: lpi (one LPI and three explicit points), tpi
// (one TPI and three explicit), any (each position of any kind).
//
// input/<soup>: inputPLC::postProcess; cgal_pmp/<soup>: CGAL PMP's
// merge_duplicate_points_in_polygon_soup then
// merge_duplicate_polygons_in_polygon_soup on the same soup. Soups:
// cheese (shared/data/surfaces/cheese.off as read; the median of 101 runs in
// one child, with the program's heap: pool::prepare_heap; the first run's
// time, cold, goes to stderr) and jittered/<N>: copies
// of cheese, each moved by its own offset and jitter, until N triangles,
// every triangle with its own three points (so each vertex recurs about six
// times), one copy in 64 repeated as a second soup part. Ours runs on the
// threads the process may use (every core unless pinned); PMP on one.
// Memory, like with like: a "[memory]" line on stderr gives each side's
// largest heap peak of a run above the heap at its start, where the side's
// soup is already made (bench/kit/heap_count.h, exact to the byte, the
// output included), and the resident-set peak above the run's start (in
// steps of the heap's huge pages).
#include <benchmark/benchmark.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/repair_polygon_soup.h>
#include <CGAL/intersections.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/kit/heap_count.h"
#include "bench/support/bench_child.h"
#include "bench/support/process_peak.h"
#include "kit/generic_point.h"
#include "meshio/kor_meshio.h"
#include "pool/huge_pages.h"
#include "pool/parallel_for.h"
#include "surface/kor_constraint_input.h"

namespace {

using Epeck = CGAL::Exact_predicates_exact_constructions_kernel;
using D3 = std::array<double, 3>;

enum class PointSet { Random, Near };
enum class Mix { Lpi, Tpi, Any };

// The defining points of the pools and the quadruples, made once per child
// from fixed seeds (ours and CGAL's see the same numbers).
struct ImplicitInput {
    std::vector<D3> explicit_pts;         // 1000
    std::vector<std::array<D3, 5>> lpi;   // 1000 x (p, q, r, s, t)
    std::vector<std::array<D3, 9>> tpi;   // 1000 x three planes
    std::vector<std::array<uint32_t, 4>> quads;  // kind * 1000 + index per position
};

ImplicitInput make_implicit_input(PointSet set, Mix mix, size_t queries) {
    std::mt19937_64 rng(777);
    std::uniform_real_distribution<double> u(-1, 1);
    std::uniform_int_distribution<int> grid(-64, 64);
    auto rnd = [&] { return D3{u(rng), u(rng), u(rng)}; };
    auto on_plane = [&] {
        const double x = grid(rng) / 64.0, y = grid(rng) / 64.0;
        return D3{x, y, x / 4 + y / 8 + 0.5};
    };
    auto maybe_nudge = [&](D3 p) {
        if (rng() % 2) p[rng() % 3] = std::nextafter(p[rng() % 3], 2.0);
        return p;
    };
    const bool near = set == PointSet::Near;
    ImplicitInput in;
    for (int i = 0; i < 1000; ++i) {
        in.explicit_pts.push_back(near ? maybe_nudge(on_plane()) : rnd());
        D3 above = rnd(), below = rnd();
        above[2] += 3;
        below[2] -= 3;
        in.lpi.push_back(near ? std::array<D3, 5>{above, below, on_plane(), maybe_nudge(on_plane()), on_plane()}
                              : std::array<D3, 5>{rnd(), rnd(), rnd(), rnd(), rnd()});
        std::array<D3, 9> t;
        for (D3& p : t) p = rnd();
        if (near) {
            t[0] = on_plane();
            t[1] = on_plane();
            t[2] = maybe_nudge(on_plane());
        }
        in.tpi.push_back(t);
    }
    std::uniform_int_distribution<uint32_t> idx(0, 999), kind(0, 2), slot(0, 3);
    for (size_t q = 0; q < queries; ++q) {
        std::array<uint32_t, 4> k{0, 0, 0, 0};
        if (mix == Mix::Any)
            for (uint32_t& c : k) c = kind(rng);
        else
            k[slot(rng)] = mix == Mix::Lpi ? 1 : 2;
        std::array<uint32_t, 4> quad;
        for (int j = 0; j < 4; ++j) quad[j] = k[j] * 1000 + idx(rng);
        in.quads.push_back(quad);
    }
    return in;
}

// The signs of a run of queries: counts and a fingerprint of their order,
// printed by both sides so that the two runs can be compared.
struct SignTally {
    size_t compared = 0;
    size_t by_sign[3] = {0, 0, 0};
    uint64_t fingerprint = 0;
    void add(int s) {
        ++compared;
        ++by_sign[s + 1];
        fingerprint = (fingerprint ^ uint64_t(s + 2)) * 0x100000001B3ull;
    }
};

void run_implicit(benchmark::State& state, bool cgal, PointSet set, Mix mix) {
    const size_t queries = set == PointSet::Random ? 2000000 : 200000;
    kor_bench::measure(state, "queries", 1, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        const ImplicitInput in = make_implicit_input(set, mix, queries);
        SignTally sum;
        if (!cgal) {
            watch.start();
            tn::ImplicitTable table;
            std::vector<tn::genericPoint> pts;
            pts.reserve(3000);
            auto e = [](const D3& p) { return tn::explicitPoint3D(p[0], p[1], p[2]); };
            for (const D3& p : in.explicit_pts) pts.push_back(e(p));
            for (const auto& d : in.lpi) pts.push_back(tn::implicitPoint3D_LPI(table, e(d[0]), e(d[1]), e(d[2]), e(d[3]), e(d[4])));
            for (const auto& d : in.tpi)
                pts.push_back(tn::implicitPoint3D_TPI(table, e(d[0]), e(d[1]), e(d[2]), e(d[3]), e(d[4]), e(d[5]), e(d[6]),
                                                      e(d[7]), e(d[8])));
            for (const auto& q : in.quads)
                sum.add(tn::genericPoint::orient3D(pts[q[0]], pts[q[1]], pts[q[2]], pts[q[3]], table));
            watch.stop(out);
        } else {
            watch.start();
            std::vector<Epeck::Point_3> pts;
            pts.reserve(3000);
            auto e = [](const D3& p) { return Epeck::Point_3(p[0], p[1], p[2]); };
            for (const D3& p : in.explicit_pts) pts.push_back(e(p));
            for (const auto& d : in.lpi) {
                const auto hit = CGAL::intersection(Epeck::Line_3(e(d[0]), e(d[1])), Epeck::Plane_3(e(d[2]), e(d[3]), e(d[4])));
                pts.push_back(*boost::get<Epeck::Point_3>(&*hit));
            }
            for (const auto& d : in.tpi) {
                const auto hit = CGAL::intersection(Epeck::Plane_3(e(d[0]), e(d[1]), e(d[2])),
                                                    Epeck::Plane_3(e(d[3]), e(d[4]), e(d[5])),
                                                    Epeck::Plane_3(e(d[6]), e(d[7]), e(d[8])));
                pts.push_back(*boost::get<Epeck::Point_3>(&*hit));
            }
            for (const auto& q : in.quads) sum.add(int(CGAL::orientation(pts[q[0]], pts[q[1]], pts[q[2]], pts[q[3]])));
            watch.stop(out);
        }
        out.count = double(sum.compared);
        std::fprintf(stderr, "[signs] %s %s/%s/%s: %zu compared, %zu negative, %zu zero, %zu positive, fingerprint %016llx\n",
                     cgal ? "cgal" : "kit", set == PointSet::Random ? "random" : "near",
                     mix == Mix::Lpi ? "lpi" : (mix == Mix::Tpi ? "tpi" : "any"), "orient3D", sum.compared,
                     sum.by_sign[0], sum.by_sign[1], sum.by_sign[2], static_cast<unsigned long long>(sum.fingerprint));
    });
}

// ---- soups

struct SoupInput {
    std::vector<double> xyz;
    std::vector<uint32_t> tris;
};

SoupInput make_soup(const std::string& cheese, size_t triangles) {
    const tn::Mesh m = tn::read_mesh(cheese);
    SoupInput s;
    if (triangles == 0) {
        s.xyz = m.nodes;
        s.tris.assign(m.tris.begin(), m.tris.end());
        return s;
    }
    const size_t per_copy = m.tris.size() / 3;
    s.xyz.reserve(9 * triangles);
    s.tris.reserve(3 * triangles);
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> jitter(-1e-3, 1e-3);
    std::vector<double> moved(m.nodes.size());
    for (size_t copy = 0; s.tris.size() / 3 < triangles; ++copy) {
        if (copy % 64 != 63 || copy == 0) {  // else: the previous copy again, as repeated triangles
            const double off[3] = {double(copy % 16) * 150.0, double(copy / 16 % 16) * 150.0, double(copy / 256) * 150.0};
            for (size_t i = 0; i < moved.size(); ++i) moved[i] = m.nodes[i] + off[i % 3] + jitter(rng);
        }
        for (size_t t = 0; t < per_copy && s.tris.size() / 3 < triangles; ++t)
            for (int k = 0; k < 3; ++k) {
                const size_t v = size_t(m.tris[3 * t + k]);
                s.tris.push_back(uint32_t(s.xyz.size() / 3));
                s.xyz.insert(s.xyz.end(), {moved[3 * v], moved[3 * v + 1], moved[3 * v + 2]});
            }
    }
    return s;
}

// The same soup as PMP takes it: points and index triples.
using K = CGAL::Epick;
struct PmpSoup {
    std::vector<K::Point_3> points;
    std::vector<std::array<std::size_t, 3>> polygons;
};

PmpSoup to_pmp_soup(const SoupInput& s) {
    PmpSoup out;
    out.points.resize(s.xyz.size() / 3);
    for (size_t i = 0; i < out.points.size(); ++i)
        out.points[i] = K::Point_3(s.xyz[3 * i], s.xyz[3 * i + 1], s.xyz[3 * i + 2]);
    out.polygons.resize(s.tris.size() / 3);
    for (size_t i = 0; i < out.polygons.size(); ++i) out.polygons[i] = {s.tris[3 * i], s.tris[3 * i + 1], s.tris[3 * i + 2]};
    return out;
}

// The median of the runs' processor and wall times (cheese takes a few ms,
// so one run says more about the machine's load than about the code).
struct RunTimes {
    std::vector<double> cpu_s, wall_s;
    size_t heap_peak = 0;   // the largest heap peak of a run above its start
    double resident_mb = 0;  // the largest resident-set peak of a run above its start
    void add(const kor_bench::ChildResult& r) {
        cpu_s.push_back(r.cpu_s);
        wall_s.push_back(r.wall_s);
    }
    // Brackets one run's memory (outside its timed part).
    void start_memory() {
        kor_bench::reset_peak();
        resident_start_mb_ = double(kor_bench::status_kb("VmRSS:")) / 1024.0;
        kor_bench::heap_count_start();
    }
    void stop_memory() {
        heap_peak = std::max(heap_peak, kor_bench::heap_count_stop());
        resident_mb = std::max(resident_mb, kor_bench::peak_mib() - resident_start_mb_);
    }
  private:
    double resident_start_mb_ = 0;

  public:
    static double median(std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
        return v[v.size() / 2];
    }
    void write(kor_bench::ChildResult& out) const {
        out.cpu_s = median(cpu_s);
        out.wall_s = median(wall_s);
    }
    // The first run (cold: nothing of it in the caches or the heap yet),
    // on stderr beside the median.
    void print_first(const char* side, size_t triangles) const {
        std::fprintf(stderr, "[memory] %s %zu triangles: heap peak %.3f MB above the soup, resident peak %.2f MB above it, %d threads\n",
                     side, triangles, double(heap_peak) / (1 << 20), resident_mb, tn::pool::resolve_threads(0));
        if (cpu_s.size() < 2) return;
        std::fprintf(stderr, "[cold] %s %zu triangles: first run %.3f ms processor, %.3f ms wall; median of %zu %.3f ms\n",
                     side, triangles, 1e3 * cpu_s[0], 1e3 * wall_s[0], cpu_s.size(), 1e3 * median(cpu_s));
    }
};

// triangles 0 (cheese as read): `runs` runs in the child, each on its own
// copy of the input, the median reported; larger soups: one run.
void run_soup(benchmark::State& state, bool cgal, const std::string& cheese, size_t triangles) {
    const int runs = triangles == 0 ? 101 : 1;
    kor_bench::measure(state, "triangles", 1, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        // The program's heap (freed memory kept for the next run, as in korvane).
        tn::pool::prepare_heap();
        SoupInput s = make_soup(cheese, triangles);
        RunTimes times;
        if (!cgal) {
            for (int run = 0; run < runs; ++run) {
                kor_bench::ChildResult one;
                times.start_memory();
                {
                    watch.start();
                    tn::inputPLC plc;
                    plc.postProcess(s.xyz.data(), s.xyz.size() / 3, s.tris.data(), s.tris.size() / 3, false);
                    watch.stop(one);
                    out.count = double(plc.triangles.size() / 3);
                }
                times.stop_memory();
                times.add(one);
            }
            times.write(out);
            times.print_first("input", size_t(out.count));
            return;
        }
        PmpSoup pmp = to_pmp_soup(s);
        auto& soup_points = pmp.points;
        auto& soup_polygons = pmp.polygons;
        s = SoupInput{};
        namespace PMP = CGAL::Polygon_mesh_processing;
        for (int run = 0; run < runs; ++run) {
            // The last run works on the soup itself, so that one copy at most is alive.
            std::vector<K::Point_3> points;
            std::vector<std::array<std::size_t, 3>> polygons;
            if (run + 1 < runs) {
                points = soup_points;
                polygons = soup_polygons;
            } else {
                points.swap(soup_points);
                polygons.swap(soup_polygons);
            }
            kor_bench::ChildResult one;
            times.start_memory();
            watch.start();
            PMP::merge_duplicate_points_in_polygon_soup(points, polygons);
            PMP::merge_duplicate_polygons_in_polygon_soup(points, polygons);
            watch.stop(one);
            times.stop_memory();
            times.add(one);
            out.count = double(polygons.size());
        }
        times.write(out);
        times.print_first("cgal_pmp", size_t(out.count));
    });
}

// alternate/cheese: ours and PMP in turn in one child, `rounds` times each
// on the same soup, so that both see the same load; each side's median wall
// time and the median of the rounds' ratios go to stderr ("[alternate]").
// PMP works on a fresh copy each round, made outside its timed part.
void run_alternate(benchmark::State& state, const std::string& cheese) {
    constexpr int kRounds = 401;
    kor_bench::measure(state, "triangles", 1, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& out) {
        tn::pool::prepare_heap();
        const SoupInput s = make_soup(cheese, 0);
        PmpSoup pmp = to_pmp_soup(s);
        auto& soup_points = pmp.points;
        auto& soup_polygons = pmp.polygons;
        namespace PMP = CGAL::Polygon_mesh_processing;
        std::vector<double> ours, peer, ratio;
        for (int round = 0; round < kRounds; ++round) {
            kor_bench::ChildResult a, b;
            {
                watch.start();
                tn::inputPLC plc;
                plc.postProcess(s.xyz.data(), s.xyz.size() / 3, s.tris.data(), s.tris.size() / 3, false);
                watch.stop(a);
                out.count = double(plc.triangles.size() / 3);
            }
            std::vector<K::Point_3> points = soup_points;
            std::vector<std::array<std::size_t, 3>> polygons = soup_polygons;
            watch.start();
            PMP::merge_duplicate_points_in_polygon_soup(points, polygons);
            PMP::merge_duplicate_polygons_in_polygon_soup(points, polygons);
            watch.stop(b);
            ours.push_back(a.wall_s);
            peer.push_back(b.wall_s);
            ratio.push_back(a.wall_s / b.wall_s);
        }
        out.wall_s = out.cpu_s = RunTimes::median(ours);
        std::fprintf(stderr, "[alternate] cheese, %d rounds, ours on %d threads: ours %.3f ms, PMP %.3f ms (medians of wall time), "
                     "ratio of medians %.3f, median of ratios %.3f\n", kRounds, tn::pool::resolve_threads(0),
                     1e3 * RunTimes::median(ours), 1e3 * RunTimes::median(peer),
                     RunTimes::median(ours) / RunTimes::median(peer), RunTimes::median(ratio));
    });
}

}  // namespace

// Registers the cases above (called from the program's main).
void register_constraint_cases(const std::string& cheese) {
    const char* sets[] = {"random", "near"};
    const char* mixes[] = {"lpi", "tpi", "any"};
    for (int s = 0; s < 2; ++s)
        for (int m = 0; m < 3; ++m)
            for (bool cgal : {false, true}) {
                const std::string name = std::string(cgal ? "cgal_epeck/" : "implicit/") + sets[s] + "/" + mixes[m];
                benchmark::RegisterBenchmark(name.c_str(),
                                             [=](benchmark::State& st) { run_implicit(st, cgal, PointSet(s), Mix(m)); })
                    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
            }
    if (cheese.empty()) return;
    struct Soup {
        const char* name;
        size_t triangles;  // 0: the file as read
    };
    benchmark::RegisterBenchmark("alternate/cheese", [=](benchmark::State& st) { run_alternate(st, cheese); })
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    for (const Soup soup : {Soup{"cheese", 0}, Soup{"jittered/1M", 1000000}, Soup{"jittered/10M", 10000000}})
        for (bool cgal : {false, true}) {
            const std::string name = std::string(cgal ? "cgal_pmp/" : "input/") + soup.name;
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) { run_soup(st, cgal, cheese, soup.triangles); })
                ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        }
}
