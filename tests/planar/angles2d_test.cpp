// The smallest-angle pass of the planar mesher on small patches: a node
// pulled toward its ring moves away within its label, an interface node
// slides along its interface and stays on it, an edge inside one label
// flips while an interface edge never does, and a patch already good stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "planar/detail/angles2d.h"
#include "planar/detail/tri2d.h"
#include "planar/planar_oracle.h"

namespace {

using namespace tn::planar_detail;

double smallest(const Nodes2D& nodes, const Triangles2D& tris) {
    double a = 180;
    for (size_t t = 0; t < tris.label.size(); ++t) {
        const int32_t* c = &tris.tri[3 * t];
        a = std::min(a, smallest_angle(&nodes.pos[2 * size_t(c[0])], &nodes.pos[2 * size_t(c[1])], &nodes.pos[2 * size_t(c[2])]));
    }
    return a;
}

bool all_counter_clockwise(const Nodes2D& nodes, const Triangles2D& tris) {
    for (size_t t = 0; t < tris.label.size(); ++t) {
        const int32_t* c = &tris.tri[3 * t];
        if (tn::orient2d_filtered(&nodes.pos[2 * size_t(c[0])], &nodes.pos[2 * size_t(c[1])], &nodes.pos[2 * size_t(c[2])]) != 1)
            return false;
    }
    return true;
}

// Node 0 at (cx + dx, cy + dy) inside a hexagonal ring of side 1 around
// (cx, cy), six triangles of plane 1, every node of plane 1.
struct Patch {
    Nodes2D nodes;
    Triangles2D tris;
};

Patch hexagon(double cx, double cy, double dx, double dy) {
    Patch p;
    p.nodes.add(cx + dx, cy + dy, 1, kInterior, -1, -1);
    for (int k = 0; k < 6; ++k) p.nodes.add(cx + std::cos(k * M_PI / 3), cy + std::sin(k * M_PI / 3), 1, kInterior, -1, -1);
    for (int k = 0; k < 6; ++k) {
        p.tris.tri.insert(p.tris.tri.end(), {0, 1 + k, 1 + (k + 1) % 6});
        p.tris.label.push_back(1);
    }
    p.tris.spanning.assign(6, 0);
    return p;
}

// The same ring across the 1|2 interface y = cy: node 0 and ring nodes 1
// and 4 on it (plane 2 with partner 1), the upper half of plane 2.
Patch across_interface(double cx, double cy, double dx) {
    Patch p = hexagon(cx, cy, dx, 0);
    for (size_t v = 0; v < p.nodes.size(); ++v) {
        if (v == 0 || v == 1 || v == 4) p.nodes.type[v] = kInterface, p.nodes.lab[v] = 2, p.nodes.part1[v] = 1;
        else if (p.nodes.pos[2 * v + 1] > cy) p.nodes.lab[v] = 2;
    }
    for (size_t t = 0; t < 3; ++t) p.tris.label[t] = 2;
    return p;
}

TEST(Angles, NodeMoves) {
    // Plane 1 below pixel row 7, plane 2 from it on: their interface is
    // y = 6.5 (the smoothing is symmetric about it).
    const tn::Image2D im = planar_oracle::labelled(14, 14, [](int, int j) -> uint16_t { return j < 7 ? 1 : 2; });
    const Field f = label_field(im, 1.0);
    const double line = 6.5;
    struct Case {
        const char* name;
        Patch p;
        bool moves;
    };
    std::vector<Case> cases = {
        {"regular patch", hexagon(4, 3, 0, 0), false},
        {"interior node near its ring", hexagon(4, 3, 0.8, 0.1), true},
        {"interface node near its ring", across_interface(5, line, 0.85), true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> before = c.p.nodes.pos;
        const std::vector<int32_t> tri_before = c.p.tris.tri, label_before = c.p.tris.label;
        const double angle_before = smallest(c.p.nodes, c.p.tris);
        raise_angles(f, 4, c.p.nodes, c.p.tris);
        EXPECT_TRUE(std::equal(before.begin() + 2, before.end(), c.p.nodes.pos.begin() + 2)) << "a ring node moved";
        EXPECT_EQ(c.p.tris.tri, tri_before);
        EXPECT_EQ(c.p.tris.label, label_before);
        EXPECT_TRUE(all_counter_clockwise(c.p.nodes, c.p.tris));
        const double x = c.p.nodes.pos[0], y = c.p.nodes.pos[1];
        if (!c.moves) {
            EXPECT_EQ(x, before[0]);
            EXPECT_EQ(y, before[1]);
            continue;
        }
        EXPECT_NE(x, before[0]);
        EXPECT_GT(smallest(c.p.nodes, c.p.tris), std::max(angle_before + 10, kAngleTarget - 1e-9));
        if (c.p.nodes.type[0] == kInterface) EXPECT_NEAR(y, line, 1e-4) << "left its interface";
        else EXPECT_EQ(f.dominant(x, y), 1);
    }
}

// Two triangles of one square: the diagonal that leaves a thin pair flips
// when both are of one plane, never when they are of two.
TEST(Angles, FlipsOnlyInsideOneLabel) {
    const tn::Image2D im = planar_oracle::labelled(8, 8, [](int, int) -> uint16_t { return 1; });
    const Field f = label_field(im, 0.0);
    for (int other : {1, 2}) {
        SCOPED_TRACE(other);
        Nodes2D nodes;
        // a flat kite: the short diagonal 1-3 is the better one
        for (const auto& p : std::vector<std::array<double, 2>>{{1, 3}, {3, 2.6}, {5, 3}, {3, 3.4}})
            nodes.add(p[0], p[1], 1, kInterface, 2, -1);  // each carries planes 1 and 2
        Triangles2D tris;
        tris.tri = {0, 1, 2, /**/ 0, 2, 3};  // the long diagonal 0-2
        tris.label = {1, other};
        tris.spanning = {0, 0};
        const double before = smallest(nodes, tris);
        raise_angles(f, 1, nodes, tris);
        EXPECT_TRUE(all_counter_clockwise(nodes, tris));
        if (other == 1) {
            EXPECT_GT(smallest(nodes, tris), before);
            EXPECT_EQ(tris.label, (std::vector<int32_t>{1, 1}));
            for (size_t t = 0; t < 2; ++t)  // both triangles hold the new diagonal 1-3
                EXPECT_TRUE(std::count(&tris.tri[3 * t], &tris.tri[3 * t + 3], 1) && std::count(&tris.tri[3 * t], &tris.tri[3 * t + 3], 3));
        } else {
            EXPECT_EQ(tris.tri, (std::vector<int32_t>{0, 1, 2, 0, 2, 3}));
        }
    }
}

// Flat triangles on the rim go to the exterior: alone, or beside a labelled
// triangle across a short edge whose ends carry the exterior (their rim
// edges then run along it); beside one across the long edge, across an edge
// whose ends do not carry the exterior, or well-shaped, they stay.
TEST(Angles, FlatRimTriangles) {
    const tn::Image2D im = planar_oracle::labelled(12, 8, [](int, int) -> uint16_t { return 1; });
    const Field f = label_field(im, 0.0);
    struct Case {
        const char* name;
        std::vector<std::array<double, 2>> at;
        int partner;  // every node's second plane
        std::vector<int32_t> tri, label, expected;
    };
    const std::vector<Case> cases = {
        {"flat island", {{1, 3}, {9, 3}, {5, 3.1}}, 2, {0, 1, 2}, {1}, {0}},
        {"flat, labelled across the long edge", {{1, 3}, {9, 3}, {5, 3.1}, {5, 1}}, 0, {0, 1, 2, /**/ 1, 0, 3}, {1, 2}, {1, 2}},
        {"flat, labelled across a short edge", {{1, 3}, {9, 3}, {5, 3.1}, {5, 5}}, 0, {0, 1, 2, /**/ 2, 1, 3}, {1, 1}, {0, 1}},
        {"the same, its ends not on the rim", {{1, 3}, {9, 3}, {5, 3.1}, {5, 5}}, 2, {0, 1, 2, /**/ 2, 1, 3}, {1, 1}, {1, 1}},
        {"well-shaped island", {{1, 3}, {5, 3}, {3, 6}}, 0, {0, 1, 2}, {1}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nodes2D nodes;
        for (const auto& p : c.at) nodes.add(p[0], p[1], 1, kInterface, c.partner, -1);
        Triangles2D tris;
        tris.tri = c.tri;
        tris.label = c.label;
        tris.spanning.assign(c.label.size(), 0);
        raise_angles(f, 1, nodes, tris);
        EXPECT_EQ(tris.label, c.expected);
        EXPECT_EQ(tris.tri, c.tri);
    }
}

// The angle pass skips the arc cosines of triangles wider than its target:
// every other triangle gets exactly smallest_angle, and a skipped one has
// every angle above the target (isosceles triangles whose apex angle is the
// target give or take a little, needles, flat and collapsed triangles,
// random ones).
TEST(Angles, SmallestAngleUpToTheTarget) {
    std::vector<std::array<double, 6>> triangles;
    for (double delta : {-1e-6, 0.0, 1e-12, 1e-9, 1e-3, 0.005, 0.0099, 0.0101, 0.02, 1.0, 30.0}) {
        const double t = (kAngleTarget + delta) * M_PI / 180;
        for (double scale : {1e-9, 1.0, 1e6}) triangles.push_back({0, 0, scale, 0, scale * std::cos(t), scale * std::sin(t)});
    }
    triangles.push_back({0, 0, 1, 0, 0.5, 1e-9});  // flat
    triangles.push_back({0, 0, 1, 0, 2, 0});       // collinear
    triangles.push_back({0, 0, 0, 0, 1, 1});       // two corners on one point
    triangles.push_back({1, 1, 1, 1, 1, 1});       // one point
    triangles.push_back({0, 0, 1, 0, 0.5, std::sqrt(3.0) / 2});  // equilateral
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int k = 0; k < 5000; ++k) triangles.push_back({u(rng), u(rng), u(rng), u(rng), u(rng), u(rng)});
    int skipped = 0, compared = 0;
    for (const auto& t : triangles) {
        const double exact = smallest_angle(&t[0], &t[2], &t[4]);
        const double got = smallest_angle_up_to(&t[0], &t[2], &t[4], kAngleTarget);
        if (got == 180) {
            ++skipped;
            EXPECT_GT(exact, kAngleTarget) << t[4] << "," << t[5];
        } else {
            EXPECT_TRUE(got == exact || (std::isnan(got) && std::isnan(exact))) << got << " vs " << exact;
        }
        ++compared;
    }
    EXPECT_EQ(compared, 5038);
    EXPECT_GT(skipped, 0);
}

}  // namespace
