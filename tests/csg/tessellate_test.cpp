// Triple points and the unit tessellation stage by stage, on compiled
// scenes: where the triple points lie and how often they are counted, the
// debug listing of an unresolved one, what planar and pole units sow and
// drop, and pieces whose two sides carry one label.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "csg/kor_csgsurf.h"
#include "csg_test_util.h"
#include "support/diagnostics_scope.h"
#include "support/kor_regex.h"

namespace {

using csg_test::Csg;
using csg_test::Vec3;

const std::string kThreeSpheres =
    R"({"Shapes":[{"Grid":{"Tag":1,"Size":[20,20,20]}},{"Sphere":{"Tag":2,"O":[8,9,10],"R":4}},)"
    R"({"Sphere":{"Tag":3,"O":[12,9.5,10.5],"R":4.2}},{"Sphere":{"Tag":4,"O":[10.1,12.2,9.6],"R":3.8}}]})";
const std::string kOneSphereScene = R"({"Shapes":[{"Grid":{"Tag":1,"Size":[20,20,20]}},{"Sphere":{"Tag":2,"O":[10,10,10],"R":5}}]})";

std::string two_spheres(int tag_a, int tag_b) {
    return R"({"Shapes":[{"Grid":{"Tag":1,"Size":[20,20,20]}},{"Sphere":{"Tag":)" + std::to_string(tag_a) +
           R"(,"O":[8,10,10],"R":4}},{"Sphere":{"Tag":)" + std::to_string(tag_b) + R"(,"O":[12,10,10],"R":4}}]})";
}

// A compiled scene taken through the driver's stages up to the edge network.
struct Staged {
    tn::ShapeScene scene;
    std::unique_ptr<Csg> csg;
};

std::unique_ptr<Staged> staged(const std::string& json) {
    auto s = std::make_unique<Staged>();
    s->scene = tn::load_shapes(json, true, "");
    s->csg = std::make_unique<Csg>(s->scene, tn::CsgSurfOptions{});
    Csg& c = *s->csg;
    c.set_up();
    c.build_patches();
    c.build_units();
    csg_test::run_network(c);
    return s;
}

bool holds(const std::vector<int32_t>& v, int32_t n) { return std::find(v.begin(), v.end(), n) != v.end(); }

// Each triple point lies on all three spheres, is met from the units of all
// three but made and counted once, and ends up in the curves of all three
// pairs. A second search finds nothing new.
TEST(CsgTriples, OnAllThreeSpheresAndCountedOnce) {
    auto s = staged(kThreeSpheres);
    Csg& c = *s->csg;
    c.triples();
    c.snap_triples();
    ASSERT_EQ(c.stats.triples, 2u);
    ASSERT_EQ(c.triple_nodes.size(), 2u);
    std::vector<int32_t> spheres;
    for (int32_t j = 0; j < c.nprim; ++j)
        if (c.prims[size_t(j)].type == tn::csg::kSphere) spheres.push_back(j);
    ASSERT_EQ(spheres.size(), 3u);
    for (int32_t t : c.triple_nodes) {
        for (int32_t j : spheres) EXPECT_LE(std::fabs(c.fprim(j, c.node(t))), 1e-7 * c.scale) << t << " " << j;
        std::set<std::pair<int32_t, int32_t>> pairs;
        for (const tn::csg::Chain& ch : c.chains)
            if (holds(ch.nodes, t)) pairs.insert({ch.a, ch.b});
        EXPECT_EQ(pairs.size(), 3u) << t;
    }
    const size_t nodes = c.nodes.size();
    c.triples();
    EXPECT_EQ(c.stats.triples, 2u);
    EXPECT_EQ(c.nodes.size(), nodes);
}

// Without the triple points two curves cross on a unit: the triangulation
// of that unit fails, the debug listing names the unit and each crossing
// pair, and the unit appends nothing.
TEST(CsgTriples, UnresolvedCrossingIsListedUnderDebug) {
    auto s = staged(kThreeSpheres);
    Csg& c = *s->csg;
    const kor_test::DiagnosticsScope csg_debug_on([](tn::Diagnostics& d) { d.csg_debug = true; });
    testing::internal::CaptureStderr();
    size_t failed = 0;
    std::vector<int32_t> tris, labels;
    for (const Csg::Unit& unit : c.units) {
        const size_t before = tris.size(), nodes = c.nodes.size(), pieces = c.stats.pieces;
        try {
            c.tessellate(unit, tris, labels);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cdt2d: two polygon edges cross");
            EXPECT_EQ(tris.size(), before);
            EXPECT_EQ(c.nodes.size(), nodes);
            EXPECT_EQ(c.stats.pieces, pieces);
            ++failed;
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GT(failed, 0u);
    const std::string unit_line(R"(\[csg-debug\] unit of patch \d+ \(1 patches, curved\): cdt2d: two polygon edges cross\n)");
    const std::string pair_line(R"(\[csg-debug\]   \d+-\d+ x \d+-\d+\n)");
    EXPECT_EQ(kor_test::re_search_all(err, unit_line).size(), failed) << err;
    EXPECT_GE(kor_test::re_search_all(err, pair_line).size(), failed) << err;
}

// Box faces without an edge-length cap sow nothing: their triangles join
// the nodes already there. A sphere half's pole row carries one node, and
// no triangle with two equal nodes (a sliver along the row) comes out,
// while the pole itself is reached.
TEST(CsgTessellate, PlanarUnitsSowNothingAndPoleRowsLeaveNoSliver) {
    auto s = staged(kOneSphereScene);
    Csg& c = *s->csg;
    size_t planar = 0, curved = 0;
    for (const Csg::Unit& unit : c.units) {
        const int32_t nodes = int32_t(c.nodes.size() / 3);
        std::vector<int32_t> tris, labels;
        c.tessellate(unit, tris, labels);
        ASSERT_FALSE(tris.empty());
        for (size_t t = 0; t < tris.size(); t += 3)
            EXPECT_TRUE(tris[t] != tris[t + 1] && tris[t + 1] != tris[t + 2] && tris[t] != tris[t + 2]);
        if (unit.planar) {
            ++planar;
            EXPECT_EQ(int32_t(c.nodes.size() / 3), nodes);
            continue;
        }
        ++curved;
        const tn::csg::Patch& p = c.patches[size_t(unit.patches[0])];
        for (int side : {0, 2}) {
            const tn::csg::Edge& pole = c.edges[size_t(p.edges[size_t(side)])];
            ASSERT_TRUE(pole.degenerate);
            EXPECT_TRUE(holds(tris, pole.nodes[0]));
        }
    }
    EXPECT_EQ(planar, 6u);
    EXPECT_EQ(curved, 2u);
}

// A piece with one label on both sides is counted but not kept: two
// overlapping spheres, the later one whole; with one tag for both, the
// later sphere's cap inside the earlier one (one piece: the cap lies in the
// sphere half facing the other) separates nothing.
TEST(CsgTessellate, PiecesWithEqualLabelsAreCountedNotKept) {
    tn::CsgSurfStats apart, same;
    const tn::Mesh a = tn::csg_surface(tn::load_shapes(two_spheres(2, 3), true, ""), {}, &apart);
    const tn::Mesh b = tn::csg_surface(tn::load_shapes(two_spheres(2, 2), true, ""), {}, &same);
    EXPECT_EQ(apart.pieces, same.pieces);
    EXPECT_EQ(apart.kept, same.kept + 1);
    for (size_t t = 0; t < b.tri_labels.size(); t += 2) EXPECT_NE(b.tri_labels[t], b.tri_labels[t + 1]);
    EXPECT_LT(b.tris.size(), a.tris.size());
}

// Near a sphere's pole the stretched plane overstates u lengths, and a wide
// plane triangle there lifts onto the sphere folded over. On every curved
// unit of three crossing spheres, each piece's triangles all face the same
// way against the sphere's radius (no fold), and no directed edge repeats
// within a piece (every edge pairs with its neighbour's reverse).
TEST(CsgTessellate, NoTriangleFoldsOverOnTheSphere) {
    auto s = staged(kThreeSpheres);
    Csg& c = *s->csg;
    c.triples();
    c.snap_triples();
    size_t checked = 0;
    for (const Csg::Unit& unit : c.units) {
        std::vector<int32_t> tris, labels;
        c.tessellate(unit, tris, labels);
        const tn::csg::Prim& prim = c.prims[size_t(c.patches[size_t(unit.patches[0])].prim)];
        if (unit.planar || prim.type != tn::csg::kSphere) continue;
        std::map<std::pair<int32_t, int32_t>, std::set<int>> facing;
        std::set<std::tuple<int32_t, int32_t, int32_t, int32_t>> directed;
        for (size_t t = 0; t < tris.size(); t += 3) {
            const std::pair<int32_t, int32_t> piece{labels[2 * (t / 3)], labels[2 * (t / 3) + 1]};
            const Vec3 a = c.node(tris[t]), b = c.node(tris[t + 1]), d = c.node(tris[t + 2]);
            const Vec3 radial = (a + b + d) * (1.0 / 3) - prim.a;
            facing[piece].insert(tn::sg::dot(tn::sg::cross(b - a, d - a), radial) > 0 ? 1 : -1);
            for (size_t k = 0; k < 3; ++k)
                EXPECT_TRUE(directed.insert({piece.first, piece.second, tris[t + k], tris[t + (k + 1) % 3]}).second);
            ++checked;
        }
        for (const auto& [piece, sides] : facing) EXPECT_EQ(sides.size(), 1u) << unit.patches[0];
    }
    EXPECT_GT(checked, 1000u);
}

}  // namespace
