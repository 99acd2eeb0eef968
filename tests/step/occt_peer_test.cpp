// The geometry kernel against OCCT's B-splines (Debian
// libocct-modeling-data-dev, a test peer only): the same points as
// Geom_BSplineSurface / Geom_BSplineCurve, and point inversion no worse
// than GeomAPI_ProjectPointOnSurf.
#include <gtest/gtest.h>

#include "step_test_util.h"

#ifdef KOR_HAVE_OCCT
#include <GeomAPI_ProjectPointOnSurf.hxx>
#include <Geom_BSplineCurve.hxx>
#include <Geom_BSplineSurface.hxx>
#include <TColStd_Array1OfInteger.hxx>
#include <TColStd_Array1OfReal.hxx>
#include <TColStd_Array2OfReal.hxx>
#include <TColgp_Array1OfPnt.hxx>
#include <TColgp_Array2OfPnt.hxx>
#include <gp_Pnt.hxx>
#endif

namespace {

using namespace step_test;

#ifdef KOR_HAVE_OCCT

// A full knot vector as OCCT's distinct knots and multiplicities.
void split_knots(const std::vector<double>& full, TColStd_Array1OfReal*& knots, TColStd_Array1OfInteger*& mults) {
    // Gathers neighbours that are exactly equal, so the knots must come in ascending order:
    // {0,0,0.5,1,1} becomes knots {0,0.5,1} with multiplicities {2,1,2}.
    std::vector<double> distinct;
    std::vector<int> count;
    for (double k : full) {
        if (!distinct.empty() && distinct.back() == k) ++count.back();
        else distinct.push_back(k), count.push_back(1);
    }
    // The sizes are known only after the count, so the arrays are made here and handed over
    // through the pointers. The caller owns both and must delete them.
    knots = new TColStd_Array1OfReal(1, int(distinct.size()));
    mults = new TColStd_Array1OfInteger(1, int(distinct.size()));
    for (size_t i = 0; i < distinct.size(); ++i) knots->SetValue(int(i) + 1, distinct[i]), mults->SetValue(int(i) + 1, count[i]);
}

// Builds OCCT's copy of one of our surfaces, so that both kernels evaluate the same poles, weights
// and knots.
Handle(Geom_BSplineSurface) occt_surface(const Surf& s) {
    TColgp_Array2OfPnt poles(1, s.nu, 1, s.nv);
    TColStd_Array2OfReal weights(1, s.nu, 1, s.nv);
    for (int i = 0; i < s.nu; ++i) {
        for (int j = 0; j < s.nv; ++j) {
            // Our net is one flat array in which v runs fastest, while OCCT's arrays count from 1:
            // pole (i,j) is ctrl[i * nv + j] here and (i+1, j+1) there.
            const Vec3& p = s.ctrl[size_t(i * s.nv + j)];
            poles.SetValue(i + 1, j + 1, gp_Pnt(p[0], p[1], p[2]));
            weights.SetValue(i + 1, j + 1, s.weights.empty() ? 1.0 : s.weights[size_t(i * s.nv + j)]);
        }
    }
    TColStd_Array1OfReal *ku, *kv;
    TColStd_Array1OfInteger *mu, *mv;
    split_knots(s.knots_u, ku, mu);
    split_knots(s.knots_v, kv, mv);
    // A surface without weights goes through the constructor without them, so the peer is
    // polynomial as well. The array of ones filled above is then not used.
    Handle(Geom_BSplineSurface) out =
        s.weights.empty() ? new Geom_BSplineSurface(poles, *ku, *kv, *mu, *mv, s.deg_u, s.deg_v)
                          : new Geom_BSplineSurface(poles, weights, *ku, *kv, *mu, *mv, s.deg_u, s.deg_v);
    // The constructor has copied the arrays into the surface, so the ones from split_knots can go.
    delete ku, delete kv, delete mu, delete mv;
    return out;
}

// The curve's counterpart of occt_surface, with the same shift to indices from 1 and the same
// choice between the two constructors.
Handle(Geom_BSplineCurve) occt_curve(const Curve& c) {
    const int n = int(c.ctrl.size());
    TColgp_Array1OfPnt poles(1, n);
    TColStd_Array1OfReal weights(1, n);
    for (int i = 0; i < n; ++i) {
        const Vec3& p = c.ctrl[size_t(i)];
        poles.SetValue(i + 1, gp_Pnt(p[0], p[1], p[2]));
        weights.SetValue(i + 1, c.weights.empty() ? 1.0 : c.weights[size_t(i)]);
    }
    TColStd_Array1OfReal* knots;
    TColStd_Array1OfInteger* mults;
    split_knots(c.knots, knots, mults);
    Handle(Geom_BSplineCurve) out = c.weights.empty() ? new Geom_BSplineCurve(poles, *knots, *mults, c.degree)
                                                      : new Geom_BSplineCurve(poles, weights, *knots, *mults, c.degree);
    delete knots, delete mults;
    return out;
}

Vec3 vec(const gp_Pnt& p) { return Vec3{p.X(), p.Y(), p.Z()}; }

// The floor of 1 turns the relative tolerance into an absolute one near the origin, where a
// relative one would shrink to nothing.
double max_abs(const Vec3& p) { return std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2]), 1.0}); }

TEST(SgOcct, BSplinePointsEqualOcct) {
    const std::vector<Reference>& cases = scipy_reference();
    // The cases are shared with the scipy comparison; without them there is nothing to evaluate,
    // and the test is skipped.
    KOR_SKIP_UNLESS(!cases.empty(), "python3 with scipy");
    size_t compared = 0;
    for (const Reference& ref : cases) {
        // Only one of the two handles is set for each case; the branch on is_surface below uses
        // that one.
        const Handle(Geom_BSplineSurface) surf = ref.is_surface ? occt_surface(ref.surf) : nullptr;
        const Handle(Geom_BSplineCurve) curve = ref.is_surface ? nullptr : occt_curve(ref.curve);
        for (size_t k = 0; k < ref.points.size(); ++k) {
            Vec3 ours, peer;
            if (ref.is_surface) {
                // Surface parameters are stored in pairs: point k has u at 2k and v at 2k + 1. A
                // curve has one parameter per point.
                const double u = ref.params[2 * k], v = ref.params[2 * k + 1];
                ours = ref.surf.eval(u, v);
                peer = vec(surf->Value(u, v));
            } else {
                ours = ref.curve.eval(ref.params[k]);
                peer = vec(curve->Value(ref.params[k]));
            }
            EXPECT_LE(dist(ours, peer), 1e-12 * max_abs(peer)) << k;
            ++compared;
        }
    }
    // Keeps the test from passing on a reference set that has shrunk to a few points.
    EXPECT_GE(compared, 400u);
}

// Points off a B-spline surface (along its normal, both sides): our
// inversion's distance is no worse than OCCT's projection + 1e-9 x scale.
TEST(SgOcct, InversionNoWorseThanProjection) {
    Surf rational = wavy_bspline(false);
    rational.weights.assign(rational.ctrl.size(), 1.0);
    // Every third weight leaves 1 for a value between 0.5 and 1.1: index 0 gets 0.5, index 3 gets
    // 0.8, index 9 gets 0.7. All stay positive, so the denominator cannot vanish.
    for (size_t k = 0; k < rational.weights.size(); k += 3) rational.weights[k] = 0.5 + 0.1 * double(k % 7);
    const Surf surfaces[] = {wavy_bspline(false), rational};
    size_t compared = 0;
    for (const Surf& s : surfaces) {
        const Handle(Geom_BSplineSurface) peer = occt_surface(s);
        GeomAPI_ProjectPointOnSurf projector;
        projector.Init(peer, s.umin, s.umax, s.vmin, s.vmax);
        const double scale = 12.8;  // the net's diagonal
        for (int i = 0; i < 12; ++i) {
            for (int j = 0; j < 10; ++j) {
                // The fractions 0.37 and 0.61 keep the samples inside the patch, from about 3% to
                // 95% of the u range, which leaves room for the steps of 1e-6 on either side.
                const double u = s.umin + (s.umax - s.umin) * (i + 0.37) / 12;
                const double v = s.vmin + (s.vmax - s.vmin) * (j + 0.61) / 10;
                // Central differences along u and v. They are not divided by the step, because
                // only the direction of their cross product is used.
                const Vec3 su = s.eval(u + 1e-6, v) - s.eval(u - 1e-6, v);
                const Vec3 sv = s.eval(u, v + 1e-6) - s.eval(u, v - 1e-6);
                // The sine changes sign from sample to sample, which puts points on both sides at
                // up to 0.4 from the surface. The first sample, with i and j both 0, lies on it.
                const double offset = 0.4 * std::sin(3.0 * i + 7.0 * j);
                const Vec3 p = s.eval(u, v) + tn::sg::unit(tn::sg::cross(su, sv)) * offset;
                double iu, iv;
                bool pole;
                s.inv(p, iu, iv, pole, 0, 0, false);
                // Distances are compared, not parameters: on a wavy surface another foot point can
                // be as near as the one the sample started from, or nearer.
                const double ours = dist(s.eval(iu, iv), p);
                projector.Perform(gp_Pnt(p[0], p[1], p[2]));
                // The projector has no lowest distance to give when it finds no solution.
                ASSERT_GT(projector.NbPoints(), 0);
                EXPECT_LE(ours, projector.LowerDistance() + 1e-9 * scale) << i << ", " << j;
                ++compared;
            }
        }
    }
    // 2 surfaces x 12 x 10 samples; a loop that ran short would show here.
    EXPECT_EQ(compared, 240u);
}

#else

// Stands in for the tests above when OCCT is absent, so that the run reports a skip instead of
// leaving the comparison out silently.
TEST(SgOcct, PeerPresent) { KOR_SKIP_UNLESS(false, "OCCT (libocct-modeling-data-dev)"); }

#endif

}  // namespace
