// The shared work-sharing pool: every index once, serial order on one
// thread, the first exception reaching the caller, fixed ranges, and the
// thread count a request for every core resolves to.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pool/parallel_for.h"

namespace tp = tn::pool;

namespace {

// What coreutils' nproc prints for this thread's cores (it inherits the
// calling thread's affinity), with OMP_NUM_THREADS left out of its answer.
int cores_nproc_reports() {
    FILE* p = popen("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc", "r");
    if (p == nullptr) return -1;
    int n = -1;
    if (std::fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
    return n;
}

TEST(ParallelFor, RunsEachIndexOnceAndPassesThrowsOn) {
    tp::parallel_for(0, 8, [](uint64_t) { FAIL() << "nothing should run"; });

    // Serial cases run in ascending order on the calling thread.
    for (auto [count, threads] : {std::pair<uint64_t, int>{1, 8}, {50, 1}}) {
        std::vector<uint64_t> order;
        auto self = std::this_thread::get_id();
        tp::parallel_for(count, threads, [&](uint64_t i) {
            EXPECT_EQ(std::this_thread::get_id(), self);
            order.push_back(i);
        });
        std::vector<uint64_t> want(count);
        std::iota(want.begin(), want.end(), 0);
        EXPECT_EQ(order, want);
    }

    // Parallel: every index once.
    std::vector<std::atomic<int>> runs(1000);
    tp::parallel_for(1000, 8, [&](uint64_t i) { runs[i]++; });
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);

    // A throw reaches the caller as it was thrown, on one thread or several,
    // after every thread joined; no index runs twice. (How many indices still
    // start while the exception unwinds is timing; that none starts once it
    // is kept is in the code.)
    for (int threads : {1, 8}) {
        std::vector<std::atomic<int>> seen(1000);
        try {
            tp::parallel_for(1000, threads, [&](uint64_t i) {
                seen[i]++;
                if (i == 123) throw std::bad_alloc();
            });
            ADD_FAILURE() << "no exception, " << threads << " threads";
        } catch (const std::bad_alloc&) {
        }
        for (auto& r : seen) EXPECT_LE(r.load(), 1);
        EXPECT_EQ(seen[123].load(), 1);
        if (threads == 1) EXPECT_EQ(seen[124].load(), 0);  // in order, on the caller
    }
    EXPECT_THROW(tp::parallel_for(3, 8, [](uint64_t i) { if (i == 1) throw std::runtime_error("x"); }),
                 std::runtime_error);
}

// Every index once in n loops of `threads`; the threads seen are returned.
std::set<std::thread::id> loops_run_once(int n, int threads) {
    std::mutex m;
    std::set<std::thread::id> seen;
    for (int round = 0; round < n; ++round) {
        std::vector<std::atomic<int>> runs(64);
        tp::parallel_for(runs.size(), threads, [&](uint64_t i) {
            runs[i]++;
            std::lock_guard<std::mutex> lock(m);
            seen.insert(std::this_thread::get_id());
        });
        for (auto& r : runs) EXPECT_EQ(r.load(), 1) << round;
    }
    return seen;
}

// The workers are kept from call to call: a hundred loops run on at most
// the caller and three workers, not on new threads each time. A loop inside
// a loop, loops from two threads at once and a loop in a forked child (where
// the workers are gone) run on threads of their own, every index once.
TEST(ParallelFor, WorkersAreKeptAcrossCallsAndBusyOrForkedCallsStillRun) {
    EXPECT_LE(loops_run_once(100, 4).size(), 4u);

    std::vector<std::atomic<int>> inner(16 * 50);
    tp::parallel_for(16, 4, [&](uint64_t i) { tp::parallel_for(50, 3, [&](uint64_t j) { inner[i * 50 + j]++; }); });
    for (auto& r : inner) EXPECT_EQ(r.load(), 1);

    std::thread other([] { loops_run_once(50, 3); });
    loops_run_once(50, 3);
    other.join();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);  // a hang fails the child instead of the run
        std::vector<std::atomic<int>> runs(1000);
        tp::parallel_for(runs.size(), 4, [&](uint64_t i) { runs[i]++; });
        for (auto& r : runs)
            if (r.load() != 1) ::_exit(1);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A loop of no more indices than threads runs them side by side at once
// (each index waits for all to be inside), with the workers grown from
// fewer to more between loops; a loop of many long indices is shared.
TEST(ParallelFor, LongIndicesRunSideBySide) {
    for (int threads : {3, 8}) {
        std::atomic<int> inside{0}, met{0};
        tp::parallel_for(threads, threads, [&](uint64_t) {
            inside++;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (inside.load() < threads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            if (inside.load() == threads) met++;
        });
        EXPECT_EQ(met.load(), threads) << threads << " threads";
    }
    std::mutex m;
    std::set<std::thread::id> seen;
    tp::parallel_for(200, 4, [&](uint64_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(m);
        seen.insert(std::this_thread::get_id());
    });
    EXPECT_GT(seen.size(), 1u);
}

TEST(ParallelForRanges, RangesCoverEveryIndexOnceOnGrainBoundaries)
{
    for (uint64_t count : {0u, 1u, 7u, 8u, 9u, 1000u}) {
        for (int threads : {1, 8}) {
            std::vector<int> hits(count, 0);
            std::atomic<int> bad{0};
            tp::parallel_for_ranges(count, 8, threads, [&](uint64_t begin, uint64_t end) {
                if (begin % 8 != 0 || end <= begin || end - begin > 8 || (end != count && end - begin != 8)) bad = 1;
                for (uint64_t i = begin; i < end; ++i) hits[i]++;  // each range owns its entries
            });
            EXPECT_EQ(bad.load(), 0) << count << " " << threads;
            EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(count)) << count << " " << threads;
        }
    }
}

TEST(ParallelFor, EveryCoreResolvesToTheSetCountThenTheEnvironment)
{
    EXPECT_EQ(tp::resolve_threads(3), 3);  // an explicit count wins
    tp::set_default_threads(2);
    EXPECT_EQ(tp::resolve_threads(0), 2);
    setenv("KOR_THREADS", "5", 1);
    EXPECT_EQ(tp::resolve_threads(0), 2);  // the set count before the environment
    tp::set_default_threads(0);
    EXPECT_EQ(tp::resolve_threads(0), 5);
    for (const char* bad : {"0", "-3", "x"}) {
        setenv("KOR_THREADS", bad, 1);
        EXPECT_GE(tp::resolve_threads(0), 1) << bad;
        EXPECT_EQ(tp::resolve_threads(0), tp::resolve_threads(-1)) << bad;
    }
    unsetenv("KOR_THREADS");
    EXPECT_EQ(tp::resolve_threads(0), cores_nproc_reports());
}

// Every core means the cores the process may use: under taskset or a
// container's cpuset, as many as coreutils' nproc reports, not the machine's.
TEST(ParallelFor, EveryCoreIsTheCoresThisProcessMayUse)
{
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int on_one = tp::hardware_threads(), nproc_on_one = cores_nproc_reports();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(nproc_on_one, 1);
    EXPECT_EQ(on_one, 1);
    EXPECT_EQ(tp::hardware_threads(), cores_nproc_reports());
}

}  // namespace
