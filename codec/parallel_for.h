// Work sharing for one call: a pool of threads that lives for the call only.
// Indices are handed out by one atomic fetch-and-add, so each index runs
// exactly once on whichever thread takes it; the caller works as one of the
// threads and joins all the others before returning. No lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace orbasu::zlib::detail {

// Threads for a request: `threads` when at least 1, else the hardware
// thread count (1 when the platform reports none).
inline int resolve_threads(int threads) {
    if (threads >= 1) return threads;
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(hw > 0x7fffffffu ? 0x7fffffffu : hw);
}

// Calls fn(i) exactly once for every i in [0, count). With fewer than two
// threads (threads 1, or count <= 1) the indices run in ascending order on
// the calling thread and an exception from fn reaches the caller. Otherwise
// an exception from fn is swallowed and makes the result false; the other
// indices still run. When a worker thread cannot be started, the threads
// already running (the caller included) take over its share.
template <class Fn>
bool parallel_for(uint64_t count, int threads, Fn&& fn) {
    uint64_t t = static_cast<uint64_t>(resolve_threads(threads));
    if (t > count) t = count;
    if (t < 2) {
        for (uint64_t i = 0; i < count; ++i) fn(i);
        return true;
    }
    std::atomic<uint64_t> next{0};
    std::atomic<bool> ok{true};
    auto loop = [&]() {
        for (;;) {
            uint64_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                fn(i);
            } catch (...) {
                ok.exchange(false);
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
    return ok.load();
}

}  // namespace orbasu::zlib::detail
