// Interval evaluation of the in-circle determinant under upward rounding.
//
// Every interval is held as (upper bound, negated lower bound), so that one
// rounding direction, upward, makes both ends safe: the upper end rounds up
// and the negated lower end rounds up, which is the lower end rounded down.
// This file is compiled with -frounding-math (GCC does not honour
// FENV_ACCESS), and the inputs and results pass through empty asm statements
// so that no arithmetic is folded or moved across the mode changes.
#include "planar/detail/incircle2d.h"

#include <algorithm>
#include <cfenv>

namespace tn::planar_detail {
namespace {

// Keeps v in memory at this point of the program: it is neither computed
// earlier nor reused from before.
inline void pin(double& v) { __asm__ volatile("" : "+m"(v)); }

struct Interval {
    double up;   // upper bound
    double nlo;  // minus the lower bound
};

Interval difference(double x, double y) { return {x - y, y - x}; }

Interval sum(Interval a, Interval b) { return {a.up + b.up, a.nlo + b.nlo}; }

Interval product(Interval a, Interval b) {
    const double up = std::max(std::max(a.up * b.up, a.nlo * b.nlo), std::max(a.up * -b.nlo, -a.nlo * b.up));
    const double nlo = std::max(std::max(a.up * b.nlo, a.nlo * b.up), std::max(-a.up * b.up, -a.nlo * b.nlo));
    return {up, nlo};
}

Interval square(Interval a) {
    if (a.nlo <= 0) return {a.up * a.up, a.nlo * -a.nlo};  // lower end >= 0
    if (a.up <= 0) return {a.nlo * a.nlo, a.up * -a.up};   // upper end <= 0
    return {std::max(a.up * a.up, a.nlo * a.nlo), 0.0};
}

// u x v = ux vy - uy vx
Interval cross(Interval ux, Interval uy, Interval vx, Interval vy) {
    const Interval r = product(uy, vx);
    return sum(product(ux, vy), {r.nlo, r.up});
}

}  // namespace

int incircle_interval(const double* a, const double* b, const double* c, const double* p) {
    double in[8] = {a[0], a[1], b[0], b[1], c[0], c[1], p[0], p[1]};
    std::fesetround(FE_UPWARD);
    for (double& v : in) pin(v);
    const Interval ax = difference(in[0], in[6]), ay = difference(in[1], in[7]);
    const Interval bx = difference(in[2], in[6]), by = difference(in[3], in[7]);
    const Interval cx = difference(in[4], in[6]), cy = difference(in[5], in[7]);
    const Interval alift = sum(square(ax), square(ay));
    const Interval blift = sum(square(bx), square(by));
    const Interval clift = sum(square(cx), square(cy));
    const Interval det = sum(sum(product(alift, cross(bx, by, cx, cy)), product(blift, cross(cx, cy, ax, ay))),
                             product(clift, cross(ax, ay, bx, by)));
    double up = det.up, nlo = det.nlo;
    pin(up);
    pin(nlo);
    std::fesetround(FE_TONEAREST);
    if (nlo < 0) return 1;  // lower bound above 0
    if (up <= 0) return -1;
    return 0;
}

}  // namespace tn::planar_detail
