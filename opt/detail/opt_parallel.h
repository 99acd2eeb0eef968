// Data-parallel loops of the optimiser over fixed chunks of an index range.
// The chunking does not depend on the thread count, and every chunk writes
// only its own entries, so results are the same on one thread and on many.
#pragma once

#include <cstdint>

#include "pool/parallel_for.h"
#include "opt/detail/coarse_cdt.h"

namespace tn {

inline constexpr uint64_t kOptChunk = 1u << 14;  // indices per work item

// Calls fn(begin, end) once for each chunk of [0, count). The first
// exception of a chunk reaches the caller after the join.
template <class Fn>
void for_chunks(uint64_t count, Fn&& fn) {
    tn::pool::parallel_for_ranges(count, kOptChunk, opt_threads(), fn);
}

}  // namespace tn
