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

}  // namespace tn::tess
