// Implicit points (a line meeting a plane, three planes meeting) against
// CGAL's exact constructions kernel: the signs of orient3D, of the order
// along each axis and of the projected orientations on every mix of kinds,
// and apapExplicit against CGAL's exact coordinates rounded to the nearest
// double (here with MPFR), on random, near-degenerate (a defining
// coordinate moved by one ulp) and exactly degenerate points.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/intersections.h>
#include <gmp.h>
#include <mpfr.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/generic_point.h"
#include "kit/kit_error.h"

namespace {

using K = CGAL::Exact_predicates_exact_constructions_kernel;
using P3 = K::Point_3;
using tn::genericPoint;

// One point built twice: by the kit and by CGAL.
struct Twin {
    genericPoint ours;
    P3 cgal;
};

using D3 = std::array<double, 3>;

P3 cgal_point(const D3& p) { return P3(p[0], p[1], p[2]); }
tn::explicitPoint3D kit_point(const D3& p) { return tn::explicitPoint3D(p[0], p[1], p[2]); }

Twin make_explicit(const D3& p) { return {kit_point(p), cgal_point(p)}; }

Twin make_lpi(tn::ImplicitTable& table, const D3& p, const D3& q, const D3& r, const D3& s, const D3& t) {
    const auto hit = CGAL::intersection(K::Line_3(cgal_point(p), cgal_point(q)),
                                        K::Plane_3(cgal_point(r), cgal_point(s), cgal_point(t)));
    const P3* x = hit ? boost::get<P3>(&*hit) : nullptr;
    EXPECT_NE(x, nullptr) << "CGAL finds no single crossing point";
    const tn::implicitPoint3D_LPI ours(table, kit_point(p), kit_point(q), kit_point(r), kit_point(s), kit_point(t));
    return {ours, x != nullptr ? *x : P3()};
}

Twin make_tpi(tn::ImplicitTable& table, const std::array<D3, 9>& v) {
    const K::Plane_3 a(cgal_point(v[0]), cgal_point(v[1]), cgal_point(v[2]));
    const K::Plane_3 b(cgal_point(v[3]), cgal_point(v[4]), cgal_point(v[5]));
    const K::Plane_3 c(cgal_point(v[6]), cgal_point(v[7]), cgal_point(v[8]));
    const auto hit = CGAL::intersection(a, b, c);
    const P3* x = hit ? boost::get<P3>(&*hit) : nullptr;
    EXPECT_NE(x, nullptr) << "CGAL finds no single meeting point";
    std::array<tn::explicitPoint3D, 9> e;
    for (int i = 0; i < 9; ++i) e[i] = kit_point(v[i]);
    const tn::implicitPoint3D_TPI ours(table, e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8]);
    return {ours, x != nullptr ? *x : P3()};
}

// An exact CGAL number rounded to the nearest double, ties to even, with the
// double format's subnormals.
template <class FT>
double round_nearest(const FT& exact) {
    mpq_t q;
    mpq_init(q);
    if constexpr (std::is_same_v<FT, mpq_class>)
        mpq_set(q, exact.get_mpq_t());
    else
        mpq_set(q, exact.mpq());
    const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    mpfr_t r;
    mpfr_init2(r, 53);
    mpfr_subnormalize(r, mpfr_set_q(r, q, MPFR_RNDN), MPFR_RNDN);
    const double v = mpfr_get_d(r, MPFR_RNDN);
    mpfr_clear(r);
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    mpq_clear(q);
    return v;
}

int sgn(CGAL::Sign s) { return int(s); }

// Bit-for-bit agreement of apapExplicit with CGAL's exact coordinates.
void expect_rounding(const Twin& t, const tn::ImplicitTable& table, const std::string& what) {
    const tn::explicitPoint3D a = t.ours.apapExplicit(table);
    const double want[3] = {round_nearest(CGAL::exact(t.cgal.x())), round_nearest(CGAL::exact(t.cgal.y())),
                            round_nearest(CGAL::exact(t.cgal.z()))};
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(std::memcmp(&a.xyz()[k], &want[k], sizeof(double)), 0)
            << what << " coordinate " << k << ": " << a.xyz()[k] << " vs " << want[k];
    const tn::explicitPoint3D again = t.ours.apapExplicit(table);
    EXPECT_EQ(std::memcmp(again.xyz(), a.xyz(), 3 * sizeof(double)), 0) << what;
}

// A pool per kind (0 explicit, 1 LPI, 2 TPI).
struct Pools {
    tn::ImplicitTable table;
    std::vector<Twin> kind[3];
};

// Every mix of kinds over the four positions of orient3D, three of the
// projections and two of the axis order, `per_mix` random picks each; the
// number of comparisons made goes to `compared`, exact zeros to `zeros`.
void compare_all_mixes(const Pools& pools, std::mt19937_64& rng, int per_mix, const std::string& set, long& compared,
                       long& zeros) {
    auto pick = [&](int kind) -> const Twin& {
        const auto& v = pools.kind[kind];
        return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
    };
    for (int mix = 0; mix < 81; ++mix) {
        const int k[4] = {mix % 3, mix / 3 % 3, mix / 9 % 3, mix / 27};
        for (int it = 0; it < per_mix; ++it) {
            const Twin &a = pick(k[0]), &b = pick(k[1]), &c = pick(k[2]), &d = pick(k[3]);
            const int ours = genericPoint::orient3D(a.ours, b.ours, c.ours, d.ours, pools.table);
            ASSERT_EQ(ours, sgn(CGAL::orientation(a.cgal, b.cgal, c.cgal, d.cgal)))
                << set << ": orient3D, kinds " << k[0] << k[1] << k[2] << k[3] << ", pick " << it;
            zeros += ours == 0;
            ++compared;
            if (mix < 27) {
                const K::Point_2 xy[3] = {{a.cgal.x(), a.cgal.y()}, {b.cgal.x(), b.cgal.y()}, {c.cgal.x(), c.cgal.y()}};
                const K::Point_2 yz[3] = {{a.cgal.y(), a.cgal.z()}, {b.cgal.y(), b.cgal.z()}, {c.cgal.y(), c.cgal.z()}};
                const K::Point_2 zx[3] = {{a.cgal.z(), a.cgal.x()}, {b.cgal.z(), b.cgal.x()}, {c.cgal.z(), c.cgal.x()}};
                ASSERT_EQ(genericPoint::orient2Dxy(a.ours, b.ours, c.ours, pools.table),
                          sgn(CGAL::orientation(xy[0], xy[1], xy[2])))
                    << set << ": orient2Dxy, kinds " << k[0] << k[1] << k[2];
                ASSERT_EQ(genericPoint::orient2Dyz(a.ours, b.ours, c.ours, pools.table),
                          sgn(CGAL::orientation(yz[0], yz[1], yz[2])))
                    << set << ": orient2Dyz, kinds " << k[0] << k[1] << k[2];
                ASSERT_EQ(genericPoint::orient2Dzx(a.ours, b.ours, c.ours, pools.table),
                          sgn(CGAL::orientation(zx[0], zx[1], zx[2])))
                    << set << ": orient2Dzx, kinds " << k[0] << k[1] << k[2];
                compared += 3;
            }
            if (mix < 9) {
                ASSERT_EQ(genericPoint::lessThanOnX(a.ours, b.ours, pools.table), sgn(CGAL::compare_x(a.cgal, b.cgal)))
                    << set << ": x order, kinds " << k[0] << k[1];
                ASSERT_EQ(genericPoint::lessThanOnY(a.ours, b.ours, pools.table), sgn(CGAL::compare_y(a.cgal, b.cgal)))
                    << set << ": y order, kinds " << k[0] << k[1];
                ASSERT_EQ(genericPoint::lessThanOnZ(a.ours, b.ours, pools.table), sgn(CGAL::compare_z(a.cgal, b.cgal)))
                    << set << ": z order, kinds " << k[0] << k[1];
                compared += 3;
            }
        }
    }
}

D3 random_point(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    return {u(rng), u(rng), u(rng)};
}

TEST(ImplicitPoints, RandomMixesAgreeWithCgal) {
    std::mt19937_64 rng(5101);
    Pools pools;
    for (int i = 0; i < 24; ++i) {
        pools.kind[0].push_back(make_explicit(random_point(rng)));
        pools.kind[1].push_back(make_lpi(pools.table, random_point(rng), random_point(rng), random_point(rng),
                                         random_point(rng), random_point(rng)));
        std::array<D3, 9> v;
        for (D3& p : v) p = random_point(rng);
        pools.kind[2].push_back(make_tpi(pools.table, v));
    }
    for (int kind = 1; kind < 3; ++kind)
        for (const Twin& t : pools.kind[kind]) expect_rounding(t, pools.table, "random");
    long compared = 0, zeros = 0;
    compare_all_mixes(pools, rng, 12, "random", compared, zeros);
    EXPECT_EQ(compared, 81 * 12 + 27 * 12 * 3 + 9 * 12 * 3);
}

// Random pools scaled by powers of two (signs and roundings scale exactly
// with them): small enough that the homogeneous coordinates leave the normal
// range or lose bits to underflow, large enough that they overflow, and
// explicit points far larger or smaller than the implicit ones, so that the
// filters' bounds meet their edges and hand over to the later stages.
TEST(ImplicitPoints, ScaledMixesAgreeWithCgal) {
    struct Scale {
        const char* name;
        double implicit_scale, explicit_scale;
    };
    const Scale scales[] = {{"all at 2^-250", 0x1p-250, 0x1p-250},     {"all at 2^-300", 0x1p-300, 0x1p-300},
                            {"all at 2^-340", 0x1p-340, 0x1p-340},     {"all at 2^+120", 0x1p120, 0x1p120},
                            {"all at 2^+160", 0x1p160, 0x1p160},       {"explicit at 2^+200", 1.0, 0x1p200},
                            {"explicit at 2^-200", 1.0, 0x1p-200},     {"implicit at 2^-90", 0x1p-90, 1.0}};
    std::mt19937_64 rng(5104);
    for (const Scale& sc : scales) {
        auto scaled = [&](double s) {
            D3 p = random_point(rng);
            for (double& c : p) c *= s;
            return p;
        };
        Pools pools;
        for (int i = 0; i < 16; ++i) {
            pools.kind[0].push_back(make_explicit(scaled(sc.explicit_scale)));
            const double s = sc.implicit_scale;
            pools.kind[1].push_back(make_lpi(pools.table, scaled(s), scaled(s), scaled(s), scaled(s), scaled(s)));
            std::array<D3, 9> v;
            for (D3& p : v) p = scaled(s);
            pools.kind[2].push_back(make_tpi(pools.table, v));
        }
        for (int kind = 1; kind < 3; ++kind)
            for (const Twin& t : pools.kind[kind]) expect_rounding(t, pools.table, sc.name);
        long compared = 0, zeros = 0;
        compare_all_mixes(pools, rng, 8, sc.name, compared, zeros);
        EXPECT_EQ(compared, 81 * 8 + 27 * 8 * 3 + 9 * 8 * 3) << sc.name;
    }
}

// Every point of the pools lies exactly on the plane z = x / 4 + y / 8 + 1/2
// (explicit points on a dyadic grid; LPI points with that plane; TPI points
// with it as one of their planes); the "nudged" pools move one defining
// coordinate by one ulp, so the points miss the plane by a hair.
TEST(ImplicitPoints, NearAndExactlyDegenerateMixesAgreeWithCgal) {
    std::mt19937_64 rng(5102);
    std::uniform_int_distribution<int> grid(-64, 64);
    auto on_plane = [&] {
        const double x = grid(rng) / 64.0, y = grid(rng) / 64.0;
        return D3{x, y, x / 4 + y / 8 + 0.5};
    };
    auto nudge = [&](D3 p) {
        const int k = std::uniform_int_distribution<int>(0, 2)(rng);
        p[k] = std::nextafter(p[k], rng() % 2 ? 2.0 : -2.0);
        return p;
    };
    for (bool nudged : {false, true}) {
        Pools pools;
        for (int i = 0; i < 24; ++i) {
            const bool move = nudged && i % 2 == 1;
            D3 e = on_plane();
            pools.kind[0].push_back(make_explicit(move ? nudge(e) : e));
            D3 r = on_plane(), s = on_plane(), t = on_plane();
            if (move) s = nudge(s);
            D3 above = random_point(rng), below = random_point(rng);
            above[2] += 3;
            below[2] -= 3;
            pools.kind[1].push_back(make_lpi(pools.table, above, below, r, s, t));
            std::array<D3, 9> v;
            for (D3& p : v) p = random_point(rng);
            v[0] = on_plane();
            v[1] = on_plane();
            v[2] = move ? nudge(on_plane()) : on_plane();
            pools.kind[2].push_back(make_tpi(pools.table, v));
        }
        const std::string set = nudged ? "nudged by 1 ulp" : "exactly coplanar";
        for (int kind = 1; kind < 3; ++kind)
            for (const Twin& t : pools.kind[kind]) expect_rounding(t, pools.table, set);
        long compared = 0, zeros = 0;
        compare_all_mixes(pools, rng, 12, set, compared, zeros);
        EXPECT_EQ(compared, 81 * 12 + 27 * 12 * 3 + 9 * 12 * 3);
        if (!nudged) EXPECT_EQ(zeros, 81 * 12) << "all on one plane: every orient3D is 0";
        else EXPECT_GT(zeros, 0);
        if (nudged) EXPECT_LT(zeros, 81 * 12);
    }
}

// Points that share a defining line or plane, as the recovery makes them:
// Steiner points of one segment AB (its line crossing axis planes), points
// where edges cross one triangle's plane, a TPI with that plane, the
// triangle's and the segment's corners; beside them the same points with a
// defining coordinate of B or of the triangle moved by one ulp. The exact
// zeros come from the definitions; every sign is CGAL's, also through a copy
// of the table (which evaluates the exact coordinates anew).
TEST(ImplicitPoints, PointsSharingALineOrPlaneAgreeWithCgal) {
    std::mt19937_64 rng(5103);
    auto nudge = [](D3 p) {
        p[1] = std::nextafter(p[1], 2.0);
        return p;
    };
    for (bool nudged : {false, true}) {
        Pools pools;
        const D3 a = random_point(rng), b = random_point(rng);
        const D3 r = random_point(rng), s = random_point(rng), t = random_point(rng);
        for (const D3& p : {a, b, r, s, t}) pools.kind[0].push_back(make_explicit(p));
        for (int i = 0; i < 6; ++i) {
            const int k = i % 3;
            const D3& other = nudged && i % 2 == 1 ? nudge(b) : b;
            D3 u{0, 0, 0}, v{0, 0, 0}, w{0, 0, 0};
            u[k] = v[k] = w[k] = 0.5 * a[k] + 0.5 * b[k] + 0.01 * i;
            v[(k + 1) % 3] = 1;
            w[(k + 2) % 3] = 1;
            pools.kind[1].push_back(make_lpi(pools.table, a, other, u, v, w));
            D3 above = random_point(rng), below = random_point(rng);
            above[2] += 3;
            below[2] -= 3;
            pools.kind[1].push_back(make_lpi(pools.table, above, below, r, nudged && i % 2 == 1 ? nudge(s) : s, t));
            std::array<D3, 9> planes;
            for (D3& p : planes) p = random_point(rng);
            planes[0] = r;
            planes[1] = s;
            planes[2] = t;
            pools.kind[2].push_back(make_tpi(pools.table, planes));
        }
        const std::string set = nudged ? "sharing a line or plane, nudged" : "sharing a line or plane";
        long compared = 0, zeros = 0;
        compare_all_mixes(pools, rng, 24, set, compared, zeros);
        EXPECT_GT(zeros, 0) << set;
        Pools copied;
        copied.table = pools.table;
        for (int kind = 0; kind < 3; ++kind) copied.kind[kind] = pools.kind[kind];
        compare_all_mixes(copied, rng, 8, set + ", copied table", compared, zeros);
        EXPECT_EQ(compared, 81 * 32 + 27 * 32 * 3 + 9 * 32 * 3);
    }
}

// A segment crossing z = 0 tested against z = 0, three axis planes meeting
// in a grid point: exact zeros and exact coordinates.
TEST(ImplicitPoints, AxisPlanesGiveExactZeros) {
    tn::ImplicitTable table;
    const tn::explicitPoint3D o(0, 0, 0), x(1, 0, 0), y(0, 1, 0), z(0, 0, 1), xy(1, 1, 0);
    const tn::implicitPoint3D_LPI cross(table, tn::explicitPoint3D(0.1, 0.3, 0.7), tn::explicitPoint3D(0.2, -0.1, -0.3),
                                        o, x, y);
    EXPECT_EQ(genericPoint::orient3D(cross, o, x, y, table), 0);
    EXPECT_EQ(genericPoint::orient3D(o, x, xy, cross, table), 0);
    EXPECT_EQ(genericPoint::orient3D(o, x, y, z, table), 1);
    EXPECT_NE(genericPoint::orient3D(cross, o, x, z, table), 0);
    EXPECT_EQ(cross.apapExplicit(table).Z(), 0.0);
    double ax, ay, az;
    cross.getApproxXYZCoordinates(ax, ay, az);
    EXPECT_NEAR(ax, 0.17, 1e-15);
    EXPECT_NEAR(ay, 0.02, 1e-15);

    // x = 0.375, y = -2, z = 5 as planes through three points each.
    const tn::implicitPoint3D_TPI corner(table, tn::explicitPoint3D(0.375, 0, 0), tn::explicitPoint3D(0.375, 1, 0),
                                         tn::explicitPoint3D(0.375, 0, 1), tn::explicitPoint3D(0, -2, 0),
                                         tn::explicitPoint3D(0, -2, 1), tn::explicitPoint3D(1, -2, 0),
                                         tn::explicitPoint3D(0, 0, 5), tn::explicitPoint3D(1, 0, 5),
                                         tn::explicitPoint3D(0, 1, 5));
    const tn::explicitPoint3D same(0.375, -2, 5);
    EXPECT_EQ(genericPoint::lessThanOnX(corner, same, table), 0);
    EXPECT_EQ(genericPoint::lessThanOnY(corner, same, table), 0);
    EXPECT_EQ(genericPoint::lessThanOnZ(same, corner, table), 0);
    EXPECT_EQ(genericPoint::lessThanOnX(corner, tn::explicitPoint3D(std::nextafter(0.375, 1.0), 0, 0), table), -1);
    EXPECT_EQ(genericPoint::orient2Dxy(corner, same, x, table), 0);
    const tn::explicitPoint3D r = corner.apapExplicit(table);
    EXPECT_EQ(r.X(), 0.375);
    EXPECT_EQ(r.Y(), -2.0);
    EXPECT_EQ(r.Z(), 5.0);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(sizeof(genericPoint), 32u);
}

// A point whose kind the kit does not know.
class OddPoint : public genericPoint {
public:
    OddPoint() {
        const double e[3] = {0, 0, 0};
        assignImplicit(Kind(7), 0, e);
    }
};

TEST(ImplicitPoints, RefusalsThroughTheHook) {
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* text;
    };
    tn::ImplicitTable table;
    const tn::explicitPoint3D o(0, 0, 0), x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    const tn::implicitPoint3D_LPI lpi(table, o, z, o, x, y);  // the origin
    const Case cases[] = {
        {"unknown kind", [] { double a, b, c; OddPoint().getApproxXYZCoordinates(a, b, c); },
         "cdt: genericPoint::getApproxXYZCoordinates - should not happen"},
        {"line in the plane", [&] { (void)tn::implicitPoint3D_LPI(table, o, x, o, x, y); },
         "cdt: implicitPoint3D_LPI - the line does not cross the plane in one point"},
        {"parallel planes", [&] { (void)tn::implicitPoint3D_TPI(table, o, x, y, z, tn::explicitPoint3D(1, 0, 1),
                                                          tn::explicitPoint3D(0, 1, 1), o, x, z); },
         "cdt: implicitPoint3D_TPI - the three planes do not meet in one point"},
        {"implicit defining point", [&] { (void)tn::implicitPoint3D_LPI(table, lpi, z, o, x, y); },
         "cdt: implicitPoint3D_LPI - the defining points must be explicit and finite"},
        {"NaN defining point", [&] { (void)tn::implicitPoint3D_LPI(table, tn::explicitPoint3D(NAN, 0, 0), z, o, x, y); },
         "cdt: implicitPoint3D_LPI - the defining points must be explicit and finite"},
        {"implicit point without its table", [&] { genericPoint::orient3D(lpi, x, y, z); },
         "cdt: genericPoint::orient3D - implicit points need the table that holds them"},
        {"point of another table", [&] { genericPoint::orient3D(lpi, x, y, z, tn::ImplicitTable{}); },
         "cdt: genericPoint - an implicit point that its table does not hold"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const tn::KitError& e) {
            EXPECT_STREQ(e.what(), c.text) << c.name;
        }
    }
    EXPECT_EQ(table.size(), 1u);  // refused points leave no entry
}

}  // namespace
