// Squared distance from a point to a closed triangle, for the fill of the
// constrained mode, the cell matching and the interface placement measure.
#pragma once

#include <algorithm>

namespace tn {

// Squared distance from p to the closed triangle a, b, c: the nearest of
// its three edges, or the plane when p's foot lies inside (a degenerate
// triangle by its edges alone).
inline double point_triangle_distance2(const double p[3], const double a[3], const double b[3], const double c[3]) {
    auto dot = [](const double u[3], const double v[3]) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    auto sub = [](const double u[3], const double v[3], double out[3]) {
        for (int k = 0; k < 3; ++k) out[k] = u[k] - v[k];
    };
    auto cross = [](const double u[3], const double v[3], double out[3]) {
        out[0] = u[1] * v[2] - u[2] * v[1];
        out[1] = u[2] * v[0] - u[0] * v[2];
        out[2] = u[0] * v[1] - u[1] * v[0];
    };
    const double* corner[3] = {a, b, c};
    double best = 1e300;
    for (int e = 0; e < 3; ++e) {
        const double* s = corner[e];
        const double* t = corner[(e + 1) % 3];
        double d[3], w[3];
        sub(t, s, d);
        sub(p, s, w);
        const double len2 = dot(d, d);
        double u = 0;
        if (len2 != 0) u = std::clamp(dot(w, d) / len2, 0.0, 1.0);
        double r[3];
        for (int k = 0; k < 3; ++k) r[k] = p[k] - s[k] - u * d[k];
        best = std::min(best, dot(r, r));
    }
    double ab[3], ac[3], n[3];
    sub(b, a, ab);
    sub(c, a, ac);
    cross(ab, ac, n);
    const double n2 = dot(n, n);
    if (n2 > 0) {
        double ap[3];
        sub(p, a, ap);
        const double t = dot(ap, n);
        double q[3];
        for (int k = 0; k < 3; ++k) q[k] = p[k] - n[k] * t / n2;
        bool inside = true;
        for (int e = 0; e < 3 && inside; ++e) {
            double st[3], sq[3], x[3];
            sub(corner[(e + 1) % 3], corner[e], st);
            sub(q, corner[e], sq);
            cross(st, sq, x);
            inside = dot(x, n) >= 0;
        }
        if (inside) best = std::min(best, t * t / n2);
    }
    return best;
}

}  // namespace tn
