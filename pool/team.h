// A team of worker threads kept alive across many short parallel loops (an
// iterative solver runs several loops per iteration; starting and joining
// threads for each costs more than a loop over a few thousand items).
// Work is handed out exactly as parallel_for does it: indices by one atomic
// fetch-and-add, the caller working as one of the threads, the first
// exception kept and thrown to the caller after every thread is done with
// the loop. Between loops the workers poll for a few tens of microseconds,
// then sleep on a condition variable, so an idle team costs nothing on a
// busy machine. One loop at a time: run() is
// not reentrant and is called from the thread that made the team.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "pool/parallel_for.h"

namespace tn::pool {

class Team {
public:
    // `threads` as parallel_for takes it (0 = every core, KOR_THREADS or the
    // set default). A worker that cannot be started leaves its share to the
    // others.
    explicit Team(int threads = 0) {
        const int t = resolve_threads(threads);
        workers_.reserve(t > 1 ? t - 1 : 0);
        for (int k = 1; k < t; ++k) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (...) {
                break;
            }
        }
    }
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;
    ~Team() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
        }
        wake_.notify_all();
        for (auto& th : workers_) th.join();
    }

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls fn(i) for every i in [0, count) as parallel_for does (in
    // ascending order on the caller when the team has one thread or count
    // is at most 1), and returns when every call has finished.
    template <class Fn>
    void run(uint64_t count, Fn&& fn) {
        if (workers_.empty() || count <= 1) {
            for (uint64_t i = 0; i < count; ++i) fn(i);
            return;
        }
        using F = std::remove_reference_t<Fn>;
        FirstError error;
        Job job{count, &error, const_cast<void*>(static_cast<const void*>(&fn)),
                [](void* f, uint64_t i) { (*static_cast<F*>(f))(i); }};
        job_ = &job;
        next_.store(0, std::memory_order_relaxed);
        busy_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
        take(job);
        for (int k = 0; k < kSpin && busy_.load(std::memory_order_acquire) != 0; ++k) relax();
        if (busy_.load(std::memory_order_acquire) != 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return busy_.load(std::memory_order_acquire) == 0; });
        }
        error.rethrow();
    }

    // fn(begin, end) over the fixed ranges of `grain` indices of [0, count),
    // as parallel_for_ranges hands them out.
    template <class Fn>
    void run_ranges(uint64_t count, uint64_t grain, Fn&& fn) {
        const uint64_t ranges = (count + grain - 1) / grain;
        run(ranges, [&](uint64_t r) {
            const uint64_t begin = r * grain;
            fn(begin, count - begin < grain ? count : begin + grain);
        });
    }

private:
    struct Job {
        uint64_t count;
        FirstError* error;
        void* fn;
        void (*call)(void*, uint64_t);
    };

    // Rounds of polling before a thread sleeps (about 0.1 ms):
    // the loops of an iteration follow each other closely, and a sleeping
    // thread may wait a scheduler tick to run again on a busy machine.
    static constexpr int kSpin = 2000;

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    void take(const Job& job) {
        for (;;) {
            const uint64_t i = next_.fetch_add(1);
            if (i >= job.count || job.error->raised()) return;
            try {
                job.call(job.fn, i);
            } catch (...) {
                job.error->keep(std::current_exception());
            }
        }
    }

    void work() {
        uint64_t seen = 0;
        for (;;) {
            for (int k = 0; k < kSpin && generation_.load(std::memory_order_acquire) == seen && !stop_.load(); ++k)
                relax();
            if (generation_.load(std::memory_order_acquire) == seen) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_.load() || generation_.load() != seen; });
            }
            if (stop_.load()) return;
            seen = generation_.load(std::memory_order_acquire);
            take(*job_);
            if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const Job* job_ = nullptr;               // the loop being run, published by generation_
    std::atomic<uint64_t> generation_{0};    // loops started; a worker runs each once
    std::atomic<int> busy_{0};               // workers not yet done with the loop
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> next_{0};
};

}  // namespace tn::pool
