// Whole-surface domains of closed surfaces: a rectangle of the parameter
// plane that covers the surface once, seams placed away from the holes,
// border rows shared where the surface closes (same nodes on the left and
// right columns, one node for a pole row).
#include <algorithm>
#include <numbers>
#include <cmath>

#include "step/detail/step_face.h"

namespace tn::step {

namespace {


// Gives a closed surface the outline that its own loops do not supply. whole_surface takes the
// loop extents from ranges_of, lets free_seam place the cuts, moves the holes by whole periods to
// start past those cuts, and chooses cell counts from measured surface speeds. It then appends one
// border rectangle to area, with nodes repeated wherever the surface meets itself. Pu, Pv, mapped
// and area must be filled beforehand, and the holes must be moved before the border joins them in
// area.
std::vector<std::pair<double, double>> ranges_of(const std::vector<Loop>& loops, bool along_v) {
    std::vector<std::pair<double, double>> out;
    for (const Loop& l : loops) {
        if (l.empty()) continue;
        double lo = along_v ? l[0].v : l[0].u, hi = lo;
        for (const UV& p : l) {
            const double x = along_v ? p.v : p.u;
            lo = std::min(lo, x), hi = std::max(hi, x);
        }
        out.push_back({lo, hi});
    }
    return out;
}

// Cells along one side: the chord-tolerance step at speed r, the angle
// and the size cap, clamped to [lowest, 4096].
int side_count(double D, double r, double tol, double angle, double size, int lowest) {
    double step = angle;
    // For r at or below tol the angle limit alone decides; below tol / 2 the acos in chord_step
    // would have no value.
    if (r > tol) step = std::min(chord_step(tol, r), angle);
    double n = std::ceil(D / step);
    if (size > 0) n = std::max(n, std::ceil(r * D / size));
    if (!(n >= lowest)) n = lowest;  // NaN too
    // Capping while n is still a double keeps a huge or infinite count out of the int conversion.
    return int(std::min(n, 4096.0));
}

}  // namespace

// Tries 720 evenly spaced positions and keeps the first with the largest gap to its nearest range.
// With P = 360 and one range [350, 370], position 0 is covered, while 180 lies 170 from both ends
// and wins.
double free_seam(const std::vector<std::pair<double, double>>& ranges, double P) {
    if (!(P > 0) || ranges.empty()) return 0;
    double best = 0, best_clear = -1;
    for (int i = 0; i < 720; ++i) {
        const double c = i * P / 720;
        double clear = 1e300;
        for (const auto& [lo, hi] : ranges) {
            // m is the candidate moved into [lo, lo + P). The second fmod is needed because fmod
            // keeps the sign of a negative c - lo.
            const double m = lo + std::fmod(std::fmod(c - lo, P) + P, P);
            if (hi >= m) {
                clear = -1;
                break;
            }
            clear = std::min(clear, std::min(lo + P - m, m - hi));
        }
        if (clear > best_clear) best_clear = clear, best = c;
    }
    return best_clear < 0 ? 0 : best;
}

// Prefers a node already within ten tolerances of the pole, first from the face's vertex loops,
// then from pole points of the mapped loops, so the border meets existing mesh nodes instead of a
// duplicate.
int32_t FaceWork::pole_node(double u_s, double v) {
    const sg::Vec3 p = surf.eval(u_s, v);
    const double reach = 10 * builder.tol;
    for (int32_t n : points)
        if (n >= 0 && sg::norm(builder.at(n) - p) <= reach) return n;
    for (const Loop& l : mapped)
        for (const UV& q : l)
            if (q.pole && sg::norm(builder.at(q.node) - p) <= reach) return q.node;
    return builder.add(p);
}

void FaceWork::whole_surface() {
    const bool sphere = surf.type == sg::Surf::Sphere;
    const bool both = !sphere && surf.periodic_u && surf.periodic_v;
    const bool poles = !both;  // sphere, or a surface of revolution periodic in u only
    const double u_s = free_seam(ranges_of(area, false), sphere ? 2 * std::numbers::pi : Pu);
    const double Du = sphere ? 2 * std::numbers::pi : Pu;
    double v_s, Dv;
    if (sphere) v_s = -std::numbers::pi / 2, Dv = std::numbers::pi;
    else if (both) v_s = free_seam(ranges_of(area, true), Pv), Dv = Pv;
    else v_s = surf.vmin, Dv = surf.vmax - surf.vmin;

    // Whole-period shifts leave the surface points unchanged. With u_s = 1, Pu = 6.283 and a
    // lowest u of 7.5, ku is one period and the hole then starts at 1.217.
    for (Loop& l : area) {
        double lo_u = l[0].u, lo_v = l[0].v;
        for (const UV& p : l) lo_u = std::min(lo_u, p.u), lo_v = std::min(lo_v, p.v);
        const double ku = Pu > 0 ? std::floor((lo_u - u_s) / Pu) * Pu : 0;
        const double kv = Pv > 0 ? std::floor((lo_v - v_s) / Pv) * Pv : 0;
        for (UV& p : l) p.u -= ku, p.v -= kv;
    }

    // Central difference: the distance the surface point travels per unit of parameter, which
    // side_count uses like a radius.
    auto speed = [&](double u, double v, bool along_u) {
        const sg::Vec3 a = along_u ? surf.eval(u + 1e-6, v) : surf.eval(u, v + 1e-6);
        const sg::Vec3 b = along_u ? surf.eval(u - 1e-6, v) : surf.eval(u, v - 1e-6);
        return sg::norm(a - b) / 2e-6;
    };
    // The largest of nine samples counts, because speed varies over the surface: on a sphere the u
    // speed is zero at both poles and peaks at i = 4, the equator.
    double ru = 0, rv = 0;
    for (int i = 0; i <= 8; ++i) {
        ru = std::max(ru, speed(u_s, v_s + i * Dv / 8, true));
        rv = std::max(rv, speed(u_s + i * Du / 8, v_s + Dv / 2, false));
    }
    const int nu = side_count(Du, ru, builder.tol, builder.angle, builder.size, 3);
    const int nv = side_count(Dv, rv, builder.tol, builder.angle, builder.size, 2);
    const bool per_u = surf.periodic_u, per_v = surf.periodic_v;
    auto uat = [&](int i) { return u_s + i * Du / nu; };
    auto vat = [&](int j) { return v_s + j * Dv / nv; };

    std::vector<int32_t> B(size_t(nu) + 1), T(size_t(nu) + 1), L(size_t(nv) + 1), Rt(size_t(nv) + 1);
    if (poles) {
        // Every u on a pole row is the same point in space, so the whole row carries one node.
        std::fill(B.begin(), B.end(), pole_node(u_s, v_s));
    } else {
        for (int i = 0; i <= nu; ++i)
            B[size_t(i)] = i == nu && per_u ? B[0] : builder.add(surf.eval(uat(i), v_s));
    }
    if (poles) {
        std::fill(T.begin(), T.end(), pole_node(u_s, v_s + Dv));
    } else if (per_v) {
        // The surface closes in v, so the top row must repeat the bottom row's ids; equal
        // coordinates under new ids would leave a crack.
        T = B;
    } else {
        for (int i = 0; i <= nu; ++i)
            T[size_t(i)] = i == nu && per_u ? T[0] : builder.add(surf.eval(uat(i), v_s + Dv));
    }
    // Corners come from the rows, so the loop below fills interior positions only.
    L[0] = B[0], L[size_t(nv)] = T[0], Rt[0] = B[size_t(nu)], Rt[size_t(nv)] = T[size_t(nu)];
    for (int j = 1; j < nv; ++j) {
        L[size_t(j)] = builder.add(surf.eval(u_s, vat(j)));
        Rt[size_t(j)] = per_u ? L[size_t(j)] : builder.add(surf.eval(u_s + Du, vat(j)));
    }

    Loop domain;
    // The border runs counterclockwise, each side leaving its last corner to the next one, which
    // gives 2 * (nu + nv) points without a repeat.
    for (int i = 0; i < nu; ++i) domain.push_back({uat(i), v_s, B[size_t(i)], poles});
    for (int j = 0; j < nv; ++j) domain.push_back({u_s + Du, vat(j), Rt[size_t(j)], false});
    for (int i = nu; i >= 1; --i) domain.push_back({uat(i), v_s + Dv, T[size_t(i)], poles});
    for (int j = nv; j >= 1; --j) domain.push_back({u_s, vat(j), L[size_t(j)], false});
    area.push_back(std::move(domain));
    // align_u measures the holes against the middle of this rectangle.
    if (Pu > 0) centre = u_s + Du / 2, centre_set = true;
}

}  // namespace tn::step
