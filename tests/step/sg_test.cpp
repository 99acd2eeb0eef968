// The geometry kernel against scipy's B-splines, closed forms of the
// analytic kinds, point inversion round trips and the kernel's edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "step_test_util.h"

namespace {

using namespace step_test;
using tn::sg::Frame;
using tn::sg::Vec3;

// Angles here are in radians, and this is the half turn against which the wrap, pole and seam
// cases below are measured.
constexpr double kPi = std::numbers::pi;

// A tilted right-handed frame away from the origin.
Frame tilted_frame() {
    // The axes are orthonormal for any a and b, and z is the cross product of x and y, so the
    // frame stays right-handed. No axis lines up with the world axes and the origin is off zero,
    // so a formula that swaps components or forgets the origin gives a visibly different point.
    Frame f;
    f.origin = Vec3{1.5, -2.0, 0.75};
    const double a = 0.4, b = 0.9;
    f.x = Vec3{std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), -std::sin(b)};
    f.y = Vec3{-std::sin(a), std::cos(a), 0};
    f.z = tn::sg::cross(f.x, f.y);
    return f;
}

// o + a x + b y + c z, written out per component.
Vec3 in_frame(const Frame& f, double a, double b, double c) {
    // Spelling the sum out by component keeps the expected points independent of the kernel's own
    // frame arithmetic.
    Vec3 p;
    for (int k = 0; k < 3; ++k) p[k] = f.origin[k] + a * f.x[k] + b * f.y[k] + c * f.z[k];
    return p;
}

// The floor of 1.0 turns a relative tolerance into an absolute one near the origin: a point whose
// largest coordinate is 50 may be off by 5e-11 at a factor of 1e-12, while one at 0.01 still gets
// 1e-12 rather than a bound below rounding.
double max_abs(const Vec3& p) { return std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2]), 1.0}); }

// The reference points come from scipy through the test helper, and an empty list means they could
// not be had, so the test skips instead of passing without a comparison.
TEST(SgBSpline, CurvesAndSurfacesMatchScipy) {
    const std::vector<Reference>& cases = scipy_reference();
    KOR_SKIP_UNLESS(!cases.empty(), "python3 with scipy");
    size_t compared = 0, curves = 0, surfaces = 0, rational = 0;
    for (const Reference& ref : cases) {
        for (size_t k = 0; k < ref.points.size(); ++k) {
            // A surface case stores its parameters as interleaved u, v pairs, two per point, while
            // a curve case stores one per point, hence the different indexing.
            const Vec3 got = ref.is_surface ? ref.surf.eval(ref.params[2 * k], ref.params[2 * k + 1])
                                            : ref.curve.eval(ref.params[k]);
            EXPECT_LE(dist(got, ref.points[k]), 1e-12 * max_abs(ref.points[k]))
                << (ref.is_surface ? "surface" : "curve") << " point " << k;
            ++compared;
        }
        (ref.is_surface ? surfaces : curves) += 1;
        // An empty weight list marks a non-rational spline, so this counts the cases that carry
        // weights.
        rational += !(ref.is_surface ? ref.surf.weights : ref.curve.weights).empty();
    }
    // The exact totals guard the reference set itself: a case that is lost while being read would
    // otherwise shrink the coverage without a failure.
    EXPECT_EQ(curves, 5u);
    EXPECT_EQ(surfaces, 4u);
    EXPECT_EQ(rational, 5u);
    EXPECT_GE(compared, 400u);
}

TEST(SgBSpline, WeightsAllOneEqualNonRational) {
    const std::vector<Reference>& cases = scipy_reference();
    KOR_SKIP_UNLESS(!cases.empty(), "python3 with scipy");
    for (const Reference& ref : cases) {
        // Curves are left out, and so are surfaces that already carry weights, because replacing
        // those weights would change the shape.
        if (!ref.is_surface || !ref.surf.weights.empty()) continue;
        Surf ones = ref.surf;
        ones.weights.assign(ones.ctrl.size(), 1.0);
        for (size_t k = 0; k < ref.points.size(); ++k) {
            const double u = ref.params[2 * k], v = ref.params[2 * k + 1];
            // The comparison is exact on purpose: going through the rational path with unit
            // weights must give the same bits as the plain path.
            EXPECT_EQ(ones.eval(u, v), ref.surf.eval(u, v));
        }
    }
}

TEST(SgBSpline, PeriodicWrapsAndOpenClamps) {
    // Both surfaces cover u from 0 to 3. The periodic one repeats with period 3, the open one
    // holds its end value outside that range.
    const Surf periodic = wavy_bspline(true), open = wavy_bspline(false);
    for (double u : {0.3, 1.7, 2.9}) {
        for (double v : {0.0, 0.8, 2.0}) {
            const Vec3 p = periodic.eval(u, v);
            for (double q : {p[0], p[1], p[2]}) ASSERT_TRUE(std::isfinite(q));
            // Shifting by one period up and by two down covers wrapping from both sides. A small
            // tolerance is needed because reducing u + 3 back to u can round.
            EXPECT_LE(dist(periodic.eval(u + 3, v), p), 1e-12);
            EXPECT_LE(dist(periodic.eval(u - 6, v), p), 1e-12);
            // Clamping must land on exactly the end parameter, so equality holds bit for bit: u =
            // 1.7 becomes 4.7 and is read as 3, and -1.7 is read as 0.
            EXPECT_EQ(open.eval(u + 3, v), open.eval(3, v));
            EXPECT_EQ(open.eval(-u, v), open.eval(0, v));
        }
    }
}

TEST(SgBSpline, SpanAndBasisAtTheEnds) {
    // Seven knots are 4 control points + degree 2 + 1. The non-empty spans are index 2, from 0 to
    // 1, and index 3, from 1 to 2; the repeated end knots give only empty ones.
    const std::vector<double> k{0, 0, 0, 1, 2, 2, 2};  // quadratic, 4 control points
    // The end of the domain belongs to the last non-empty span. Taking the span that starts at 2.0
    // would give a zero-width interval and a division by zero in the basis. Values outside the
    // domain go to the nearest end span.
    EXPECT_EQ(tn::sg::knot_span(k, 4, 2, 2.0), 3);
    EXPECT_EQ(tn::sg::knot_span(k, 4, 2, 5.0), 3);
    EXPECT_EQ(tn::sg::knot_span(k, 4, 2, -1.0), 2);
    // Spans are half open, so an interior knot belongs to the span on its right: 1.0 gives 3,
    // while 0.999 still gives 2.
    EXPECT_EQ(tn::sg::knot_span(k, 4, 2, 1.0), 3);
    EXPECT_EQ(tn::sg::knot_span(k, 4, 2, 0.999), 2);
    double N[3];
    // For span 3 and degree 2, the three values belong to control points 1, 2 and 3.
    tn::sg::basis(k, 2, 3, 2.0, N);  // the last control point carries the end
    EXPECT_DOUBLE_EQ(N[0], 0);
    EXPECT_DOUBLE_EQ(N[1], 0);
    EXPECT_DOUBLE_EQ(N[2], 1);
    // At t = 0.5 these are 0.25, 0.5 x 2.5 / 2 = 0.625 and 0.125, which sum to 1 as basis
    // functions must.
    tn::sg::basis(k, 2, 2, 0.5, N);  // (1 - t)^2, t (4 - 3t) / 2, t^2 / 2 on [0, 1]
    EXPECT_DOUBLE_EQ(N[0], 0.25);
    EXPECT_DOUBLE_EQ(N[1], 0.625);
    EXPECT_DOUBLE_EQ(N[2], 0.125);
}

// Each analytic kind against its closed form in a tilted frame.
TEST(SgSurf, AnalyticKindsEqualClosedForms) {
    const Frame f = tilted_frame();
    // The same radii and half angle are set for every kind, so a kind that reads a field it has no
    // use for would miss its closed form.
    auto make = [&](int type) {
        Surf s;
        s.type = type;
        s.frame = f;
        s.r = 1.25, s.R = 3.0, s.semi_angle = 0.3;
        return s;
    };
    const double us[] = {-2.5, 0.0, 0.7, 3.0}, vs[] = {-1.2, 0.0, 0.4, 1.1};
    for (double u : us) {
        for (double v : vs) {
            const double c = std::cos(u), s = std::sin(u);
            // The cone's v is the height along the axis, not the length along the slant, so its
            // radius grows by tan(0.3) per unit of v. The polar plane uses v as radius and u as
            // angle, and a negative v lands on the opposite side of the centre.
            const double cone_r = 1.25 + v * std::tan(0.3);
            const struct {
                int type;
                Vec3 want;
            } rows[] = {
                {Surf::Plane, in_frame(f, u, v, 0)},
                {Surf::Cylinder, in_frame(f, 1.25 * c, 1.25 * s, v)},
                {Surf::Cone, in_frame(f, cone_r * c, cone_r * s, v)},
                {Surf::Sphere, in_frame(f, 1.25 * std::cos(v) * c, 1.25 * std::cos(v) * s, 1.25 * std::sin(v))},
                {Surf::Torus,
                 in_frame(f, (3 + 1.25 * std::cos(v)) * c, (3 + 1.25 * std::cos(v)) * s, 1.25 * std::sin(v))},
                {Surf::PolarPlane, in_frame(f, v * c, v * s, 0)},
                {Surf::None, f.origin},
            };
            for (const auto& row : rows)
                EXPECT_LE(dist(make(row.type).eval(u, v), row.want), 1e-13) << "kind " << row.type;
        }
    }
}

TEST(SgSurf, RevolutionAndExtrusionEqualClosedForms) {
    // A circle of radius 1 centred 3 along x in the xz plane, turned about z:
    // a torus of radii 3 and 1.
    auto profile = std::make_shared<Curve>();
    // The frame's y points along world z, so the profile angle v lifts the point by sin(v). The
    // revolution's axis is left at its default, which the expected torus takes to be the z axis
    // through the origin.
    profile->type = Curve::Circle;
    profile->frame.origin = Vec3{3, 0, 0};
    profile->frame.x = Vec3{1, 0, 0}, profile->frame.y = Vec3{0, 0, 1}, profile->frame.z = Vec3{0, -1, 0};
    profile->r = 1;
    Surf rev;
    rev.type = Surf::Revolution;
    rev.curve = profile;
    rev.umin = 0, rev.umax = 2 * kPi, rev.vmin = 0, rev.vmax = 2 * kPi;
    Surf ext;
    ext.type = Surf::Extrusion;
    ext.curve = profile;
    // The parameters change roles between the two kinds: the revolution turns by u and follows the
    // profile with v, whereas the extrusion follows the profile with u and moves along the
    // direction by v. As the direction has unit length, v is a distance and y and z each move by v
    // x sqrt(0.5).
    ext.dir = tn::sg::unit(Vec3{0, 1, 1});
    for (double u : {0.0, 0.9, 2.5, 4.0}) {
        for (double v : {0.0, 1.3, 3.0, 5.5}) {
            const Vec3 torus{(3 + std::cos(v)) * std::cos(u), (3 + std::cos(v)) * std::sin(u), std::sin(v)};
            EXPECT_LE(dist(rev.eval(u, v), torus), 1e-13);
            const double r = std::sqrt(0.5);
            const Vec3 swept{3 + std::cos(u), v * r, std::sin(u) + v * r};
            EXPECT_LE(dist(ext.eval(u, v), swept), 1e-13);
        }
    }
}

Surf analytic_surface(int type, double r, double R = 0, double semi = 0) {
    Surf s;
    s.type = type;
    s.frame = tilted_frame();
    s.r = r, s.R = R, s.semi_angle = semi;
    return s;
}

// A rational cubic with 5 control points and 5 + 3 + 1 = 9 knots. The fourfold end knots make it
// start and end exactly on the outer control points, which the curve test relies on.
std::shared_ptr<Curve> bspline_profile() {
    auto c = std::make_shared<Curve>();
    c->type = Curve::BSpline;
    c->degree = 3;
    c->knots = {0, 0, 0, 0, 0.5, 1, 1, 1, 1};
    c->ctrl = {Vec3{1, 0, -2}, Vec3{2, 0, -1}, Vec3{1.5, 0, 0}, Vec3{2.5, 0, 1}, Vec3{1, 0, 2}};
    c->weights = {1, 0.8, 1.3, 1, 1};
    return c;
}

// S(u, v) inverted back lands within 1e-9 x scale, for every kind away from
// seams and poles.
TEST(SgSurf, InversionRoundTrips) {
    std::vector<std::pair<std::string, Surf>> surfs = {
        {"plane", analytic_surface(Surf::Plane, 0)},
        {"cylinder", analytic_surface(Surf::Cylinder, 2)},
        {"cone", analytic_surface(Surf::Cone, 2, 0, 0.4)},
        {"sphere", analytic_surface(Surf::Sphere, 2)},
        {"torus", analytic_surface(Surf::Torus, 1, 3)},
        {"torus R < r", analytic_surface(Surf::Torus, 2, 0.5)},
        {"polar plane", analytic_surface(Surf::PolarPlane, 0)},
        {"bspline", wavy_bspline(false)},
    };
    Surf rational = wavy_bspline(false);
    rational.weights.assign(rational.ctrl.size(), 1.0);
    // Two unequal weights make the denominator vary over the surface, so the inversion has to cope
    // with a truly rational patch.
    rational.weights[7] = 2.5, rational.weights[12] = 0.4;
    surfs.push_back({"rational bspline", rational});
    Surf rev;
    rev.type = Surf::Revolution;
    rev.curve = bspline_profile();
    // The axis lies in the plane x = 0.5 and the profile keeps x at 1 or more, so the surface
    // stays clear of its axis and no sample is a pole.
    rev.axis_origin = Vec3{0.5, 0, 0};
    rev.axis_dir = tn::sg::unit(Vec3{0, 0.2, 1});
    rev.umin = 0, rev.umax = 2 * kPi, rev.vmin = 0, rev.vmax = 1;
    surfs.push_back({"revolution of a bspline", rev});
    Surf ext;
    ext.type = Surf::Extrusion;
    ext.curve = bspline_profile();
    ext.dir = Vec3{0, 1, 0};  // the profile lies in the plane y = 0
    ext.umin = 0, ext.umax = 1, ext.vmin = -5, ext.vmax = 5;
    surfs.push_back({"extrusion of a bspline", ext});
    auto ellipse = std::make_shared<Curve>();
    ellipse->type = Curve::Ellipse;
    ellipse->frame = tilted_frame();
    ellipse->r = 3, ellipse->r2 = 1.5;
    Surf ext_ellipse;
    ext_ellipse.type = Surf::Extrusion;
    ext_ellipse.curve = ellipse;
    ext_ellipse.dir = ellipse->frame.z;
    surfs.push_back({"extrusion of an ellipse", ext_ellipse});

    // Parameters in the interior of each box: fractions of [lo, hi] mapped
    // from a fixed table, angles inside (-pi, pi) and away from the poles.
    const double fu[] = {0.13, 0.37, 0.52, 0.71, 0.88}, fv[] = {0.21, 0.44, 0.6, 0.83};
    size_t compared = 0;
    for (auto& [name, s] : surfs) {
        const bool bspline_box = s.type == Surf::BSpline || s.type == Surf::Revolution;
        for (double a : fu) {
            for (double b : fv) {
                // The table gives u from about -2.07 to 2.13 and v from about -0.70 to 0.79, well
                // inside the sphere's poles at +-1.57. The cone's radius also stays positive
                // there.
                double u = -2.8 + 5.6 * a, v = -1.2 + 2.4 * b;  // angles
                if (bspline_box) u = s.umin + (s.umax - s.umin) * a, v = s.vmin + (s.vmax - s.vmin) * b;
                if (s.type == Surf::Revolution) u = -2.8 + 5.6 * a;
                if (s.type == Surf::Extrusion && s.curve->type == Curve::BSpline) u = a, v = -4 + 8 * b;
                // The last v is -2.8 + 5.6 x 0.83 = 1.848. For the torus with R = 0.5 and r = 2
                // the distance from the axis is then 0.5 + 2 cos(1.848), about -0.05, so that row
                // also inverts points just past the axis.
                if (s.type == Surf::Torus || (s.type == Surf::Extrusion && s.curve->type == Curve::Ellipse))
                    v = -2.8 + 5.6 * b;
                // A v of at least 0.2 keeps the polar plane away from its centre, where the angle
                // is undefined.
                if (s.type == Surf::PolarPlane || s.type == Surf::Plane) v = 0.2 + 3 * b;
                const Vec3 p = s.eval(u, v);
                double iu, iv;
                // Starting from true shows that the inversion clears the flag itself.
                bool pole = true;
                s.inv(p, iu, iv, pole, 0, 0, false);
                // Points are compared rather than parameters, because an angle may come back
                // shifted by a full turn and still be right.
                EXPECT_LE(dist(s.eval(iu, iv), p), 1e-9 * 10) << name << " at " << u << ", " << v;
                EXPECT_FALSE(pole) << name;
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, surfs.size() * 20);
}

// These are places where the angle is undefined or ambiguous. The trailing 0, 0, false means that
// no starting guess is supplied.
TEST(SgSurf, InversionEdgeCases) {
    const Surf sphere = analytic_surface(Surf::Sphere, 2);
    const Frame& f = sphere.frame;
    double u, v;
    bool pole;
    sphere.inv(in_frame(f, 0, 0, 2), u, v, pole, 0, 0, false);  // the north pole
    EXPECT_DOUBLE_EQ(v, kPi / 2);
    EXPECT_DOUBLE_EQ(u, 0);
    EXPECT_TRUE(pole);
    // A point off the surface is allowed: this one is at twice the radius and projects to the
    // equator at u = 0.
    sphere.inv(in_frame(f, 4, 0, 0), u, v, pole, 0, 0, false);  // radial projection
    EXPECT_NEAR(u, 0, 1e-15);
    EXPECT_NEAR(v, 0, 1e-15);
    EXPECT_FALSE(pole);

    // Cone: a point beyond the apex (r + z tan < 0) lies on the far nappe.
    const Surf cone = analytic_surface(Surf::Cone, 1, 0, kPi / 4);
    const Vec3 far = in_frame(f, 0.5, 0.2, -3);
    // The radius at height -3 is 1 - 3 = -2, and a negative radius flips the direction of u. The
    // angle therefore needs an extra half turn to put the evaluated point on the same side of the
    // axis as the given one.
    cone.inv(far, u, v, pole, 0, 0, false);
    EXPECT_NEAR(u, std::atan2(0.2, 0.5) + kPi, 1e-14);
    EXPECT_NEAR(v, -3, 1e-14);
    EXPECT_FALSE(pole);
    const Vec3 on = cone.eval(u, v) - f.origin, rel = far - f.origin;
    EXPECT_GT(tn::sg::dot(on, f.x) * 0.5 + tn::sg::dot(on, f.y) * 0.2, 0) << "same side of the axis";
    (void)rel;
    // At height -1 the radius is 1 - 1 = 0, so every angle gives the same point.
    cone.inv(in_frame(f, 0, 0, -1), u, v, pole, 0, 0, false);  // the apex
    EXPECT_TRUE(pole);

    // Torus R >= r: always atan2; R < r: a point beyond the axis gets + pi.
    const Surf fat = analytic_surface(Surf::Torus, 1, 3);
    // With R = 3 and r = 1 the distance from the axis never drops below 2, so no half turn is ever
    // due, even for a point this close to the axis.
    fat.inv(in_frame(f, -0.5, 0.1, 0.2), u, v, pole, 0, 0, false);
    EXPECT_DOUBLE_EQ(u, std::atan2(0.1, -0.5));
    const Surf spindle = analytic_surface(Surf::Torus, 2, 0.5);
    // Here 0.5 + 2 cos(2.6) is about -1.21, so the point appears at the angle 0.3 - pi, and adding
    // pi recovers u = 0.3.
    const Vec3 beyond = spindle.eval(0.3, 2.6);  // on the tube past the axis
    spindle.inv(beyond, u, v, pole, 0, 0, false);
    const Vec3 local = beyond - f.origin;
    EXPECT_NEAR(u, std::atan2(tn::sg::dot(local, f.y), tn::sg::dot(local, f.x)) + kPi, 1e-12);
    EXPECT_LE(dist(spindle.eval(u, v), beyond), 1e-12);
    EXPECT_FALSE(pole);

    const Surf disc = analytic_surface(Surf::PolarPlane, 0);
    disc.inv(f.origin, u, v, pole, 0, 0, false);
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(pole);

    Surf rev;
    rev.type = Surf::Revolution;
    rev.curve = bspline_profile();
    rev.vmin = 0, rev.vmax = 1;
    // A point on the axis is equally far from the profile at every turn, so u falls back to 0, but
    // v must still be a valid parameter of the profile.
    rev.inv(Vec3{0, 0, 0.5}, u, v, pole, 0, 0, false);
    EXPECT_EQ(u, 0);
    EXPECT_TRUE(pole);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 1);
}

// On the seam of a periodic surface the guess is kept when it refines to the
// same distance as the grid start.
TEST(SgSurf, GuessOnPeriodicSeamIsKept) {
    Surf s = wavy_bspline(true);
    // Make the net periodic in u: the last row repeats the first.
    for (int j = 0; j < s.nv; ++j) s.ctrl[(s.nu - 1) * s.nv + j] = s.ctrl[j];
    // The cached start grid depends on the control points, so it has to be dropped after the net
    // is edited, or the inversion would start from points of the old shape.
    s.samples.clear();
    const Vec3 seam = s.eval(0, 1.0);
    double u, v;
    bool pole;
    s.inv(seam, u, v, pole, 3.0, 1.0, true);
    // u = 0 and u = 3 are the same point, and returning exactly 3.0 shows that the guess won the
    // tie. This keeps a caller walking along the seam from jumping to the other side.
    EXPECT_EQ(u, 3.0);
    EXPECT_NEAR(v, 1.0, 1e-9);
    // The inversion fills the cache with a 33 by 33 grid, and a copy of the surface must carry it
    // along.
    EXPECT_EQ(s.samples.size(), 33u * 33u);
    const Surf copy = s;
    EXPECT_EQ(copy.samples.size(), 33u * 33u);
    s.inv(seam, u, v, pole, 0, 0, false);
    // Without a guess either side of the seam is a right answer, so only the point is checked.
    EXPECT_LE(dist(s.eval(u, v), seam), 1e-9);
}

TEST(SgSurf, KindZeroIsTheOrigin) {
    Surf s;
    s.frame.origin = Vec3{1, 2, 3};
    EXPECT_EQ(s.eval(5, -7), (Vec3{1, 2, 3}));
    Surf unknown;
    // A type outside the known kinds is treated like kind zero and gives the origin, here the
    // default one.
    unknown.type = 42;
    EXPECT_EQ(unknown.eval(1, 1), (Vec3{0, 0, 0}));
}

TEST(SgCurve, PolylineCircleLineAndRanges) {
    Curve poly;
    poly.type = Curve::Polyline;
    poly.ctrl = {Vec3{0, 0, 0}, Vec3{2, 0, 0}, Vec3{2, 4, 0}};
    EXPECT_EQ(poly.eval(-3), poly.ctrl[0]);
    EXPECT_EQ(poly.eval(7), poly.ctrl[2]);
    // The parameter counts segments: the whole part picks the segment and the fraction runs along
    // it. So 0.25 is a quarter of the first segment of length 2, and the middle of the second is
    // 1.5. Three points give the range 0 to 2, and values beyond it clamp.
    EXPECT_EQ(poly.eval(0.25), (Vec3{0.5, 0, 0}));
    EXPECT_NEAR(poly.param(Vec3{2, 2, 0}), 1.5, 1e-9);
    double a, b;
    poly.range(a, b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 2);

    Curve circle;
    circle.type = Curve::Circle;
    circle.frame = tilted_frame();
    circle.r = 2;
    for (double t : {-3.0, -1.0, 0.0, 2.0, 3.1, kPi}) {
        const double got = circle.param(circle.eval(t));
        // The angle must lie in (-pi, pi]. The half turn itself is among the samples because
        // rounding can push it to either side, and the remainder compares angles modulo a full
        // turn.
        EXPECT_GT(got, -kPi);
        EXPECT_LE(got, kPi);
        EXPECT_NEAR(std::remainder(got - t, 2 * kPi), 0, 1e-12);
    }
    circle.range(a, b);
    EXPECT_EQ(a, 0);
    EXPECT_DOUBLE_EQ(b, 2 * kPi);

    Curve line;
    line.type = Curve::Line;
    line.point = Vec3{1, 1, 1};
    // The direction has unit length, so the line's parameter is the signed distance from its
    // point.
    line.dir = tn::sg::unit(Vec3{1, 2, 2});
    EXPECT_NEAR(line.param(line.eval(-4.5)), -4.5, 1e-14);
    line.range(a, b);
    // A line has no ends, and +-1e30 are the finite bounds that stand for that.
    EXPECT_EQ(a, -1e30);
    EXPECT_EQ(b, 1e30);

    const std::shared_ptr<Curve> spline = bspline_profile();
    spline->range(a, b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_NEAR(spline->param(spline->eval(0.37)), 0.37, 1e-8);
    // Outside its range the spline clamps to its ends, which are exactly the outer control points.
    EXPECT_EQ(spline->eval(-1), spline->ctrl.front());
    EXPECT_EQ(spline->eval(2), spline->ctrl.back());
}

TEST(SgVector, UnitOfZeroAndOfThreeFourFive) {
    // The zero vector has no direction and must come back as zero, not as NaN from a division by
    // its length.
    EXPECT_EQ(tn::sg::unit(Vec3{0, 0, 0}), (Vec3{0, 0, 0}));
    const Vec3 u = tn::sg::unit(Vec3{0, 3, 4});
    EXPECT_DOUBLE_EQ(u[1], 0.6);
    EXPECT_DOUBLE_EQ(u[2], 0.8);
    EXPECT_EQ(u[0], 0);
}

}  // namespace
