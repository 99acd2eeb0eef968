// Primitive patches and edges: counts per primitive, the fixed nodes against
// their analytic places, refusals, and the small operations on nodes and
// edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "csg_test_util.h"

namespace {

using namespace csg_test;
using tn::csg::Edge;
using tn::csg::Patch;

// Builds single primitives, or short lists of them, and compares the resulting patches, edges and
// nodes with values worked out by hand. The tests go through two helpers: set_up prepares a Csg
// that holds no nodes yet, so a test can drive build_primitive, add or on_edge itself, while build
// also makes the primitives. Many expectations name a node, edge or patch by its index, so they
// depend on the order in which a primitive creates its parts. Nodes are stored as a flat array of
// coordinates, three per node, which is why sizes are divided or multiplied by 3.
size_t degenerate_edges(const Csg& c) {
    return size_t(std::count_if(c.edges.begin(), c.edges.end(), [](const Edge& e) { return e.degenerate; }));
}

// Interior nodes of all sampled edges: the nodes an edge adds beyond its ends.
size_t interior_nodes(const Csg& c) {
    // The subtraction below is unsigned, so it relies on each sampled edge having at least its two
    // end nodes; a shorter edge would wrap to a huge count. Degenerate edges are left out for that
    // reason.
    size_t n = 0;
    for (const Edge& e : c.edges)
        if (!e.degenerate) n += e.nodes.size() - 2;
    return n;
}

// The edge counts fit four sides per patch, where a degenerate edge serves one side and any other
// edge serves two. For the cylinder, 6 patches have 24 sides; 4 are degenerate and the other 20
// pair up into 10 edges, which gives 14. The box has no degenerate sides, so its 24 sides give 12
// edges.
TEST(CsgPrimitive, CountsPerPrimitive) {
    const struct {
        const char* name;
        std::vector<float> code;
        size_t patches, edges, degenerate, fixed_nodes;
    } cases[] = {
        // 2 poles; 4 degenerate edges at the poles
        {"sphere", sphere({5, 5, 5}, 3), 2, 6, 4, 2},
        // 4 rim nodes, 2 disc centres; 4 degenerate edges at the disc centres
        {"cylinder", cylinder({5, 5, 1}, {5, 5, 8}, 2), 6, 14, 4, 6},
        // 2 rim nodes, the apex, 1 disc centre; the top sides and the disc centre sides degenerate
        {"cone r1 = 0", cone({2, 7, 1}, {2, 7, 4}, 1, 0), 4, 10, 4, 4},
        {"cone r0 = 0", cone({2, 7, 1}, {2, 7, 4}, 0, 1), 4, 10, 4, 4},
        {"frustum", cone({2, 7, 1}, {2, 7, 4}, 1, 2), 6, 14, 4, 6},
        {"box", box({1, 2, 3}, {4, 6, 8}), 6, 12, 0, 8},
        {"torus", torus({5, 5, 5}, {0, 0, 1}, 3, 1), 4, 8, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = build({c.code});
        const Csg& g = *b->csg;
        EXPECT_EQ(g.patches.size(), c.patches);
        EXPECT_EQ(g.edges.size(), c.edges);
        EXPECT_EQ(degenerate_edges(g), c.degenerate);
        // How finely an edge is sampled is not fixed here: the interior nodes are counted from the
        // edges themselves, so this holds for any sampling as long as neighbouring patches share
        // nodes and no node is left over.
        EXPECT_EQ(g.nodes.size() / 3, c.fixed_nodes + interior_nodes(g));
        EXPECT_EQ(g.stats.patches, c.patches);
        EXPECT_EQ(g.stats.primitives, 1u);
        for (const Patch& p : g.patches) {
            // Shared edges are still not reversed on either patch, because opposite sides of a
            // patch both run in the direction of increasing parameter instead of following the
            // outline round.
            EXPECT_EQ(p.rev, (std::array<bool, 4>{false, false, false, false}));
            EXPECT_EQ(p.prim, 0);
        }
        for (const Edge& e : g.edges) {
            ASSERT_EQ(e.params.size(), e.nodes.size());
            EXPECT_EQ(e.params.front(), 0);
            // A degenerate edge is exempt, since it stands for one point and need not reach
            // parameter 1.
            if (!e.degenerate) EXPECT_EQ(e.params.back(), 1);
            // Sorted but not strictly so: equal neighbouring parameters pass.
            EXPECT_TRUE(std::is_sorted(e.params.begin(), e.params.end()));
        }
    }
}

TEST(CsgPrimitive, SphereHalvesAndPoles) {
    const auto b = build({sphere({5, 5, 5}, 3)});
    const Csg& g = *b->csg;
    ASSERT_EQ(g.patches.size(), 2u);
    // Half h covers the longitudes from h pi to (h + 1) pi, and both halves span the full latitude
    // range.
    for (int h = 0; h < 2; ++h) {
        const Patch& p = g.patches[size_t(h)];
        EXPECT_DOUBLE_EQ(p.ulo, h * kPi);
        EXPECT_DOUBLE_EQ(p.uhi, (h + 1) * kPi);
        EXPECT_DOUBLE_EQ(p.vlo, -kPi / 2);
        EXPECT_DOUBLE_EQ(p.vhi, kPi / 2);
        EXPECT_TRUE(g.edges[size_t(p.edges[0])].degenerate);  // bottom at the south pole
        EXPECT_TRUE(g.edges[size_t(p.edges[2])].degenerate);  // top at the north pole
    }
    // the halves share both meridians, crosswise
    EXPECT_EQ(g.patches[0].edges[1], g.patches[1].edges[3]);
    // Side 1 lies at uhi and side 3 at ulo. Half 1 ends at longitude 2 pi, which is the same
    // meridian as longitude 0, where half 0 starts; the two halves also meet at pi.
    EXPECT_EQ(g.patches[0].edges[3], g.patches[1].edges[1]);
    // The poles are the first nodes made, south before north, at z = 5 - 3 and 5 + 3.
    EXPECT_LT(dist(g.node(0), {5, 5, 2}), 1e-12);
    EXPECT_LT(dist(g.node(1), {5, 5, 8}), 1e-12);
}

TEST(CsgPrimitive, CylinderRimNodesAndDiscCentres) {
    const auto b = build({cylinder({5, 5, 1}, {5, 5, 8}, 2)});
    const Csg& g = *b->csg;
    // nodes 0, 1: rim at c0, u = 0 and pi; then the rim at c1; disc centres after the sampled nodes
    for (int k = 0; k < 4; ++k) {
        const Vec3 p = g.node(k);
        EXPECT_NEAR(std::hypot(p[0] - 5, p[1] - 5), 2, 1e-12);
        EXPECT_NEAR(p[2], k < 2 ? 1 : 8, 1e-12);
    }
    // Two points opposite each other on a circle add up to twice its centre, here 2 * (5, 5, 1).
    EXPECT_LT(dist(g.node(0) + g.node(1), Vec3{10, 10, 2}), 1e-12);  // opposite across the axis
    // Both rims start at the same angle, so the generator joining these nodes runs parallel to the
    // axis over the full length 8 - 1 = 7. Rims turned against each other would twist the side.
    EXPECT_LT(dist(g.node(2) - g.node(0), Vec3{0, 0, 7}), 1e-12);    // u = 0 at both ends
    // each cap's half discs meet at the centre node, made by the cap
    const Patch& cap0 = g.patches[2];
    // Patches 0 and 1 are the side, 2 and 3 the cap at c0, 4 and 5 the cap at c1. On a cap's half
    // disc, side 0 is the centre and side 2 the rim.
    EXPECT_EQ(cap0.surf.type, tn::sg::Surf::PolarPlane);
    EXPECT_LT(dist(g.node(g.edges[size_t(cap0.edges[0])].nodes[0]), {5, 5, 1}), 1e-12);
    EXPECT_LT(dist(g.node(g.edges[size_t(g.patches[4].edges[0])].nodes[0]), {5, 5, 8}), 1e-12);
    // the caps reuse the side's rim edges
    EXPECT_EQ(cap0.edges[2], g.patches[0].edges[0]);
    // Sharing the edge itself, not just equal points, keeps side and cap joined when on_edge later
    // adds a node to the rim.
    EXPECT_EQ(g.patches[3].edges[2], g.patches[1].edges[0]);
    // The cap at c1 takes side 2 of the cylinder patch, its vhi rim, where the cap at c0 took side
    // 0.
    EXPECT_EQ(g.patches[4].edges[2], g.patches[0].edges[2]);
}

TEST(CsgPrimitive, ConeApexAndGenerators) {
    const auto b = build({cone({2, 7, 1}, {2, 7, 4}, 1, 0)});
    const Csg& g = *b->csg;
    // the apex at c1 comes first, then the rim at c0
    EXPECT_LT(dist(g.node(0), {2, 7, 4}), 1e-12);
    EXPECT_NEAR(std::hypot(g.node(1)[0] - 2, g.node(1)[1] - 7), 1, 1e-12);
    EXPECT_EQ(g.patches[0].surf.type, tn::sg::Surf::Cone);
    // The vhi side of both halves shrinks to the apex, because the radius is 0 at c1.
    for (int h = 0; h < 2; ++h) EXPECT_TRUE(g.edges[size_t(g.patches[size_t(h)].edges[2])].degenerate);
    for (int gen = 0; gen < 2; ++gen) {
        const Edge& e = g.edges[size_t(gen)];
        // Generators follow the axis from c0 to c1, so here they run from a higher node number to
        // a lower one; unlike on the box, the direction does not come from the numbering.
        EXPECT_EQ(e.nodes.front(), 1 + gen);  // a rim node
        EXPECT_EQ(e.nodes.back(), 0);        // the apex
    }
    // equal radii, or radii closer than 1e-12 of the length: a cylinder surface
    const auto equal = build({cone({2, 7, 1}, {2, 7, 4}, 1, 1)});
    EXPECT_EQ(equal->csg->patches[0].surf.type, tn::sg::Surf::Cylinder);
    // About 1.19e-7, the smallest radius difference above 1 that the float codes can hold. The two
    // lengths below put the limit on either side of it: 1e-12 * 2e5 = 2e-7 is larger, so the
    // surface is a cylinder, while 1e-12 * 1e5 = 1e-7 is smaller, so it stays a cone.
    const double step = std::ldexp(1.0, -23);  // the next float above 1
    const auto slender = build({cone({0, 0, 0}, {0, 0, 2e5}, 1, 1 + step)}, 1e6);
    EXPECT_EQ(slender->csg->patches[0].surf.type, tn::sg::Surf::Cylinder);
    const auto shorter = build({cone({0, 0, 0}, {0, 0, 1e5}, 1, 1 + step)}, 1e6);
    EXPECT_EQ(shorter->csg->patches[0].surf.type, tn::sg::Surf::Cone);
}

TEST(CsgPrimitive, BoxCornersAndOneMiddleNodePerEdge) {
    const Vec3 lo{1, 2, 3}, hi{4, 6, 8};
    const auto b = build({box(lo, hi)});
    const Csg& g = *b->csg;
    // 8 corners plus one middle node on each of the 12 edges.
    ASSERT_EQ(g.nodes.size(), 20u * 3);
    // The bits of a corner's number choose hi over lo: bit 0 for x, bit 1 for y, bit 2 for z.
    // Corner 5 is binary 101, so it lies at (4, 2, 8).
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(g.node(k), (Vec3{(k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]}));
    for (const Edge& e : g.edges) {
        ASSERT_EQ(e.nodes.size(), 3u);
        EXPECT_EQ(e.params[1], 0.5);
        EXPECT_LT(e.nodes[0], e.nodes[2]);  // from the lower-numbered corner
        EXPECT_LT(dist(g.node(e.nodes[1]), (g.node(e.nodes[0]) + g.node(e.nodes[2])) * 0.5), 1e-12);
    }
    // face 0 (z = lo) spans corners 0, 1, 3, 2; its sides (v = 0, u = hi, v = hi, u = 0)
    const Patch& f0 = g.patches[0];
    // Sides 2 and 3 are listed as 2 to 3 and 0 to 2, along increasing u and v. Walking round the
    // face would instead pass them as 3 to 2 and 2 to 0.
    const int32_t ends[4][2] = {{0, 1}, {1, 3}, {2, 3}, {0, 2}};
    for (int s = 0; s < 4; ++s) {
        const Edge& e = g.edges[size_t(f0.edges[size_t(s)])];
        EXPECT_EQ(e.nodes.front(), ends[s][0]);
        EXPECT_EQ(e.nodes.back(), ends[s][1]);
    }
    // A face's parameters are lengths, not fractions: u spans 4 - 1 = 3 and v spans 6 - 2 = 4.
    EXPECT_DOUBLE_EQ(f0.uhi, 3);
    EXPECT_DOUBLE_EQ(f0.vhi, 4);
    // the rectangle corners of every face, in the order (ulo, vlo), (uhi, vlo), (uhi, vhi), (ulo, vhi);
    // the later stages orient triangles by the face frames these give
    const int rows[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
    // Opposite faces have parallel frames, not mirrored ones: faces 0 and 1 both take u along x
    // and v along y, so u cross v points along +z on both, into the box at z = lo and out of it at
    // z = hi. The cross product alone therefore does not tell which side is outside.
    for (int f = 0; f < 6; ++f) {
        const Patch& p = g.patches[size_t(f)];
        EXPECT_LT(dist(p.surf.eval(p.ulo, p.vlo), g.node(rows[f][0])), 1e-12) << "face " << f;
        EXPECT_LT(dist(p.surf.eval(p.uhi, p.vlo), g.node(rows[f][1])), 1e-12) << "face " << f;
        EXPECT_LT(dist(p.surf.eval(p.uhi, p.vhi), g.node(rows[f][2])), 1e-12) << "face " << f;
        EXPECT_LT(dist(p.surf.eval(p.ulo, p.vhi), g.node(rows[f][3])), 1e-12) << "face " << f;
    }
}

TEST(CsgPrimitive, TorusNodesAndPatches) {
    // The axis has length 2, so this also checks that its length does not affect the result.
    const auto b = build({torus({5, 5, 5}, {0, 0, 2}, 3, 1)});
    const Csg& g = *b->csg;
    // N(i, j) at u = i pi, v = j pi: v = 0 on the outer equator, v = pi on the inner one
    const double radius[4] = {4, 2, 4, 2};
    // The nodes are ordered with j running fastest, so the distances from the axis alternate
    // between 3 + 1 and 3 - 1.
    for (int k = 0; k < 4; ++k) {
        const Vec3 p = g.node(k);
        EXPECT_NEAR(std::hypot(p[0] - 5, p[1] - 5), radius[k], 1e-12);
        EXPECT_NEAR(p[2], 5, 1e-12);
    }
    EXPECT_LT(dist(g.node(0) - Vec3{5, 5, 5}, (Vec3{5, 5, 5} - g.node(2))), 1e-12);
    for (const Patch& p : g.patches) {
        EXPECT_DOUBLE_EQ(p.uhi - p.ulo, kPi);
        EXPECT_DOUBLE_EQ(p.vhi - p.vlo, kPi);
    }
}

TEST(CsgPrimitive, RefusedCodes) {
    const std::string not_understood = "exact surface: a primitive not understood";
    const std::string not_supported =
        "exact surface: planes, slabs, layers, ellipsoids and lenses are not supported yet (use --mode mesh)";
    // A NaN makes ordinary comparisons false, so a check written as "radius too small" would let
    // it pass; the rows below need it refused like any other bad value.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The messages are compared whole, wording and number format included. The number in
    // "primitive 1" is the index in the list, where the sphere placed in front is 0.
    const struct {
        const char* name;
        std::vector<float> code;
        std::string error;
    } cases[] = {
        {"entry 0 not 1", {2, 1, 5, 5, 5, 1}, not_understood},
        {"one entry", {1}, not_understood},
        {"empty", {}, not_understood},
        {"parameters cut short", {1, 1, 5, 5, 5}, not_understood},
        {"plane", {1, 4, 0, 0, 0, 0, 0, 1}, not_supported},
        {"slab", {1, 5, 0, 0, 0, 0, 0, 1, 0, 1}, not_supported},
        {"ellipsoid", {1, 7, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1}, not_supported},
        {"infinite cylinder", {1, 9, 0, 0, 0, 0, 0, 1, 1}, not_supported},
        {"type 0", {1, 0}, not_supported},
        {"type NaN", {1, nan, 0}, not_supported},
        {"sphere radius 0", sphere({5, 5, 5}, 0), "exact surface: primitive 1 is degenerate (radius 0)"},
        {"sphere radius -2", sphere({5, 5, 5}, -2), "exact surface: primitive 1 is degenerate (radius -2)"},
        {"sphere radius inf", sphere({5, 5, 5}, inf), "exact surface: primitive 1 is degenerate (radius inf)"},
        {"sphere radius nan", sphere({5, 5, 5}, nan), "exact surface: primitive 1 is degenerate (radius nan)"},
        {"sphere radius below eps", sphere({5, 5, 5}, 1e-7), "exact surface: primitive 1 is degenerate (radius 1e-07)"},
        {"sphere centre inf", sphere({inf, 5, 5}, 1), "exact surface: primitive 1 is degenerate (centre not finite)"},
        {"flat box", box({1, 1, 1}, {3, 1, 3}), "exact surface: primitive 1 is degenerate (zero extent in y)"},
        {"box corner inf", box({1, 1, 1}, {3, inf, 3}), "exact surface: primitive 1 is degenerate (a corner not finite)"},
        {"cylinder ends coincide", cylinder({5, 5, 5}, {5, 5, 5}, 1),
         "exact surface: primitive 1 is degenerate (its two ends coincide)"},
        {"cylinder radius 0", cylinder({5, 5, 1}, {5, 5, 5}, 0), "exact surface: primitive 1 is degenerate (radius 0)"},
        {"cone both radii 0", cone({5, 5, 1}, {5, 5, 5}, 0, 0),
         "exact surface: primitive 1 is degenerate (radius 0 at both ends)"},
        {"cone negative radius", cone({5, 5, 1}, {5, 5, 5}, 1, -1), "exact surface: primitive 1 is degenerate (radius -1)"},
        {"cone ends coincide", cone({5, 5, 1}, {5, 5, 1}, 1, 2),
         "exact surface: primitive 1 is degenerate (its two ends coincide)"},
        {"torus tube as wide as its ring", torus({5, 5, 5}, {0, 0, 1}, 2, 2),
         "exact surface: primitive 1 is degenerate (tube radius 2 not below major radius 2)"},
        {"torus tube 0", torus({5, 5, 5}, {0, 0, 1}, 2, 0), "exact surface: primitive 1 is degenerate (tube radius 0)"},
        {"torus zero axis", torus({5, 5, 5}, {0, 0, 0}, 2, 1), "exact surface: primitive 1 is degenerate (zero axis)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // a good primitive first: what it built stays, the refused one adds nothing
        auto b = set_up({sphere({2, 2, 2}, 1), c.code});
        Csg& g = *b->csg;
        // The primitives are built one at a time here because the refusal comes from
        // build_primitive; set_up accepts the bad code without complaint.
        g.build_primitive(0);
        const size_t nodes = g.nodes.size(), edges = g.edges.size(), patches = g.patches.size();
        try {
            g.build_primitive(1);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // A refusal must come before anything is stored, or must undo it: leftovers would leave
        // the lists holding parts of a primitive that does not exist.
        EXPECT_EQ(g.nodes.size(), nodes);
        EXPECT_EQ(g.edges.size(), edges);
        EXPECT_EQ(g.patches.size(), patches);
    }
}

TEST(CsgPrimitive, SetUpTolerances) {
    // the domain [0, 10]^3 has the diagonal 10 sqrt(3)
    const double d = 10 * std::sqrt(3.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A tolerance that is zero, negative or NaN falls back to 5e-4 of the diagonal, about 0.00866
    // here. The angle is held between 1 and 60 degrees, so 0.5 becomes 1 and 90 becomes 60, and
    // NaN becomes 60. The size passes through unchanged.
    const struct {
        double tol, angle, size;
        double want_tol, want_degrees;
    } cases[] = {
        {0, 15, 0, 5e-4 * d, 15}, {-1, 0.5, 0, 5e-4 * d, 1}, {nan, nan, 0, 5e-4 * d, 60},
        {0.01, 90, 2, 0.01, 60},  {0.01, 60, 0, 0.01, 60},   {0.01, 1, 0, 0.01, 1},
    };
    for (const auto& c : cases) {
        const auto b = set_up({sphere({5, 5, 5}, 1)}, 10, {c.tol, c.angle, c.size});
        const Csg& g = *b->csg;
        EXPECT_DOUBLE_EQ(g.scale, d);
        EXPECT_DOUBLE_EQ(g.eps, 1e-7 * d);
        EXPECT_DOUBLE_EQ(g.tol, c.want_tol);
        EXPECT_DOUBLE_EQ(g.stats.tolerance, c.want_tol);
        // The option is given in degrees but kept in radians.
        EXPECT_DOUBLE_EQ(g.angle, c.want_degrees * kPi / 180);
        EXPECT_EQ(g.size, c.size);
    }
    // a point domain: scale 1, eps 1e-7
    const auto point = set_up({sphere({0, 0, 0}, 1)}, 0);
    // The diagonal is 0 here, and a scale of 0 would turn every tolerance derived from it into 0.
    EXPECT_EQ(point->csg->scale, 1);
    EXPECT_EQ(point->csg->eps, 1e-7);
    // no primitive codes
    EXPECT_THROW(
        {
            try {
                set_up({});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "exact surface: no primitives");
                // EXPECT_THROW has to see the exception too; without the rethrow this handler
                // would swallow it after checking the message, and the test would fail.
                throw;
            }
        },
        std::runtime_error);
}

TEST(CsgPrimitive, ProgramCopyWithoutOriginBlendGapAndBricks) {
    tn::ShapeScene scene;
    scene.prim_code = {sphere({5, 5, 5}, 1)};
    scene.hi = {10, 10, 10};
    // two labels: count, width, origin, two offsets, blend, gap, margin, brick table
    scene.program = {2, 1, 7, 8, 9, 11, 12, 0.5f, 0.25f, 3, 40, 0};
    Csg g(scene, {});
    g.set_up();
    // Cleared are entries 2 to 4 (origin), 7 (blend), 8 (gap) and 10 (brick table, 40 before). The
    // count, the width, the offsets 11 and 12 and the margin 3 are kept.
    EXPECT_EQ(g.program, (std::vector<float>{2, 1, 0, 0, 0, 11, 12, 0, 0, 3, 0, 0}));
    // The program starts with a count of 2, so nlab is not taken from there.
    EXPECT_EQ(g.nlab, 0);
    EXPECT_EQ(g.nprim, 1);
}

TEST(CsgPrimitive, PrimRecords) {
    const auto c = tn::csg::prim_from_code(cone({1, 2, 3}, {1, 2, 7}, 2, 1));
    EXPECT_EQ(c.type, 8);
    // The axis is the unit vector from the first end to the second: (0, 0, 4) over its length 4.
    EXPECT_EQ(c.axis, (Vec3{0, 0, 1}));
    EXPECT_EQ(c.len, 4);
    EXPECT_EQ(c.r0, 2);
    EXPECT_EQ(c.r1, 1);
    const auto t = tn::csg::prim_from_code({1, 6, 1, 2, 3, 0, 3, 4, 2, 1});
    // The torus code gives the axis (0, 3, 4) of length 5, which is normalised to (0, 0.6, 0.8).
    EXPECT_LT(dist(t.axis, {0, 0.6, 0.8}), 1e-15);
    // Reading a record does not refuse anything. A zero axis stays zero instead of becoming NaN,
    // which leaves it recognisable when the primitive is built.
    EXPECT_EQ(tn::csg::prim_from_code(torus({1, 2, 3}, {0, 0, 0}, 2, 1)).axis, (Vec3{0, 0, 0}));
    const auto flat = tn::csg::prim_from_code(cylinder({1, 2, 3}, {1, 2, 3}, 1));
    // Coinciding ends give no direction, so the axis falls back to z, and the length 0 is what
    // marks the record as degenerate.
    EXPECT_EQ(flat.axis, (Vec3{0, 0, 1}));
    EXPECT_EQ(flat.len, 0);
    const auto other = tn::csg::prim_from_code({1, 7, 1, 2, 3});
    EXPECT_EQ(other.type, 7);
    // For a type that is not supported just the type is read: the code carries 1, 2, 3, yet the
    // point stays at zero.
    EXPECT_EQ(other.a, (Vec3{0, 0, 0}));
    EXPECT_EQ(tn::csg::prim_from_code({1}).type, 0);
}

TEST(CsgPrimitive, AddNeverMerges) {
    auto b = set_up({sphere({5, 5, 5}, 1)});
    Csg& g = *b->csg;
    // The two initialisers run from left to right, so i is the first node. Equal points still get
    // separate nodes; reusing a node within eps is left to on_edge.
    const int32_t i = g.add({1, 2, 3}), j = g.add({1, 2, 3});
    EXPECT_EQ(i, 0);
    EXPECT_EQ(j, 1);
    EXPECT_EQ(g.nodes, (std::vector<double>{1, 2, 3, 1, 2, 3}));
}

TEST(CsgPrimitive, OnEdge) {
    auto b = build({box({0, 0, 0}, {4, 4, 4})});
    Csg& g = *b->csg;
    // edge 0 runs from corner 0 to corner 1 along x, with its middle node at t = 0.5
    const int32_t e = g.patches[0].edges[0];
    // A copy, not a reference, because on_edge inserts into this very list and the old order is
    // needed for comparison.
    const std::vector<int32_t> before = g.edges[size_t(e)].nodes;
    const size_t count = g.nodes.size();
    EXPECT_EQ(g.on_edge(e, 0.5, {2 + 0.5 * g.eps, 0, 0}), before[1]);  // within eps: that node, nothing changes
    EXPECT_EQ(g.edges[size_t(e)].nodes, before);
    EXPECT_EQ(g.nodes.size(), count);
    const int32_t n = g.on_edge(e, 0.25, {1, 0, 0});
    // The new node goes to the end of the node array, so its index is the former number of nodes,
    // whatever its place along the edge.
    EXPECT_EQ(n, int32_t(count / 3));
    EXPECT_EQ(g.edges[size_t(e)].params, (std::vector<double>{0, 0.25, 0.5, 1}));
    EXPECT_EQ(g.edges[size_t(e)].nodes, (std::vector<int32_t>{before[0], n, before[1], before[2]}));
    // an equal parameter goes after the ones already there
    const int32_t m = g.on_edge(e, 0.5, {2.5, 0, 0});
    // The point (2.5, 0, 0) lies 0.5 from the middle node, far beyond eps, so it becomes a new
    // node although the parameter 0.5 is already taken. Distance decides about reuse, not the
    // parameter.
    EXPECT_EQ(g.edges[size_t(e)].params, (std::vector<double>{0, 0.25, 0.5, 0.5, 1}));
    EXPECT_EQ(g.edges[size_t(e)].nodes[3], m);
    // a degenerate edge answers with its node for any point
    auto s = build({sphere({5, 5, 5}, 1)});
    Csg& gs = *s->csg;
    const int32_t pole = gs.patches[0].edges[2];
    const size_t scount = gs.nodes.size();
    // Node 1 is the north pole. The point given is far from it, which shows that no distance is
    // tested on a degenerate edge.
    EXPECT_EQ(gs.on_edge(pole, 0.3, {0, 0, 0}), 1);
    EXPECT_EQ(gs.nodes.size(), scount);
}

TEST(CsgPrimitive, EdgeShapes) {
    // The box takes patches 0 to 5, so the cylinder's first half is patch 6.
    const auto b = build({box({0, 0, 0}, {4, 4, 4}), cylinder({5, 5, 1}, {5, 5, 8}, 2)});
    const Csg& g = *b->csg;
    const auto line = g.geo(g.edges[0]);
    EXPECT_TRUE(line.straight);
    EXPECT_EQ(line.centre, (Vec3{0, 0, 0}));
    EXPECT_EQ(line.radius, 0);
    EXPECT_LT(dist(line.a, {0, 0, 0}), 1e-15);
    EXPECT_LT(dist(line.b, {4, 0, 0}), 1e-15);
    // the cylinder's bottom rim of half 0: a half circle of radius 2 round (5, 5, 1)
    const auto arc = g.geo(g.edges[size_t(g.patches[6].edges[0])]);
    EXPECT_FALSE(arc.straight);
    EXPECT_LT(dist(arc.centre, {5, 5, 1}), 1e-12);
    EXPECT_NEAR(arc.radius, 2, 1e-12);
    // a generator is straight
    EXPECT_TRUE(g.geo(g.edges[size_t(g.patches[6].edges[1])]).straight);
}

TEST(CsgPrimitive, FrameFromAnAxis) {
    const auto zero = Csg::frame_z({1, 2, 3}, {0, 0, 0});
    // The origin is kept even without a direction, and the axes come out as zero vectors, not NaN.
    EXPECT_EQ(zero.origin, (Vec3{1, 2, 3}));
    for (const Vec3& a : {zero.x, zero.y, zero.z}) EXPECT_EQ(a, (Vec3{0, 0, 0}));
    // One direction along z, one across it and one oblique: a frame built with the help of a fixed
    // axis breaks down where the direction is parallel to that axis.
    for (const Vec3& d : {Vec3{0, 0, 3}, Vec3{5, 0, 0}, Vec3{1, -2, 0.5}}) {
        const auto f = Csg::frame_z({0, 0, 0}, d);
        EXPECT_LT(dist(f.z, d * (1 / tn::sg::norm(d))), 1e-15);
        EXPECT_NEAR(tn::sg::dot(f.x, f.y), 0, 1e-15);
        EXPECT_NEAR(tn::sg::norm(f.x), 1, 1e-15);
        // This also settles the length of y: x has length 1 and is at right angles to y, so their
        // product can be the unit vector z just when y has length 1.
        EXPECT_LT(dist(tn::sg::cross(f.x, f.y), f.z), 1e-15);  // right-handed
    }
}

TEST(CsgPrimitive, SignedValues) {
    const auto b = build({sphere({5, 5, 5}, 3), box({1, 2, 3}, {4, 6, 8}), cylinder({5, 5, 1}, {5, 5, 8}, 2),
                          cone({2, 7, 1}, {2, 7, 4}, 1, 0), torus({5, 5, 5}, {0, 0, 1}, 3, 1)});
    const Csg& g = *b->csg;
    // inside points, outside points, and the box's largest overshoot
    EXPECT_NEAR(g.fprim(0, {5, 5, 5}), 3, 1e-15);
    // The value is positive inside and negative outside: radius 3 minus distance 5.
    EXPECT_NEAR(g.fprim(0, {5, 5, 10}), -2, 1e-15);
    // The box centre, where the nearest pair of faces is the one in x, 1.5 away.
    EXPECT_NEAR(g.fprim(1, {2.5, 4, 5.5}), 1.5, 1e-15);
    // The point is 0.5 beyond the box in x and 0.25 in y. The larger overshoot counts, not the
    // straight distance of about 0.56, so outside values near edges and corners are not true
    // distances.
    EXPECT_NEAR(g.fprim(1, {4.5, 6.25, 8}), -0.5, 1e-15);
    EXPECT_NEAR(g.fprim(1, {0, 0, 0}), -3, 1e-15);
    EXPECT_NEAR(g.fprim(2, {5, 5, 4}), 2, 1e-15);
    EXPECT_NEAR(g.fprim(2, {5, 5, 9}), -1, 1e-15);
    // The base disc at z = 1 is 0.5 away and the slanted side is farther, so the base decides.
    EXPECT_NEAR(g.fprim(3, {2, 7, 1.5}), 0.5, 1e-7);
    EXPECT_LT(g.fprim(3, {2, 7, 4.5}), 0);
    // A point on the circle at the middle of the tube, so the value is the tube radius. The torus
    // centre below is 3 from that circle, hence 1 - 3 = -2.
    EXPECT_NEAR(g.fprim(4, {8, 5, 5}), 1, 1e-15);
    EXPECT_NEAR(g.fprim(4, {5, 5, 5}), -2, 1e-15);
    // 0 on the surface: every node of every primitive
    for (size_t e = 0; e < g.edges.size(); ++e) {
        // An edge does not record its primitive, so it is looked up through the first patch that
        // uses it.
        const int32_t prim = [&] {
            for (const Patch& p : g.patches)
                for (int32_t s : p.edges)
                    if (size_t(s) == e) return p.prim;
            return -1;
        }();
        for (int32_t n : g.edges[e].nodes) EXPECT_NEAR(g.fprim(prim, g.node(n)), 0, 1e-12) << "edge " << e;
    }
}

TEST(CsgPrimitive, SegmentDistance) {
    EXPECT_DOUBLE_EQ(Csg::seg_dist({1, 1, 0}, {0, 0, 0}, {2, 0, 0}), 1);
    // The nearest point is held to the segment: x = -3 falls before the start, so the distance
    // runs to (0, 0, 0) and is 5 from the sides 3 and 4. The next case does the same past the far
    // end.
    EXPECT_DOUBLE_EQ(Csg::seg_dist({-3, 4, 0}, {0, 0, 0}, {2, 0, 0}), 5);
    EXPECT_DOUBLE_EQ(Csg::seg_dist({5, 4, 0}, {0, 0, 0}, {2, 0, 0}), 5);
    // A segment of length 0 counts as a point; projecting onto it would divide 0 by 0.
    EXPECT_DOUBLE_EQ(Csg::seg_dist({3, 4, 0}, {0, 0, 0}, {0, 0, 0}), 5);
}

}  // namespace
