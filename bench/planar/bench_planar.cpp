// The planar triangulators against CGAL on the same input, each case in
// forked children (the fastest processor time of 3 or 5 runs as manual
// time, counters "wall_ms", "peak_MB" and the triangle count).
//
// delaunay2d/<set>/<size> and cgal_dt2/<set>/<size>: tn::delaunay2d without
// the frame against Delaunay_triangulation_2 inserting the same range (its
// own spatial sort). uniform: the unit square; clustered: 90% within 1e-3
// of eight centres; lattice: a square grid (every cell cocircular).
//
// cdt2d/<input>/<segments> and cgal_cdt2/<input>/<segments>: tn::cdt2d
// against Constrained_Delaunay_triangulation_2 (points and constraints by
// insert_constraints, also spatially sorted). circle: a polygon on a circle;
// holes: a wobbly polygon with 9 holes; aal-runs: the pixel-edge contours of
// the middle axial slice of shared/data/labels/aal.nii.gz joined into
// straight runs (many points inside the runs); aal4x-edges: the same slice
// upsampled 4 x, one segment per pixel edge.
//
//   build-bench/bench/planar/bench_planar --benchmark_out=planar.json --benchmark_out_format=json
#include <benchmark/benchmark.h>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_child.h"
#include "bench/support/bench_main.h"
#include "planar/kor_delaunay2d.h"
#include "surface/kor_cdt2d.h"
#include "tests/surface/pixel_contours.h"
#include "volume/kor_volume.h"

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Dt2 = CGAL::Delaunay_triangulation_2<K>;
using Cdt2 = CGAL::Constrained_Delaunay_triangulation_2<K, CGAL::Default, CGAL::Exact_predicates_tag>;

// Picks the branch in make_points. Uniform and Clustered share the random path, while Lattice
// returns before the generator is created.
enum class Set { Uniform, Clustered, Lattice };

// Returns interleaved coordinates, x at 2i and y at 2i+1. The random sets give exactly n points;
// the lattice gives the square of the rounded root of n.
std::vector<double> make_points(size_t n, Set set) {
    std::vector<double> xy;
    xy.reserve(2 * n);
    if (set == Set::Lattice) {
        // An n that is no square changes the count: 100000 has root 316.2, so side is 316 and
        // 99856 points come out.
        const size_t side = size_t(std::llround(std::sqrt(double(n))));
        // Multiples of 0.5 are exact in double, so the corners of each cell are cocircular without
        // any rounding.
        for (size_t j = 0; j < side; ++j)
            for (size_t i = 0; i < side; ++i) xy.insert(xy.end(), {0.5 * double(i), 0.5 * double(j)});
        return xy;
    }
    // A fixed seed makes each call with the same arguments rebuild the same points, so both
    // triangulators and the repeated runs see one input.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g(0.0, 1e-3);
    double centres[16];
    // Eight (x, y) pairs, drawn before the points. The uniform set uses up these draws too, so
    // moving this loop changes its points as well.
    for (double& c : centres) c = u(rng);
    for (size_t i = 0; i < n; ++i) {
        // In the clustered set every tenth point is spread over the whole square. The skipped
        // indices 9, 19, 29, 39 fall on centres 1, 3, 5, 7, so in 40 points the even centres get 5
        // each and the odd ones 4.
        if (set == Set::Uniform || i % 10 == 9) {
            xy.insert(xy.end(), {u(rng), u(rng)});
        } else {
            const double* c = &centres[2 * (i % 8)];
            xy.insert(xy.end(), {c[0] + g(rng), c[1] + g(rng)});
        }
    }
    return xy;
}

// Points are made inside the callback but before the stopwatch starts, so generating them is not
// timed.
void run_delaunay(benchmark::State& state, bool ours, Set set) {
    kor_bench::measure(state, "triangles", 3, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& r) {
        std::vector<double> xy = make_points(size_t(state.range(0)), set);
        if (ours) {
            std::vector<int> tris;
            watch.start();
            tn::delaunay2d(xy, tris, false);
            watch.stop(r);
            r.count = double(tris.size() / 3);
        } else {
            std::vector<K::Point_2> pts(xy.size() / 2);
            // Conversion to CGAL's point type also stays ahead of the clock.
            for (size_t i = 0; i < pts.size(); ++i) pts[i] = K::Point_2(xy[2 * i], xy[2 * i + 1]);
            watch.start();
            // The triangulation is a named object that outlives watch.stop, which keeps its
            // destruction out of the time. number_of_faces leaves out the infinite faces.
            const Dt2 dt(pts.begin(), pts.end());
            watch.stop(r);
            r.count = double(dt.number_of_faces());
        }
    });
}

// Two doubles per point in xy and two point indices per segment in segments, so both sizes are
// halved to get counts.
struct Plsg {
    std::vector<double> xy;
    std::vector<int> segments;
};

// Appends one closed loop of n points and n segments. Indices start at first, so several loops can
// share one Plsg.
void add_polygon(Plsg& p, int n, double cx, double cy, double radius, double wobble) {
    const int first = int(p.xy.size() / 2);
    for (int i = 0; i < n; ++i) {
        // The sine gives seven lobes: radius 10 with wobble 0.1 runs between 9 and 11.
        const double a = 2 * M_PI * i / n, r = radius * (1 + wobble * std::sin(7 * a));
        p.xy.insert(p.xy.end(), {cx + r * std::cos(a), cy + r * std::sin(a)});
        // The modulo closes the loop: n = 4 and first = 8 give 8-9, 9-10, 10-11, 11-8.
        p.segments.insert(p.segments.end(), {first + i, first + (i + 1) % n});
    }
}

Plsg circle(int segments) {
    Plsg p;
    add_polygon(p, segments, 0, 0, 1, 0);
    return p;
}

// Integer division can leave fewer segments than asked: 1000 gives 500 + 9 * 55 = 995.
Plsg holes(int segments) {
    Plsg p;
    add_polygon(p, segments / 2, 0, 0, 10, 0.1);
    // A 3 x 3 grid of centres 4.5 apart. Holes reach 1.8 from their centres, so neighbours stay
    // apart, and the corner ones end at about 6.36 + 1.8 = 8.16, inside the outer loop's smallest
    // radius of 9.
    for (int h = 0; h < 9; ++h)
        add_polygon(p, segments / 18, -4.5 + 4.5 * (h % 3), -4.5 + 4.5 * (h / 3), 1.5, 0.2);
    return p;
}

// The middle axial slice of aal, upsampled by `scale` (nearest).
Plsg aal_slice(int scale, bool join_runs) {
    const std::string path = KOR_SHARED_DATA "/labels/aal.nii.gz";
    // An empty Plsg stands for the missing file; run_cdt turns it into a skipped case.
    if (!std::filesystem::exists(path)) return {};
    const tn::LabelVolume vol = tn::load_label_volume(path, false);
    const int nx = vol.nx * scale, ny = vol.ny * scale;
    std::vector<uint16_t> slice(size_t(nx) * size_t(ny));
    // Offset of the first voxel of slice nz / 2, with x running fastest, then y, then z.
    const size_t z = size_t(vol.nz / 2) * size_t(vol.nx) * size_t(vol.ny);
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i)
            slice[size_t(i) + size_t(nx) * size_t(j)] = vol.labels[z + size_t(i / scale) + size_t(vol.nx) * size_t(j / scale)];
    planar_contours::Contours c = planar_contours::pixel_contours(slice, nx, ny, join_runs);
    return {std::move(c.xy), std::move(c.segments)};
}

// The input is built once by the caller and only read here, so both sides get identical points and
// segments.
void run_cdt(benchmark::State& state, bool ours, const Plsg& input) {
    if (input.xy.empty()) {
        state.SkipWithError("aal.nii.gz not found under shared/data");
        return;
    }
    kor_bench::measure(state, "triangles", 5, [&](kor_bench::Stopwatch& watch, kor_bench::ChildResult& r) {
        if (ours) {
            std::vector<int> tris, region;
            std::vector<char> outer;
            watch.start();
            tn::cdt2d(input.xy, input.segments, tris, region, outer);
            watch.stop(r);
            r.count = double(tris.size() / 3);
        } else {
            std::vector<K::Point_2> pts(input.xy.size() / 2);
            for (size_t i = 0; i < pts.size(); ++i) pts[i] = K::Point_2(input.xy[2 * i], input.xy[2 * i + 1]);
            std::vector<std::pair<std::size_t, std::size_t>> pairs;
            for (size_t s = 0; s + 1 < input.segments.size(); s += 2)
                pairs.emplace_back(size_t(input.segments[s]), size_t(input.segments[s + 1]));
            // The clock starts before the empty triangulation is built, so its construction counts
            // along with the insertion.
            watch.start();
            Cdt2 cdt;
            cdt.insert_constraints(pts.begin(), pts.end(), pairs.begin(), pairs.end());
            watch.stop(r);
            r.count = double(cdt.number_of_faces());
        }
    });
}

void register_all() {
    struct PointCase {
        Set set;
        const char* name;
        int64_t n;
        const char* size;
    };
    const PointCase points[] = {{Set::Uniform, "uniform", 100000, "100k"},    {Set::Uniform, "uniform", 1000000, "1M"},
                                {Set::Clustered, "clustered", 100000, "100k"}, {Set::Clustered, "clustered", 1000000, "1M"},
                                {Set::Lattice, "lattice", 99856, "316x316"},   {Set::Lattice, "lattice", 1000000, "1000x1000"}};
    for (const PointCase& c : points)
        for (bool ours : {true, false}) {
            const std::string name = std::string(ours ? "delaunay2d/" : "cgal_dt2/") + c.name + "/" + c.size;
            // Copied because the lambda runs after register_all has returned, when c and the
            // points array are gone.
            const Set set = c.set;
            benchmark::RegisterBenchmark(name.c_str(), [ours, set](benchmark::State& s) { run_delaunay(s, ours, set); })
                ->Arg(c.n)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        }

    // Static, since the registered lambdas keep pointers into this vector; const, so no growth can
    // move its elements.
    static const std::vector<std::pair<std::string, Plsg>> inputs = [] {
        std::vector<std::pair<std::string, Plsg>> v;
        v.emplace_back("circle", circle(1000));
        v.emplace_back("circle", circle(10000));
        v.emplace_back("holes", holes(1000));
        v.emplace_back("holes", holes(10000));
        v.emplace_back("aal-runs", aal_slice(1, true));
        v.emplace_back("aal4x-edges", aal_slice(4, false));
        return v;
    }();
    for (const auto& [label, input] : inputs)
        for (bool ours : {true, false}) {
            // The name carries the real segment count, so holes(1000) shows as 995 and a missing
            // label file as 0.
            const std::string name = std::string(ours ? "cdt2d/" : "cgal_cdt2/") + label + "/" +
                                     std::to_string(input.segments.size() / 2);
            const Plsg* in = &input;
            benchmark::RegisterBenchmark(name.c_str(), [ours, in](benchmark::State& s) { run_cdt(s, ours, *in); })
                ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        }
}

}  // namespace

int main(int argc, char** argv) { return kor_bench::run_registered(argc, argv, register_all); }
