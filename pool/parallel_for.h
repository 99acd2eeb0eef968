// Work sharing for one call, shared by every library: a pool of threads that
// lives for the call only.
// Indices are handed out by one atomic fetch-and-add, so each index runs
// exactly once on whichever thread takes it; the caller works as one of the
// threads and joins all the others before returning. No lock is taken. A
// failure of one call (an exception) is kept, not swallowed: the caller gets
// it after the join, so running out of memory is reported as such.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace tn::pool {

// The first exception of several threads, kept without a lock: the thread
// that claims the slot stores it; it is read only after every thread joined.
class FirstError {
public:
    bool raised() const { return claimed_.load(std::memory_order_relaxed); }
    void keep(std::exception_ptr e) {
        if (!claimed_.exchange(true)) first_ = std::move(e);
    }
    // After the join: throws the kept exception, if any.
    void rethrow() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::atomic<bool> claimed_{false};
    std::exception_ptr first_;
};

// The process-wide thread count of a request for "every core": 0 until
// set (then KOR_THREADS, else the hardware thread count decides).
inline std::atomic<int>& default_threads() {
    static std::atomic<int> threads{0};
    return threads;
}

// Sets the count that a request for every core gets (0 = back to
// KOR_THREADS or the hardware); tests and benchmarks pin it.
inline void set_default_threads(int threads) { default_threads().store(threads < 0 ? 0 : threads); }

// The cores this process may run on: the calling thread's affinity mask
// (taskset, a container's cpuset), else the hardware thread count; 1 when
// the platform reports none. Threads beyond the mask only take turns.
inline int hardware_threads() {
#ifdef __linux__
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        if (n >= 1) return n;
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(hw > 0x7fffffffu ? 0x7fffffffu : hw);
}

// The most threads KOR_THREADS may ask for: a small multiple of the cores
// (thousands of threads on a few cores spend the run switching between them).
inline int max_env_threads() { return hardware_threads() > 0x7fffffff / 8 ? 0x7fffffff : 8 * hardware_threads(); }

// Threads for a request: `threads` when at least 1; else the count set by
// set_default_threads, else a positive KOR_THREADS (at most
// max_env_threads), else the hardware thread count.
inline int resolve_threads(int threads) {
    if (threads >= 1) return threads;
    if (int set = default_threads().load(); set >= 1) return set;
    if (const char* env = std::getenv("KOR_THREADS"); env != nullptr) {
        long v = std::strtol(env, nullptr, 10);
        if (v >= 1) return v > max_env_threads() ? max_env_threads() : static_cast<int>(v);
    }
    return hardware_threads();
}

// Calls fn(i) at most once for every i in [0, count), exactly once when no
// call throws. With fewer than two threads (threads 1, or count <= 1) the
// indices run in ascending order on the calling thread. Otherwise, once a
// call throws, no further index starts, and after every thread has joined
// the first exception thrown reaches the caller unchanged (running out of
// memory stays std::bad_alloc). When a worker thread cannot be started, the
// threads already running (the caller included) take over its share.
template <class Fn>
void parallel_for(uint64_t count, int threads, Fn&& fn) {
    uint64_t t = static_cast<uint64_t>(resolve_threads(threads));
    if (t > count) t = count;
    if (t < 2) {
        for (uint64_t i = 0; i < count; ++i) fn(i);
        return;
    }
    FirstError error;
    std::atomic<uint64_t> next{0};
    auto loop = [&]() {
        for (;;) {
            uint64_t i = next.fetch_add(1);
            if (i >= count || error.raised()) return;
            try {
                fn(i);
            } catch (...) {
                error.keep(std::current_exception());
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(t - 1);
    for (uint64_t k = 0; k + 1 < t; ++k) {
        try {
            pool.emplace_back(loop);
        } catch (...) {
            break;  // the running threads share the remaining indices
        }
    }
    loop();
    for (auto& th : pool) th.join();
    error.rethrow();
}

// Calls fn(begin, end) once for each range of `grain` consecutive indices
// of [0, count) (the last one shorter), on `threads` as parallel_for takes
// them. The ranges do not depend on the thread count, so a caller whose
// ranges write only their own entries gets the same result on any.
template <class Fn>
void parallel_for_ranges(uint64_t count, uint64_t grain, int threads, Fn&& fn) {
    const uint64_t ranges = (count + grain - 1) / grain;
    parallel_for(ranges, threads, [&](uint64_t r) {
        const uint64_t begin = r * grain;
        fn(begin, count - begin < grain ? count : begin + grain);
    });
}

}  // namespace tn::pool
