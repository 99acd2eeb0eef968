// Runs one benchmark case in a forked child so that its peak memory (the
// child's largest resident set) is its own, and reports the processor time
// (robust on a shared, busy machine) and wall time of the part the case
// marks, with one count of its result, back through a pipe.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace kor_bench {

struct ChildResult {
    double cpu_s = 0;    // processor time between start() and stop()
    double wall_s = 0;   // wall time between start() and stop()
    double count = 0;    // what the case returned (triangles, tets, ...)
    double peak_mb = 0;  // the child's peak resident set
};

class Stopwatch {
public:
    void start() {
        wall_ = std::chrono::steady_clock::now();
        cpu_ = cpu_now();
    }
    void stop(ChildResult& r) const {
        r.cpu_s = cpu_now() - cpu_;
        r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    }

private:
    static double cpu_now() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
    }
    std::chrono::steady_clock::time_point wall_{};
    double cpu_ = 0;
};

// fn(Stopwatch&, ChildResult&) prepares its input, brackets the measured
// work with start() and stop(), and sets the count.
template <class Fn>
ChildResult run_in_child(Fn fn) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ChildResult r;
        Stopwatch watch;
        fn(watch, r);
        if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    ChildResult r;
    if (read(fds[0], &r, sizeof r) != sizeof r) r = {};
    close(fds[0]);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    r.peak_mb = double(ru.ru_maxrss) / 1024.0;
    return r;
}

// A manual-time case: each iteration runs the case in `repeats` children
// and keeps the fastest (noise on a shared machine only ever adds time),
// with counters "wall_ms", "peak_MB" (the largest) and the count under
// count_name.
template <class Fn>
void measure(benchmark::State& state, const char* count_name, int repeats, Fn fn) {
    ChildResult best;
    for (auto _ : state) {
        best = run_in_child(fn);
        for (int k = 1; k < repeats; ++k) {
            const ChildResult r = run_in_child(fn);
            if (r.cpu_s < best.cpu_s) best = ChildResult{r.cpu_s, r.wall_s, r.count, std::max(best.peak_mb, r.peak_mb)};
            else best.peak_mb = std::max(best.peak_mb, r.peak_mb);
        }
        state.SetIterationTime(best.cpu_s);
    }
    state.counters["wall_ms"] = 1e3 * best.wall_s;
    state.counters["peak_MB"] = best.peak_mb;
    state.counters[count_name] = best.count;
}

}  // namespace kor_bench
