// The patch-edge network: the edge cases of the four passes on built Csg
// records, and the invariants of the finished network on whole scenes,
// checked by code of its own (exact rational orientation for crossings).
#include <gtest/gtest.h>
#include <gmpxx.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "csg_test_util.h"

namespace {

using namespace csg_test;
using tn::csg::Chain;
using tn::csg::Edge;

bool has(const std::vector<int32_t>& list, int32_t n) { return std::find(list.begin(), list.end(), n) != list.end(); }

// Box edge 0 runs from (1, 1, 1) to (5, 1, 1) with its middle node at t = 0.5.
// The sphere passes through the box's corner (5, 1, 1) but not through
// (1, 1, 1).
TEST(CsgMergeEdges, ChainNodesAgainstOneEdge) {
    auto b = build({box({1, 1, 1}, {5, 5, 5}), sphere({6, 0, 1}, std::sqrt(2.0))});
    Csg& g = *b->csg;
    const Edge& e0 = g.edges[0];
    ASSERT_EQ(e0.nodes.size(), 3u);
    const int32_t c0 = e0.nodes[0], mid = e0.nodes[1], c1 = e0.nodes[2];
    // two edge nodes 1.5 eps apart; a chain node between them, eps / 0.75 from each
    const int32_t first = g.on_edge(0, 0.25, {2, 1, 1});
    const int32_t second = g.on_edge(0, 0.25 + 1.5 * g.eps / 4, {2 + 1.5 * g.eps, 1, 1});
    ASSERT_NE(first, second);
    const int32_t between = g.add({2 + 0.75 * g.eps, 1, 1});
    g.chains.push_back({0, 1, {between, g.add({3, 3, 1})}});
    // a chain along the edge, both ways
    g.chains.push_back({0, 1, {c0, c1}});
    g.chains.push_back({0, 1, {c1, c0}});
    // a chain hopping from edge 0 to the edge (5, 1, 1)-(5, 5, 1) across the corner c1
    const Edge& e1 = g.edges[size_t(g.patches[0].edges[1])];
    ASSERT_EQ(e1.nodes.front(), c1);
    const int32_t mid1 = e1.nodes[1];
    const int32_t p = g.add({2.5, 1, 1}), q = g.add({5, 4, 1});
    g.chains.push_back({0, 1, {p, mid, mid1, q}});
    std::vector<int32_t> along = g.edges[0].nodes;   // before p is attached by the last chain
    g.merge_edges();
    // the later of the two edge nodes in the edge's order
    EXPECT_EQ(g.chains[0].nodes[0], second);
    // the edge nodes between lie off the sphere: the chains keep their chord
    EXPECT_EQ(g.chains[1].nodes, (std::vector<int32_t>{c0, c1}));
    EXPECT_EQ(g.chains[2].nodes, (std::vector<int32_t>{c1, c0}));
    EXPECT_GT(along.size(), 2u);
    // p went into edge 0; the corner came in between the two edges' nodes
    EXPECT_TRUE(has(g.edges[0].nodes, p));
    EXPECT_EQ(g.chains[3].nodes, (std::vector<int32_t>{p, mid, c1, mid1, q}));
}

// A curve running along a side edge that lies on both primitives (the
// second box's top face holds the first box's bottom edge) takes every
// edge node between its two nodes on it, in its own direction.
TEST(CsgMergeEdges, ChainAlongAnEdgeOnBothPrimitivesTakesItsNodes) {
    auto b = build({box({1, 1, 1}, {5, 5, 5}), box({0, 0, 0}, {6, 6, 1})});
    Csg& g = *b->csg;
    std::vector<int32_t> along = g.edges[0].nodes;
    ASSERT_GT(along.size(), 2u);
    g.chains.push_back({0, 1, {along.front(), along.back()}});
    g.chains.push_back({0, 1, {along.back(), along.front()}});
    g.merge_edges();
    EXPECT_EQ(g.chains[0].nodes, along);
    std::reverse(along.begin(), along.end());
    EXPECT_EQ(g.chains[1].nodes, along);
}

// A chain hopping between two edges across a corner that is not on both
// primitives cuts across the face near the corner: the corner stays out.
TEST(CsgMergeEdges, CornerOffTheCurveStaysOut) {
    auto b = build({box({1, 1, 1}, {5, 5, 5}), sphere({8, 8, 8}, 1)});
    Csg& g = *b->csg;
    const int32_t mid = g.edges[0].nodes[1];
    const Edge& e1 = g.edges[size_t(g.patches[0].edges[1])];
    const int32_t mid1 = e1.nodes[1];
    g.chains.push_back({0, 1, {mid, mid1}});
    g.merge_edges();
    EXPECT_EQ(g.chains[0].nodes, (std::vector<int32_t>{mid, mid1}));
}

// The edge node at x.
int32_t node_at(const Csg& g, const Vec3& x) {
    for (const Edge& e : g.edges)
        for (int32_t n : e.nodes)
            if (dist(g.node(n), x) < 1e-9) return n;
    return -1;
}

// Side edges of primitive prim that hold node n.
std::vector<size_t> edges_through(const Csg& g, int32_t prim, int32_t n) {
    std::vector<size_t> out;
    for (const auto& p : g.patches)
        if (p.prim == prim)
            for (int32_t e : p.edges)
                if (has(g.edges[size_t(e)].nodes, n) &&
                    std::find(out.begin(), out.end(), size_t(e)) == out.end())
                    out.push_back(size_t(e));
    return out;
}

// A box face cut by a cylinder's cap plane: the thinned chain runs straight
// across the face between two nodes of one rim edge. Those two ends do not
// make it run along the rim, so it keeps to both surfaces.
TEST(CsgMergeEdges, ChordBetweenTwoRimNodesStaysAChord) {
    auto b = network({box({3, 4, 1}, {9, 9, 9}), cylinder({1, 5, 5}, {6, 5, 5}, 2)});
    const Csg& g = *b->csg;
    ASSERT_FALSE(g.chains.empty());
    size_t on_face = 0;
    for (const Chain& ch : g.chains)
        for (int32_t n : ch.nodes) {
            EXPECT_LE(std::fabs(g.fprim(0, g.node(n))), g.tol) << n;
            EXPECT_LE(std::fabs(g.fprim(1, g.node(n))), g.tol) << n;
            on_face += std::fabs(g.node(n)[1] - 4) < 1e-9;
        }
    EXPECT_GE(on_face, 4u);
}

TEST(CsgJunctions, CoplanarBoxesShareTheirMeetingNodes) {
    {
        SCOPED_TRACE("outlines crossing: one node on both edges at each crossing");
        // (box 1's edges have their middle nodes off the crossings)
        auto b = network({box({4, 4, 4}, {12, 12, 10}), box({8, 6, 6}, {17, 10, 10})}, 20);
        const Csg& g = *b->csg;
        for (const Vec3& x : {Vec3{12, 6, 10}, Vec3{12, 10, 10}}) {
            std::vector<int32_t> at;
            for (size_t n = 0; n < g.nodes.size() / 3; ++n)
                if (dist(g.node(int32_t(n)), x) <= g.eps && !edges_through(g, 0, int32_t(n)).empty() &&
                    !edges_through(g, 1, int32_t(n)).empty())
                    at.push_back(int32_t(n));
            EXPECT_EQ(at.size(), 1u) << x[0] << " " << x[1];
        }
        // the chain on box 0's face x = 12 ends on those shared nodes
        ASSERT_EQ(g.chains.size(), 1u);
        for (int32_t end : {g.chains[0].nodes.front(), g.chains[0].nodes.back()}) {
            EXPECT_FALSE(edges_through(g, 0, end).empty());
            EXPECT_FALSE(edges_through(g, 1, end).empty());
        }
    }
    {
        SCOPED_TRACE("T-junction: a corner on the other's side edge goes into that edge");
        auto b = network({box({1, 1, 1}, {5, 5, 3}), box({3.5, 5, 1.5}, {7, 8, 3})});
        const Csg& g = *b->csg;
        const int32_t corner = node_at(g, {3.5, 5, 3});
        ASSERT_GE(corner, 0);
        EXPECT_FALSE(edges_through(g, 0, corner).empty());
        EXPECT_FALSE(edges_through(g, 1, corner).empty());
    }
    {
        SCOPED_TRACE("boxes meeting only along a shared edge line: nothing splits");
        auto built = build({box({1, 1, 1}, {5, 5, 3}), box({5, 5, 1}, {9, 9, 3})});
        std::vector<std::vector<int32_t>> before;
        for (const Edge& e : built->csg->edges) before.push_back(e.nodes);
        auto b = network({box({1, 1, 1}, {5, 5, 3}), box({5, 5, 1}, {9, 9, 3})});
        const Csg& g = *b->csg;
        EXPECT_TRUE(g.chains.empty());
        ASSERT_EQ(g.edges.size(), before.size());
        for (size_t e = 0; e < before.size(); ++e) EXPECT_EQ(g.edges[e].nodes, before[e]) << e;
    }
}

TEST(CsgNetwork, SinglePrimitivePlanarUnitIsLeftAlone) {
    auto b = build({box({1, 1, 1}, {9, 9, 9}), sphere({5, 5, 9}, 2)});
    Csg& g = *b->csg;
    g.trace_curves();
    g.simplify_chains();
    g.merge_edges();
    ASSERT_EQ(g.chains.size(), 1u);
    const std::vector<double> nodes = g.nodes;
    std::vector<std::vector<int32_t>> edges;
    for (const Edge& e : g.edges) edges.push_back(e.nodes);
    const std::vector<int32_t> chain = g.chains[0].nodes;
    g.junctions();
    g.side_splits();
    g.dedup();
    EXPECT_EQ(g.nodes, nodes);
    for (size_t e = 0; e < edges.size(); ++e) EXPECT_EQ(g.edges[e].nodes, edges[e]);
    EXPECT_EQ(g.chains[0].nodes, chain);
    for (const Csg::Unit& u : g.units) EXPECT_TRUE(u.skip.empty());
}

// The same curve traced twice on a sphere patch: the second copy's segments
// go into the unit's skip set, so the unit keeps the first copy only.
TEST(CsgDedup, DuplicateChainGoesIntoSkip) {
    auto b = build({sphere({5, 5, 5}, 3), box({1, 1, 1}, {9, 9, 7})});
    Csg& g = *b->csg;
    g.march(0, 1);
    ASSERT_EQ(g.chains.size(), 1u);
    g.march(0, 1);
    ASSERT_EQ(g.chains.size(), 2u);
    ASSERT_NE(g.chains[0].nodes, g.chains[1].nodes);
    const std::vector<int32_t> first = g.chains[0].nodes;
    const Csg::Unit& unit = g.units[size_t(g.unit_of[0])];
    EXPECT_EQ(g.unit_segs(unit).size(), first.size() - 1 + g.chains[1].nodes.size() - 1);
    g.dedup();
    EXPECT_EQ(unit.skip.size(), g.chains[1].nodes.size() - 1);
    const auto segs = g.unit_segs(unit);
    EXPECT_EQ(segs.size(), first.size() - 1);
    for (const auto& s : segs) EXPECT_EQ(s.chain, 0);
    EXPECT_EQ(g.chains[0].nodes, first);   // the copy's nodes are all within eps of the first's
}

// ---- invariants of the finished network, checked independently ----------

// Exact orientation of c against the line a-b, on the doubles as given.
int orient(const std::array<double, 2>& a, const std::array<double, 2>& b, const std::array<double, 2>& c) {
    const mpq_class v = (mpq_class(b[0]) - a[0]) * (mpq_class(c[1]) - a[1]) - (mpq_class(b[1]) - a[1]) * (mpq_class(c[0]) - a[0]);
    return sgn(v);
}

struct Seg2 {
    int32_t p, q;
    std::array<double, 2> a, b;
};

// Distance of x from the curve of edge e: its chord when all its nodes are
// collinear, else a dense sampling of its curve refined around the best.
double to_edge(const Csg& g, const Edge& e, const Vec3& x) {
    const Vec3 a = g.node(e.nodes.front()), z = g.node(e.nodes.back());
    bool straight = dist(a, z) > 0;
    for (int32_t n : e.nodes)
        straight = straight && tn::sg::norm(tn::sg::cross(z - a, g.node(n) - a)) <= 1e-12 * dist(a, z) * dist(a, z);
    if (straight) return Csg::seg_dist(x, a, z);
    // the sampled polyline lies within tol of the curve
    double near = 1e300;
    for (size_t i = 0; i + 1 < e.nodes.size(); ++i)
        near = std::min(near, Csg::seg_dist(x, g.node(e.nodes[i]), g.node(e.nodes[i + 1])));
    if (near > 2 * g.tol) return near - g.tol;
    const int N = 2000;
    int best = 0;
    for (int i = 1; i <= N; ++i)
        if (dist(e.at(double(i) / N), x) < dist(e.at(double(best) / N), x)) best = i;
    double lo = std::max(0, best - 1) / double(N), hi = std::min(N, best + 1) / double(N);
    for (int k = 0; k < 100; ++k) {
        const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
        if (dist(e.at(m1), x) < dist(e.at(m2), x))
            hi = m2;
        else
            lo = m1;
    }
    return dist(e.at((lo + hi) / 2), x);
}

void check_network(const Csg& g) {
    // every chain end on a side edge, or the chain closed
    for (size_t c = 0; c < g.chains.size(); ++c) {
        const Chain& ch = g.chains[c];
        if (ch.nodes.front() == ch.nodes.back()) continue;
        for (int32_t end : {ch.nodes.front(), ch.nodes.back()}) {
            bool on = false;
            for (const Edge& e : g.edges) on = on || has(e.nodes, end);
            EXPECT_TRUE(on) << "chain " << c << " ends off the edges at node " << end;
        }
    }
    // a chain node within eps of a side edge of its primitives' patches is a
    // node of it, or within eps of one
    for (size_t c = 0; c < g.chains.size(); ++c) {
        const Chain& ch = g.chains[c];
        for (const auto& p : g.patches) {
            if (p.prim != ch.a && p.prim != ch.b) continue;
            for (int32_t e : p.edges) {
                const Edge& ed = g.edges[size_t(e)];
                if (ed.degenerate) continue;
                for (int32_t n : ch.nodes) {
                    if (to_edge(g, ed, g.node(n)) > g.eps || has(ed.nodes, n)) continue;
                    // two edges' nodes at one place (a box's middle node on the
                    // other box's outline) stay two until the final weld
                    bool twin = false;
                    for (int32_t m : ed.nodes) twin = twin || dist(g.node(m), g.node(n)) <= g.eps;
                    EXPECT_TRUE(twin) << "chain " << c << " node " << n << " near edge " << e;
                }
            }
        }
    }
    // no proper crossing between side edges and chain segments of a mixed planar unit
    for (const Csg::Unit& u : g.units) {
        if (!u.planar) continue;
        std::vector<int32_t> prims;
        for (int32_t q : u.patches) prims.push_back(g.patches[size_t(q)].prim);
        std::sort(prims.begin(), prims.end());
        if (prims.front() == prims.back()) continue;
        auto plane = [&](int32_t n) {
            const Vec3 d = g.node(n) - u.origin;
            return std::array<double, 2>{tn::sg::dot(d, u.xaxis), tn::sg::dot(d, u.yaxis)};
        };
        auto in_plane = [&](int32_t n) { return std::fabs(tn::sg::dot(g.node(n) - u.origin, u.normal)) <= 10 * g.eps; };
        std::vector<Seg2> segs;
        std::vector<int32_t> seen;
        for (int32_t q : u.patches)
            for (int32_t e : g.patches[size_t(q)].edges) {
                const Edge& ed = g.edges[size_t(e)];
                if (ed.degenerate || has(seen, e)) continue;
                seen.push_back(e);
                for (size_t i = 0; i + 1 < ed.nodes.size(); ++i)
                    segs.push_back({ed.nodes[i], ed.nodes[i + 1], plane(ed.nodes[i]), plane(ed.nodes[i + 1])});
            }
        for (const Chain& ch : g.chains) {
            if (!std::binary_search(prims.begin(), prims.end(), ch.a) && !std::binary_search(prims.begin(), prims.end(), ch.b))
                continue;
            for (size_t i = 0; i + 1 < ch.nodes.size(); ++i) {
                const int32_t p = ch.nodes[i], q = ch.nodes[i + 1];
                if (p == q || !in_plane(p) || !in_plane(q)) continue;
                const int32_t lo = std::min(p, q), hi = std::max(p, q);
                if (u.skip.count({lo, hi})) continue;
                segs.push_back({p, q, plane(p), plane(q)});
            }
        }
        for (size_t i = 0; i < segs.size(); ++i)
            for (size_t j = i + 1; j < segs.size(); ++j) {
                const Seg2 &s = segs[i], &t = segs[j];
                const int o1 = orient(s.a, s.b, t.a), o2 = orient(s.a, s.b, t.b);
                const int o3 = orient(t.a, t.b, s.a), o4 = orient(t.a, t.b, s.b);
                EXPECT_FALSE(o1 * o2 < 0 && o3 * o4 < 0)
                    << "segments " << s.p << "-" << s.q << " and " << t.p << "-" << t.q << " cross";
            }
    }
}

TEST(CsgNetwork, InvariantsHoldOnWholeScenes) {
    const struct {
        std::string name;
        std::vector<std::vector<float>> codes;
    } cases[] = {
        {"sphere on a box face", {box({4, 4, 4}, {16, 16, 10}), sphere({10, 10, 10}, 2)}},
        {"cylinder through a box and its side", {box({4, 4, 4}, {16, 16, 10}), cylinder({5, 10, 2}, {5, 10, 14}, 2)}},
        {"coplanar boxes crossing outlines", {box({4, 4, 4}, {12, 12, 10}), box({8, 6, 6}, {16, 10, 10})}},
        {"coplanar boxes with a sphere across the shared plane",
         {box({4, 4, 4}, {12, 12, 10}), box({8, 6, 6}, {16, 10, 10}), sphere({11, 8, 10}, 2.5)}},
        {"random 1", random_scene(11)},
        {"random 2", random_scene(12)},
        {"random 3", random_scene(13)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = network(c.codes, c.name.rfind("random", 0) == 0 ? 10 : 20);
        EXPECT_FALSE(b->csg->chains.empty());
        check_network(*b->csg);
    }
}

}  // namespace
