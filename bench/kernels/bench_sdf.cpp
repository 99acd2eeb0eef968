// Evaluations per second of the signed-distance evaluator, values only and
// with the gradient, on hand-built programs over a 64 mm raster (voxel 1):
// one sphere; 100 spheres joined by MAX; 1000 mixed primitives (spheres,
// boxes, capped cylinders, tori) joined by MAX, without and with a brick
// table whose 512 bricks keep only the primitives within reach. The host
// copy (tn::sdf_host, one thread) against the OpenCL device (PoCL's CPU
// device on all cores on a machine without a GPU; kernel time from enqueue
// to finish). Cases:
// program/implementation/mode; peak_MiB is the process's peak so far.
//
//   build-bench/bench/kernels/bench_sdf --benchmark_out=sdf.json --benchmark_out_format=json
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "bench/support/process_peak.h"
#include "cl_harness.h"
#include "kernels/sdf_host.h"

namespace {

using namespace kor_test;
namespace sh = tn::sdf_host;

// Builds signed-distance programs as flat float arrays and times their evaluation at fixed random
// points. Random primitives are chained into one expression, which gets a header and, for one
// program, a table of shorter per-brick programs. Programs and points are cached on first use, so
// host and device read identical input and no timed loop pays for building it. The cases are
// registered while statics are initialised, before main runs them.
constexpr int kRaster = 64;    // mm, voxel 1
constexpr int kPoints = 16384;

struct Prim {
    std::vector<float> code;
    float cx, cy, cz, reach;  // a ball that holds the primitive's surface
};

// The header takes slots 0 to 9, so code starts at index 10, the value held in slot 5. Slot 9
// stays 0 unless with_bricks puts the position of its table there.
std::vector<float> header_then(const std::vector<float>& code)
{
    std::vector<float> p = {1, 1.5f, 0, 0, 0, 10, 0, 0, 1e30f, 0};
    p.insert(p.end(), code.begin(), code.end());
    p.push_back(KOR_SDF_END);
    return p;
}

// Writes operands before their operator: A B MAX C MAX. n primitives need n - 1 MAX codes, and an
// empty list gives no code at all, which callers must handle.
std::vector<float> union_of(const std::vector<Prim>& prims)
{
    std::vector<float> c;
    for (size_t i = 0; i < prims.size(); ++i) {
        c.insert(c.end(), prims[i].code.begin(), prims[i].code.end());
        if (i > 0) c.push_back(KOR_SDF_MAX);
    }
    return c;
}

std::vector<Prim> random_prims(int n, bool mixed, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> at(2, kRaster - 2), size(0.8f, 3.0f), dir(-1, 1);
    std::vector<Prim> prims;
    for (int i = 0; i < n; ++i) {
        // The draws come from one seeded sequence, so adding, removing or reordering one changes
        // every primitive after it.
        float x = at(rng), y = at(rng), z = at(rng), s = size(rng);
        // Mixed sets cycle through the four kinds, so 1000 primitives hold 250 of each.
        int kind = mixed ? i % 4 : 0;
        Prim p{{}, x, y, z, 0};
        if (kind == 0) p.code = {KOR_SDF_PRIM, KOR_SDF_SPHERE, x, y, z, s}, p.reach = s;
        // A corner of the box lies sqrt(3) * s, about 1.732 s, from the centre, so 1.8 s covers
        // it.
        if (kind == 1) p.code = {KOR_SDF_PRIM, KOR_SDF_BOX, x - s, y - s, z - s, x + s, y + s, z + s}, p.reach = 1.8f * s;
        if (kind == 2) {
            float dx = dir(rng) * s, dy = dir(rng) * s, dz = dir(rng) * s;
            p.code = {KOR_SDF_PRIM, KOR_SDF_CYL, x - dx, y - dy, z - dz, x + dx, y + dy, z + dz, 0.4f * s};
            // Each half-axis component is at most s, so a cap's rim is at most sqrt(3 + 0.4 * 0.4)
            // * s, about 1.78 s, from the centre.
            p.reach = 1.8f * s;
        }
        if (kind == 3) {
            // With nz fixed at 1 before scaling, the length is at least 1 and the division cannot
            // be by zero.
            float nx = dir(rng), ny = dir(rng), nz = 1.0f, l = std::sqrt(nx * nx + ny * ny + nz * nz);
            p.code = {KOR_SDF_PRIM, KOR_SDF_TORUS, x, y, z, nx / l, ny / l, nz / l, s, 0.3f * s};
            // Ring radius s plus tube radius 0.3 s.
            p.reach = 1.3f * s;
        }
        prims.push_back(p);
    }
    return prims;
}

// The union with a brick table: each 8 mm brick evaluates only the
// primitives whose ball comes within `margin` of it (a constant -margin
// where none does).
std::vector<float> with_bricks(const std::vector<Prim>& prims, float margin)
{
    // The full union stays in front and everything else is appended. Stored offsets are absolute
    // indices into p, so nothing may be inserted before them later.
    std::vector<float> p = header_then(union_of(prims));
    const int nb = kRaster / 8;
    std::vector<float> offsets;
    // bi runs fastest, so brick (1, 2, 3) has entry 1 + 8 * (2 + 8 * 3) = 209 in offsets.
    for (int bk = 0; bk < nb; ++bk)
        for (int bj = 0; bj < nb; ++bj)
            for (int bi = 0; bi < nb; ++bi) {
                // voxels 8 bi - 0.5 .. 8 bi + 7.5 round to brick bi
                float lo[3] = {8.0f * bi - 0.5f, 8.0f * bj - 0.5f, 8.0f * bk - 0.5f};
                std::vector<Prim> near;
                for (const Prim& q : prims) {
                    float c[3] = {q.cx, q.cy, q.cz}, d2 = 0;
                    for (int a = 0; a < 3; ++a) {
                        // Distance along one axis from the centre to the brick's 8 mm span, 0
                        // inside it: lo = 7.5 and c = 18 give 2.5.
                        float o = std::max({lo[a] - c[a], c[a] - lo[a] - 8.0f, 0.0f});
                        d2 += o * o;
                    }
                    // A primitive left out has its whole ball at least margin away from the brick,
                    // so its surface cannot come nearer than that.
                    if (std::sqrt(d2) < q.reach + margin) near.push_back(q);
                }
                offsets.push_back((float)p.size());
                // The brick's first slot holds the index of the code right after it: a brick
                // starting at 500 stores 501. Indices are kept as floats, exact up to 2^24; even
                // 512 bricks with all 1000 primitives each would need only about 4.7 million
                // slots.
                p.push_back((float)p.size() + 1);
                // An empty union would leave the brick without a value, hence the constant.
                std::vector<float> code = near.empty() ? std::vector<float>{KOR_SDF_CONST, -margin} : union_of(near);
                p.insert(p.end(), code.begin(), code.end());
                p.push_back(KOR_SDF_END);
            }
    // Taken before the table is appended, so it points at the three brick counts; the offsets
    // start four slots further on.
    p[9] = (float)p.size();
    p.insert(p.end(), {(float)nb, (float)nb, (float)nb, 1.0f});
    p.insert(p.end(), offsets.begin(), offsets.end());
    return p;
}

const std::vector<float>& program(const std::string& name)
{
    static std::map<std::string, std::vector<float>> all = [] {
        std::map<std::string, std::vector<float>> m;
        m["sphere1"] = header_then(union_of(random_prims(1, false, 1)));
        m["spheres100"] = header_then(union_of(random_prims(100, false, 2)));
        // Both 1000-primitive programs share this list, so they differ only in the brick table.
        std::vector<Prim> mixed = random_prims(1000, true, 3);
        m["prims1000"] = header_then(union_of(mixed));
        m["prims1000_bricks"] = with_bricks(mixed, 4.0f);
        return m;
    }();
    // An unknown name throws here instead of adding an empty program.
    return all.at(name);
}

const std::vector<float>& points()
{
    static const std::vector<float> pts = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0, kRaster);
        std::vector<float> v(3 * kPoints);
        for (float& x : v) x = u(rng);
        return v;
    }();
    return pts;
}

void finish(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * (int64_t)kPoints);
    state.counters["peak_MiB"] = kor_bench::peak_mib();
}

void host_case(benchmark::State& state, const std::string& prog_name, int wantg)
{
    const std::vector<float>& prog = program(prog_name);
    const std::vector<float>& pts = points();
    for (auto _ : state) {
        float sum = 0;
        // Summing the values gives the loop a result that DoNotOptimize can keep alive.
        for (int i = 0; i < kPoints; ++i) sum += sh::kor_sdf_evalv(prog.data(), 0, pts[3 * i], pts[3 * i + 1], pts[3 * i + 2], wantg).v;
        benchmark::DoNotOptimize(sum);
    }
    finish(state);
}

ClRunner* device()
{
    static std::unique_ptr<ClRunner> r;
    static bool tried = false;
    if (!tried) {
        tried = true;
        r = std::make_unique<ClRunner>();
        // If the file cannot be opened, the text is simply empty; nothing is reported at this
        // point.
        std::ifstream in(std::string(KOR_KERNELS_TEST_DIR) + "/sdf_sample.cl");
        std::stringstream text;
        text << in.rdbuf();
        std::string log;
        if (r->ok() && !r->build(device_program_text() + text.str(), device_build_options(), log)) r.reset();
    }
    return r && r->ok() ? r.get() : nullptr;
}

void device_case(benchmark::State& state, const std::string& prog_name, int wantg)
{
    ClRunner* cl = device();
    if (!cl) {
        state.SkipWithError("no OpenCL device, or the program did not build");
        return;
    }
    std::vector<int> labs(kPoints, 0);
    // Built once for all launches, in the order of the kernel's parameters. The output takes 16
    // bytes per point, 262144 in all.
    std::vector<ClArg> args = {ClArg::in(program(prog_name)), ClArg::in(points()), ClArg::in(labs),
                               ClArg::scalar(kPoints), ClArg::scalar(wantg), ClArg::out_bytes(kPoints * 16)};
    if (cl->run("t_sdf_eval", args, kPoints) < 0) {  // warm-up: the first launch compiles
        state.SkipWithError(cl->why().c_str());
        return;
    }
    for (auto _ : state) {
        double secs = cl->run("t_sdf_eval", args, kPoints);
        if (secs < 0) {
            state.SkipWithError(cl->why().c_str());
            return;
        }
        state.SetIterationTime(secs);
    }
    finish(state);
    state.SetLabel(cl->device_name());
}

// The initialiser exists for its side effect. It passes only program names, so no program is built
// until a case runs.
const int registered = [] {
    for (const char* prog : {"sphere1", "spheres100", "prims1000", "prims1000_bricks"})
        for (int wantg = 0; wantg < 2; ++wantg) {
            const std::string tail = wantg ? "/grad" : "/values";
            benchmark::RegisterBenchmark((std::string(prog) + "/host" + tail).c_str(), host_case, prog, wantg)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((std::string(prog) + "/device" + tail).c_str(), device_case, prog, wantg)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
