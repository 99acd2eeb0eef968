// Exact geometric predicates on points given as doubles.
//
// Each predicate evaluates a floating-point filter first (Shewchuk-style
// error bound on the permanent of the determinant); when the filter cannot
// certify the sign, CGAL's interval arithmetic tries (it also certifies
// exact zeros of error-free evaluations), and only then is the determinant
// recomputed exactly on CGAL's exact floating-point numbers (Mpzf). The
// signs are exact: 0 means the configuration is exactly degenerate.
#pragma once

#include "kit/detail/filters.h"

namespace tn {

// Sign of det[p1 - p0, p2 - p0, p3 - p0]; 0 only when the points are coplanar.
int orient3d_exact(double p0x, double p0y, double p0z, double p1x, double p1y, double p1z,
                   double p2x, double p2y, double p2z, double p3x, double p3y, double p3z);

// Sign of (a - c) x (b - c): positive when a, b, c turn counter-clockwise.
int orient2d_exact(double ax, double ay, double bx, double by, double cx, double cy);

// Positive when d lies strictly inside the circle through the
// counter-clockwise a, b, c; negative outside; 0 on it.
int incircle_exact(double ax, double ay, double bx, double by, double cx, double cy,
                   double dx, double dy);

// Sign of the lifted determinant of a, b, c, d, e: for a tet (a, b, c, d) in
// the kit's orientation (orient3d_exact(a, b, c, d) < 0) positive when e lies
// strictly inside its circumsphere, negative outside, 0 on it. The sign flips
// with the tet's orientation.
int insphere_exact(const double* a, const double* b, const double* c, const double* d,
                   const double* e);

// Pointer forms used inside the kit (three doubles per point), inline: the
// filter decides nearly every call of the hot loops.
inline int orient3d(const double* a, const double* b, const double* c, const double* d) {
    return detail::orient3d_fast(a, b, c, d);
}
inline int orient2d(const double* a, const double* b, const double* c) {
    const int s = detail::orient2d_filter(a, b, c);
    return s != 0 ? s : detail::orient2d_exact_slow(a, b, c);
}

}  // namespace tn
