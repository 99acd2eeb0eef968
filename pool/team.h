// Parallel loops for an iterative solver, which runs several short loops
// per iteration on the process's kept workers (pool/parallel_for.h: one set
// of sleeping threads for every library, with one wake-up rule). What a
// team adds to parallel_for is the order of the work: each thread starts on
// its own contiguous share of the indices (the caller on the first), taking
// them in order by an atomic fetch-and-add, then helps with the other shares
// the same way, so consecutive indices, which in a pass over nodes touch
// neighbouring data, stay on one core's caches, and a thread the scheduler
// holds back leaves its share to the others; and the caller may do work of
// its own beside a loop before it joins it. The first exception is kept and
// thrown to the caller after every thread is done with the loop. When the
// kept workers are busy (a team loop inside another parallel loop), the
// caller runs the loop alone: the cores are taken already. One loop at a
// time: run() is not reentrant and is called from the thread that made the
// team.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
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
    explicit Team(int threads = 0) : threads_(resolve_threads(threads)), shares_(new Share[threads_]) {}
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    int threads() const { return threads_; }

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
        if (threads_ < 2 || count <= 1) {
            aside();
            for (uint64_t i = 0; i < count; ++i) fn(i);
            return;
        }
        using F = std::remove_reference_t<Fn>;
        FirstError error;
        const Job job{count, &error, const_cast<void*>(static_cast<const void*>(&fn)),
                      [](void* f, uint64_t i) { (*static_cast<F*>(f))(i); }};
        for (int s = 0; s < threads_; ++s) shares_[s].next.store(share_begin(count, s), std::memory_order_relaxed);
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> joined{1};  // the next worker's share
        auto loop = [&] {
            if (std::this_thread::get_id() != caller) {
                const int self = joined.fetch_add(1, std::memory_order_relaxed);
                if (self < threads_) take(job, self);
                return;
            }
            try {
                aside();
            } catch (...) {
                error.keep(std::current_exception());
            }
            take(job, 0);  // every share, once the caller's own is done
        };
        if (!detail::KeptWorkers::get().run(uint64_t(threads_ - 1), loop)) loop();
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
        return count / uint64_t(threads_) * uint64_t(s) + std::min<uint64_t>(count % uint64_t(threads_), uint64_t(s));
    }

    // Runs indices of the job: those of share `self` first, then those left
    // in the others, in turn.
    void take(const Job& job, int self) {
        const int t = threads_;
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

    const int threads_;
    // the next index to take in each share, one cache line each
    struct alignas(64) Share {
        std::atomic<uint64_t> next{0};
    };
    std::unique_ptr<Share[]> shares_;
};

}  // namespace tn::pool
