// Large arrays that are written once right after they are made (the tet
// arrays of a build, the canonical order's new arrays, a file's bytes, a
// volume's voxels): room reserved once, transparent huge pages asked for,
// and the pages brought in by every core before the first write (see
// pool/huge_pages.h). The one way every library makes such an array.
#pragma once

#include <cstdint>
#include <vector>

#include "pool/huge_pages.h"

namespace tn {

// Reserves room for `room` entries of v (v empty or not) and prepares the
// pages of the reserved range that no entry holds yet.
template <class T, class A>
void reserve_fresh(std::vector<T, A>& v, uint64_t room) {
    v.reserve(room);
    pool::advise_and_populate(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// v becomes n entries: those it held (up to n), then copies of value, in
// room prepared by reserve_fresh. Changes: v.
template <class T, class A>
void resize_fresh(std::vector<T, A>& v, uint64_t n, const T& value = T()) {
    reserve_fresh(v, n);
    v.resize(n, value);
}

// v becomes n copies of value in fresh storage; storage too small for n is
// released first, so old and new never coexist. Changes: v.
template <class T, class A>
void assign_fresh(std::vector<T, A>& v, uint64_t n, const T& value) {
    if (v.capacity() < n) std::vector<T, A>().swap(v);
    reserve_fresh(v, n);
    v.assign(n, value);
}

// v becomes a copy of src in fresh storage. Changes: v.
template <class T, class A, class B>
void assign_fresh(std::vector<T, A>& v, const std::vector<T, B>& src) {
    if (v.capacity() < src.size()) std::vector<T, A>().swap(v);
    reserve_fresh(v, src.size());
    v.assign(src.begin(), src.end());
}

}  // namespace tn
