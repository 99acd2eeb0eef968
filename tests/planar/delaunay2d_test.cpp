// The planar Delaunay triangulator against CGAL's Delaunay_triangulation_2,
// CGAL's exact predicates and GMP rationals, and the edge cases of its
// frame, insertion order and bad input.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "planar/detail/incircle2d.h"
#include "planar/kor_delaunay2d.h"
#include "planar/planar_oracle.h"

namespace {

using namespace planar_oracle;

// With the frame: 2n + 1 counter-clockwise triangles (n counting distinct
// points), every edge but the frame's on two triangles, empty circles.
void expect_framed(std::vector<double> xy, size_t distinct) {
    const int n = int(xy.size() / 2);
    std::vector<int> tris;
    tn::delaunay2d(xy, tris, true);
    ASSERT_EQ(xy.size(), size_t(2 * n + 6));
    ASSERT_EQ(tris.size(), 3 * (2 * distinct + 1));
    expect_manifold(xy, tris, {{n, n + 1}, {n + 1, n + 2}, {n, n + 2}});
    expect_empty_circles(xy, tris);
}

TEST(Delaunay2d, FramelessEqualsCgalAndFramedIsValid) {
    struct Case {
        const char* name;
        std::vector<double> xy;
    };
    std::vector<Case> cases = {{"uniform", uniform_points(3000, 7)},
                               {"clustered", clustered_points(3000, 8)},
                               {"uniform-wide", uniform_points(500, 9)}};
    for (double& v : cases[2].xy) v = 1e6 * v - 3e5;  // frame from the extent, not the unit size
    for (const char* rel : {"points/oneK.xyz", "points/kitten.xyz"}) {
        const auto path = kor_test::shared_data(rel);
        KOR_REQUIRE_FILE(path);
        cases.push_back({rel, projected_points(path.string())});
    }
    int compared = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> xy = c.xy;
        std::vector<int> tris;
        tn::delaunay2d(xy, tris, false);
        EXPECT_EQ(xy, c.xy);  // unchanged without the frame
        EXPECT_EQ(canonical(tris), cgal_without_frame_circles(c.xy));
        expect_framed(c.xy, c.xy.size() / 2);
        ++compared;
    }
    EXPECT_EQ(compared, 5);
}

// Lattices (every cell cocircular), points on one line nudged by an ulp,
// a circle's points with their last bits changed: the filters fail and the
// exact stages decide.
TEST(Delaunay2d, DegenerateSetsStayDelaunay) {
    std::vector<std::pair<std::string, std::vector<double>>> sets;
    std::vector<double> lattice;
    for (int j = 0; j < 30; ++j)
        for (int i = 0; i < 30; ++i) lattice.insert(lattice.end(), {0.1 * i, 0.1 * j});
    sets.emplace_back("lattice", lattice);
    std::vector<double> line;
    std::mt19937_64 rng(11);
    for (int i = 0; i < 300; ++i) {
        const double x = 1.0 + i / 300.0;
        double y = 0.5 * x + 0.25;
        for (int k = int(rng() % 3); k > 0; --k) y = std::nextafter(y, (rng() & 1) ? 2.0 : -2.0);
        line.insert(line.end(), {x, y});
    }
    sets.emplace_back("nearly collinear", line);
    std::vector<double> circle;
    for (int i = 0; i < 400; ++i) {
        double x = 10 + 3 * std::cos(0.0157 * i), y = -5 + 3 * std::sin(0.0157 * i);
        if (i % 2) x = std::nextafter(x, 100.0);
        circle.insert(circle.end(), {x, y});
    }
    circle.insert(circle.end(), {10, -5});
    sets.emplace_back("nearly cocircular", circle);
    for (const auto& [name, xy] : sets) {
        SCOPED_TRACE(name);
        expect_framed(xy, xy.size() / 2);
        std::vector<double> copy = xy;
        std::vector<int> tris;
        tn::delaunay2d(copy, tris, false);
        for (size_t t = 0; t < tris.size(); t += 3) ASSERT_EQ(orient(xy, tris[t], tris[t + 1], tris[t + 2]), 1);
        expect_empty_circles(xy, tris);
    }
}

// The in-circle determinant's sign in GMP rationals.
int rational_incircle(const double* a, const double* b, const double* c, const double* p) {
    const mpq_class ax = mpq_class(a[0]) - p[0], ay = mpq_class(a[1]) - p[1];
    const mpq_class bx = mpq_class(b[0]) - p[0], by = mpq_class(b[1]) - p[1];
    const mpq_class cx = mpq_class(c[0]) - p[0], cy = mpq_class(c[1]) - p[1];
    const mpq_class det = (ax * ax + ay * ay) * (bx * cy - by * cx) + (bx * bx + by * by) * (cx * ay - cy * ax) +
                          (cx * cx + cy * cy) * (ax * by - ay * bx);
    return sgn(det);
}

TEST(Delaunay2d, InCircleSignsEqualRationals) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> small(-4, 4), ulps(-1, 1);
    std::uniform_real_distribution<double> scale_exp(-250, 250);
    int compared = 0, on_circle = 0;
    for (int round = 0; round < 4000; ++round) {
        // Three corners of a lattice rectangle and a fourth point: the
        // last corner (exactly cocircular), that corner with one coordinate
        // moved by an ulp or two, or another lattice point; at scales from
        // 2^-250 to 2^250.
        const double s = std::ldexp(1.0, int(scale_exp(rng)));
        const int kind = round % 3;
        double pt[4][2] = {{0, 0}, {double(small(rng) + 5), 0}, {0, double(small(rng) + 5)}, {0, 0}};
        pt[3][0] = kind < 2 ? pt[1][0] : double(small(rng));
        pt[3][1] = kind < 2 ? pt[2][1] : double(small(rng));
        for (auto& q : pt)
            for (double& v : q) v = (v + 0.125) * s;
        if (kind == 1) {
            double& v = pt[size_t(rng() % 4)][rng() % 2];
            const int k = ulps(rng);
            for (int step = 0; step < std::abs(k) + 1; ++step) v = std::nextafter(v, k >= 0 ? 1e300 : -1e300);
        }
        if (tn::orient2d_exact(pt[0][0], pt[0][1], pt[1][0], pt[1][1], pt[2][0], pt[2][1]) <= 0) std::swap(pt[1], pt[2]);
        const int expected = rational_incircle(pt[0], pt[1], pt[2], pt[3]);
        on_circle += expected == 0;
        ASSERT_EQ(tn::planar_detail::incircle2d(pt[0], pt[1], pt[2], pt[3]), expected > 0 ? 1 : -1) << "round " << round;
        const int interval = tn::planar_detail::incircle_interval(pt[0], pt[1], pt[2], pt[3]);
        if (interval > 0) ASSERT_GT(expected, 0) << "round " << round;
        if (interval < 0) ASSERT_LE(expected, 0) << "round " << round;
        ASSERT_EQ(std::fegetround(), FE_TONEAREST);
        ++compared;
    }
    EXPECT_EQ(compared, 4000);
    EXPECT_GT(on_circle, 1000);  // the exact zero is well exercised
}

TEST(Delaunay2d, RoundingModeIsToNearestAfterEveryCall) {
    std::vector<double> xy;
    for (int j = 0; j < 12; ++j)
        for (int i = 0; i < 12; ++i) xy.insert(xy.end(), {double(i), double(j)});
    std::vector<int> tris;
    tn::delaunay2d(xy, tris, true);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

TEST(Delaunay2d, EdgeCases) {
    struct Case {
        const char* name;
        std::vector<double> xy;
        bool keep_frame;
        std::vector<Tri> expected;     // canonical triangles; empty: only count checked
        size_t triangles;              // expected count
        std::vector<double> frame;     // expected frame vertices (keep_frame)
    };
    const std::vector<Case> cases = {
        {"no points, frameless", {}, false, {}, 0, {}},
        {"no points", {}, true, {{0, 1, 2}}, 1, {-2000, -1000, 2000, -1000, 0, 2000}},
        {"one point, frameless", {3, 4}, false, {}, 0, {}},
        {"one point", {3, 4}, true, {}, 3, {3 - 2000, 4 - 1000, 3 + 2000, 4 - 1000, 3, 4 + 2000}},
        {"collinear, frameless", {0, 0, 1, 1, 2, 2, 3, 3, 5, 5}, false, {}, 0, {}},
        {"collinear", {0, 0, 1, 1, 2, 2, 3, 3, 5, 5}, true, {}, 11, {2.5 - 10000, 2.5 - 5000, 2.5 + 10000, 2.5 - 5000, 2.5, 2.5 + 10000}},
        {"extent at most 1: t 1000", {0, 0, 1, 0.5}, true, {}, 5, {0.5 - 2000, 0.25 - 1000, 0.5 + 2000, 0.25 - 1000, 0.5, 0.25 + 2000}},
        {"width 10: t 10000", {0, 0, 10, 3}, true, {}, 5, {5 - 20000, 1.5 - 10000, 5 + 20000, 1.5 - 10000, 5, 1.5 + 20000}},
        // Morton order 0, 1, 3, 2: (1, 1) arrives on the circle of (0, 1, 3)
        // and leaves the diagonal 1-3.
        {"square", {0, 0, 1, 0, 1, 1, 0, 1}, false, {{0, 1, 3}, {1, 2, 3}}, 2, {}},
        // Order 0, 1, 2, 4, 3: point 4 lands on the edge 1-2 (then a hull
        // edge); point 3 follows. The edge 1-2 goes.
        {"point on an edge", {0, 0, 4, 1, 1, 4, 4, 4, 2.5, 2.5}, false, {{0, 1, 4}, {0, 4, 2}, {1, 3, 4}, {2, 4, 3}}, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> xy = c.xy;
        std::vector<int> tris = {9, 9, 9};  // replaced
        tn::delaunay2d(xy, tris, c.keep_frame);
        EXPECT_EQ(tris.size(), 3 * c.triangles);
        if (!c.expected.empty()) EXPECT_EQ(canonical(tris), c.expected);
        if (c.keep_frame) {
            ASSERT_EQ(xy.size(), c.xy.size() + 6);
            EXPECT_EQ(std::vector<double>(xy.end() - 6, xy.end()), c.frame);
            const int n = int(c.xy.size() / 2);
            expect_manifold(xy, tris, {{n, n + 1}, {n + 1, n + 2}, {n, n + 2}});
        } else {
            EXPECT_EQ(xy, c.xy);
        }
    }
}

TEST(Delaunay2d, SameInputSameArrays) {
    for (const std::vector<double>& xy : {clustered_points(5000, 3), uniform_points(5000, 4)}) {
        tn::Delaunay a, b;
        a.build(xy, true);
        b.build(xy, true);
        EXPECT_EQ(a.tri, b.tri);
        EXPECT_EQ(a.pts, b.pts);
        a.build(xy, false);  // a rebuild discards the previous contents
        std::vector<double> copy = xy;
        std::vector<int> tris;
        tn::delaunay2d(copy, tris, false);
        EXPECT_EQ(a.tri, tris);
    }
}

// A repeated point is skipped: it is a corner of no triangle, and no
// triangle has zero area.
TEST(Delaunay2d, RepeatedPointsAreSkipped) {
    std::vector<double> xy = uniform_points(200, 12);
    for (int i : {3, 50, 50, 199}) xy.insert(xy.end(), {xy[2 * size_t(i)], xy[2 * size_t(i) + 1]});
    const int n = int(xy.size() / 2);
    expect_framed(xy, 200);
    std::vector<double> copy = xy;
    std::vector<int> tris;
    tn::delaunay2d(copy, tris, true);
    for (int v : tris) EXPECT_LT(v < n ? v : 0, 200) << "a repeat is a corner";
}

TEST(Delaunay2d, RefusesCoordinatesThatAreNotFinite) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::vector<double> xy;
        const char* message;
    } cases[] = {
        {{0, 0, 1, nan, 2, 2}, "delaunay2d: point 1 has a coordinate that is not a finite number"},
        {{0, 0, 1, 1, -inf, 2}, "delaunay2d: point 2 has a coordinate that is not a finite number"},
        {{-1e306, 0, 1e306, 1}, "delaunay2d: the points span too wide a range for the frame triangle"},
        {{-1.7e308, 0, 1.7e308, 1}, "delaunay2d: the points span too wide a range for the frame triangle"},
    };
    for (const auto& c : cases) {
        std::vector<double> xy = c.xy;
        std::vector<int> tris;
        try {
            tn::delaunay2d(xy, tris, true);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
