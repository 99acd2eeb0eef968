// Node clean-up before the first tessellation pass: interior nodes close to
// an interface of their own label snapped onto it, coincident nodes and
// too-close feature nodes dropped, and (soft-field input) nodes that lie in
// none of their labels re-seated. Each step keeps the relative order of the
// nodes it keeps.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "particles/kor_grid.h"
#include "pool/cell_key.h"
#include "particles/kor_particles.h"

namespace tn {

// The cell index of coordinate x in cells of edge c (single precision).
inline int64_t node_cell(float x, float c) { return int64_t(std::floor(x / c)); }

// Offers accept(m) the nodes m filed in `cells` (node ids by cell_key
// of cells of edge c) in the cells of p + (dx, dy, dz) c for every offset of
// at most ceil(r / c) cells, z outermost, x innermost, each cell's list in
// order; stops at the first node accepted, written to found. Returns
// whether one was.
template <class Cells, class Accept>
bool find_near_node(const Cells& cells, const float* p, float r, float c, Accept&& accept, uint32_t& found) {
    const int64_t K = int64_t(std::ceil(r / c));
    for (int64_t dz = -K; dz <= K; ++dz)
        for (int64_t dy = -K; dy <= K; ++dy)
            for (int64_t dx = -K; dx <= K; ++dx) {
                const auto key = typename Cells::key_type(cell_key(
                    node_cell(float(dx) * c + p[0], c), node_cell(float(dy) * c + p[1], c), node_cell(float(dz) * c + p[2], c)));
                const auto it = cells.find(key);
                if (it == cells.end()) continue;
                for (uint32_t m : it->second)
                    if (accept(m)) {
                        found = m;
                        return true;
                    }
            }
    return false;
}

// Moves interior nodes within 0.3 h of an interface of their own label onto
// it (they become interface nodes), unless the target lies within 0.3 h of
// another node. Returns the number moved. Changes: nodes.
uint64_t presnap_interior(const Grid& grid, Nodes& nodes);

// Drops every node at the position of an earlier node (-0.0 and +0.0 are
// one position). Returns the number dropped. Changes: nodes.
uint64_t remove_coincident(Nodes& nodes);

// Drops corner and junction nodes within 0.2 h of a kept corner or junction,
// and interface nodes that close to one. Returns the number dropped.
// Changes: nodes.
uint64_t merge_close_nodes(const Grid& grid, Nodes& nodes);

// What the re-seat stage did.
struct ReseatCounts {
    uint64_t off = 0;       // non-interior nodes whose position lies in none of their labels
    uint64_t reseated = 0;  // moved onto an interface of the label found there
    uint64_t dropped = 0;   // found in the exterior and not re-seated
};

// Re-seats, makes interior or drops the non-interior nodes whose position
// lies in none of their labels (soft-field input); prints the "[valid]" line
// with KOR_TESS_VERBOSE. Changes: nodes.
ReseatCounts reseat_nodes(const Grid& grid, Nodes& nodes);

}  // namespace tn
