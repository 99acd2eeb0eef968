// The planar in-circle test of the Delaunay triangulator and its interval
// stage.
#pragma once

namespace tn::planar_detail {

// +1 when p lies strictly inside the circle through the counter-clockwise
// a, b, c; -1 when it lies outside or on it. Exact: a static bound, then
// incircle_interval, then the kit's incircle_exact.
int incircle2d(const double* a, const double* b, const double* c, const double* p);

// Sign of the in-circle determinant of p against the counter-clockwise a, b,
// c, evaluated in interval arithmetic under upward rounding: +1 when the
// lower bound is above 0 (p strictly inside), -1 when the upper bound is at
// most 0 (p outside or on the circle), 0 when the interval cannot tell.
// Coordinates are assumed finite with differences below 1e70 (no overflow).
// The calling thread's rounding mode is round-to-nearest again on return.
int incircle_interval(const double* a, const double* b, const double* c, const double* p);

}  // namespace tn::planar_detail
