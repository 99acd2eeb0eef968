// The nineteen built-in test shapes at n = 256 (16.7 million voxels; the
// planar ones 256 x 256): tn::make_shape on every core against the numpy
// evaluation of the same rules (vectorised over the whole grid, no tie
// tracking). Each case runs in a child process so that its peak resident
// memory (the counter peak_MiB) is its own; the numpy time excludes the
// interpreter's start and imports.
//
//   build-bench/bench/shapes/bench_shapes --benchmark_out=shapes.json --benchmark_out_format=json
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "shapes/kor_shapes.h"

namespace {

constexpr int kDim = 256;

struct ChildResult {
    double seconds = -1;
    double peak_mib = 0;
    int max_label = -1;
};

// Runs `work` in a forked child, which writes its result and peak RSS back.
template <class F>
ChildResult in_child(F work)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ChildResult r = work();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        if (r.peak_mib == 0) r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
    }
    close(fds[1]);
    ChildResult r;
    if (read(fds[0], &r, sizeof r) != sizeof r) r = {};
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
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
