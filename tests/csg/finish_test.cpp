// The exact surface's own helpers and the driver's contract: the crossing
// test against exact answers, the weld, the empty-surface refusal with the
// caller's statistics untouched, a null statistics pointer, and an extreme
// edge-length cap.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include <stdexcept>
#include <string>
#include <vector>

#include "csg/kor_csgsurf.h"
#include "csg_test_util.h"

namespace {

using csg_test::Csg;

// The segment (12, 12)-(12, 30) against c-d with c = (0.5 + i u, 0.5 + j u)
// (u = 2^-53) and d = (24, 24): whether they cross turns on the side of
// (12, 12) from the nearly collinear line c-d, where plain double
// orientations answer wrongly for about a third of the grid. The expected
// answers come from exact rationals.
TEST(CsgFinish, CrossingTestIsExact) {
    auto orient = [](const mpq_class* p, const mpq_class* q, const mpq_class* r) {
        const mpq_class d = (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]);
        return sgn(d);
    };
    auto exact = [&](const std::array<double, 8>& x) {
        std::array<mpq_class, 8> q;
        for (size_t k = 0; k < 8; ++k) q[k] = x[k];
        const int o1 = orient(&q[0], &q[2], &q[4]), o2 = orient(&q[0], &q[2], &q[6]);
        const int o3 = orient(&q[4], &q[6], &q[0]), o4 = orient(&q[4], &q[6], &q[2]);
        return o1 * o2 < 0 && o3 * o4 < 0;
    };
    const double u = std::ldexp(1.0, -53);
    size_t cases = 0, crossing = 0;
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 32; ++j) {
            const std::array<double, 8> x{12, 12, 12, 30, 0.5 + i * u, 0.5 + j * u, 24, 24};
            const bool want = exact(x);
            EXPECT_EQ(Csg::cross2(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]), want) << i << " " << j;
            EXPECT_EQ(Csg::cross2(x[4], x[5], x[6], x[7], x[0], x[1], x[2], x[3]), want) << i << " " << j;
            ++cases;
            crossing += want;
        }
    }
    EXPECT_EQ(cases, 1024u);
    EXPECT_GT(crossing, 0u);
    EXPECT_LT(crossing, cases);
    // touching at an end and collinear overlap are no crossings
    EXPECT_FALSE(Csg::cross2(0, 0, 2, 2, 2, 2, 3, 0));
    EXPECT_FALSE(Csg::cross2(0, 0, 2, 2, 1, 1, 3, 3));
}

TEST(CsgFinish, WeldMergesNodesAndDropsCollapsedAndRepeatedTriangles) {
    auto b = csg_test::set_up({csg_test::sphere({5, 5, 5}, 1)});
    Csg& c = *b->csg;
    const double e = c.eps / 4;
    for (const tn::sg::Vec3& p : std::vector<tn::sg::Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {e, 0, 0}, {1, e, 0}, {0, 1, 2 * e},
                                                           {5, 5, 5}})
        c.add(p);
    std::vector<int32_t> tris{3, 4, 5,    // the first: kept as given, on roots 0, 1, 2
                              2, 1, 0,    // the same three nodes reversed: dropped
                              0, 3, 1,    // 0 and 3 are one node: dropped
                              1, 2, 6};   // kept
    std::vector<int32_t> labels{1, 2, 3, 4, 5, 6, 7, 8};
    c.weld(tris, labels);
    EXPECT_EQ(tris, (std::vector<int32_t>{0, 1, 2, 1, 2, 6}));
    EXPECT_EQ(labels, (std::vector<int32_t>{1, 2, 7, 8}));
}

const std::string kOneSphere = R"({"Shapes":[{"Grid":{"Tag":1,"Size":[20,20,20]}},{"Sphere":{"Tag":2,"O":[10,10,10],"R":5}}]})";

TEST(CsgFinish, NullStatisticsGiveTheSameMesh) {
    const tn::ShapeScene scene = tn::load_shapes(kOneSphere, true, "");
    tn::CsgSurfStats stats;
    const tn::Mesh a = tn::csg_surface(scene, {}, &stats);
    const tn::Mesh b = tn::csg_surface(scene, {}, nullptr);
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.tris, b.tris);
    EXPECT_EQ(a.tri_labels, b.tri_labels);
    EXPECT_EQ(stats.triangles, a.tris.size() / 3);
    EXPECT_EQ(stats.nodes, a.nodes.size() / 3);
    EXPECT_EQ(stats.kept, 8u);   // six box faces and two sphere halves
}

TEST(CsgFinish, NoSeparatingPieceIsRefusedWithStatisticsUntouched) {
    tn::ShapeScene scene = tn::load_shapes(kOneSphere, true, "");
    scene.nlab = 0;   // no label to tell the sides apart
    tn::CsgSurfStats stats;
    stats.primitives = 77;
    try {
        tn::csg_surface(scene, {}, &stats);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "exact surface: no piece separates two labels");
    }
    EXPECT_EQ(stats.primitives, 77u);
    EXPECT_EQ(stats.pieces, 0u);
}

// Lattice counts: the plain quotients, and quotients beyond every integer
// type (an extreme edge-length cap) cut to at most 40,000 cells.
TEST(CsgFinish, LatticeCountsStayBounded) {
    EXPECT_EQ(Csg::lattice(10, 5, 1), std::make_pair(int64_t(10), int64_t(5)));
    EXPECT_EQ(Csg::lattice(0.5, 0.5, 1), std::make_pair(int64_t(1), int64_t(1)));
    // 300 x 300 -> 225 x 225 -> 168 x 168 (28,224 cells)
    EXPECT_EQ(Csg::lattice(300, 300, 1), std::make_pair(int64_t(168), int64_t(168)));
    for (double h : {1e-12, 1e-200, 1e-300}) {
        const auto [nx, ny] = Csg::lattice(31.4, 15.7, h);
        EXPECT_GE(nx, 1);
        EXPECT_GE(ny, 1);
        EXPECT_LE(nx * ny, 40000) << h;
        EXPECT_GT(nx * ny, 40000 * 9 / 16 / 2) << h;   // one 3/4 step below the cap at most, per axis
    }
}

}  // namespace
