// The stages of a pass on small hand-made cases: the labelling rules, the
// face test, the spanning-edge and tet fixes, the peel rounds (the 64-layer
// limit), the majority relabelling, and the exterior tests against the
// plain sampler of the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

#include "kit/support/kit_oracle.h"
#include "support/kor_test_support.h"
#include "tess_fixture.h"
#include "tess_reference.h"
#include "tetra/detail/field_args.h"
#include "tetra/detail/tess_stages.h"

namespace {

using tn::tess::PassData;

using tess_test::make_nodes;
using tess_test::NodeSpec;
using tess_test::slabs;

// Built on first use and kept for the whole run, so the tests here share one const scene. Its
// voxels are 1 mm, which lets the positions below be read as voxel counts as well as millimetres.
const tess_test::Scene& slab_scene() {
    static const std::unique_ptr<tess_test::Scene> s = tess_test::synthetic_scene(32, 16, 16, slabs);
    return *s;
}

// The kit's tetrahedralization of the nodes, and the pass's doubles.
struct Built {
    tn::TetMesh mesh;
    PassData data;
};

// Hands the coordinates over in node order, widened from float to double, so that vertex i of the
// mesh is node i. The tests rely on this when they use tet_node entries as indices into the label
// sets.
Built build(const tn::Nodes& nodes) {
    Built b;
    b.data.xyz.assign(nodes.P.begin(), nodes.P.end());
    b.mesh.init_vertices(b.data.xyz.data(), uint32_t(nodes.lab.size()));
    b.mesh.tetrahedrize();
    return b;
}

// The mesh also stores ghost tets, which lie beyond the hull faces, and tet 0 may be one of them.
// With no finite tet the result is ~0, and callers index with it directly, so the nodes passed in
// must span a volume.
uint64_t first_finite(const tn::TetMesh& m) {
    for (uint64_t t = 0; t < m.numTets(); ++t)
        if (!m.isGhost(t)) return t;
    return ~0ull;
}

// A small tet around (x, y, z) with the four label sets.
std::vector<NodeSpec> tet_at(float x, float y, float z, std::vector<std::vector<int>> sets) {
    // A corner with three unit legs: node k gets sets[k], so four sets are required. The tet spans
    // x to x + 1, which decides the slab it lies in: at x = 10.5 it ends at 11.5 and is still
    // wholly in slab 1.
    return {{x, y, z, sets[0]}, {x + 1, y, z, sets[1]}, {x, y + 1, z, sets[2]}, {x, y, z + 1, sets[3]}};
}

// Each case builds a single tet, so its label follows from the four label sets and the slab alone.
// A label shared by all four nodes takes precedence over the field, the field settles the rest,
// and only a tet without a shared label is marked as spanning.
TEST(Labelling, RulesOfTheLabelSets) {
    const tess_test::Scene& s = slab_scene();
    const tn::tess::Field field(s.grid);
    struct Case {
        const char* what;
        float x;  // the tet sits at (x, 7, 7); slab 1 below x 11.5, 2 below 19.5, else 3
        std::vector<std::vector<int>> sets;
        int label;
        bool spanning;
    };
    // Traced through two rows: at x = 15 with 1 and 2 shared, the field reads slab 2, a shared
    // label, so 2 wins. At x = 10.5 with 2 and 3 shared, the field reads 1, which is not shared;
    // slab 2 begins at 11.5 and slab 3 only at 19.5, so 2 has the larger field. In the last row,
    // label 2 is the fourth entry of the first node, so a rule that read fewer entries would find
    // nothing in common.
    const Case cases[] = {
        {"interior nodes of 3 in slab 1", 5, {{3}, {3}, {3}, {3}}, 3, false},
        {"no common label: field", 5, {{1}, {1, 2}, {2}, {2}}, 1, true},
        {"no common label: field in slab 2", 15, {{1}, {1, 2}, {2}, {2}}, 2, true},
        {"two common, field a member", 15, {{1, 2}, {2, 1}, {1, 2}, {1, 2}}, 2, false},
        {"two common, field not a member: larger field", 10.5f, {{3, 2}, {2, 3}, {3, 2}, {2, 3}}, 2, false},
        {"two common, both fields 0: the first member", 25, {{1, 2}, {2, 1}, {1, 2}, {1, 2}}, 1, false},
        {"only the exterior in common", 5, {{1, 0}, {2, 0}, {1, 0}, {3, 0}}, 0, false},
        {"a corner's fourth label", 15, {{1, 3, 4, 2}, {2, 5}, {2, 6}, {2, 7}}, 2, false},
    };
    for (const Case& c : cases) {
        const tn::Nodes nodes = make_nodes(tet_at(c.x, 7, 7, c.sets));
        Built b = build(nodes);
        tn::tess::label_tets(field, nodes, b.mesh, false, false, b.data);
        const uint64_t t = first_finite(b.mesh);
        EXPECT_EQ(b.data.labels[t], c.label) << c.what;
        EXPECT_EQ(b.data.spanning[t], c.spanning ? 1 : 0) << c.what;
        // Ghosts must carry -1 rather than 0, since 0 is the label of a finite exterior tet and
        // later stages tell the two apart by it.
        for (uint64_t g = 0; g < b.mesh.numTets(); ++g)
            if (b.mesh.isGhost(g)) EXPECT_EQ(b.data.labels[g], -1);
    }
    // Labelled at the circumcentre, nothing is spanning.
    const tn::Nodes nodes = make_nodes(tet_at(15, 7, 7, {{1}, {1, 2}, {3}, {3}}));
    Built b = build(nodes);
    // These sets share no label either, which gave spanning = 1 in the table above. With the last
    // flag set, the tet still takes the field's label 2 but the mark stays 0.
    tn::tess::label_tets(field, nodes, b.mesh, false, true, b.data);
    EXPECT_EQ(b.data.labels[first_finite(b.mesh)], 2);
    EXPECT_EQ(b.data.spanning[first_finite(b.mesh)], 0);
}

// The triangle of nodes 0, 1 and 2 separates a tet labelled 1 from a tet labelled 2. While all
// three nodes hold both labels the face passes; once node 1 holds only 2, the same face must yield
// exactly one fix.
TEST(FaceTest, SharedFaceConformsOnlyWithInterfaceNodesOfBothLabels) {
    const tess_test::Scene& s = slab_scene();
    const tn::tess::Field field(s.grid);
    // A tall bipyramid: two tets on the triangle, the apexes far from it.
    std::vector<NodeSpec> specs = {
        {10, 7, 7, {1, 2}}, {10, 8.5f, 7, {2, 1}}, {10, 7.5f, 8.5f, {1, 2, 3}},
        {8, 7.5f, 7.5f, {1}}, {12, 7.5f, 7.5f, {2}},
    };
    for (bool interior : {false, true}) {
        // The change to specs outlives the iteration, so the conforming case has to run first.
        if (interior) specs[1].set = {2};
        const tn::Nodes nodes = make_nodes(specs);
        Built b = build(nodes);
        std::vector<uint64_t> finite;
        for (uint64_t t = 0; t < b.mesh.numTets(); ++t)
            if (!b.mesh.isGhost(t)) finite.push_back(t);
        // Five such points could also split into three tets around the line between the apexes.
        // The case needs the split into two, where nodes 0, 1 and 2 form the one inner face.
        ASSERT_EQ(finite.size(), 2u);
        b.data.labels.assign(b.mesh.numTets(), -1);
        b.data.spanning.assign(b.mesh.numTets(), 0);
        for (uint64_t t : finite) {
            // Node 3 is the apex at x = 8, so the tet that has it becomes label 1 and the other
            // one label 2, whatever order the mesh stores them in.
            const bool has3 = std::count(&b.mesh.tet_node[4 * t], &b.mesh.tet_node[4 * t + 4], 3u) > 0;
            b.data.labels[t] = has3 ? 1 : 2;
        }
        std::vector<tn::Fix> fixes;
        uint64_t spanning = 0;
        tn::tess::face_test(field, nodes, b.mesh, b.data, fixes, spanning, nullptr);
        std::vector<tn::Fix> between;
        for (const tn::Fix& f : fixes) {
            EXPECT_EQ(f.b, -2);
            EXPECT_EQ(f.v[3], -1);
            // A face on the hull is reported with lb = 0, the exterior, which separates the six
            // hull fixes from the one between the two tets.
            if (f.lb != 0) between.push_back(f);
        }
        // Every hull face fails (no node holds 0): three per tet.
        EXPECT_EQ(fixes.size() - between.size(), 6u);
        if (!interior) {
            EXPECT_TRUE(between.empty());
        } else {
            ASSERT_EQ(between.size(), 1u);
            // The inner face is seen from both of its tets but must be reported once, from the tet
            // with the lower index: a and la describe that tet, lb the label across the face.
            const uint64_t lower = std::min(finite[0], finite[1]);
            EXPECT_EQ(uint64_t(between[0].a), lower);
            EXPECT_EQ(between[0].la, b.data.labels[lower]);
            EXPECT_EQ(between[0].lb, b.data.labels[std::max(finite[0], finite[1])]);
            std::vector<int32_t> face(between[0].v.begin(), between[0].v.begin() + 3);
            std::sort(face.begin(), face.end());
            EXPECT_EQ(face, (std::vector<int32_t>{0, 1, 2}));
        }
    }
}

// A pair of nodes without a common label is a spanning edge; a tet fix is the fallback when every
// pair shares a label but the four nodes together do not.
TEST(Gather, SpanningEdgesAndTetFixes) {
    struct Case {
        std::vector<std::vector<int>> sets;
        std::set<std::pair<int, int>> edges;
        bool tet_fix;
    };
    // In the first row nodes 0 and 1 share 1, nodes 1 and 2 share 2, nodes 2 and 3 share 3, which
    // leaves the edges 0-2, 0-3 and 1-3. In the second row every pair has a label in common, yet 1
    // is missing from node 1, 2 from node 2 and 3 from node 0, so only the tet as a whole can be
    // reported.
    const Case cases[] = {
        {{{1}, {1, 2}, {2, 3}, {3}}, {{0, 2}, {0, 3}, {1, 3}}, false},
        {{{1, 2}, {2, 3}, {1, 3}, {1, 2, 3}}, {}, true},
    };
    for (const Case& c : cases) {
        const tn::Nodes nodes = make_nodes(tet_at(5, 7, 7, c.sets));
        Built b = build(nodes);
        const uint64_t t = first_finite(b.mesh);
        b.data.labels.assign(b.mesh.numTets(), -1);
        b.data.spanning.assign(b.mesh.numTets(), 0);
        b.data.labels[t] = 1;
        // Only this tet is marked as spanning, so every fix gathered must come from it.
        b.data.spanning[t] = 1;
        std::vector<tn::Fix> fixes;
        tn::tess::gather_edge_fixes(nodes, b.mesh, b.data, {}, {}, fixes);
        std::set<std::pair<int, int>> edges;
        size_t tet_fixes = 0;
        for (const tn::Fix& f : fixes) {
            // An edge fix names its nodes in a and b, lower index first, with their own labels in
            // la and lb. A negative a marks a tet fix, which lists the tet's four nodes in stored
            // order.
            if (f.a >= 0) {
                EXPECT_LT(f.a, f.b);
                EXPECT_EQ(f.la, nodes.lab[size_t(f.a)]);
                EXPECT_EQ(f.lb, nodes.lab[size_t(f.b)]);
                edges.insert({f.a, f.b});
            } else {
                ++tet_fixes;
                EXPECT_EQ(f.b, -1);
                for (int k = 0; k < 4; ++k) EXPECT_EQ(uint32_t(f.v[k]), b.mesh.tet_node[4 * t + k]);
            }
        }
        EXPECT_EQ(edges, c.edges);
        EXPECT_EQ(tet_fixes, c.tet_fix ? 1u : 0u);
    }
}

// A chain of tets, each touching only its predecessor and successor among
// the chain, entering the mesh from one hull tet: only the chain is
// condemned, so one round peels one link.
std::vector<uint64_t> induced_chain(const tn::TetMesh& m, size_t length, std::mt19937_64& rng) {
    auto nb = [&](uint64_t t, int f) { return tn::corner_tet(m.tet_neigh[4 * t + f]); };
    auto on_hull = [&](uint64_t t) {
        for (int f = 0; f < 4; ++f)
            if (m.isGhost(nb(t, f))) return true;
        return false;
    };
    // A random walk can run into a dead end before it reaches the length, so it starts over up to
    // 200 times. An empty result means that none succeeded, and the caller asserts on the length.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::vector<uint64_t> chain;
        std::set<uint64_t> in_chain;
        // Steps on from a random tet, wrapping round at the end, to the first finite one on the
        // hull. This is the only link that touches a ghost.
        for (uint64_t t = rng() % m.numTets(); chain.empty(); t = (t + 1) % m.numTets())
            if (!m.isGhost(t) && on_hull(t)) chain.push_back(t);
        in_chain.insert(chain[0]);
        while (chain.size() < length) {
            std::vector<uint64_t> next;
            for (int f = 0; f < 4; ++f) {
                const uint64_t u = nb(chain.back(), f);
                // A later link on the hull would be open to the peel from the first round, and the
                // chain would then be eaten from two places at once.
                if (m.isGhost(u) || on_hull(u) || in_chain.count(u)) continue;
                int touching = 0;
                for (int g = 0; g < 4; ++g) touching += in_chain.count(nb(u, g)) ? 1 : 0;
                // The count includes the chain's current end, so 1 means that u touches no other
                // link. A second contact would expose u early and let the peel skip links.
                if (touching == 1) next.push_back(u);
            }
            if (next.empty()) break;
            chain.push_back(next[rng() % next.size()]);
            in_chain.insert(chain.back());
        }
        if (chain.size() == length) return chain;
    }
    return {};
}

// Peeling one link exposes just the next, so 80 links would need 80 rounds. The limit stops the
// peel at 64: links 0 to 63 become exterior and links 64 to 79 keep their labels.
TEST(PeelRounds, StopsAfterSixtyFourLayers) {
    std::mt19937_64 rng(64);
    const std::vector<double> xyz = kor_test::random_points(20000, rng);
    const tn::TetMesh mesh = kor_test::delaunay(xyz);
    const std::vector<uint64_t> chain = induced_chain(mesh, 80, rng);
    ASSERT_EQ(chain.size(), 80u);
    std::vector<int32_t> labels(mesh.numTets());
    // Finite tets start at 1, 2 or 3 and ghosts at -1, so each 0 counted at the end comes from the
    // peel.
    for (uint64_t t = 0; t < mesh.numTets(); ++t) labels[t] = mesh.isGhost(t) ? -1 : 1 + int32_t(t % 3);
    const std::set<uint64_t> pocket(chain.begin(), chain.end());
    std::vector<size_t> asked_per_round;
    const uint64_t peeled = tn::tess::peel_rounds(mesh, labels, [&](uint64_t t) { return pocket.count(t) > 0; });
    EXPECT_EQ(peeled, 64u);
    for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(labels[chain[i]] == 0, i < 64) << "link " << i;
    size_t zero = 0;
    for (int32_t l : labels) zero += l == 0;
    EXPECT_EQ(zero, 64u);
}

// The predicate refuses every tet, so nothing is peeled and no second round has new candidates.
// What was asked must be the finite tets with a hull face, each once even if it has several such
// faces, in ascending index order.
TEST(PeelRounds, FirstCandidatesTouchTheExterior) {
    std::mt19937_64 rng(7);
    const std::vector<double> xyz = kor_test::random_points(2000, rng);
    const tn::TetMesh mesh = kor_test::delaunay(xyz);
    std::vector<int32_t> labels(mesh.numTets());
    for (uint64_t t = 0; t < mesh.numTets(); ++t) labels[t] = mesh.isGhost(t) ? -1 : 1;
    std::vector<uint64_t> asked;
    const std::vector<int32_t> before = labels;
    EXPECT_EQ(tn::tess::peel_rounds(mesh, labels, [&](uint64_t t) { asked.push_back(t); return false; }), 0u);
    EXPECT_EQ(labels, before);
    std::vector<uint64_t> expect;
    for (uint64_t t = 0; t < mesh.numTets(); ++t) {
        if (mesh.isGhost(t)) continue;
        bool hull = false;
        for (int f = 0; f < 4; ++f) hull = hull || mesh.isGhost(tn::corner_tet(mesh.tet_neigh[4 * t + f]));
        if (hull) expect.push_back(t);
    }
    EXPECT_EQ(asked, expect);
}

// A tet takes a label that at least three of its four neighbours carry, provided all four of its
// own nodes hold that label. The exterior 0 counts as a label like any other, both as winner and
// as loser.
TEST(MajorityRelabel, ThreeNeighboursWinWhereEveryNodeHoldsTheLabel) {
    std::mt19937_64 rng(3);
    const std::vector<double> xyz = kor_test::random_points(3000, rng);
    const tn::TetMesh mesh = kor_test::delaunay(xyz);
    const size_t n = xyz.size() / 3;
    // An inner tet whose four neighbours are finite and inner too.
    auto nb = [&](uint64_t t, int f) { return tn::corner_tet(mesh.tet_neigh[4 * t + f]); };
    uint64_t t0 = ~0ull;
    for (uint64_t t = 0; t < mesh.numTets() && t0 == ~0ull; ++t) {
        bool inner = !mesh.isGhost(t);
        // Neither t0 nor its neighbours may touch a ghost, so that the votes around them come from
        // finite tets whose labels the cases set.
        for (int f = 0; f < 4 && inner; ++f) {
            const uint64_t u = nb(t, f);
            inner = !mesh.isGhost(u);
            for (int g = 0; g < 4 && inner; ++g) inner = !mesh.isGhost(nb(u, g));
        }
        if (inner) t0 = t;
    }
    ASSERT_NE(t0, ~0ull);
    std::vector<NodeSpec> specs(n);
    // Every node holds 1, 2 and 0, so the vote alone decides unless a case takes a label away. The
    // positions stay at zero because the mesh already has its geometry from xyz.
    for (size_t i = 0; i < n; ++i) specs[i] = {0, 0, 0, {1, 2, 0}};
    struct Case {
        const char* what;
        int32_t own;
        std::array<int32_t, 4> around;
        bool node_lacks;  // one node of t0 lacks the winning label
        int32_t expect;
    };
    const Case cases[] = {
        {"an isolated 2 among 1s", 2, {1, 1, 1, 1}, false, 1},
        {"three exterior neighbours", 1, {0, 0, 0, 1}, false, 0},
        {"an exterior tet among three 2s", 0, {2, 2, 2, 0}, false, 2},
        {"two and two", 1, {2, 2, 0, 0}, false, 1},
        {"a node without the label", 2, {1, 1, 1, 1}, true, 2},
    };
    for (const Case& c : cases) {
        std::vector<NodeSpec> sp = specs;
        // Taking label 1 from a single node of t0 is enough to block the change, even though all
        // four neighbours carry 1.
        if (c.node_lacks) sp[mesh.tet_node[4 * t0]].set = {2, 0};
        const tn::Nodes nodes = make_nodes(sp);
        std::vector<int32_t> labels(mesh.numTets(), 7);  // 7: held by no node, never a winner
        for (uint64_t t = 0; t < mesh.numTets(); ++t)
            if (mesh.isGhost(t)) labels[t] = -1;
        labels[t0] = c.own;
        for (int f = 0; f < 4; ++f) labels[nb(t0, f)] = c.around[size_t(f)];
        const std::vector<int32_t> before = labels;
        tn::tess::majority_relabel(nodes, mesh, labels);
        EXPECT_EQ(labels[t0], c.expect) << c.what;
        // A neighbour of t0 that sees three 7s must keep its label as well, since no node holds 7.
        for (uint64_t t = 0; t < mesh.numTets(); ++t)
            if (t != t0) EXPECT_EQ(labels[t], before[t]) << c.what << " tet " << t;
    }
}

// The exterior tests against the reference's plain sampler on random
// segments over the whole box of each scene (inside, across and outside
// the labelled region).
TEST(ExteriorTests, EqualThePlainSampler) {
    std::vector<std::shared_ptr<const tess_test::Scene>> scenes;
    scenes.push_back(tess_test::synthetic_scene(32, 16, 16, slabs));
    if (auto jhu = tess_test::jhu_crop()) scenes.push_back(jhu);
    std::mt19937_64 rng(11);
    size_t compared = 0, exterior_edges = 0, exterior_points = 0;
    for (const auto& s : scenes) {
        const tn::tess::Field field(s->grid);
        const float box[3] = {s->grid.dims.nx * s->grid.dims.vx, s->grid.dims.ny * s->grid.dims.vy,
                              s->grid.dims.nz * s->grid.dims.vz};
        // Starting points reach a fifth of the box beyond each side, so that segments begin
        // outside the grid as well as in it.
        std::uniform_real_distribution<float> u(-0.2f, 1.2f), len(0.0f, 12.0f), dir(-1.0f, 1.0f), rad(0.0f, 4.0f);
        for (int i = 0; i < 3000; ++i) {
            float a[3], b[3];
            // Every tenth segment is scaled to a fifth of the smallest voxel edge, to reach the
            // case of very short edges that random lengths up to 12 would rarely hit.
            const float l = i % 10 == 0 ? 0.2f * field.vmin() : len(rng);
            for (int k = 0; k < 3; ++k) {
                a[k] = u(rng) * box[k];
                b[k] = a[k] + l * dir(rng);
            }
            const int ours = tn::tess::exterior_edge(field, false, a, b);
            ASSERT_EQ(ours, tess_test::ref_exterior_edge(*s, a, b)) << a[0] << ' ' << a[1] << ' ' << a[2];
            exterior_edges += ours;
            int second;
            float margin;
            // exterior_point is compared only where the exterior owns the point, and it takes the
            // runner-up label that this query has just written to second.
            if (field.label_of(a, false, second, margin) == 0) {
                const float R = rad(rng);
                const bool ext = tn::tess::exterior_point(field, a, second, R);
                ASSERT_EQ(ext, tess_test::ref_exterior_point(*s, a, second, R));
                exterior_points += ext;
            }
            ++compared;
        }
    }
    std::printf("[ compared ] %zu segments: %zu through the exterior, %zu exterior points\n", compared,
                exterior_edges, exterior_points);
    // Equality alone would also hold if both samplers answered 0 throughout; these floors make
    // sure that enough segments and points really met the exterior.
    EXPECT_GT(exterior_edges, 100u);
    EXPECT_GT(exterior_points, 100u);
}

// The owner query of the tessellation against kor_label_of's search of
// every label, on random points over real crops (slots, octant bounds,
// cells across bricks and outside the grid): owner, runner-up and margin
// bit for bit; and the quick test that a label beats the exterior says yes
// exactly where the owner is not 0 among the bricks that list 0 first.
TEST(FieldOwner, EqualsThePlainSearch) {
    namespace th = tn::tetra_host;
    std::vector<std::shared_ptr<const tess_test::Scene>> scenes;
    if (auto jhu = tess_test::jhu_crop()) scenes.push_back(jhu);
    if (auto aal = tess_test::aal_crop()) scenes.push_back(aal);
    KOR_SKIP_UNLESS(!scenes.empty(), "no JHU or aal crop data on this machine");
    std::mt19937_64 rng(5);
    size_t compared = 0, beaten = 0, contested = 0;
    for (const auto& s : scenes) {
        const tn::Grid& g = s->grid;
        ASSERT_NE(tn::grid_slot_bounds(g), nullptr);
        const tn::tess::Field field(g);
        const float box[3] = {g.dims.nx * g.dims.vx, g.dims.ny * g.dims.vy, g.dims.nz * g.dims.vz};
        std::uniform_real_distribution<float> u(-0.1f, 1.1f);
        for (int i = 0; i < 20000; ++i) {
            const float p[3] = {u(rng) * box[0], u(rng) * box[1], u(rng) * box[2]};
            int second, plain_second;
            float margin, plain_margin;
            const int owner = field.label_of(p, false, second, margin);
            const int plain = th::kor_label_of(g.dims, s->vol.labels.data(), g.bl_cnt.data(), g.bl_lab.data(),
                                               g.bl_slot.data(), g.phi.data(), g.gI, g.gTW.data(), g.gm, 0, p[0],
                                               p[1], p[2], &plain_second, &plain_margin);
            ASSERT_EQ(owner, plain) << p[0] << ' ' << p[1] << ' ' << p[2];
            ASSERT_EQ(second, plain_second) << p[0] << ' ' << p[1] << ' ' << p[2];
            // Compares the bytes because == would accept 0.0 against -0.0 and would reject two
            // identical NaNs.
            ASSERT_EQ(std::memcmp(&margin, &plain_margin, sizeof margin), 0) << p[0] << ' ' << p[1] << ' ' << p[2];
            contested += second != KOR_NOLAB;
            const th::KorSite st = th::kor_site_of(g.dims, g.bl_cnt.data(), g.bl_slot.data(), p[0], p[1], p[2]);
            const bool zero_first = st.b >= 0 && st.n >= 2 && g.bl_lab[size_t(st.b) * KOR_BL] == 0;
            const bool beats = field.label_beats_exterior(p);
            // The quick test answers only for a point in a brick that lists at least two labels
            // with 0 first. Elsewhere it must say no even when a label owns the point, so a no
            // does not mean that the exterior wins.
            ASSERT_EQ(beats, zero_first && plain != 0) << p[0] << ' ' << p[1] << ' ' << p[2];
            beaten += beats;
            ++compared;
        }
    }
    std::printf("[ compared ] %zu points: %zu with a runner-up, %zu where a label beats the exterior\n", compared,
                contested, beaten);
    EXPECT_GT(contested, compared / 10);
    EXPECT_GT(beaten, 100u);
}

// Covers both answers for an edge of 0.2 voxel, which is too short for a walk of quarter-voxel
// steps.
TEST(ExteriorTests, ShortEdgeIsSampledOnce) {
    const tess_test::Scene& s = slab_scene();
    const tn::tess::Field field(s.grid);
    // Far outside the grid every query reads the exterior: the midpoint of
    // a 0.2-voxel edge is tested and fails.
    const float a[3] = {-20, -20, -20}, b[3] = {-19.8f, -20, -20};
    EXPECT_EQ(tn::tess::exterior_edge(field, false, a, b), 1);
    // Inside slab 2 no sample is exterior.
    const float c[3] = {15, 7, 7}, d[3] = {15.2f, 7, 7};
    EXPECT_EQ(tn::tess::exterior_edge(field, false, c, d), 0);
}

}  // namespace

// Voxel edges orders of magnitude apart: the walk along an edge samples a
// quarter voxel per axis, not a quarter of the smallest edge over the whole
// length (at 1e8 mm beside 1 mm that asked for 1.2e9 samples an edge).
// Label 1 fills two columns of voxels, i in [1, 3) and [5, 7), with the
// exterior between them and around.
TEST(ExteriorTests, LongVoxelsAreWalkedByTheVoxel) {
    tn::LabelVolume v;
    v.nx = v.ny = v.nz = 8;
    const float vx = 1e8f;
    v.voxel_size = {vx, 1, 1};
    v.labels.resize(512);
    // Runs along x fastest, then y, then z, the order in which the volume stores its voxels.
    size_t u = 0;
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 8; ++i, ++u) {
                const bool column = (i >= 1 && i < 3) || (i >= 5 && i < 7);
                v.labels[u] = column && j >= 2 && j < 6 && k >= 2 && k < 6 ? 1 : 0;
            }
    v.max_label = 1;
    tn::Grid grid;
    tn::build_grid_cpu(v, tn::GridParams{}, grid);
    const tn::tess::Field field(grid);
    // Both edges start and end in label 1, at the middle of the columns in y and z, so only
    // samples between the ends can tell them apart. The first stays within i = 1 and 2. The second
    // runs from 1.5 to 5.5 voxels and crosses the gap from 3 to 5; at a quarter voxel per step
    // that is about 16 steps, some 8 of them in the exterior.
    const float inside_a[3] = {1.5f * vx, 4, 4}, inside_b[3] = {2.5f * vx, 4, 4};
    const float far_a[3] = {1.5f * vx, 4, 4}, far_b[3] = {5.5f * vx, 4, 4};
    EXPECT_EQ(tn::tess::exterior_edge(field, false, inside_a, inside_b), 0);
    EXPECT_EQ(tn::tess::exterior_edge(field, false, far_a, far_b), 1);
}
