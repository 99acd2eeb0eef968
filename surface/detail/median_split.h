// The median-split order of the constraint input's vertices: each range is
// arranged by a selection around its middle record on x, y or z in turn,
// then both halves the same way on the next axis.
//
// The selection leaves the records exactly where std::nth_element of
// libstdc++ (the C++ library of the compilers this program is built with)
// leaves them. With equal coordinates at a median the halves, and so the
// output, depend on that arrangement, and outputs stay byte-identical from
// one release to the next. It is the same introselect: the median of the
// first-but-one, middle and last records moved to the front, a Hoare
// partition with unguarded scans, again on the part holding the middle,
// insertion sort once at most three records are left, heap select past
// 2 log2(n) rounds. Only the partition differs in how it runs: its scans stop
// where a record is not below (left scan) or not above (right scan) the
// pivot, and every stop is decided by the record's original value (a scan
// never passes a swapped record), so both scans' stops are listed first in
// one branch-free pass and then paired, the k-th from the left with the k-th
// from the right, while the left one is the lower. Random-looking
// coordinates make the library's scans mispredict at every stop; the lists
// do not.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pool/parallel_for.h"
#include "surface/kor_constraint_input.h"

namespace tn::median_detail {

// Per 4-bit mask, the positions of its set bits (then zeros) and their count:
// four records' stops appended to a list with one store.
struct StopOffsets {
    alignas(16) uint32_t offset[16][4];
    uint32_t count[16];
    constexpr StopOffsets() : offset{}, count{} {
        for (uint32_t m = 0; m < 16; ++m) {
            uint32_t k = 0;
            for (uint32_t b = 0; b < 4; ++b)
                if (m >> b & 1) offset[m][k++] = b;
            count[m] = k;
        }
    }
};
inline constexpr StopOffsets kStopOffsets{};

// Scratch ids a selection needs for count records.
inline size_t split_scratch_size(uint32_t count) { return 2 * size_t(count) + 8; }

// Below this many records the split runs on the calling thread alone: the
// workers' wake-ups and each level's wait for the slowest cost more than
// they save (cheese's 8,629 vertices: one thread 0.6 of eight's wall time
// on a loaded machine).
constexpr uint32_t kParallelSplitFrom = 1u << 16;
// Levels selected range by range on every core before the ranges of the
// last one are finished, each on one core: 2^4 ranges keep 8 cores busy
// while the ranges' sizes differ, with few waits for the slowest thread
// (each level waits for all; 3 and 5 levels measured the same on cheese).
constexpr int kParallelSplitLevels = 4;

// Scratch ids median_split_on_cores needs for count records: each range
// of a level takes its own split_scratch_size at twice its first index.
inline size_t parallel_split_scratch_size(uint32_t count) {
    return 2 * size_t(count) + 8 * (size_t(1) << kParallelSplitLevels);
}

template <int Axis>
struct AxisSelect {
    static const double& key_ref(const reVertex& v) { return Axis == 0 ? v.x : (Axis == 1 ? v.y : v.z); }
    static double key(const reVertex& v) { return key_ref(v); }
    static bool less(const reVertex& a, const reVertex& b) { return key(a) < key(b); }

    // What insertion sort leaves of one to three records: the stable order.
    static void sort_few(reVertex* v, uint32_t n) {
        if (n == 2) {
            const uint32_t s = key(v[1]) < key(v[0]);
            const reVertex a = v[s], b = v[1 - s];
            v[0] = a;
            v[1] = b;
        } else if (n == 3) {
            const double k0 = key(v[0]), k1 = key(v[1]), k2 = key(v[2]);
            const uint32_t r0 = uint32_t(k1 < k0) + uint32_t(k2 < k0);
            const uint32_t r1 = uint32_t(k0 <= k1) + uint32_t(k2 < k1);
            const uint32_t r2 = uint32_t(k0 <= k2) + uint32_t(k1 <= k2);
            const reVertex t0 = v[0], t1 = v[1], t2 = v[2];
            v[r0] = t0;
            v[r1] = t1;
            v[r2] = t2;
        }
    }

    // The median of *a, *b, *c swapped into *r, by the library's branches
    // (which of two equal records is taken matters).
    static void move_median_to_first(reVertex* r, reVertex* a, reVertex* b, reVertex* c) {
        if (less(*a, *b)) {
            if (less(*b, *c))
                std::swap(*r, *b);
            else if (less(*a, *c))
                std::swap(*r, *c);
            else
                std::swap(*r, *a);
        } else if (less(*a, *c)) {
            std::swap(*r, *a);
        } else if (less(*b, *c)) {
            std::swap(*r, *c);
        } else {
            std::swap(*r, *b);
        }
    }

    // The Hoare partition of [lo, hi) around p (the pivot sits at lo - 1):
    // returns where the library's left scan ends. stop_l and stop_r have
    // room for hi - lo + 4 ids each.
    static reVertex* partition(reVertex* lo, reVertex* hi, double p, uint32_t* stop_l, uint32_t* stop_r) {
        const uint32_t n = uint32_t(hi - lo);
        uint32_t nl = 0, nr = 0, i = 0;
#if defined(__SSE2__)
        // Four records a step: the two tests as bit masks, the stops'
        // positions stored four at a time (entries past the count are
        // overwritten by the next step).
        const __m128d pivot = _mm_set1_pd(p);
        __m128i base = _mm_setzero_si128();
        for (; i + 4 <= n; i += 4) {
            const __m128d k01 = _mm_loadh_pd(_mm_load_sd(&key_ref(lo[i])), &key_ref(lo[i + 1]));
            const __m128d k23 = _mm_loadh_pd(_mm_load_sd(&key_ref(lo[i + 2])), &key_ref(lo[i + 3]));
            const int not_below = _mm_movemask_pd(_mm_cmpnlt_pd(k01, pivot)) | _mm_movemask_pd(_mm_cmpnlt_pd(k23, pivot)) << 2;
            const int not_above = _mm_movemask_pd(_mm_cmpnlt_pd(pivot, k01)) | _mm_movemask_pd(_mm_cmpnlt_pd(pivot, k23)) << 2;
            const auto offsets = [](int mask) {
                return _mm_load_si128(reinterpret_cast<const __m128i*>(kStopOffsets.offset[mask]));
            };
            _mm_storeu_si128(reinterpret_cast<__m128i*>(stop_l + nl), _mm_add_epi32(base, offsets(not_below)));
            nl += kStopOffsets.count[not_below];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(stop_r + nr), _mm_add_epi32(base, offsets(not_above)));
            nr += kStopOffsets.count[not_above];
            base = _mm_add_epi32(base, _mm_set1_epi32(4));
        }
#endif
        for (; i < n; ++i) {
            const double k = key(lo[i]);
            stop_l[nl] = i;
            nl += uint32_t(!(k < p));
            stop_r[nr] = i;
            nr += uint32_t(!(p < k));
        }
        // Pairs (stop_l[j], stop_r[nr - 1 - j]) while the left stop is the
        // lower; the median of three leaves nl >= 1. The scans end at the
        // first left stop past the pairs, or at the last right stop swapped.
        uint32_t j = 0;
        const uint32_t pairs = std::min(nl, nr);
        for (; j < pairs; ++j) {
            const uint32_t a = stop_l[j], b = stop_r[nr - 1 - j];
            if (a >= b) break;
            std::swap(lo[a], lo[b]);
        }
        if (j == nl) stop_l[j] = n;
        const uint32_t right = j > 0 ? stop_r[nr - j] : n;
        return lo + std::min(stop_l[j], right);
    }

    // The library's heap select (make_heap, then each smaller record
    // popped into the heap), through the public heap calls.
    static void heap_select(reVertex* first, reVertex* middle, reVertex* last) {
        const auto comp = [](const reVertex& a, const reVertex& b) { return less(a, b); };
        std::make_heap(first, middle, comp);
        for (reVertex* i = middle; i < last; ++i)
            if (less(*i, *first)) {
                std::swap(*middle, *i);
                std::pop_heap(first, middle + 1, comp);
                std::swap(*middle, *i);
            }
    }

    // [first, last) arranged as std::nth_element(first, nth, last) by this
    // axis arranges it; nth inside the range. scratch: split_scratch_size.
    static void select(reVertex* first, reVertex* nth, reVertex* last, uint32_t* scratch) {
        int depth_limit = 2 * (std::bit_width(size_t(last - first)) - 1);
        while (last - first > 3) {
            if (depth_limit == 0) {
                heap_select(first, nth + 1, last);
                std::swap(*first, *nth);
                return;
            }
            --depth_limit;
            reVertex* mid = first + (last - first) / 2;
            move_median_to_first(first, first + 1, mid, last - 1);
            reVertex* cut = partition(first + 1, last, key(*first), scratch, scratch + (last - first) + 3);
            if (cut <= nth)
                first = cut;
            else
                last = cut;
        }
        sort_few(first, uint32_t(last - first));
    }
};

inline void select_on(int axis, reVertex* first, reVertex* nth, reVertex* last, uint32_t* scratch) {
    if (axis == 0)
        AxisSelect<0>::select(first, nth, last, scratch);
    else if (axis == 1)
        AxisSelect<1>::select(first, nth, last, scratch);
    else
        AxisSelect<2>::select(first, nth, last, scratch);
}

inline void sort_few_on(int axis, reVertex* v, uint32_t n) {
    if (axis == 0)
        AxisSelect<0>::sort_few(v, n);
    else if (axis == 1)
        AxisSelect<1>::sort_few(v, n);
    else
        AxisSelect<2>::sort_few(v, n);
}

// v[0, count) in median-split order, the first split on `axis`: mid =
// count / 2, the selection around v[mid], then [0, mid) and [mid, count) on
// the next axis, down to single records. Depth first: the ranges of one
// level are disjoint, so the order they are taken in does not matter, and a
// range that fits in the cache is finished there. scratch:
// split_scratch_size(count) ids.
inline void median_split(reVertex* v, uint32_t count, int axis, uint32_t* scratch) {
    const int next = (axis + 1) % 3;
    if (count <= 3) {
        // The selection is the stable sort of the range; of three records
        // the last two are then split on the next axis.
        sort_few_on(axis, v, count);
        if (count == 3) sort_few_on(next, v + 1, 2);
        return;
    }
    const uint32_t mid = count / 2;
    select_on(axis, v, v + mid, v + count, scratch);
    median_split(v, mid, next, scratch);
    median_split(v + mid, count - mid, next, scratch);
}

// median_split(v, count, 0, .) on `threads` (as pool::parallel_for takes
// them), with the same result: the ranges of one level are disjoint and
// each selection depends on its range alone. The first levels' ranges are
// selected side by side, level by level; the ranges of the last level are
// then finished depth first, each on one thread. scratch:
// parallel_split_scratch_size(count) ids.
inline void median_split_on_cores(reVertex* v, uint32_t count, uint32_t* scratch, int threads) {
    if (count < kParallelSplitFrom || pool::resolve_threads(threads) < 2) {
        median_split(v, count, 0, scratch);
        return;
    }
    struct Range {
        uint32_t begin, count;
        int axis;
    };
    // Range k of a level uses the scratch from 2 begin + 8 k: disjoint.
    auto scratch_of = [&](const Range& r, uint64_t k) { return scratch + 2 * size_t(r.begin) + 8 * k; };
    std::vector<Range> level{{0, count, 0}}, below;
    // From kParallelSplitFrom records on, every range of these levels holds
    // more than three records, so each is split around its middle.
    for (int depth = 0; depth < kParallelSplitLevels; ++depth) {
        pool::parallel_for(level.size(), threads, [&](uint64_t k) {
            const Range& r = level[k];
            select_on(r.axis, v + r.begin, v + r.begin + r.count / 2, v + r.begin + r.count, scratch_of(r, k));
        });
        below.clear();
        for (const Range& r : level) {
            const uint32_t mid = r.count / 2;
            const int next = (r.axis + 1) % 3;
            below.push_back({r.begin, mid, next});
            below.push_back({r.begin + mid, r.count - mid, next});
        }
        level.swap(below);
    }
    pool::parallel_for(level.size(), threads, [&](uint64_t k) {
        const Range& r = level[k];
        median_split(v + r.begin, r.count, r.axis, scratch_of(r, k));
    });
}

}  // namespace tn::median_detail
