// A block of unit cubes whose top is the exterior boundary, with one top
// node pushed down into the block: a dimple in the boundary and slivers
// under it. Labels 1 | 2 split at x = 9.5 below z = 9.5, the exterior above
// (the scene `slab`); the block's node (2, 2, 2) sits on (9.5, 9.5, 9.5), so
// the top holds the junction curve of 1, 2 and the exterior along
// x = z = 9.5 and interface nodes of 1 and the exterior at x < 9.5.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "block_mesh.h"

namespace tess_test {

inline int slab(int i, int, int k) { return k < 10 ? (i < 10 ? 1 : 2) : 0; }

struct Dimple {
    BlockMesh b;
    uint32_t v = 0;           // the pushed node
    float start[3] = {0, 0, 0};  // where it was
};

// The block with node `node` (block coordinates, on the top) of type `typ`
// and partners `partners` pushed down by `depth` mm; tets in the kit's
// orientation.
inline Dimple dimple(float depth, std::array<int, 3> node, int typ, std::array<uint16_t, 2> partners) {
    constexpr float kOffset = 7.5f;  // block node (2, 2, 2) sits on (9.5, 9.5, 9.5)
    Dimple d;
    d.b = block_mesh(6, 6, 6, [](double x, double, double z) {
        return int(std::floor(z)) >= 2 ? 0 : int(std::floor(x)) < 2 ? 1 : 2;
    });
    BlockMesh& b = d.b;
    for (float& p : b.nodes.P) p += kOffset;
    for (size_t t = 0; t < b.mesh.labels.size(); ++t)
        if (tet_det(b.nodes.P, b.mesh.tets, t) > 0) std::swap(b.mesh.tets[4 * t], b.mesh.tets[4 * t + 1]);
    d.v = b.id(node[0], node[1], node[2]);
    b.nodes.lab[d.v] = 1;
    b.nodes.typ[d.v] = typ;
    b.nodes.part[2 * d.v] = partners[0];
    b.nodes.part[2 * d.v + 1] = partners[1];
    float* at = b.at(node[0], node[1], node[2]);
    std::copy_n(at, 3, d.start);
    at[2] -= depth;
    b.mesh.P = b.nodes.P;
    return d;
}

// A small tet of label 1 apart from the block (its own nodes), corners given.
inline void add_island(BlockMesh& b, const std::array<std::array<float, 3>, 4>& corners) {
    const auto first = int32_t(b.nodes.lab.size());
    for (const auto& c : corners) {
        b.nodes.P.insert(b.nodes.P.end(), c.begin(), c.end());
        b.nodes.lab.push_back(1);
        b.nodes.typ.push_back(0);
        b.nodes.part.insert(b.nodes.part.end(), {0xFFFF, 0xFFFF});
        b.nodes.part3.push_back(0xFFFF);
    }
    b.mesh.tets.insert(b.mesh.tets.end(), {first, first + 1, first + 2, first + 3});
    b.mesh.labels.push_back(1);
    const size_t t = b.mesh.labels.size() - 1;
    if (tet_det(b.nodes.P, b.mesh.tets, t) > 0) std::swap(b.mesh.tets[4 * t], b.mesh.tets[4 * t + 1]);
    b.mesh.P = b.nodes.P;
}

// The small island tet in the dimple, 0.8 of its depth below where the
// pushed node was: a base of 0.12 mm at that height and an apex 0.08 mm
// above it. Returns the base's height.
inline float add_island_in_dimple(Dimple& d, float depth) {
    const float x = d.start[0], y = d.start[1], z = d.start[2] - 0.8f * depth;
    add_island(d.b, {{{x - 0.06f, y - 0.06f, z}, {x + 0.06f, y - 0.06f, z}, {x, y + 0.06f, z}, {x, y, z + 0.08f}}});
    return z;
}

}  // namespace tess_test
