// Triple points: where the crossing curves of a primitive with two others
// cross on one of its units, the point on all three surfaces is solved by
// Newton's method in the unit's parameters and made a node of both curves,
// so that the unit's constrained triangulation gets two curves that meet
// in a shared node instead of crossing. The driver then snaps the triple
// nodes onto the other chains that pass close by.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "csg/detail/csg.h"

namespace tn::csg {

namespace {

using Key = std::array<int32_t, 4>;

// The other primitive of a chain seen from a patch of primitive `own`.
int32_t other_prim(const Chain& c, int32_t own) { return c.a == own ? c.b : c.a; }

bool holds_key(const std::vector<int32_t>& v, int32_t n) { return std::find(v.begin(), v.end(), n) != v.end(); }

// Where the parameter segments uv[0..3] and uv[4..7] cross (they do, so
// the lines are not parallel).
void crossing_point(const std::array<double, 8>& uv, double& u, double& v) {
    const double ax = uv[2] - uv[0], ay = uv[3] - uv[1], bx = uv[6] - uv[4], by = uv[7] - uv[5];
    const double den = ax * by - ay * bx;
    const double s = den != 0 ? ((uv[4] - uv[0]) * by - (uv[5] - uv[1]) * bx) / den : 0.5;
    u = uv[0] + s * ax;
    v = uv[1] + s * ay;
}

}  // namespace

bool Csg::solve_triple(const sg::Surf& s, int32_t g, int32_t h, double& u, double& v) const {
    const double hu = (std::fabs(u) + 1) * 1e-7, hv = (std::fabs(v) + 1) * 1e-7;
    auto f = [&](int32_t j, double uu, double vv) { return fprim(j, s.eval(uu, vv)); };
    for (int it = 0; it < 40; ++it) {
        const double f1 = f(g, u, v), f2 = f(h, u, v);
        if (std::fabs(f1) < 1e-9 * scale && std::fabs(f2) < 1e-9 * scale) return true;
        const double f1u = (f(g, u + hu, v) - f(g, u - hu, v)) / (2 * hu);
        const double f1v = (f(g, u, v + hv) - f(g, u, v - hv)) / (2 * hv);
        const double f2u = (f(h, u + hu, v) - f(h, u - hu, v)) / (2 * hu);
        const double f2v = (f(h, u, v + hv) - f(h, u, v - hv)) / (2 * hv);
        const double det = f1u * f2v - f2u * f1v;
        if (!(std::fabs(det) > 1e-30)) return false;
        u -= (f2v * f1 - f1v * f2) / det;
        v -= (f1u * f2 - f2u * f1) / det;
    }
    return std::fabs(f(g, u, v)) < 1e-7 * scale && std::fabs(f(h, u, v)) < 1e-7 * scale;
}

void Csg::insert_node(std::vector<int32_t>& chain, size_t k, int32_t n) const {
    const Vec3 x = node(n);
    const size_t len = chain.size();
    auto dist = [&](size_t i) { return seg_dist(x, node(chain[i]), node(chain[i + 1])); };
    size_t best = k;
    double d = dist(k);
    for (size_t i = k >= 2 ? k - 2 : 0; i <= best + 2 && i + 1 < len; ++i) {
        const double di = dist(i);
        if (di < d) best = i, d = di;
    }
    // A point on the curve lies within the thinning tolerance of its own
    // segment. When no segment near k comes that close, the point is one of
    // two triple points of the same surfaces and belongs elsewhere on the
    // chain (or across a closed chain's seam): the nearest segment of the
    // whole chain takes it.
    if (d > 2 * tol + 10 * eps)
        for (size_t i = 0; i + 1 < len; ++i)
            if (const double di = dist(i); di < d) best = i, d = di;
    chain.insert(chain.begin() + std::ptrdiff_t(best + 1), n);
}

// An open chain ends where its curve leaves the patch it was traced on
// (a box edge, a rim); a point whose nearest point on the chain is one of
// those ends lies beyond it, on the next patch's part of the curve. A
// curve that passes a box edge within the location tolerance meets a
// third surface just past the edge, and that triple point belongs to the
// other face's chain only.
bool Csg::past_end(const std::vector<int32_t>& chain, const Vec3& x) const {
    if (chain.size() < 2 || chain.front() == chain.back()) return false;
    size_t best = 0;
    double d = HUGE_VAL;
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        if (const double di = seg_dist(x, node(chain[i]), node(chain[i + 1])); di < d) best = i, d = di;
    if (d <= eps) return false;
    auto beyond = [&](int32_t end, int32_t next) { return sg::dot(x - node(end), node(end) - node(next)) > 0; };
    return (best == 0 && beyond(chain[0], chain[1])) ||
           (best + 2 == chain.size() && beyond(chain.back(), chain[chain.size() - 2]));
}

int32_t Csg::node_near(const Vec3& x) const {
    for (const Chain& c : chains)
        for (int32_t n : c.nodes)
            if (sg::norm(node(n) - x) <= eps) return n;
    return -1;
}

// One pass over the segment pairs of a unit; true when a node went into a chain.
bool Csg::triple_pass(const Unit& unit, const sg::Surf& s, std::set<Key>& tried) {
    const std::vector<Seg> segs = unit_segs(unit);
    for (size_t a = 0; a + 1 < segs.size(); ++a) {
        for (size_t b = a + 1; b < segs.size(); ++b) {
            if (segs[a].chain == segs[b].chain) continue;
            const Chain& ca = chains[size_t(segs[a].chain)];
            const Chain& cb = chains[size_t(segs[b].chain)];
            const int32_t g = other_prim(ca, patches[size_t(segs[a].patch)].prim);
            const int32_t h = other_prim(cb, patches[size_t(segs[b].patch)].prim);
            if (g == h) continue;
            const int32_t a0 = ca.nodes[segs[a].index], a1 = ca.nodes[segs[a].index + 1];
            const int32_t b0 = cb.nodes[segs[b].index], b1 = cb.nodes[segs[b].index + 1];
            if (b0 == a0 || b0 == a1 || b1 == a0 || b1 == a1) continue;
            const Key key{a0, a1, b0, b1};
            if (tried.count(key)) continue;
            std::array<double, 8> uv{};
            const std::array<int32_t, 4> ends{a0, a1, b0, b1};
            for (size_t i = 0; i < 4; ++i) unit_uv(unit, node(ends[i]), uv[2 * i], uv[2 * i + 1]);
            if (!cross2(uv[0], uv[1], uv[2], uv[3], uv[4], uv[5], uv[6], uv[7])) continue;
            double u = (uv[0] + uv[2] + uv[4] + uv[6]) / 4, v = (uv[1] + uv[3] + uv[5] + uv[7]) / 4;
            if (!solve_triple(s, g, h, u, v)) continue;
            const int32_t ia = segs[a].chain, ib = segs[b].chain;
            int32_t n = node_near(s.eval(u, v));
            // Two surfaces may cut a third in two triple points near each
            // other; when the one found from the middle of the four ends is
            // already on both curves, the crossing lies at the other: solve
            // again from the crossing of the two parameter segments.
            if (n >= 0 && holds_key(chains[size_t(ia)].nodes, n) && holds_key(chains[size_t(ib)].nodes, n)) {
                double cu = 0, cv = 0;
                crossing_point(uv, cu, cv);
                if (solve_triple(s, g, h, cu, cv) && node_near(s.eval(cu, cv)) != n) u = cu, v = cv;
            }
            const Vec3 x = s.eval(u, v);
            n = node_near(x);
            if (n < 0) {
                n = add(x);
                ++stats.triples;
                triple_nodes.push_back(n);
            }
            bool inserted = false;
            if (!holds_key(chains[size_t(ia)].nodes, n) && !past_end(chains[size_t(ia)].nodes, x)) {
                insert_node(chains[size_t(ia)].nodes, segs[a].index, n);
                inserted = true;
            }
            if (!holds_key(chains[size_t(ib)].nodes, n) && !past_end(chains[size_t(ib)].nodes, x)) {
                insert_node(chains[size_t(ib)].nodes, segs[b].index, n);
                inserted = true;
            }
            if (inserted) return true;
            tried.insert(key);
        }
    }
    return false;
}

void Csg::triples() {
    std::set<Key> tried;
    for (const Unit& unit : units) {
        const sg::Surf s = unit_surf(unit);
        for (int pass = 0; pass < 200; ++pass)
            if (!triple_pass(unit, s, tried)) break;
    }
}

void Csg::snap_triples() {
    for (Chain& c : chains) {
        for (int32_t t : triple_nodes) {
            if (c.nodes.size() < 2 || holds_key(c.nodes, t)) continue;
            const Vec3 p = node(t);
            if (std::fabs(fprim(c.a, p)) > 1e-6 * scale || std::fabs(fprim(c.b, p)) > 1e-6 * scale) continue;
            size_t best = 0;
            double d = HUGE_VAL;
            for (size_t i = 0; i + 1 < c.nodes.size(); ++i) {
                const double di = seg_dist(p, node(c.nodes[i]), node(c.nodes[i + 1]));
                if (di < d) best = i, d = di;
            }
            // The point must lie beside the segment, not past one of its
            // ends: two straight curves of two boxes meeting at a corner at
            // right angles hold each other's points beside their shared
            // end, and an open chain's end is where its curve leaves the
            // patch (a triple point just past it belongs to the next face).
            const Vec3 a = node(c.nodes[best]), ab = node(c.nodes[best + 1]) - a;
            const double length = sg::norm(ab);
            const double along = length > 0 ? sg::dot(p - a, ab) / length : 0;
            if (d < 0.2 * length + 10 * eps && along > eps && along < length - eps)
                c.nodes.insert(c.nodes.begin() + std::ptrdiff_t(best + 1), t);
        }
    }
}

}  // namespace tn::csg
