// The cap repair of the planar mesher: flat triangles strung along one
// interface are flipped away across their longest edge, or handed to the
// exterior on the rim; everything else is left as it was.
#include <gtest/gtest.h>

#include <vector>

#include "planar/detail/tri2d.h"

namespace {

using namespace tn::planar_detail;

struct Corner {
    double x, y;
    int lab, type, part1;
};

// Cap k = (P0, P1, P2) over the edge P0 (0, 0) - P1 (2, 0), with P2 the
// apex; `below` adds n = (P1, P0, P3) with P3 interior.
struct Fixture {
    Nodes2D nodes;
    Triangles2D tris;
};

Fixture cap(const std::vector<Corner>& corners, int cap_label, bool below, int below_label = 2) {
    Fixture f;
    for (const Corner& c : corners) f.nodes.add(c.x, c.y, c.lab, uint8_t(c.type), c.part1, -1);
    f.tris.tri = {0, 1, 2};
    f.tris.label = {cap_label};
    if (below) {
        f.tris.tri.insert(f.tris.tri.end(), {1, 0, 3});
        f.tris.label.push_back(below_label);
    }
    f.tris.spanning.assign(f.tris.label.size(), 1);
    return f;
}

TEST(Caps, Cases) {
    const Corner p0{0, 0, 1, kInterface, 2}, p1{2, 0, 1, kInterface, 2}, p2{1, 0.1, 1, kInterface, 2};
    const Corner p3{1, -1, 2, kInterior, -1};
    const Corner rim0{0, 0, 1, kInterface, 0}, rim1{2, 0, 1, kInterface, 0};
    struct Case {
        const char* name;
        Fixture f;
        size_t changed;
        std::vector<int32_t> tri;    // after the call
        std::vector<int32_t> label;  // after the call
    };
    const std::vector<Case> cases = {
        // Apex P2, long edge P0-P1: the quadrilateral P2 P0 P3 P1 is convex,
        // both new triangles take the neighbour's label.
        {"flat 1|2 cap flipped", cap({p0, p1, p2, p3}, 1, true), 1, {2, 0, 3, 2, 3, 1}, {2, 2}},
        // P3 far to the right: P2 P3 P1 turns clockwise, no flip.
        {"not convex", cap({p0, p1, p2, {3, -0.05, 2, kInterior, -1}}, 1, true), 0, {0, 1, 2, 1, 0, 3}, {1, 2}},
        {"apex not on the interface", cap({p0, p1, {1, 0.1, 1, kInterior, -1}, p3}, 1, true), 0, {0, 1, 2, 1, 0, 3}, {1, 2}},
        {"not flat", cap({p0, p1, {1, 1.5, 1, kInterface, 2}, p3}, 1, true), 0, {0, 1, 2, 1, 0, 3}, {1, 2}},
        {"nothing beyond a 1|2 edge", cap({p0, p1, p2}, 1, false), 0, {0, 1, 2}, {1}},
        {"exterior cap skipped", cap({p0, p1, p2, p3}, 0, true, 0), 0, {0, 1, 2, 1, 0, 3}, {0, 0}},
        // On the rim (pair 1, 0) with nothing beyond: handed to the exterior.
        {"rim cap handed over", cap({rim0, rim1, {1, 0.1, 1, kInterface, 0}}, 1, false), 1, {0, 1, 2}, {0}},
        // Clockwise, so a negative quality: flat however well shaped.
        {"inverted rim triangle", cap({rim0, rim1, {1, -1.5, 1, kInterface, 0}}, 1, false), 1, {0, 1, 2}, {0}},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repair_caps(c.f.nodes, c.f.tris), c.changed);
        EXPECT_EQ(c.f.tris.tri, c.tri);
        EXPECT_EQ(c.f.tris.label, c.label);
        if (c.changed && c.tri.size() == 6) EXPECT_EQ(c.f.tris.spanning, std::vector<uint8_t>({0, 0}));
    }
}

}  // namespace
