// Work sharing for one call, shared by every library, on worker threads
// kept for the whole process (a run makes thousands of short calls; starting
// and joining threads for each cost more CPU than many of the loops).
// Indices are handed out by one atomic fetch-and-add, so each index runs
// exactly once on whichever thread takes it; the caller works as one of the
// threads and waits, asleep, for the workers that joined the loop before
// returning. A failure of one call (an exception) is kept, not swallowed:
// the caller gets it after the join, so running out of memory is reported
// as such.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#include <unistd.h>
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

namespace detail {

// The process's kept worker threads. One loop at a time: a call that finds
// them busy (a loop inside a loop, a second thread of the caller's, or a
// child process forked while they existed, where they are gone) runs on
// threads of its own instead. Idle workers sleep on a condition variable:
// no polling, so an idle pool costs nothing on a busy machine. A worker
// joins a loop only while it is open, and the caller closes it before it
// waits, so the caller never waits for a worker that is still to wake
// (that one finds the loop closed and sleeps again). Never destroyed: the
// workers sleep until the process ends. A Team (pool/team.h) runs its loops
// on these workers too, with its own order of the indices.
class KeptWorkers {
public:
    static KeptWorkers& get() {
        static KeptWorkers* const kept = new KeptWorkers();
        return *kept;
    }

    // Runs loop() on the caller and on up to `helpers` workers, returning
    // when every one that joined has left it; false (nothing run) when busy.
    template <class Loop>
    bool run(uint64_t helpers, Loop& loop) {
        if (!owned_here() || busy_.exchange(true, std::memory_order_acquire)) return false;
        grow(helpers);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = {static_cast<void*>(&loop), [](void* l) { (*static_cast<Loop*>(l))(); }};
            wanted_ = helpers;
            ++state_;  // odd: open
        }
        wake_.notify_all();
        loop();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ++state_;  // even: closed, no worker joins any more
            done_.wait(lock, [this] { return active_ == 0; });
        }
        busy_.store(false, std::memory_order_release);
        return true;
    }

private:
    struct Job {
        void* loop = nullptr;
        void (*call)(void*) = nullptr;
    };

    KeptWorkers() = default;

    bool owned_here() const {
#ifdef __linux__
        return ::getpid() == pid_;
#else
        return true;
#endif
    }

    // Starts workers until there are `helpers` (a worker that cannot be
    // started leaves its share to the threads that run).
    void grow(uint64_t helpers) {
        while (workers_.size() < helpers) {
            const uint64_t k = workers_.size();
            try {
                workers_.emplace_back([this, k] { work(k); });
            } catch (...) {
                return;
            }
        }
    }

    void work(uint64_t self) {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return state_ != seen; });
            seen = state_;
            if (seen % 2 == 0 || self >= wanted_) continue;
            ++active_;
            const Job job = job_;
            lock.unlock();
            job.call(job.loop);
            lock.lock();
            if (--active_ == 0) done_.notify_one();
        }
    }

#ifdef __linux__
    const pid_t pid_ = ::getpid();
#endif
    std::atomic<bool> busy_{false};
    std::vector<std::thread> workers_;  // grown only by the caller holding busy_
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    // Under mutex_: the open loop, how many workers it takes, 2 x loops
    // started (+ 1 while one is open), workers inside it.
    Job job_;
    uint64_t wanted_ = 0;
    uint64_t state_ = 0;
    uint64_t active_ = 0;
};

}  // namespace detail

// Calls fn(i) at most once for every i in [0, count), exactly once when no
// call throws. With fewer than two threads (threads 1, or count <= 1) the
// indices run in ascending order on the calling thread. Otherwise, once a
// call throws, no further index starts, and after every thread has joined
// the first exception thrown reaches the caller unchanged (running out of
// memory stays std::bad_alloc). When a worker thread cannot be started, the
// threads already running (the caller included) take over its share. The
// workers are the kept ones when they are free, else threads of this call.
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
    if (detail::KeptWorkers::get().run(t - 1, loop)) {
        error.rethrow();
        return;
    }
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
