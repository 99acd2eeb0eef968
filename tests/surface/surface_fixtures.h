// Small closed surfaces built in code for the region and fill tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "meshio/kor_mesh.h"

namespace surface_fixtures {

// Appends the axis-aligned box [lo, hi]^3 as 12 triangles facing outward
// (inward when `inward`), with inner label `inner` and outer label `outer`
// when labels >= 0 (the mesh then carries (inner, outer) per triangle).
inline void add_box(tn::Mesh& m, const std::array<double, 3>& lo, const std::array<double, 3>& hi,
                    bool inward = false, int inner = -1, int outer = 0) {
    const int32_t base = int32_t(m.nodes.size() / 3);
    for (int v = 0; v < 8; ++v) {
        m.nodes.push_back(v & 1 ? hi[0] : lo[0]);
        m.nodes.push_back(v & 2 ? hi[1] : lo[1]);
        m.nodes.push_back(v & 4 ? hi[2] : lo[2]);
    }
    // Corners counter-clockwise seen from outside.
    static const int quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    for (const auto& q : quads)
        for (const auto& t : {std::array<int, 3>{q[0], q[1], q[2]}, std::array<int, 3>{q[0], q[2], q[3]}}) {
            m.tris.push_back(base + t[0]);
            m.tris.push_back(base + (inward ? t[2] : t[1]));
            m.tris.push_back(base + (inward ? t[1] : t[2]));
            if (inner >= 0) {
                m.tri_labels.push_back(inner);
                m.tri_labels.push_back(outer);
            }
        }
}

}  // namespace surface_fixtures
