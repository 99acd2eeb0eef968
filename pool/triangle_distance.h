// Squared distance from a point to a closed triangle, for the fill of the
// constrained mode, the cell matching and the interface placement measure.
#pragma once

#include <algorithm>

#include "pool/vec3.h"

namespace tn {

// Squared distance from p to the closed triangle a, b, c: the nearest of
// its three edges, or the plane when p's foot lies inside (a degenerate
// triangle by its edges alone).
inline double point_triangle_distance2(const double p[3], const double a[3], const double b[3], const double c[3]) {
    const double* corner[3] = {a, b, c};
    double best = 1e300;
    for (int e = 0; e < 3; ++e) {
        const double* s = corner[e];
        const Vec3 d = sub(corner[(e + 1) % 3], s), w = sub(p, s);
        const double len2 = dot(d, d);
        double u = 0;
        if (len2 != 0) u = std::clamp(dot(w, d) / len2, 0.0, 1.0);
        Vec3 r;
        for (int k = 0; k < 3; ++k) r[k] = p[k] - s[k] - u * d[k];
        best = std::min(best, dot(r, r));
    }
    const Vec3 n = cross(sub(b, a), sub(c, a));
    const double n2 = dot(n, n);
    if (n2 > 0) {
        const double t = dot(sub(p, a), n);
        double q[3];
        for (int k = 0; k < 3; ++k) q[k] = p[k] - n[k] * t / n2;
        bool inside = true;
        for (int e = 0; e < 3 && inside; ++e) {
            const Vec3 side = sub(corner[(e + 1) % 3], corner[e]);
            inside = dot(cross(side, sub(q, corner[e])), n) >= 0;
        }
        if (inside) best = std::min(best, t * t / n2);
    }
    return best;
}

}  // namespace tn
