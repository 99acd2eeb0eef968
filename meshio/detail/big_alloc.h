// Large arrays on transparent huge pages.
//
// Mesh arrays of hundreds of megabytes are written once right after they
// are allocated; on 4 KiB pages most of that time goes to page faults. A
// fresh allocation of that size is an untouched mapping, so advising it
// before the first write lets the kernel back it with 2 MiB pages (when
// transparent huge pages are in "madvise" or "always" mode).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tn::detail {

inline void advise_huge(const void* p, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)p, (void)bytes;
#endif
}

// Resizes v to n elements; a new allocation of 4 MiB or more is advised
// first. Changes: v.
template <class T>
void resize_big(std::vector<T>& v, size_t n) {
    if (n > v.capacity() && n * sizeof(T) >= (size_t{4} << 20)) {
        v.reserve(n);
        advise_huge(v.data(), n * sizeof(T));
    }
    v.resize(n);
}

// Reserves room for n elements the same way. Changes: v.
template <class T>
void reserve_big(std::vector<T>& v, size_t n) {
    if (n > v.capacity()) {
        v.reserve(n);
        if (n * sizeof(T) >= (size_t{4} << 20)) advise_huge(v.data(), n * sizeof(T));
    }
}

}  // namespace tn::detail
