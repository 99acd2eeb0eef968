// Distances from a point to a closed triangle: the squared distance for the
// fill of the constrained mode, the cell matching, the interface placement
// measure and the raster's band (`TriangleDistance` for many points a
// triangle); the closest point for mode remesh's surface fit.
#pragma once

#include <algorithm>

#include "pool/vec3.h"

namespace tn {

// Squared distance from p to the closed box with corners lo and hi (0 inside).
inline double point_box_distance2(const double p[3], const double lo[3], const double hi[3]) {
    double d2 = 0;
    for (int a = 0; a < 3; ++a) {
        const double below = lo[a] - p[a], above = p[a] - hi[a];
        const double d = below > 0 ? below : above > 0 ? above : 0.0;
        d2 += d * d;
    }
    return d2;
}

// Squared distance from points to the closed triangle a, b, c: the nearest
// of its three edges, or the plane when the point's foot lies inside (a
// degenerate triangle by its edges alone). What depends on the triangle
// alone is worked out once, for callers that measure many points.
struct TriangleDistance {
    const double* corner[3];
    Vec3 edge[3];     // corner[e + 1] - corner[e]
    double len2[3];   // |edge[e]|^2
    Vec3 n;           // (b - a) x (c - a)
    double n2;        // |n|^2

    TriangleDistance(const double a[3], const double b[3], const double c[3]) : corner{a, b, c} {
        for (int e = 0; e < 3; ++e) {
            edge[e] = sub(corner[(e + 1) % 3], corner[e]);
            len2[e] = dot(edge[e], edge[e]);
        }
        n = cross(sub(b, a), sub(c, a));
        n2 = dot(n, n);
    }

    double distance2(const double p[3]) const {
        double best = 1e300;
        for (int e = 0; e < 3; ++e) {
            const double* s = corner[e];
            const Vec3& d = edge[e];
            const Vec3 w = sub(p, s);
            double u = 0;
            if (len2[e] != 0) u = std::clamp(dot(w, d) / len2[e], 0.0, 1.0);
            Vec3 r;
            for (int k = 0; k < 3; ++k) r[k] = p[k] - s[k] - u * d[k];
            best = std::min(best, dot(r, r));
        }
        if (n2 > 0) {
            const double t = dot(sub(p, corner[0]), n);
            double q[3];
            for (int k = 0; k < 3; ++k) q[k] = p[k] - n[k] * t / n2;
            bool inside = true;
            for (int e = 0; e < 3 && inside; ++e) inside = dot(cross(edge[e], sub(q, corner[e])), n) >= 0;
            if (inside) best = std::min(best, t * t / n2);
        }
        return best;
    }
};

inline double point_triangle_distance2(const double p[3], const double a[3], const double b[3], const double c[3]) {
    return TriangleDistance(a, b, c).distance2(p);
}

// The point of the closed triangle a, b, c closest to p, found by which of
// the triangle's Voronoi regions (corner, edge, face) holds p; a degenerate
// triangle whose regions decide nothing gives a.
inline Vec3 closest_point_on_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const Vec3 bp = sub(p, b);
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return add(a, scale(ab, d1 / (d1 - d3)));
    const Vec3 cp = sub(p, c);
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return add(a, scale(ac, d2 / (d2 - d6)));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return add(b, scale(sub(c, b), w));
    }
    const double denom = va + vb + vc;
    if (!(denom != 0)) return a;
    return add(a, add(scale(ab, vb / denom), scale(ac, vc / denom)));
}

}  // namespace tn
