// Large arrays that are written once right after they are made (the tet
// arrays of a build, the canonical order's new arrays, a file's bytes, a
// volume's voxels): room reserved once, transparent huge pages asked for,
// and the pages brought in by every core before the first write (see
// pool/huge_pages.h). The one way every library makes such an array; a raw
// block on huge-page boundaries (huge_page_block, huge_array) serves the
// arrays that are not vectors: a device buffer used in place, scratch
// arrays left uninitialised.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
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

// The bytes of the whole huge pages (at least one) that hold `bytes`.
inline size_t huge_page_bytes(size_t bytes) {
    constexpr size_t kHuge = pool::kHugePage;
    return (std::max<size_t>(bytes, 1) + kHuge - 1) / kHuge * kHuge;
}

// An uninitialised block of huge_page_bytes(bytes) bytes on a huge-page
// boundary, advised for huge pages; the caller frees it with std::free.
// Throws std::bad_alloc when there is no memory for it.
inline void* huge_page_block(size_t bytes) {
    const size_t size = huge_page_bytes(bytes);
    void* p = std::aligned_alloc(pool::kHugePage, size);
    if (p == nullptr) throw std::bad_alloc();
    pool::advise_huge(p, size);
    return p;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class X>
using HugeArray = std::unique_ptr<X[], FreeDeleter>;

// n uninitialised values in a huge_page_block: fewer page faults and TLB
// misses on random accesses.
template <class X>
HugeArray<X> huge_array(size_t n) {
    return HugeArray<X>(static_cast<X*>(huge_page_block(n * sizeof(X))));
}

}  // namespace tn
