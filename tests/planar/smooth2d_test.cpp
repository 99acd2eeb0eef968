// The quality-guarded smoothing of the planar mesher on a hexagon of six
// triangles around one node: only an interior node moves, only to the mean
// of its neighbours, only when that point stays in its own label and the
// worst triangle gets better.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "planar/detail/tri2d.h"
#include "planar/planar_oracle.h"

namespace {

using namespace tn::planar_detail;

struct Hexagon {
    Nodes2D nodes;
    Triangles2D tris;
};

// Ring of side 1 around (cx, cy), all interface nodes of plane 1; node 0
// (own plane `own`, kind `kind`) at (cx + dx, cy + dy).
Hexagon hexagon(double cx, double cy, double dx, double dy, int own, uint8_t kind) {
    Hexagon h;
    h.nodes.add(cx + dx, cy + dy, own, kind, kind == kInterior ? -1 : 2, -1);
    for (int k = 0; k < 6; ++k)
        h.nodes.add(cx + std::cos(k * M_PI / 3), cy + std::sin(k * M_PI / 3), 1, kInterface, 2, -1);
    for (int k = 0; k < 6; ++k) {
        h.tris.tri.insert(h.tris.tri.end(), {0, 1 + k, 1 + (k + 1) % 6});
        h.tris.label.push_back(1);
    }
    h.tris.spanning.assign(6, 0);
    return h;
}

TEST(Smooth, HexagonCases) {
    // Plane 1 left of pixel column 7, plane 2 from it on (no smoothing).
    const tn::Image2D im = planar_oracle::labelled(14, 12, [](int i, int) -> uint16_t { return i < 7 ? 1 : 2; });
    const Field f = label_field(im, 0.0);
    struct Case {
        const char* name;
        Hexagon h;
        bool moves;
    };
    std::vector<Case> cases = {
        {"equilateral patch", hexagon(4, 5, 0, 0, 1, kInterior), false},
        {"off-centre interior node", hexagon(4, 5, 0.3, -0.2, 1, kInterior), true},
        {"interface node", hexagon(4, 5, 0.3, -0.2, 1, kInterface), false},
        // The ring's centre lies in plane 2 (x = 8.5); the node is of plane 1.
        {"mean in another label", hexagon(8.5, 5, -0.3, 0.2, 1, kInterior), false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> before = c.h.nodes.pos;
        // The mean of the other corners: each ring node twice.
        double mx = 0, my = 0;
        for (int k = 1; k <= 6; ++k) mx += 2 * before[2 * size_t(k)], my += 2 * before[2 * size_t(k) + 1];
        mx /= 12, my /= 12;
        smooth_interior(f, 3, c.h.tris, c.h.nodes);
        EXPECT_TRUE(std::equal(before.begin() + 2, before.end(), c.h.nodes.pos.begin() + 2)) << "a ring node moved";
        if (c.moves) {
            EXPECT_DOUBLE_EQ(c.h.nodes.pos[0], mx);
            EXPECT_DOUBLE_EQ(c.h.nodes.pos[1], my);
        } else {
            EXPECT_EQ(c.h.nodes.pos[0], before[0]);
            EXPECT_EQ(c.h.nodes.pos[1], before[1]);
        }
    }
}

}  // namespace
