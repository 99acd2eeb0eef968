// Insertion order for the Delaunay build: a biased randomized insertion
// order (Amenta, Choi and Rote, "Incremental constructions con BRIO", 2003)
// whose rounds are each sorted along a 3-D Hilbert curve (Skilling,
// "Programming the Hilbert curve", 2004). Rounds double in size, so early
// points spread over the whole domain and every later point finds its tet a
// few steps from the previous one. Deterministic: a fixed seed.
#pragma once

#include <cstdint>
#include <vector>

namespace tn::detail {

// order receives a permutation of 0 .. n-1; xyz holds `stride` doubles per
// point with x, y, z first.
void brio_hilbert_order(const double* xyz, uint32_t n, uint32_t stride,
                        std::vector<uint32_t>& order);

// The Hilbert index of a point on a 2^bits grid per axis (bits <= 21).
uint64_t hilbert_index(uint32_t x, uint32_t y, uint32_t z, int bits);

}  // namespace tn::detail
