// The nineteen built-in test shapes at n = 256 (16.7 million voxels; the
// planar ones 256 x 256): tn::make_shape on every core against the numpy
// evaluation of the same rules (vectorised over the whole grid, no tie
// tracking). Each case runs in a child process so that its peak resident
// memory (the counter peak_MiB) is its own; the numpy time excludes the
// interpreter's start and imports.
//
//   build-bench/bench/shapes/bench_shapes --benchmark_out=shapes.json --benchmark_out_format=json
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "bench/support/bench_child.h"
#include "shapes/kor_shapes.h"

namespace {

constexpr int kDim = 256;

struct ChildResult {
    double seconds = -1;
    double peak_mib = 0;
    int max_label = -1;
};

// Runs `work` in a forked child; the peak is the child's.
template <class F>
ChildResult in_child(F work)
{
    ChildResult r;
    kor_bench::ChildExit exit;
    if (!kor_bench::fork_child(work, r, exit)) return {};
    r.peak_mib = exit.peak_mb;
    return r;
}

void report(benchmark::State& state, const ChildResult& r)
{
    if (r.seconds < 0) {
        state.SkipWithError("the case failed");
        return;
    }
    state.SetIterationTime(r.seconds);
    state.counters["peak_MiB"] = r.peak_mib;
    state.counters["max_label"] = r.max_label;
}

void korvane_case(benchmark::State& state, const std::string& name)
{
    for (auto _ : state)
        report(state, in_child([&name] {
                   const auto t0 = std::chrono::steady_clock::now();
                   tn::LabelVolume v = tn::make_shape(name, kDim);
                   ChildResult r;
                   r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                   r.max_label = v.max_label;
                   return r;
               }));
}

// The script reports its own compute time and peak memory.
void numpy_case(benchmark::State& state, const std::string& name)
{
    if (!std::filesystem::exists("/usr/bin/python3")) {
        state.SkipWithError("python3 is not installed");
        return;
    }
    for (auto _ : state) {
        ChildResult r;
        const std::string cmd =
            "/usr/bin/python3 " KOR_SHAPES_REFERENCE " --time " + name + " " + std::to_string(kDim);
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf %lf %d", &r.seconds, &r.peak_mib, &r.max_label) != 3) r.seconds = -1;
            pclose(p);
        }
        report(state, r);
    }
}

// A generated scene: a 100 mm domain box, then n objects (spheres, boxes,
// capped cylinders and sphere-minus-box CSG) with tags 1 to 4, the same
// document for both sides.
std::string scene_document(int n)
{
    std::mt19937 rng(12345u + unsigned(n));
    std::uniform_real_distribution<double> pos(8, 92), size(2, 8);
    auto vec = [](double x, double y, double z) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "[%.4f,%.4f,%.4f]", x, y, z);
        return std::string(buf);
    };
    auto num = [](double x) { return std::to_string(x); };
    std::string doc = "{\"Shapes\":[{\"Box\":{\"O\":[0,0,0],\"Size\":[100,100,100]}}";
    for (int i = 0; i < n; ++i) {
        const double x = pos(rng), y = pos(rng), z = pos(rng), r = size(rng);
        const std::string tag = ",\"Tag\":" + std::to_string(1 + i % 4);
        std::string e;
        switch (i % 4) {
        case 0: e = "{\"Sphere\":{\"O\":" + vec(x, y, z) + ",\"R\":" + num(r) + tag + "}}"; break;
        case 1: e = "{\"Box\":{\"O\":" + vec(x - r, y - r, z - r) + ",\"Size\":" + vec(r, 1.5 * r, 2 * r) + tag + "}}"; break;
        case 2:
            e = "{\"ShapeCylinder\":{\"O\":" + vec(x, y, z) + ",\"P\":" + vec(x + r, y - r, z + 0.5 * r) +
                ",\"R\":" + num(0.4 * r) + tag + "}}";
            break;
        default:
            e = "{\"CSGSubtract\":[{\"Sphere\":{\"O\":" + vec(x, y, z) + ",\"R\":" + num(r) + "}},{\"Box\":{\"O\":" +
                vec(x, y, z) + ",\"Size\":" + vec(r, r, r) + "}}]}";
        }
        doc += "," + e;
    }
    return doc + "]}";
}

std::string scene_file(int n)
{
    const std::string path = "/tmp/kor_bench_scene_" + std::to_string(n) + ".json";
    std::ofstream(path) << scene_document(n);
    return path;
}

// tn::rasterize_scene at the default voxel (largest extent / 160) with the
// run driver's header (element size 3 voxels, gap 0.5, margin 1.25).
void raster_case(benchmark::State& state, int n, bool bricks, bool cull)
{
    const std::string doc = scene_document(n);
    for (auto _ : state)
        report(state, in_child([&] {
                   if (!cull) setenv("KOR_SDF_CULL", "0", 1);
                   const auto t0 = std::chrono::steady_clock::now();
                   tn::ShapeScene s = tn::load_shapes(doc, true, "overwrite");
                   const double v = 100.0 / 160, h = 3 * v;
                   const size_t N = size_t(s.nlab);
                   s.program[N + 6] = float(0.5 * h);
                   s.program[N + 7] = float(std::max(3 * v, 1.25 * h));
                   if (bricks) tn::build_brick_programs(s, v);
                   tn::Tpm m = tn::rasterize_scene(s, v);
                   ChildResult r;
                   r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                   r.max_label = int(m.nchan) - 1;
                   return r;
               }));
}

void raster_numpy_case(benchmark::State& state, int n)
{
    const std::string path = scene_file(n);
    for (auto _ : state) {
        ChildResult r;
        const std::string cmd = "/usr/bin/python3 " KOR_SCENE_REFERENCE " " + path;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            if (std::fscanf(p, "%lf %lf %d", &r.seconds, &r.peak_mib, &r.max_label) != 3) r.seconds = -1;
            pclose(p);
        }
        report(state, r);
    }
}

const int registered_scenes = [] {
    for (int n : {100, 1000}) {
        const std::string stem = "rasterize_scene/" + std::to_string(n) + "/";
        for (int mode = 0; mode < 3; ++mode) {
            const bool bricks = mode != 1, cull = mode != 2;
            const std::string name = stem + (bricks ? "bricks" : "nobricks") + (cull ? "" : "_nocull");
            benchmark::RegisterBenchmark(name.c_str(), raster_case, n, bricks, cull)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark((stem + "numpy").c_str(), raster_numpy_case, n)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

const int registered = [] {
    for (const std::string& name : tn::shape_names()) {
        benchmark::RegisterBenchmark(("make_shape/" + name + "/korvane/256").c_str(), korvane_case, name)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("make_shape/" + name + "/numpy/256").c_str(), numpy_case, name)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
