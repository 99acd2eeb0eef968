// Conformity repair: works through one fix list of a tessellation pass and
// changes the node set so that the next pass conforms better. It appends
// interface or junction nodes at points found on the smooth interface
// fields, moves an interior endpoint that lies close to such a point onto it
// (endpoint promotion), or moves a blocking interface node onto a nearby
// junction curve (junction promotion). It never removes nodes.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "particles/kor_grid.h"
#include "particles/kor_particles.h"
#include "tetra/kor_tess.h"

namespace tn {

// The hash of all node positions kept by the tessellation driver across
// repair rounds; extended, not rebuilt, from call to call.
struct NodeGrid {
    float cell = 0;          // cell side, mm: 0.3 hmin at the last rebuild
    uint64_t count = 0;      // nodes 0 .. count-1 are hashed
    bool valid = false;      // false until the first build; cleared by the driver to force a rebuild
    std::unordered_map<int64_t, std::vector<uint32_t>> cells;  // cell key -> node ids, each node once
};

// The cell key of p for cell side c: floor(p / c) per axis in single
// precision, then i 73856093 ^ j 19349663 ^ k 83492791 (wrapping 64 bits).
int64_t node_grid_key(const float* p, float c);

// Applies the fixes of one list in order. moved_count is incremented once
// per moved node; promote_endpoints lets an interior endpoint of a
// spanning-edge fix move onto the interface; promote_junctions lets a
// blocking interface node move onto a junction curve. The indices of the
// moved nodes are appended to `moved` (when given) in move order; without
// corner_fix the face and tet fixes the other rules skip get no corner fix.
// Returns the number of fixes applied.
// Changes: nodes, grid_hash, *moved_count, *moved.
uint64_t apply_fixes(const Grid& grid, const std::vector<Fix>& fixes, Nodes& nodes, uint64_t* moved_count,
                     bool promote_endpoints, NodeGrid& grid_hash, bool promote_junctions,
                     std::vector<uint32_t>* moved, bool corner_fix = true);

}  // namespace tn
