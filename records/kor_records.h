// The node set and the labelled tet mesh: the two records the particle
// stages, the tessellation, the optimiser, the device path and the planar
// mesher hand to each other. They sit below all of those libraries so that
// none has to include another's header only to name them.
#pragma once

#include <cstdint>
#include <vector>

namespace tn {

// Five parallel arrays, node n at entry n of each (P holds 3 entries per
// node, part 2). Types: 0 interior, 1 interface, 2 junction, 3 corner
// (fixed); 0xFFFF = no label. Stages that add or drop nodes change all five.
struct Nodes {
    std::vector<float> P;          // #N x 3 position, grid mm
    std::vector<uint16_t> lab;     // #N own label
    std::vector<uint8_t> typ;      // #N node type
    std::vector<uint16_t> part;    // #N x 2 partner labels
    std::vector<uint16_t> part3;   // #N a corner's third partner
};

// Labelled tet mesh in grid millimetres.
struct TetOut {
    std::vector<float> P;          // #N x 3 node positions after the last stage that moved nodes
    std::vector<float> P0;         // #N x 3 positions before surface smoothing; empty unless smoothed
    std::vector<int32_t> tets;     // #T x 4 node ids into P
    std::vector<int32_t> labels;   // #T region labels, > 0
};

}  // namespace tn
