// The planar in-circle test of the Delaunay triangulator: a static bound
// inline, then interval arithmetic under upward rounding, then the kit's
// incircle_exact.
#pragma once

#include <algorithm>
#include <cmath>

namespace tn::planar_detail {

// Sign of the in-circle determinant of p against the counter-clockwise a, b,
// c, evaluated in interval arithmetic under upward rounding: +1 when the
// lower bound is above 0 (p strictly inside), -1 when the upper bound is at
// most 0 (p outside or on the circle), 0 when the interval cannot tell.
// Coordinates are assumed finite with differences below 1e70 (no overflow).
// The calling thread's rounding mode is round-to-nearest again on return.
int incircle_interval(const double* a, const double* b, const double* c, const double* p);

// The stages after the static bound: incircle_interval (when the
// differences stay below 1e70), then the kit's incircle_exact.
int incircle2d_undecided(const double* a, const double* b, const double* c, const double* p, double m);

// +1 when p lies strictly inside the circle through the counter-clockwise
// a, b, c; -1 when it lies outside or on it. Exact.
inline int incircle2d(const double* a, const double* b, const double* c, const double* p) {
    const double ax = a[0] - p[0], ay = a[1] - p[1];
    const double bx = b[0] - p[0], by = b[1] - p[1];
    const double cx = c[0] - p[0], cy = c[1] - p[1];
    const double det = (ax * ax + ay * ay) * (bx * cy - by * cx) + (bx * bx + by * by) * (cx * ay - cy * ax) +
                       (cx * cx + cy * cy) * (ax * by - ay * bx);
    const double m = std::max(std::max(std::max(std::fabs(ax), std::fabs(ay)), std::max(std::fabs(bx), std::fabs(by))),
                              std::max(std::fabs(cx), std::fabs(cy)));
    // Below 1e-70 the bound could underflow (terms losing bits unseen);
    // above 1e70 it overflows: the later stages decide.
    if (m >= 1e-70 && m <= 1e70) {
        const double m2 = m * m;
        const double bound = 1.376676550535195e-14 * (m2 * m2);
        if (det > bound) return 1;
        if (-det > bound) return -1;
    }
    return incircle2d_undecided(a, b, c, p, m);
}

}  // namespace tn::planar_detail
