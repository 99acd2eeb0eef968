// Boundary faces to surfaces: face preparation, pinch splitting and the
// adjacency lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "inflate/detail/kor_inflate_surf.h"
#include "inflate/kor_inflate_region.h"
#include "lattice.h"

using namespace tn::infl;

namespace {

Face face(int32_t a, int32_t b, int32_t c) {
    Face f;
    f.node = {a, b, c};
    f.key = f.node;
    std::sort(f.key.begin(), f.key.end());
    return f;
}

}  // namespace

TEST(SplitPinches, TwoClosedSurfacesTouchingAtANodeGetOneCopy) {
    // Two tets sharing node 0 only, both in the region.
    tn::Mesh m;
    m.nodes = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0, 0, -1, 0, 0, 0, -1};
    m.tets = {0, 1, 2, 3, 0, 4, 6, 5};
    m.tet_labels = {1, 1};
    for (size_t t = 0; t < 2; ++t) ASSERT_GT(tet_volume(m.nodes.data(), &m.tets[4 * t]), 0);
    const auto nbr = tet_adjacency(m);
    std::vector<Face> faces = tet_boundary(m, {1, 1}, nbr);
    ASSERT_EQ(faces.size(), 8u);
    prepare_faces(faces);
    size_t copies = 0;
    const Surf s = split_pinches(faces, 7, copies);
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(s.orig, (std::vector<int32_t>{0, 0, 1, 2, 3, 4, 5, 6}));
    // Each sheet's faces use their own copy of node 0.
    for (size_t f = 0; f < faces.size(); ++f)
        for (int j = 0; j < 3; ++j) {
            const int32_t v = s.tri[3 * f + size_t(j)];
            EXPECT_EQ(s.orig[size_t(v)], faces[f].node[size_t(j)]);
            if (faces[f].node[size_t(j)] == 0) {
                const bool first = std::max({faces[f].key[0], faces[f].key[1], faces[f].key[2]}) <= 3;
                EXPECT_EQ(v, first ? 0 : 1);
            }
        }
}

TEST(SplitPinches, FacesMeetingAlongAnEdgeSplitIntoLinkedGroups) {
    // Three faces around edge (0, 1): no link across it, so node 0 and 1
    // each get one surface node per face; a closed tet surface keeps one.
    const std::vector<Face> fan = {face(0, 1, 2), face(1, 0, 3), face(0, 1, 4)};
    size_t copies = 0;
    Surf s = split_pinches(fan, 5, copies);
    EXPECT_EQ(copies, 4u);
    EXPECT_EQ(s.orig, (std::vector<int32_t>{0, 0, 0, 1, 1, 1, 2, 3, 4}));
    copies = 0;
    std::vector<Face> tet = {face(1, 2, 3), face(0, 3, 2), face(0, 1, 3), face(0, 2, 1)};
    prepare_faces(tet);
    s = split_pinches(tet, 4, copies);
    EXPECT_EQ(copies, 0u);
    EXPECT_EQ(s.orig, (std::vector<int32_t>{0, 1, 2, 3}));
    copies = 0;
    s = split_pinches({}, 10, copies);
    EXPECT_TRUE(s.orig.empty());
    EXPECT_TRUE(s.tri.empty());
}

TEST(PrepareFaces, ADuplicateFaceKeepsOneCopy) {
    std::vector<Face> f = {face(3, 1, 2), face(0, 1, 2), face(1, 3, 2), face(0, 1, 2)};
    prepare_faces(f);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].key, (std::array<int32_t, 3>{0, 1, 2}));
    EXPECT_EQ(f[1].key, (std::array<int32_t, 3>{1, 2, 3}));
}

TEST(BuildCsr, OneTriangleAndATetMatchABruteForceNeighbourSet) {
    const Csr c = build_csr(3, {2, 0, 1}, 3);
    EXPECT_EQ(c.row, (std::vector<int64_t>{0, 2, 4, 6}));
    EXPECT_EQ(c.col, (std::vector<int32_t>{1, 2, 0, 2, 0, 1}));
    // The tet graph of a lattice against a set of tet edges.
    const auto L = infl_test::make_lattice(3, 2, 2, [](int, int, int, int) { return 1; });
    const size_t nn = L.mesh.nodes.size() / 3;
    const Csr g = build_csr(nn, L.mesh.tets, 4);
    std::vector<std::vector<int32_t>> want(nn);
    for (size_t t = 0; t < L.mesh.tets.size() / 4; ++t)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                if (a != b) want[size_t(L.mesh.tets[4 * t + size_t(a)])].push_back(L.mesh.tets[4 * t + size_t(b)]);
    for (size_t i = 0; i < nn; ++i) {
        std::sort(want[i].begin(), want[i].end());
        want[i].erase(std::unique(want[i].begin(), want[i].end()), want[i].end());
        EXPECT_EQ(std::vector<int32_t>(g.col.begin() + g.row[i], g.col.begin() + g.row[i + 1]), want[i]);
    }
}

TEST(TetBoundary, LatticeRegionIsClosedAndOutward) {
    // A staircase region of a lattice: every edge on two faces and the
    // enclosed volume equal to the region's tet volume.
    const auto L = infl_test::make_lattice(5, 4, 3, [](int i, int j, int k, int p) { return i + j + k + p % 2 < 6; });
    const auto nbr = tet_adjacency(L.mesh);
    std::vector<uint8_t> region(L.mesh.tet_labels.begin(), L.mesh.tet_labels.end());
    const auto faces = tet_boundary(L.mesh, region, nbr);
    const auto c = infl_test::closure(L.mesh, faces);
    EXPECT_EQ(c.odd_edges, 0u);
    double tets = 0;
    for (size_t t = 0; t < region.size(); ++t)
        if (region[t]) tets += tet_volume(L.mesh.nodes.data(), &L.mesh.tets[4 * t]);
    EXPECT_GT(tets, 0);
    EXPECT_NEAR(c.volume, tets, 1e-9 * tets);
}
