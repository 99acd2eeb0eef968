// Evaluation and inversion of the geometry kernel's surfaces and curves.
// The rounding order of every sum follows the formulas of kor_sg.h: the
// weighted B-spline sums run over the control points in index order, u outer.
#include "step/kor_sg.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace tn::sg {

namespace {

// The two fractions add up to 1, so each round keeps about 0.618 of the interval, whichever end is
// dropped. 60 rounds shrink it to about 3e-13 of its width.
constexpr double kGoldLo = 0.381966, kGoldHi = 0.618034;

double sq(double a) { return a * a; }
// Divides each component instead of multiplying by 1 / s, which could round differently.
Vec3 divided(const Vec3& a, double s) { return {a[0] / s, a[1] / s, a[2] / s}; }

// Rodrigues' rotation of q by angle about the unit axis a.
Vec3 rotate(const Vec3& a, double angle, const Vec3& q) {
    // The part of q along the axis is unchanged. A quarter turn about (0, 0, 1) takes (1, 0, 5) to
    // (0, 1, 5).
    const double c = std::cos(angle), s = std::sin(angle);
    return q * c + cross(a, q) * s + a * (dot(a, q) * (1 - c));
}

// Brings a parameter into [lo, hi]: wrapped by the period when periodic
// and the box is not empty, clamped otherwise.
double into_box(double t, double lo, double hi, bool periodic) {
    if (periodic && hi > lo) {
        const double period = hi - lo;
        // fmod keeps the sign of its first argument, hence the added period and the second fmod.
        // In [0, 10], -3 becomes 7, and 10 itself becomes 0.
        return lo + std::fmod(std::fmod(t - lo, period) + period, period);
    }
    return std::clamp(t, lo, hi);
}

// Golden-section minimum of f on [lo, hi], rounds rounds; the midpoint.
template <class F>
double golden(double lo, double hi, int rounds, const F& f) {
    for (int k = 0; k < rounds; ++k) {
        const double m1 = lo + kGoldLo * (hi - lo), m2 = lo + kGoldHi * (hi - lo);
        // A tie drops the lower part. The search finds the minimum only if f has a single valley
        // on the interval, which is why sample_then_golden narrows it first.
        if (f(m2) > f(m1)) hi = m2;
        else lo = m1;
    }
    return (lo + hi) / 2;
}

// Sample a..b in n intervals, take the first smallest f, then refine by
// golden sections on the neighbouring intervals.
template <class F>
double sample_then_golden(double a, double b, int n, int rounds, const F& f) {
    double best_t = a, best = f(a);
    for (int i = 1; i <= n; ++i) {
        const double t = a + i * (b - a) / n;
        const double d = f(t);
        if (d < best) best = d, best_t = t;
    }
    // The window reaches one interval to each side of the best sample, cut at a and b. With 0..10
    // in 10 intervals, a best sample at 3 searches [2, 4] and one at 0 searches [0, 1].
    const double step = (b - a) / n;
    return golden(std::max(best_t - step, a), std::min(best_t + step, b), rounds, f);
}

}  // namespace

Vec3 unit(const Vec3& a) { return unit_or_zero(a); }

// Needs ascending knots. For knots 0 0 0 1 2 2 2 with n = 4 and p = 2, t = 0.5 gives span 2 and t
// = 1 gives 3. The end t = 2 also gives 3, so the last point is evaluated in a span that has a
// length.
int knot_span(const std::vector<double>& knots, int n, int p, double t) {
    if (t >= knots[n]) return n - 1;
    if (t <= knots[p]) return p;
    int lo = p, hi = n;
    // Throughout the loop knots[lo] <= t < knots[hi], so the span returned is not empty even
    // between repeated knots.
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (t < knots[mid]) hi = mid;
        else lo = mid;
    }
    return lo;
}

// Raises the degree in place, one per round of j; saved carries the share that each old value
// passes to the next entry. For knots 0 0 1 1, degree 1, span 1 and t = 0.25, N becomes 0.75,
// 0.25. The assert is gone in builds with NDEBUG, so callers check the degree first, as both
// B-spline evaluations here do.
void basis(const std::vector<double>& knots, int degree, int span, double t, double* N) {
    assert(degree >= 0 && degree <= kMaxDegree);
    double left[kMaxDegree + 2], right[kMaxDegree + 2];
    N[0] = 1;
    for (int j = 1; j <= degree; ++j) {
        left[j] = t - knots[span + 1 - j];
        right[j] = knots[span + j] - t;
        double saved = 0;
        for (int r = 0; r < j; ++r) {
            const double d = right[r + 1] + left[j - r];
            // Coinciding knots make d zero; the term then counts as zero instead of dividing 0 by
            // 0.
            const double temp = d == 0 ? 0 : N[r] / d;
            N[r] = saved + right[r + 1] * temp;
            saved = left[j - r] * temp;
        }
        N[j] = saved;
    }
}

// ---------------------------------------------------------------- curves

Vec3 Curve::eval(double t) const {
    switch (type) {
    case Line: return point + dir * t;
    case Circle: return frame.origin + (std::cos(t) * frame.x + std::sin(t) * frame.y) * r;
    case Ellipse: return frame.origin + frame.x * (r * std::cos(t)) + frame.y * (r2 * std::sin(t));
    case BSpline: {
        const int n = int(ctrl.size());
        // Checked before any indexing: a degree above kMaxDegree would overrun the buffer N, and a
        // short knot vector would be read past its end.
        if (n == 0 || degree < 0 || degree > kMaxDegree || int(knots.size()) < n + degree + 1) return point;
        t = std::clamp(t, knots[degree], knots[n]);
        const int span = knot_span(knots, n, degree, t);
        double N[kMaxDegree + 2];
        basis(knots, degree, span, t, N);
        Vec3 a{0, 0, 0};
        double w = 0;
        for (int k = 0; k <= degree; ++k) {
            const int i = span - degree + k;
            const double c = weights.empty() ? N[k] : N[k] * weights[i];
            a = a + ctrl[i] * c;
            w += c;
        }
        // Without weights w is 1 up to rounding. A zero weight sum returns the undivided sum.
        return w == 0 ? a : divided(a, w);
    }
    case Polyline: {
        const int n = int(ctrl.size());
        if (n < 2) return n == 1 ? ctrl[0] : point;
        double c = 0;
        int k = 0;
        if (t > 0) {
            c = std::min(t, double(n - 1));
            k = std::max(0, int(std::floor(c)));
        }
        // The last point belongs to the segment before it. With three points, t = 2 gives k = 1
        // and c - k = 1, which is ctrl[2]; larger t end there too, and negative t give ctrl[0].
        if (k >= n - 2) k = n - 2;
        return ctrl[k] + (ctrl[k + 1] - ctrl[k]) * (c - k);
    }
    default: return point;
    }
}

void Curve::range(double& t0, double& t1) const {
    const int n = int(ctrl.size());
    switch (type) {
    case BSpline:
        if (n > 0 && degree >= 0 && int(knots.size()) > n) {
            t0 = knots[degree], t1 = knots[n];
            return;
        }
        break;
    case Polyline: t0 = 0, t1 = std::max(0, n - 1); return;
    case Circle:
    case Ellipse: t0 = 0, t1 = 2 * std::numbers::pi; return;
    default: break;
    }
    t0 = -1e30, t1 = 1e30;
}

double Curve::param(const Vec3& p) const {
    const Vec3 d = p - frame.origin;
    switch (type) {
    case Line: return dot(p - point, dir);
    // The angle lies in (-pi, pi], whereas range() reports [0, 2 pi]; callers that compare the two
    // must allow for a full turn.
    case Circle: return std::atan2(dot(d, frame.y), dot(d, frame.x));
    // Dividing by the semi-axes recovers the parameter that eval uses, not the geometric angle.
    // With r = 4 and r2 = 2, the point (2.83, 1.41) gives pi / 4, although it is seen at about 27
    // degrees.
    case Ellipse: return std::atan2(dot(d, frame.y) / r2, dot(d, frame.x) / r);
    default: break;
    }
    double a, b;
    range(a, b);
    const int n = int(ctrl.size());
    // Eight intervals per polyline segment put a sample on every corner. The lower limit of 1
    // avoids dividing by zero for a single point.
    const int intervals = type == BSpline ? std::max(16 * n, 64) : type == Polyline ? std::max(8 * (n - 1), 1) : 64;
    return sample_then_golden(a, b, intervals, 60, [&](double t) { return dist2(eval(t), p); });
}

// ---------------------------------------------------------------- surfaces

Vec3 Surf::eval_bspline(double u, double v) const {
    if (nu <= 0 || nv <= 0 || deg_u < 0 || deg_u > kMaxDegree || deg_v < 0 || deg_v > kMaxDegree ||
        int(ctrl.size()) < nu * nv || int(knots_u.size()) < nu + deg_u + 1 || int(knots_v.size()) < nv + deg_v + 1)
        return frame.origin;
    u = into_box(u, umin, umax, periodic_u);
    v = into_box(v, vmin, vmax, periodic_v);
    const int su = knot_span(knots_u, nu, deg_u, u), sv = knot_span(knots_v, nv, deg_v, v);
    double Nu[kMaxDegree + 2], Nv[kMaxDegree + 2];
    basis(knots_u, deg_u, su, u, Nu);
    basis(knots_v, deg_v, sv, v, Nv);
    double ax = 0, ay = 0, az = 0, w = 0;
    const bool rational = !weights.empty();
    for (int a = 0; a <= deg_u; ++a) {
        // Index of the first control point used in this row. With su = 3, sv = 4, both degrees 2
        // and nv = 5, a = 0 starts at 1 * 5 + 2 = 7, which is point (1, 2).
        const int row = (su - deg_u + a) * nv + sv - deg_v;
        for (int b = 0; b <= deg_v; ++b) {
            const double c = rational ? Nu[a] * Nv[b] * weights[row + b] : Nu[a] * Nv[b];
            const Vec3& P = ctrl[row + b];
            ax += c * P[0], ay += c * P[1], az += c * P[2];
            w += c;
        }
    }
    const Vec3 a{ax, ay, az};
    return w == 0 ? a : divided(a, w);
}

Vec3 Surf::eval(double u, double v) const {
    const Frame& f = frame;
    switch (type) {
    case Plane: return f.origin + f.x * u + f.y * v;
    case Cylinder: return f.origin + (std::cos(u) * f.x + std::sin(u) * f.y) * r + f.z * v;
    case Cone:
        // v is the height along the axis, not the slant length. Past the apex the radius turns
        // negative and the point moves to the opposite side of the axis, which inv undoes.
        return f.origin + (std::cos(u) * f.x + std::sin(u) * f.y) * (r + v * std::tan(semi_angle)) + f.z * v;
    case Sphere:
        return f.origin + (std::cos(u) * f.x + std::sin(u) * f.y) * (r * std::cos(v)) + f.z * (r * std::sin(v));
    case Torus:
        return f.origin + (std::cos(u) * f.x + std::sin(u) * f.y) * (R + r * std::cos(v)) + f.z * (r * std::sin(v));
    case BSpline: return eval_bspline(u, v);
    case Revolution:
        if (!curve) return f.origin;
        return axis_origin + rotate(axis_dir, u, curve->eval(v) - axis_origin);
    case Extrusion:
        if (!curve) return f.origin;
        return curve->eval(u) + dir * v;
    case PolarPlane: return f.origin + (std::cos(u) * f.x + std::sin(u) * f.y) * v;
    default: return f.origin;
    }
}

void Surf::inv(const Vec3& p, double& u, double& v, bool& pole, double gu, double gv, bool use_guess) const {
    pole = false;
    const Vec3 d = p - frame.origin;
    const double x = dot(d, frame.x), y = dot(d, frame.y), z = dot(d, frame.z);
    switch (type) {
    case Plane: u = x, v = y; return;
    case Cylinder: u = std::atan2(y, x), v = z; return;
    case Cone: {
        v = z;
        const double rho = r + v * std::tan(semi_angle);
        // Beyond the apex eval places angle u on the far side, so half a turn is added. With r =
        // 1, 45 degrees and v = -3, the point of u = 0 has x = -2; atan2 gives pi, and the result
        // 2 pi is the same direction as 0.
        u = std::atan2(y, x) + (rho < 0 ? std::numbers::pi : 0);
        pole = std::fabs(rho) <= tol;
        return;
    }
    case Sphere: {
        const double rho = std::hypot(x, y);
        u = std::atan2(y, x);
        v = std::atan2(z, rho);
        pole = rho <= tol;
        return;
    }
    case Torus: {
        double rho = std::hypot(x, y);
        // When R < r the tube passes through the axis, and p may lie on the part where R + r cos v
        // is negative. The tube circle nearer to p, centred at +R or -R, decides. For R = 1, r = 3
        // and p at x = -2, z = 0, the distances are 2 and 0, so the radius is negated and v = pi.
        if (R < r && std::fabs(std::hypot(rho - R, z) - r) > std::fabs(std::hypot(rho + R, z) - r)) {
            u = std::atan2(y, x) + std::numbers::pi;
            rho = -rho;
        } else {
            u = std::atan2(y, x);
        }
        v = std::atan2(z, rho - R);
        return;
    }
    case PolarPlane:
        v = std::hypot(x, y);
        u = std::atan2(y, x);
        pole = v <= tol;
        return;
    case Revolution:
        if (curve) {
            inv_revolution(p, u, v, pole);
            return;
        }
        break;
    case Extrusion:
        if (curve) {
            const Curve& c = *curve;
            const bool zero_start = c.type == Curve::Line || c.type == Curve::Circle ||
                                    c.type == Curve::Ellipse || c.type == Curve::Polyline;
            double ts = -1e30;
            if (zero_start) ts = 0;
            else if (c.type == Curve::BSpline && c.degree >= 0 && size_t(c.degree) < c.knots.size())
                ts = c.knots[c.degree];
            // Slides p along dir into the plane through the curve's start, finds the curve
            // parameter there, then measures v from that curve point. For a circle of radius 5 at
            // z = 0 swept along z, p = (5, 0, 7) gives o = 7, u = 0 and v = 7.
            const double o = dot(p - c.eval(ts), dir);
            u = c.param(p - dir * o);
            v = dot(p - c.eval(u), dir);
            return;
        }
        break;
    default: break;
    }
    inv_search(p, u, v, gu, gv, use_guess);
}

// Meridian search: the profile point whose (height, radius) about the axis
// is nearest to p's, then the signed angle from its radial vector to p's.
void Surf::inv_revolution(const Vec3& p, double& u, double& v, bool& pole) const {
    const Curve& c = *curve;
    const Vec3 rel = p - axis_origin;
    const double h = dot(rel, axis_dir);
    const Vec3 e = rel - axis_dir * h;
    const double rho = norm(e);
    auto radial = [&](double t, double& hc) {
        const Vec3 q = c.eval(t) - axis_origin;
        hc = dot(q, axis_dir);
        return q - axis_dir * hc;
    };
    // Height and radius do not depend on the angle, so v can be found first in the half-plane and
    // u afterwards.
    auto f = [&](double t) {
        double hc;
        const double rc = norm(radial(t, hc));
        return sq(hc - h) + sq(rc - rho);
    };
    const int n = c.type == Curve::BSpline ? std::max(16 * int(c.ctrl.size()), 64) : 256;
    // The search spans vmin to vmax, so these must hold the profile's finite range; with the
    // defaults the samples would lie about 8e27 apart.
    v = sample_then_golden(vmin, vmax, n, 80, f);
    double hc;
    const Vec3 q = radial(v, hc);
    if (rho > tol && norm(q) > tol) {
        // Both vectors are perpendicular to the axis, so the arguments are the sine and cosine of
        // the angle times the same lengths. About z, from (2, 0, 0) to (0, 3, 0), they are 6 and
        // 0, giving pi / 2.
        u = std::atan2(dot(axis_dir, cross(q, e)), dot(q, e));
    } else {
        // On the axis every angle gives the same point, so u is set to 0 and pole tells the caller
        // that it is arbitrary.
        u = 0;
        pole = true;
    }
}

void Surf::inv_search(const Vec3& p, double& u, double& v, double gu, double gv, bool use_guess) const {
    constexpr int kGrid = 32;
    // The grid is built once from the current shape and parameter box. Changing either afterwards
    // requires clearing samples, or later searches start from stale points.
    if (samples.empty()) {
        samples.reserve((kGrid + 1) * (kGrid + 1));
        for (int i = 0; i <= kGrid; ++i) {
            const double su = umin + (umax - umin) * i / kGrid;
            for (int j = 0; j <= kGrid; ++j) {
                const double sv = vmin + (vmax - vmin) * j / kGrid;
                samples.push_back({su, sv, eval(su, sv)});
            }
        }
    }
    double best = 1e300;
    u = 0, v = 0;
    for (const Sample& s : samples) {
        const double d = dist2(s.p, p);
        if (d < best) best = d, u = s.u, v = s.v;
    }
    const double d1 = refine(p, u, v);
    if (!use_guess) return;
    const double d2 = refine(p, gu, gv);
    // A near tie goes to the guess, which keeps neighbouring points on the same side of a seam
    // where two parameter pairs give one point. The small constant settles the case where both
    // distances are practically zero.
    if (d2 <= 1.000000001 * d1 + 1e-24) u = gu, v = gv;
}

// Gauss-Newton steps towards p with central differences; returns the final
// squared distance. Periodic parameters are neither clamped nor wrapped.
double Surf::refine(const Vec3& p, double& u, double& v) const {
    const double su = std::max(umax - umin, 1.0), sv = std::max(vmax - vmin, 1.0);
    const double hu = 1e-7 * su, hv = 1e-7 * sv;
    for (int round = 0; round < 30; ++round) {
        const Vec3 S = eval(u, v);
        const Vec3 Su = divided(eval(u + hu, v) - eval(u - hu, v), 2 * hu);
        const Vec3 Sv = divided(eval(u, v + hv) - eval(u, v - hv), 2 * hv);
        const double a = dot(Su, Su), b = dot(Su, Sv), c = dot(Sv, Sv);
        const double det = a * c - b * b;
        // Stops where the two derivatives are parallel or vanish, as at a pole, and also when det
        // is NaN; (u, v) then keep their last values.
        if (!(std::fabs(det) > 1e-300)) break;
        const Vec3 r = S - p;
        const double g1 = dot(Su, r), g2 = dot(Sv, r);
        // Cramer's rule for the 2 x 2 normal equations. With Su = (2, 0, 0), Sv = (0, 1, 0) and r
        // = (4, 3, 0), det is 4, du = 2 and dv = 3, which removes the offset in one step.
        const double du = (c * g1 - b * g2) / det, dv = (a * g2 - b * g1) / det;
        u -= du, v -= dv;
        if (!periodic_u) u = std::clamp(u, umin, umax);
        if (!periodic_v) v = std::clamp(v, vmin, vmax);
        if (std::fabs(du) < 1e-12 * su && std::fabs(dv) < 1e-12 * sv) break;
    }
    return dist2(eval(u, v), p);
}

}  // namespace tn::sg
