// Large arrays that are written once right after they are made (the tet
// arrays of a build, the canonical order's new arrays): room reserved once,
// transparent huge pages asked for, and the pages brought in by every core
// before the first write. A page's first touch is costly (the system clears
// it, on a virtual machine the host may too); the vector's own fill would
// take every fault on one thread. Only hints: a system without them works
// as a plain reserve.
#pragma once

#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "pool/parallel_for.h"

namespace tn {

// Reserves room for `room` entries of v (v empty or not) and prepares the
// pages of the reserved range that no entry holds yet.
template <class T>
void reserve_fresh(std::vector<T>& v, uint64_t room) {
    v.reserve(room);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data() + v.size()) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(v.data() + v.capacity()) & ~(kHuge - 1);
    if (end <= begin) return;
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
    constexpr uint64_t kChunk = kHuge;  // bytes a range brings in: arrays of a few MB use every core too
    pool::parallel_for_ranges(end - begin, kChunk, 0, [&](uint64_t b, uint64_t e) {
        madvise(reinterpret_cast<void*>(begin + b), e - b, MADV_POPULATE_WRITE);
    });
#endif
#endif
}

}  // namespace tn
