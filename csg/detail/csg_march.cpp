// Crossing curves between two primitives, traced on one patch at a time.
//
// The signed value of the other primitive is sampled on a regular grid of
// the patch's parameter rectangle and its zero line followed cell by cell
// (marching squares). Each grid edge the line crosses is bisected once and
// its node cached under a 64-bit key of the grid edge, so neighbouring cells
// share it; a crossing on the patch border becomes a node of the patch's
// side edge, so that curve and edge network share it. Segments are walked
// into chains: open ones from the border nodes first, then closed loops.
//
// The orders below (cells row by row, segments in the order found, start
// nodes ascending) decide chain direction and node order and so, later, the
// output; the containers keep them.
#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "csg/detail/csg.h"

namespace tn::csg {

namespace {

constexpr int kMinCells = 4, kMaxCells = 800;
constexpr int kCrossSteps = 60;   // bisection steps per crossing grid edge
constexpr int kImportSamples = 400;
constexpr double kTipCells = 8;      // reach of an unresolved sliver's tip, in cells
constexpr size_t kImportSplits = 4;   // edge nodes a chain may take, per node traced
constexpr double kCarry = 10;      // a node on a patch of b lies within this many eps of it

int cells(double length, double h) {
    const double n = std::ceil(length / h);
    return !(n > kMinCells) ? kMinCells : n < kMaxCells ? int(n) : kMaxCells;
}

// Finding a crossing the sample grid does not show. Every primitive value
// changes by at most the distance moved, and an arc of a cell is at most
// kBend times its chord, so a stretch whose value exceeds that reach holds
// no zero; the rest is probed at midpoints, halving down to kProbeDepth
// levels, until a sample of the other sign turns up. kProbeBudget caps the
// probes of one grid, so two surfaces nearly on each other cost no more
// than a few grids.
constexpr double kBend = 1.6;
constexpr int kProbeDepth = 4;
constexpr int kRefineRounds = 6;   // a grid is halved at most this often
constexpr int kWindowRounds = 6;   // then a narrowed window at most this often
constexpr double kKinkCells = 4;   // a corner is let pass on cells up to this many tolerances

struct Probe {
    const sg::Surf& surf;
    std::function<double(const Vec3&)> value;
    double t;              // values within t count as inside, as in the grid
    size_t budget;
    Vec3 found{0, 0, 0};   // the last probe of the other sign

    bool negative(double f) const { return f < 0 && std::fabs(f) > t; }

    enum class Look { kFound, kNone, kDeeper };

    // One probe at the parameter point (um, vm) of a stretch whose samples
    // are not negative exactly when `neg` is false: kFound when it is of the
    // other sign, kNone when the budget is spent, the depth reached or its
    // value beyond kBend times reach(point) (the farthest the stretch's
    // samples lie from it), else kDeeper.
    template <class Reach>
    Look midpoint(double um, double vm, bool neg, int depth, const Reach& reach) {
        if (budget == 0) return Look::kNone;
        --budget;
        const Vec3 pm = surf.eval(um, vm);
        const double f = value(pm);
        if (negative(f) != neg) {
            found = pm;
            return Look::kFound;
        }
        if (std::fabs(f) > kBend * reach(pm) || depth == 0) return Look::kNone;
        return Look::kDeeper;
    }

    // Whether the straight parameter segment (u0, v0)-(u1, v1), whose ends
    // are not negative exactly when `neg` is false, holds a sample of the
    // other sign.
    bool segment(double u0, double v0, double u1, double v1, const Vec3& p0, const Vec3& p1, bool neg,
                 int depth) {
        const double um = (u0 + u1) / 2, vm = (v0 + v1) / 2;
        Vec3 pm{};
        const Look look = midpoint(um, vm, neg, depth, [&](const Vec3& p) {
            pm = p;
            return std::max(sg::norm(p - p0), sg::norm(p - p1));
        });
        if (look != Look::kDeeper) return look == Look::kFound;
        return segment(u0, v0, um, vm, p0, pm, neg, depth - 1) || segment(um, vm, u1, v1, pm, p1, neg, depth - 1);
    }

    // Likewise for the cell [u0, u1] x [v0, v1] whose corners share one sign.
    bool cell(double u0, double u1, double v0, double v1, bool neg, int depth) {
        const double um = (u0 + u1) / 2, vm = (v0 + v1) / 2;
        const Look look = midpoint(um, vm, neg, depth, [&](const Vec3& pm) {
            double reach = 0;
            for (const double u : {u0, u1})
                for (const double v : {v0, v1}) reach = std::max(reach, sg::norm(pm - surf.eval(u, v)));
            return reach;
        });
        if (look != Look::kDeeper) return look == Look::kFound;
        return cell(u0, um, v0, vm, neg, depth - 1) || cell(um, u1, v0, vm, neg, depth - 1) ||
               cell(u0, um, vm, v1, neg, depth - 1) || cell(um, u1, vm, v1, neg, depth - 1);
    }
};

// Whether every corner of the cell whose first corner is x was sampled
// (an unsampled point holds an infinite value).
bool sampled(const std::vector<double>& grid, size_t row, size_t x) {
    for (const size_t k : {x, x + 1, x + row, x + row + 1})
        if (std::isinf(grid[k])) return false;
    return true;
}

// Whether cell (i, r), all of it sampled, may hold a crossing: corners of
// both signs, or a corner value within reach of the cell's far corner.
bool may_cross(const std::vector<double>& grid, const Vec3* at, size_t row, int i, int r) {
    const size_t x = size_t(r) * row + size_t(i);
    if (!sampled(grid, row, x)) return false;
    const size_t c[4] = {x, x + 1, x + row, x + row + 1};
    const bool n = grid[c[0]] < 0;
    double least = HUGE_VAL;
    for (size_t k : c) {
        if ((grid[k] < 0) != n) return true;
        least = std::min(least, std::fabs(grid[k]));
    }
    return least <= kBend * std::max(sg::norm(at[c[0]] - at[c[3]]), sg::norm(at[c[1]] - at[c[2]]));
}

uint64_t seg_key(int32_t p, int32_t q) {
    const uint32_t a = uint32_t(std::min(p, q)), b = uint32_t(std::max(p, q));
    return uint64_t(a) << 32 | b;
}

}  // namespace

// The window of the cells that may hold a crossing (may_cross), one
// cell wider on every side and kept inside the current window; whether it
// is smaller than the current window.
bool Csg::narrow(const std::vector<double>& grid, const Vec3* at, int nu, int nv, double& wu0,
                 double& wu1, double& wv0, double& wv1) const {
    const size_t row = size_t(nu) + 1;
    int i0 = nu, i1 = -1, r0 = nv, r1 = -1;
    for (int r = 0; r < nv; ++r) {
        for (int i = 0; i < nu; ++i) {
            if (!may_cross(grid, at, row, i, r)) continue;
            i0 = std::min(i0, i), i1 = std::max(i1, i), r0 = std::min(r0, r), r1 = std::max(r1, r);
        }
    }
    if (i1 < 0) return false;
    i0 = std::max(i0 - 1, 0), r0 = std::max(r0 - 1, 0), i1 = std::min(i1 + 2, nu), r1 = std::min(r1 + 2, nv);
    if (i0 == 0 && r0 == 0 && i1 == nu && r1 == nv) return false;
    const double du = (wu1 - wu0) / nu, dv = (wv1 - wv0) / nv;
    const double u0 = wu0, v0 = wv0;
    if (i1 < nu) wu1 = u0 + i1 * du;
    if (r1 < nv) wv1 = v0 + r1 * dv;
    wu0 = u0 + i0 * du;
    wv0 = v0 + r0 * dv;
    return true;
}

void Csg::march(int32_t patch_index, int32_t other) {
    const Patch& pt = patches[size_t(patch_index)];
    const sg::Surf& S = pt.surf;
    const double ulo = pt.ulo, uhi = pt.uhi, vlo = pt.vlo, vhi = pt.vhi;
    const int kind = S.type;
    // The sampled window of the patch's rectangle: the whole of it, until
    // the grid has been halved kRefineRounds times and still hides a
    // crossing; then only the cells that may hold one (plus one cell round
    // them) are sampled again, up to kWindowRounds times. Outside them every
    // value exceeds the distance to the cell's far corner, so no crossing is
    // lost, and a sliver thinner than the finest whole grid (a plane
    // grazing a cylinder's rim) is traced at the window's finer step.
    double wu0 = ulo, wu1 = uhi, wv0 = vlo, wv1 = vhi;
    auto lengths = [&](double& Lu, double& Lv) {
        const double uc = (wu0 + wu1) / 2, vc = (wv0 + wv1) / 2;
        Lu = sg::norm(S.eval(wu0, vc) - S.eval(wu1, vc)) + 1e-12;
        Lv = sg::norm(S.eval(uc, wv0) - S.eval(uc, wv1)) + 1e-12;
        if (kind != sg::Surf::Plane) Lu *= 1.6;
        if (kind != sg::Surf::Plane && kind != sg::Surf::Cylinder && kind != sg::Surf::Cone &&
            kind != sg::Surf::PolarPlane)
            Lv *= 1.6;
    };
    double h = scale / 96;
    if (size > 0) h = std::min(scale / 96, size * 0.5);
    h = std::max(h, 1e-6 * scale);
    const double t = 1e-6 * scale;
    int nu = 0, nv = 0;
    size_t row = 0;
    double du = 0, dv = 0;
    std::vector<double>& grid = scratch.grid;
    Vec3* at = scratch.at.get();
    auto uat = [&](double i) { return wu0 + i * du; };
    auto vat = [&](double r) { return wv0 + r * dv; };
    auto value = [&](int i, int r) { return grid[size_t(r) * row + size_t(i)]; };

    // Sample grid; values on the other surface store +t (inside, never 0).
    // A grid that misses a crossing (a loop inside a cell, a grid edge
    // crossed twice) is sampled again with half the step; a grid that shows
    // every crossing it can is kept as first sampled. A finer grid samples
    // only round the cells of the coarser one that may hold a crossing
    // (`band`); elsewhere it takes the coarser grid's sign as an infinite
    // value, so the tests below pass over those points.
    std::vector<double>& coarse = scratch.coarse;
    std::vector<char> band;
    int cnu = 0, cnv = 0;
    double cu0 = 0, cv0 = 0, cdu = 0, cdv = 0;
    for (int round = 0, windows = 0;; ++round, h /= 2) {
        double Lu = 0, Lv = 0;
        lengths(Lu, Lv);
        nu = cells(Lu, h), nv = cells(Lv, h);
        row = size_t(nu) + 1;
        du = (wu1 - wu0) / nu, dv = (wv1 - wv0) / nv;
        grid.resize(row * (size_t(nv) + 1));
        if (scratch.at_size < grid.size()) {
            scratch.at_size = std::max(grid.size(), 2 * scratch.at_size);
            scratch.at.reset(new Vec3[scratch.at_size]);
            at = scratch.at.get();
        }
        // the coarser cells in [lo, hi] of a coarser axis of n cells from
        // origin o with step d (a little wider, so rounding never narrows it)
        auto span = [](double lo, double hi, double o, double d, int n, int& c0, int& c1) {
            const double slack = 1e-6;
            c0 = std::clamp(int(std::floor((lo - o) / d - slack)), 0, n - 1);
            c1 = std::clamp(int(std::floor((hi - o) / d + slack)), 0, n - 1);
        };
        size_t on = 0;
        for (int r = 0; r <= nv; ++r) {
            int r0 = 0, r1 = 0;
            if (round > 0) span(vat(r) - dv, vat(r) + dv, cv0, cdv, cnv, r0, r1);
            for (int i = 0; i <= nu; ++i) {
                const size_t x = size_t(r) * row + size_t(i);
                if (round > 0) {
                    int i0 = 0, i1 = 0;
                    span(uat(i) - du, uat(i) + du, cu0, cdu, cnu, i0, i1);
                    bool near = false;
                    for (int cr = r0; cr <= r1 && !near; ++cr)
                        for (int ci = i0; ci <= i1 && !near; ++ci) near = band[size_t(cr) * size_t(cnu) + size_t(ci)];
                    if (!near) {
                        grid[x] = coarse[size_t(r0) * size_t(cnu + 1) + size_t(i0)] < 0 ? -HUGE_VAL : HUGE_VAL;
                        continue;
                    }
                }
                at[x] = S.eval(uat(i), vat(r));
                const double f = fprim(other, at[x]);
                const bool lies = std::fabs(f) <= t;
                on += lies;
                grid[x] = lies ? t : f;
            }
        }
        // (in a narrowed window a near tangency may fill much of it)
        if (windows == 0 && on > grid.size() / 5)
            throw std::runtime_error(
                "exact surface: two curved surfaces lie on each other (not supported yet: use --mode mesh)");
        const bool whole = round < kRefineRounds && !(nu == kMaxCells && nv == kMaxCells);
        if (!whole && windows == kWindowRounds) break;
        if (!hides_crossing(S, other, grid, at, nu, nv, t, du, dv, wu0, wv0)) break;
        band.assign(size_t(nu) * size_t(nv), 0);
        for (int r = 0; r < nv; ++r)
            for (int i = 0; i < nu; ++i) band[size_t(r) * size_t(nu) + size_t(i)] = may_cross(grid, at, row, i, r);
        cnu = nu, cnv = nv, cu0 = wu0, cv0 = wv0, cdu = du, cdv = dv;
        if (!whole) {
            ++windows;
            if (!narrow(grid, at, nu, nv, wu0, wu1, wv0, wv1)) break;
        }
        coarse.swap(grid);
    }

    // The longest diagonal of a sampled cell: the curve between two
    // consecutive nodes runs inside one cell, so no point of it is farther
    // from them.
    double cell = 0;
    for (int r = 0; r < nv; ++r) {
        for (int i = 0; i < nu; ++i) {
            const size_t x = size_t(r) * row + size_t(i);
            if (!sampled(grid, row, x)) continue;
            cell = std::max({cell, sg::norm(at[x] - at[x + row + 1]), sg::norm(at[x + 1] - at[x + row])});
        }
    }

    std::unordered_map<uint64_t, int32_t> cache;
    auto cross_node = [&](int col, int r, int dir) -> int32_t {
        const uint64_t key = 2 * (uint64_t(r) * row + uint64_t(col)) + uint64_t(dir);
        if (auto it = cache.find(key); it != cache.end()) return it->second;
        const double u0 = uat(col), v0 = vat(r);
        const double u1 = dir == 0 ? uat(col + 1) : u0, v1 = dir == 0 ? v0 : vat(r + 1);
        const bool neg0 = value(col, r) < 0;
        double lo = 0, hi = 1;
        for (int k = 0; k < kCrossSteps; ++k) {
            const double m = (lo + hi) / 2;
            const bool neg = fprim(other, S.eval(u0 + m * (u1 - u0), v0 + m * (v1 - v0))) < 0;
            (neg == neg0 ? lo : hi) = m;
        }
        const double m = (lo + hi) / 2;
        const double u = u0 + m * (u1 - u0), v = v0 + m * (v1 - v0);
        const double tu = 1e-9 * (uhi - ulo), tv = 1e-9 * (vhi - vlo);
        const bool near_v = std::fabs(v - vlo) <= tv || std::fabs(v - vhi) <= tv;
        const bool near_u = std::fabs(u - ulo) <= tu || std::fabs(u - uhi) <= tu;
        const int v_side = std::fabs(v - vlo) < std::fabs(v - vhi) ? 0 : 2;
        const int u_side = std::fabs(u - ulo) < std::fabs(u - uhi) ? 3 : 1;
        int side = -1;
        const bool rim_v = (r == 0 && wv0 == vlo) || (r == nv && wv1 == vhi);
        const bool rim_u = (col == 0 && wu0 == ulo) || (col == nu && wu1 == uhi);
        if (dir == 0) {
            if (rim_v || near_v) side = v_side;
            else if (near_u) side = u_side;
        } else {
            if (near_v) side = v_side;
            else if (rim_u || near_u) side = u_side;
        }
        int32_t n;
        if (side < 0) {
            n = add(S.eval(u, v));
        } else {
            double s = side == 0 || side == 2 ? (u - ulo) / (uhi - ulo) : (v - vlo) / (vhi - vlo);
            if (pt.rev[size_t(side)]) s = 1 - s;
            s = std::clamp(s, 0.0, 1.0);
            const int32_t e = pt.edges[size_t(side)];
            const Edge& ed = edges[size_t(e)];
            n = ed.degenerate ? ed.nodes[0] : on_edge(e, s, ed.at(s));
        }
        cache.emplace(key, n);
        return n;
    };

    // Crossing segments, both directions, in the order found.
    std::map<int32_t, std::vector<int32_t>> next;
    auto record = [&](int32_t p, int32_t q) {
        next[p].push_back(q);
        next[q].push_back(p);
    };
    for (int r = 0; r < nv; ++r) {
        for (int i = 0; i < nu; ++i) {
            const bool n00 = value(i, r) < 0, n10 = value(i + 1, r) < 0;
            const bool n01 = value(i, r + 1) < 0, n11 = value(i + 1, r + 1) < 0;
            int32_t x[4];
            int k = 0;
            if (n00 != n10) x[k++] = cross_node(i, r, 0);
            if (n10 != n11) x[k++] = cross_node(i + 1, r, 1);
            if (n11 != n01) x[k++] = cross_node(i, r + 1, 0);
            if (n01 != n00) x[k++] = cross_node(i, r, 1);
            if (k == 2) {
                if (x[0] != x[1]) record(x[0], x[1]);
            } else if (k == 4) {
                // Where the curve turns a corner of the other primitive
                // (a rim, a box edge) just outside the cell, its two arms
                // cross the cell apart and the centre may lie on either
                // side of both: each arm lies on one face of the other
                // primitive, so crossings on the same face pair up.
                int f[4];
                for (int c = 0; c < 4; ++c) f[c] = fprim_part(other, node(x[c]));
                const bool paired = f[0] == f[1] && f[2] == f[3] && f[0] != f[2];
                const bool crossed = f[0] == f[3] && f[1] == f[2] && f[0] != f[1];
                const bool bottom_right =
                    paired || (!crossed && (fprim(other, S.eval(uat(i + 0.5), vat(r + 0.5))) < 0) == n00);
                if (bottom_right) {
                    record(x[0], x[1]);   // bottom-right
                    record(x[2], x[3]);   // top-left
                } else {
                    record(x[0], x[3]);   // bottom-left
                    record(x[1], x[2]);   // right-top
                }
            }
        }
    }

    std::set<int32_t> border;
    for (const auto& [key, n] : cache) {
        const uint64_t cell = key / 2;
        const int col = int(cell % row), r = int(cell / row);
        if ((key % 2 == 0 && (r == 0 || r == nv)) || (key % 2 == 1 && (col == 0 || col == nu))) border.insert(n);
    }

    // A closed walk that never leaves the location tolerance of its start
    // is no curve of the scene: where a sliver pinches to a point on an
    // edge (the tip of a plane's cut through a cylinder's rim), the grid
    // there shows specks of it, which no unit could place.
    auto speck = [&](const std::vector<int32_t>& walk) {
        if (walk.back() != walk.front()) return false;
        for (int32_t n : walk)
            if (sg::norm(node(n) - node(walk.front())) > 1000 * eps) return false;
        return true;
    };
    std::unordered_set<uint64_t> used;
    auto walk = [&](int32_t s) {
        std::vector<int32_t> out{s};
        int32_t prev = -1, cur = s;
        for (;;) {
            int32_t n = -1;
            for (int32_t m : next[cur]) {
                if (m != prev && !used.count(seg_key(cur, m))) {
                    n = m;
                    break;
                }
            }
            if (n < 0) break;
            used.insert(seg_key(cur, n));
            out.push_back(n);
            if (n == s) break;
            prev = cur;
            cur = n;
        }
        if (out.size() > 1 && !speck(out)) chains.push_back({pt.prim, other, std::move(out), cell});
    };
    for (int32_t s : border) {
        const std::vector<int32_t> around = next[s];
        for (int32_t n : around)
            if (!used.count(seg_key(s, n))) walk(s);
    }
    for (const auto& [p, around] : next) {
        const std::vector<int32_t> copy = around;
        for (int32_t q : copy)
            if (!used.count(seg_key(p, q))) walk(p);
    }
}

bool Csg::hides_crossing(const sg::Surf& S, int32_t other, const std::vector<double>& grid,
                         const Vec3* at, int nu, int nv, double t, double du, double dv, double ulo,
                         double vlo) const {
    Probe probe{S, [&](const Vec3& p) { return fprim(other, p); }, t, 8 * grid.size()};
    const size_t row = size_t(nu) + 1;
    auto x = [&](int i, int r) { return size_t(r) * row + size_t(i); };
    auto neg = [&](size_t k) { return grid[k] < 0; };
    auto u = [&](int i) { return ulo + i * du; };
    auto v = [&](int r) { return vlo + r * dv; };
    // grid edges whose ends share a sign
    auto edge = [&](int i0, int r0, int i1, int r1) {
        const size_t a = x(i0, r0), b = x(i1, r1);
        if (neg(a) != neg(b) || std::isinf(grid[a]) || std::isinf(grid[b])) return false;
        if (std::fabs(grid[a]) + std::fabs(grid[b]) > kBend * sg::norm(at[a] - at[b])) return false;
        return probe.segment(u(i0), v(r0), u(i1), v(r1), at[a], at[b], neg(a), kProbeDepth);
    };
    // A grid stretch or cell next to a traced crossing that clips the corner
    // of a box where the curve turns round one of its edges shows a
    // crossing it hides at every step: a corner looks the same however fine
    // the grid. import puts the node of that edge into the chain, so once
    // the cells are within a few tolerances such a corner is no hidden
    // crossing. (A rim is no such corner: a plane grazing it cuts a sliver
    // that only a finer grid shows.)
    auto traced_near = [&](int i, int r) {
        for (int cr = std::max(r - 1, 0); cr <= std::min(r + 1, nv - 1); ++cr) {
            for (int ci = std::max(i - 1, 0); ci <= std::min(i + 1, nu - 1); ++ci) {
                const size_t c = x(ci, cr);
                const bool n = neg(c);
                if (neg(c + 1) != n || neg(c + row) != n || neg(c + row + 1) != n) return true;
            }
        }
        return false;
    };
    auto hidden = [&](int i, int r, size_t a, size_t b) {
        const double step = sg::norm(at[a] - at[b]);
        if (step > kKinkCells * tol) return true;
        const double reach = 2 * kBend * step;
        return !(traced_near(std::min(i, nu - 1), std::min(r, nv - 1)) && near_box_edge(other, probe.found, reach));
    };
    for (int r = 0; r <= nv; ++r) {
        for (int i = 0; i <= nu; ++i) {
            if ((i < nu && edge(i, r, i + 1, r) && hidden(i, r, x(i, r), x(i + 1, r))) ||
                (r < nv && edge(i, r, i, r + 1) && hidden(i, r, x(i, r), x(i, r + 1))))
                return true;
        }
    }
    // cells whose four corners share a sign
    for (int r = 0; r < nv; ++r) {
        for (int i = 0; i < nu; ++i) {
            const size_t c[4] = {x(i, r), x(i + 1, r), x(i, r + 1), x(i + 1, r + 1)};
            const bool n = neg(c[0]);
            if (neg(c[1]) != n || neg(c[2]) != n || neg(c[3]) != n || !may_cross(grid, at, row, i, r)) continue;
            if (probe.cell(u(i), u(i + 1), v(r), v(r + 1), n, kProbeDepth) && hidden(i, r, c[0], c[3])) return true;
        }
    }
    return false;
}

bool Csg::near_box_edge(int32_t j, const Vec3& p, double d) const {
    const Prim& q = prims[size_t(j)];
    if (q.type != kBox) return false;
    int faces = 0;
    for (size_t k = 0; k < 3; ++k) faces += std::fabs(p[k] - q.a[k]) <= d || std::fabs(p[k] - q.b[k]) <= d;
    return faces >= 2;
}

// Every point where primitive `a`'s surface crosses edge e between t0
// and t1, apart from both P and Q, appended to out.
void Csg::edge_crossings(int32_t e, int32_t a, const Vec3& P, const Vec3& Q, std::vector<Crossing>& out,
                         bool near_ends, double t0, double t1) const {
    const Edge& ed = edges[size_t(e)];
    const double apart = near_ends ? -1 : kCarry * eps;
    auto at = [&](int k) { return t0 + (t1 - t0) * double(k) / kImportSamples; };
    bool prev = fprim(a, ed.at(t0)) < 0;
    for (int k = 1; k <= kImportSamples; ++k) {
        const bool neg = fprim(a, ed.at(at(k))) < 0;
        if (neg != prev) {
            double lo = at(k - 1), hi = at(k);
            for (int s = 0; s < kCrossSteps; ++s) {
                const double m = (lo + hi) / 2;
                ((fprim(a, ed.at(m)) < 0) == prev ? lo : hi) = m;
            }
            const double ts = (lo + hi) / 2;
            const Vec3 X = ed.at(ts);
            if (sg::norm(X - P) > apart && sg::norm(X - Q) > apart) out.push_back({e, ts, X});
        }
        prev = neg;
    }
}

std::pair<double, double> Csg::edge_window(int32_t e, const Vec3& P, const Vec3& Q) const {
    const Edge& ed = edges[size_t(e)];
    int kp = 0, kq = 0;
    double dp = HUGE_VAL, dq = HUGE_VAL;
    for (int k = 0; k <= kImportSamples; ++k) {
        const Vec3 x = ed.at(double(k) / kImportSamples);
        const double xp = sg::norm(x - P), xq = sg::norm(x - Q);
        if (xp < dp) dp = xp, kp = k;
        if (xq < dq) dq = xq, kq = k;
    }
    return {double(std::max(0, std::min(kp, kq) - 1)) / kImportSamples,
            double(std::min(kImportSamples, std::max(kp, kq) + 1)) / kImportSamples};
}

// Whether crossing x lies on the curve between P and Q: close to both
// beside their distance; or within the cell that holds that stretch (the
// curve runs nearly along the edge and P and Q hug it); or, at a sliver's
// tip that the grid does not resolve (the curve turns back beyond the
// cell), within a few cells and the only crossing that near.
bool Csg::on_the_way(const Crossing& x, const std::vector<Crossing>& all, const Vec3& P, const Vec3& Q,
                     double cell) const {
    const double dp = sg::norm(x.at - P), dq = sg::norm(x.at - Q), far = std::max(dp, dq);
    if (dp + dq <= 3 * sg::norm(P - Q) + 10 * eps) return true;
    if (far <= kBend * cell + 10 * eps) return true;
    if (far > kTipCells * cell + 10 * eps) return false;
    for (const Crossing& y : all)
        if (sg::norm(y.at - x.at) > kCarry * eps && sg::norm(y.at - P) <= 2 * far) return false;
    return true;
}

void Csg::import(Chain& chain) {
    std::vector<int32_t> own, own_a;   // b's and a's patches, ascending
    for (size_t k = 0; k < patches.size(); ++k) {
        if (patches[k].prim == chain.b) own.push_back(int32_t(k));
        if (patches[k].prim == chain.a) own_a.push_back(int32_t(k));
    }
    // Patches of b that carry p closely: a node traced within the loose
    // location tolerance of a neighbouring face (a curve turning round a
    // box edge leaves its last node a fraction of a cell short of the edge)
    // must not count as lying on both faces, or the segment that crosses
    // the edge would get no node on it.
    auto holders = [&](const Vec3& p) {
        std::vector<int32_t> out;
        for (int32_t k : own) {
            double u, v;
            const Patch& q = patches[size_t(k)];
            if (locate(q, p, u, v) && sg::norm(q.surf.eval(u, v) - p) <= kCarry * eps) out.push_back(k);
        }
        return out;
    };
    // A segment that leaves one patch of b for another crosses a side edge
    // of a patch holding one of its ends, at a point that is neither end
    // (an end already on a disc's seam leaves over the rim). After a node
    // goes in, both new segments are looked at again, so a segment that
    // crosses two edges gets both nodes; the budget bounds the nodes one
    // chain may take.
    size_t i = 0, budget = kImportSplits * chain.nodes.size();
    while (i + 1 < chain.nodes.size()) {
        const int32_t np = chain.nodes[i], nq = chain.nodes[i + 1];
        const Vec3 P = node(np), Q = node(nq);
        const std::vector<int32_t> hp = holders(P), hq = holders(Q);
        bool shared = false;
        for (int32_t k : hp) shared = shared || std::find(hq.begin(), hq.end(), k) != hq.end();
        if (hp.empty() || hq.empty() || shared || budget == 0) {
            ++i;
            continue;
        }
        // the edges of P's patches first, Q's only when those show no
        // crossing; never one the chain already holds: a sliver thinner
        // than the grid (a rim poking through a box face) is traced as a
        // small loop crossing the rim twice, and each crossing needs its
        // own tip, one on each half of the rim.
        std::vector<Crossing> found;
        auto held = [&](const Crossing& x) {
            return std::any_of(chain.nodes.begin(), chain.nodes.end(),
                               [&](int32_t m) { return sg::norm(node(m) - x.at) <= kCarry * eps; });
        };
        // The segment lies on the patch of a it was traced on, and so does
        // its crossing: where b's edge passes a box edge near the segment,
        // b's edge also crosses the neighbouring face, at a point close to
        // both ends that is not on the segment's curve.
        std::vector<int32_t> traced_on;
        for (int32_t k : own_a) {
            double u, v;
            if (locate(patches[size_t(k)], P, u, v) && locate(patches[size_t(k)], Q, u, v)) traced_on.push_back(k);
        }
        auto off_patch = [&](const Crossing& x) {
            return !traced_on.empty() && std::none_of(traced_on.begin(), traced_on.end(), [&](int32_t k) {
                double u, v;
                return locate(patches[size_t(k)], x.at, u, v);
            });
        };
        // (the crossings off that patch still count as crossings near the
        // segment for on_the_way)
        std::vector<Crossing> fit;
        auto refit = [&] {
            fit.clear();
            std::copy_if(found.begin(), found.end(), std::back_inserter(fit), [&](const Crossing& x) { return !off_patch(x); });
        };
        for (const std::vector<int32_t>* holding : {&hp, &hq}) {
            for (int32_t k : *holding)
                for (int32_t e : patches[size_t(k)].edges)
                    if (!edges[size_t(e)].degenerate) edge_crossings(e, chain.a, P, Q, found);
            found.erase(std::remove_if(found.begin(), found.end(), held), found.end());
            refit();
            if (!fit.empty()) break;
        }
        // A crossing on an edge between a patch holding P and one holding Q,
        // close to both beside their distance, is the one the segment
        // crosses: a nearer crossing of another side edge beside P (a
        // cylinder's seam just beside a node that leaves the side over the
        // rim) is where the curve goes on the other way. A crossing of that
        // edge farther off is another place where the curve crosses it.
        auto sides = [&](const std::vector<int32_t>& holding, int32_t e) {
            for (int32_t k : holding) {
                const auto& s = patches[size_t(k)].edges;
                if (std::find(s.begin(), s.end(), e) != s.end()) return true;
            }
            return false;
        };
        // A curve crossing b's edge within kCarry eps of a traced node (a
        // cylinder's seam a few nanometres from it) shows no crossing apart
        // from the segment's ends; left without a node on the edge, the
        // segment lies on neither patch. Such a crossing of an edge between
        // a patch holding P and one holding Q is taken.
        if (found.empty()) {
            for (int32_t k : hp)
                for (int32_t e : patches[size_t(k)].edges)
                    if (!edges[size_t(e)].degenerate && sides(hq, e)) edge_crossings(e, chain.a, P, Q, found, true);
            refit();
        }
        auto direct = [&](const Crossing& x) {
            return sides(hp, x.edge) && sides(hq, x.edge) &&
                   sg::norm(x.at - P) + sg::norm(x.at - Q) <= 3 * sg::norm(P - Q) + 10 * eps;
        };
        const bool any_direct = std::any_of(fit.begin(), fit.end(), direct);
        const Crossing* best = nullptr;
        auto score = [&](const Crossing& x) { return sg::norm(x.at - P) + sg::norm(x.at - Q); };
        for (const Crossing& x : fit)
            if ((!any_direct || direct(x)) && (best == nullptr || score(x) < score(*best))) best = &x;
        if (best != nullptr && !on_the_way(*best, found, P, Q, chain.cell)) best = nullptr;
        // An edge that pokes through a's surface for less than one of its
        // samples (a cylinder's seam passing 0.004 mm inside the box edge
        // that the curve turns round) changes sign twice between two
        // samples: the stretch of each edge between a patch holding P and
        // one holding Q nearest the segment is sampled again, finely, and
        // its nearest crossing on the segment's patch beside both ends
        // taken.
        std::vector<Crossing> fine;
        if (best == nullptr) {
            for (int32_t k : hp)
                for (int32_t e : patches[size_t(k)].edges) {
                    if (edges[size_t(e)].degenerate || !sides(hq, e)) continue;
                    const auto [t0, t1] = edge_window(e, P, Q);
                    edge_crossings(e, chain.a, P, Q, fine, false, t0, t1);
                }
            for (const Crossing& x : fine)
                if (!held(x) && !off_patch(x) && direct(x) && (best == nullptr || score(x) < score(*best))) best = &x;
        }
        if (best == nullptr) {
            ++i;
            continue;
        }
        const int32_t best_edge = best->edge;
        const double best_t = best->t;
        const int32_t n = on_edge(best_edge, best_t, edges[size_t(best_edge)].at(best_t));
        if (n == np || n == nq) {
            ++i;
            continue;
        }
        chain.nodes.insert(chain.nodes.begin() + ptrdiff_t(i + 1), n);
        --budget;
    }
}

}  // namespace tn::csg
