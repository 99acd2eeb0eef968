// The neighbour list of one node on the host: the rows of bins that
// kor_neighbors visits, the same distance test and the same filter, with the
// slots read from per-slot copies in bin order (one array per field) and
// tested eight at a time in AVX registers where the processor has them. The
// list is the KOR_K first candidates in (distance, index) order, as the
// shared body gives it, bit for bit.
#pragma once

#include <cstdint>

#include "particles/detail/hash_build.h"

namespace tn::relax_detail {

// How many slots the distance test takes at a time.
enum class SearchLanes { kOne, kEight };

// The lanes the search takes (eight with AVX, else one), unless switched off
// by set_wide_search(false) (for tests of the one-slot path; true restores
// the processor's choice).
SearchLanes search_lanes();
void set_wide_search(bool allowed);

// The node arrays the search reads beside the hash.
struct SearchInput {
    const float* P;             // #n x 3 positions
    const float* hn;            // #n size at each node
    const uint16_t* lab;        // #n labels
    const uint8_t* typ;         // #n node types
    float t, skin;              // reach factor t + skin
};

// Node i's list against the last full build of hash (its slot copies
// included), `lanes` slots at a time (one where the processor lacks them).
// Changes: hash.nbr[i * KOR_K ..], hash.nnb[i].
void node_list(const SearchInput& in, int32_t i, SearchLanes lanes, RelaxHash& hash);

}  // namespace tn::relax_detail
