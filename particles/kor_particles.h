// The node set and the node stages: seeding, seed thinning, the host
// relaxation and the feature protection. The stages arrive with the
// particle subsystem; until then each refuses with a clear message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "particles/kor_grid.h"
#include "particles/kor_params.h"
#include "records/kor_records.h"

namespace tn {

// Results of a relaxation; the caller hands in a zeroed record (rebuilds
// and the times are added to, the rest is set).
struct RelaxStats {
    int32_t iterations = 0;     // iterations run
    int32_t rebuilds = 0;       // full neighbour-list builds
    float max_move = 0;         // largest move of the last iteration (h)
    float p99 = 0;              // 99th-percentile move bound of the last iteration (h)
    int32_t fire_resets = 0;    // FIRE resets
    float fire_dt = 0;          // FIRE's time step at the end; 0 without FIRE
    uint64_t n_interior = 0, n_interface = 0, n_junction = 0, n_corner = 0;  // nodes per type
    double ms_hash = 0, ms_force = 0, ms_move = 0;  // milliseconds in builds, forces, moves
};

// Seeds the node set from the grid. Writes nodes.
void seed_cpu(const Grid& grid, const RelaxParams& params, Nodes& nodes);

// Keeps the nodes with keep[i] != 0 in order in every array; part3 only
// when it has one entry per node. Returns the number dropped. Changes: nodes.
uint64_t compact_nodes(const std::vector<uint8_t>& keep, Nodes& nodes);

// Removes seeds closer than the thinning rule allows; returns their number.
// Changes: nodes.
uint64_t thin_nodes(const Grid& grid, const RelaxParams& params, Nodes& nodes);

// Relaxes the nodes on the host. Changes: nodes; writes stats.
void relax_cpu(const Grid& grid, const RelaxParams& params, Nodes& nodes, RelaxStats& stats);

// Removes the nodes between pinned feature nodes; returns their number.
// Changes: nodes.
size_t protect_features(const Grid& grid, Nodes& nodes);

}  // namespace tn
