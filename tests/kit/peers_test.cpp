// The kit's Delaunay tetrahedralization against two independent builders on
// points in general position: CGAL's Delaunay_triangulation_3 and the
// Debian tetgen program.
#include <gtest/gtest.h>

#include <random>

#include "kit/support/kit_oracle.h"
#include "kit/tet_mesh.h"
#include "support/kor_test_support.h"

namespace {

using TetSet = std::vector<std::array<uint32_t, 4>>;

// Both tests draw random points from fixed seeds, have the kit and a peer each build the
// tetrahedra, and compare the finite ones as whole sets of vertex indices.
TetSet kit_tets(const std::vector<double>& xyz) {
    tn::TetMesh mesh = kor_test::delaunay(xyz);
    return kor_test::finite_tet_set(mesh);
}

TEST(Peers, SameTetsAsCgalDelaunay) {
    for (uint64_t seed : {101u, 202u}) {
        std::mt19937_64 rng(seed);
        const std::vector<double> xyz = kor_test::random_points(3000, rng);
        // Exact equality is a fair demand only because the Delaunay tetrahedralization is unique
        // when no five points are cospherical; with ties, two correct builders could differ.
        EXPECT_EQ(kit_tets(xyz), kor_test::cgal_delaunay_tets(xyz)) << "seed " << seed;
    }
}

TEST(Peers, SameTetsAsTetgen) {
    const std::filesystem::path tetgen = kor_test::system_file("/usr/bin/tetgen");
    KOR_REQUIRE_FILE(tetgen);
    std::mt19937_64 rng(303);
    const std::vector<double> xyz = kor_test::random_points(1500, rng);
    kor_test::ScratchDir dir;
    const kor_test::TetgenTets theirs = kor_test::tetgen_delaunay_tets(tetgen, xyz, dir.path());
    // Checked before the tets, so a failed run shows its error text, not a set mismatch.
    ASSERT_EQ(theirs.run.exit_code, 0) << theirs.run.err;
    ASSERT_EQ(theirs.corners, 4u);
    EXPECT_EQ(kit_tets(xyz), theirs.tets);
}

}  // namespace
