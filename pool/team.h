// A team of worker threads kept alive across many short parallel loops (an
// iterative solver runs several loops per iteration; starting and joining
// threads for each costs more than a loop over a few thousand items).
// Each thread starts on its own contiguous share of the indices (the caller
// on the first), taking them in order by an atomic fetch-and-add, then helps
// with the other shares the same way: consecutive indices, which in a pass
// over nodes touch neighbouring data, stay on one core's caches, and a
// thread the scheduler holds back leaves its share to the others. The
// caller works as one of the threads; the first exception is kept and
// thrown to the caller after every thread is done with the loop. A loop
// returns when every index has run: it waits for the workers that took part
// in it, not for a worker that has yet to wake (on
// a busy machine that may take a scheduler tick), which then finds the
// loop closed and waits for the next. Between loops the workers sleep on a
// condition variable, and the caller sleeps while it waits for them: no
// polling, which on a machine shared with other work costs CPU that the
// loops do not get back. One loop at a time: run() is not
// reentrant and is called from the thread that made the team.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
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
        shares_.reset(new Share[t]);
        for (int k = 1; k < t; ++k) {
            try {
                workers_.emplace_back([this, k] { work(k); });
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
        run_aside(count, fn, [] {});
    }

    // As run, with the caller first calling aside() (work of its own that no
    // call of fn touches) while the workers start on the indices; the
    // caller then joins them. An exception of aside() reaches the caller
    // like one of fn's.
    template <class Fn, class Aside>
    void run_aside(uint64_t count, Fn&& fn, Aside&& aside) {
        if (workers_.empty() || count <= 1) {
            aside();
            for (uint64_t i = 0; i < count; ++i) fn(i);
            return;
        }
        using F = std::remove_reference_t<Fn>;
        FirstError error;
        Job job{count, &error, const_cast<void*>(static_cast<const void*>(&fn)),
                [](void* f, uint64_t i) { (*static_cast<F*>(f))(i); }};
        job_ = &job;
        const int t = threads();
        for (int s = 0; s < t; ++s) shares_[s].next.store(share_begin(count, s), std::memory_order_relaxed);
        const uint64_t open = state_.load(std::memory_order_relaxed) + 1;  // odd: a loop is open
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_.store(open, std::memory_order_release);
        }
        wake_.notify_all();
        try {
            aside();
        } catch (...) {
            error.keep(std::current_exception());
        }
        take(job, 0);
        // Every index is taken. Close the loop, then wait only for the
        // workers that joined it: one that wakes later finds it closed.
        state_.store(open + 1, std::memory_order_seq_cst);
        if (active_.load(std::memory_order_seq_cst) != 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [this] { return active_.load(std::memory_order_seq_cst) == 0; });
        }
        error.rethrow();
    }

    // fn(begin, end) over the fixed ranges of `grain` indices of [0, count),
    // as parallel_for_ranges hands them out.
    template <class Fn>
    void run_ranges(uint64_t count, uint64_t grain, Fn&& fn) {
        run_ranges_aside(count, grain, fn, [] {});
    }

    // run_ranges with aside() on the caller first, as run_aside.
    template <class Fn, class Aside>
    void run_ranges_aside(uint64_t count, uint64_t grain, Fn&& fn, Aside&& aside) {
        const uint64_t ranges = (count + grain - 1) / grain;
        run_aside(
            ranges,
            [&](uint64_t r) {
                const uint64_t begin = r * grain;
                fn(begin, count - begin < grain ? count : begin + grain);
            },
            aside);
    }

private:
    struct Job {
        uint64_t count;
        FirstError* error;
        void* fn;
        void (*call)(void*, uint64_t);
    };

    // The first index of share s of [0, count) (share threads() ends at count).
    uint64_t share_begin(uint64_t count, int s) const {
        return count / threads() * s + std::min<uint64_t>(count % threads(), s);
    }

    // Runs indices of the job: those of share `self` first, then those left
    // in the others, in turn.
    void take(const Job& job, int self) {
        const int t = threads();
        for (int k = 0; k < t; ++k) {
            const int s = self + k < t ? self + k : self + k - t;
            const uint64_t end = share_begin(job.count, s + 1);
            for (;;) {
                if (job.error->raised()) return;
                const uint64_t i = shares_[s].next.fetch_add(1);
                if (i >= end) break;
                try {
                    job.call(job.fn, i);
                } catch (...) {
                    job.error->keep(std::current_exception());
                }
            }
        }
    }

    void work(int self) {
        uint64_t seen = 0;  // the last state this worker looked at
        for (;;) {
            if (state_.load(std::memory_order_acquire) == seen && !stop_.load()) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_.load() || state_.load() != seen; });
            }
            if (stop_.load()) return;
            seen = state_.load(std::memory_order_acquire);
            if (seen % 2 == 0) continue;  // closed before this worker came
            // Join, then look again: the caller closes before it counts
            // the joined workers, so either it waits for this one or this
            // one sees the loop closed (and the job may be gone).
            active_.fetch_add(1, std::memory_order_seq_cst);
            if (state_.load(std::memory_order_seq_cst) == seen) take(*job_, self);
            if (active_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                done_.notify_one();
            }
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const Job* job_ = nullptr;               // the loop being run, published by state_
    std::atomic<uint64_t> state_{0};         // 2 x loops started, + 1 while the last one is open
    std::atomic<int> active_{0};             // workers inside the open loop
    std::atomic<bool> stop_{false};
    // the next index to take in each share, one cache line each
    struct alignas(64) Share {
        std::atomic<uint64_t> next{0};
    };
    std::unique_ptr<Share[]> shares_;
};

}  // namespace tn::pool
