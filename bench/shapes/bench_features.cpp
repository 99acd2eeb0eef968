// Crossing curves and the sizing queries on generated scenes of 50 and 200
// overlapping primitives (spheres, boxes, capped cylinders, cones in a
// 100 mm box, tags 1 to 4, no clipping):
//   crossing_curves/N/korvane  tn::load_shapes, whose last step traces the
//                              crossing curves of every primitive pair
//   crossing_curves/N/gmsh     gmsh's OpenCASCADE fragment of the same
//                              primitives (the intersection curves of all
//                              surfaces), python3-gmsh
//   queries/200/<query>        each query on the default raster of the scene
//                              (largest extent / 160) as the volume road
//                              makes it, the grid's arguments
//   queries/200/scipy_thickness  distance transform and maximum filter of
//                              every label's mask on the same raster
// Every case runs in a child process: time and peak resident memory are its
// own (the python peers report their own time, imports excluded).
//
//   build-bench/bench/shapes/bench_shape_features --benchmark_out=f.json --benchmark_out_format=json
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "bench/support/bench_child.h"
#include "shapes/kor_shape_features.h"
#include "shapes/kor_shapes.h"
#include "volume/kor_tpm.h"

namespace {

// The seed depends on n alone, so repeated calls give the same text and every peer measures the
// same geometry. The 50-shape scene is not a prefix of the 200-shape one. Shape kind and tag both
// come from i % 4, so spheres carry tag 1, boxes 2, cylinders 3 and cones 4.
std::string scene_document(int n)
{
    std::mt19937 rng(777u + unsigned(n));
    std::uniform_real_distribution<double> pos(15, 85), size(6, 16), dir(-1, 1);
    auto vec = [](double x, double y, double z) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "[%.4f,%.4f,%.4f]", x, y, z);
        return std::string(buf);
    };
    auto num = [](double x) { return std::to_string(x); };
    std::string doc = "{\"Clip\":false,\"Shapes\":[";
    for (int i = 0; i < n; ++i) {
        // Each declarator is evaluated in turn, so the draws have a fixed order; as function
        // arguments their order would be unspecified. The direction is drawn for spheres and boxes
        // too, which ignore it, so that each shape makes the same seven calls.
        const double x = pos(rng), y = pos(rng), z = pos(rng), r = size(rng);
        const double dx = dir(rng), dy = dir(rng), dz = dir(rng);
        const std::string tag = ",\"Tag\":" + std::to_string(1 + i % 4);
        std::string e;
        switch (i % 4) {
        case 0: e = "{\"Sphere\":{\"O\":" + vec(x, y, z) + ",\"R\":" + num(r) + tag + "}}"; break;
        case 1: e = "{\"Box\":{\"O\":" + vec(x - r, y - r, z - r) + ",\"Size\":" + vec(r, 1.5 * r, 2 * r) + tag + "}}"; break;
        case 2:
            e = "{\"ShapeCylinder\":{\"O\":" + vec(x, y, z) + ",\"P\":" + vec(x + r * dx, y + r * dy, z + r * dz) +
                ",\"R\":" + num(0.4 * r) + tag + "}}";
            break;
        default:
            e = "{\"ShapeCone\":{\"O\":" + vec(x, y, z) + ",\"P\":" + vec(x + r * dx, y + r * dy, z + r * dz) +
                ",\"R\":" + num(0.6 * r) + tag + "}}";
        }
        doc += (i ? "," : "") + e;
    }
    return doc + "]}";
}

std::string scene_file(int n)
{
    const std::string path = "/tmp/kor_bench_features_" + std::to_string(n) + ".json";
    std::ofstream(path) << scene_document(n);
    return path;
}

void report(benchmark::State& state, const kor_bench::ChildResult& r, const char* count)
{
    // Manual timing needs SetIterationTime in each iteration, so a case without a positive wall
    // time is marked as failed and sets no counters.
    if (r.wall_s <= 0) {
        state.SkipWithError("the case failed");
        return;
    }
    state.SetIterationTime(r.wall_s);
    state.counters["cpu_s"] = r.cpu_s;
    state.counters["peak_MiB"] = r.peak_mb;
    state.counters[count] = r.count;
}

void crossing_case(benchmark::State& state, int n)
{
    // The document is built once in the parent. Only load_shapes lies between start and stop;
    // counting the curves afterwards is not timed.
    const std::string doc = scene_document(n);
    for (auto _ : state)
        report(state, kor_bench::run_in_child([&](kor_bench::Stopwatch& w, kor_bench::ChildResult& r) {
                   w.start();
                   const tn::ShapeScene s = tn::load_shapes(doc, true, "");
                   w.stop(r);
                   size_t curves = 0;
                   tn::for_each_feature(s.features, [&](size_t, int kind, size_t) { curves += kind == 4; });
                   r.count = double(curves);
               }),
               "curves");
}

// A python peer that prints "seconds peak_MiB count".
void python_case(benchmark::State& state, const std::string& cmd, const char* count)
{
    for (auto _ : state) {
        kor_bench::ChildResult r;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            // Fewer than three numbers, for instance when the script dies early, gives -1, which
            // report turns into a skipped case.
            if (std::fscanf(p, "%lf %lf %lf", &r.wall_s, &r.peak_mb, &r.count) != 3) r.wall_s = -1;
            pclose(p);
        }
        // The script prints no separate CPU time, so cpu_s repeats its wall time.
        r.cpu_s = r.wall_s;
        report(state, r, count);
    }
}

// The scene's raster as the volume road makes it (voxel = largest extent /
// 160, element size 3 voxels, bricks), with its features in grid mm.
struct Raster {
    tn::LabelVolume vol;
    std::vector<float> features;
    double v = 0, h = 0;
};

Raster raster(int n)
{
    Raster out;
    tn::ShapeScene s = tn::load_shapes(scene_document(n), true, "");
    double extent = 0;
    for (int a = 0; a < 3; ++a) extent = std::max(extent, s.hi[size_t(a)] - s.lo[size_t(a)]);
    // The longest side sets the voxel: an extent of 80 mm gives v = 0.5 and h = 1.5.
    out.v = extent / 160;
    out.h = 3 * out.v;
    const size_t N = size_t(s.nlab);
    // The slot positions depend on the label count. Both are filled before build_brick_programs
    // and rasterize_scene take the scene. With h = 3 v the larger term is 1.25 h: v = 0.5 gives
    // 0.75 here and 1.875 in the next slot.
    s.program[N + 6] = float(0.5 * out.h);
    s.program[N + 7] = float(std::max(3 * out.v, 1.25 * out.h));
    tn::build_brick_programs(s, out.v);
    const tn::Tpm tpm = tn::rasterize_scene(s, out.v);
    tn::TpmOptions o;
    o.exterior = {0};
    o.fill_holes = false;
    o.fields = true;
    tn::apply_tpm(tpm, o, out.vol, nullptr);
    out.vol.sdf_program = s.program;
    out.features = s.features;
    // Subtracting the program's origin moves the features from scene coordinates to the grid's
    // frame. Only coordinate slots change, so the rest of each record stays intact during the
    // walk.
    const float origin[3] = {s.program[2], s.program[3], s.program[4]};
    tn::for_each_feature(out.features, [&](size_t at, int kind, size_t points) {
        auto move = [&](size_t p) {
            for (int k = 0; k < 3; ++k) out.features[p + size_t(k)] -= origin[k];
        };
        if (kind == 2) move(at + 4);
        // The else belongs to this test, so kind 2 moves its second point above and its first one
        // below. Kind 4 has one more slot ahead of its points: at = 10 with 2 points moves 12 to
        // 14 and 15 to 17, whereas the other kinds start at 11.
        if (kind == 4)
            for (size_t q = 0; q < points; ++q) move(at + 2 + 3 * q);
        else
            move(at + 1);
    });
    return out;
}

enum class Query { curvature, thickness, feature_points, acute_points };

void query_case(benchmark::State& state, int n, Query q)
{
    for (auto _ : state)
        report(state, kor_bench::run_in_child([&](kor_bench::Stopwatch& w, kor_bench::ChildResult& r) {
                   // The scene is loaded and rasterized in the child before the watch starts, so
                   // the time is the query's alone.
                   const Raster ras = raster(n);
                   const tn::LabelVolume& vol = ras.vol;
                   const std::vector<float>& prog = vol.sdf_program;
                   const float h = float(ras.h);
                   w.start();
                   std::vector<float> res;
                   switch (q) {
                   case Query::curvature: res = tn::sdf_curvature(prog, vol.nx, vol.ny, vol.nz, ras.v, 2 * ras.v); break;
                   case Query::thickness:
                       // The same float expression as in scipy_case, so both sides get the same
                       // whole number even if rounding puts the quotient just above 3.
                       res = tn::sdf_thickness(prog, vol.labels.data(), vol.nx, vol.ny, vol.nz, ras.v,
                                               std::max(1, int(std::ceil(h / float(ras.v)))));
                       break;
                   case Query::feature_points: res = tn::sdf_feature_points(prog, ras.features, 0.2f * h); break;
                   case Query::acute_points: res = tn::sdf_acute_points(prog, ras.features, 0.2f * h, 0.5f * h, 75); break;
                   }
                   w.stop(r);
                   r.count = double(res.size());
               }),
               "floats");
}

void scipy_case(benchmark::State& state, int n)
{
    const Raster ras = raster(n);
    const std::string path = "/tmp/kor_bench_features_labels.u16";
    // Two bytes per label and no header, so the script learns the grid's size from its arguments.
    // The file is written once, before python_case starts the script.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(ras.vol.labels.data()), std::streamsize(ras.vol.labels.size() * 2));
    const int r = std::max(1, int(std::ceil(float(ras.h) / float(ras.v))));
    python_case(state,
                "/usr/bin/python3 " KOR_SCIPY_THICKNESS " " + path + " " + std::to_string(ras.vol.nx) + " " +
                    std::to_string(ras.vol.ny) + " " + std::to_string(ras.vol.nz) + " " + std::to_string(r),
                "labels");
}

template <class Fn>
void add(const std::string& name, Fn fn)
{
    // The work happens in other processes, so the time is the one passed to SetIterationTime, and
    // a single iteration keeps the counters those of that run.
    benchmark::RegisterBenchmark(name.c_str(), fn)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

// Initialised before main, so the cases are registered by the time BENCHMARK_MAIN runs them; the
// value itself has no use.
const int registered = [] {
    for (int n : {50, 200}) {
        const std::string stem = "crossing_curves/" + std::to_string(n) + "/";
        add(stem + "korvane", [n](benchmark::State& s) { crossing_case(s, n); });
        // scene_file runs here, at registration, so both scene files are written on every start,
        // whichever cases are selected.
        const std::string cmd = "/usr/bin/python3 " KOR_GMSH_FRAGMENT " " + scene_file(n);
        add(stem + "gmsh", [cmd](benchmark::State& s) { python_case(s, cmd, "curves"); });
    }
    const std::pair<const char*, Query> queries[] = {{"curvature", Query::curvature},
                                                     {"thickness", Query::thickness},
                                                     {"feature_points", Query::feature_points},
                                                     {"acute_points", Query::acute_points}};
    for (const auto& [name, q] : queries) {
        // q = q makes a copy because a structured binding cannot be captured by name before C++20.
        add(std::string("queries/200/") + name, [q = q](benchmark::State& s) { query_case(s, 200, q); });
        if (q == Query::thickness) add("queries/200/scipy_thickness", [](benchmark::State& s) { scipy_case(s, 200); });
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
