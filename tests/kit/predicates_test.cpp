// Sign conventions of the exact predicates, their exact zeros, and their
// agreement with CGAL's exact predicates on nearly degenerate inputs.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <cmath>
#include <random>

#include "kit/detail/filters.h"
#include "kit/generic_point.h"
#include "kit/kit_error.h"
#include "kit/predicates.h"

namespace {

using Epick = CGAL::Exact_predicates_inexact_constructions_kernel;

struct O3Case {
    const char* name;
    double p[12];
    int sign;
};

TEST(Predicates, Orient3dSignTable) {
    const O3Case cases[] = {
        {"right-handed unit tet", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, 1},
        {"left-handed unit tet", {0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1}, -1},
        {"coplanar", {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, 0},
        {"collinear", {0, 0, 0, 1, 1, 1, 2, 2, 2, 5, 0, 1}, 0},
        {"equal points", {1, 2, 3, 1, 2, 3, 0, 1, 0, 0, 0, 1}, 0},
        {"coplanar, far from origin", {1e15, 1e15, 1e15, 1e15 + 2, 1e15, 1e15, 1e15, 1e15 + 2, 1e15, 1e15 + 2, 1e15 + 2, 1e15}, 0},
        {"tiny tet", {0, 0, 0, 1e-300, 0, 0, 0, 1e-300, 0, 0, 0, 1e-300}, 1},
        {"signed zeros", {-0.0, 0.0, -0.0, 1, -0.0, 0, 0, 1, -0.0, 0, 0, 1}, 1},
    };
    for (const O3Case& c : cases) {
        const double* p = c.p;
        EXPECT_EQ(tn::orient3d_exact(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]), c.sign)
            << c.name;
        const tn::genericPoint a(p[0], p[1], p[2]), b(p[3], p[4], p[5]), cc(p[6], p[7], p[8]), d(p[9], p[10], p[11]);
        EXPECT_EQ(tn::genericPoint::orient3D(a, b, cc, d), c.sign) << c.name;
    }
}

TEST(Predicates, PlanarSignTable) {
    EXPECT_EQ(tn::orient2d_exact(0, 0, 1, 0, 0, 1), 1);   // counter-clockwise
    EXPECT_EQ(tn::orient2d_exact(1, 0, 0, 0, 0, 1), -1);
    EXPECT_EQ(tn::orient2d_exact(0, 0, 1, 1, 3, 3), 0);
    EXPECT_EQ(tn::incircle_exact(0, 0, 1, 0, 0, 1, 0.4, 0.4), 1);  // inside
    EXPECT_EQ(tn::incircle_exact(0, 0, 1, 0, 0, 1, 2, 2), -1);
    EXPECT_EQ(tn::incircle_exact(0, 0, 1, 0, 0, 1, 1, 1), 0);      // the fourth corner of the square
    EXPECT_EQ(tn::incircle_exact(0, 0, 0, 1, 1, 0, 0.4, 0.4), -1); // clockwise: sign flips
}

TEST(Predicates, InsphereFollowsTheKitOrientation) {
    // (0, e1, e2, e3) is right-handed: the kit orientation swaps two corners.
    const double o[3] = {0, 0, 0}, x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, z[3] = {0, 0, 1};
    const double in[3] = {0.25, 0.25, 0.25}, out[3] = {2, 2, 2}, on[3] = {1, 1, 1};
    ASSERT_LT(tn::orient3d(o, y, x, z), 0);
    EXPECT_EQ(tn::insphere_exact(o, y, x, z, in), 1);
    EXPECT_EQ(tn::insphere_exact(o, y, x, z, out), -1);
    EXPECT_EQ(tn::insphere_exact(o, y, x, z, on), 0);
    EXPECT_EQ(tn::insphere_exact(o, x, y, z, in), -1);
}

// Points 2^-45 off a plane or a sphere: the filter cannot decide, the exact
// path must agree with CGAL's exact predicates, and exact zeros stay 0.
TEST(Predicates, NearDegenerateAgreesWithCgal) {
    std::mt19937_64 rng(20261214);
    std::uniform_real_distribution<double> u(-1, 1);
    std::uniform_int_distribution<int> nudge(-2, 2);
    const double eps = std::ldexp(1.0, -45);
    int zeros = 0, sphere_zeros = 0;
    for (int it = 0; it < 3000; ++it) {
        double a[3], b[3], c[3], d[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = std::round(u(rng) * 64) / 64;
            b[k] = std::round(u(rng) * 64) / 64;
            c[k] = std::round(u(rng) * 64) / 64;
        }
        // d on the plane of a, b, c (exactly, for small dyadic s and t),
        // nudged by a few eps.
        const double s = std::round(u(rng) * 8) / 8, t = std::round(u(rng) * 8) / 8;
        for (int k = 0; k < 3; ++k) d[k] = a[k] + s * (b[k] - a[k]) + t * (c[k] - a[k]) + nudge(rng) * eps;
        const Epick::Point_3 pa(a[0], a[1], a[2]), pb(b[0], b[1], b[2]), pc(c[0], c[1], c[2]), pd(d[0], d[1], d[2]);
        const int ours = tn::orient3d(a, b, c, d);
        ASSERT_EQ(ours, int(CGAL::orientation(pa, pb, pc, pd))) << "iteration " << it;
        zeros += ours == 0;

        // e on the sphere of a lattice tet, nudged.
        const double q[5][3] = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2},
                                {2 + nudge(rng) * eps, 2 + nudge(rng) * eps, 0 + nudge(rng) * eps}};
        const Epick::Point_3 k0(q[0][0], q[0][1], q[0][2]), k1(q[1][0], q[1][1], q[1][2]),
            k2(q[2][0], q[2][1], q[2][2]), k3(q[3][0], q[3][1], q[3][2]), k4(q[4][0], q[4][1], q[4][2]);
        const int sphere = tn::insphere_exact(q[0], q[1], q[2], q[3], q[4]);
        ASSERT_EQ(sphere, -int(CGAL::side_of_oriented_sphere(k0, k1, k2, k3, k4))) << "iteration " << it;
        sphere_zeros += sphere == 0;
    }
    EXPECT_GT(zeros, 0);  // the exact zeros were exercised
    EXPECT_GT(sphere_zeros, 0);
}

// Points exactly on one plane (small integer combinations of two lattice
// directions from a lattice origin, the plane tilted, axis-parallel, far
// from the origin or tiny): inside, on and outside the circle of three of
// them as CGAL's exact coplanar test has it. Where the two directions are
// perpendicular, a rectangle's fourth corner is on the circle.
TEST(Predicates, CoplanarInCircleAgreesWithCgal) {
    struct Plane {
        const char* name;
        double o[3], u[3], v[3];
    };
    const Plane planes[] = {
        {"tilted", {0.5, -1.25, 2}, {1, 2, -1}, {1, 0, 1}},
        {"tilted, thin", {0, 0, 0}, {1, 1, 1}, {1, 1, 2}},
        {"axis-parallel z", {0, 0, 7}, {1, 0, 0}, {0, 1, 0}},
        {"axis-parallel x", {-3, 0, 0}, {0, 2, 1}, {0, -1, 3}},
        {"containing the z axis", {0, 0, 0}, {1, 1, 0}, {0, 0, 1}},
        {"far from the origin", {1e15, -1e15, 1e15}, {2, 4, -2}, {1, 0, 1}},
        {"tiny", {0x1p-40, 0, 0x1p-41}, {0x1p-50, 0x1p-49, -0x1p-50}, {0x1p-50, 0, 0x1p-50}},
    };
    std::mt19937_64 rng(20261218);
    std::uniform_int_distribution<int> coef(-6, 6);
    size_t compared = 0, on = 0, inside = 0, outside = 0;
    for (const Plane& pl : planes) {
        auto point = [&](int i, int j, double* out) {
            for (int k = 0; k < 3; ++k) out[k] = pl.o[k] + (i * pl.u[k] + j * pl.v[k]);
        };
        for (int it = 0; it < 3000; ++it) {
            int ij[8];
            for (int& x : ij) x = coef(rng);
            if (it % 3 == 0) {  // p the fourth corner of the rectangle (i0, j1), (i0, j3), (i4, j3)
                ij[2] = ij[0], ij[5] = ij[3];
                ij[6] = ij[4], ij[7] = ij[1];
            }
            double a[3], b[3], c[3], p[3];
            point(ij[0], ij[1], a), point(ij[2], ij[3], b), point(ij[4], ij[5], c), point(ij[6], ij[7], p);
            const Epick::Point_3 pa(a[0], a[1], a[2]), pb(b[0], b[1], b[2]), pc(c[0], c[1], c[2]), pp(p[0], p[1], p[2]);
            if (CGAL::collinear(pa, pb, pc)) continue;
            ASSERT_EQ(CGAL::orientation(pa, pb, pc, pp), CGAL::COPLANAR) << pl.name;
            const int ours = tn::detail::coplanar_incircle_exact(a, b, c, p);
            ASSERT_EQ(ours, int(CGAL::coplanar_side_of_bounded_circle(pa, pb, pc, pp))) << pl.name << ", iteration " << it;
            ++compared;
            on += ours == 0, inside += ours > 0, outside += ours < 0;
        }
    }
    EXPECT_GT(compared, 15000u);
    EXPECT_GT(on, 1000u);  // cocircular: the exact zeros were exercised
    EXPECT_GT(inside, 1000u);
    EXPECT_GT(outside, 1000u);
}

TEST(Predicates, ErrorHookPrefixesCdt) {
    try {
        tn::kit_error("something broke");
        FAIL() << "kit_error returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cdt: something broke");
    }
    // A hook that returns still ends in the exception.
    static int calls = 0;
    const tn::KitErrorHook old = tn::set_kit_error_hook([](const std::string&) { ++calls; });
    EXPECT_THROW(tn::kit_error("x"), std::runtime_error);
    EXPECT_EQ(calls, 1);
    tn::set_kit_error_hook(old);
}

}  // namespace
