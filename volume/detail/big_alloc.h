// Large arrays backed by transparent huge pages where the system offers them
// on request: a volume of tens of millions of voxels otherwise spends most of
// its load time in page faults on first touch.
#pragma once

#include <cstddef>
#include <vector>

#include "kit/fresh_array.h"
#include "pool/huge_pages.h"

namespace dorv::detail {

// Reserves room for n elements and asks the kernel to back the reserved
// range with huge pages before anything touches it. Only a hint: without
// huge pages the vector behaves as after a plain reserve().
template <class T>
void reserve_big(std::vector<T>& v, size_t n) {
    v.reserve(n);
    const size_t bytes = v.capacity() * sizeof(T);
    if (bytes >= 2 * tn::pool::kHugePage) tn::pool::advise_huge(v.data(), bytes);
}

// v becomes n copies of value in fresh storage whose pages every core
// brought in first (tn::reserve_fresh), so the writes on one thread take no
// page faults.
template <class T>
void assign_big(std::vector<T>& v, size_t n, T value) {
    std::vector<T>().swap(v);
    tn::reserve_fresh(v, n);
    v.assign(n, value);
}

}  // namespace dorv::detail
