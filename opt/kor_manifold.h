// Manifold repair: pinched edges removed by relabelling or removing tets,
// and pockets of nest labels merged.
#pragma once

#include <cstdint>
#include <vector>

namespace tn {

// All fields zero on entry.
struct ManifoldStats {
    uint64_t pinched_found = 0;  // pinched edges of the first detection
    uint64_t pinched_left = 0;   // pinched edges left after the repair
    uint64_t relabelled = 0;     // tets given another region label
    uint64_t removed = 0;        // tets given label 0 (dropped)
    uint64_t pockets = 0;        // cut-off pockets merged (nest list only)
    uint64_t pocket_tets = 0;    // tets relabelled by the pocket merges
    int32_t rounds = 0;          // repair rounds that changed a tet
    double ms = 0;               // duration of the call
};

// T is float or double. Changes: tets, labels (kept parallel; node ids
// unchanged, so some nodes may end unused). Writes stats.
template <class T>
void make_manifold(std::vector<int32_t>& tets, std::vector<int32_t>& labels,
                   const std::vector<T>& xyz, const std::vector<int32_t>& nest,
                   ManifoldStats& stats);

// Pinched edges of a labelled tet mesh.
uint64_t count_pinched_edges(const std::vector<int32_t>& tets, const std::vector<int32_t>& labels);

}  // namespace tn
