// Large arrays backed by transparent huge pages where the system offers them
// on request: a volume of tens of millions of voxels otherwise spends most of
// its load time in page faults on first touch.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <vector>

namespace dorv::detail {

// Reserves room for n elements and asks the kernel to back the reserved
// range with huge pages before anything touches it. Only a hint: without
// huge pages the vector behaves as after a plain reserve().
template <class T>
void reserve_big(std::vector<T>& v, size_t n) {
    v.reserve(n);
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const size_t bytes = v.capacity() * sizeof(T);
    if (bytes < 2 * kHuge) return;
    const auto begin = reinterpret_cast<uintptr_t>(v.data());
    const uintptr_t lo = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t hi = (begin + bytes) & ~(kHuge - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

// v becomes n copies of value in fresh storage reserved by reserve_big.
template <class T>
void assign_big(std::vector<T>& v, size_t n, T value) {
    std::vector<T>().swap(v);
    reserve_big(v, n);
    v.assign(n, value);
}

}  // namespace dorv::detail
