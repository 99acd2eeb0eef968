// Exact fallbacks of the kit's predicates: CGAL's interval arithmetic, then
// CGAL::Mpzf (arbitrary precision binary floating point, small numbers kept
// without heap allocation: sums and products of doubles are exact); and the
// public predicate entry points (filter first, then exact).
#include "kit/predicates.h"

#include <cmath>

#include <CGAL/Interval_nt.h>
#include <CGAL/Mpzf.h>

#include "kit/detail/filters.h"

namespace tn {
namespace detail {
namespace {

using Exact = CGAL::Mpzf;
using Interval = CGAL::Interval_nt<false>;

int sign_of(const Exact& v) {
    const CGAL::Sign s = v.sign();
    return s == CGAL::POSITIVE ? 1 : (s == CGAL::NEGATIVE ? -1 : 0);
}

// Two stages: interval arithmetic (rounding upward) decides every sign the
// rounding errors leave certain, exact zeros included when the double
// evaluation made no error (lattices, axis-aligned planes); Mpzf decides the
// rest. det(NT{}) evaluates the determinant in number type NT.
template <class Det>
int exact_sign(const Det& det) {
    {
        CGAL::Protect_FPU_rounding<true> upward;
        const CGAL::Uncertain<CGAL::Sign> s = CGAL::sign(det(Interval{}));
        if (CGAL::is_certain(s)) {
            const CGAL::Sign v = CGAL::get_certain(s);
            return v == CGAL::POSITIVE ? 1 : (v == CGAL::NEGATIVE ? -1 : 0);
        }
    }
    return sign_of(det(Exact{}));
}

// det of the 3 x 3 rows (a, b, c)
template <class NT>
NT det3(const NT* a, const NT* b, const NT* c) {
    return a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
           a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// The lifted determinant of rows r[i] = (x, y, z) relative to e, lift |r|^2:
// -la [bcd] + lb [acd] - lc [abd] + ld [abc].
template <class NT>
NT lifted4(const NT (*r)[3]) {
    NT lift[4];
    for (int i = 0; i < 4; ++i) lift[i] = r[i][0] * r[i][0] + r[i][1] * r[i][1] + r[i][2] * r[i][2];
    return -lift[0] * det3(r[1], r[2], r[3]) + lift[1] * det3(r[0], r[2], r[3]) -
           lift[2] * det3(r[0], r[1], r[3]) + lift[3] * det3(r[0], r[1], r[2]);
}

}  // namespace

int orient3d_exact_slow(const double* a, const double* b, const double* c, const double* d) {
    return exact_sign([&](auto zero) {
        using NT = decltype(zero);
        NT r[3][3];
        for (int k = 0; k < 3; ++k) {
            const NT ak(a[k]);
            r[0][k] = NT(b[k]) - ak;
            r[1][k] = NT(c[k]) - ak;
            r[2][k] = NT(d[k]) - ak;
        }
        return det3(r[0], r[1], r[2]);
    });
}

int orient2d_exact_slow(const double* a, const double* b, const double* c) {
    return exact_sign([&](auto zero) {
        using NT = decltype(zero);
        const NT cx(c[0]), cy(c[1]);
        return (NT(a[0]) - cx) * (NT(b[1]) - cy) - (NT(a[1]) - cy) * (NT(b[0]) - cx);
    });
}

int insphere_exact_slow(const double* a, const double* b, const double* c, const double* d,
                        const double* e) {
    const double* p[4] = {a, b, c, d};
    return exact_sign([&](auto zero) {
        using NT = decltype(zero);
        NT r[4][3];
        for (int k = 0; k < 3; ++k) {
            const NT ek(e[k]);
            for (int i = 0; i < 4; ++i) r[i][k] = NT(p[i][k]) - ek;
        }
        return lifted4(r);
    });
}

int incircle_exact_slow(const double* a, const double* b, const double* c, const double* d) {
    const double* p[3] = {a, b, c};
    return exact_sign([&](auto zero) {
        using NT = decltype(zero);
        NT x[3], y[3], l[3];
        const NT dx(d[0]), dy(d[1]);
        for (int i = 0; i < 3; ++i) {
            x[i] = NT(p[i][0]) - dx;
            y[i] = NT(p[i][1]) - dy;
            l[i] = x[i] * x[i] + y[i] * y[i];
        }
        return l[0] * (x[1] * y[2] - x[2] * y[1]) - l[1] * (x[0] * y[2] - x[2] * y[0]) +
               l[2] * (x[0] * y[1] - x[1] * y[0]);
    });
}

namespace {

// The old form: the sphere through a, b, c and q = a + n, n = (b - a) x
// (c - a), every coordinate of q exact (so q is built in the number type).
// orient3d(a, b, c, q) = |n|^2 > 0, so p is inside exactly when the lifted
// determinant of (a, b, c, q, p) is negative.
int coplanar_incircle_on_normal(const double* a, const double* b, const double* c, const double* p) {
    return -exact_sign([&](auto zero) {
        using NT = decltype(zero);
        NT ab[3], ac[3];
        for (int k = 0; k < 3; ++k) {
            ab[k] = NT(b[k]) - NT(a[k]);
            ac[k] = NT(c[k]) - NT(a[k]);
        }
        const NT n[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2],
                         ab[0] * ac[1] - ab[1] * ac[0]};
        NT r[4][3];
        for (int k = 0; k < 3; ++k) {
            const NT pk(p[k]);
            const NT ak(a[k]);
            r[0][k] = ak - pk;
            r[1][k] = NT(b[k]) - pk;
            r[2][k] = NT(c[k]) - pk;
            r[3][k] = ak + n[k] - pk;
        }
        return lifted4(r);
    });
}

// Component k of (b - a) x (c - a), exactly: the orientation of a, b, c
// projected along axis k in the cyclic order of the other two axes.
int normal_component_sign(const double* a, const double* b, const double* c, int k) {
    const int u = (k + 1) % 3, v = (k + 2) % 3;
    const double pa[2] = {a[u], a[v]}, pb[2] = {b[u], b[v]}, pc[2] = {c[u], c[v]};
    return orient2d(pa, pb, pc);
}

}  // namespace

int coplanar_incircle_exact(const double* a, const double* b, const double* c, const double* p) {
    // Any sphere through a, b, c cuts their plane in their circle. Take the
    // one through q, a moved by d > 0 along an axis k the plane is not
    // parallel to: q is made of doubles, so the filtered in-sphere test
    // decides, and orient3d(a, b, c, q) = d n_k exactly, whose sign is n_k's.
    // p is inside when the lifted determinant's sign is the opposite.
    double span = 0;
    int k = 0;
    double best = -1;
    for (int axis = 0; axis < 3; ++axis) {
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        const double nk = (b[u] - a[u]) * (c[v] - a[v]) - (b[v] - a[v]) * (c[u] - a[u]);
        if (std::fabs(nk) > best) best = std::fabs(nk), k = axis;
        span += std::fabs(b[axis] - a[axis]) + std::fabs(c[axis] - a[axis]);
    }
    int nk = normal_component_sign(a, b, c, k);
    for (int axis = 0; axis < 3 && nk == 0; ++axis) nk = normal_component_sign(a, b, c, k = axis);
    double q[3] = {a[0], a[1], a[2]};
    q[k] = a[k] + span;
    if (nk == 0 || !(q[k] > a[k]) || !std::isfinite(q[k])) return coplanar_incircle_on_normal(a, b, c, p);
    return -insphere_fast(a, b, c, q, p) * nk;
}

}  // namespace detail

int orient3d_exact(double p0x, double p0y, double p0z, double p1x, double p1y, double p1z,
                   double p2x, double p2y, double p2z, double p3x, double p3y, double p3z) {
    const double a[3] = {p0x, p0y, p0z}, b[3] = {p1x, p1y, p1z};
    const double c[3] = {p2x, p2y, p2z}, d[3] = {p3x, p3y, p3z};
    return detail::orient3d_fast(a, b, c, d);
}

int orient2d_exact(double ax, double ay, double bx, double by, double cx, double cy) {
    const double a[2] = {ax, ay}, b[2] = {bx, by}, c[2] = {cx, cy};
    return orient2d(a, b, c);
}

int incircle_exact(double ax, double ay, double bx, double by, double cx, double cy, double dx,
                   double dy) {
    // Filter: the lifted 3 x 3 determinant relative to d.
    const double adx = ax - dx, ady = ay - dy, bdx = bx - dx, bdy = by - dy;
    const double cdx = cx - dx, cdy = cy - dy;
    const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
    const double cdxady = cdx * ady, adxcdy = adx * cdy;
    const double adxbdy = adx * bdy, bdxady = bdx * ady;
    const double alift = adx * adx + ady * ady;
    const double blift = bdx * bdx + bdy * bdy;
    const double clift = cdx * cdx + cdy * cdy;
    const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) +
                       clift * (adxbdy - bdxady);
    const double perm = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                        (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                        (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
    const double bound = 1.1102230246251577e-15 * perm;
    if (perm >= detail::kTiny) {
        if (det > bound) return 1;
        if (-det > bound) return -1;
    }
    const double a[2] = {ax, ay}, b[2] = {bx, by}, c[2] = {cx, cy}, d[2] = {dx, dy};
    return detail::incircle_exact_slow(a, b, c, d);
}

int insphere_exact(const double* a, const double* b, const double* c, const double* d,
                   const double* e) {
    return detail::insphere_fast(a, b, c, d, e);
}

}  // namespace tn
