// The interior fill lattice: the body-centred lattice in cube.off and in
// boxes built in code, the strict clearance, regions and holes, the hash
// keys far from the origin, and the point-to-triangle distance against
// CGAL's exact squared distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "meshio/kor_meshio.h"
#include "support/kor_test_support.h"
#include "surface/detail/fill_lattice.h"
#include "surface/kor_regions.h"
#include "surface_fixtures.h"
#include "surface_peer.h"

namespace {

using surface_fixtures::add_box;

struct Filled {
    std::vector<double> points;
    tn::CdtStats stats;
};

Filled fill(const tn::Mesh& m, double h) {
    Filled f;
    f.points = m.nodes;  // the surface vertices come first, as in the mode
    const tn::RegionLocator locator(m, {});
    tn::fill_interior(m, h, locator, f.points, f.stats);
    return f;
}

// Smallest distance from p to the faces of the box [lo, hi]^3 (p inside).
double box_clearance(const double* p, double lo, double hi) {
    double d = 1e300;
    for (int a = 0; a < 3; ++a) d = std::min({d, p[a] - lo, hi - p[a]});
    return d;
}

TEST(FillLattice, CubeOffHalfSpacing) {
    const auto path = kor_test::shared_data("surfaces/cube.off");
    KOR_REQUIRE_FILE(path);
    const tn::Mesh cube = tn::read_mesh(path.string());
    ASSERT_EQ(cube.nodes.size(), 24u);  // [-1, 1]^3
    const double h = 0.5;
    const Filled f = fill(cube, h);
    EXPECT_EQ(f.stats.interior_points, 91u);  // 4 x 4 x 4 + 3 x 3 x 3
    ASSERT_EQ(f.points.size(), 24u + 3 * 91u);
    for (size_t i = 24; i < f.points.size(); i += 3) EXPECT_GE(box_clearance(&f.points[i], -1, 1), h / 2 - 1e-5 * h);  // less the jitter
    // The first lattice point, with the jitter of n = 24 doubles.
    const uint64_t g = uint64_t(24) * 0x9e3779b97f4a7c15ull;
    const double a = 1e-5 * h;
    EXPECT_EQ(f.points[24], -0.75 + a * double((g >> 11) & 1023) / 1023);
    EXPECT_EQ(f.points[25], -0.75 + a * double((g >> 23) & 1023) / 1023);
    EXPECT_EQ(f.points[26], -0.75 + a * double((g >> 37) & 1023) / 1023);
    // Pass 1 starts at h + lo.
    EXPECT_NEAR(f.points[24 + 3 * 64], -0.5, 1e-5 * h);
}

TEST(FillLattice, EdgeCases) {
    struct Case {
        const char* name;
        double lo, hi, h;
        uint64_t points;
    } cases[] = {
        {"unit cube, h = 0.25", 0, 1, 0.25, 91},
        {"spacing 0 adds nothing", 0, 1, 0, 0},
        {"negative spacing adds nothing", 0, 1, -1, 0},
        {"NaN spacing adds nothing", 0, 1, std::nan(""), 0},
        // Pass 1 gives 0.5, 1.0 and not 1.5, the maximum: 3^3 + 2^3.
        {"a value equal to the maximum is not generated", 0, 1.5, 0.5, 27 + 8},
        // h = 1: one pass-0 point at 0.5, clearance 0.5 > 0.4; pass 1 none.
        {"one point", 0, 1, 1, 1},
        // h = 2.5: the first pass-0 value 1.25 is beyond [0, 1]: no point.
        {"spacing larger than the box", 0, 1, 2.5, 0},
    };
    for (const Case& c : cases) {
        tn::Mesh m;
        add_box(m, {c.lo, c.lo, c.lo}, {c.hi, c.hi, c.hi});
        EXPECT_EQ(fill(m, c.h).stats.interior_points, c.points) << c.name;
    }
}

TEST(FillLattice, StrictClearance) {
    // One triangle in the plane z = 0 (normal of length 64, so the distance
    // is exact) and points straight above its inside; r = 0.5 = 0.4 x 1.25.
    tn::Mesh m;
    m.nodes = {-4, -4, 0, 4, -4, 0, 0, 4, 0};
    m.tris = {0, 1, 2};
    const double r = 0.4 * 1.25;
    ASSERT_EQ(r, 0.5);
    const tn::TriangleHash hash = tn::build_triangle_hash(m, r);
    struct Case {
        const char* name;
        double p[3];
        bool close;
    } cases[] = {
        {"exactly r away is clear", {0, 0, 0.5}, false},
        {"exactly r below is clear", {0, 0, -0.5}, false},
        {"slightly closer is too close", {0, 0, 0.5 - 1e-9}, true},
        {"r from a corner is clear", {-4, -4.5, 0}, false},
        {"nearer a corner is too close", {-4, -4.25, 0.25}, true},
        {"far away", {30, 30, 30}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(tn::too_close(c.p, r, hash, m), c.close) << c.name;

    // A degenerate triangle (zero normal) still counts through its edges.
    tn::Mesh line;
    line.nodes = {0, 0, 0, 1, 0, 0, 2, 0, 0};
    line.tris = {0, 1, 2};
    const tn::TriangleHash lh = tn::build_triangle_hash(line, 0.5);
    const double near[3] = {1.5, 0.3, 0}, away[3] = {1.5, 0.5, 0};
    EXPECT_TRUE(tn::too_close(near, 0.5, lh, line));
    EXPECT_FALSE(tn::too_close(away, 0.5, lh, line));
}

TEST(FillLattice, OnlyInsideLabelledRegions) {
    // Two separate boxes: no point between them. A box with a box-shaped hole
    // (same label on both boundaries): no point in the hole.
    tn::Mesh two;
    add_box(two, {0, 0, 0}, {1, 1, 1});
    add_box(two, {5, 0, 0}, {6, 1, 1});
    const Filled f = fill(two, 1);
    EXPECT_EQ(f.stats.interior_points, 2u);
    for (size_t i = two.nodes.size(); i < f.points.size(); i += 3)
        EXPECT_TRUE(f.points[i] < 1 || f.points[i] > 5) << f.points[i];

    tn::Mesh hollow;
    add_box(hollow, {0, 0, 0}, {9, 9, 9}, false, 1, 0);
    add_box(hollow, {3, 3, 3}, {6, 6, 6}, false, 1, 0);
    const Filled g = fill(hollow, 1);
    ASSERT_GT(g.stats.interior_points, 0u);
    for (size_t i = hollow.nodes.size(); i < g.points.size(); i += 3) {
        const double* p = &g.points[i];
        const bool in_hole = p[0] > 3 && p[0] < 6 && p[1] > 3 && p[1] < 6 && p[2] > 3 && p[2] < 6;
        EXPECT_FALSE(in_hole) << p[0] << " " << p[1] << " " << p[2];
    }
    // Pass 0: half-integer points, 9^3 less the 3^3 in the hole (those 0.5
    // from its faces stay, 0.5 > 0.4). Pass 1: integer points 1..8 per axis,
    // less the 4^3 on the hole's faces (too close) or in it (label 0).
    EXPECT_EQ(g.stats.interior_points, uint64_t(9 * 9 * 9 - 3 * 3 * 3) + uint64_t(8 * 8 * 8 - 4 * 4 * 4));
}

TEST(FillLattice, TooLargeFillRefused) {
    tn::Mesh m;
    add_box(m, {0, 0, 0}, {100, 100, 100});
    EXPECT_GT(tn::fill_candidates(m, 1e-6), 1e24);
    try {
        fill(m, 1e-6);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cdt: the interior fill would be too large; use a larger --cdt-fill");
    }
}

TEST(FillLattice, FarFromTheOrigin) {
    // Cell indices beyond the 64-bit range saturate; in range they are floor(v / c).
    const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(tn::hash_cell(1e300, 1), big);
    EXPECT_EQ(tn::hash_cell(-1e300, 1), small);
    EXPECT_EQ(tn::hash_cell(std::nan(""), 1), 0);
    EXPECT_EQ(tn::hash_cell(-0.5, 1), -1);
    EXPECT_EQ(tn::hash_cell(7.9, 2), 3);
    EXPECT_EQ(tn::cell_key(1, 0, 0), 73856093u);
    EXPECT_EQ(tn::cell_key(-1, 0, 0), uint64_t(0) - 73856093u);  // the signed product's bits
    EXPECT_EQ(tn::cell_key(1, 1, 1), uint64_t(73856093) ^ 19349663u ^ 83492791u);

    // A box at 1e17, where adding h = 1 no longer moves a coordinate: the
    // lattice stops instead of looping; a box at 1e300 with h = 1e-300.
    tn::Mesh m;
    add_box(m, {1e17, 1e17, 1e17}, {1e17 + 16, 1e17 + 16, 1e17 + 16});
    const Filled f = fill(m, 1);
    EXPECT_LE(f.stats.interior_points, 2u);
    tn::Mesh huge;
    add_box(huge, {-1e300, -1e300, -1e300}, {1e300, 1e300, 1e300});
    EXPECT_THROW(fill(huge, 1e-300), std::runtime_error);
    const tn::TriangleHash hash = tn::build_triangle_hash(m, 1e-300);
    EXPECT_EQ(hash.keys, 1u);  // every corner in the saturated cell
}

TEST(FillLattice, PointTriangleDistanceMatchesCgal) {
    std::mt19937_64 rng(53);
    std::uniform_real_distribution<double> u(-1, 1);
    int compared = 0;
    for (int i = 0; i < 2000; ++i) {
        double p[3], a[3], b[3], c[3];
        for (double* v : {p, a, b, c})
            for (int k = 0; k < 3; ++k) v[k] = u(rng);
        if (i % 10 == 0)  // degenerate: c on the line a b
            for (int k = 0; k < 3; ++k) c[k] = a[k] + 2 * (b[k] - a[k]);
        if (i % 10 == 1)  // degenerate: a point triangle
            for (int k = 0; k < 3; ++k) b[k] = c[k] = a[k];
        const double exact = surface_peer::squared_distance(p, a, b, c);
        EXPECT_NEAR(tn::point_triangle_distance2(p, a, b, c), exact, 1e-12 * (1 + exact)) << i;
        ++compared;
    }
    EXPECT_EQ(compared, 2000);
}

}  // namespace
