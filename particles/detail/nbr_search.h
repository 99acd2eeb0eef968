// The neighbour list of one node on the host: the rows of bins that
// kor_neighbors visits, the same distance test and the same filter, with the
// slots read from per-slot copies in bin order (one array per field) and
// tested eight at a time in AVX registers where the processor has them. The
// list is the KOR_K first candidates in (distance, index) order, as the
// shared body gives it, bit for bit.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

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

// Node i's bin on level L, as kor_bin_key finds it.
BinCoord bin_coord_of(const KorHash& H, int L, float px, float py, float pz);

// Node i's list at a full build, chosen from candidates instead of the hash:
// cand (those with passed_over[j] set are left out) and extra. The list is
// node_list's when every node j that passes node i's distance test is among
// them once (the slots' bins, hash.bin, decide whether node_list's scan
// would reach j). Reads positions and sizes from `in`, which at a full build
// equal the slot copies. Changes: hash.nbr[i * KOR_K ..], hash.nnb[i].
void node_list_from(const SearchInput& in, int32_t i, const int32_t* cand, int32_t ncand, const uint8_t* passed_over,
                    const int32_t* extra, int32_t nextra, RelaxHash& hash);

// Appends to out every node j != i of the last full build with
// d(i, j)^2 < (wide_half_reach (hi + hj))^2 (float test, slot copies), on
// every level; hmax_level[L] is the largest size of a node on level L (< 0:
// none there) and pad an absolute rounding margin of the coordinates.
void wide_candidates(const SearchInput& in, int32_t i, float wide_half_reach, const float* hmax_level, float pad,
                     const RelaxHash& hash, std::vector<int32_t>& out);

// Appends (i, j) for every node i (not j, skip[i] == 0) whose distance test
// at the last full build passes for node j: the nodes whose lists j may
// enter. Arguments as wide_candidates.
void reach_of(const SearchInput& in, int32_t j, const float* hmax_level, float pad, const uint8_t* skip,
              const RelaxHash& hash, std::vector<std::pair<int32_t, int32_t>>& out);

}  // namespace tn::relax_detail
