// The patch-edge network: after the crossing curves are traced, four passes
// make side edges and chains share their nodes wherever they meet, so that
// each unit's boundary and curves form one conforming set of segments:
//   merge_edges  chains against the side edges of their own primitives;
//   junctions    side edges of coplanar patches of different primitives
//                against each other (crossings and T-junctions);
//   side_splits  chain segments against those edges inside a planar unit;
//   dedup        a second chain tracing the same curve in a unit has its
//                segments put in the unit's skip set.
// Edge nodes are inserted in parameter order after equal parameters; every
// loop has a fixed bound (64 bisection steps, 64 scans per edge pair, 1000
// passes per unit), which ends the work silently.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "csg/detail/csg.h"

namespace tn::csg {

namespace {

constexpr int kSteps = 64;        // bisection steps
constexpr int kScans = 64;        // scans per edge pair in junctions
constexpr int kPasses = 1000;     // passes per unit in side_splits

bool holds(const std::vector<int32_t>& list, int32_t n) { return std::find(list.begin(), list.end(), n) != list.end(); }

ptrdiff_t position(const std::vector<int32_t>& list, int32_t n) {
    const auto it = std::find(list.begin(), list.end(), n);
    return it == list.end() ? -1 : it - list.begin();
}

// Bisection of [lo, hi] on the sign of f; the end keeping the first end's
// sign moves to the midpoint.
template <class F> double bisect(double lo, double hi, F&& negative) {
    const bool first = negative(lo);
    for (int k = 0; k < kSteps; ++k) {
        const double m = (lo + hi) / 2;
        (negative(m) == first ? lo : hi) = m;
    }
    return (lo + hi) / 2;
}

// The line or circle of a side edge inside a plane of normal `normal`, and
// the signed distance of a point from it.
struct Curve2 {
    bool straight = true;
    Vec3 a{0, 0, 0}, side{0, 0, 0};   // straight: a point and the unit normal of the plane through the edge
    Vec3 centre{0, 0, 0};
    double radius = 0;
    double at(const Vec3& p) const { return straight ? sg::dot(p - a, side) : radius - sg::norm(p - centre); }
};

Curve2 straight_curve(const Vec3& a, const Vec3& b, const Vec3& normal) {
    Curve2 c;
    c.a = a;
    c.side = sg::unit(sg::cross(normal, b - a));
    return c;
}

Curve2 curve_of(const EdgeGeo& g, const Vec3& normal) {
    if (g.straight) return straight_curve(g.a, g.b, normal);
    Curve2 c;
    c.straight = false;
    c.centre = g.centre;
    c.radius = g.radius;
    return c;
}

}  // namespace

namespace {

struct Net {
    Csg& c;

    // Parameter of point x on edge e (straight: projection on the chord;
    // curved: inversion on its surface, u brought within pi of the edge).
    double param(const Edge& e, const Vec3& x) const {
        const EdgeGeo g = c.geo(e);
        if (g.straight) {
            const Vec3 d = g.b - g.a;
            return sg::dot(x - g.a, d) / sg::dot(d, d);
        }
        double u, v;
        bool pole = false;
        e.surf.inv(x, u, v, pole, 0, 0, false);
        const double um = (e.ua + e.ub) / 2;
        u = um + std::remainder(u - um, 2 * std::numbers::pi);
        const double du = e.ub - e.ua, dv = e.vb - e.va;
        return ((u - e.ua) * du + (v - e.va) * dv) / (du * du + dv * dv);
    }

    // Inserts node n (at x) into edge e when it lies strictly inside it and
    // within 10 eps of its curve. With a primitive given (a chain node put
    // on an edge, the chain's other primitive), a node off the edge is
    // moved onto it: to where that primitive's surface crosses the edge
    // within a few eps, else to its foot on the edge. Left beside the edge,
    // the node lies off both patches the edge bounds (a curve turning round
    // a box edge that nearly touches a sphere).
    bool attach(int32_t e, int32_t n, const Vec3& x, int32_t surface = -1) {
        Edge& ed = c.edges[size_t(e)];
        double s = param(ed, x);
        if (!(s > 0 && s < 1) || sg::norm(ed.at(s) - x) > 10 * c.eps) return false;
        if (surface >= 0 && sg::norm(ed.at(s) - x) > 0) {
            const double dt = 20 * c.eps / std::max(sg::norm(ed.at(1) - ed.at(0)), c.eps);
            const double lo = std::max(s - dt, 0.0), hi = std::min(s + dt, 1.0);
            auto negative = [&](double t) { return c.fprim(surface, ed.at(t)) < 0; };
            if (negative(lo) != negative(hi)) {
                const double t = bisect(lo, hi, negative);
                if (t > 0 && t < 1) s = t;
            }
            const Vec3 p = ed.at(s);
            for (size_t k = 0; k < 3; ++k) c.nodes[3 * size_t(n) + k] = p[k];
        }
        const size_t at = size_t(std::upper_bound(ed.params.begin(), ed.params.end(), s) - ed.params.begin());
        ed.params.insert(ed.params.begin() + ptrdiff_t(at), s);
        ed.nodes.insert(ed.nodes.begin() + ptrdiff_t(at), n);
        return true;
    }

    int32_t split(int32_t e, double t) { return c.on_edge(e, t, c.edges[size_t(e)].at(t)); }

    bool holds_near(const Edge& e, int32_t n, const Vec3& x) const {
        for (int32_t m : e.nodes)
            if (m == n || sg::norm(c.node(m) - x) <= c.eps) return true;
        return false;
    }

    bool mixed(const Csg::Unit& u) const {
        if (!u.planar) return false;
        for (int32_t q : u.patches)
            if (c.patches[size_t(q)].prim != c.patches[size_t(u.patches[0])].prim) return true;
        return false;
    }

    std::vector<int32_t> edge_list(const Csg::Unit& u) const {
        std::vector<int32_t> out;
        for (int32_t q : u.patches)
            for (int32_t e : c.patches[size_t(q)].edges)
                if (!c.edges[size_t(e)].degenerate && !holds(out, e)) out.push_back(e);
        return out;
    }

    static std::array<double, 2> plane(const Csg::Unit& u, const Vec3& x) {
        return {sg::dot(x - u.origin, u.xaxis), sg::dot(x - u.origin, u.yaxis)};
    }

    bool cross(const Csg::Unit& u, const Vec3& a, const Vec3& b, const Vec3& p, const Vec3& q) const {
        const auto A = plane(u, a), B = plane(u, b), P = plane(u, p), Q = plane(u, q);
        return Csg::cross2(A[0], A[1], B[0], B[1], P[0], P[1], Q[0], Q[1]);
    }

    int32_t other(const Chain& ch, int32_t patch) const { return ch.a == c.patches[size_t(patch)].prim ? ch.b : ch.a; }

    // -- merge_edges ---------------------------------------------------

    // Snaps the chain's nodes onto edge e; whether at least two lie on it.
    bool snap(Chain& ch, int32_t e, int32_t surface) {
        size_t on = 0;
        for (int32_t& n : ch.nodes) {
            const Vec3 x = c.node(n);
            const Edge& ed = c.edges[size_t(e)];
            int32_t last = -1;
            for (int32_t m : ed.nodes)
                if (m != n && sg::norm(c.node(m) - x) <= c.eps) last = m;
            if (last >= 0) {
                n = last;
                ++on;
            } else if (holds(ed.nodes, n) || attach(e, n, x, surface)) {
                ++on;
            }
        }
        return on >= 2;
    }

    // Whether x lies within tol of edge e's polyline between node positions
    // i and j.
    bool along(const Edge& e, size_t i, size_t j, const Vec3& x) const {
        for (size_t k = i; k < j; ++k)
            if (Csg::seg_dist(x, c.node(e.nodes[k]), c.node(e.nodes[k + 1])) <= c.tol + 10 * c.eps) return true;
        return false;
    }

    // Between consecutive chain nodes that are both on e, the edge nodes
    // between them, in the chain's direction.
    void follow(Chain& ch, int32_t e) {
        const Edge& ed = c.edges[size_t(e)];
        size_t x = 0;
        while (x + 1 < ch.nodes.size()) {
            const ptrdiff_t p1 = position(ed.nodes, ch.nodes[x]), p2 = position(ed.nodes, ch.nodes[x + 1]);
            if (p1 < 0 || p2 < 0) {
                ++x;
                continue;
            }
            const double s1 = ed.params[size_t(p1)], s2 = ed.params[size_t(p2)];
            const double lo = std::min(s1, s2), hi = std::max(s1, s2);
            std::vector<int32_t> between;
            for (size_t k = 0; k < ed.nodes.size(); ++k)
                if (ed.params[k] > lo && ed.params[k] < hi) between.push_back(ed.nodes[k]);
            // Two ends on one curved edge do not make the chain run along it:
            // a thinned chord across a rim circle (a box face cut by a
            // cylinder's cap plane) would take the arc off the face. Follow
            // the edge only where the chord's middle lies on its polyline.
            // Nor does a curve that passes within the tolerance of the edge
            // without lying on it: a rim poking a few hundredths of a
            // millimetre through a box face cuts a lens whose chord on the
            // cap runs beside the rim, and the rim's nodes lie off the face.
            if (!between.empty() && (!along(ed, size_t(std::min(p1, p2)), size_t(std::max(p1, p2)),
                                            (c.node(ch.nodes[x]) + c.node(ch.nodes[x + 1])) * 0.5) ||
                                     !std::all_of(between.begin(), between.end(),
                                                  [&](int32_t n) { return on_curve(ch, n); })))
                between.clear();
            if (s1 > s2) std::reverse(between.begin(), between.end());
            ch.nodes.insert(ch.nodes.begin() + ptrdiff_t(x + 1), between.begin(), between.end());
            x += 1 + between.size();
        }
    }

    // Nodes of list from position `from` (exclusive) towards position `to`,
    // `to` included when `last` is set.
    static void walk(const std::vector<int32_t>& list, ptrdiff_t from, ptrdiff_t to, bool last,
                     std::vector<int32_t>& out) {
        const ptrdiff_t step = to > from ? 1 : -1;
        for (ptrdiff_t k = from + step; from != to; k += step) {
            if (k == to && !last) break;
            out.push_back(list[size_t(k)]);
            if (k == to) break;
        }
    }

    // Whether node n lies on the surfaces of both of the chain's primitives.
    bool on_curve(const Chain& ch, int32_t n) const {
        const Vec3 x = c.node(n);
        return std::fabs(c.fprim(ch.a, x)) <= 1000 * c.eps && std::fabs(c.fprim(ch.b, x)) <= 1000 * c.eps;
    }

    // A chain hopping between two carrying edges across their shared corner
    // gets the corner and the edge nodes on the way, when the corner lies on
    // the curve: a curve cutting across a patch near its corner (from a
    // cylinder's seam to its rim) keeps its own way.
    void corners(Chain& ch, const std::vector<int32_t>& carrying) {
        if (ch.nodes.size() < 2) return;
        size_t x = 0;
        while (x + 1 < ch.nodes.size()) {
            const int32_t t = ch.nodes[x], u = ch.nodes[x + 1];
            std::vector<int32_t> got;
            bool found = false;
            for (int32_t e1 : carrying) {
                for (int32_t e2 : carrying) {
                    if (e1 == e2) continue;
                    const std::vector<int32_t>& n1 = c.edges[size_t(e1)].nodes;
                    const std::vector<int32_t>& n2 = c.edges[size_t(e2)].nodes;
                    if (!holds(n1, t) || !holds(n2, u) || holds(n1, u) || holds(n2, t)) continue;
                    for (int32_t corner : {n1.front(), n1.back()}) {
                        if (found || !holds(n2, corner) || !on_curve(ch, corner)) continue;
                        found = true;
                        walk(n1, position(n1, t), position(n1, corner), true, got);
                        walk(n2, position(n2, corner), position(n2, u), false, got);
                    }
                }
            }
            if (found) {
                ch.nodes.insert(ch.nodes.begin() + ptrdiff_t(x + 1), got.begin(), got.end());
                x += 1 + got.size();
            } else {
                ++x;
            }
        }
    }

    void merge_edges() {
        for (Chain& ch : c.chains) {
            std::vector<int32_t> carrying, handled;
            for (const Patch& p : c.patches) {
                if (p.prim != ch.a && p.prim != ch.b) continue;
                for (int32_t e : p.edges) {
                    if (c.edges[size_t(e)].degenerate || holds(handled, e)) continue;
                    handled.push_back(e);
                    if (!snap(ch, e, p.prim == ch.a ? ch.b : ch.a)) continue;
                    carrying.push_back(e);
                    if (ch.nodes.size() >= 2) follow(ch, e);
                }
            }
            corners(ch, carrying);
        }
    }

    // -- junctions -----------------------------------------------------

    // One scan of e1's segments against e2's; whether it split e1 at a
    // crossing.
    bool split_crossing(const Csg::Unit& u, int32_t e1, int32_t e2, const Curve2& side) {
        const Edge& a = c.edges[size_t(e1)];
        const Edge& b = c.edges[size_t(e2)];
        if (a.nodes.size() < 2 || b.nodes.size() < 2) return false;
        for (size_t i = 0; i + 1 < a.nodes.size(); ++i) {
            for (size_t j = 0; j + 1 < b.nodes.size(); ++j) {
                if (!cross(u, c.node(a.nodes[i]), c.node(a.nodes[i + 1]), c.node(b.nodes[j]), c.node(b.nodes[j + 1])))
                    continue;
                const double t0 = a.params[i], t1 = a.params[i + 1];
                auto negative = [&](double t) { return side.at(c.edges[size_t(e1)].at(t)) < 0; };
                if (negative(t0) == negative(t1)) continue;
                const double t = bisect(t0, t1, negative);
                const int32_t n = split(e1, t);
                const Vec3 x = c.node(n);
                if (!holds_near(c.edges[size_t(e2)], n, x)) attach(e2, n, x);
                return true;
            }
        }
        return false;
    }

    void junctions() {
        for (const Csg::Unit& u : c.units) {
            if (!mixed(u)) continue;
            const std::vector<int32_t> list = edge_list(u);
            for (int32_t e1 : list) {
                for (int32_t e2 : list) {
                    if (e1 == e2) continue;
                    const Curve2 side = curve_of(c.geo(c.edges[size_t(e2)]), u.normal);
                    for (int scan = 0; scan < kScans && split_crossing(u, e1, e2, side); ++scan) {
                    }
                }
            }
            for (int round = 0; round < 2; ++round) {
                for (int32_t ej : list) {
                    const Curve2 line = through_three(c.edges[size_t(ej)], u.normal);
                    for (int32_t ei : list) {
                        if (ei == ej) continue;
                        const std::vector<int32_t> copy = c.edges[size_t(ei)].nodes;
                        for (int32_t n : copy) {
                            const Vec3 x = c.node(n);
                            if (std::fabs(line.at(x)) > 10 * c.eps) continue;
                            if (!holds_near(c.edges[size_t(ej)], n, x)) attach(ej, n, x);
                        }
                    }
                }
            }
        }
    }

    // The line or circle through an edge's points at 0, 0.5 and 1.
    Curve2 through_three(const Edge& e, const Vec3& normal) const {
        const Vec3 a = e.at(0), m = e.at(0.5), b = e.at(1);
        const Vec3 d = b - a, f = m - a;
        const double ld = sg::norm(d);
        if (!(ld > 0) || !(sg::norm(sg::cross(d, f)) / ld > c.eps)) return straight_curve(a, b, normal);
        EdgeGeo g;
        g.straight = false;
        const Vec3 n = sg::cross(d, f);
        g.centre = a + (sg::dot(f, f) * sg::cross(n, d) + sg::dot(d, d) * sg::cross(f, n)) * (1 / (2 * sg::dot(n, n)));
        g.radius = sg::norm(a - g.centre);
        return curve_of(g, normal);
    }

    // -- side_splits ---------------------------------------------------

    // One pass over the unit's segments; whether a node went into a chain.
    bool split_pass(const Csg::Unit& u, const std::vector<int32_t>& list) {
        const std::vector<Csg::Seg> segs = c.unit_segs(u);
        if (segs.empty()) return false;
        for (const Csg::Seg& s : segs) {
            Chain& ch = c.chains[size_t(s.chain)];
            const int32_t o = other(ch, s.patch);
            const int32_t na = ch.nodes[s.index], nb = ch.nodes[s.index + 1];
            const Vec3 p = c.node(na), q = c.node(nb);
            const auto& own = c.patches[size_t(s.patch)].edges;
            for (int32_t w : list) {
                if (std::find(own.begin(), own.end(), w) != own.end() || c.edges[size_t(w)].nodes.size() < 2) continue;
                for (size_t m = 1; m < c.edges[size_t(w)].nodes.size(); ++m) {
                    const Edge& ed = c.edges[size_t(w)];
                    if (!cross(u, c.node(ed.nodes[m - 1]), c.node(ed.nodes[m]), p, q)) continue;
                    auto negative = [&](double t) { return c.fprim(o, c.edges[size_t(w)].at(t)) < 0; };
                    const double t0 = ed.params[m - 1], t1 = ed.params[m];
                    if (negative(t0) == negative(t1)) continue;
                    const int32_t n = split(w, bisect(t0, t1, negative));
                    if (n == na || n == nb) continue;
                    ch.nodes.insert(ch.nodes.begin() + ptrdiff_t(s.index + 1), n);
                    return true;
                }
            }
        }
        return false;
    }

    void side_splits() {
        for (const Csg::Unit& u : c.units) {
            if (!mixed(u)) continue;
            const std::vector<int32_t> list = edge_list(u);
            for (int pass = 0; pass < kPasses && split_pass(u, list); ++pass) {
            }
        }
    }

    // -- dedup ---------------------------------------------------------

    // Least distance from x to the chain's polyline, and the first segment
    // at that distance.
    double to_chain(const Chain& ch, const Vec3& x, size_t* nearest = nullptr) const {
        double best = HUGE_VAL;
        for (size_t k = 0; k + 1 < ch.nodes.size(); ++k) {
            const double d = Csg::seg_dist(x, c.node(ch.nodes[k]), c.node(ch.nodes[k + 1]));
            if (d < best) {
                best = d;
                if (nearest) *nearest = k;
            }
        }
        return best;
    }

    // A segment of the later chain is a copy of the earlier chain when it
    // lies beside it on the same face of the other primitive `far`: a
    // cylinder crossing a box edge twice leaves curves on two faces a
    // fraction of a millimetre apart, and both bound the side's piece
    // between them.
    void dedup_pair(Csg::Unit& u, const std::vector<Csg::Seg>& later, Chain& c1, int32_t far) {
        const Chain& c2 = c.chains[size_t(later[0].chain)];
        std::vector<int32_t> L;
        for (const Csg::Seg& s : later) {
            const int32_t a = c2.nodes[s.index], b = c2.nodes[s.index + 1];
            const Vec3 pa = c.node(a), pb = c.node(b), m = (pa + pb) * 0.5;
            const double tol = 0.1 * sg::norm(pa - pb) + 10 * c.eps;
            size_t k = 0;
            if (c1.nodes.size() < 2 || !(to_chain(c1, pa) < tol && to_chain(c1, pb) < tol && to_chain(c1, m, &k) < tol))
                continue;
            const Vec3 beside = (c.node(c1.nodes[k]) + c.node(c1.nodes[k + 1])) * 0.5;
            if (c.fprim_part(far, m) != c.fprim_part(far, beside)) continue;
            u.skip.insert({std::min(a, b), std::max(a, b)});
            L.push_back(a);
            L.push_back(b);
        }
        for (int32_t n : L) {
            if (holds(c1.nodes, n)) continue;
            const Vec3 x = c.node(n);
            size_t k = 0;
            const double d = to_chain(c1, x, &k);
            bool near = false;
            for (size_t i = 0; i + 1 < c1.nodes.size(); ++i) near = near || sg::norm(c.node(c1.nodes[i]) - x) <= c.eps;
            if (near) continue;
            const double len = sg::norm(c.node(c1.nodes[k + 1]) - c.node(c1.nodes[k]));
            if (d < 0.1 * len + 10 * c.eps) c1.nodes.insert(c1.nodes.begin() + ptrdiff_t(k + 1), n);
        }
    }

    void dedup() {
        for (Csg::Unit& u : c.units) {
            if (u.planar && !mixed(u)) continue;
            const std::vector<Csg::Seg> segs = c.unit_segs(u);
            std::vector<std::vector<Csg::Seg>> groups;
            for (const Csg::Seg& s : segs) {
                if (groups.empty() || groups.back()[0].chain != s.chain) groups.emplace_back();
                groups.back().push_back(s);
            }
            for (size_t g2 = 1; g2 < groups.size(); ++g2) {
                for (size_t g1 = 0; g1 < g2; ++g1) {
                    Chain& c1 = c.chains[size_t(groups[g1][0].chain)];
                    const Chain& c2 = c.chains[size_t(groups[g2][0].chain)];
                    if (other(c1, groups[g1][0].patch) != other(c2, groups[g2][0].patch)) continue;
                    dedup_pair(u, groups[g2], c1, other(c2, groups[g2][0].patch));
                }
            }
        }
    }
};

}  // namespace

// A curved side edge of a planar unit (a disc's rim) is laid out as the
// polyline of its nodes, which runs inside the arc by up to the chord
// tolerance; a crossing curve that passes between the two (a box cutting a
// cap near its rim) crosses the polyline though not the rim. Each such
// edge segment is halved, on the arc, until the curve's segments stay
// inside it; kRimSplits bounds the halvings of one unit.
void Csg::clear_rims() {
    constexpr int kRimSplits = 256;
    for (const Unit& u : units) {
        if (!u.planar) continue;
        for (int split = 0; split < kRimSplits; ++split) {
            const std::vector<Seg> segs = unit_segs(u);
            if (segs.empty()) break;
            bool changed = false;
            for (int32_t q : u.patches) {
                for (int32_t e : patches[size_t(q)].edges) {
                    const Edge& ed = edges[size_t(e)];
                    if (ed.degenerate || geo(ed).straight) continue;
                    for (size_t k = 0; k + 1 < ed.nodes.size() && !changed; ++k) {
                        double a[2], b[2];
                        unit_uv(u, node(ed.nodes[k]), a[0], a[1]);
                        unit_uv(u, node(ed.nodes[k + 1]), b[0], b[1]);
                        for (const Seg& g : segs) {
                            const std::vector<int32_t>& n = chains[size_t(g.chain)].nodes;
                            double c[2], d[2];
                            unit_uv(u, node(n[g.index]), c[0], c[1]);
                            unit_uv(u, node(n[g.index + 1]), d[0], d[1]);
                            if (!cross2(a[0], a[1], b[0], b[1], c[0], c[1], d[0], d[1])) continue;
                            const double t = (ed.params[k] + ed.params[k + 1]) / 2;
                            changed = on_edge(e, t, ed.at(t)) >= 0;
                            break;
                        }
                    }
                    if (changed) break;
                }
                if (changed) break;
            }
            if (!changed) break;
        }
    }
}

void Csg::merge_edges() { Net{*this}.merge_edges(); }
void Csg::junctions() { Net{*this}.junctions(); }
void Csg::side_splits() { Net{*this}.side_splits(); }
void Csg::dedup() { Net{*this}.dedup(); }

}  // namespace tn::csg
