// The optimiser's tet measures against CGAL: dihedral angles, exact
// circumcentres, and the "[quality]" line.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Mesh_3/min_dihedral_angle.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "opt/detail/tet_quality.h"
#include "pool/vec3.h"
#include "opt_fixtures.h"

namespace {

using Epick = CGAL::Exact_predicates_inexact_constructions_kernel;
using Epeck = CGAL::Exact_predicates_exact_constructions_kernel;

// Corners are rows of p, so t.p[k] passes straight to the measures as a pointer to three doubles.
struct Tet {
    double p[4][3];
};

// Nothing here filters out flat tets, so TetCircum, which asserts success on each tet, depends on
// its seed giving none that tet_circum refuses.
std::vector<Tet> random_tets(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Tet> tets(n);
    for (Tet& t : tets)
        for (auto& q : t.p)
            for (double& x : q) x = u(rng);
    return tets;
}

// Four corners of the unit cube that span a tet, each coordinate moved by a
// few multiples of 2^-45.
std::vector<Tet> perturbed_lattice_tets(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> corner(0, 7), nudge(-3, 3);
    // Doubles near 1 are spaced 2^-52 or closer, so a shift of up to 3 * 2^-45 (about 8.5e-14) is
    // stored without being rounded away.
    const double eps = std::ldexp(1.0, -45);
    std::vector<Tet> tets;
    // Rejected picks add nothing, so the loop runs until n tets are accepted rather than for n
    // tries.
    while (tets.size() < n) {
        Tet t;
        int c[4];
        for (int k = 0; k < 4; ++k) c[k] = corner(rng);
        // Bit a of the corner number is the coordinate on axis a: corner 5, binary 101, is (1, 0,
        // 1) before the nudge.
        for (int k = 0; k < 4; ++k)
            for (int a = 0; a < 3; ++a) t.p[k][a] = ((c[k] >> a) & 1) + nudge(rng) * eps;
        // The flatness test uses the corners before the nudge. With integer coordinates the
        // determinant of a tet that passes is at least 1 in size, so its volume is at least about
        // 1/6 and the nudge cannot flatten it. A corner drawn twice is coplanar and is dropped
        // here too.
        const Epick::Point_3 q[4] = {{c[0] & 1, (c[0] >> 1) & 1, (c[0] >> 2) & 1},
                                     {c[1] & 1, (c[1] >> 1) & 1, (c[1] >> 2) & 1},
                                     {c[2] & 1, (c[2] >> 1) & 1, (c[2] >> 2) & 1},
                                     {c[3] & 1, (c[3] >> 1) & 1, (c[3] >> 2) & 1}};
        if (CGAL::orientation(q[0], q[1], q[2], q[3]) != CGAL::COPLANAR) tets.push_back(t);
    }
    return tets;
}

TEST(MinDihedral, EqualsCgalOnRandomAndPerturbedTets) {
    size_t compared = 0, acute = 0;
    std::vector<Tet> tets = random_tets(3000, 17);
    const std::vector<Tet> lattice = perturbed_lattice_tets(1000, 18);
    tets.insert(tets.end(), lattice.begin(), lattice.end());
    for (const Tet& t : tets) {
        const double ours = tn::qav_tet_min_dihedral(t.p[0], t.p[1], t.p[2], t.p[3]);
        EXPECT_NEAR(ours, kor_opt_test::cgal_min_dihedral(t.p[0], t.p[1], t.p[2], t.p[3]), 1e-9);
        ++compared;
        // Mesh_3's measure takes the smallest sine, which is the smallest
        // angle whenever no dihedral angle is above 90 degrees.
        double largest = 0;
        const Epick::Point_3 q[4] = {{t.p[0][0], t.p[0][1], t.p[0][2]},
                                     {t.p[1][0], t.p[1][1], t.p[1][2]},
                                     {t.p[2][0], t.p[2][1], t.p[2][2]},
                                     {t.p[3][0], t.p[3][1], t.p[3][2]}};
        // Each row is an edge followed by the two corners off it, the argument order
        // approximate_dihedral_angle takes.
        static constexpr int kEdges[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2},
                                             {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
        // CGAL's angle is signed by orientation, and the tets come in both orientations, hence the
        // absolute value.
        for (const auto& e : kEdges)
            largest = std::max(largest, std::fabs(CGAL::approximate_dihedral_angle(
                                            q[e[0]], q[e[1]], q[e[2]], q[e[3]])));
        // An angle of 170 degrees has the same sine as one of 10, so the smallest sine could pick
        // the wrong edge. Stopping at 89 instead of 90 keeps right angles that are slightly off
        // through rounding out of the comparison.
        if (largest < 89) {
            ++acute;
            EXPECT_NEAR(ours,
                        double(CGAL::Mesh_3::minimum_dihedral_angle(q[0], q[1], q[2], q[3], Epick())),
                        1e-9);
        }
    }
    EXPECT_EQ(compared, 4000u);
    // Guards against the filter above skipping nearly everything and the Mesh_3 comparison passing
    // without having been made.
    EXPECT_GT(acute, 50u);
}

TEST(MinDihedral, RegularDegenerateAndFlat) {
    // Alternate corners of a cube of side 2 form a regular tet: each edge is 2 * sqrt(2) and the
    // circumradius is sqrt(3), which gives the ratio sqrt(6) / 4, about 0.612.
    const double r[4][3] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
    EXPECT_NEAR(tn::qav_tet_min_dihedral(r[0], r[1], r[2], r[3]), std::acos(1.0 / 3) * 180 / M_PI,
                1e-12);
    EXPECT_NEAR(tn::qav_tet_min_dihedral(r[0], r[1], r[2], r[3]), 70.5288, 1e-4);
    EXPECT_NEAR(tn::radius_edge(r[0], r[1], r[2], r[3]), std::sqrt(6.0) / 4, 1e-15);

    const double line[4][3] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {5, 5, 5}};
    // All the normals of a collinear tet are zero. In the twelve-normal form below each cosine is
    // then 0 / 1e-300 = 0, and acos(0) is 90 degrees.
    EXPECT_EQ(tn::qav_tet_min_dihedral(line[0], line[1], line[2], line[3]), 90.0);
    EXPECT_EQ(tn::radius_edge(line[0], line[1], line[2], line[3]), 1e30);
    // Here the shortest edge is zero as well as the volume, and the result must still be 1e30, not
    // a NaN or infinity.
    const double twice[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    EXPECT_EQ(tn::radius_edge(twice[0], twice[1], twice[2], twice[3]), 1e30);

    // Coplanar in general position: angle 0, and usually a huge but finite
    // ratio because rounding leaves a tiny volume.
    const double flat[4][3] = {{0.1, 0.2, 0.3}, {1.3, 0.7, 1.9}, {0.4, 1.6, 2.2}, {1.6, 2.1, 3.8}};
    // The tolerance is loose because acos is steep near 1: a cosine one rounding step below 1
    // already gives about 1e-6 degrees.
    EXPECT_NEAR(tn::qav_tet_min_dihedral(flat[0], flat[1], flat[2], flat[3]), 0.0, 1e-5);
    const double ratio = tn::radius_edge(flat[0], flat[1], flat[2], flat[3]);
    // A lower bound alone also accepts 1e30, should the volume come out as exactly zero.
    EXPECT_GT(ratio, 1e6);
}

// The angle as first written: two fresh normals per edge, twelve in all.
double twelve_normal_min_dihedral(const double* const (&p)[4]) {
    static constexpr int kEdges[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2},
                                         {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
    // The smallest angle has the largest cosine, so the loop keeps a maximum, starting from the
    // lowest possible cosine, and acos is taken once at the end.
    double m = -1;
    for (const auto& row : kEdges) {
        // Both normals use the same edge vector and start point, so the angle between them is the
        // interior dihedral angle. For corners (0,0,0), (1,0,0), (0,1,0), (0,0,1) the first edge
        // gives (0,0,1) and (0,-1,0), whose dot product 0 means 90 degrees.
        const tn::Vec3 e = tn::sub(p[row[1]], p[row[0]]);
        const tn::Vec3 f = tn::cross(e, tn::sub(p[row[2]], p[row[0]]));
        const tn::Vec3 g = tn::cross(e, tn::sub(p[row[3]], p[row[0]]));
        // The 1e-300 turns 0 / 0 into 0 for zero normals and is lost in rounding for products of
        // ordinary size.
        m = std::max(m, tn::dot(f, g) / (tn::norm(f) * tn::norm(g) + 1e-300));
    }
    // Rounding can push a cosine just past 1, where acos would return NaN.
    return std::acos(std::clamp(m, -1.0, 1.0)) * 57.29577951308232;
}

// The optimiser's decisions compare these angles exactly, so sharing the
// normals between edges must not move a single bit: random, near-flat,
// coplanar, collinear, repeated-point and far-from-origin tets, each in all
// 24 corner orders.
TEST(MinDihedral, SameBitsAsTwelveNormalsInEveryCornerOrder) {
    std::vector<Tet> tets = random_tets(500, 31);
    const std::vector<Tet> lattice = perturbed_lattice_tets(300, 32);
    tets.insert(tets.end(), lattice.begin(), lattice.end());
    const std::vector<Tet> special = {
        {{{0.1, 0.2, 0.3}, {1.3, 0.7, 1.9}, {0.4, 1.6, 2.2}, {1.6, 2.1, 3.8}}},  // coplanar
        {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {5, 5, 5}}},                        // collinear
        {{{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 1, 0}}},                        // a repeated point
        {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},                        // one point
        {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, 0.3, 1e-12}}},                // a sliver
        {{{1e8, 1e8, 1e8}, {1e8 + 1, 1e8, 1e8}, {1e8, 1e8 + 1, 1e8}, {1e8, 1e8, 1e8 + 1}}},
        {{{-1, 0, 0}, {1, 0, 0}, {0, -1, 1e-9}, {0, 1, -1e-9}}},  // a kite: an angle near 180
    };
    tets.insert(tets.end(), special.begin(), special.end());
    size_t compared = 0;
    int order[4] = {0, 1, 2, 3};
    for (const Tet& t : tets) {
        // next_permutation reaches all 24 orders only when it starts from the sorted one.
        std::sort(order, order + 4);
        do {
            const double* const p[4] = {t.p[order[0]], t.p[order[1]], t.p[order[2]], t.p[order[3]]};
            const double ours = tn::qav_tet_min_dihedral(p[0], p[1], p[2], p[3]);
            const double reference = twelve_normal_min_dihedral(p);
            // Comparing bytes is stricter than ==, since it also tells 0.0 from -0.0. The count so
            // far divided by 24 is the tet's index in the list: 49 / 24 = 2, the third tet.
            ASSERT_EQ(std::memcmp(&ours, &reference, sizeof ours), 0)
                << ours << " against " << reference << " for tet " << compared / 24;
            ++compared;
        } while (std::next_permutation(order, order + 4));
    }
    EXPECT_EQ(compared, 24 * (800 + special.size()));
}

TEST(TetCircum, EqualsExactCircumcentre) {
    size_t compared = 0;
    for (const Tet& t : random_tets(2000, 23)) {
        double centre[3], r2;
        // This must be an ASSERT: centre and r2 are uninitialised, and a refused tet leaves them
        // so.
        ASSERT_TRUE(tn::tet_circum(t.p[0], t.p[1], t.p[2], t.p[3], centre, r2));
        const Epeck::Point_3 q[4] = {{t.p[0][0], t.p[0][1], t.p[0][2]},
                                     {t.p[1][0], t.p[1][1], t.p[1][2]},
                                     {t.p[2][0], t.p[2][1], t.p[2][2]},
                                     {t.p[3][0], t.p[3][1], t.p[3][2]}};
        // The double coordinates enter the exact kernel unchanged, so the reference is rounded
        // only by to_double.
        const Epeck::Point_3 c = CGAL::circumcenter(q[0], q[1], q[2], q[3]);
        // A nearly flat tet has a distant centre, so the allowed error grows with the radius, and
        // with its square for r2: a radius of 100 allows 1e-10 and 1e-8.
        const double scale = std::max(1.0, std::sqrt(r2));
        EXPECT_NEAR(centre[0], CGAL::to_double(c.x()), 1e-12 * scale);
        EXPECT_NEAR(centre[1], CGAL::to_double(c.y()), 1e-12 * scale);
        EXPECT_NEAR(centre[2], CGAL::to_double(c.z()), 1e-12 * scale);
        EXPECT_NEAR(r2, CGAL::to_double(CGAL::squared_distance(c, q[0])), 1e-12 * scale * scale);
        ++compared;
    }
    EXPECT_EQ(compared, 2000u);
    // A degenerate tet writes nothing.
    const double z[3] = {0, 0, 0};
    // The sevens are markers that show whether a refused call touched its outputs.
    double centre[3] = {7, 7, 7}, r2 = 7;
    EXPECT_FALSE(tn::tet_circum(z, z, z, z, centre, r2));
    EXPECT_EQ(centre[0], 7);
    EXPECT_EQ(r2, 7);
}

TEST(QualityReport, LineMatchesCgalAnglesAndEmptyForm) {
    tn::CoarseCDT m = kor_opt_test::delaunay_mesh(500, 31);
    // One exactly flat tet among them counts as degenerate.
    m.xyz.insert(m.xyz.end(), {3, 3, 3, 4, 3, 3, 3, 4, 3, 4, 4, 3});
    // Counted after the four points are appended, so n - 4 to n - 1 are exactly those points. They
    // are the corners of a unit square in the plane z = 3.
    const int32_t n = int32_t(m.num_points());
    m.tets.insert(m.tets.end(), {n - 4, n - 3, n - 2, n - 1});
    // Labels run parallel to the tets, so the added tet needs one as well.
    m.labels.push_back(1);
    const std::string log = kor_opt_test::capture_log([&] { tn::quality_report(m, "pre-opt"); });
    EXPECT_EQ(log, kor_opt_test::expected_quality_line("pre-opt", m.xyz, m.tets));
    // The newline in the pattern stops a count such as 10 from matching, and a count of 1 also
    // shows that no tet of the Delaunay mesh was counted as degenerate.
    EXPECT_NE(log.find("degenerate=1\n"), std::string::npos);

    tn::CoarseCDT empty;
    EXPECT_EQ(kor_opt_test::capture_log([&] { tn::quality_report(empty, "post-opt"); }),
              "[quality] post-opt empty\n");
}

}  // namespace
