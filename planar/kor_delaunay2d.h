// Exact planar Delaunay triangulation inside a large frame triangle, and the
// filtered orientation test that every planar stage shares.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "kit/predicates.h"

namespace tn {

// Sign of the turn a -> b -> c: +1 when c lies left of the directed line from
// a to b, -1 right of it, 0 on it. Exact: a floating-point filter first, the
// kit's orient2d_exact when the filter cannot certify the sign.
inline int orient2d_filtered(double ax, double ay, double bx, double by, double cx, double cy) {
    const double l = (bx - ax) * (cy - ay);
    const double r = (by - ay) * (cx - ax);
    const double d = l - r;
    const double perm = std::fabs(l) + std::fabs(r);
    const double e = 3.3306690738754706e-16 * perm;
    // Below 1e-280 the products may have lost bits to underflow, where the
    // relative bound does not hold: the exact test decides.
    if (d != 0 && perm >= 1e-280) {
        if (d >= e) return 1;
        if (-d >= e) return -1;
    }
    return orient2d_exact(ax, ay, bx, by, cx, cy);
}

// The same on points stored as interleaved x, y.
inline int orient2d_filtered(const double* a, const double* b, const double* c) {
    return orient2d_filtered(a[0], a[1], b[0], b[1], c[0], c[1]);
}

// One Delaunay triangulation of n points plus the three frame vertices.
struct Delaunay {
    std::vector<double> pts;     // #(n + 3) x 2: the input points, then the frame vertices n, n + 1, n + 2
    std::vector<int32_t> tri;    // #slots x 3 point ids, counter-clockwise; after build: the output list
                                 // (with the frame: every slot, still aligned with adj)
    std::vector<int32_t> adj;    // #slots x 3: slot across the edge opposite corner k; -1 = none
    std::vector<uint8_t> alive;  // #slots: 1 = holds a triangle of the triangulation

    // Triangulates points (x0, y0, x1, y1, ...) by Bowyer-Watson insertion in
    // Morton order, discarding what the record held. tri then lists every
    // triangle (keep_frame) or those whose corners are all input points.
    // A point equal to an earlier one is skipped and is a corner of no
    // triangle. Throws std::runtime_error ("delaunay2d: ...") for a
    // coordinate that is not finite or a range whose frame overflows.
    void build(const std::vector<double>& points, bool keep_frame);
};

// Triangulates points into triangles (3 point ids each, counter-clockwise).
// keep_frame: every triangle, and points gains the three frame vertices
// (its size becomes 2n + 6); otherwise only the triangles among the input
// points, and points is unchanged. Changes: points (keep_frame).
void delaunay2d(std::vector<double>& points, std::vector<int>& triangles, bool keep_frame);

}  // namespace tn
