// The step check of the surface smoothing: undoes the moves of the nodes a
// predicate calls bad, round after round, until no moved node is bad.
// Undoing a node can spoil a neighbour accepted in an earlier round; every
// round undoes at least one move, so the loop ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tn::tess {

// Whether node i's three coordinates differ between a and b (a NaN differs).
inline bool moved_between(const std::vector<double>& a, const std::vector<double>& b, size_t i) {
    return !(a[3 * i] == b[3 * i] && a[3 * i + 1] == b[3 * i + 1] && a[3 * i + 2] == b[3 * i + 2]);
}

// bad(next, i): whether free node i, at its position in next, is bad.
// Returns the number of moves undone. Changes: next.
template <class Bad>
uint64_t undo_bad_moves(const std::vector<uint8_t>& fixed, std::vector<double>& next, const std::vector<double>& old,
                        Bad bad) {
    uint64_t undone = 0;
    std::vector<uint32_t> bad_nodes;
    for (;;) {
        bad_nodes.clear();
        for (size_t i = 0; i < fixed.size(); ++i)
            if (!fixed[i] && moved_between(next, old, i) && bad(next, i)) bad_nodes.push_back(uint32_t(i));
        if (bad_nodes.empty()) return undone;
        for (uint32_t i : bad_nodes) std::copy_n(&old[3 * size_t(i)], 3, &next[3 * size_t(i)]);
        undone += bad_nodes.size();
    }
}

}  // namespace tn::tess
