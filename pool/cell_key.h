// The key of cell (i, j, k) of a uniform grid in a spatial hash, for every
// library that files points or triangles by cell: the indices times three
// large primes, xor-ed, the products wrapping in 64 bits (a negative index
// enters as its two's complement bits).
#pragma once

#include <cstdint>

namespace tn {

inline uint64_t cell_key(int64_t i, int64_t j, int64_t k) {
    return (uint64_t(i) * 73856093u) ^ (uint64_t(j) * 19349663u) ^ (uint64_t(k) * 83492791u);
}

}  // namespace tn
