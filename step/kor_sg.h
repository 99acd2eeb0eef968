// The small geometry kernel shared by the STEP input and the exact CSG
// surfaces: parametric surfaces and curves as plain records selected by a
// kind code (no virtual functions), with point evaluation, point inversion
// and parameter ranges.
//
// B-splines are evaluated by the Cox-de Boor recurrence on the one knot span
// that holds the parameter (Piegl and Tiller, The NURBS Book, A2.1 / A2.2)
// into fixed buffers, so evaluation allocates nothing. Analytic kinds invert
// in closed form; B-spline surfaces start from the nearest point of a lazily
// filled 33 x 33 sample grid and refine by Gauss-Newton steps with central
// differences; surfaces of revolution search their meridian half-plane.
//
// Lengths are millimetres, angles radians. Nothing here reports an error:
// degenerate data yields defined values.
#pragma once

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "pool/vec3.h"

namespace tn::sg {

// Three doubles: a point or a vector (operators, dot, cross and norm from
// pool/vec3.h).
using Vec3 = tn::Vec3;
using tn::cross;
using tn::dot;
using tn::norm;

// a / |a| when |a| > 0, otherwise (0, 0, 0).
Vec3 unit(const Vec3& a);

// A placement: z is the main axis (axis of revolution, plane normal), x the
// direction of angle 0. Builders make the axes unit and perpendicular.
struct Frame {
    Vec3 origin{0, 0, 0};
    Vec3 x{1, 0, 0};
    Vec3 y{0, 1, 0};
    Vec3 z{0, 0, 1};
};

// Largest B-spline degree; the basis buffers hold kMaxDegree + 2 entries.
constexpr int kMaxDegree = 30;

// Knot span of t in a knot vector of n control points of degree p:
// n - 1 when t >= knots[n], p when t <= knots[p], else the binary search.
int knot_span(const std::vector<double>& knots, int n, int p, double t);

// The degree + 1 non-zero basis functions of span at t into N[0..degree];
// N[k] belongs to control point span - degree + k. degree <= kMaxDegree.
void basis(const std::vector<double>& knots, int degree, int span, double t, double* N);

struct Curve {
    enum Kind : int { None = 0, Line = 1, Circle = 2, Ellipse = 3, BSpline = 4, Polyline = 5 };

    int type = None;
    Frame frame;                 // placement of a circle or an ellipse
    Vec3 point{0, 0, 0};         // a point of a line
    Vec3 dir{1, 0, 0};           // unit direction of a line
    double r = 0;                // circle radius; ellipse semi-axis along frame.x
    double r2 = 0;               // ellipse semi-axis along frame.y
    int degree = 0;              // B-spline degree, 1..kMaxDegree
    std::vector<Vec3> ctrl;      // B-spline control points or polyline points
    std::vector<double> weights; // one per control point; empty = non-rational
    std::vector<double> knots;   // full knot vector, degree + n + 1 entries

    // C(t): line point + t dir; circle / ellipse at angle t; B-spline with t
    // clamped to its range; polyline with t = k at point k; none: point.
    Vec3 eval(double t) const;
    // Parameter of p: projection for lines, circles (in (-pi, pi]) and
    // ellipses; nearest sample then golden section for the others.
    double param(const Vec3& p) const;
    // B-spline [knots[degree], knots[n]]; polyline [0, n - 1]; circle and
    // ellipse [0, 2 pi]; line and none [-1e30, 1e30].
    void range(double& t0, double& t1) const;
};

struct Surf {
    enum Kind : int {
        None = 0, Plane = 1, Cylinder = 2, Cone = 3, Sphere = 4, Torus = 5,
        BSpline = 6, Revolution = 7, Extrusion = 8, PolarPlane = 9
    };
    // One entry of the inversion grid.
    struct Sample {
        double u, v;
        Vec3 p;
    };

    int type = None;
    Frame frame;                  // placement of kinds 1 to 5 and 9
    double r = 0;                 // radius; cone: radius at v = 0; torus: tube radius
    double R = 0;                 // torus: axis to tube centre
    double semi_angle = 0;        // cone half angle, radians
    int deg_u = 0, deg_v = 0;     // B-spline degrees
    int nu = 0, nv = 0;           // control points in u and v
    std::vector<Vec3> ctrl;       // u-major: point (i, j) is element i * nv + j
    std::vector<double> weights;  // same order; empty = non-rational
    std::vector<double> knots_u;  // deg_u + nu + 1 entries
    std::vector<double> knots_v;  // deg_v + nv + 1 entries
    std::shared_ptr<Curve> curve; // profile (revolution) or swept curve (extrusion)
    Vec3 axis_origin{0, 0, 0};    // a point of the axis of revolution
    Vec3 axis_dir{0, 0, 1};       // unit axis of revolution
    Vec3 dir{0, 0, 1};            // unit extrusion direction
    double umin = -1e30, umax = 1e30, vmin = -1e30, vmax = 1e30;
    bool periodic_u = false, periodic_v = false;
    double tol = 1e-9;            // pole tolerance of the inversion, mm
    // Inversion grid: empty until the first generic search, then 33 x 33
    // entries. Filled inside the otherwise read-only inv() without a lock:
    // one surface must not be inverted from two threads at once.
    mutable std::vector<Sample> samples;

    Vec3 eval(double u, double v) const;
    // Parameters (u, v) that place p on the surface: closed forms for the
    // analytic kinds, a search for the others (the nearest point found).
    // pole: p lies where the angle parameter is undefined. (gu, gv) is a
    // start guess tried when use_guess is set (search kinds only).
    // Changes: samples (the inversion grid, on first need).
    void inv(const Vec3& p, double& u, double& v, bool& pole, double gu, double gv, bool use_guess) const;

  private:
    Vec3 eval_bspline(double u, double v) const;
    void inv_revolution(const Vec3& p, double& u, double& v, bool& pole) const;
    void inv_search(const Vec3& p, double& u, double& v, double gu, double gv, bool use_guess) const;
    double refine(const Vec3& p, double& u, double& v) const;
};

}  // namespace tn::sg
