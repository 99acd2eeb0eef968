// Large arrays on transparent huge pages.
//
// Mesh arrays of hundreds of megabytes are written once right after they
// are allocated; on 4 KiB pages most of that time goes to page faults. A
// fresh allocation of that size is an untouched mapping, so advising it
// before the first write lets the kernel back it with 2 MiB pages (when
// transparent huge pages are in "madvise" or "always" mode).
#pragma once

#include <cstddef>
#include <vector>

#include "pool/huge_pages.h"

namespace tn::detail {

// Resizes v to n elements; a new allocation of 4 MiB or more is advised
// first. Changes: v.
template <class T>
void resize_big(std::vector<T>& v, size_t n) {
    if (n > v.capacity() && n * sizeof(T) >= (size_t{4} << 20)) {
        v.reserve(n);
        pool::advise_huge(v.data(), n * sizeof(T));
    }
    v.resize(n);
}

// Reserves room for n elements the same way. Changes: v.
template <class T>
void reserve_big(std::vector<T>& v, size_t n) {
    if (n > v.capacity()) {
        v.reserve(n);
        if (n * sizeof(T) >= (size_t{4} << 20)) pool::advise_huge(v.data(), n * sizeof(T));
    }
}

}  // namespace tn::detail
