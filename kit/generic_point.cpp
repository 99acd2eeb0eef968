// Predicates on explicit and implicit points, and the implicit points'
// construction and rounding.
//
// Every point is handled in homogeneous form (lx, ly, lz, d), the point being
// l / d (an explicit point has d = 1). A predicate on m + 1 points in m
// coordinates (the order along one axis, a projected orientation, the
// orientation in space) is the sign of the affine determinant
//   A = det[[P_0, 1], ..., [P_m, 1]] = det[[l_i, d_i]] / prod d_i,
// so sign(A) = sign(det[[l_i, d_i]]) * prod sign(d_i); the signs of d are
// known exactly from the point's construction. When some point is explicit
// it goes first and the determinant shrinks to det_m of the rows
// l_i - d_i P_0 (times (-1)^m), which is smaller and better conditioned.
//
// Three stages, each the same formula on another number type:
//   1. doubles with a running error bound (Fe): every operation adds its
//      worst rounding error (u |result| plus an underflow term) and carries
//      the propagated input errors, so |computed - exact| <= e is proven
//      (the bound's own roundings are covered by a relative slack of 2^-40);
//      the sign is taken when |value| > e;
//   2. CGAL's interval arithmetic (rounding upward);
//   3. CGAL's Mpzf, exact: the homogeneous coordinates are polynomials in
//      the defining doubles, so no division ever happens.
#include "kit/generic_point.h"

#include <CGAL/Interval_nt.h>
#include <CGAL/Mpzf.h>
#include <gmp.h>
#include <mpfr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "kit/detail/filters.h"
#include "kit/kit_error.h"

namespace tn {
namespace {

using Interval = CGAL::Interval_nt<false>;
using Exact = CGAL::Mpzf;
using Homogeneous = ImplicitTable::Homogeneous;

// A double with a proven bound on its distance from the exact value it
// stands for (round to nearest assumed, as everywhere in the program).
struct Fe {
    double v;  // the computed value
    double e;  // |v - exact| <= e
    Fe() = default;
    explicit Fe(double x) : v(x), e(0.0) {}
    Fe(double x, double err) : v(x), e(err) {}
};

constexpr double kUnit = 0x1p-53;  // unit round-off of doubles
// Absolute error of one rounding in the subnormal range (at most 2^-1075),
// with room for the bound's own underflows.
constexpr double kUnder = 0x1p-1073;

// The filter stage runs on every query: its small helpers are always inlined.
#define KIT_INLINE [[gnu::always_inline]] inline

KIT_INLINE Fe operator+(const Fe& a, const Fe& b) {
    const double v = a.v + b.v;
    return {v, a.e + b.e + (kUnit * std::fabs(v) + kUnder)};
}
KIT_INLINE Fe operator-(const Fe& a, const Fe& b) {
    const double v = a.v - b.v;
    return {v, a.e + b.e + (kUnit * std::fabs(v) + kUnder)};
}
KIT_INLINE Fe operator-(const Fe& a) { return {-a.v, a.e}; }
KIT_INLINE Fe operator*(const Fe& a, const Fe& b) {
    const double v = a.v * b.v;
    return {v, std::fabs(a.v) * b.e + std::fabs(b.v) * a.e + a.e * b.e + (kUnit * std::fabs(v) + kUnder)};
}

// +1 or -1 when the sign is certain, 0 when the bound cannot tell (an
// infinite or NaN value or bound never decides).
KIT_INLINE int certain_sign(const Fe& x) {
    const double m = x.e * (1.0 + 0x1p-40);
    if (x.v > m) return 1;
    if (-x.v > m) return -1;
    return 0;
}

int mpzf_sign(const Exact& v) {
    const CGAL::Sign s = v.sign();
    return s == CGAL::POSITIVE ? 1 : (s == CGAL::NEGATIVE ? -1 : 0);
}

// ---- homogeneous coordinates of the implicit points, in any number type

template <class NT>
void cross(const NT* a, const NT* b, NT* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

template <class NT>
NT dot(const NT* a, const NT* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// X = p + (q - p) tau with n . (X - r) = 0, n = (s - r) x (t - r):
// d = n . (q - p), l = p d + (q - p) (n . (r - p)).
template <class NT>
void lpi_homogeneous(const ImplicitTable::LpiDefinition& D, NT out[4]) {
    NT qp[3], sr[3], tr[3], rp[3], p[3];
    for (int k = 0; k < 3; ++k) {
        p[k] = NT(D.p[k]);
        qp[k] = NT(D.q[k]) - p[k];
        const NT r(D.r[k]);
        sr[k] = NT(D.s[k]) - r;
        tr[k] = NT(D.t[k]) - r;
        rp[k] = r - p[k];
    }
    NT n[3];
    cross(sr, tr, n);
    const NT d = dot(n, qp), num = dot(n, rp);
    for (int k = 0; k < 3; ++k) out[k] = p[k] * d + qp[k] * num;
    out[3] = d;
}

// Planes i through (a_i, b_i, c_i), relative to o = a_0: n_i = (b_i - a_i) x
// (c_i - a_i), k_i = n_i . (a_i - o) (k_0 = 0); Cramer's rule gives
// d = n_0 . (n_1 x n_2), l = o d + k_1 (n_2 x n_0) + k_2 (n_0 x n_1).
template <class NT>
void tpi_homogeneous(const ImplicitTable::TpiDefinition& D, NT out[4]) {
    NT n[3][3], k[3];
    for (int i = 0; i < 3; ++i) {
        NT ba[3], ca[3], ao[3];
        for (int c = 0; c < 3; ++c) {
            const NT a(D.plane[i][0][c]);
            ba[c] = NT(D.plane[i][1][c]) - a;
            ca[c] = NT(D.plane[i][2][c]) - a;
            ao[c] = a - NT(D.plane[0][0][c]);
        }
        cross(ba, ca, n[i]);
        k[i] = i == 0 ? NT(0.0) : dot(n[i], ao);
    }
    NT c12[3], c20[3], c01[3];
    cross(n[1], n[2], c12);
    cross(n[2], n[0], c20);
    cross(n[0], n[1], c01);
    const NT d = dot(n[0], c12);
    for (int c = 0; c < 3; ++c) out[c] = NT(D.plane[0][0][c]) * d + k[1] * c20[c] + k[2] * c01[c];
    out[3] = d;
}

template <class NT>
void homogeneous_of(genericPoint::Kind kind, uint32_t index, const ImplicitTable& table, NT out[4]) {
    if (kind == genericPoint::Kind::LPI)
        lpi_homogeneous(table.lpi[index], out);
    else
        tpi_homogeneous(table.tpi[index], out);
}

// ---- the table's cached values

using ExactHomogeneous = std::array<Exact, 4>;
}  // namespace

struct ImplicitExact::Store {
    std::vector<ExactHomogeneous> lpi, tpi;  // per point of each kind, while the table grows in step
};

ImplicitExact::ImplicitExact() : store_(std::make_unique<Store>()) {}
ImplicitExact::~ImplicitExact() = default;
ImplicitExact::ImplicitExact(const ImplicitExact&) : store_(std::make_unique<Store>()) {}
ImplicitExact& ImplicitExact::operator=(const ImplicitExact&) {
    store_ = std::make_unique<Store>();
    return *this;
}
ImplicitExact::ImplicitExact(ImplicitExact&& o) noexcept : store_(std::move(o.store_)) {
    o.store_ = std::make_unique<Store>();
}
ImplicitExact& ImplicitExact::operator=(ImplicitExact&& o) noexcept {
    std::swap(store_, o.store_);
    return *this;
}

namespace {

// The exact homogeneous coordinates of implicit point p: the stored ones,
// else evaluated into scratch.
const Exact* exact_homogeneous(const genericPoint& p, const ImplicitTable& table, Exact scratch[4]) {
    const ImplicitExact::Store& st = table.exact.store();
    const std::vector<ExactHomogeneous>& kept = p.isLPI() ? st.lpi : st.tpi;
    if (p.implicitIndex() < kept.size()) return kept[p.implicitIndex()].data();
    homogeneous_of(p.kind(), p.implicitIndex(), table, scratch);
    return scratch;
}

const Homogeneous& cached(const genericPoint& p, const ImplicitTable& table) {
    if (p.isLPI() && p.implicitIndex() < table.lpi_h.size()) return table.lpi_h[p.implicitIndex()];
    if (p.isTPI() && p.implicitIndex() < table.tpi_h.size()) return table.tpi_h[p.implicitIndex()];
    if (p.isImplicit()) ip_error("genericPoint - an implicit point that its table does not hold\n");
    ip_error("genericPoint - a point of unknown kind\n");
}

// Filter values, intervals and the exact sign of d of a new point; d = 0
// (no single intersection point) fails through ip_error with `what`.
template <class Definition, class Eval>
Homogeneous make_homogeneous(const Definition& D, Eval eval, const char* degenerate, ExactHomogeneous& x) {
    Homogeneous h;
    Fe f[4];
    eval(D, f);
    for (int k = 0; k < 4; ++k) {
        h.value[k] = f[k].v;
        h.error[k] = f[k].e;
    }
    int s = certain_sign(f[3]);
    {
        CGAL::Protect_FPU_rounding<true> upward;
        Interval iv[4];
        eval(D, iv);
        for (int k = 0; k < 4; ++k) {
            h.lo[k] = iv[k].inf();
            h.hi[k] = iv[k].sup();
        }
        if (s == 0) s = h.lo[3] > 0 ? 1 : (h.hi[3] < 0 ? -1 : 0);
    }
    eval(D, x.data());
    if (s == 0) s = mpzf_sign(x[3]);
    if (s == 0) ip_error(degenerate, KitRefusal::InvalidInput);
    h.d_sign = s;
    return h;
}

void copy_explicit(const genericPoint& p, double* out, const char* what) {
    if (!p.isExplicit3D() || !std::isfinite(p.X()) || !std::isfinite(p.Y()) || !std::isfinite(p.Z()))
        ip_error(what, KitRefusal::InvalidInput);
    out[0] = p.X();
    out[1] = p.Y();
    out[2] = p.Z();
}

// ---- rounding of exact quotients

// q rounded to the nearest double, ties to even, subnormals and overflow
// as IEEE double division would round them.
double round_to_double(mpq_srcptr q) {
    const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
    mpfr_set_emin(-1073);  // the double format in MPFR's exponent convention
    mpfr_set_emax(1024);
    mpfr_t r;
    mpfr_init2(r, 53);
    const int t = mpfr_set_q(r, q, MPFR_RNDN);
    mpfr_subnormalize(r, t, MPFR_RNDN);
    const double v = mpfr_get_d(r, MPFR_RNDN);
    mpfr_clear(r);
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    return v;
}

// The exact coordinates of an implicit point rounded to doubles.
void round_exact(genericPoint::Kind kind, uint32_t index, const ImplicitTable& table, double out[3]) {
    Exact h[4];
    homogeneous_of(kind, index, table, h);
    mpq_t d, c;
    mpq_init(d);
    mpq_init(c);
    h[3].export_to_mpq_t(d);
    for (int k = 0; k < 3; ++k) {
        mpq_set_ui(c, 0, 1);  // the export expects 0 / 1
        h[k].export_to_mpq_t(c);
        mpq_div(c, c, d);
        out[k] = round_to_double(c);
    }
    mpq_clear(c);
    mpq_clear(d);
}

// The estimate of a new point: the double quotients, or the rounded exact
// coordinates when those are not finite.
void estimate_of(genericPoint::Kind kind, uint32_t index, const ImplicitTable& table, double out[3]) {
    const Homogeneous& h = kind == genericPoint::Kind::LPI ? table.lpi_h[index] : table.tpi_h[index];
    bool finite = true;
    for (int k = 0; k < 3; ++k) {
        out[k] = h.value[k] / h.value[3];
        finite = finite && std::isfinite(out[k]);
    }
    if (!finite) round_exact(kind, index, table, out);
}

// Radii below this are raised to it, so that the orient3D filter's bound
// takes no underflow from a radius.
constexpr double kMinRadius = 0x1p-960;

// Cartesian coordinates of a new point from its intervals: each the middle
// of the quotient's interval, the radius covering every interval (upward
// rounding); an infinite radius when a quotient is unbounded.
ImplicitTable::Approx approx_of(const Homogeneous& h) {
    ImplicitTable::Approx a{{0.0, 0.0, 0.0}, kMinRadius};
    CGAL::Protect_FPU_rounding<true> upward;
    const Interval d(h.lo[3], h.hi[3]);
    for (int k = 0; k < 3; ++k) {
        const Interval q = Interval(h.lo[k], h.hi[k]) / d;
        const double lo = q.inf(), hi = q.sup();
        if (!std::isfinite(lo) || !std::isfinite(hi)) {
            a = {{0.0, 0.0, 0.0}, HUGE_VAL};
            return a;
        }
        const double mid = 0.5 * lo + 0.5 * hi;
        a.xyz[k] = mid;
        a.radius = std::max(a.radius, std::max(hi - mid, mid - lo));  // rounded upward
    }
    return a;
}

// Appends a new point's definition and values to the table; its index.
template <class Definition>
uint32_t append(std::vector<Definition>& definitions, std::vector<Homogeneous>& values,
                std::vector<ImplicitTable::Approx>& approx, std::vector<ExactHomogeneous>& exact,
                const Definition& D, const Homogeneous& h, ExactHomogeneous&& x) {
    if (definitions.size() >= 0xFFFFFFFFu) ip_error("genericPoint - too many implicit points\n");
    if (exact.size() == definitions.size()) exact.push_back(std::move(x));
    definitions.push_back(D);
    values.push_back(h);
    approx.push_back(approx_of(h));
    return uint32_t(definitions.size() - 1);
}

// ---- the first filter of orient3D: Cartesian coordinates with radii
//
// The sign of det[b - a, c - a, d - a] from coordinates each within r of the
// exact ones (per point, on every axis). Two errors are bounded:
//   - the rounding of the double evaluation from the stored coordinates:
//     Shewchuk's orient3d bound (7 + 56 eps) eps times the permanent;
//   - the distance between the determinants of the stored and the exact
//     coordinates. The determinant is linear in each row; a row moves by
//     at most h = r_a + r_x on each axis, so by at most s h in the 2-norm
//     (s >= sqrt 3), and by Hadamard's inequality each mixed determinant is
//     at most the product of its rows' 2-norms. With N the rows' 1-norms
//     (at least their 2-norms) the distance is at most
//       (N_u + s h_u)(N_v + s h_v)(N_w + s h_w) - N_u N_v N_w
//       = s h_u (N_v + s h_v)(N_w + s h_w) + N_u s h_v (N_w + s h_w) + N_u N_v s h_w.
// The bound's own roundings (a few ulps of a sum of non-negative products)
// are covered by a relative slack of 2^-40; underflow is kept out by the
// permanent's floor, radii of at least kMinRadius and pair products of at
// least kPairFloor, and the few roundings left in the subnormal range by an
// absolute 2^-1000.
constexpr double kSqrt3Up = 1.7320508075688776;  // above sqrt 3
constexpr double kPairFloor = 1e-250;

KIT_INLINE int approx_orient3d(const double* a, const double* b, const double* c, const double* d, double ra,
                               double rb, double rc, double rd) {
    const double ux = b[0] - a[0], uy = b[1] - a[1], uz = b[2] - a[2];
    const double vx = c[0] - a[0], vy = c[1] - a[1], vz = c[2] - a[2];
    const double wx = d[0] - a[0], wy = d[1] - a[1], wz = d[2] - a[2];
    const double m1 = vy * wz, m2 = vz * wy;
    const double m3 = vz * wx, m4 = vx * wz;
    const double m5 = vx * wy, m6 = vy * wx;
    const double det = ux * (m1 - m2) + uy * (m3 - m4) + uz * (m5 - m6);
    const double perm = std::fabs(ux) * (std::fabs(m1) + std::fabs(m2)) +
                        std::fabs(uy) * (std::fabs(m3) + std::fabs(m4)) +
                        std::fabs(uz) * (std::fabs(m5) + std::fabs(m6));
    const double nu = std::fabs(ux) + std::fabs(uy) + std::fabs(uz);
    const double nv = std::fabs(vx) + std::fabs(vy) + std::fabs(vz);
    const double nw = std::fabs(wx) + std::fabs(wy) + std::fabs(wz);
    const double hu = ra + rb, hv = ra + rc, hw = ra + rd;
    const double big_v = nv + kSqrt3Up * hv, big_w = nw + kSqrt3Up * hw;
    const double vw = big_v * big_w, uw = nu * big_w, uv = nu * nv;
    if (perm < detail::kTiny || !(std::min(vw, std::min(uw, uv)) >= kPairFloor)) return 0;
    const double moved = kSqrt3Up * (hu * vw + hv * uw + hw * uv);
    const double bound = (7.7715611723761027e-16 * perm + moved) * (1.0 + 0x1p-40) + 0x1p-1000;
    if (det > bound) return 1;
    if (-det > bound) return -1;
    return 0;
}

// The stored coordinates and radius of p (an explicit point: its own, radius
// 0); false when the table holds no such point (the exact path then fails).
KIT_INLINE bool approx_coordinates(const genericPoint& p, const ImplicitTable& table, const double*& xyz,
                                   double& radius) {
    if (p.isExplicit3D()) {
        xyz = p.xyz();
        radius = 0.0;
        return true;
    }
    const std::vector<ImplicitTable::Approx>* approx =
        p.isLPI() ? &table.lpi_a : (p.isTPI() ? &table.tpi_a : nullptr);
    if (approx == nullptr || p.implicitIndex() >= approx->size()) return false;
    const ImplicitTable::Approx& a = (*approx)[p.implicitIndex()];
    xyz = a.xyz;
    radius = a.radius;
    return true;
}

// ---- the affine determinant in three stages

template <class NT>
struct Row {
    NT c[4];            // lx, ly, lz, d
    bool explicit_ = false;  // d == 1 and c[0..2] are the coordinates
};

template <class NT>
KIT_INLINE NT det2(const NT& a, const NT& b, const NT& c, const NT& d) {
    return a * d - b * c;
}

template <int N, class NT>
KIT_INLINE NT det(const NT (&m)[N][N]) {
    if constexpr (N == 1) {
        return m[0][0];
    } else if constexpr (N == 2) {
        return det2(m[0][0], m[0][1], m[1][0], m[1][1]);
    } else if constexpr (N == 3) {
        return m[0][0] * det2(m[1][1], m[1][2], m[2][1], m[2][2]) -
               m[0][1] * det2(m[1][0], m[1][2], m[2][0], m[2][2]) +
               m[0][2] * det2(m[1][0], m[1][1], m[2][0], m[2][1]);
    } else {
        // Laplace along the first two rows: sum of 2 x 2 minors times their
        // complementary minors.
        const NT s01 = det2(m[0][0], m[0][1], m[1][0], m[1][1]);
        const NT s02 = det2(m[0][0], m[0][2], m[1][0], m[1][2]);
        const NT s03 = det2(m[0][0], m[0][3], m[1][0], m[1][3]);
        const NT s12 = det2(m[0][1], m[0][2], m[1][1], m[1][2]);
        const NT s13 = det2(m[0][1], m[0][3], m[1][1], m[1][3]);
        const NT s23 = det2(m[0][2], m[0][3], m[1][2], m[1][3]);
        const NT c23 = det2(m[2][2], m[2][3], m[3][2], m[3][3]);
        const NT c13 = det2(m[2][1], m[2][3], m[3][1], m[3][3]);
        const NT c12 = det2(m[2][1], m[2][2], m[3][1], m[3][2]);
        const NT c03 = det2(m[2][0], m[2][3], m[3][0], m[3][3]);
        const NT c02 = det2(m[2][0], m[2][2], m[3][0], m[3][2]);
        const NT c01 = det2(m[2][0], m[2][1], m[3][0], m[3][1]);
        return s01 * c23 - s02 * c13 + s03 * c12 + s12 * c03 - s13 * c02 + s23 * c01;
    }
}

// det[[l_i, d_i]] over the axes ax of rows 0..M; row 0 explicit when any is.
template <int M, class NT>
KIT_INLINE NT homogeneous_det(const Row<NT> (&r)[M + 1], const int (&ax)[M]) {
    if (r[0].explicit_) {
        NT m[M][M];
        for (int i = 1; i <= M; ++i)
            for (int k = 0; k < M; ++k) {
                const NT& base = r[0].c[ax[k]];
                m[i - 1][k] = r[i].explicit_ ? r[i].c[ax[k]] - base : r[i].c[ax[k]] - r[i].c[3] * base;
            }
        const NT v = det<M>(m);
        return M % 2 == 1 ? -v : v;
    }
    NT m[M + 1][M + 1];
    for (int i = 0; i <= M; ++i) {
        for (int k = 0; k < M; ++k) m[i][k] = r[i].c[ax[k]];
        m[i][M] = r[i].c[3];
    }
    return det<M + 1>(m);
}

template <class NT>
KIT_INLINE void explicit_row(const genericPoint& p, Row<NT>& row) {
    for (int k = 0; k < 3; ++k) row.c[k] = NT(p.xyz()[k]);
    row.c[3] = NT(1.0);
    row.explicit_ = true;
}

// ---- degeneracies known from the points' definitions
//
// An LPI lies on its line (p, q) and on its plane (r, s, t); a TPI on each
// of its planes. Points defined on one line, or on one plane, are exactly
// collinear or coplanar, so the exact stage can be skipped. Lines and planes
// are compared by their defining points (as sets of exact coordinates);
// lines or planes equal but defined otherwise are left to the exact stage.

using Coord = const double*;

bool same_point(Coord a, Coord b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

bool among(Coord a, const Coord* set, int n) {
    for (int i = 0; i < n; ++i)
        if (same_point(a, set[i])) return true;
    return false;
}

// Each of a[0..n) is among b[0..n) and each of b among a.
bool same_set(const Coord* a, const Coord* b, int n) {
    for (int i = 0; i < n; ++i)
        if (!among(a[i], b, n) || !among(b[i], a, n)) return false;
    return true;
}

// Point x lies on the line through line[0], line[1] by its definition.
bool defined_on_line(const genericPoint& x, const Coord line[2], const ImplicitTable& table) {
    if (x.isExplicit3D()) return among(x.xyz(), line, 2);
    if (!x.isLPI()) return false;
    const ImplicitTable::LpiDefinition& D = table.lpi[x.implicitIndex()];
    const Coord own[2] = {D.p, D.q};
    return same_set(own, line, 2);
}

// Point x lies on the plane through plane[0..2] by its definition.
bool defined_on_plane(const genericPoint& x, const Coord plane[3], const ImplicitTable& table) {
    if (x.isExplicit3D()) return among(x.xyz(), plane, 3);
    if (x.isLPI()) {
        const ImplicitTable::LpiDefinition& D = table.lpi[x.implicitIndex()];
        const Coord own[3] = {D.r, D.s, D.t};
        return same_set(own, plane, 3) || (among(D.p, plane, 3) && among(D.q, plane, 3));
    }
    const ImplicitTable::TpiDefinition& D = table.tpi[x.implicitIndex()];
    for (const auto& pl : D.plane) {
        const Coord own[3] = {pl[0], pl[1], pl[2]};
        if (same_set(own, plane, 3)) return true;
    }
    return false;
}

// pts[0..n) all lie on the line of one LPI among them.
bool defined_collinear(const genericPoint* const* pts, int n, const ImplicitTable& table) {
    for (int i = 0; i < n; ++i) {
        if (!pts[i]->isLPI()) continue;
        const ImplicitTable::LpiDefinition& D = table.lpi[pts[i]->implicitIndex()];
        const Coord line[2] = {D.p, D.q};
        bool all = true;
        for (int j = 0; j < n && all; ++j) all = j == i || defined_on_line(*pts[j], line, table);
        if (all) return true;
    }
    return false;
}

// The four points lie on one plane of an implicit point among them.
bool defined_coplanar(const genericPoint* const* pts, const ImplicitTable& table) {
    auto all_on = [&](const Coord plane[3]) {
        for (int j = 0; j < 4; ++j)
            if (!defined_on_plane(*pts[j], plane, table)) return false;
        return true;
    };
    for (int i = 0; i < 4; ++i) {
        if (pts[i]->isLPI()) {
            const ImplicitTable::LpiDefinition& D = table.lpi[pts[i]->implicitIndex()];
            const Coord plane[3] = {D.r, D.s, D.t};
            if (all_on(plane)) return true;
        } else if (pts[i]->isTPI()) {
            for (const auto& pl : table.tpi[pts[i]->implicitIndex()].plane) {
                const Coord plane[3] = {pl[0], pl[1], pl[2]};
                if (all_on(plane)) return true;
            }
        }
    }
    return false;
}

// The determinant of pts[0..M] (M = 2: a projected orientation, M = 3: the
// orientation) is zero by the points' definitions.
template <int M>
bool defined_degenerate(const genericPoint* const* pts, const ImplicitTable& table) {
    if constexpr (M == 2) {
        return defined_collinear(pts, 3, table);
    } else if constexpr (M == 3) {
        for (int skip = 0; skip < 4; ++skip) {
            const genericPoint* three[3];
            for (int i = 0, k = 0; i < 4; ++i)
                if (i != skip) three[k++] = pts[i];
            if (defined_collinear(three, 3, table)) return true;
        }
        return defined_coplanar(pts, table);
    } else {
        return false;
    }
}

// Sign of the affine determinant det[[P_i, 1]] of points pts[0..M] over
// the axes ax (at least one point implicit).
template <int M>
int affine_sign(const genericPoint* pts[M + 1], const int (&ax)[M], const ImplicitTable& table) {
    int flip = 1;
    for (int i = 0; i <= M; ++i)
        if (pts[i]->isExplicit3D()) {
            if (i != 0) {
                std::swap(pts[0], pts[i]);
                flip = -1;
            }
            break;
        }
    const Homogeneous* h[M + 1] = {};
    int d_sign = 1;
    for (int i = 0; i <= M; ++i)
        if (!pts[i]->isExplicit3D()) {
            h[i] = &cached(*pts[i], table);
            d_sign *= h[i]->d_sign;
        }
    const int scale = flip * d_sign;
    {
        Row<Fe> r[M + 1];
        for (int i = 0; i <= M; ++i) {
            if (h[i] == nullptr) {
                explicit_row(*pts[i], r[i]);
                continue;
            }
            for (int k = 0; k < 4; ++k) r[i].c[k] = Fe(h[i]->value[k], h[i]->error[k]);
        }
        const int s = certain_sign(homogeneous_det<M>(r, ax));
        if (s != 0) return scale * s;
    }
    {
        CGAL::Protect_FPU_rounding<true> upward;
        Row<Interval> r[M + 1];
        for (int i = 0; i <= M; ++i) {
            if (h[i] == nullptr) {
                explicit_row(*pts[i], r[i]);
                continue;
            }
            for (int k = 0; k < 4; ++k) r[i].c[k] = Interval(h[i]->lo[k], h[i]->hi[k]);
        }
        const CGAL::Uncertain<CGAL::Sign> s = CGAL::sign(homogeneous_det<M>(r, ax));
        if (CGAL::is_certain(s)) {
            const CGAL::Sign v = CGAL::get_certain(s);
            return scale * (v == CGAL::POSITIVE ? 1 : (v == CGAL::NEGATIVE ? -1 : 0));
        }
    }
    if (defined_degenerate<M>(pts, table)) return 0;
    Row<Exact> r[M + 1];
    for (int i = 0; i <= M; ++i) {
        if (h[i] == nullptr) {
            explicit_row(*pts[i], r[i]);
            continue;
        }
        Exact scratch[4];
        const Exact* c = exact_homogeneous(*pts[i], table, scratch);
        for (int k = 0; k < 4; ++k) r[i].c[k] = c[k];
    }
    return scale * mpzf_sign(homogeneous_det<M>(r, ax));
}

int axis_order(const genericPoint& a, const genericPoint& b, const ImplicitTable& table, int axis) {
    if (a.isExplicit3D() && b.isExplicit3D()) {
        const double u = a.xyz()[axis], v = b.xyz()[axis];
        return u < v ? -1 : (u > v ? 1 : 0);
    }
    const genericPoint* pts[2] = {&a, &b};
    const int ax[1] = {axis};
    return affine_sign<1>(pts, ax, table);
}

int projected_orientation(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                          const ImplicitTable& table, int u, int v) {
    if (a.isExplicit3D() && b.isExplicit3D() && c.isExplicit3D()) {
        const double pa[2] = {a.xyz()[u], a.xyz()[v]}, pb[2] = {b.xyz()[u], b.xyz()[v]},
                     pc[2] = {c.xyz()[u], c.xyz()[v]};
        const int s = detail::orient2d_filter(pa, pb, pc);
        return s != 0 ? s : detail::orient2d_exact_slow(pa, pb, pc);
    }
    const genericPoint* pts[3] = {&a, &b, &c};
    const int ax[2] = {u, v};
    return affine_sign<2>(pts, ax, table);
}

}  // namespace

void genericPoint::assignImplicit(Kind kind, uint32_t index, const double estimate[3]) {
    kind_ = kind;
    index_ = index;
    set(estimate[0], estimate[1], estimate[2]);
}

void genericPoint::getApproxXYZCoordinates(double& x, double& y, double& z) const {
    if (!isExplicit3D() && !isImplicit()) ip_error("genericPoint::getApproxXYZCoordinates - should not happen\n");
    x = xyz_[0];
    y = xyz_[1];
    z = xyz_[2];
}

explicitPoint3D genericPoint::apapExplicit(const ImplicitTable& table) const {
    if (isExplicit3D()) return explicitPoint3D(xyz_[0], xyz_[1], xyz_[2]);
    cached(*this, table);  // refuses unknown kinds and points the table does not hold
    double c[3];
    round_exact(kind(), implicitIndex(), table, c);
    return explicitPoint3D(c[0], c[1], c[2]);
}

int genericPoint::orient3D(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                           const genericPoint& d) {
    if (((uint32_t(a.kind_) | uint32_t(b.kind_) | uint32_t(c.kind_) | uint32_t(d.kind_))) != 0)
        ip_error("genericPoint::orient3D - implicit points need the table that holds them\n");
    return detail::orient3d_fast(a.xyz(), b.xyz(), c.xyz(), d.xyz());
}

int genericPoint::orient3D(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                           const genericPoint& d, const ImplicitTable& table) {
    if (a.isExplicit3D() && b.isExplicit3D() && c.isExplicit3D() && d.isExplicit3D())
        return detail::orient3d_fast(a.xyz(), b.xyz(), c.xyz(), d.xyz());
    {
        const double* p[4];
        double r[4];
        if (approx_coordinates(a, table, p[0], r[0]) && approx_coordinates(b, table, p[1], r[1]) &&
            approx_coordinates(c, table, p[2], r[2]) && approx_coordinates(d, table, p[3], r[3])) {
            const int s = approx_orient3d(p[0], p[1], p[2], p[3], r[0], r[1], r[2], r[3]);
            if (s != 0) return s;
        }
    }
    // det[[P_i, 1]] = -det[b - a, c - a, d - a]
    const genericPoint* pts[4] = {&a, &b, &c, &d};
    const int ax[3] = {0, 1, 2};
    return -affine_sign<3>(pts, ax, table);
}

int genericPoint::lessThanOnX(const genericPoint& a, const genericPoint& b, const ImplicitTable& table) {
    return axis_order(a, b, table, 0);
}
int genericPoint::lessThanOnY(const genericPoint& a, const genericPoint& b, const ImplicitTable& table) {
    return axis_order(a, b, table, 1);
}
int genericPoint::lessThanOnZ(const genericPoint& a, const genericPoint& b, const ImplicitTable& table) {
    return axis_order(a, b, table, 2);
}

int genericPoint::orient2Dxy(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                             const ImplicitTable& table) {
    return projected_orientation(a, b, c, table, 0, 1);
}
int genericPoint::orient2Dyz(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                             const ImplicitTable& table) {
    return projected_orientation(a, b, c, table, 1, 2);
}
int genericPoint::orient2Dzx(const genericPoint& a, const genericPoint& b, const genericPoint& c,
                             const ImplicitTable& table) {
    return projected_orientation(a, b, c, table, 2, 0);
}

implicitPoint3D_LPI::implicitPoint3D_LPI(ImplicitTable& table, const genericPoint& p, const genericPoint& q,
                                         const genericPoint& r, const genericPoint& s, const genericPoint& t) {
    constexpr const char* kBad = "implicitPoint3D_LPI - the defining points must be explicit and finite\n";
    ImplicitTable::LpiDefinition D;
    copy_explicit(p, D.p, kBad);
    copy_explicit(q, D.q, kBad);
    copy_explicit(r, D.r, kBad);
    copy_explicit(s, D.s, kBad);
    copy_explicit(t, D.t, kBad);
    ExactHomogeneous x;
    const Homogeneous h = make_homogeneous(
        D, [](const ImplicitTable::LpiDefinition& d, auto* out) { lpi_homogeneous(d, out); },
        "implicitPoint3D_LPI - the line does not cross the plane in one point\n", x);
    const uint32_t index = append(table.lpi, table.lpi_h, table.lpi_a, table.exact.store().lpi, D, h, std::move(x));
    double estimate[3];
    estimate_of(Kind::LPI, index, table, estimate);
    assignImplicit(Kind::LPI, index, estimate);
}

implicitPoint3D_TPI::implicitPoint3D_TPI(ImplicitTable& table, const genericPoint& v1, const genericPoint& v2,
                                         const genericPoint& v3, const genericPoint& w1, const genericPoint& w2,
                                         const genericPoint& w3, const genericPoint& u1, const genericPoint& u2,
                                         const genericPoint& u3) {
    constexpr const char* kBad = "implicitPoint3D_TPI - the defining points must be explicit and finite\n";
    ImplicitTable::TpiDefinition D;
    const genericPoint* pts[3][3] = {{&v1, &v2, &v3}, {&w1, &w2, &w3}, {&u1, &u2, &u3}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) copy_explicit(*pts[i][j], D.plane[i][j], kBad);
    ExactHomogeneous x;
    const Homogeneous h = make_homogeneous(
        D, [](const ImplicitTable::TpiDefinition& d, auto* out) { tpi_homogeneous(d, out); },
        "implicitPoint3D_TPI - the three planes do not meet in one point\n", x);
    const uint32_t index = append(table.tpi, table.tpi_h, table.tpi_a, table.exact.store().tpi, D, h, std::move(x));
    double estimate[3];
    estimate_of(Kind::TPI, index, table, estimate);
    assignImplicit(Kind::TPI, index, estimate);
}

}  // namespace tn

#undef KIT_INLINE
