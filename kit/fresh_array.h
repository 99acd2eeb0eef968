// Large arrays that are written once right after they are made (the tet
// arrays of a build, the canonical order's new arrays): room reserved once,
// transparent huge pages asked for, and the pages brought in by every core
// before the first write (see pool/huge_pages.h).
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

}  // namespace tn
