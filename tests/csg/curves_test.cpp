// Crossing curves on built Csg records: the marching grid's size, the saddle
// rule, corner crossings, import onto the other primitive's edges, and the
// traced chains against the analytic crossing curves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include "csg_test_util.h"

namespace {

using namespace csg_test;
using tn::csg::Chain;
using tn::csg::Edge;

// A thin box face (patch 0, z = 1, u along x, v along y) cut by the plane
// x = c of a second box: the zero line crosses every row of u-edges once,
// so the chain holds one node per grid row, nv + 1.
TEST(CsgMarch, GridSizeFollowsTheStepWithinFourTo800Cells) {
    const double scale = std::sqrt(300.0);   // domain [0, 10]^3
    const struct {
        const char* name;
        double width, height, size;
        size_t nodes;
    } cases[] = {
        {"tiny face: 4 cells", 0.01, 0.05, 0, 5},
        {"h = scale / 96", 0.5, 5, 0, size_t(std::ceil(5 / (scale / 96))) + 1},
        {"h = size / 2", 0.5, 5, 0.3, 35},   // 5 / 0.15 = 33.3 cells
        {"long face: 800 cells", 0.002, 5, 0.001, 801},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tn::CsgSurfOptions o;
        o.size = c.size;
        const double cut = 1 + 0.37 * c.width;
        auto b = build({box({1, 1, 1}, {1 + c.width, 1 + c.height, 2}), box({cut, -1, -1}, {11, 11, 11})}, 10, o);
        Csg& g = *b->csg;
        g.march(0, 1);
        ASSERT_EQ(g.chains.size(), 1u);
        EXPECT_EQ(g.chains[0].nodes.size(), c.nodes);
        EXPECT_NE(g.chains[0].nodes.front(), g.chains[0].nodes.back());
        for (int32_t n : g.chains[0].nodes) EXPECT_NEAR(g.node(n)[0], double(float(cut)), 1e-9);
    }
}

// A thin strip of a tilted cylinder along a diagonal of the face's grid makes
// every cell on the diagonal a saddle with the centre on the strip. Resolved
// right, the two zero lines stay on either side of the strip; the wrong
// pairing would cut across it.
TEST(CsgMarch, SaddlePairingFollowsTheCentreSign) {
    const struct {
        const char* name;
        Vec3 from, to;
        std::function<double(const Vec3&)> side;   // signed offset from the strip's axis
    } cases[] = {
        // c00 and c11 on the strip, centre on it too: bottom-right and top-left
        {"strip along the main diagonal", {0, 0, 9.03}, {10, 10, 9.03}, [](const Vec3& p) { return p[1] - p[0]; }},
        // c10 and c01 on the strip, c00 off it: bottom-left and right-top
        {"strip along the other diagonal", {0, 10, 9.03}, {10, 0, 9.03},
         [](const Vec3& p) { return p[0] + p[1] - 10; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = build({box({1, 1, 1}, {9, 9, 9}), cylinder(c.from, c.to, 0.06)});
        Csg& g = *b->csg;
        g.march(1, 1);   // the top face z = 9
        ASSERT_EQ(g.chains.size(), 2u);
        for (const Chain& ch : g.chains) {
            EXPECT_GT(ch.nodes.size(), 40u);
            const double s0 = c.side(g.node(ch.nodes[0]));
            for (int32_t n : ch.nodes) {
                EXPECT_GT(c.side(g.node(n)) * s0, 0) << n;
                EXPECT_GT(std::fabs(c.side(g.node(n))), 0.05);
            }
        }
        EXPECT_LT(c.side(g.node(g.chains[0].nodes[0])) * c.side(g.node(g.chains[1].nodes[0])), 0);
    }
}

// A sphere through the face's corner (1, 1, 9) meets the face only there:
// both crossings of the corner cell are placed on the corner itself (row 0
// first for the u-edge, v proximity first for the v-edge), so they are one
// node, no segment is recorded and nothing is added.
TEST(CsgMarch, CornerCrossingIsTheCornerNode) {
    auto b = build({box({1, 1, 1}, {9, 9, 9}), sphere({0, 0, 9}, std::sqrt(2.0))});
    Csg& g = *b->csg;
    const size_t nodes = g.nodes.size();
    std::vector<size_t> sizes;
    for (const Edge& e : g.edges) sizes.push_back(e.nodes.size());
    g.march(1, 1);
    EXPECT_TRUE(g.chains.empty());
    EXPECT_EQ(g.nodes.size(), nodes);
    for (size_t e = 0; e < g.edges.size(); ++e) EXPECT_EQ(g.edges[e].nodes.size(), sizes[e]);
}

TEST(CsgMarch, CoincidingSurfacesAreRefusedBeforeAnythingIsAdded) {
    const struct {
        const char* name;
        std::vector<std::vector<float>> codes;
        int patch;
        bool refused;
    } cases[] = {
        {"equal spheres", {sphere({5, 5, 5}, 3), sphere({5, 5, 5}, 3)}, 0, true},
        {"cylinder inside an equal cylinder", {cylinder({5, 5, 2}, {5, 5, 8}, 2), cylinder({5, 5, 1}, {5, 5, 9}, 2)},
         0, true},
        // the face touches the sphere along one line only
        {"box face tangent to a cylinder", {box({1, 1, 1}, {9, 9, 3}), cylinder({1, 5, 5}, {9, 5, 5}, 2)}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = build(c.codes);
        Csg& g = *b->csg;
        const size_t nodes = g.nodes.size();
        if (!c.refused) {
            EXPECT_NO_THROW(g.march(c.patch, 1));
            continue;
        }
        try {
            g.march(c.patch, 1);
            ADD_FAILURE() << "no refusal";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "exact surface: two curved surfaces lie on each other (not supported yet: use --mode mesh)");
        }
        EXPECT_EQ(g.nodes.size(), nodes);
        EXPECT_TRUE(g.chains.empty());
    }
}

// import puts one node on b's side edge wherever the chain passes from one
// of b's patches to the next; a chain on one patch of b is left as it is.
TEST(CsgImport, NodesOnTheOtherPrimitivesSideEdges) {
    const struct {
        const char* name;
        std::vector<float> other;
        int face;   // box patch marched
        size_t inserted;
    } cases[] = {
        {"cylinder through the top face: one node per generator", cylinder({5, 5, 0.5}, {5, 5, 9.5}, 1.5), 1, 2},
        {"sphere cap through the top face: one node per meridian", sphere({5, 5, 8}, 2), 1, 2},
        {"sphere circle on the face x = 9 within one half", sphere({8, 5, 5}, 2), 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = build({box({1, 1, 1}, {9, 9, 9}), c.other});
        Csg& g = *b->csg;
        g.march(c.face, 1);
        ASSERT_EQ(g.chains.size(), 1u);
        Chain& ch = g.chains[0];
        const std::vector<int32_t> before = ch.nodes;
        g.import(ch);
        ASSERT_EQ(ch.nodes.size(), before.size() + c.inserted);
        // the new nodes sit between the old ones, each on one of b's
        // non-degenerate side edges and on both surfaces
        std::vector<int32_t> added;
        for (int32_t n : ch.nodes)
            if (std::find(before.begin(), before.end(), n) == before.end()) added.push_back(n);
        ASSERT_EQ(added.size(), c.inserted);
        std::vector<int32_t> on_edges;
        for (int32_t n : added) {
            EXPECT_LE(std::fabs(g.fprim(0, g.node(n))), g.tol);
            EXPECT_LE(std::fabs(g.fprim(1, g.node(n))), g.tol);
            for (size_t e = 12; e < g.edges.size(); ++e) {
                const Edge& ed = g.edges[e];
                if (!ed.degenerate && std::find(ed.nodes.begin(), ed.nodes.end(), n) != ed.nodes.end())
                    on_edges.push_back(int32_t(e));
            }
        }
        EXPECT_EQ(on_edges.size(), c.inserted);
        if (c.inserted == 2) EXPECT_NE(on_edges[0], on_edges[1]);
    }
}

// Distance of p from the circle of centre c, unit normal n and radius r.
double to_circle(const Vec3& p, const Vec3& c, const Vec3& n, double r) {
    const Vec3 d = p - c;
    const double h = tn::sg::dot(d, n);
    const double q = tn::sg::norm(d - n * h);
    return std::hypot(h, q - r);
}

// Distance of p from a densely sampled closed curve.
double to_samples(const Vec3& p, const std::vector<Vec3>& curve) {
    double best = 1e300;
    for (size_t i = 0; i < curve.size(); ++i)
        best = std::min(best, Csg::seg_dist(p, curve[i], curve[(i + 1) % curve.size()]));
    return best;
}

// The traced and thinned chains against the analytic crossing curve: every
// node on both primitives, every point of the polyline within tol (plus
// the sagitta of one grid cell) of the curve, closed exactly when the curve lies within one patch.
TEST(CsgMarch, ChainsFollowTheAnalyticCurves) {
    // the ellipse where the cylinder (3, 4, 2)-(7, 6, 9), radius 1, meets z = 6
    std::vector<Vec3> ellipse;
    {
        const Vec3 a{3, 4, 2}, d = tn::sg::unit(Vec3{4, 2, 7});
        const Vec3 e1 = tn::sg::unit(tn::sg::cross(d, Vec3{1, 0, 0})), e2 = tn::sg::cross(d, e1);
        for (int i = 0; i < 20000; ++i) {
            const double th = 2 * kPi * i / 20000;
            const Vec3 rim = e1 * std::cos(th) + e2 * std::sin(th);
            const double s = (6 - a[2] - rim[2]) / d[2];
            ellipse.push_back(a + rim + d * s);
        }
    }
    // sphere-sphere: the radical circle
    const Vec3 c1{4, 5, 5}, c2{6, 5, 5.3};
    const double R1 = 2, R2 = 1.8, dd = tn::sg::norm(c2 - c1);
    const double along = (dd * dd + R1 * R1 - R2 * R2) / (2 * dd);
    const Vec3 axis = tn::sg::unit(c2 - c1);
    const struct {
        const char* name;
        std::vector<std::vector<float>> codes;
        size_t chains;
        bool closed;
        std::function<double(const Vec3&)> distance;
    } cases[] = {
        {"sphere and plane: circle of radius sqrt(R^2 - d^2)", {box({1, 1, 1}, {9, 9, 6}), sphere({5, 5, 5}, 2)}, 1,
         true, [](const Vec3& p) { return to_circle(p, {5, 5, 6}, {0, 0, 1}, std::sqrt(3.0)); }},
        {"two spheres", {sphere(c1, R1), sphere(c2, R2)}, 1, true,
         [&](const Vec3& p) { return to_circle(p, c1 + axis * along, axis, std::sqrt(R1 * R1 - along * along)); }},
        {"cylinder and plane: ellipse", {box({1, 1, 1}, {9, 9, 6}), cylinder({3, 4, 2}, {7, 6, 9}, 1)}, 1, true,
         [&](const Vec3& p) { return to_samples(p, ellipse); }},
        // two circles, each cut in two by the cylinder's generators
        {"coaxial cylinder and sphere", {cylinder({5, 5, 1}, {5, 5, 9}, 1), sphere({5, 5, 5}, 2)}, 4, false,
         [](const Vec3& p) {
             const double h = std::sqrt(3.0);
             return std::min(to_circle(p, {5, 5, 5 + h}, {0, 0, 1}, 1), to_circle(p, {5, 5, 5 - h}, {0, 0, 1}, 1));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = build(c.codes);
        Csg& g = *b->csg;
        g.trace_curves();
        EXPECT_EQ(g.stats.curves, c.chains);
        g.simplify_chains();
        ASSERT_EQ(g.chains.size(), c.chains);
        for (const Chain& ch : g.chains) {
            EXPECT_EQ(ch.a, 0);
            EXPECT_EQ(ch.b, 1);
            EXPECT_EQ(ch.nodes.front() == ch.nodes.back(), c.closed);
            EXPECT_GE(ch.nodes.size(), c.closed ? 4u : 2u);
            for (int32_t n : ch.nodes) {
                EXPECT_LE(std::fabs(g.fprim(0, g.node(n))), g.tol);
                EXPECT_LE(std::fabs(g.fprim(1, g.node(n))), g.tol);
            }
            double worst = 0;
            for (size_t i = 0; i + 1 < ch.nodes.size(); ++i)
                for (int k = 0; k <= 8; ++k) {
                    const Vec3 p = g.node(ch.nodes[i]) + (g.node(ch.nodes[i + 1]) - g.node(ch.nodes[i])) * (k / 8.0);
                    worst = std::max(worst, c.distance(p));
                }
            // thinning holds the dropped nodes within tol of the chord; the
            // curve between two traced nodes adds its sagitta over one grid
            // cell (h^2 / 8 rho, a few percent of tol here)
            EXPECT_LE(worst, 1.25 * g.tol);
        }
    }
}

// Thinning keeps the ends and every node shared with an edge or another
// chain; a chain of two nodes is left alone.
TEST(CsgSimplify, KeepsEndsAndSharedNodes) {
    auto b = build({box({1, 1, 1}, {9, 9, 9}), sphere({20, 20, 20}, 1)});
    Csg& g = *b->csg;
    // a dense straight run along y at x = 5 on the top face, from the middle
    // node of one box edge to that of the opposite one
    const Edge& near_edge = g.edges[size_t(g.patches[1].edges[0])];   // (1, 1, 9) to (9, 1, 9)
    const Edge& far_edge = g.edges[size_t(g.patches[1].edges[2])];    // (1, 9, 9) to (9, 9, 9)
    ASSERT_EQ(near_edge.nodes.size(), 3u);
    std::vector<int32_t> run{near_edge.nodes[1]};
    for (int i = 1; i < 40; ++i) run.push_back(g.add({5, 1 + 0.2 * i, 9}));
    run.push_back(far_edge.nodes[1]);
    // run[13] is also on a second chain (multiplicity 2), run[27] on an edge (3)
    g.chains.push_back({0, 1, run});
    g.chains.push_back({0, 1, {run[13], g.add({4, 4, 9})}});
    g.chains.push_back({0, 1, {g.add({6, 2, 9}), g.add({6, 2.1, 9})}});
    Edge& far = g.edges.back();
    far.nodes.push_back(run[27]);
    far.params.push_back(1);
    g.simplify_chains();
    EXPECT_EQ(g.chains[0].nodes, (std::vector<int32_t>{run.front(), run[13], run[27], run.back()}));
    EXPECT_EQ(g.chains[1].nodes.size(), 2u);
    EXPECT_EQ(g.chains[2].nodes.size(), 2u);
    // a turn above the angle keeps the corner
    g.chains.push_back({0, 1, {g.add({2, 2, 9}), g.add({2.1, 2, 9}), g.add({2.2, 2, 9}), g.add({2.2, 2.1, 9}),
                               g.add({2.2, 2.2, 9})}});
    const std::vector<int32_t> bend = g.chains.back().nodes;
    g.simplify_chains();
    EXPECT_EQ(g.chains.back().nodes, (std::vector<int32_t>{bend[0], bend[2], bend[4]}));
}

}  // namespace
