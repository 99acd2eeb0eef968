// Runs benchmark cases in forked children so that each peak memory (the
// child's largest resident set) is the case's own. fork_child is the one
// primitive; run_in_child and measure add the processor time (robust on a
// shared, busy machine) and wall time of the part a case marks, with one
// count of its result.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <type_traits>

#include "bench/support/process_cpu.h"
#include "bench/support/process_peak.h"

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
    static double cpu_now() { return 1e-3 * process_cpu_ms(); }
    std::chrono::steady_clock::time_point wall_{};
    double cpu_ = 0;
};

// How a forked child ended: whether it handed over its whole result and
// exited with 0, its peak resident set and its processor time (user and
// system, its preparation included).
struct ChildExit {
    bool ok = false;
    double peak_mb = 0;
    double cpu_s = 0;
};

// Runs fn() in a forked child and passes its result (a trivially copyable
// record) back through a pipe. An exception in the child is printed and
// ends the child with 1. False when no whole result came back.
template <class R, class Fn>
bool fork_child(Fn fn, R& result, ChildExit& exit) {
    static_assert(std::is_trivially_copyable_v<R>, "the result crosses a pipe as bytes");
    exit = {};
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        try {
            const R r = fn();
            if (write(fds[1], &r, sizeof r) != ssize_t(sizeof r)) _exit(1);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench: %s\n", e.what());
            _exit(1);
        }
        _exit(0);
    }
    close(fds[1]);
    const bool got = read(fds[0], &result, sizeof result) == ssize_t(sizeof result);
    close(fds[0]);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    exit.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    exit.peak_mb = peak_mib(ru);
    exit.cpu_s = 1e-3 * cpu_ms(ru);
    return got;
}

// fn(Stopwatch&, ChildResult&) prepares its input, brackets the measured
// work with start() and stop(), and sets the count.
template <class Fn>
ChildResult run_in_child(Fn fn) {
    ChildResult r;
    ChildExit exit;
    if (!fork_child(
            [&] {
                ChildResult out;
                Stopwatch watch;
                fn(watch, out);
                return out;
            },
            r, exit))
        r = {};
    r.peak_mb = exit.peak_mb;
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
