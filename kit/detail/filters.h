// Floating-point filters of the kit's predicates, inline for the hot loops.
//
// Each returns +1 or -1 when the rounded determinant is certified to have
// that sign, and 0 when it cannot tell (the exact fallback then decides).
// The error bounds are Shewchuk's static bounds for the same evaluation
// order ("Adaptive Precision Floating-Point Arithmetic and Fast Robust
// Geometric Predicates", 1997): orient3d (7 + 56 eps) eps, insphere
// (16 + 224 eps) eps, orient2d (3 + 16 eps) eps, incircle (10 + 96 eps) eps,
// each times the permanent. A permanent below kTiny may have lost bits to
// underflow, so such inputs always go to the exact path.
#pragma once

#include <cmath>

namespace tn::detail {

inline constexpr double kTiny = 1e-280;

// det[b - a, c - a, d - a]
inline int orient3d_filter(const double* a, const double* b, const double* c, const double* d) {
    const double adx = b[0] - a[0], ady = b[1] - a[1], adz = b[2] - a[2];
    const double bdx = c[0] - a[0], bdy = c[1] - a[1], bdz = c[2] - a[2];
    const double cdx = d[0] - a[0], cdy = d[1] - a[1], cdz = d[2] - a[2];
    const double m1 = bdy * cdz, m2 = bdz * cdy;
    const double m3 = bdz * cdx, m4 = bdx * cdz;
    const double m5 = bdx * cdy, m6 = bdy * cdx;
    const double det = adx * (m1 - m2) + ady * (m3 - m4) + adz * (m5 - m6);
    const double perm = std::fabs(adx) * (std::fabs(m1) + std::fabs(m2)) +
                        std::fabs(ady) * (std::fabs(m3) + std::fabs(m4)) +
                        std::fabs(adz) * (std::fabs(m5) + std::fabs(m6));
    const double bound = 7.7715611723761027e-16 * perm;
    if (perm < kTiny) return 0;
    if (det > bound) return 1;
    if (-det > bound) return -1;
    return 0;
}

// (a - c) x (b - c)
inline int orient2d_filter(const double* a, const double* b, const double* c) {
    const double l = (a[0] - c[0]) * (b[1] - c[1]);
    const double r = (a[1] - c[1]) * (b[0] - c[0]);
    const double det = l - r;
    const double perm = std::fabs(l) + std::fabs(r);
    const double bound = 3.3306690738754716e-16 * perm;
    if (perm < kTiny) return 0;
    if (det > bound) return 1;
    if (-det > bound) return -1;
    return 0;
}

// The lifted 4 x 4 determinant of a - e, b - e, c - e, d - e (see
// insphere_exact for its meaning).
inline int insphere_filter(const double* a, const double* b, const double* c, const double* d,
                           const double* e) {
    const double aex = a[0] - e[0], aey = a[1] - e[1], aez = a[2] - e[2];
    const double bex = b[0] - e[0], bey = b[1] - e[1], bez = b[2] - e[2];
    const double cex = c[0] - e[0], cey = c[1] - e[1], cez = c[2] - e[2];
    const double dex = d[0] - e[0], dey = d[1] - e[1], dez = d[2] - e[2];

    const double aexbey = aex * bey, bexaey = bex * aey;
    const double bexcey = bex * cey, cexbey = cex * bey;
    const double cexdey = cex * dey, dexcey = dex * cey;
    const double dexaey = dex * aey, aexdey = aex * dey;
    const double aexcey = aex * cey, cexaey = cex * aey;
    const double bexdey = bex * dey, dexbey = dex * bey;
    const double ab = aexbey - bexaey, bc = bexcey - cexbey, cd = cexdey - dexcey;
    const double da = dexaey - aexdey, ac = aexcey - cexaey, bd = bexdey - dexbey;

    const double abc = aez * bc - bez * ac + cez * ab;
    const double bcd = bez * cd - cez * bd + dez * bc;
    const double cda = cez * da + dez * ac + aez * cd;
    const double dab = dez * ab + aez * bd + bez * da;

    const double alift = aex * aex + aey * aey + aez * aez;
    const double blift = bex * bex + bey * bey + bez * bez;
    const double clift = cex * cex + cey * cey + cez * cez;
    const double dlift = dex * dex + dey * dey + dez * dez;

    const double det = (dlift * abc - clift * dab) + (blift * cda - alift * bcd);

    const double aez_ = std::fabs(aez), bez_ = std::fabs(bez), cez_ = std::fabs(cez),
                 dez_ = std::fabs(dez);
    const double perm =
        ((std::fabs(cexdey) + std::fabs(dexcey)) * bez_ +
         (std::fabs(dexbey) + std::fabs(bexdey)) * cez_ +
         (std::fabs(bexcey) + std::fabs(cexbey)) * dez_) * alift +
        ((std::fabs(dexaey) + std::fabs(aexdey)) * cez_ +
         (std::fabs(aexcey) + std::fabs(cexaey)) * dez_ +
         (std::fabs(cexdey) + std::fabs(dexcey)) * aez_) * blift +
        ((std::fabs(aexbey) + std::fabs(bexaey)) * dez_ +
         (std::fabs(bexdey) + std::fabs(dexbey)) * aez_ +
         (std::fabs(dexaey) + std::fabs(aexdey)) * bez_) * clift +
        ((std::fabs(bexcey) + std::fabs(cexbey)) * aez_ +
         (std::fabs(cexaey) + std::fabs(aexcey)) * bez_ +
         (std::fabs(aexbey) + std::fabs(bexaey)) * cez_) * dlift;
    const double bound = 1.7763568394002532e-15 * perm;
    if (perm < kTiny) return 0;
    if (det > bound) return 1;
    if (-det > bound) return -1;
    return 0;
}

// Exact fallbacks (predicates.cpp).
int orient3d_exact_slow(const double* a, const double* b, const double* c, const double* d);
int orient2d_exact_slow(const double* a, const double* b, const double* c);
int insphere_exact_slow(const double* a, const double* b, const double* c, const double* d,
                        const double* e);
int incircle_exact_slow(const double* a, const double* b, const double* c, const double* d);
// Whether p, coplanar with a, b, c, lies inside (+1), on (0) or outside (-1)
// the circle through a, b, c in their plane. a, b, c must not be collinear.
int coplanar_incircle_exact(const double* a, const double* b, const double* c, const double* p);

inline int orient3d_fast(const double* a, const double* b, const double* c, const double* d) {
    const int s = orient3d_filter(a, b, c, d);
    return s != 0 ? s : orient3d_exact_slow(a, b, c, d);
}

inline int insphere_fast(const double* a, const double* b, const double* c, const double* d,
                         const double* e) {
    const int s = insphere_filter(a, b, c, d, e);
    return s != 0 ? s : insphere_exact_slow(a, b, c, d, e);
}

}  // namespace tn::detail
