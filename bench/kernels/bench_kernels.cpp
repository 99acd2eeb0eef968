// Queries per second of kor_label_of, kor_psi_grad, kor_project1 and
// kor_project2: the host copy (tn::particle_host, one thread) against the
// OpenCL device (the first device of the first platform; PoCL's CPU device
// on a machine without a GPU). Grid: a hand-built 64^3 label volume with
// three overlapping balls in a box, smoothed with sigma 1 (R = 3); 65536
// points, a third of them near an interface, each asking about its owner and
// runner-up. Case names: query/implementation/grid.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

#include "device_sample.h"
#include "kernels/particle_host.h"

namespace {

using namespace kor_test;
namespace ph = tn::particle_host;

// Times four queries on one shared workload, so host and device answer the same questions. The
// field, points and label triples are built once on first use; each host iteration answers the
// whole batch through single_host, while each device iteration launches one kernel over the same
// arrays with one work item per point. Device cases report the launch time they are handed, host
// cases are timed by the benchmark loop, and both count points as items so their rates compare.
struct Workload {
    FieldFixture f;
    std::vector<float> pts;
    std::vector<int> labs;
    float rad = 2.0f;
};

const Workload& balls()
{
    // Built by whichever case runs first, before its timed loop, and then shared by the later
    // ones.
    static const std::unique_ptr<Workload> w = [] {
        auto w = std::make_unique<Workload>();
        const int n = 64;
        std::vector<uint16_t> L((size_t)n * n * n, 0);
        struct Ball { float x, y, z, r; uint16_t l; };
        const Ball balls[] = {{24, 28, 30, 16, 1}, {40, 34, 32, 15, 2}, {32, 40, 22, 12, 3}};
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    // Label 4 fills voxels 4 to 59 on each axis, leaving a border of label 0 four
                    // voxels wide.
                    uint16_t l = (i > 3 && j > 3 && k > 3 && i < n - 4 && j < n - 4 && k < n - 4) ? 4 : 0;
                    // A later ball overwrites an earlier one: voxel (28, 34, 26) lies in all three
                    // and ends as label 3.
                    for (const Ball& b : balls)
                        if ((i - b.x) * (i - b.x) + (j - b.y) * (j - b.y) + (k - b.z) * (k - b.z) < b.r * b.r) l = b.l;
                    L[i + (size_t)n * (j + (size_t)n * k)] = l;
                }
        w->f = make_label_grid(L, n, n, n, 0.8f, 0.8f, 0.8f, 1.0f, 3);
        std::mt19937 rng(2024);
        std::uniform_real_distribution<float> u(0.0f, (n - 1) * 0.8f), nearby(-1.0f, 1.0f);
        const int count = 65536;
        for (int i = 0; i < count; ++i) {
            float p[3] = {u(rng), u(rng), u(rng)};
            int second;
            float margin;
            int a = ph::kor_label_of(KOR_TEST_FIELD(w->f), 0, p[0], p[1], p[2], &second, &margin);
            if (i % 3 == 0 && second != KOR_NOLAB) {
                // move next to the a|second interface
                float q[3] = {p[0], p[1], p[2]};
                // If the projection fails, p keeps its random position; otherwise each coordinate
                // lands within 0.5 of the projected point.
                if (ph::kor_project1(KOR_TEST_FIELD(w->f), a, second, q, 4.0f))
                    for (int c = 0; c < 3; ++c) p[c] = q[c] + 0.5f * nearby(rng);
            }
            // Asked again because the shift may have carried the point across the interface, which
            // changes owner and runner-up.
            a = ph::kor_label_of(KOR_TEST_FIELD(w->f), 0, p[0], p[1], p[2], &second, &margin);
            // Without a runner-up, b is the next of the grid's labels 0 to 4, so it still differs
            // from a: a = 4 gives 0.
            int b = second != KOR_NOLAB ? second : (a + 1) % 5;
            // Fallback third label, the smallest that is neither a nor b: a = 0, b = 1 gives 2.
            int c = 0;
            while (c == a || c == b) ++c;
            int third = ph::kor_third_label(KOR_TEST_FIELD(w->f), a, b, p[0], p[1], p[2]);
            if (third != KOR_NOLAB) c = third;
            w->pts.insert(w->pts.end(), {p[0], p[1], p[2]});
            w->labs.insert(w->labs.end(), {a, b, c});
        }
        return w;
    }();
    return *w;
}

void host_case(benchmark::State& state, const char* query)
{
    const Workload& w = balls();
    size_t n = w.pts.size() / 3;
    for (auto _ : state) {
        // The result vector is made anew in each iteration, so its allocation counts in the host
        // time.
        std::vector<float> out = single_host(query, w.f, w.pts, w.labs, w.rad);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

ClRunner* device()
{
    // One runner serves all device cases. The attempt is made once: after a failed build r is
    // empty and later cases skip without building again. A runner that found no device stays in r,
    // hence the second ok() test on return.
    static std::unique_ptr<ClRunner> r;
    static bool tried = false;
    if (!tried) {
        tried = true;
        r = std::make_unique<ClRunner>();
        std::string log;
        if (r->ok() && !r->build(sample_program_text(), device_build_options(), log)) r.reset();
    }
    return r && r->ok() ? r.get() : nullptr;
}

void device_case(benchmark::State& state, const char* kernel)
{
    ClRunner* cl = device();
    if (!cl) {
        state.SkipWithError("no OpenCL device, or the program did not build");
        return;
    }
    const Workload& w = balls();
    size_t n = w.pts.size() / 3;
    std::vector<ClArg> args = sample_args(w.f, w.pts, w.labs, w.rad, n);
    if (cl->run(kernel, args, n) < 0) {  // warm-up: the device compiles the kernel on its first launch
        state.SkipWithError(cl->why().c_str());
        return;
    }
    for (auto _ : state) {
        double secs = cl->run(kernel, args, n);  // enqueue to finish; buffer set-up excluded
        if (secs < 0) {
            state.SkipWithError(cl->why().c_str());
            return;
        }
        state.SetIterationTime(secs);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)n);
    state.SetLabel(cl->device_name());
}

}  // namespace

BENCHMARK_CAPTURE(host_case, label_of/host/balls64, "label_of")->Unit(benchmark::kMillisecond);
// Manual time makes the benchmark use the seconds passed to SetIterationTime, not its own clock
// around the loop.
BENCHMARK_CAPTURE(device_case, label_of/device/balls64, "t_label_of")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(host_case, psi_grad/host/balls64, "psi_grad")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(device_case, psi_grad/device/balls64, "t_psi_grad")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(host_case, project1/host/balls64, "project1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(device_case, project1/device/balls64, "t_project1")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(host_case, project2/host/balls64, "project2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(device_case, project2/device/balls64, "t_project2")->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
