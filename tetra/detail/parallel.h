// Work sharing of the pass's stages: contiguous ranges of indices run on
// every core, each range writing only its own slots or its own list, so the
// results are those of one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pool/parallel_for.h"

namespace tn::tess {

inline constexpr uint64_t kGrain = 2048;  // indices per range

// Calls fn(begin, end) for consecutive ranges covering [0, count).
template <class Fn>
void for_ranges(uint64_t count, Fn&& fn) {
    // The first exception of a range reaches the caller after the join.
    tn::pool::parallel_for_ranges(count, kGrain, 0, fn);
}

// Calls fn(begin, end, list) for consecutive ranges, each appending to its
// own list, and returns the lists joined in range order.
template <class T, class Fn>
std::vector<T> gather_ranges(uint64_t count, Fn&& fn) {
    const uint64_t ranges = (count + kGrain - 1) / kGrain;
    std::vector<std::vector<T>> lists(ranges);
    for_ranges(count, [&](uint64_t begin, uint64_t end) { fn(begin, end, lists[begin / kGrain]); });
    size_t total = 0;
    for (const auto& l : lists) total += l.size();
    std::vector<T> all;
    all.reserve(total);
    for (const auto& l : lists) all.insert(all.end(), l.begin(), l.end());
    return all;
}

// The index each unmarked entry takes once the marked ones are dropped, -1
// for the marked, and in *kept (when given) how many stay: counts per range
// on every core, then the ranges' offsets, then the indices.
inline std::vector<int32_t> kept_indices(const std::vector<uint8_t>& gone, size_t* kept = nullptr) {
    const size_t count = gone.size(), ranges = (count + kGrain - 1) / kGrain;
    std::vector<int32_t> offset(ranges + 1, 0);
    for_ranges(count, [&](uint64_t begin, uint64_t end) {
        int32_t stay = 0;
        for (uint64_t t = begin; t < end; ++t) stay += !gone[t];
        offset[begin / kGrain + 1] = stay;
    });
    for (size_t r = 0; r < ranges; ++r) offset[r + 1] += offset[r];
    std::vector<int32_t> to(count, -1);
    for_ranges(count, [&](uint64_t begin, uint64_t end) {
        int32_t next = offset[begin / kGrain];
        for (uint64_t t = begin; t < end; ++t)
            if (!gone[t]) to[t] = next++;
    });
    if (kept != nullptr) *kept = size_t(offset[ranges]);
    return to;
}

}  // namespace tn::tess
